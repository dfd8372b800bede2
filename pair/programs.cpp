// The two programs on the private FIFO pair, here: qox-alrm in the
// background in a process group of its own, tied to the launcher, and
// qox-ctrl on the terminal. The local row of the alarm half lives here too.
#include "pair.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static bool start_alarm(pair_run &run, const char *path, const sigset_t &keep_ignored, int null_fd)
{
    const int log = create_log(run.dir.fd, ALARM_LOG);
    if (log < 0) {
        say("cannot make %s/%s: %s", run.dir.path, ALARM_LOG, strerror(errno));
        return false;
    }
    char *const argv[] = {const_cast<char *>(path), run.dir.commands, run.dir.events, nullptr};
    // Its own group keeps the terminal's keys (Ctrl-C after q) from it; so
    // a signal to the job misses it too, and the tie ends it with a
    // launcher that was killed.
    const bool started =
        start_child(run.alarm, path, argv, child_io{null_fd, null_fd, log, false, true, true}, keep_ignored);
    close(log);
    run.started_ms = now_ms();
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
    const bool started = start_child(run.control, path, argv, child_io{0, 1, log, false, false, false}, keep_ignored);
    close(log);
    return started;
}

static bool start_local_pair(pair_run &run, launch_plan &plan)
{
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        say("cannot open /dev/null: %s", strerror(errno));
        run.end = END_SETUP;
        return false;
    }
    const bool started = start_alarm(run, plan.paths.alarm, plan.keep_ignored, null_fd) &&
                         start_control(run, plan.paths.control, plan.keep_ignored);
    close(null_fd);
    if (!started)
        run.end = END_SETUP;
    return started;
}

// The command FIFO's write end is kept for the stop command. While it is
// open qox-alrm never sees end of file on its commands, which it does not
// act on anyway; what changes is that after qox-ctrl's end its reader still
// waits in poll instead of sleeping out a hung-up FIFO's time-outs, so the
// stop command is taken at once.
void open_command_end(pair_run &run)
{
    if (run.command_fd < 0)
        run.command_fd = open(run.dir.commands, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

// A write end of a FIFO opens without waiting only once its reader is
// there. Each program opens its read end first and then waits in its write
// open for the other's read end: with both read ends open, both are past
// their opens. The launcher never holds a read end, so a write into a FIFO
// whose program is gone still fails for the writer as it should.
static void look_for_local_meeting(pair_run &run)
{
    open_command_end(run);
    if (!run.control_reads) {
        const int probe = open(run.dir.events, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        run.control_reads = probe >= 0;
        if (probe >= 0)
            close(probe);
    }
    run.met = run.command_fd >= 0 && run.control_reads;
}

static const int TAIL_LINES = 5;

static void explain_local_early_end(const pair_run &run, const char *how)
{
    say("%s ended before the pair met (%s)", run.first->name, how);
    print_log_tail(run.dir.fd, run.first == &run.alarm ? ALARM_LOG : CONTROL_LOG, TAIL_LINES);
}

const alarm_half LOCAL_ALARM = {
    "qox-alrm", start_local_pair, look_for_local_meeting,
    10,      // the FIFOs are looked at this often until the pair has met
    -1, nullptr,
    ALARM_STOP_MS,
    true,    // a failed open ends qox-ctrl with 100: status 0 came after a run
    explain_local_early_end, explain_local_early_end,
};
