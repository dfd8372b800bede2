/*
 * Feeds qox-ctrl random keys and event bytes, ends the run in one of five ways, and compares its
 * command bytes, redraws, warnings and exit with what was really sent. One plan string merges keys
 * and events, so a single loop paces both. Keys from a file are read by the program at its own
 * speed; the loop then sends just events, and an early end is no failure. The strictest screen
 * checks run only if the peer has seen its last marker byte taken.
 */
#include "scenarios.h"
#include "terminal.h"
#include "scenario_steps.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace soak {

// qox-ctrl against a test peer on the alarm side: the peer sends the start
// event, alarm events and stray bytes, and reads the command bytes.

void control_peer_scenario(Rng &rng, Report &rep)
{
    // The order must match end_names, which is indexed with these values.
    enum End { Quit, Eof, KillControl, CloseCommands, CloseEvents };
    const Input input = random_input(rng, 50, 35);
    const bool control_first = rng.chance(50);
    const int delay = rng.range(0, 300);
    const std::string keys = random_keys(rng, rng.range(0, 20));
    const int alarms = rng.range(0, 25);
    const int junk = rng.range(0, 3);
    // The plan: keys ('k') and event bytes ('v') in a random interleaving.
    std::string order = std::string(keys.size(), 'k') + std::string(static_cast<size_t>(alarms + junk), 'v');
    // This order decides when an event is sent, the shuffled events decide which one. For "vkv"
    // the loop sends events[0], keys[0], events[1].
    shuffle(rng, order);
    std::string events = std::string(static_cast<size_t>(alarms), 'x');
    for (int j = 0; j < junk; j++)
        events.push_back(random_junk_event(rng));
    shuffle(rng, events);
    const std::vector<int> gaps = random_gaps(rng, order.size(), 60);
    End end;
    // A key file is complete before the start, so it gets just the two ends that file content can
    // express. A pty never gets Eof, which is made by closing the stdin pipe. A roll of 55 means
    // Eof for a file, CloseCommands for a pty and KillControl for a pipe.
    const int roll = rng.range(0, 99);
    if (input == Input::File)
        end = roll < 50 ? Quit : Eof;
    else if (input == Input::Pty)
        end = roll < 30 ? Quit : roll < 50 ? KillControl : roll < 75 ? CloseCommands : CloseEvents;
    else
        end = roll < 20 ? Quit : roll < 40 ? Eof : roll < 60 ? KillControl : roll < 80 ? CloseCommands : CloseEvents;
    const int sig = rng.chance(50) ? SIGKILL : SIGTERM;
    const size_t cut_at = static_cast<size_t>(rng.range(0, static_cast<int>(order.size())));
    const int cut_delay = rng.range(0, 150);
    const int late_gap = rng.range(0, 200);
    const bool close_stdin = input == Input::Pipe && rng.chance(50);
    const char marker = random_junk_event(rng);
    // Follows the q in a key file. These keys stay out of keys_sent, so a command made from one of
    // them would show up as an unexpected byte.
    const std::string after_quit = random_keys(rng, rng.range(0, 5)) + "d";
    const termios settings = random_pty_settings(rng);

    static const char *end_names[] = {"key q", "end of file", "qox-ctrl killed", "peer closes the command FIFO",
                                      "peer closes the event FIFO"};
    rep.kind = Kind::ControlPeer;
    rep.description = std::string("stdin ") + input_name(input) + ", " + (control_first ? "qox-ctrl" : "test peer") +
                      " first, second after " + std::to_string(delay) + " ms, keys \"" + printable(keys) +
                      "\", events \"" + printable(events) + "\", plan " + order + ", end: " + end_names[end];
    if (end == KillControl)
        rep.description += " with " + signal_name(sig);
    if (end == KillControl || end == CloseCommands)
        rep.description += " at step " + std::to_string(cut_at) + " +" + std::to_string(cut_delay) + " ms";

    Rig rig(rep);
    Prog ctrl;
    const termios before = qt::applied_pty_settings(settings);
    const std::string file_keys = end == Quit ? keys + "q" + after_quit : keys;
    const std::function<void()> start_control = [&] { rig.start_control(ctrl, input, settings, file_keys); };
    const std::function<void()> start_peer = [&] { rig.start_peer(rig.cmd_fifo, rig.evt_fifo); };
    long long ready_ms = 0;
    if (!start_both(rig, control_first ? start_control : start_peer, delay,
                    control_first ? start_peer : start_control, [&] { return ctrl.ready() && rig.peer_ready(); },
                    &ready_ms)) {
        rig.finish();
        rig.describe();
        return;
    }

    const bool from_file = input == Input::File;
    rig.peer_put('i');
    // File keys count as sent from the beginning, since the program can read them without the
    // loop.
    std::string keys_sent = from_file ? keys : std::string();
    size_t next_key = 0, next_event = 0;
    bool cut = false;
    long long first_command_after_cut = -1;
    // The extra last pass lets a cut_at equal to the plan's length still take effect.
    for (size_t i = 0; i <= order.size(); i++) {
        if ((end == KillControl || end == CloseCommands) && i == cut_at) {
            rig.run_for(cut_delay);
            if (!ctrl.running()) {
                rep.fail("qox-ctrl ended on its own before step " + std::to_string(i));
                break;
            }
            if (end == KillControl)
                rig.inject(ctrl, sig);
            else
                rig.peer_close_read();
            cut = true;
        }
        if (i == order.size())
            break;
        rig.run_for(gaps[i]);
        // With a key file qox-ctrl may reach the end of its keys while events are still planned,
        // so that is not reported.
        if (!ctrl.running()) {
            if (!cut && !from_file)
                rep.fail("qox-ctrl ended before step " + std::to_string(i));
            break;
        }
        // A signalled program can still count as running until it is reaped, so the injected
        // signal is tested separately.
        if (ctrl.injected)
            break;
        if (order[i] == 'k') {
            const char key = keys[next_key++];
            // For a file a key step spends its gap and sends nothing; next_key has moved on all
            // the same.
            if (from_file)
                continue;
            send_key(ctrl, key);
            keys_sent.push_back(key);
            // With the reader gone, a command key makes qox-ctrl's write fail, so this moment is
            // kept for judging its end and no more keys are sent. Keys that are not commands do
            // not stop the loop.
            if (cut && is_command_key(key)) {
                first_command_after_cut = qt::now_ms();
                break;
            }
        } else if (!rig.peer_put(events[next_event++]) && !from_file && !cut && ctrl.running()) {
            rep.fail("the event FIFO took no byte while qox-ctrl ran");
            break;
        }
    }
    const std::string commands = forwarded(keys_sent);

    bool all_events_read = false;
    switch (end) {
    case Quit:
    case Eof:
    case CloseEvents:
        if (from_file) {
            // The end was in the file from the start, so the bound runs from the moment both sides
            // were ready.
            rig.expect_end(ctrl, ready_ms, CONTROL_BOUND_MS, "the end of its key file");
            break;
        }
        // Each byte read means the one before it was handled: after the
        // second marker has been taken, the counter holds every "x".
        for (char m : {'i', marker}) {
            if (!rig.peer_put(m)) {
                rep.fail("the event FIFO took no marker byte");
                break;
            }
            if (!peer_bytes_taken(rig, ctrl)) {
                rep.fail("qox-ctrl left " + std::to_string(rig.peer_pending()) + " event bytes unread");
                break;
            }
            // False after the 'i', true after the marker. Leaving the loop early keeps it false,
            // which skips the last-redraw and warning checks, but the end is still given below.
            all_events_read = m == marker;
        }
        if (end == CloseEvents) {
            // Losing the event writer must not end qox-ctrl: it has to survive late_gap and then
            // end on q or on a closed stdin.
            rig.peer_close_write();
            rig.run_for(late_gap);
        }
        if (!ctrl.running()) {
            rep.fail("qox-ctrl ended before the end was given");
        } else {
            // Taken before the end is given, so the bound covers the delivery too.
            const long long t = qt::now_ms();
            const bool eof = end == Eof || (end == CloseEvents && close_stdin);
            if (eof) {
                close(ctrl.child.in);
                // The system may hand the closed number out again, so it must not be used any
                // more.
                ctrl.child.in = -1;
            } else {
                send_key(ctrl, 'q');
            }
            rig.expect_end(ctrl, t, CONTROL_BOUND_MS, eof ? "end of file on standard input" : "the key q");
        }
        break;
    case KillControl:
        if (ctrl.injected)
            rig.expect_end(ctrl, ctrl.injected_ms, MARGIN_MS, signal_name(sig));
        break;
    case CloseCommands:
        // first_command_after_cut is still -1 if no command key followed the cut.
        if (ctrl.running())
            expect_control_end_without_reader(rig, ctrl, first_command_after_cut, late_gap,
                                              "its command FIFO lost its reader");
        break;
    }
    rig.finish();

    const bool control_normal = rig.check_status(ctrl);
    const std::string got = rig.peer_in ? rig.peer_in->text : std::string();
    // Counted from the bytes actually written, markers included. Three "x", two stray bytes and
    // the final marker give alarms_sent 3 and junk_sent 3; the 'i' bytes count in neither.
    const long alarms_sent = static_cast<long>(qt::count_of(rig.peer_written, "x"));
    size_t junk_sent = 0;
    for (char c : rig.peer_written)
        junk_sent += c != 'i' && c != 'x';
    // After these three ends qox-ctrl must have sent all its commands and the closing "b". A kill
    // or a lost reader can cut the bytes short.
    const bool whole_run = end == Quit || end == Eof || end == CloseEvents;
    check_received(rep, "command bytes from qox-ctrl", got, commands + (whole_run ? "b" : ""), whole_run);
    const std::vector<Redraw> redraws = check_redraws(rep, output_of(ctrl), alarms_sent, sent_allowed(commands), end == CloseCommands);
    if (control_normal && all_events_read) {
        check_last_redraw(rep, redraws, commands.empty() ? '?' : commands.back(), alarms_sent, 'i');
        check_warns(rep, ctrl.err->text, junk_sent);
    }
    if (control_normal) {
        const bool gone = end == CloseCommands;
        // Only a pty has terminal settings to compare with those from before the run.
        check_control_end_of(rep, ctrl, gone ? 1 : 0, gone ? 2 : 0, input == Input::Pty ? &before : nullptr);
    }
    rig.describe();
}

}  // namespace soak
