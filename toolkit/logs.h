// The texts the programs write, as the tests build and read them: the
// status line on qox-ctrl's standard output and the lines of both programs'
// logs. These are the tests' own copies of fixed formats, written from the
// documented texts, not taken from the programs' code, so that a change of
// format in a program shows as a failure here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qt {

// --- the status line ---------------------------------------------------------

// One drawn status line, without its leading carriage return.
std::string status_line(long counter, char received, char sent);

// A status line is this long, from "Alarm counter:" to the byte after "Sent: ".
constexpr size_t STATUS_CHARS = 49;
// Every redraw begins with a carriage return and this.
constexpr std::string_view STATUS_START = "\rAlarm counter:";

// The complete status lines in what a pty showed, in order.
std::vector<std::string> status_lines(const std::string &text);

// The counter a drawn line shows, or -1 when the line is not one.
long counter_of(const std::string &line);

struct StatusLine {
    long counter;
    char received;
    char sent;
};
// True when line is a status line to the byte (widths and blanks included);
// its fields are then in *parsed.
bool parse_status_line(const std::string &line, StatusLine *parsed);

// --- log lines -----------------------------------------------------------------

// Constants, not strings: tables of test cases built before main use them.

constexpr std::string_view BARRIER_LINE = "INFO(main) barrier -- all threads started\n";
// qox-alrm's line for each command byte it reads, before the byte.
constexpr std::string_view RECEIVED_HEAD = "INFO(in_pipe_thread): received: ";
// qox-alrm's line for each tick, before "<period> enabled: <0|1>".
constexpr std::string_view TICK_HEAD = "INFO(alarm_thread): period: ";

// qox-ctrl's lines for a failed command write and an unexpected event byte.
constexpr std::string_view SEND_ERROR_LINE =
    "ERROR(keyboard_thread) Cannot send command to alarm program, exit program\n";
constexpr std::string_view WARN_LINE = "WARN(in_pipe_thread) Received unexpected char\n";

// The keys qox-ctrl sends on as commands: d, e, p and r.
bool is_command_key(char key);

// The line main writes for a joined thread (names as in the log: "Keyboad").
std::string join_line(const std::string &name, int value);
// qox-alrm's tick line and received line, each with its line feed.
std::string tick_line(int period, int enabled);
std::string received_line(char byte);

// The period and enabled state of one tick line (with or without its line
// feed); false when it is not one.
bool parse_tick_line(const std::string &line, int *period, int *enabled);

// Bytes of qox-alrm's received lines in err, in order. A line cut short at
// the very end (the program was killed) is dropped; one whose byte is not
// followed by its line feed is described in *garbled.
std::string received_bytes(const std::string &err, std::string *garbled = nullptr);

// --- for messages ----------------------------------------------------------------

// bytes with every byte outside the printable range as \xNN.
std::string printable(const std::string &bytes);
// The last `bytes` of text, "..." in front when cut; control bytes but the
// line feed shown as '.'.
std::string tail(const std::string &text, size_t bytes);

}  // namespace qt
