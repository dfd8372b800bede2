/*
 * Judges a run of qox-alrm and qox-ctrl from their captured output. Parsers turn the text into
 * ticks, join values and redraws and append what they cannot accept to a string; the check_
 * functions compare the results with a model and report through rep.fail, some also adding to
 * rep.lost. The bytes that check_received_lines returns are the commands qox-alrm logged, the kind
 * of string check_ticks replays through trajectory(). In the same way the redraws from
 * check_redraws have the form check_last_redraw takes.
 */
#include "oracle.h"

#include "harness.h"
#include "terminal.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace soak {

int alarm_bound(int pmax)
{
    return PIPE_WAIT_MS + pmax + MARGIN_MS;
}

// Allows two periods of pmax where alarm_bound allows one.
int orphan_bound(int pmax)
{
    return 2 * pmax + PIPE_WAIT_MS + MARGIN_MS;
}

std::vector<Tick> ticks_of(const std::string &err)
{
    std::vector<Tick> ticks;
    for (size_t at = err.find(qt::TICK_HEAD); at != std::string::npos; at = err.find(qt::TICK_HEAD, at + 1)) {
        const size_t line_end = err.find('\n', at);
        // A last line without its newline may be cut short, so it is left out rather than judged.
        if (line_end == std::string::npos)
            break;
        Tick t{};
        // An unreadable tick is kept as -1, -1. No state from trajectory() has a negative period,
        // so ticks_follow then fails on it instead of passing over it.
        if (!qt::parse_tick_line(err.substr(at, line_end - at), &t.period, &t.enabled))
            t = {-1, -1};
        ticks.push_back(t);
    }
    return ticks;
}

// Cuts the output at carriage returns and keeps the pieces that are exactly one status line. A
// short last piece counts as cut off and is not reported. With echo_after_end, the last piece that
// starts with a status line may have more text behind it, and the pieces after it are not
// reported. For a status line L, "\rL\rLab" then gives two redraws; without echo_after_end it
// gives one and a complaint about "Lab".
std::vector<Redraw> redraws_of(const std::string &out, bool echo_after_end, std::string *bad)
{
    if (!out.empty() && out[0] != '\r' && bad)
        *bad += "standard output does not begin with a carriage return: " + printable(out.substr(0, 60)) + "\n";
    struct Piece {
        std::string text;
        bool complete;
        bool starts_well;   // its first STATUS_CHARS bytes are a status line
        Redraw r;
    };
    std::vector<Piece> pieces;
    for (size_t at = out.find('\r'); at != std::string::npos;) {
        const size_t next = out.find('\r', at + 1);
        Piece p{out.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1), false, false, {}};
        p.complete = next != std::string::npos || p.text.size() >= qt::STATUS_CHARS;
        p.starts_well = p.text.size() >= qt::STATUS_CHARS && qt::parse_status_line(p.text.substr(0, qt::STATUS_CHARS), &p.r);
        pieces.push_back(p);
        at = next;
    }
    // pieces.size() stands for no good piece at all. The test i > last_good is then false
    // throughout, so complete pieces are still reported as malformed even when echo is allowed.
    size_t last_good = pieces.size();
    for (size_t i = 0; i < pieces.size(); i++)
        if (pieces[i].starts_well)
            last_good = i;
    std::vector<Redraw> redraws;
    for (size_t i = 0; i < pieces.size(); i++) {
        const Piece &p = pieces[i];
        // Keys that reach the terminal once its settings are back are echoed
        // after the last redraw.
        const bool in_echo = echo_after_end && (last_good == pieces.size() || i >= last_good);
        if (p.starts_well && (p.text.size() == qt::STATUS_CHARS || in_echo))
            redraws.push_back(p.r);
        else if (p.complete && !(in_echo && i > last_good) && bad)
            *bad += "malformed status line: " + printable(p.text) + "\n";
    }
    return redraws;
}

// Returns one value per name, so callers can index the result by position. Negative values are the
// parser's own marks: -3 for no line, -2 for a join word other than OK, -1 for OK with no readable
// number.
std::vector<int> join_values(const std::string &err, const std::vector<std::string> &names, std::string *bad)
{
    std::vector<int> values;
    size_t from = 0;
    for (const std::string &name : names) {
        const std::string head = "INFO(main) Joining the thread " + name + " has been ";
        // The search starts behind the previous match, so the lines must come in the order of
        // names. After a missing name it stays where it was, and the later names can still be
        // found.
        const size_t at = err.find(head, from);
        if (at == std::string::npos) {
            if (bad)
                *bad += "no join line for " + name + "\n";
            values.push_back(-3);
            continue;
        }
        char word[8] = {};
        int value = -1;
        // The width 7 leaves room for the terminating null in word[8].
        if (sscanf(err.c_str() + at + head.size(), "%7s - exit value %i", word, &value) != 2 && bad)
            *bad += "unreadable join line for " + name + "\n";
        if (strcmp(word, "OK") != 0) {
            if (bad)
                *bad += "join of " + name + " reported " + word + "\n";
            value = -2;
        }
        values.push_back(value);
        from = at + head.size();
    }
    return values;
}

// The numbers are the oracle's own copies (see PIPE_WAIT_MS in oracle.h).
std::vector<AlarmState> trajectory(const std::string &commands)
{
    // Entry 0 is the state before any command and entry i the state after i of them; other bytes
    // repeat the state, which keeps this numbering. The limits lose the remainder: 39 times r
    // brings 408 down to 18, the next r gives 10, and a p after that gives 20, not 18.
    std::vector<AlarmState> states{{408, false}};
    for (char c : commands) {
        AlarmState s = states.back();
        switch (c) {
        case 'e': s.enabled = true; break;
        case 'd': s.enabled = false; break;
        case 'p': s.period = std::min(2000, s.period + 10); break;
        case 'r': s.period = std::max(10, s.period - 10); break;
        default: break;
        }
        states.push_back(s);
    }
    return states;
}

int max_period(const std::vector<AlarmState> &states)
{
    // Takes the highest period passed through, not the final one: "ppr" gives 408, 418, 428, 418
    // and so 428. An empty list gives 0.
    int most = 0;
    for (const AlarmState &s : states)
        most = std::max(most, s.period);
    return most;
}

bool ticks_follow(const std::vector<Tick> &ticks, const std::vector<AlarmState> &states, std::string *why)
{
    // j never moves back, and stays put after a match, so several ticks may show one state and
    // states may be skipped. Taking the earliest match leaves the most states for later ticks. For
    // the command "p" the ticks 408, 418 pass with alarms off, but 418, 408 fail at tick 2.
    size_t j = 0;
    for (size_t k = 0; k < ticks.size(); k++) {
        const Tick &t = ticks[k];
        while (j < states.size() && !(states[j].period == t.period && (states[j].enabled ? 1 : 0) == t.enabled))
            j++;
        if (j == states.size()) {
            if (why)
                *why = "tick " + std::to_string(k + 1) + " shows period " + std::to_string(t.period) +
                       " enabled " + std::to_string(t.enabled) +
                       ", which no command received so far leads to (at that point)";
            return false;
        }
    }
    return true;
}

std::string forwarded(const std::string &keys)
{
    std::string out;
    for (char k : keys)
        if (is_command_key(k))
            out.push_back(k);
    return out;
}

bool is_prefix(const std::string &prefix, const std::string &whole)
{
    return prefix.size() <= whole.size() && whole.compare(0, prefix.size(), prefix) == 0;
}

// Counts everything in expected from the first difference on, even bytes that arrive later: "dp"
// against "edp" gives 3, "ed" gives 1. Extra bytes behind a full match give 0.
long missing_bytes(const std::string &got, const std::string &expected)
{
    size_t same = 0;
    while (same < got.size() && same < expected.size() && got[same] == expected[same])
        same++;
    return static_cast<long>(expected.size() - same);
}


// --- the checks ------------------------------------------------------------------

std::string check_received_lines(Report &rep, const std::string &alarm_err)
{
    std::string garbled;
    const std::string received = received_bytes(alarm_err, &garbled);
    if (!garbled.empty())
        rep.fail("qox-alrm: " + garbled);
    // Returned even when lines were garbled, so the caller can still run the checks that need it.
    return received;
}

void check_received(Report &rep, const std::string &what, const std::string &got, const std::string &expected,
                    bool whole)
{
    // Without whole, stopping early is accepted but a wrong or extra byte is not: "ed" passes
    // against "edp", "ep" and "edpp" fail.
    if (whole ? got == expected : is_prefix(got, expected))
        return;
    rep.lost += missing_bytes(got, expected);
    rep.fail(what + ": got \"" + printable(got) + "\", expected " + (whole ? "" : "a prefix of ") + "\"" +
             printable(expected) + "\"");
}

void check_ticks(Report &rep, const std::string &alarm_err, const std::string &received)
{
    std::string why;
    if (!ticks_follow(ticks_of(alarm_err), trajectory(received), &why))
        rep.fail("qox-alrm's tick lines: " + why + "; commands received: " + printable(received));
}

void check_alarm_events(Report &rep, const std::string &events, bool sure_of_start)
{
    // No events at all is acceptable only if the caller is not sure that qox-alrm started.
    bool events_ok = events.empty() ? !sure_of_start : events[0] == 'i';
    for (size_t i = 1; i < events.size(); i++)
        events_ok = events_ok && events[i] == 'x';
    if (!events_ok)
        rep.fail("event bytes from qox-alrm: \"" + printable(events.substr(0, 200)) + "\", expected i then x only");
}

void check_alarm_end(Report &rep, const std::string &alarm_err)
{
    std::string bad;
    const std::vector<int> values = join_values(alarm_err, {"Alarm", "Input", "Output"}, &bad);
    // The negative marks from join_values are nonzero too, so a missing join line shows up here as
    // well.
    for (size_t i = 0; i < values.size(); i++)
        if (values[i] != 0)
            bad += "join " + std::to_string(i + 1) + " exit value " + std::to_string(values[i]) + "\n";
    if (qt::count_of(alarm_err, ") Exit thread ") != 3)
        bad += std::to_string(qt::count_of(alarm_err, ") Exit thread ")) + " exit lines, not 3\n";
    if (!bad.empty())
        rep.fail("qox-alrm's end: " + bad);
}

// The count of send errors must lie within errors_least..errors_most. A null before skips the
// terminal check; with before given, a null after is itself a failure.
void check_control_end(Report &rep, const std::string &control_err, size_t errors_least, size_t errors_most,
                       const termios *before, const termios *after)
{
    std::string bad;
    const std::string &err = control_err;
    const size_t errors = qt::count_of(err, std::string(qt::SEND_ERROR_LINE));
    if (errors < errors_least || errors > errors_most)
        bad += std::to_string(errors) + " send errors, expected " + std::to_string(errors_least) + ".." +
               std::to_string(errors_most) + "\n";
    // The names are matched letter for letter against the log, so the spelling here must stay the
    // same as there.
    const std::vector<int> values = join_values(err, {"Input", "Keyboad", "Output"}, &bad);
    // One send error or more must make the second thread exit with 1; with none it must exit with
    // 0.
    const int keyboard = errors > 0 ? 1 : 0;
    if (values.size() == 3 && (values[0] != 0 || values[1] != keyboard || values[2] != 0))
        bad += "exit values " + std::to_string(values[0]) + " " + std::to_string(values[1]) + " " +
               std::to_string(values[2]) + ", expected 0 " + std::to_string(keyboard) + " 0\n";
    if (qt::count_of(err, ") Exit thread ") != 3)
        bad += std::to_string(qt::count_of(err, ") Exit thread ")) + " exit lines, not 3\n";
    if (before) {
        std::string why;
        if (!after)
            bad += "cannot read the terminal settings after the end\n";
        else if (!(why = qt::settings_diff(*before, *after)).empty())
            bad += "terminal settings not restored: " + why + "\n";
    }
    if (!bad.empty())
        rep.fail("qox-ctrl's end: " + bad + "last of its stderr:\n" + tail(err, 400));
}

std::string sent_allowed(const std::string &commands)
{
    // A set of characters for check_redraws to look up, so order and repeats do not matter; "?" is
    // accepted even with no commands.
    return "?" + commands;
}

// A negative most switches off the upper limit on the counter. The redraws are returned whether or
// not a check failed.
std::vector<Redraw> check_redraws(Report &rep, const std::string &control_out, long most,
                                  const std::string &sent_allowed, bool echo_after_end)
{
    std::string bad;
    const std::vector<Redraw> redraws = redraws_of(control_out, echo_after_end, &bad);
    long last = 0;
    for (const Redraw &r : redraws) {
        if (r.counter < last)
            bad += "counter went back from " + std::to_string(last) + " to " + std::to_string(r.counter) + "\n";
        // Updated after a drop too, so counters 5, 3, 4 give one complaint, not two.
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

// A negative counter or a received of 0 skips that comparison; sent is always compared.
void check_last_redraw(Report &rep, const std::vector<Redraw> &redraws, char sent, long counter, char received)
{
    if (redraws.empty()) {
        rep.fail("qox-ctrl drew no status line");
        return;
    }
    const Redraw &last = redraws.back();
    if (counter >= 0 && last.counter != counter) {
        // Only a shortfall counts as lost: 9 shown of 12 adds 3, while 13 of 12 fails but adds 0.
        rep.lost += std::max(0L, counter - last.counter);
        rep.fail("last status line counts " + std::to_string(last.counter) + " alarm events, " +
                 std::to_string(counter) + " were sent and read before the end");
    }
    if (received != 0 && last.received != received)
        rep.fail(std::string("last status line shows Received ") + last.received + ", the last event was " +
                 received);
    if (last.sent != sent)
        rep.fail(std::string("last status line shows Sent ") + printable(std::string(1, last.sent)) +
                 ", the last command was " + printable(std::string(1, sent)));
}

void check_warns(Report &rep, const std::string &control_err, size_t junk_sent)
{
    const size_t warns = qt::count_of(control_err, std::string(qt::WARN_LINE));
    if (warns != junk_sent) {
        // Both counts become signed before the subtraction; as size_t, more warnings than junk
        // bytes would wrap to a huge number instead of being held at 0.
        rep.lost += std::max(0L, static_cast<long>(junk_sent) - static_cast<long>(warns));
        rep.fail(std::to_string(warns) + " WARN lines for " + std::to_string(junk_sent) + " unexpected event bytes");
    }
}

}  // namespace soak
