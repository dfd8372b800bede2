// Which rungs of the scale ladder get more rounds: the rungs on either side
// of each kind's crossing, and rungs in the middle of a bracket too wide to
// read the crossing on. Plain functions of each rung's shares, so that the
// choice is tested on canned ones (tests/bench); the rounds themselves are
// run through a callback. A round starts a fleet of each kind (on each set
// of cores the figure runs on), so the fleets counted here are rounds.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace qb {

// What the choice needs of one rung.
struct RungShares {
    int pairs = 0;
    double share[2] = {0, 0};      // [kind] % of ideal events, the mean of all its blocks
    bool lost[2] = {false, false}; // [kind] an event was lost there
    size_t rounds = 0;
};

// The largest rung (of `rungs`, sorted by pairs) at which kind k's fitted
// share holds `threshold` and nothing was lost; -1 for none.
long fitted_held(const std::vector<RungShares> &rungs, int k, double threshold);

// The rungs on either side of a kind's crossing: the largest held and the
// next one up, or the lowest when none was held; each rung once.
std::vector<size_t> bracketing(const std::vector<RungShares> &rungs, double threshold);

// The middle, to a multiple of 5, of the first kind's bracket whose rungs
// lie more than a tenth apart; 0 when there is none.
int wide_bracket_middle(const std::vector<RungShares> &rungs, double threshold);

// The fleets each of `rungs` bracketing rungs gets, of `fleets` for a
// bracket of two.
size_t fleets_each(size_t fleets, size_t rungs);

// How the choice sees and grows the ladder.
struct Ladder {
    std::function<std::vector<RungShares>()> rungs;   // as they stand, sorted by pairs
    std::function<void(int pairs)> add_round;         // a fresh round at that rung, a new rung if none
};

// Fresh rounds at the bracketing rungs until each has its fleets, in three
// passes, each at the bracket found again from every fleet so far and
// narrowed first if it moved to a wide one: half the fleets, then all of
// them, then half again at a rung that came to bracket the crossing last.
void add_fleets_near_crossings(const Ladder &ladder, size_t fleets, int narrowings, double threshold);

}  // namespace qb
