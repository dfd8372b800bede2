// The bench's own resolution, kept per machine. A run of the floor against
// itself (--floor-twice) or against a floor slowed on purpose
// (--floor-slowed) is a calibration: its rows' verdicts and intervals are
// stored under the machine's cores and CPU model, and every later run on
// the same machine and preset shows, on each goal row, the half-width of
// that row's interval in the last --floor-twice run: the smallest
// difference the bench can tell apart here.
#pragma once

#include "table.h"

#include <string>

namespace qb {

struct Machine {
    long cores = 0;
    std::string cpu;   // the model name, as /proc/cpuinfo gives it
};
Machine this_machine();
// The calibration file of a machine within `dir`: cores and CPU model in
// its name.
std::string calibration_file(const std::string &dir, const Machine &machine);

// A row's name without what changes from run to run with the samples taken
// ("(n=2400)", "the 5 rungs"), so that runs can be matched row by row.
std::string row_key(const std::string &figure);

// Appends every goal row of `report` to the machine's file, as run `kind`
// ("floor-twice", "floor-slowed") of `preset` at `date`.
void store_calibration(const std::string &dir, const std::string &kind, const std::string &preset,
                       const std::string &date, const Report &report);

struct Calibration {
    std::string date;   // of the last --floor-twice run; empty when none
    std::string file;
};
// Sets each goal row's aa_half_width from the last --floor-twice run stored
// for this machine and preset.
Calibration apply_calibration(const std::string &dir, const std::string &preset, Report &report);

}  // namespace qb
