// The scale figures' rig. A rung runs in rounds: each round starts a fresh
// fleet of each kind on each set of cores it is given, all up for the whole
// round, and enables one kind at a time on each set for a block, so that
// the blocks alternate every second and the machine's drift falls on both
// alike. A fleet is n real pairs at period 10 ms; qox-ctrl's keys come from
// a pipe and its status line goes to a file. Events are counted from the
// last status line and from the alarm program's log; lost = sent - counted.
#pragma once

#include "bench_util.h"
#include "load.h"
#include "settings.h"

#include <vector>

namespace qb {

struct PairResult {
    double counted = 0;         // status line's count at the block's end less at its start
    double ideal = 0;           // 1 + the window over the period
    double cpu_pct = 0;         // of one core, both programs
    double cpu_per_event_us = 0;
};

using Block = std::vector<PairResult>;

struct Totals {
    long sent = 0;      // from the alarm programs' logs
    long counted = 0;   // from the last status lines
};

// A fleet of each kind on one set of cores in one round, their blocks taken
// in turn; block b of both kinds is one unit, marked when other work took
// the machine during either.
struct Fleets {
    std::vector<Block> blocks[2];   // [kind]
    std::vector<bool> marked;
    Totals totals[2];
};

struct Rung {
    int pairs = 0;
    std::vector<Fleets> fleets;     // round by round, a set of cores after another
    std::vector<BlockLoad> loads;   // each round's blocks, once
    size_t rounds = 0;
};

Rung rung_of(int pairs);

// A round at rung r: fresh fleets on each set of cores, `blocks` blocks of
// each kind taken in turn, kind `order % 2` first on the first set; the
// round's blocks, loads and totals are added to r.
void run_round(const Settings &s, const CoreSets &sets, Rung &r, int blocks, size_t order);

}  // namespace qb
