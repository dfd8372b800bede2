/*
 * Runs the shared start and end steps of a scenario on its Rig, waiting through the rig with a
 * time bound at each step. start_both comes first; once a peer has gone, one of the two end steps
 * takes the surviving program to its end. Steps that find a program stuck write to rig.report and
 * carry on, so one scenario can gather several failures. What settle_orphan_alarm returns tells
 * strip_stop whether the last received byte was the soak's own.
 */
#include "scenario_steps.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace soak {

// Any signal other than SIGKILL is named SIGTERM, so pass just these two.
std::string signal_name(int sig)
{
    return sig == SIGKILL ? "SIGKILL" : "SIGTERM";
}

// *ready_ms is set only when the result is true; after a timeout it keeps its old value.
bool start_both(Rig &rig, const std::function<void()> &first, int delay, const std::function<void()> &second,
                const std::function<bool()> &ready, long long *ready_ms)
{
    first();
    rig.run_for(delay);
    second();
    // Taken after second(), so the time reported on a failure leaves out `delay`.
    const long long second_ms = qt::now_ms();
    if (rig.run_until(ready, START_BOUND_MS)) {
        *ready_ms = qt::now_ms();
        return true;
    }
    // A missed start counts as a hang and also as a failure, whose text shows how far each program
    // came and the tail of its stderr.
    rig.report.hangs++;
    std::string where;
    for (Prog *p : rig.progs)
        where += "\n" + p->name + (p->ready() ? " started" : " not past its start") + "; its stderr:\n" +
                 tail(p->err->text, 400);
    if (rig.peer_started)
        where += std::string("\ntest peer: read end ") + (rig.peer_read >= 0 ? "open" : "closed") +
                 ", write end " + (rig.peer_write >= 0 ? "open" : "not open");
    rig.report.fail("not past the start " + std::to_string(qt::now_ms() - second_ms) +
                    " ms after both sides were started" + where);
    return false;
}

// The wait also ends when prog stops or the bound runs out, perhaps with bytes unread, so the
// pending count is asked once more for the result.
bool peer_bytes_taken(Rig &rig, Prog &prog)
{
    return rig.run_until([&] { return rig.peer_pending() == 0 || !prog.running(); }, CONTROL_BOUND_MS) &&
           rig.peer_pending() == 0;
}

bool settle_orphan_alarm(Rig &rig, Prog &alrm, long long since_ms, int pmax, int observe_ms, int cmd_fd)
{
    Report &rep = rig.report;
    // Holds only a descriptor opened here; the caller's cmd_fd is left open on return.
    int own = -1;
    if (cmd_fd < 0 && alrm.running()) {
        // Without O_NONBLOCK this open would block for as long as the FIFO has no reader; with it,
        // it fails at once and cmd_fd stays -1.
        own = open(rig.cmd_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own >= 0)
            fcntl(own, F_SETFL, fcntl(own, F_GETFL) & ~O_NONBLOCK);
        cmd_fd = own;
    }
    // The command bytes already in the FIFO are taken at once (or the
    // program is stopping); only then does the received log tell whether
    // alarms are on.
    if (cmd_fd >= 0 &&
        !rig.run_until([&] { return !alrm.running() || qt::unread_bytes(cmd_fd) == 0; },
                       static_cast<int>(std::max(0LL, since_ms + orphan_bound(pmax) - qt::now_ms())))) {
        rep.hangs++;
        rep.fail("qox-alrm neither takes its command bytes nor ends: " + std::to_string(qt::unread_bytes(cmd_fd)) +
                 " left in its FIFO " + std::to_string(qt::now_ms() - since_ms) + " ms after its peer had gone");
        rig.inject(alrm, SIGKILL);
        rig.expect_end(alrm, qt::now_ms(), MARGIN_MS, "SIGKILL");
    }
    // An empty FIFO shows that the bytes were read, not that their log lines have come, so the log
    // gets another 100 ms.
    rig.run_for(100);
    // Works the state out again from the whole log at each call; the last entry of the trajectory
    // is the present one.
    auto enabled_now = [&] { return trajectory(received_bytes(alrm.err->text, nullptr)).back().enabled; };
    if (alrm.running() && enabled_now()) {
        // Counted from since_ms, so time already spent is taken off: were the bound 1000 ms and
        // 400 gone, 600 would be left. Once it has passed, the wait is 0, not negative.
        const long long deadline = since_ms + orphan_bound(pmax);
        rig.run_until([&] { return !alrm.running(); }, static_cast<int>(std::max(0LL, deadline - qt::now_ms())));
        if (alrm.running() && enabled_now())
            rig.expect_end(alrm, since_ms, orphan_bound(pmax), "its event FIFO lost its reader while alarms were enabled");
    }
    bool stopped = false;
    if (alrm.running()) {
        rep.runs_on++;
        // Running on means ticking on.
        const size_t ticks = ticks_of(alrm.err->text).size();
        if (!rig.run_until([&] { return !alrm.running() || ticks_of(alrm.err->text).size() > ticks; },
                           pmax + MARGIN_MS))
            rep.fail("qox-alrm runs on without a reader but wrote no tick line for " +
                     std::to_string(pmax + MARGIN_MS) + " ms");
        // The program may still end by itself in this window, so running() is asked again before
        // the stop is sent.
        rig.run_for(observe_ms);
        if (alrm.running()) {
            const char stop = 'b';
            // The write fails if the program has just ended and closed its read end; that is no
            // failure, hence the second running() test.
            if (cmd_fd >= 0 && write(cmd_fd, &stop, 1) == 1) {
                stopped = true;
                rig.expect_end(alrm, qt::now_ms(), alarm_bound(pmax), "a stop command while it ran on without a reader");
            } else if (alrm.running()) {
                rep.fail("cannot write a stop command to the qox-alrm that runs on");
                rig.inject(alrm, SIGKILL);
            }
        }
    }
    if (own >= 0)
        close(own);
    return stopped;
}

// A command_ms of 0 or more means that the key has already been sent, and the bound counts from
// then; a negative one makes this send q itself.
void expect_control_end_without_reader(Rig &rig, Prog &ctrl, long long command_ms, int late_gap,
                                       const std::string &why)
{
    if (command_ms >= 0) {
        rig.expect_end(ctrl, command_ms, CONTROL_BOUND_MS, "a command key sent after " + why);
        return;
    }
    rig.run_for(late_gap);
    const long long t = qt::now_ms();
    send_key(ctrl, 'q');
    rig.expect_end(ctrl, t, CONTROL_BOUND_MS, "the key q after " + why);
}

// Takes off one final b at most: with stopped set, "ebb" becomes "eb"; without it the bytes come
// back unchanged.
std::string strip_stop(const std::string &r, bool stopped)
{
    if (stopped && !r.empty() && r.back() == 'b')
        return r.substr(0, r.size() - 1);
    return r;
}

std::string output_of(const Prog &ctrl)
{
    return ctrl.out ? ctrl.out->text : std::string();
}

// The oracle gets a null `after` both when `before` is null and when the pty's settings cannot be
// read.
void check_control_end_of(Report &rep, Prog &ctrl, size_t errors_least, size_t errors_most,
                          const termios *before)
{
    termios after = {};
    const bool read = before && tcgetattr(ctrl.child.pty, &after) == 0;
    check_control_end(rep, ctrl.err->text, errors_least, errors_most, before, read ? &after : nullptr);
}

}  // namespace soak
