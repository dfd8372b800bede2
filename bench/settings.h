// What one run measures and for how long: a preset from the table in
// settings.cpp, and what the command line chose.
#pragma once

#include <string>
#include <vector>

namespace qb {

struct Preset {
    std::string name;
    int blocks;              // blocks each figure's samples are taken in
    int cold_rounds;         // latency rounds with >= 20 ms idle before each sample
    int warm_samples;        // latency samples back to back, per kind and path
    double tick_s;           // tick accuracy window
    double idle_s;           // idle cost window
    int startups;            // starts per kind and program
    int stops;               // stops per kind
    double scale_s;          // window of each block of pairs
    int scale_blocks;        // blocks per kind at each rung of the ladder, half as many again at a halving
    int halvings;            // rungs added by halving the step where the ladder first missed
    int narrowings;          // rungs added in the middle of a bracket more than a tenth wide
    int fleets;              // rounds at the rungs around a crossing, a fleet of each kind in each
    int fleets_2cores;       // fleets of each kind there on two cores, a round running one on each pair of cores
    bool judge_knees;        // whether the knees' goal is judged: they take more than the default run has
    std::vector<int> ladder; // pair counts tried on all cores
    std::vector<int> ladder_2cores;
};

// quick, default, long; null for another name.
const Preset *find_preset(const std::string &name);

struct Settings {
    Preset preset = *find_preset("default");
    std::vector<std::string> only;   // figure names; empty: all
    std::string out = "build/bench";
    long timer_slack_ns = -1;        // inherited by every program started; -1: as it is
    bool floor_twice = false;        // the floor in qox's place
    bool floor_slowed = false;       // the slowed floor in qox's place
    std::string calibrations = "bench/calibrations";   // where calibrations are kept, a file per machine

    bool wants(const std::string &figure) const;
};

}  // namespace qb
