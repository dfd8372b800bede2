#include "pair.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// Until the pair has met, the FIFOs are looked at this often.
static const int MEET_POLL_MS = 10;
// qox-ctrl ends within one 500 ms pass of its reader after its stop.
static const int CONTROL_END_MS = 2000;
// Over --remote the stop crosses the connection and the far qox-pair then
// ends and closes it.
static const int REMOTE_STOP_MS = 5000;
// ssh logs in and starts the far half well within this.
static const int REMOTE_MEET_MS = 30000;

void init_pair_run(pair_run &run)
{
    memset(&run, 0, sizeof run);
    run.alarm = child{"qox-alrm", -1, false, false, 0, 0};
    run.control = child{"qox-ctrl", -1, false, false, 0, 0};
    run.dir.fd = -1;
    run.command_fd = -1;
}

static bool start_alarm(pair_run &run, const char *path, const sigset_t &keep_ignored, int null_fd)
{
    const int log = create_log(run.dir.fd, ALARM_LOG);
    if (log < 0) {
        say("cannot make %s/%s: %s", run.dir.path, ALARM_LOG, strerror(errno));
        return false;
    }
    char *const argv[] = {const_cast<char *>(path), run.dir.commands, run.dir.events, nullptr};
    const bool started = start_child(run.alarm, path, argv, child_io{null_fd, null_fd, log, false}, keep_ignored);
    close(log);
    return started;
}

// qox-ctrl gets the launcher's own standard input and output: the terminal.
bool start_control(pair_run &run, const char *path, const sigset_t &keep_ignored)
{
    const int log = create_log(run.dir.fd, CONTROL_LOG);
    if (log < 0) {
        say("cannot make %s/%s: %s", run.dir.path, CONTROL_LOG, strerror(errno));
        return false;
    }
    char *const argv[] = {const_cast<char *>(path), run.dir.events, run.dir.commands, nullptr};
    const bool started = start_child(run.control, path, argv, child_io{0, 1, log, false}, keep_ignored);
    close(log);
    return started;
}

bool start_pair(pair_run &run, const program_paths &paths, const sigset_t &keep_ignored)
{
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        say("cannot open /dev/null: %s", strerror(errno));
        run.end = END_SETUP;
        return false;
    }
    const bool started =
        start_alarm(run, paths.alarm, keep_ignored, null_fd) && start_control(run, paths.control, keep_ignored);
    close(null_fd);
    if (!started)
        run.end = END_SETUP;
    return started;
}

// A write end of a FIFO opens without waiting only once its reader is
// there. Each program opens its read end first and then waits in its write
// open for the other's read end: with both read ends open, both are past
// their opens. The launcher never holds a read end, so a write into a FIFO
// whose program is gone still fails for the writer as it should.
//
// The command FIFO's write end is kept for the stop command. While it is
// open qox-alrm never sees end of file on its commands, which it does not
// act on anyway; what changes is that after qox-ctrl's end its reader still
// waits in poll instead of sleeping out a hung-up FIFO's time-outs, so the
// stop command is taken at once. The event FIFO's end is closed at once.
static void open_command_end(pair_run &run)
{
    if (run.command_fd < 0)
        run.command_fd = open(run.dir.commands, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

// Over --remote the end is held the same way, and ssh, which reads the
// command FIFO, never sees its end while the launcher runs: the stop after
// a killed qox-ctrl is always the launcher's own "b", written in order
// before anything else ends.
static void look_for_meeting(pair_run &run)
{
    if (run.remote) {
        look_for_remote_meeting(run);
        if (run.met)
            open_command_end(run);
        return;
    }
    open_command_end(run);
    if (!run.control_reads) {
        const int probe = open(run.dir.events, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        run.control_reads = probe >= 0;
        if (probe >= 0)
            close(probe);
    }
    run.met = run.command_fd >= 0 && run.control_reads;
}

static bool ended_run(pair_run &run, pair_end end, const child &first)
{
    run.end = end;
    run.first = &first;
    return true;
}

// qox-alrm ended while qox-ctrl runs. After a stop (the user's "q") it ends
// with status 0 and qox-ctrl follows by itself; anything else is a lost peer.
static bool alarm_ended(pair_run &run)
{
    if (!run.met)
        return ended_run(run, END_EARLY, run.alarm);
    const bool stopped = run.alarm.how == CLD_EXITED && run.alarm.value == 0;
    if (stopped && wait_for_end(run.control, CONTROL_END_MS, &run.signal))
        return ended_run(run, END_CONTROL, run.control);
    if (run.signal)
        return ended_run(run, END_SIGNAL, run.alarm);
    return ended_run(run, END_LOST_PEER, run.alarm);
}

// A fast pair can meet and end between two looks. Both programs exit with
// status 0 only after a run, so one that did was past its opens, and the
// pair had met (a failed open ends them with 100).
static void learn_meeting_from(pair_run &run, const child &c)
{
    if (!run.met && c.how == CLD_EXITED && c.value == 0)
        run.met = true;
}

// True when the run is over; run.end says why.
static bool run_is_over(pair_run &run)
{
    if (child_has_ended(run.control)) {
        learn_meeting_from(run, run.control);
        return ended_run(run, run.met ? END_CONTROL : END_EARLY, run.control);
    }
    if (child_has_ended(run.alarm)) {
        learn_meeting_from(run, run.alarm);
        return alarm_ended(run);
    }
    return false;
}

// The far half did not start within its bound: ssh still runs, but
// waits for something (a host that does not answer, a far command that
// does not start qox-alrm).
static bool far_half_is_late(pair_run &run)
{
    if (!run.remote || run.met || now_ms() - run.started_ms < REMOTE_MEET_MS)
        return false;
    say("qox-alrm did not start on the far host within %d s", REMOTE_MEET_MS / 1000);
    run.end = END_SETUP;
    return true;
}

void supervise(pair_run &run)
{
    for (;;) {
        if (!run.met)
            look_for_meeting(run);
        if (run_is_over(run) || far_half_is_late(run))
            return;
        const int sig = take_signal(run.met ? 1000 : MEET_POLL_MS);
        if (sig > 0 && sig != SIGCHLD) {
            run.signal = sig;
            run.end = END_SIGNAL;
            return;
        }
    }
}

// qox-ctrl that exited ran its quit sequence, which sends the stop command.
// One that was killed sent none: the launcher sends it in its place, so that
// qox-alrm ends in order within one period and logs its joins.
static void stop_alarm(pair_run &run)
{
    if (!child_running(run.alarm))
        return;
    if (run.met)
        open_command_end(run);
    if (run.met && run.command_fd >= 0) {
        if (run.control.how != CLD_EXITED && !write_fully(run.command_fd, "b", 1))
            say("cannot send the stop command to qox-alrm: %s", strerror(errno));
        if (wait_for_end(run.alarm, run.remote ? REMOTE_STOP_MS : ALARM_STOP_MS, nullptr))
            return;
    }
    terminate_child(run.alarm);
}

// Reached from every way out once the programs may have started. A child is
// reaped only here, after the last signal that may go to it.
void end_children(pair_run &run)
{
    terminate_child(run.control);
    stop_alarm(run);
    if (run.command_fd >= 0)
        close(run.command_fd);
    run.command_fd = -1;
    reap_child(run.control);
    reap_child(run.alarm);
}
