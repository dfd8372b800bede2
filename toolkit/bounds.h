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
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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
