/*
 * Plays one random run of qox-alrm and judges it afterwards. The draws come first and most of them
 * go into the report's description; then both sides are started, the commands are sent with their
 * gaps, and one of four ends is brought about. rig.finish() has to come before the checks, since
 * it reads the rest of the output they work on. Expectations are built from the bytes the peer
 * managed to write, not from the planned commands, so a run cut short is still judged correctly.
 */
#include "scenarios.h"
#include "scenario_steps.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace soak {

// qox-alrm against a test peer on the control side: the peer writes command
// bytes and reads the events.

void alarm_peer_scenario(Rng &rng, Report &rep)
{
    enum End { Stop, CloseEvents, CloseCommands, KillAlarm };
    const bool alarm_first = rng.chance(50);
    const int delay = rng.range(0, 300);
    std::string commands;
    const int n = rng.range(0, 30);
    for (int i = 0; i < n; i++)
        commands.push_back(random_command(rng));
    // Drawn before the burst is added, so at this point the gaps belong to the plain commands.
    std::vector<int> gaps = random_gaps(rng, commands.size(), 60);
    // Now and then a burst that drives the period to one of its clamps.
    const int burst = rng.range(0, 99);
    if (burst < 17) {
        // The burst goes in at the same index in both lists, which keeps commands[i] paired with
        // gaps[i]. With 5 commands, at = 2 and a run of 40, indexes 2 to 41 are the burst with gap
        // 0, and the old command 2 moves to 42 with its own gap.
        const size_t at = static_cast<size_t>(rng.range(0, static_cast<int>(commands.size())));
        const std::string run = burst < 10 ? std::string(static_cast<size_t>(rng.range(40, 45)), 'r')
                                           : std::string(static_cast<size_t>(rng.range(10, 60)), 'p');
        commands.insert(at, run);
        gaps.insert(gaps.begin() + static_cast<long>(at), run.size(), 0);
    }
    const int roll = rng.range(0, 99);
    const End end = roll < 35 ? Stop : roll < 60 ? CloseEvents : roll < 80 ? CloseCommands : KillAlarm;
    const int sig = rng.chance(50) ? SIGKILL : SIGTERM;
    // Drawn after the burst, so the cut can fall inside it. A value equal to the number of
    // commands means after the last one.
    const size_t cut_at = static_cast<size_t>(rng.range(0, static_cast<int>(commands.size())));
    const int cut_delay = rng.range(0, 150);
    const int close_gap = rng.range(0, 300);
    const int observe_ms = rng.range(0, 300);

    // Indexed by End, so the order here must match the enumerators.
    static const char *end_names[] = {"stop command", "peer closes the event FIFO", "peer closes the command FIFO",
                                      "qox-alrm killed"};
    rep.kind = Kind::AlarmPeer;
    rep.description = std::string(alarm_first ? "qox-alrm" : "test peer") + " first, second after " +
                      std::to_string(delay) + " ms, commands \"" + printable(commands) + "\", end: " + end_names[end];
    if (end == KillAlarm)
        rep.description += " with " + signal_name(sig);
    if (end == KillAlarm || end == CloseEvents)
        rep.description += " at command " + std::to_string(cut_at) + " +" + std::to_string(cut_delay) + " ms";

    Rig rig(rep);
    Prog alrm;
    const std::function<void()> start_alarm = [&] { rig.start_alarm(alrm); };
    const std::function<void()> start_peer = [&] { rig.start_peer(rig.evt_fifo, rig.cmd_fifo); };
    long long ready_ms = 0;
    if (!start_both(rig, alarm_first ? start_alarm : start_peer, delay, alarm_first ? start_peer : start_alarm,
                    [&] { return alrm.ready() && rig.peer_ready(); }, &ready_ms)) {
        rig.finish();
        rig.describe();
        return;
    }

    bool cut = false;
    // Starting at ready_ms gives a usable time even when no command is sent.
    long long cut_ms = -1, last_command_ms = ready_ms;
    // One pass more than there are commands: with 5 commands and cut_at 5, the sixth pass makes
    // the cut and then leaves.
    for (size_t i = 0; i <= commands.size(); i++) {
        if ((end == KillAlarm || end == CloseEvents) && i == cut_at) {
            rig.run_for(cut_delay);
            if (!alrm.running()) {
                rep.fail("qox-alrm ended on its own before command " + std::to_string(i));
                break;
            }
            if (end == KillAlarm)
                rig.inject(alrm, sig);
            else
                rig.peer_close_read();
            cut = true;
            cut_ms = qt::now_ms();
        }
        if (i == commands.size())
            break;
        rig.run_for(gaps[i]);
        // Checked after the gap, so an end during the wait is noticed before the next write. Once
        // the cut is made, qox-alrm may be dying from the signal or from a failed event send, so
        // its end is no longer a failure.
        if (!alrm.running() || alrm.injected) {
            if (!cut)
                rep.fail("qox-alrm ended before command " + std::to_string(i));
            break;
        }
        if (!rig.peer_put(commands[i])) {
            if (!cut)
                rep.fail("the command FIFO took no byte while qox-alrm ran");
            break;
        }
        last_command_ms = qt::now_ms();
    }
    // Copied before the stop byte goes out, since a successful peer_put adds to peer_written. The
    // Stop check appends its own "b".
    const std::string written = rig.peer_written;
    const int pmax = max_period(trajectory(written));

    bool stopped_by_us = false;
    switch (end) {
    case Stop: {
        if (!alrm.running()) {
            rep.fail("qox-alrm ended before the stop command");
            break;
        }
        rig.peer_put('b');
        rig.expect_end(alrm, qt::now_ms(), alarm_bound(pmax), "the stop command");
        break;
    }
    case CloseEvents:
        // Without a cut the loop has already reported a failure and there is nothing to settle.
        // Time counts from the later of the cut and the last command, because commands may still
        // be sent after the event FIFO is closed.
        if (cut)
            stopped_by_us = settle_orphan_alarm(rig, alrm, std::max(cut_ms, last_command_ms), pmax, observe_ms,
                                                rig.peer_write);
        break;
    case CloseCommands: {
        // The bytes must be taken before the FIFO is closed, because this end later demands the
        // whole sequence.
        if (!peer_bytes_taken(rig, alrm))
            rep.fail("qox-alrm left " + std::to_string(rig.peer_pending()) + " command bytes unread");
        if (!alrm.running()) {
            rep.fail("qox-alrm ended before its command FIFO was closed");
            break;
        }
        // The write end goes first and alone, to show that end of file on the commands does not
        // end qox-alrm. Closing both at once would hide which of the two ended it.
        rig.peer_close_write();
        rig.run_for(close_gap);
        if (!alrm.running()) {
            rep.fail("qox-alrm ended at the end of file on its command FIFO");
            break;
        }
        rig.peer_close_read();
        // The peer's write end is already closed, hence -1 in place of a descriptor.
        stopped_by_us = settle_orphan_alarm(rig, alrm, qt::now_ms(), pmax, observe_ms, -1);
        break;
    }
    case KillAlarm:
        if (alrm.injected)
            rig.expect_end(alrm, alrm.injected_ms, MARGIN_MS, signal_name(sig));
        break;
    }
    rig.finish();

    const bool alarm_normal = rig.check_status(alrm);
    const std::string received = check_received_lines(rep, alrm.err->text);
    // Stop and CloseCommands require every written byte to show up. A kill can leave bytes unread
    // in the FIFO, so there a shorter sequence is accepted.
    switch (end) {
    case Stop:
        check_received(rep, "qox-alrm's received lines", received, written + "b", true);
        break;
    case CloseCommands:
        check_received(rep, "qox-alrm's received lines", strip_stop(received, stopped_by_us), written, true);
        break;
    case CloseEvents:
        // Once it ran on, every byte was taken before the stop.
        check_received(rep, "qox-alrm's received lines", strip_stop(received, stopped_by_us), written,
                       stopped_by_us);
        break;
    case KillAlarm:
        check_received(rep, "qox-alrm's received lines", received, written, false);
        break;
    }
    check_ticks(rep, alrm.err->text, received);
    const std::string events = rig.peer_in ? rig.peer_in->text : std::string();
    // With cut_at 0 and a cut_delay of 0 the cut comes right after both sides are ready, perhaps
    // before the start event was read, so the other two ends cannot insist on it.
    const bool sure_of_start = end == Stop || end == CloseCommands;
    check_alarm_events(rep, events, sure_of_start);
    if (alarm_normal)
        check_alarm_end(rep, alrm.err->text);
    rig.describe();
}

}  // namespace soak
