/*
 * Runs both real programs on the two FIFOs, sends random keys to qox-ctrl, and ends the run with
 * q, end of file, or a signal to one of the two. No peer stands between them, so what qox-alrm
 * should have received is worked out from the keys sent and compared with the lines it printed. A
 * key file bypasses the sending loop entirely. The checks come after rig.finish(), and how strict
 * they are depends on which program went first and how.
 */
#include "scenarios.h"
#include "terminal.h"
#include "scenario_steps.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace soak {

// The real pair: qox-ctrl's keys drive qox-alrm.

void pair_scenario(Rng &rng, Report &rep)
{
    enum End { Quit, Eof, KillControl, KillAlarm };
    const Input input = random_input(rng, 55, 30);
    const bool control_first = rng.chance(50);
    const int delay = rng.range(0, 300);
    const std::string keys = random_keys(rng, rng.range(0, 20));
    const std::vector<int> gaps = random_gaps(rng, keys.size(), 80);
    End end;
    // The kills need keys sent step by step, so a key file gets neither, and a pty gets no Eof
    // because that end closes the stdin pipe. A roll of 45 means Quit for a file, KillControl for
    // a pty and Eof for a pipe.
    const int roll = rng.range(0, 99);
    if (input == Input::File)
        end = roll < 50 ? Quit : Eof;
    else if (input == Input::Pty)
        end = roll < 40 ? Quit : roll < 70 ? KillControl : KillAlarm;
    else
        end = roll < 25 ? Quit : roll < 50 ? Eof : roll < 75 ? KillControl : KillAlarm;
    const int sig = rng.chance(50) ? SIGKILL : SIGTERM;
    // May equal the number of keys, which places the kill after the last one.
    const size_t kill_at = static_cast<size_t>(rng.range(0, static_cast<int>(keys.size())));
    const int kill_delay = rng.range(0, 150);
    const int late_gap = rng.range(0, 200);
    const int observe_ms = rng.range(0, 300);
    // Placed behind the q in a key file and left out of keys_sent, so qox-ctrl is held to ignoring
    // what follows the q.
    const std::string after_quit = random_keys(rng, rng.range(0, 5)) + "e";
    const termios settings = random_pty_settings(rng);

    // Indexed by End; keep both in the same order.
    static const char *end_names[] = {"key q", "end of file", "qox-ctrl killed", "qox-alrm killed"};
    rep.kind = Kind::Pair;
    rep.description = std::string("stdin ") + input_name(input) + ", " + (control_first ? "qox-ctrl" : "qox-alrm") +
                      " first, second after " + std::to_string(delay) + " ms, keys \"" + printable(keys) +
                      "\", end: " + end_names[end];
    if (end == KillControl || end == KillAlarm)
        rep.description += " with " + signal_name(sig) + " after key " + std::to_string(kill_at) + " +" +
                           std::to_string(kill_delay) + " ms";

    Rig rig(rep);
    Prog alrm, ctrl;
    const termios before = qt::applied_pty_settings(settings);
    const std::string file_keys = end == Quit ? keys + "q" + after_quit : keys;
    const std::function<void()> start_control = [&] { rig.start_control(ctrl, input, settings, file_keys); };
    const std::function<void()> start_alarm = [&] { rig.start_alarm(alrm); };
    long long ready_ms = 0;
    if (!start_both(rig, control_first ? start_control : start_alarm, delay,
                    control_first ? start_alarm : start_control, [&] { return ctrl.ready() && alrm.ready(); },
                    &ready_ms)) {
        rig.finish();
        rig.describe();
        return;
    }

    // The loop below does not run for a file, so its keys are counted as sent here.
    std::string keys_sent = input == Input::File ? keys : std::string();
    long long first_command_after_kill = -1;
    if (input != Input::File) {
        // Goes one pass beyond the keys: with 3 keys and kill_at 3, the fourth pass sends the
        // signal and then leaves.
        for (size_t i = 0; i <= keys.size(); i++) {
            if ((end == KillControl || end == KillAlarm) && i == kill_at) {
                rig.run_for(kill_delay);
                Prog &victim = end == KillControl ? ctrl : alrm;
                if (victim.running())
                    rig.inject(victim, sig);
                else
                    rep.fail(victim.name + " ended on its own before it was to be killed");
                // Only a dead qox-alrm makes the next command fail.
                if (end == KillAlarm)
                    rig.expect_end(alrm, alrm.injected_ms, MARGIN_MS, signal_name(sig));
            }
            if (i == keys.size())
                break;
            rig.run_for(gaps[i]);
            // Tested before running(), so that an end caused by our own signal is not reported as
            // an early one.
            if (ctrl.injected)
                break;
            if (!ctrl.running()) {
                // Once qox-alrm has been killed, qox-ctrl may rightly end when it cannot pass on a
                // command.
                if (!alrm.injected)
                    rep.fail("qox-ctrl ended before its last key");
                break;
            }
            // qox-alrm has no reason to end while qox-ctrl is running and neither was signalled.
            if (!alrm.running() && !alrm.injected && !ctrl.injected) {
                rep.fail("qox-alrm ended before qox-ctrl's last key");
                break;
            }
            send_key(ctrl, keys[i]);
            keys_sent.push_back(keys[i]);
            // This key ends qox-ctrl; keys after it would reach a restored
            // terminal and be echoed.
            if (alrm.injected && is_command_key(keys[i])) {
                // The time from which qox-ctrl's end is judged; it stays -1 if no command key came
                // after the kill. Other keys keep the loop going, as they give qox-ctrl nothing to
                // write.
                first_command_after_kill = qt::now_ms();
                break;
            }
        }
    }
    // Built from the keys really sent, so keys dropped after a kill are not expected. Their
    // longest period then sets how long qox-alrm may take to end.
    const std::string commands = forwarded(keys_sent);
    const int pmax = max_period(trajectory(commands));
    bool stopped_by_us = false;

    switch (end) {
    case Quit:
    case Eof: {
        // A file brings its own end, so time runs from readiness. For a pty or pipe it is reset
        // just before the end is given.
        long long t = ready_ms;
        if (input != Input::File) {
            if (!ctrl.running() || !alrm.running())
                rep.fail("a program ended before the end was given");
            t = qt::now_ms();
            if (end == Quit)
                send_key(ctrl, 'q');
            else {
                close(ctrl.child.in);
                // The number may be reused by the system once closed, so it is dropped here.
                ctrl.child.in = -1;
            }
        }
        rig.expect_end(ctrl, t, CONTROL_BOUND_MS, end == Quit ? "the key q" : "end of file on standard input");
        // Measured from the same t as qox-ctrl's end, so this bound also includes the time
        // qox-ctrl needs to send the stop.
        rig.expect_end(alrm, t, alarm_bound(pmax), "qox-ctrl's stop command");
        break;
    }
    case KillControl:
        if (ctrl.injected) {
            rig.expect_end(ctrl, ctrl.injected_ms, MARGIN_MS, signal_name(sig));
            // There is no peer whose write end could be handed over, hence -1. The result tells
            // the later check whether a stop sent by us has to be taken out of the received lines.
            stopped_by_us = settle_orphan_alarm(rig, alrm, ctrl.injected_ms, pmax, observe_ms, -1);
        }
        break;
    case KillAlarm:
        if (alrm.injected)
            rig.expect_end(alrm, alrm.injected_ms, MARGIN_MS, signal_name(sig));
        // Skipped if qox-ctrl has already ended after the failed command; its exit is still
        // checked below.
        if (ctrl.running())
            expect_control_end_without_reader(rig, ctrl, first_command_after_kill, late_gap, "qox-alrm was gone");
        break;
    }
    rig.finish();

    const bool control_normal = rig.check_status(ctrl);
    const bool alarm_normal = rig.check_status(alrm);
    const std::string received = check_received_lines(rep, alrm.err->text);
    // After a normal end a missing stop is excused only if qox-ctrl ended no more than 100 ms
    // after qox-alrm. If qox-alrm ended at 5000 and qox-ctrl at 5101, its going cannot explain the
    // end, so the full sequence with "b" is demanded; at 5100 a shorter one passes.
    switch (end) {
    case Quit:
    case Eof:
        // Every command comes before the stop command, so a stop received
        // means all were. Without it, qox-alrm may only have stopped at a
        // failed send, after qox-ctrl had gone with bytes still unread.
        if (!received.empty() && received.back() == 'b')
            check_received(rep, "qox-alrm's received lines", received, commands + "b", true);
        else if (alarm_normal && ctrl.end_ms > alrm.end_ms + 100)
            check_received(rep, "qox-alrm's received lines (it ended while qox-ctrl ran)", received,
                           commands + "b", true);
        else
            check_received(rep, "qox-alrm's received lines", received, commands, false);
        break;
    case KillControl:
        // A killed qox-ctrl may not have forwarded all its keys, so missing commands at the end
        // are accepted.
        check_received(rep, "qox-alrm's received lines", strip_stop(received, stopped_by_us), commands, false);
        break;
    case KillAlarm:
        check_received(rep, "qox-alrm's received lines", received, commands, false);
        break;
    }
    check_ticks(rep, alrm.err->text, received);
    // The events come from the real qox-alrm, so the number of alarms sent is not known and -1 is
    // passed.
    const std::vector<Redraw> redraws = check_redraws(rep, output_of(ctrl), -1, sent_allowed(commands), end == KillAlarm);
    if ((end == Quit || end == Eof) && control_normal) {
        // Stands on the last command sent, or '?' when there was none. After a kill the last keys
        // may never have been handled, so those ends are left out.
        check_last_redraw(rep, redraws, commands.empty() ? '?' : commands.back());
    }
    if (control_normal) {
        const bool alarm_gone = end == KillAlarm;
        // The saved settings apply to a pty alone; a pipe or file has none to restore.
        check_control_end_of(rep, ctrl, alarm_gone ? 1 : 0, alarm_gone ? 2 : 0,
                          input == Input::Pty ? &before : nullptr);
    }
    if (alarm_normal)
        check_alarm_end(rep, alrm.err->text);
    rig.describe();
}

}  // namespace soak
