// Time bounds that tell, and what a case tells the conformance run.
//
// A bound the programs must keep (one pipe wait, one period) is checked as
// allowance + margin, where the margin is what this machine took, in the
// same run, for a known hop measured just before (a byte in, its log line
// out). That is generous to a loaded machine and never to the program: as
// long as the margin is at most half the allowance, a program that takes
// twice the allowance fails. A larger margin (a sanitizer build, a busy
// machine) cannot tell the two apart, so the bound is then "unjudged": the
// case says so and the conformance run reports it as unjudged, not passed.
//
// Notes go to the file named by QOX_CONFORM_NOTES, one line each, when the
// variable is set (make conform sets it for every case):
//   start WHY          the case could not start the program(s): the run
//                      stops the area there
//   unjudged WHAT      a bound that the measured margin could not judge
//   bound WHAT         a bound that was judged, with its figures
//   sought WHAT        what a failed check looked for (the line, the byte,
//                      the status, within which time), then at once
//   came WHAT          what came instead: the lines or bytes seen, the
//                      status, or "nothing"
#pragma once

#include "harness.h"
#include "logs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>

namespace qt {

inline void conform_note(const std::string &kind, const std::string &text)
{
    const char *path = getenv("QOX_CONFORM_NOTES");
    if (!path || !*path)
        return;
    std::string line = kind + " " + text;
    for (char &c : line)
        if (c == '\n')
            c = ' ';
    line += "\n";
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (write(fd, line.data(), line.size()) < 0) {
        // A note that cannot be written only costs the report its detail.
    }
    close(fd);
}

// A start that failed: noted for the run, then a fatal failure with why.
#define QT_START_FAILED(why)                                                 \
    do {                                                                     \
        const std::string qt_start_why_ = (why);                             \
        qt::conform_note("start", qt_start_why_);                            \
        FAIL() << "did not start: " << qt_start_why_;                        \
    } while (0)

// What a check sought and, when it failed, what came instead. The private
// directories' common part is shown as $TMPDIR, so the texts stay short.
struct Check {
    bool ok = true;
    std::string sought;
    std::string came;
};

inline std::string short_paths(std::string text)
{
    const char *tmp = getenv("TMPDIR");
    const std::string base = tmp && *tmp ? tmp : "/tmp";
    for (size_t at = text.find(base); at != std::string::npos; at = text.find(base, at + 7))
        text.replace(at, base.size(), "$TMPDIR");
    return text;
}

inline Check passed() { return {}; }

inline Check failed(const std::string &sought, const std::string &came)
{
    return {false, short_paths(sought), short_paths(came)};
}

inline void note_check(const Check &c)
{
    conform_note("sought", c.sought);
    conform_note("came", c.came);
}

inline std::string check_text(const Check &c) { return "sought " + c.sought + "\ncame: " + c.came; }

}  // namespace qt

// A check that failed is noted (sought, came) and fails the case with the
// same text; QT_EXPECT goes on, QT_ASSERT returns.
#define QT_EXPECT(check)                                                     \
    do {                                                                     \
        const qt::Check qt_check_ = (check);                                 \
        if (!qt_check_.ok) {                                                 \
            qt::note_check(qt_check_);                                       \
            ADD_FAILURE() << qt::check_text(qt_check_);                      \
        }                                                                    \
    } while (0)
#define QT_ASSERT(check)                                                     \
    do {                                                                     \
        const qt::Check qt_check_ = (check);                                 \
        if (!qt_check_.ok) {                                                 \
            qt::note_check(qt_check_);                                       \
            FAIL() << qt::check_text(qt_check_);                             \
        }                                                                    \
    } while (0)
// A check that a start needs: its failure is a failed start as well.
#define QT_START(check)                                                      \
    do {                                                                     \
        const qt::Check qt_check_ = (check);                                 \
        if (!qt_check_.ok) {                                                 \
            qt::note_check(qt_check_);                                       \
            QT_START_FAILED(qt_check_.sought + "; came: " + qt_check_.came); \
        }                                                                    \
    } while (0)

namespace qt {

// Bytes for a message on one line: a line feed as \n, a backslash as \\,
// every other byte outside the printable range as \xNN.
inline std::string shown(const std::string &bytes)
{
    std::string out;
    for (const char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out.push_back(ch);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// What came, for a message: the last few lines of text, or "nothing".
inline std::string came_lines(const std::string &text, size_t bytes = 300)
{
    if (text.empty())
        return "nothing";
    return "\"" + (text.size() > bytes ? "..." + shown(text.substr(text.size() - bytes)) : shown(text)) + "\"";
}

inline std::string byte_text(int byte)
{
    return byte < 0 ? "nothing" : "the byte '" + shown(std::string(1, static_cast<char>(byte))) + "'";
}

// A byte already read (got, -1 for none) against the one sought, e.g. where
// "on the event FIFO within 3000 ms".
inline Check byte_is(int got, char want, const std::string &where)
{
    if (got == static_cast<unsigned char>(want))
        return passed();
    return failed(byte_text(static_cast<unsigned char>(want)) + " " + where, byte_text(got));
}

// Reads one byte of fd within ms; where names fd, e.g. "on the event FIFO".
inline Check byte_within(int fd, char want, int ms, const std::string &where)
{
    return byte_is(read_byte(fd, ms), want, where + " within " + std::to_string(ms) + " ms");
}

// A text that must occur on one of a program's outputs (where: "on
// standard error of qox-alrm").
inline Check line_within(Stream &s, const std::string &line, int ms, const std::string &where)
{
    if (s.wait_for(line, ms))
        return passed();
    return failed("\"" + shown(line) + "\" " + where + " within " + std::to_string(ms) + " ms",
                  came_lines(s.text));
}

// The exit status of a child that has ended.
inline Check status_is(const Child &child, int status)
{
    if (child.reaped && exit_status(child) == status)
        return passed();
    return failed("the exit with status " + std::to_string(status),
                  child.reaped ? status_text(child.status) : "no end yet");
}

// The child's end within ms, with the exit status sought.
inline Check exit_within(Child &child, int ms, int status)
{
    const std::string sought = "the exit with status " + std::to_string(status) + " within " + std::to_string(ms) + " ms";
    if (!wait_exit(child, ms))
        return failed(sought, "still running after " + std::to_string(ms) + " ms");
    if (exit_status(child) != status)
        return failed(sought, status_text(child.status));
    return passed();
}

// The child's end within ms, whatever its status; who names it.
inline Check end_within(Child &child, int ms, const std::string &who)
{
    if (wait_exit(child, ms))
        return passed();
    return failed("the end of " + who + " within " + std::to_string(ms) + " ms",
                  "still running after " + std::to_string(ms) + " ms");
}

// A line that must occur exactly once in text (where: "on standard error").
inline Check once_in(const std::string &text, const std::string &line, const std::string &where)
{
    const size_t n = count_of(text, line);
    if (n == 1)
        return passed();
    return failed("\"" + shown(line) + "\" once " + where,
                  n == 0 ? "no such line; the last lines " + came_lines(text) : "it " + std::to_string(n) + " times");
}

// The open of a FIFO end that waits for child to open the other end (fd,
// -1 when it did not within ms); what: "qox-alrm's open of its command FIFO
// for reading"; err: what the child wrote so far.
inline Check opened_by(int fd, const Child &child, const std::string &what, int ms, const std::string &err)
{
    if (fd >= 0)
        return passed();
    const std::string end = child.reaped ? "the end (" + status_text(child.status) + ")" : "no open";
    return failed(what + " within " + std::to_string(ms) + " ms",
                  end + (err.empty() ? " with nothing written" : " after " + came_lines(err)));
}

// A whole text against the one sought; what: "the lines on standard error".
inline Check text_is(const std::string &what, const std::string &want, const std::string &got)
{
    if (want == got)
        return passed();
    return failed(what + " \"" + shown(want) + "\"", got.empty() ? "nothing" : "\"" + shown(got) + "\"");
}

// How long a starting program may write nothing before its start is taken
// to have failed. A program's first steps (its first line, its read open,
// its opens when its peer is there, its threads) wait for nothing, so only
// a stalled machine leaves it silent for long; a program that never starts
// is then told within this time, not after a bound made for a whole run.
constexpr int START_QUIET_MS = 2000;

// Waits for needle in text, which pump(ms) extends (false at end of
// file), while child makes progress: the wait ends without it as soon as
// child has ended, or once it has written nothing for quiet_ms, or after
// total_ms. what says where, e.g. "on standard error of qox-alrm".
inline Check start_text(Child &child, const std::string &text, const std::function<bool(int)> &pump,
                        const std::string &needle, const std::string &what, int quiet_ms = START_QUIET_MS,
                        int total_ms = 20000)
{
    const std::string sought = "\"" + shown(needle) + "\" " + what;
    const long long start = now_ms();
    long long last_news = start;
    size_t seen = text.size();
    bool open = true;
    for (;;) {
        if (text.find(needle) != std::string::npos)
            return passed();
        if (text.size() != seen) {
            seen = text.size();
            last_news = now_ms();
        }
        if (!open || wait_exit(child, 0)) {
            // What it wrote before its end is still to be read.
            while (open && (open = pump(100)) && text.find(needle) == std::string::npos)
                ;
            if (text.find(needle) != std::string::npos)
                return passed();
            wait_exit(child, 1000);
            const std::string end = child.reaped ? "the end (" + status_text(child.status) + ")" : "the end of its output";
            return failed(sought, end + (text.empty() ? " with nothing written" : " after " + came_lines(text)));
        }
        const long long now = now_ms();
        if (now - last_news >= quiet_ms)
            return failed(sought + " (" + std::to_string(quiet_ms) + " ms without output end the wait)",
                          text.empty() ? "nothing for " + std::to_string(now - start) + " ms"
                                       : "nothing more for " + std::to_string(now - last_news) + " ms after " +
                                             came_lines(text));
        if (now - start >= total_ms)
            return failed(sought + " within " + std::to_string(total_ms) + " ms", came_lines(text));
        open = pump(50);
    }
}

inline Check start_line(Child &child, Stream &s, const std::string &needle, const std::string &what,
                        int quiet_ms = START_QUIET_MS)
{
    return start_text(child, s.text, [&s](int ms) { return s.pump(ms); }, needle, what, quiet_ms);
}

// The margin for a bound from the slowest of a few known hops measured just
// before: three times the hop, and never less than a quarter of the
// allowance, so that a quiet machine's lucky hop of 1 ms does not make the
// bound razor thin. Both keep a program at twice the allowance out.
inline long long margin_from_hop(long long hop_ms, long long allowance_ms)
{
    const long long scaled = 3 * hop_ms;
    return scaled > allowance_ms / 4 ? scaled : allowance_ms / 4;
}

// Whether a bound can be judged: with a margin over half the allowance it
// cannot, and the note says so. Either way the figures are noted.
inline bool bound_judged(const std::string &figures, long long allowance_ms, long long margin_ms)
{
    if (2 * margin_ms > allowance_ms) {
        conform_note("unjudged", figures + " (the margin is over half the allowance)");
        std::cout << "unjudged: " << figures << "\n";
        return false;
    }
    conform_note("bound", figures);
    return true;
}

inline std::string bound_figures(const std::string &what, long long took_ms, long long allowance_ms,
                                 const char *sign, long long margin_ms)
{
    return what + ": took " + std::to_string(took_ms) + " ms, allowed " + std::to_string(allowance_ms) +
           " ms " + sign + " margin " + std::to_string(margin_ms) + " ms";
}

// Checks took_ms <= allowance_ms + margin_ms, where margin_ms is the time
// of the known hop; unjudged where the margin is over half the allowance.
inline void expect_within_bound(const std::string &what, long long took_ms, long long allowance_ms,
                                long long margin_ms)
{
    const std::string figures = bound_figures(what, took_ms, allowance_ms, "+", margin_ms);
    if (!bound_judged(figures, allowance_ms, margin_ms))
        return;
    EXPECT_LE(took_ms, allowance_ms + margin_ms) << figures;
}

// Checks that took_ms lies within allowance_ms +- margin_ms (a period, which
// must be neither cut short nor stretched); unjudged as above.
inline void expect_near_bound(const std::string &what, long long took_ms, long long allowance_ms,
                              long long margin_ms)
{
    const std::string figures = bound_figures(what, took_ms, allowance_ms, "+-", margin_ms);
    if (!bound_judged(figures, allowance_ms, margin_ms))
        return;
    EXPECT_LE(took_ms, allowance_ms + margin_ms) << figures;
    EXPECT_GE(took_ms, allowance_ms - margin_ms) << figures;
}

}  // namespace qt
