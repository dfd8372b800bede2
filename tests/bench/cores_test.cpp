// The pairs of cores the two-core knee runs on side by side: disjoint, from
// the last core down, never more than asked for, and the first core left
// out when their count is odd.
#include "bench_util.h"

#include <gtest/gtest.h>

using namespace qb;

namespace {

std::vector<int> first_cores(int n)
{
    std::vector<int> cores;
    for (int c = 0; c < n; c++)
        cores.push_back(c);
    return cores;
}

}  // namespace

TEST(BenchCores, PairsOfCoresOfTableOfCases)
{
    const struct {
        const char *what;
        std::vector<int> cores;
        size_t most;
        CoreSets sets;
    } cases[] = {
        {"three cores: the last two, as on a small machine", {0, 1, 2}, 8, {{1, 2}}},
        {"an odd count leaves the first core out", first_cores(7), 8, {{5, 6}, {3, 4}, {1, 2}}},
        {"an even count uses them all", first_cores(6), 8, {{4, 5}, {2, 3}, {0, 1}}},
        {"no more than asked for, from the last", first_cores(64), 2, {{62, 63}, {60, 61}}},
        {"the cores allowed, not their numbers", {0, 2, 4, 6, 9}, 8, {{6, 9}, {2, 4}}},
        {"one core makes no pair", {5}, 8, {}},
        {"none makes none", {}, 8, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pairs_of_cores(c.cores, c.most), c.sets) << c.what;
}

TEST(BenchCores, RoundsForFleetsOfTableOfCases)
{
    const struct {
        const char *what;
        size_t fleets, sets, most, want;
    } cases[] = {
        {"seven sets give 28 fleets in 4 rounds", 28, 7, 8, 4},
        {"a fleet short is a round more", 28, 8, 8, 4},
        {"29 fleets on seven sets take a fifth round", 29, 7, 8, 5},
        {"one set would need 28 rounds: no more than the most", 28, 1, 8, 8},
        {"a default run's 14 fleets on seven sets", 14, 7, 4, 2},
        {"one fleet is one round", 1, 7, 1, 1},
        {"never no round", 0, 7, 4, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rounds_for_fleets(c.fleets, c.sets, c.most), c.want) << c.what;
}
