#include "ladder.h"

#include "stats.h"

#include <algorithm>

namespace qb {

long fitted_held(const std::vector<RungShares> &rungs, int k, double threshold)
{
    std::vector<double> shares;
    for (const RungShares &r : rungs)
        shares.push_back(r.share[k]);
    const std::vector<double> fit = non_increasing_fit(shares);
    long best = -1;
    for (size_t r = 0; r < rungs.size(); r++)
        if (fit[r] >= threshold && !rungs[r].lost[k])
            best = static_cast<long>(r);
    return best;
}

std::vector<size_t> bracketing(const std::vector<RungShares> &rungs, double threshold)
{
    std::vector<size_t> near;
    for (int k = 0; k < 2; k++) {
        const long best = fitted_held(rungs, k, threshold);
        const size_t from = best < 0 ? 0 : static_cast<size_t>(best);
        for (size_t r : {from, from + 1})
            if (r < rungs.size() && (best >= 0 || r == 0) && std::find(near.begin(), near.end(), r) == near.end())
                near.push_back(r);
    }
    return near;
}

int wide_bracket_middle(const std::vector<RungShares> &rungs, double threshold)
{
    for (int k = 0; k < 2; k++) {
        const long best = fitted_held(rungs, k, threshold);
        if (best < 0 || static_cast<size_t>(best) + 1 >= rungs.size())
            continue;
        const int lo = rungs[static_cast<size_t>(best)].pairs, hi = rungs[static_cast<size_t>(best) + 1].pairs;
        const int middle = (lo + hi) / 10 * 5;
        if (hi - lo > lo / 10 && middle > lo && middle < hi)
            return middle;
    }
    return 0;
}

// Where the kinds' brackets differ, their rungs share twice `fleets`
// rounds, but no fewer than 4 each, so that the run keeps its time (a third
// rung of 8 fleets on both figures would take --long past 30 minutes here).
size_t fleets_each(size_t fleets, size_t rungs)
{
    if (rungs == 0)
        return fleets;
    const size_t shared = (2 * fleets + rungs - 1) / rungs;
    return std::min(fleets, std::max<size_t>(4, shared));
}

namespace {

// A rung in the middle of a bracket more than a tenth wide, up to
// `narrowings` times. The crossing is read on the straight line between the
// bracket's rungs,
// and where they lie far apart that line is shallower than the curve, so
// that a point of difference between the kinds moves the crossing by many
// pairs (175 between 300 and 1,000).
void narrow_brackets(const Ladder &ladder, int narrowings, double threshold)
{
    for (int added = 0; added < narrowings; added++) {
        const int n = wide_bracket_middle(ladder.rungs(), threshold);
        if (n == 0)
            return;
        ladder.add_round(n);
    }
}

size_t rounds_at(const std::vector<RungShares> &rungs, int pairs)
{
    for (const RungShares &r : rungs)
        if (r.pairs == pairs)
            return r.rounds;
    return 0;
}

// The pairs of the bracketing rungs as the ladder stands.
std::vector<int> bracket_pairs(const Ladder &ladder, double threshold)
{
    const std::vector<RungShares> rungs = ladder.rungs();
    std::vector<int> pairs;
    for (size_t r : bracketing(rungs, threshold))
        pairs.push_back(rungs[r].pairs);
    return pairs;
}

// A round at each of the rungs of `pairs` short of `goal`, in turn until
// none is: round f at every such rung before round f + 1, so that a drift
// of the machine over the minutes this takes falls on every rung alike, not
// on the one that ran last.
void top_up(const Ladder &ladder, const std::vector<int> &pairs, size_t goal)
{
    for (bool added = true; added;) {
        added = false;
        const std::vector<RungShares> now = ladder.rungs();
        for (int n : pairs)
            if (rounds_at(now, n) < goal) {
                ladder.add_round(n);
                added = true;
            }
    }
}

}  // namespace

// The first fleet at a rung near the crossing can hold where the next ones
// sag, and then all of them show the crossing below the bracket the first
// showed, next to a rung of one fleet (at 850 pairs one held 95.5 % and
// seven held 80-92 %): so the bracket is found again halfway. The machine
// also drifts over the minutes the fleets take, by several points for both
// kinds at once (on two cores, at 115 pairs, the last three of eight
// rounds held 86-92 % where the first five held 94-98 %), and can move the
// crossing once more: a rung that then comes to bracket it gets half the
// fleets in a last pass. Each pass narrows a wide bracket first.
void add_fleets_near_crossings(const Ladder &ladder, size_t fleets, int narrowings, double threshold)
{
    const size_t halfway = (fleets + 1) / 2;
    std::vector<int> near;
    for (size_t goal : {halfway, fleets, halfway}) {
        narrow_brackets(ladder, narrowings, threshold);
        near = bracket_pairs(ladder, threshold);
        top_up(ladder, near, std::min(goal, fleets_each(fleets, near.size())));
    }
}

}  // namespace qb
