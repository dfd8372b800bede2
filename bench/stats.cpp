/*
 * Reduces samples to single numbers, estimates by resampling how far those numbers can be trusted,
 * and turns the resulting interval into a verdict. The steps are made to chain: statistic per
 * kind, judged to combine the two, bootstrap to repeat that on redrawn samples through a callback,
 * verdict to compare with the goal. NaN stands for "unknown" along the way: bootstrap leaves it
 * out, and an interval without numbers reads as "unclear". The knee has its own pair,
 * non_increasing_fit and then crossing. No state outlives a call.
 */
#include "stats.h"

#include <algorithm>
#include <random>

namespace qb {

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    // With 10 values and p = 90 the rank is 9 and the index 8. A rank below 1, as for p = 0, takes
    // the smallest value, and the min below holds a p above 100 at the largest.
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

double mean(const std::vector<double> &values)
{
    if (values.empty())
        return 0;
    double sum = 0;
    for (double v : values)
        sum += v;
    return sum / static_cast<double>(values.size());
}

double max_of(const std::vector<double> &values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

double statistic(Stat stat, std::vector<double> values)
{
    // Must come before the switch: the helpers give 0 for no values, which would pass for a
    // measurement.
    if (values.empty())
        return NAN;
    switch (stat) {
    case Stat::P50: return percentile(std::move(values), 50);
    case Stat::P90: return percentile(std::move(values), 90);
    case Stat::P99: return percentile(std::move(values), 99);
    case Stat::Mean: return mean(values);
    case Stat::Max: return max_of(values);
    case Stat::Sum: {
        double sum = 0;
        for (double v : values)
            sum += v;
        return sum;
    }
    }
    return NAN;
}

double judged(Goal goal, double qox, double floor)
{
    switch (goal) {
    case Goal::RatioAtMost:
    // A floor of zero, below zero or NaN fails the test and gives NaN, so no infinite ratio enters
    // an interval. For 12 against 10 the ratio is 1.2 and the difference below is 2.
    case Goal::RatioAtLeast: return floor > 0 ? qox / floor : NAN;
    case Goal::PlusAtMost: return qox - floor;
    case Goal::AtMost:
    case Goal::AtLeast:
    case Goal::None: return qox;
    }
    return NAN;
}

std::string verdict(Goal goal, double limit, Interval interval)
{
    if (goal == Goal::None)
        return "-";
    const double lo = interval.lo, hi = interval.hi;
    // Both ends are tested first, since a comparison with NaN is false: with an unknown lo, a hi
    // under the limit would otherwise read as "yes".
    if (std::isnan(lo) || std::isnan(hi))
        return "unclear";
    switch (goal) {
    case Goal::RatioAtMost:
    case Goal::PlusAtMost:
    // With a limit of 1.05, [0.98, 1.03] is "yes", [1.06, 1.20] "no" and [1.00, 1.10] "unclear".
    // An interval that ends exactly on the limit still meets it.
    case Goal::AtMost: return hi <= limit ? "yes" : lo > limit ? "no" : "unclear";
    case Goal::RatioAtLeast:
    case Goal::AtLeast: return lo >= limit ? "yes" : hi < limit ? "no" : "unclear";
    case Goal::None: break;
    }
    return "-";
}

// When every draw gives a number, about 50 values lie beyond each end of the interval.
constexpr int DRAWS = 2000;

// count must be at least 1, as 0 - 1 would wrap to the largest size_t; bootstrap turns away empty
// shapes before drawing.
static size_t pick(std::mt19937 &draw, size_t count)
{
    return std::uniform_int_distribution<size_t>(0, count - 1)(draw);
}

// The fleets drawn for the strata that ran in rounds, the same for each:
// as many as the first of them has, with repetition; none when no stratum
// ran in rounds.
static std::vector<size_t> draw_rounds(std::mt19937 &draw, const std::vector<std::vector<size_t>> &shape,
                                       const std::vector<bool> &in_rounds)
{
    for (size_t s = 0; s < shape.size(); s++)
        if (in_rounds[s]) {
            std::vector<size_t> rounds;
            for (size_t f = 0; f < shape[s].size(); f++)
                rounds.push_back(pick(draw, shape[s].size()));
            return rounds;
        }
    return {};
}

// Fleets first, then blocks within each drawn fleet, in every stratum.
static std::vector<StratumDraw> draw_once(std::mt19937 &draw, const std::vector<std::vector<size_t>> &shape,
                                          const std::vector<bool> &in_rounds)
{
    // Drawn once, ahead of the loop, so that position f means the same fleet in each stratum that
    // ran in rounds; the other strata draw their own below.
    const std::vector<size_t> rounds = draw_rounds(draw, shape, in_rounds);
    std::vector<StratumDraw> round(shape.size());
    for (size_t s = 0; s < shape.size(); s++) {
        const std::vector<size_t> &fleets = shape[s];
        for (size_t f = 0; f < fleets.size(); f++) {
            FleetDraw fleet{in_rounds[s] ? rounds[f] : pick(draw, fleets.size()), {}};
            // The count belongs to the fleet drawn, not to position f. With fleets of 3 and 5
            // blocks, drawing the second twice gives two separate lists of five indices from 0 to
            // 4.
            const size_t blocks = fleets[fleet.fleet];
            for (size_t b = 0; b < blocks; b++)
                fleet.blocks.push_back(pick(draw, blocks));
            round[s].push_back(fleet);
        }
    }
    return round;
}

Interval bootstrap(const std::vector<std::vector<size_t>> &shape,
                   const std::function<double(const std::vector<StratumDraw> &)> &fn)
{
    return bootstrap(shape, std::vector<bool>(shape.size(), false), fn);
}

Interval bootstrap(const std::vector<std::vector<size_t>> &shape, const std::vector<bool> &in_rounds,
                   const std::function<double(const std::vector<StratumDraw> &)> &fn)
{
    // An empty stratum or a fleet without blocks leaves nothing to draw from. The {} returned is
    // an interval with NaN at both ends.
    for (const std::vector<size_t> &fleets : shape)
        if (fleets.empty() || std::find(fleets.begin(), fleets.end(), 0) != fleets.end())
            return {};
    if (shape.empty() || in_rounds.size() != shape.size())
        return {};
    // Fleets shared by index must exist in each marked stratum, and draw_rounds takes its count
    // from the first one alone, so unequal numbers are refused here.
    for (size_t s = 0; s < shape.size(); s++)
        for (size_t t = 0; t < s; t++)
            if (in_rounds[s] && in_rounds[t] && shape[s].size() != shape[t].size())
                return {};
    // A fixed start, so that the same samples give the same interval.
    std::mt19937 draw(20261222);
    std::vector<double> values;
    for (int d = 0; d < DRAWS; d++) {
        const double v = fn(draw_once(draw, shape, in_rounds));
        // NaN must stay out for the sort in percentile too, as it has no place in an ordering. The
        // percentiles are then taken over the draws that remain.
        if (!std::isnan(v))
            values.push_back(v);
    }
    if (values.empty())
        return {};
    return {percentile(values, 2.5), percentile(values, 97.5)};
}

Interval bootstrap(size_t blocks, const std::function<double(const std::vector<size_t> &)> &fn)
{
    // One stratum with one fleet, so the fleet drawn is the same each time and just its blocks
    // vary. A single block gives an interval of zero width.
    return bootstrap({{blocks}}, [&](const std::vector<StratumDraw> &round) { return fn(round[0][0].blocks); });
}

// Keeps the length and the sum: {1.0, 0.8, 0.9} becomes {1.0, 0.85, 0.85}, the last two pooled as
// 1.7 over 2.
std::vector<double> non_increasing_fit(const std::vector<double> &values)
{
    std::vector<std::pair<double, size_t>> pools;   // sum, values
    for (double v : values) {
        pools.push_back({v, 1});
        // A merge raises the last pool's mean, which may then exceed the pool before it, so the
        // check repeats: in {3, 2, 7} the 7 joins the 2 at 4.5, then the 3, and all become 4.
        while (pools.size() > 1) {
            const auto &before = pools[pools.size() - 2], &last = pools.back();
            if (before.first / static_cast<double>(before.second) >= last.first / static_cast<double>(last.second))
                break;
            // The new pair is built in full before it overwrites the pool that before refers to;
            // last is not used after the pop.
            pools[pools.size() - 2] = {before.first + last.first, before.second + last.second};
            pools.pop_back();
        }
    }
    std::vector<double> fit;
    for (const auto &pool : pools)
        fit.insert(fit.end(), pool.second, pool.first / static_cast<double>(pool.second));
    return fit;
}

// The three lists must have one entry per rung, with pairs rising.
double crossing(const std::vector<double> &pairs, const std::vector<double> &shares, const std::vector<bool> &lost,
                double threshold)
{
    long best = -1;
    // The last match wins, so a rung that missed or lost something lower down does not hide a
    // higher one that held.
    for (size_t r = 0; r < shares.size(); r++)
        if (shares[r] >= threshold && !lost[r])
            best = static_cast<long>(r);
    if (best < 0)
        return 0;
    const size_t r = static_cast<size_t>(best);
    // The top rung is tested first, which keeps lost[r + 1] from being read past the end.
    if (r + 1 == shares.size() || lost[r + 1])
        return pairs[r];
    const double held = shares[r], above = shares[r + 1];
    if (above >= held)
        return pairs[r];
    // The next rung is below the threshold and this one is not, so the fraction lies from 0 up to
    // 1. Shares of 0.98 at 1000 pairs and 0.90 at 1300 cross 0.95 at 1000 + 0.03/0.08 * 300 =
    // 1112.5.
    return pairs[r] + (held - threshold) / (held - above) * (pairs[r + 1] - pairs[r]);
}

}  // namespace qb
