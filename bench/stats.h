// The statistics behind every published verdict: percentiles, means, the
// bootstrap over strata, fleets and blocks, the verdict of an interval
// against a goal, and the knee's fitted share and its crossing. Plain
// functions of numbers, tested on canned ones (tests/bench).
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qb {

// Nearest rank: the smallest value with at least p % of the values at or
// below it; 0 for none.
double percentile(std::vector<double> values, double p);
double mean(const std::vector<double> &values);
double max_of(const std::vector<double> &values);

enum class Stat { P50, P90, P99, Mean, Max, Sum };
// NAN for no values.
double statistic(Stat stat, std::vector<double> values);

enum class Goal {
    RatioAtMost,    // qox / floor <= limit
    RatioAtLeast,   // qox / floor >= limit
    PlusAtMost,     // qox - floor <= limit
    AtMost,         // qox <= limit
    AtLeast,        // qox >= limit
    None,
};

struct Interval {
    double lo = NAN;
    double hi = NAN;
};

// The quantity a goal judges, from the two kinds' statistics.
double judged(Goal goal, double qox, double floor);

// "yes" when the interval lies within the goal, "no" when it lies outside,
// "unclear" when it straddles or is unknown, "-" without a goal.
std::string verdict(Goal goal, double limit, Interval interval);

// One fleet drawn in a bootstrap round, with the blocks drawn within it.
struct FleetDraw {
    size_t fleet;
    std::vector<size_t> blocks;
};
// One stratum's draw: as many fleets as it has, drawn with repetition.
using StratumDraw = std::vector<FleetDraw>;

// shape[s][f] is the number of blocks of fleet f in stratum s. Each round
// draws, in every stratum on its own, fleets with repetition and then
// blocks with repetition within each drawn fleet, and hands fn the draws;
// the interval is the 2.5 and 97.5 percentiles of fn over the rounds that
// gave a number (NaN is left out). The same samples give the same interval.
Interval bootstrap(const std::vector<std::vector<size_t>> &shape,
                   const std::function<double(const std::vector<StratumDraw> &)> &fn);
// As above, but the strata marked in `in_rounds` ran their fleets in
// rounds, fleet f of each in round f, close together in time, so that a
// drift of the machine struck them alike: each draw takes the same fleets
// at all of them, and blocks within each on its own. They must have as many
// fleets; no interval otherwise.
Interval bootstrap(const std::vector<std::vector<size_t>> &shape, const std::vector<bool> &in_rounds,
                   const std::function<double(const std::vector<StratumDraw> &)> &fn);
// One stratum of one fleet: blocks drawn with repetition, fn gets their
// indices.
Interval bootstrap(size_t blocks, const std::function<double(const std::vector<size_t> &)> &fn);

// The closest non-increasing sequence (pool adjacent violators): a value
// above its neighbour before it is noise, shared out between them.
std::vector<double> non_increasing_fit(const std::vector<double> &values);

// Where shares (of rungs sorted by pairs, fitted with non_increasing_fit)
// cross `threshold`: between the largest rung held (share >= threshold and
// nothing lost) and the next one up, interpolated; that rung itself when it
// is the top one or something was lost above it; 0 when none was held.
double crossing(const std::vector<double> &pairs, const std::vector<double> &shares, const std::vector<bool> &lost,
                double threshold);

}  // namespace qb
