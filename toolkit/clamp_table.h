// The period's clamps as one table, for two suites: the in-process test of
// apply_command (tests/logic) and qox-alrm's tick lines (tests/alarm). The
// start and both ends are the fixed values (fixed.h); every other value is
// written out here, never computed by the program's code, so that a clamp
// off by one or a sum that wraps below zero shows in both places.
#pragma once

#include "fixed.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace clamp_table {

// Bytes applied one after another: the period before the last of them, and
// after it.
struct Step {
    std::string bytes;
    int before_last;
    int period;
};

struct Case {
    const char *name;
    int start;   // the period the record starts with
    std::vector<Step> steps;
};

inline void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Every case. Those that start at fixed::PERIOD_START_MS are walks a running
// qox-alrm can take; the others start where only a record made in process
// can be, outside the range or at its ends.
inline std::vector<Case> cases()
{
    const int lo = fixed::PERIOD_MIN_MS;
    const int hi = fixed::PERIOD_MAX_MS;
    return {
        {"Shorten", fixed::PERIOD_START_MS,
         {{std::string(39, 'r'), 28, 18}, {"r", 18, lo}, {"r", lo, lo}, {"p", lo, 20}}},
        {"Lengthen", fixed::PERIOD_START_MS,
         {{std::string(159, 'p'), 1988, 1998}, {"p", 1998, hi}, {std::string(10, 'p'), hi, hi}, {"r", hi, 1990}}},
        {"ShortenFrom15", 15, {{"r", 15, lo}}},
        {"ShortenFrom20", 20, {{"r", 20, lo}}},
        {"ShortenAtTheMinimum", lo, {{"r", lo, lo}}},
        {"ShortenFrom5", 5, {{"r", 5, lo}}},
        {"ShortenFrom0", 0, {{"r", 0, lo}}},
        {"ShortenFromMinus50", -50, {{"r", -50, lo}}},
        {"LengthenFrom1995", 1995, {{"p", 1995, hi}}},
        {"LengthenFrom1990", 1990, {{"p", 1990, hi}}},
        {"LengthenAtTheMaximum", hi, {{"p", hi, hi}}},
        {"LengthenFrom2005", 2005, {{"p", 2005, hi}}},
    };
}

// The cases a running qox-alrm can walk.
inline std::vector<Case> from_start()
{
    std::vector<Case> walks;
    for (const Case &c : cases())
        if (c.start == fixed::PERIOD_START_MS)
            walks.push_back(c);
    return walks;
}

inline std::string name_of(const testing::TestParamInfo<Case> &row) { return row.param.name; }

}  // namespace clamp_table
