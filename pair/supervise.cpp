// One loop over signals and children until the run is over, and one way to
// end the children. What differs between the alarm halves is in the row.
#include "pair.h"

#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// qox-ctrl ends within one 500 ms pass of its reader after its stop.
static const int CONTROL_END_MS = 2000;

void init_pair_run(pair_run &run, const alarm_half &half)
{
    memset(&run, 0, sizeof run);
    run.half = &half;
    run.alarm = child{half.name, -1, false, false, 0, 0};
    run.control = child{"qox-ctrl", -1, false, false, 0, 0};
    run.dir.fd = -1;
    run.command_fd = -1;
}

static bool ended_run(pair_run &run, pair_end end, const child &first)
{
    run.end = end;
    run.first = &first;
    return true;
}

// The alarm half ended while qox-ctrl runs. After a stop (the user's "q")
// it ends with status 0 and qox-ctrl follows by itself; anything else is a
// lost peer.
static bool alarm_ended(pair_run &run)
{
    if (!run.met)
        return ended_run(run, END_EARLY, run.alarm);
    const bool stopped = run.alarm.how == CLD_EXITED && run.alarm.value == 0;
    if (stopped && wait_for_end(run.control, CONTROL_END_MS))
        return ended_run(run, END_CONTROL, run.control);
    return ended_run(run, END_LOST_PEER, run.alarm);
}

// Status 101: a program past both opens could not start its threads.
static const int THREADS_FAILED = 101;

// A fast pair can meet and end between two looks. Both programs exit with
// status 0 or 101 only once past their opens (a failed open ends them with
// 100), so the pair had met -- where the row says that qox-ctrl's opens
// prove it.
static void learn_meeting_from(pair_run &run, const child &c)
{
    const bool proves = &c == &run.alarm || run.half->control_proves_meeting;
    const bool past_opens = c.how == CLD_EXITED && (c.value == 0 || c.value == THREADS_FAILED);
    if (!run.met && proves && past_opens)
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

// Milliseconds left of the meeting bound; -1 when there is none.
static int meet_ms_left(const pair_run &run)
{
    if (run.met || run.half->meet_bound_ms < 0)
        return -1;
    const long long left = run.started_ms + run.half->meet_bound_ms - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

static bool half_is_late(pair_run &run)
{
    if (meet_ms_left(run) != 0)
        return false;
    run.late = true;   // said once the terminal is restored
    run.end = END_SETUP;
    return true;
}

// How long the next wait may be: a look at the meeting, the bound, or a
// second (children and signals wake it anyway).
static int next_wait_ms(const pair_run &run)
{
    if (run.met)
        return 1000;
    const int left = meet_ms_left(run);
    const int poll = run.half->meet_poll_ms;
    if (poll < 0)
        return left;
    return left < 0 || poll < left ? poll : left;
}

// qox-ctrl stopped by the terminal (the launcher was started in the
// background) or by a stop of the job (kill -TSTP). The launcher stops too,
// so that the shell sees the job stopped, leaving the terminal as the user
// had it meanwhile; when it is continued (fg) it gives qox-ctrl its mode
// back and makes sure qox-ctrl runs too. A shell puts only its own modes
// back, never the job's.
static void follow_a_terminal_stop(pair_run &run, const saved_terminal &user, saved_terminal &control)
{
    if (!child_stopped_by_terminal(run.control))
        return;
    give_terminal_back(user, control);
    raise(SIGSTOP);
    take_terminal_again(control);
    signal_child(run.control, SIGCONT);
}

void supervise(pair_run &run, const saved_terminal &terminal)
{
    saved_terminal control_mode = {false, {}};   // qox-ctrl's, from the last stop in the foreground
    for (;;) {
        if (signal_taken()) {
            run.end = END_SIGNAL;
            return;
        }
        if (!run.met)
            run.half->look_for_meeting(run);
        if (run_is_over(run) || half_is_late(run))
            return;
        // Looked for in every pass, not only after a SIGCHLD of this wait:
        // another wait (the one for qox-ctrl's reader) may have taken it.
        follow_a_terminal_stop(run, terminal, control_mode);
        wait_once(nullptr, 0, next_wait_ms(run));
    }
}

// qox-ctrl that exited with 0 ran its quit sequence, which sends the stop
// command. One that was killed, or ended otherwise, sent none: the launcher
// sends it in its place, so that qox-alrm ends in order within one period
// and logs its joins.
static void stop_alarm(pair_run &run)
{
    if (!child_running(run.alarm))
        return;
    if (run.met)
        open_command_end(run);
    if (run.met && run.command_fd >= 0) {
        const bool quit = run.control.how == CLD_EXITED && run.control.value == 0;
        if (!quit && !write_fully(run.command_fd, "b", 1))
            say("cannot send the stop command to qox-alrm: %s", strerror(errno));
        if (wait_for_end(run.alarm, run.half->stop_ms))
            return;
        run.alarm_killed = true;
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
    drain_carried_log(1000);
}
