// The three kinds of scenario: the real pair; qox-ctrl against a test peer
// playing the alarm side; qox-alrm against a test peer playing the control
// side. Each draws its start order, delays, bytes and end from its Rng up
// front, so a start value always gives the same plan.
#include "scenarios.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace soak {
namespace {

const int CONTROL_BOUND_MS = PIPE_WAIT_MS + MARGIN_MS;

int alarm_bound(int pmax)
{
    return PIPE_WAIT_MS + pmax + MARGIN_MS;
}

// Peer gone while enabled: the next tick's send fails, and the timer needs
// one more period to see quit.
int orphan_bound(int pmax)
{
    return 2 * pmax + PIPE_WAIT_MS + MARGIN_MS;
}

std::string signal_name(int sig)
{
    return sig == SIGKILL ? "SIGKILL" : "SIGTERM";
}

// Keys from all 256 byte values, "q" left out; the command letters and the
// keys a terminal would act on come more often than chance would bring.
char random_key(Rng &rng)
{
    static const unsigned char favoured[] = {'d', 'e', 'p', 'r', 'd', 'e', 'p', 'r', 'b', 'Q', 'E', 'D',
                                            'x', 'i', 3, 4, 26, 28, 17, 19, '\r', '\n', 27, 127, 0, 0xff};
    for (;;) {
        const int k = rng.chance(45) ? favoured[rng.range(0, sizeof favoured - 1)] : rng.range(0, 255);
        if (k != 'q')
            return static_cast<char>(k);
    }
}

std::string random_keys(Rng &rng, int n)
{
    std::string keys;
    for (int i = 0; i < n; i++)
        keys.push_back(random_key(rng));
    return keys;
}

// Command bytes for qox-alrm: mostly e d p r, the rest any byte but "b".
char random_command(Rng &rng)
{
    const int roll = rng.range(0, 99);
    if (roll < 15) return 'e';
    if (roll < 25) return 'd';
    if (roll < 37) return 'p';
    if (roll < 49) return 'r';
    for (;;) {
        const int k = rng.range(0, 255);
        if (k != 'b')
            return static_cast<char>(k);
    }
}

char random_junk_event(Rng &rng)
{
    for (;;) {
        const int k = rng.range(0, 255);
        if (k != 'i' && k != 'x')
            return static_cast<char>(k);
    }
}

std::vector<int> random_gaps(Rng &rng, size_t n, int most)
{
    std::vector<int> gaps;
    for (size_t i = 0; i < n; i++)
        gaps.push_back(rng.range(0, most));
    return gaps;
}

// Fisher-Yates, drawing from rng from the back.
void shuffle(Rng &rng, std::string &text)
{
    for (size_t i = text.size(); i > 1; i--)
        std::swap(text[i - 1], text[static_cast<size_t>(rng.range(0, static_cast<int>(i) - 1))]);
}

Input random_input(Rng &rng, int pty, int pipe)
{
    const int roll = rng.range(0, 99);
    return roll < pty ? Input::Pty : roll < pty + pipe ? Input::Pipe : Input::File;
}

// Starts both sides in the chosen order, the second after `delay` ms, and
// waits until both are past their start.
bool start_both(Rig &rig, const std::function<void()> &first, int delay, const std::function<void()> &second,
                const std::function<bool()> &ready, long long *ready_ms)
{
    first();
    rig.run_for(delay);
    second();
    const long long second_ms = qt::now_ms();
    if (rig.run_until(ready, START_BOUND_MS)) {
        *ready_ms = qt::now_ms();
        return true;
    }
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

// Runs until prog has read all that the peer wrote, or has ended; true
// when nothing is left unread.
bool peer_bytes_taken(Rig &rig, Prog &prog)
{
    return rig.run_until([&] { return rig.peer_pending() == 0 || !prog.running(); }, CONTROL_BOUND_MS) &&
           rig.peer_pending() == 0;
}

int pending(int fd)
{
    int n = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0)
        return 0;
    return n;
}

// qox-alrm after its peer has gone, or with its event FIFO unread: with
// alarms enabled it stops at its next failed send; disabled, it runs on (it
// keeps ticking) and is stopped here with a stop command. cmd_fd is a write
// end of its command FIFO, or -1 to open one. True when we wrote the stop.
bool settle_orphan_alarm(Rig &rig, Prog &alrm, long long since_ms, int pmax, int observe_ms, int cmd_fd)
{
    Report &rep = rig.report;
    int own = -1;
    if (cmd_fd < 0 && alrm.running()) {
        own = open(rig.cmd_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own >= 0)
            fcntl(own, F_SETFL, fcntl(own, F_GETFL) & ~O_NONBLOCK);
        cmd_fd = own;
    }
    // The command bytes already in the FIFO are taken at once (or the
    // program is stopping); only then does the received log tell whether
    // alarms are on.
    if (cmd_fd >= 0 &&
        !rig.run_until([&] { return !alrm.running() || pending(cmd_fd) == 0; },
                       static_cast<int>(std::max(0LL, since_ms + orphan_bound(pmax) - qt::now_ms())))) {
        rep.hangs++;
        rep.fail("qox-alrm neither takes its command bytes nor ends: " + std::to_string(pending(cmd_fd)) +
                 " left in its FIFO " + std::to_string(qt::now_ms() - since_ms) + " ms after its peer had gone");
        rig.inject(alrm, SIGKILL);
        rig.expect_end(alrm, qt::now_ms(), MARGIN_MS, "SIGKILL");
    }
    rig.run_for(100);
    auto enabled_now = [&] { return trajectory(received_bytes(alrm.err->text, nullptr)).back().enabled; };
    if (alrm.running() && enabled_now()) {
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
        rig.run_for(observe_ms);
        if (alrm.running()) {
            const char stop = 'b';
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

// qox-ctrl whose command FIFO has lost its reader (`why`) must end on the
// first command key after that, sent at command_ms; without one it is given
// a q after late_gap ms.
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

std::string strip_stop(const std::string &r, bool stopped)
{
    if (stopped && !r.empty() && r.back() == 'b')
        return r.substr(0, r.size() - 1);
    return r;
}

size_t count_lines(const std::string &err, const std::string &line)
{
    return qt::count_of(err, line);
}

const std::string ERROR_LINE = "ERROR(keyboard_thread) Cannot send command to alarm program, exit program\n";
const std::string WARN_LINE = "WARN(in_pipe_thread) Received unexpected char\n";

// What every normal end of qox-alrm shows: three joins with exit value 0.
void check_alarm_end(Report &rep, Prog &alrm)
{
    std::string bad;
    const std::vector<int> values = join_values(alrm.err->text, {"Alarm", "Input", "Output"}, &bad);
    for (size_t i = 0; i < values.size(); i++)
        if (values[i] != 0)
            bad += "join " + std::to_string(i + 1) + " exit value " + std::to_string(values[i]) + "\n";
    if (qt::count_of(alrm.err->text, ") Exit thread ") != 3)
        bad += std::to_string(qt::count_of(alrm.err->text, ") Exit thread ")) + " exit lines, not 3\n";
    if (!bad.empty())
        rep.fail("qox-alrm's end: " + bad);
}

// qox-ctrl's normal end: joins, the ERROR lines we expect and, on a pty, the
// terminal settings as they were.
void check_control_end(Report &rep, Prog &ctrl, size_t errors_least, size_t errors_most, const termios *before)
{
    std::string bad;
    const std::string &err = ctrl.err->text;
    const size_t errors = count_lines(err, ERROR_LINE);
    if (errors < errors_least || errors > errors_most)
        bad += std::to_string(errors) + " send errors, expected " + std::to_string(errors_least) + ".." +
               std::to_string(errors_most) + "\n";
    const std::vector<int> values = join_values(err, {"Input", "Keyboad", "Output"}, &bad);
    const int keyboard = errors > 0 ? 1 : 0;
    if (values.size() == 3 && (values[0] != 0 || values[1] != keyboard || values[2] != 0))
        bad += "exit values " + std::to_string(values[0]) + " " + std::to_string(values[1]) + " " +
               std::to_string(values[2]) + ", expected 0 " + std::to_string(keyboard) + " 0\n";
    if (qt::count_of(err, ") Exit thread ") != 3)
        bad += std::to_string(qt::count_of(err, ") Exit thread ")) + " exit lines, not 3\n";
    if (before) {
        termios after = {};
        std::string why;
        if (tcgetattr(ctrl.child.pty, &after) != 0)
            bad += "cannot read the terminal settings after the end\n";
        else if (!same_settings(*before, after, &why))
            bad += "terminal settings not restored: " + why + "\n";
    }
    if (!bad.empty())
        rep.fail("qox-ctrl's end: " + bad + "last of its stderr:\n" + tail(err, 400));
}

// The status line, redraw by redraw: well formed, a counter that never goes
// back and never passes `most`, and Received that agrees with the counter.
std::vector<Redraw> check_redraws(Report &rep, Prog &ctrl, long most, const std::string &sent_allowed,
                                  bool echo_after_end)
{
    std::string bad;
    const std::vector<Redraw> redraws = redraws_of(ctrl.out ? ctrl.out->text : std::string(), echo_after_end, &bad);
    long last = 0;
    for (const Redraw &r : redraws) {
        if (r.counter < last)
            bad += "counter went back from " + std::to_string(last) + " to " + std::to_string(r.counter) + "\n";
        last = r.counter;
        if (most >= 0 && r.counter > most)
            bad += "counter " + std::to_string(r.counter) + " above the " + std::to_string(most) + " events sent\n";
        if (r.received != '?' && r.received != 'i' && r.received != 'x')
            bad += std::string("Received shows ") + printable(std::string(1, r.received)) + "\n";
        if (r.counter == 0 && r.received == 'x')
            bad += "Received x with the counter at 0\n";
        if (r.received == '?' && r.counter != 0)
            bad += "Received ? with the counter at " + std::to_string(r.counter) + "\n";
        if (sent_allowed.find(r.sent) == std::string::npos)
            bad += std::string("Sent shows ") + printable(std::string(1, r.sent)) + ", never sent\n";
    }
    if (!bad.empty())
        rep.fail("status line: " + bad.substr(0, 1500));
    return redraws;
}

void check_ticks(Report &rep, Prog &alrm, const std::string &received)
{
    std::string why;
    if (!ticks_follow(ticks_of(alrm.err->text), trajectory(received), &why))
        rep.fail("qox-alrm's tick lines: " + why + "; commands received: " + printable(received));
}

void check_received(Report &rep, const std::string &what, const std::string &got, const std::string &expected,
                    bool whole)
{
    if (whole ? got == expected : is_prefix(got, expected))
        return;
    rep.lost += missing_bytes(got, expected);
    rep.fail(what + ": got \"" + printable(got) + "\", expected " + (whole ? "" : "a prefix of ") + "\"" +
             printable(expected) + "\"");
}

std::string sent_allowed(const std::string &commands)
{
    return "?" + commands;
}

// ---------------------------------------------------------------------------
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
    const int roll = rng.range(0, 99);
    if (input == Input::File)
        end = roll < 50 ? Quit : Eof;
    else if (input == Input::Pty)
        end = roll < 40 ? Quit : roll < 70 ? KillControl : KillAlarm;
    else
        end = roll < 25 ? Quit : roll < 50 ? Eof : roll < 75 ? KillControl : KillAlarm;
    const int sig = rng.chance(50) ? SIGKILL : SIGTERM;
    const size_t kill_at = static_cast<size_t>(rng.range(0, static_cast<int>(keys.size())));
    const int kill_delay = rng.range(0, 150);
    const int late_gap = rng.range(0, 200);
    const int observe_ms = rng.range(0, 300);
    const std::string after_quit = random_keys(rng, rng.range(0, 5)) + "e";
    const termios settings = random_pty_settings(rng);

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
    const termios before = applied_settings(settings);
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

    std::string keys_sent = input == Input::File ? keys : std::string();
    long long first_command_after_kill = -1;
    if (input != Input::File) {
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
            if (ctrl.injected)
                break;
            if (!ctrl.running()) {
                if (!alrm.injected)
                    rep.fail("qox-ctrl ended before its last key");
                break;
            }
            if (!alrm.running() && !alrm.injected && !ctrl.injected) {
                rep.fail("qox-alrm ended before qox-ctrl's last key");
                break;
            }
            send_key(ctrl, keys[i]);
            keys_sent.push_back(keys[i]);
            // This key ends qox-ctrl; keys after it would reach a restored
            // terminal and be echoed.
            if (alrm.injected && is_command_key(keys[i])) {
                first_command_after_kill = qt::now_ms();
                break;
            }
        }
    }
    const std::string commands = forwarded(keys_sent);
    const int pmax = max_period(trajectory(commands));
    bool stopped_by_us = false;

    switch (end) {
    case Quit:
    case Eof: {
        long long t = ready_ms;
        if (input != Input::File) {
            if (!ctrl.running() || !alrm.running())
                rep.fail("a program ended before the end was given");
            t = qt::now_ms();
            if (end == Quit)
                send_key(ctrl, 'q');
            else {
                close(ctrl.child.in);
                ctrl.child.in = -1;
            }
        }
        rig.expect_end(ctrl, t, CONTROL_BOUND_MS, end == Quit ? "the key q" : "end of file on standard input");
        rig.expect_end(alrm, t, alarm_bound(pmax), "qox-ctrl's stop command");
        break;
    }
    case KillControl:
        if (ctrl.injected) {
            rig.expect_end(ctrl, ctrl.injected_ms, MARGIN_MS, signal_name(sig));
            stopped_by_us = settle_orphan_alarm(rig, alrm, ctrl.injected_ms, pmax, observe_ms, -1);
        }
        break;
    case KillAlarm:
        if (alrm.injected)
            rig.expect_end(alrm, alrm.injected_ms, MARGIN_MS, signal_name(sig));
        if (ctrl.running())
            expect_control_end_without_reader(rig, ctrl, first_command_after_kill, late_gap, "qox-alrm was gone");
        break;
    }
    rig.finish();

    const bool control_normal = rig.check_status(ctrl);
    const bool alarm_normal = rig.check_status(alrm);
    std::string garbled;
    const std::string received = received_bytes(alrm.err->text, &garbled);
    if (!garbled.empty())
        rep.fail("qox-alrm: " + garbled);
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
        check_received(rep, "qox-alrm's received lines", strip_stop(received, stopped_by_us), commands, false);
        break;
    case KillAlarm:
        check_received(rep, "qox-alrm's received lines", received, commands, false);
        break;
    }
    check_ticks(rep, alrm, received);
    const std::vector<Redraw> redraws = check_redraws(rep, ctrl, -1, sent_allowed(commands), end == KillAlarm);
    if ((end == Quit || end == Eof) && control_normal) {
        const char last_sent = commands.empty() ? '?' : commands.back();
        if (redraws.empty())
            rep.fail("qox-ctrl drew no status line");
        else if (redraws.back().sent != last_sent)
            rep.fail(std::string("last status line shows Sent ") + printable(std::string(1, redraws.back().sent)) +
                     ", the last command was " + printable(std::string(1, last_sent)));
    }
    if (control_normal) {
        const bool alarm_gone = end == KillAlarm;
        check_control_end(rep, ctrl, alarm_gone ? 1 : 0, alarm_gone ? 2 : 0,
                          input == Input::Pty ? &before : nullptr);
    }
    if (alarm_normal)
        check_alarm_end(rep, alrm);
    rig.describe();
}

// ---------------------------------------------------------------------------
// qox-ctrl against a test peer on the alarm side: the peer sends the start
// event, alarm events and stray bytes, and reads the command bytes.

void control_peer_scenario(Rng &rng, Report &rep)
{
    enum End { Quit, Eof, KillControl, CloseCommands, CloseEvents };
    const Input input = random_input(rng, 50, 35);
    const bool control_first = rng.chance(50);
    const int delay = rng.range(0, 300);
    const std::string keys = random_keys(rng, rng.range(0, 20));
    const int alarms = rng.range(0, 25);
    const int junk = rng.range(0, 3);
    // The plan: keys ('k') and event bytes ('v') in a random interleaving.
    std::string order = std::string(keys.size(), 'k') + std::string(static_cast<size_t>(alarms + junk), 'v');
    shuffle(rng, order);
    std::string events = std::string(static_cast<size_t>(alarms), 'x');
    for (int j = 0; j < junk; j++)
        events.push_back(random_junk_event(rng));
    shuffle(rng, events);
    const std::vector<int> gaps = random_gaps(rng, order.size(), 60);
    End end;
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
    const termios before = applied_settings(settings);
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
    std::string keys_sent = from_file ? keys : std::string();
    size_t next_key = 0, next_event = 0;
    bool cut = false;
    long long first_command_after_cut = -1;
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
        if (!ctrl.running()) {
            if (!cut && !from_file)
                rep.fail("qox-ctrl ended before step " + std::to_string(i));
            break;
        }
        if (ctrl.injected)
            break;
        if (order[i] == 'k') {
            const char key = keys[next_key++];
            if (from_file)
                continue;
            send_key(ctrl, key);
            keys_sent.push_back(key);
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
            all_events_read = m == marker;
        }
        if (end == CloseEvents) {
            rig.peer_close_write();
            rig.run_for(late_gap);
        }
        if (!ctrl.running()) {
            rep.fail("qox-ctrl ended before the end was given");
        } else {
            const long long t = qt::now_ms();
            const bool eof = end == Eof || (end == CloseEvents && close_stdin);
            if (eof) {
                close(ctrl.child.in);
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
        if (ctrl.running())
            expect_control_end_without_reader(rig, ctrl, first_command_after_cut, late_gap,
                                              "its command FIFO lost its reader");
        break;
    }
    rig.finish();

    const bool control_normal = rig.check_status(ctrl);
    const std::string got = rig.peer_in ? rig.peer_in->text : std::string();
    const long alarms_sent = static_cast<long>(qt::count_of(rig.peer_written, "x"));
    size_t junk_sent = 0;
    for (char c : rig.peer_written)
        junk_sent += c != 'i' && c != 'x';
    const bool whole_run = end == Quit || end == Eof || end == CloseEvents;
    check_received(rep, "command bytes from qox-ctrl", got, commands + (whole_run ? "b" : ""), whole_run);
    const std::vector<Redraw> redraws = check_redraws(rep, ctrl, alarms_sent, sent_allowed(commands), end == CloseCommands);
    if (control_normal && all_events_read) {
        const char last_sent = commands.empty() ? '?' : commands.back();
        if (redraws.empty()) {
            rep.fail("qox-ctrl drew no status line");
        } else {
            const Redraw &last = redraws.back();
            if (last.counter != alarms_sent) {
                rep.lost += std::max(0L, alarms_sent - last.counter);
                rep.fail("last status line counts " + std::to_string(last.counter) + " alarm events, " +
                         std::to_string(alarms_sent) + " were sent and read before the end");
            }
            if (last.received != 'i')
                rep.fail(std::string("last status line shows Received ") + last.received + ", the last event was i");
            if (last.sent != last_sent)
                rep.fail(std::string("last status line shows Sent ") + printable(std::string(1, last.sent)) +
                         ", the last command was " + printable(std::string(1, last_sent)));
        }
        const size_t warns = count_lines(ctrl.err->text, WARN_LINE);
        if (warns != junk_sent) {
            rep.lost += std::max(0L, static_cast<long>(junk_sent) - static_cast<long>(warns));
            rep.fail(std::to_string(warns) + " WARN lines for " + std::to_string(junk_sent) + " unexpected event bytes");
        }
    }
    if (control_normal) {
        const bool gone = end == CloseCommands;
        check_control_end(rep, ctrl, gone ? 1 : 0, gone ? 2 : 0, input == Input::Pty ? &before : nullptr);
    }
    rig.describe();
}

// ---------------------------------------------------------------------------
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
    std::vector<int> gaps = random_gaps(rng, commands.size(), 60);
    // Now and then a burst that drives the period to one of its clamps.
    const int burst = rng.range(0, 99);
    if (burst < 17) {
        const size_t at = static_cast<size_t>(rng.range(0, static_cast<int>(commands.size())));
        const std::string run = burst < 10 ? std::string(static_cast<size_t>(rng.range(40, 45)), 'r')
                                           : std::string(static_cast<size_t>(rng.range(10, 60)), 'p');
        commands.insert(at, run);
        gaps.insert(gaps.begin() + static_cast<long>(at), run.size(), 0);
    }
    const int roll = rng.range(0, 99);
    const End end = roll < 35 ? Stop : roll < 60 ? CloseEvents : roll < 80 ? CloseCommands : KillAlarm;
    const int sig = rng.chance(50) ? SIGKILL : SIGTERM;
    const size_t cut_at = static_cast<size_t>(rng.range(0, static_cast<int>(commands.size())));
    const int cut_delay = rng.range(0, 150);
    const int close_gap = rng.range(0, 300);
    const int observe_ms = rng.range(0, 300);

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
    long long cut_ms = -1, last_command_ms = ready_ms;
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
        if (cut)
            stopped_by_us = settle_orphan_alarm(rig, alrm, std::max(cut_ms, last_command_ms), pmax, observe_ms,
                                                rig.peer_write);
        break;
    case CloseCommands: {
        if (!peer_bytes_taken(rig, alrm))
            rep.fail("qox-alrm left " + std::to_string(rig.peer_pending()) + " command bytes unread");
        if (!alrm.running()) {
            rep.fail("qox-alrm ended before its command FIFO was closed");
            break;
        }
        rig.peer_close_write();
        rig.run_for(close_gap);
        if (!alrm.running()) {
            rep.fail("qox-alrm ended at the end of file on its command FIFO");
            break;
        }
        rig.peer_close_read();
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
    std::string garbled;
    const std::string received = received_bytes(alrm.err->text, &garbled);
    if (!garbled.empty())
        rep.fail("qox-alrm: " + garbled);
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
    check_ticks(rep, alrm, received);
    const std::string events = rig.peer_in ? rig.peer_in->text : std::string();
    const bool sure_of_start = end == Stop || end == CloseCommands;
    bool events_ok = events.empty() ? !sure_of_start : events[0] == 'i';
    for (size_t i = 1; i < events.size(); i++)
        events_ok = events_ok && events[i] == 'x';
    if (!events_ok)
        rep.fail("event bytes from qox-alrm: \"" + printable(events.substr(0, 200)) + "\", expected i then x only");
    if (alarm_normal)
        check_alarm_end(rep, alrm);
    rig.describe();
}

}  // namespace

void run_scenario(uint64_t start, Report &report)
{
    Rng rng(start);
    const int kind = rng.range(0, KIND_COUNT - 1);
    try {
        if (kind == 0)
            pair_scenario(rng, report);
        else if (kind == 1)
            control_peer_scenario(rng, report);
        else
            alarm_peer_scenario(rng, report);
    } catch (const std::exception &e) {
        report.fail(std::string("soak error: ") + e.what());
    }
}

}  // namespace soak
