// The near half of --remote, as the alarm half's row: qox-ctrl runs on the
// terminal over the private FIFO pair as ever; ssh reads the command FIFO
// as its standard input, and its standard output comes in on a pipe that
// every wait passes on into the event FIFO, so that the launcher sees the
// events come: the first is the meeting. ssh's standard error comes in on a
// pipe too (carried_log.cpp) and goes into alarm.log; none of it reaches
// the terminal.
#include "pair.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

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

// Why the wait for qox-ctrl's reader is over without one: true when it is.
static bool control_reader_wait_over(pair_run &run, long long end)
{
    if (child_has_ended(run.control)) {
        run.end = END_EARLY;
        run.first = &run.control;
    } else if (signal_taken()) {
        run.end = END_SIGNAL;
    } else if (now_ms() >= end) {
        say("qox-ctrl did not open %s within %d ms", run.dir.events, CONTROL_OPEN_MS);
        run.end = END_SETUP;
    }
    return run.end != END_NONE;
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
        if (control_reader_wait_over(run, end))
            return -1;
        wait_once(nullptr, 0, CONTROL_OPEN_POLL_MS);
    }
}

// ssh is not ours to make non-blocking: it gets both ends in blocking mode.
static bool clear_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

static leg events;            // ssh's standard output into the event FIFO
static bool first_event_came;

static void note_first_event(void)
{
    first_event_came = true;
}

static bool make_pipes(int (&out)[2], int (&err)[2])
{
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err, O_CLOEXEC) == 0)
        return true;
    close(out[0]);
    close(out[1]);
    return false;
}

// ssh's standard output and error on pipes that every wait drains; the
// event FIFO's write end stays here, non-blocking, for the leg.
static bool start_ssh(pair_run &run, ssh_command &command, int commands_in, int events_out,
                      const sigset_t &keep_ignored)
{
    if (!clear_nonblocking(commands_in)) {
        say("cannot make the command FIFO's end blocking: %s", strerror(errno));
        return false;
    }
    int out[2], err[2];
    const int log = create_log(run.dir.fd, ALARM_LOG);
    if (log < 0) {
        say("cannot make %s/%s: %s", run.dir.path, ALARM_LOG, strerror(errno));
        return false;
    }
    if (!make_pipes(out, err)) {
        say("cannot make a pipe for %s: %s", command.path, strerror(errno));
        close(log);
        return false;
    }
    const bool started = start_child(run.alarm, command.path, command.argv,
                                     child_io{commands_in, out[1], err[1], true, false, false}, keep_ignored);
    close(out[1]);
    close(err[1]);
    carry_log(err[0], log);
    events = leg{out[0], events_out, {}, 0, 0, false, false, note_first_event};
    if (started)
        pass_on_in_every_wait(&events);
    else
        close(out[0]);
    run.started_ms = now_ms();
    return started;
}

// The order keeps every open from waiting: the command FIFO's read end is
// opened first, without waiting, so that qox-ctrl's write open finds a
// reader; qox-ctrl opens its read end of the event FIFO before that; once it
// has, the event FIFO's write end opens at once too. ssh then takes over
// both ends and the launcher closes its own.
static bool start_remote_pair(pair_run &run, launch_plan &plan)
{
    const int commands_in = open(run.dir.commands, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (commands_in < 0)
        return setup_failed(run, "the command FIFO", run.dir.commands);
    if (!start_control(run, plan.paths.control, plan.keep_ignored)) {
        close(commands_in);
        run.end = END_SETUP;
        return false;
    }
    const int events_out = wait_for_control_reader(run);
    const bool started = events_out >= 0 && start_ssh(run, *plan.ssh, commands_in, events_out, plan.keep_ignored);
    if (events_out >= 0 && !started)
        run.end = END_SETUP;
    close(commands_in);
    if (events_out >= 0 && !started)
        close(events_out);
    return started;
}

// The command FIFO's end is held as in the local pair, and ssh, which
// reads the command FIFO, never sees its end while the launcher runs: the
// stop after a killed qox-ctrl is always the launcher's own "b", written in
// order before anything else ends.
static void look_for_remote_meeting(pair_run &run)
{
    run.met = first_event_came || far_alarm_runs();
    if (run.met)
        open_command_end(run);
}

// What the far side said, best first: its own reason, ssh's, the last line.
static const char *far_reason(const pair_run &run, char *last, size_t size)
{
    if (far_own_line()[0])
        return far_own_line();
    if (far_other_line()[0])
        return far_other_line();
    return last_log_line(run.dir.fd, ALARM_LOG, last, size) ? last : "no message";
}

static void explain_far_start_failed(const pair_run &run, const char *how)
{
    char last[512];
    say("ssh ended before qox-alrm ran on the far host (%s): %s", how, far_reason(run, last, sizeof last));
}

static void explain_far_never_ran(const pair_run &run, const char *)
{
    char last[512];
    const char *reason = far_reason(run, last, sizeof last);
    if (strcmp(reason, "no message") == 0)
        say("qox-alrm never ran on the far host");
    else
        say("qox-alrm never ran on the far host: %s", reason);
}

const alarm_half REMOTE_ALARM = {
    "ssh", start_remote_pair, look_for_remote_meeting,
    -1,      // the far side's word comes as an event of the wait
    30000, "no word from the far side within 30 s: no event, and no word that qox-alrm runs",
    5000,    // the stop crosses the connection; the far qox-pair then ends and closes it
    false,   // qox-ctrl's opens succeed against the launcher's own FIFO ends
    explain_far_start_failed, explain_far_never_ran,
};
