// A smaller machine: the cold latencies and the knee again with the bench
// and every process it starts on two cores (the set is inherited). A block
// on two cores averages a few pairs where one on all cores averages
// hundreds, and its share of ideal events scatters as much more, so the
// knee's rounds run a fleet of each kind on each of several pairs of cores
// at once, as many small machines side by side.
#include "figures.h"
#include "rigs.h"

namespace qb {

namespace {

// Eight sets of 200 pairs of each kind, 8 threads a pair, still fit under
// Linux's default pid_max of 32768.
constexpr size_t MOST_SETS = 8;

std::string cores_named(const CoreSets &sets)
{
    std::string text;
    for (const std::vector<int> &set : sets)
        text += (text.empty() ? "" : ", ") + std::to_string(set[0]) + "-" + std::to_string(set[1]);
    return text;
}

}  // namespace

void figure_two_cores(const Settings &s, Report &rep)
{
    const std::vector<int> cores = allowed_cores();
    if (cores.size() < 3) {
        rep.note("2 cores: not measured, this machine has " + std::to_string(cores.size()));
        return;
    }
    const CoreSets sets = pairs_of_cores(cores, MOST_SETS);
    // The last two, away from the first cores where interrupts tend to land.
    run_on_cores(sets[0]);
    try {
        cold_latency_rows(s, s.preset.cold_rounds / 2, "2 cores", "2cores", rep);
        const size_t rounds = rounds_for_fleets(static_cast<size_t>(s.preset.fleets_2cores), sets.size(),
                                                static_cast<size_t>(s.preset.fleets));
        knee_rows(s, s.preset.ladder_2cores, sets, rounds, "2 cores", "scale_2cores", rep);
    } catch (...) {
        run_on_cores(cores);
        throw;
    }
    run_on_cores(cores);
    rep.note("2 cores: the bench and every program it started ran on cores " + std::to_string(sets[0][0]) +
             " and " + std::to_string(sets[0][1]) + " (sched_setaffinity, inherited); the knee's rounds ran a fleet " +
             "of each kind on each of " + std::to_string(sets.size()) + " pairs of cores at once (" +
             cores_named(sets) + "), the kinds in turn across them");
}

}  // namespace qb
