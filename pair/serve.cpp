// The far half of --remote: `qox-pair --serve`, started by ssh on the far
// host (or by any carrier of a byte stream). It runs qox-alrm on a private
// FIFO pair of its own and relays the FIFOs over its standard input and
// output, on which it writes nothing but qox-alrm's events.
//
// qox-alrm's standard error is this program's own, which ssh carries back
// apart from the bytes: the near side gets the far log line by line as it is
// written, so a connection that drops loses none of what came before, and
// nothing of it stays on the far host. The private directory goes as soon
// as both of qox-alrm's FIFO ends are open, and qox-alrm is tied to this
// program: if it is killed, the kernel ends qox-alrm too.
#include "pair.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// qox-alrm opens its read FIFO at once; the bound only keeps a program that
// does not from holding the far side.
static const int ALARM_OPEN_MS = 10000;
static const int ALARM_OPEN_POLL_MS = 10;

struct far_run {
    child alarm;
    private_dir dir;
    int commands;   // write end, once qox-alrm has its read end
    int events;     // read end
};

static bool start_far_alarm(far_run &run, const char *path, const sigset_t &keep_ignored)
{
    run.events = open(run.dir.events, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (run.events < 0 || null_fd < 0) {
        say("cannot open %s: %s", run.events < 0 ? run.dir.events : "/dev/null", strerror(errno));
        if (null_fd >= 0)
            close(null_fd);
        return false;
    }
    char *const argv[] = {const_cast<char *>(path), run.dir.commands, run.dir.events, nullptr};
    const bool started = start_child(run.alarm, path, argv, child_io{null_fd, null_fd, 2, false, false, true}, keep_ignored);
    close(null_fd);
    return started;
}

// The command FIFO's write end opens without waiting once qox-alrm has its
// read end; qox-alrm's own write open finds the relay's read end already
// there. False (said) when qox-alrm ended first, a signal came or the bound
// passed.
static bool wait_for_far_alarm(far_run &run)
{
    const long long end = now_ms() + ALARM_OPEN_MS;
    while ((run.commands = open(run.dir.commands, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        char how[128];
        if (errno != ENXIO) {
            say("cannot open %s: %s", run.dir.commands, strerror(errno));
            return false;
        }
        if (child_has_ended(run.alarm)) {
            describe_end(run.alarm.how, run.alarm.value, how, sizeof how);
            say("qox-alrm ended before it opened its FIFOs (%s)", how);
            return false;
        }
        if (now_ms() >= end) {
            say("qox-alrm did not open %s within %d ms", run.dir.commands, ALARM_OPEN_MS);
            return false;
        }
        if (signal_taken())
            return false;
        wait_once(nullptr, 0, ALARM_OPEN_POLL_MS);
    }
    return true;
}

// The carrier is gone or a signal asks to end: the stop command, written
// here, ends qox-alrm in order within one period, its joins logged.
static void stop_far_alarm(far_run &run)
{
    if (!child_running(run.alarm))
        return;
    if (run.commands >= 0 && write(run.commands, "b", 1) == 1 && wait_for_end(run.alarm, ALARM_STOP_MS))
        return;
    terminate_child(run.alarm);
}

// 0 when qox-alrm ended with status 0 (after a stop), 1 when it was lost.
static int alarm_status(const far_run &run, relay_end end)
{
    const bool in_order = run.alarm.ended && run.alarm.how == CLD_EXITED && run.alarm.value == 0;
    if (!in_order && end == RELAY_ALARM_ENDED) {
        char how[128];
        describe_end(run.alarm.how, run.alarm.value, how, sizeof how);
        say("qox-alrm ended while the relay ran (%s)", how);
    }
    return in_order ? 0 : 1;
}

const char FAR_ALARM_RUNS[] = "qox-alrm runs on ";

static far_run *relayed;   // for first_event_out

// qox-alrm is past both opens once its first event has come: the FIFOs'
// names, and the directory, are no longer needed and go at once.
static void first_event_out(void)
{
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    say("%s%s in %s", FAR_ALARM_RUNS, host, relayed->dir.path);
    remove_private_dir(relayed->dir);
}

static int relay_far_alarm(far_run &run)
{
    relayed = &run;
    const relay_end end = relay(run.alarm, relay_fds{0, run.commands, run.events, 1}, first_event_out);
    stop_far_alarm(run);
    return end == RELAY_SIGNAL ? 128 + signal_taken() : alarm_status(run, end);
}

// A signal before the relay (SIGCHLD and the like aside) ends the far side
// with the same clean-up.
static int run_far_alarm(far_run &run, const char *path, const sigset_t &keep_ignored)
{
    if (!start_far_alarm(run, path, keep_ignored))
        return 2;
    if (wait_for_far_alarm(run))
        return relay_far_alarm(run);
    stop_far_alarm(run);
    return signal_taken() ? 128 + signal_taken() : 2;
}

int serve(const pair_options &options, const char *argv0, const sigset_t &inherited_ignored)
{
    char path[PATH_MAX];
    if (!locate_program("qox-alrm", options.bin_dir, argv0, path))
        return 2;
    far_run run;
    memset(&run, 0, sizeof run);
    run.alarm = child{"qox-alrm", -1, false, false, 0, 0};
    run.commands = run.events = -1;
    run.dir.fd = -1;
    if (!make_private_dir(run.dir, "qox-serve"))
        return 2;
    // A carrier that is gone shows as a failed write to it.
    signal(SIGPIPE, SIG_IGN);
    const int status = run_far_alarm(run, path, inherited_ignored);
    reap_child(run.alarm);
    if (run.commands >= 0)
        close(run.commands);
    if (run.events >= 0)
        close(run.events);
    remove_private_dir(run.dir);
    return status;
}
