// The soak's oracle: what a scenario's logs and outputs must show. It reads
// only text (both programs' standard error, qox-ctrl's standard output, the
// bytes a test peer read) and the terminal settings, and it writes nothing
// but failures into the Report; it knows the programs only from the outside.
//
// What it checks:
// - liveness: every program ends within a bound of the event that must end
//   it (a key q, end of file, a stop command, a peer that has gone, a
//   signal); the bounds are here, Rig::expect_end and Rig::finish hold the
//   programs to them and report a hang; Rig::check_status fails a program
//   that dies of a signal the soak did not send, or exits other than 0. A
//   normal end shows three exit lines and the three join lines in order
//   with the exit values expected;
// - order: the command bytes qox-alrm received, and those a test peer read
//   from qox-ctrl, are the bytes sent, in order and none lost: all of them
//   and then the stop where the run was whole, a prefix where it was cut, and
//   nothing after the stop; qox-alrm's events are "i" and then "x" only;
// - the status line: every redraw well formed to the byte, a counter that
//   never goes back nor passes the events sent, Received and Sent only bytes
//   that were sent, and a last redraw that shows all that was read; a WARN
//   line for each unexpected event byte; the terminal settings as they were;
// - the tick trajectory: every tick line shows a period and enabled state
//   that the commands received lead to (the clamps at 10 and 2000
//   included), in order. The order is that of the commands, not of the log:
//   the timer and the receiver write their lines on their own, so a tick
//   line may come before the received line of a command it already shows.
//
// What it cannot check: lost wake-ups. A thread that misses a broadcast is
// woken later by its poll's time-out, the next tick or the next broadcast,
// and still ends within the generous bounds the soak must use on a loaded
// machine; a race the scenario does not happen to hit leaves no trace at
// all. Those faults are the job of the fixtures that force the order (the
// control and alarm suites) and of the model checks (model/).
#pragma once

#include "logs.h"
#include "report.h"

#include <termios.h>

#include <cstddef>
#include <string>
#include <vector>

namespace soak {

// --- liveness bounds ----------------------------------------------------------

// The oracle keeps its own copies of the programs' numbers (the pipe wait
// of 500 ms here; the start period 408, the step 10 and the clamps 10 and
// 2000 in trajectory()) and includes none of their headers, unlike the
// suites, which take their bounds from common/protocol.h and alarm/alarm.h.
// It judges whole runs from outside: a constant changed in a header must
// show as a failed scenario, not move the oracle along with the programs.

// Longest wait of a pipe reader for a byte before it looks at quit again.
constexpr int PIPE_WAIT_MS = 500;
// Slack on every bound, for a loaded 2-core machine.
constexpr int MARGIN_MS = 1500;
// Both programs running: they must have met at the opens by then.
constexpr int START_BOUND_MS = 3000 + MARGIN_MS;
// qox-ctrl's end after a key q, end of file or a failed command write.
constexpr int CONTROL_BOUND_MS = PIPE_WAIT_MS + MARGIN_MS;
// qox-alrm's end after a stop command, with pmax the longest period it had.
int alarm_bound(int pmax);
// qox-alrm's end after its peer has gone while enabled: the next tick's send
// fails, and the timer needs one more period to see quit.
int orphan_bound(int pmax);

// --- what the programs wrote --------------------------------------------------

// qox-ctrl's ERROR and WARN lines: qt::SEND_ERROR_LINE, qt::WARN_LINE (logs.h).

// Bytes of the alarm program's received lines, in order (toolkit/logs.h).
using qt::received_bytes;

struct Tick {
    int period;
    int enabled;
};
std::vector<Tick> ticks_of(const std::string &err);

using Redraw = qt::StatusLine;
// Every redraw of the status line; malformed pieces are described in *bad.
// With echo_after_end, bytes after the last redraw are taken as keys echoed
// by the restored terminal.
std::vector<Redraw> redraws_of(const std::string &out, bool echo_after_end, std::string *bad);

// Exit values from main's join lines, in order; -2 for a join that failed,
// -3 for one that is missing.
std::vector<int> join_values(const std::string &err, const std::vector<std::string> &names,
                             std::string *bad);

// The alarm program's state after each command byte: period and enabled.
struct AlarmState {
    int period;
    bool enabled;
};
std::vector<AlarmState> trajectory(const std::string &commands);
int max_period(const std::vector<AlarmState> &states);
// Every tick line must show a state of the trajectory, in order.
bool ticks_follow(const std::vector<Tick> &ticks, const std::vector<AlarmState> &states,
                  std::string *why);

using qt::is_command_key;
std::string forwarded(const std::string &keys);   // the keys qox-ctrl sends on
using qt::printable;   // for messages
bool is_prefix(const std::string &prefix, const std::string &whole);
// Bytes of `expected` beyond the common start with `got`.
long missing_bytes(const std::string &got, const std::string &expected);
using qt::tail;

// --- the checks: each adds its failures to rep ----------------------------------

// qox-alrm's received lines, each whole; returns their bytes.
std::string check_received_lines(Report &rep, const std::string &alarm_err);
// got must be expected (whole) or a prefix of it; what is lost is counted.
void check_received(Report &rep, const std::string &what, const std::string &got, const std::string &expected,
                    bool whole);
// qox-alrm's tick lines against the commands it received.
void check_ticks(Report &rep, const std::string &alarm_err, const std::string &received);
// The event bytes a peer read from qox-alrm: "i", then "x" only; with
// sure_of_start the "i" must be there.
void check_alarm_events(Report &rep, const std::string &events, bool sure_of_start);
// What every normal end of qox-alrm shows: three joins with exit value 0.
void check_alarm_end(Report &rep, const std::string &alarm_err);
// qox-ctrl's normal end: joins, errors_least..errors_most send errors (the
// keyboard's exit value 1 with one) and, with before, the terminal settings
// as they were (after is null when they could not be read).
void check_control_end(Report &rep, const std::string &control_err, size_t errors_least, size_t errors_most,
                       const termios *before, const termios *after);
// The bytes the status line may show as Sent: "?" and the commands.
std::string sent_allowed(const std::string &commands);
// The status line, redraw by redraw: well formed, a counter that never goes
// back and never passes `most` (-1: no limit), and Received that agrees with
// the counter.
std::vector<Redraw> check_redraws(Report &rep, const std::string &control_out, long most,
                                  const std::string &sent_allowed, bool echo_after_end);
// The last redraw after everything was read: Sent, and with counter >= 0
// the count, and with received != 0 the last event.
void check_last_redraw(Report &rep, const std::vector<Redraw> &redraws, char sent, long counter = -1,
                       char received = 0);
// One WARN line per unexpected event byte.
void check_warns(Report &rep, const std::string &control_err, size_t junk_sent);

}  // namespace soak
