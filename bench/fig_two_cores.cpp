// A smaller machine: the cold latencies and the knee again with the bench
// and every process it starts on two cores (the set is inherited).
#include "figures.h"
#include "rigs.h"

namespace qb {

void figure_two_cores(const Settings &s, Report &rep)
{
    const std::vector<int> cores = allowed_cores();
    if (cores.size() < 3) {
        rep.note("2 cores: not measured, this machine has " + std::to_string(cores.size()));
        return;
    }
    // The last two, away from the first cores where interrupts tend to land.
    run_on_cores({cores[cores.size() - 2], cores[cores.size() - 1]});
    try {
        cold_latency_rows(s, s.preset.cold_rounds / 2, "2 cores", "2cores", rep);
        knee_rows(s, s.preset.ladder_2cores, "2 cores", "scale_2cores", rep);
    } catch (...) {
        run_on_cores(cores);
        throw;
    }
    run_on_cores(cores);
    rep.note("2 cores: the bench and every program it started ran on cores " +
             std::to_string(cores[cores.size() - 2]) + " and " + std::to_string(cores[cores.size() - 1]) +
             " (sched_setaffinity, inherited)");
}

}  // namespace qb
