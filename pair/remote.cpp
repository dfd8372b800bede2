// The near half of --remote. qox-ctrl runs on the terminal over the private
// FIFO pair as ever; ssh holds the FIFOs' other ends as its standard input
// and output, so the bytes go straight from the FIFOs into the connection
// with no copy loop here. ssh's standard error goes into alarm.log: it
// carries the far side's log (the far qox-alrm's and the far qox-pair's
// lines) as it is written, and ssh's own messages; none of it reaches the
// terminal.
#include "pair.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sys/types.h>

// qox-ctrl opens its read FIFO at once; the bound only keeps a program that
// does not from holding the launcher.
static const int CONTROL_OPEN_MS = 10000;
static const int CONTROL_OPEN_POLL_MS = 10;

static bool setup_failed(pair_run &run, const char *what, const char *path)
{
    say("cannot open %s %s: %s", what, path, strerror(errno));
    run.end = END_SETUP;
    return false;
}

// The event FIFO's write end, once qox-ctrl has its read end; -1 with
// run.end set when qox-ctrl ended, a signal came or the bound passed.
static int wait_for_control_reader(pair_run &run)
{
    const long long end = now_ms() + CONTROL_OPEN_MS;
    for (;;) {
        const int fd = open(run.dir.events, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (errno != ENXIO)
            return setup_failed(run, "the event FIFO", run.dir.events), -1;
        if (child_has_ended(run.control)) {
            run.end = END_EARLY;
            run.first = &run.control;
            return -1;
        }
        if (now_ms() >= end) {
            say("qox-ctrl did not open %s within %d ms", run.dir.events, CONTROL_OPEN_MS);
            run.end = END_SETUP;
            return -1;
        }
        const int sig = take_signal(CONTROL_OPEN_POLL_MS);
        if (sig > 0 && sig != SIGCHLD) {
            run.signal = sig;
            run.end = END_SIGNAL;
            return -1;
        }
    }
}

// ssh is not ours to make non-blocking: it gets both ends in blocking mode.
static bool clear_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

static bool start_ssh(pair_run &run, ssh_command &command, int commands_in, int events_out,
                      const sigset_t &keep_ignored)
{
    if (!clear_nonblocking(commands_in) || !clear_nonblocking(events_out)) {
        say("cannot make the FIFO ends blocking: %s", strerror(errno));
        return false;
    }
    const int log = create_log(run.dir.fd, ALARM_LOG);
    if (log < 0) {
        say("cannot make %s/%s: %s", run.dir.path, ALARM_LOG, strerror(errno));
        return false;
    }
    const bool started = start_child(run.alarm, command.path, command.argv, child_io{commands_in, events_out, log, true},
                                     keep_ignored);
    close(log);
    run.started_ms = now_ms();
    return started;
}

// The order keeps every open from waiting: the command FIFO's read end is
// opened first, without waiting, so that qox-ctrl's write open finds a
// reader; qox-ctrl opens its read end of the event FIFO before that; once it
// has, the event FIFO's write end opens at once too. ssh then takes over
// both ends and the launcher closes its own.
bool start_remote_pair(pair_run &run, const program_paths &paths, ssh_command &command, const sigset_t &keep_ignored)
{
    run.remote = true;
    run.alarm.name = "ssh";
    const int commands_in = open(run.dir.commands, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (commands_in < 0)
        return setup_failed(run, "the command FIFO", run.dir.commands);
    if (!start_control(run, paths.control, keep_ignored)) {
        close(commands_in);
        run.end = END_SETUP;
        return false;
    }
    const int events_out = wait_for_control_reader(run);
    const bool started = events_out >= 0 && start_ssh(run, command, commands_in, events_out, keep_ignored);
    if (events_out >= 0 && !started)
        run.end = END_SETUP;
    close(commands_in);
    if (events_out >= 0)
        close(events_out);
    return started;
}

void look_for_remote_meeting(pair_run &run)
{
    char said[64];
    const int length = snprintf(said, sizeof said, "qox-pair: %s", FAR_ALARM_RUNS);
    const int fd = length > 0 ? openat(run.dir.fd, ALARM_LOG, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0)
        return;
    char buffer[4096];
    const ssize_t n = pread(fd, buffer, sizeof buffer, run.log_scanned);
    close(fd);
    if (n <= 0)
        return;
    if (memmem(buffer, static_cast<size_t>(n), said, static_cast<size_t>(length))) {
        run.met = true;
        return;
    }
    // The next look starts where the line may begin that these bytes split.
    if (n >= length)
        run.log_scanned += n - length + 1;
}
