// The numbers behind the bench's verdicts, on canned samples with known
// answers: a percentile, the verdict of an interval, the bootstrap over
// strata, fleets and blocks, the non-increasing fit and the crossing.
#include "stats.h"

#include <gtest/gtest.h>

using namespace qb;

TEST(BenchPercentile, NearestRankOfTableOfCases)
{
    const struct {
        std::vector<double> values;
        double p;
        double want;
    } cases[] = {
        {{1, 2, 3, 4}, 50, 2},          // not the mean of the middle two
        {{4, 3, 2, 1}, 50, 2},          // sorted first
        {{1, 2, 3, 4}, 75, 3},
        {{1, 2, 3, 4}, 76, 4},          // the next rank up once past a value's share
        {{1, 2, 3, 4}, 100, 4},
        {{1, 2, 3, 4}, 0, 1},
        {{7}, 99, 7},
        {{}, 50, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(percentile(c.values, c.p), c.want) << "p" << c.p << " of " << c.values.size() << " values";
}

TEST(BenchStatistic, EachStatOfOneSample)
{
    const std::vector<double> v = {5, 1, 4, 2, 3, 10, 6, 7, 8, 9};
    EXPECT_EQ(statistic(Stat::P50, v), 5);
    EXPECT_EQ(statistic(Stat::P90, v), 9);
    EXPECT_EQ(statistic(Stat::P99, v), 10);
    EXPECT_DOUBLE_EQ(statistic(Stat::Mean, v), 5.5);
    EXPECT_EQ(statistic(Stat::Max, v), 10);
    EXPECT_EQ(statistic(Stat::Sum, v), 55);
    EXPECT_TRUE(std::isnan(statistic(Stat::Mean, {})));
}

TEST(BenchVerdict, IntervalAgainstGoalOfTableOfCases)
{
    const struct {
        Goal goal;
        double limit;
        Interval interval;
        const char *want;
    } cases[] = {
        {Goal::RatioAtMost, 1.25, {1.0, 1.25}, "yes"},   // the limit itself is within the goal
        {Goal::RatioAtMost, 1.25, {1.2, 1.3}, "unclear"},
        {Goal::RatioAtMost, 1.25, {1.26, 1.3}, "no"},
        {Goal::RatioAtMost, 1.25, {1.25, 1.3}, "unclear"},
        {Goal::PlusAtMost, 20, {-3, 19}, "yes"},
        {Goal::PlusAtMost, 20, {21, 30}, "no"},
        {Goal::AtMost, 0, {0, 0}, "yes"},
        {Goal::AtMost, 0, {1, 1}, "no"},
        {Goal::RatioAtLeast, 0.95, {0.95, 1.1}, "yes"},
        {Goal::RatioAtLeast, 0.95, {0.9, 1.0}, "unclear"},
        {Goal::RatioAtLeast, 0.95, {0.8, 0.94}, "no"},
        {Goal::AtLeast, 99, {99.1, 99.5}, "yes"},
        {Goal::RatioAtMost, 1.25, {NAN, NAN}, "unclear"},   // no interval is no verdict
        {Goal::None, 0, {1, 2}, "-"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(verdict(c.goal, c.limit, c.interval), c.want)
            << "[" << c.interval.lo << ", " << c.interval.hi << "] against " << c.limit;
}

TEST(BenchJudged, TheQuantityEachGoalJudges)
{
    EXPECT_DOUBLE_EQ(judged(Goal::RatioAtMost, 3, 2), 1.5);
    EXPECT_DOUBLE_EQ(judged(Goal::RatioAtLeast, 3, 2), 1.5);
    EXPECT_DOUBLE_EQ(judged(Goal::PlusAtMost, 3, 2), 1);
    EXPECT_DOUBLE_EQ(judged(Goal::AtMost, 3, 2), 3);
    EXPECT_TRUE(std::isnan(judged(Goal::RatioAtMost, 3, 0)));
}

// The mean of four units 1, 1, 1, 5 drawn with repetition: no 5 in a draw
// (a chance of 0.32) gives 1, and the 97.5th percentile of the draws is
// three 5s of four, (3 * 5 + 1) / 4 = 4.
constexpr double ONE_HIGH[4] = {1, 1, 1, 5};

TEST(BenchBootstrap, BlocksDrawnWithRepetitionGiveTheKnownInterval)
{
    const Interval i = bootstrap(4, [](const std::vector<size_t> &which) {
        double sum = 0;
        for (size_t w : which)
            sum += ONE_HIGH[w];
        return sum / static_cast<double>(which.size());
    });
    EXPECT_EQ(i.lo, 1);
    EXPECT_EQ(i.hi, 4);
}

// Four fleets, each of many blocks alike: the spread is between fleets, and
// only a draw of fleets first shows it. Drawing each stratum's blocks alone
// (the fleets pooled) would give an interval near the pooled mean, 2.
TEST(BenchBootstrap, FleetsAreDrawnBeforeTheirBlocks)
{
    const std::vector<std::vector<size_t>> shape = {{50, 50, 50, 50}};
    const Interval i = bootstrap(shape, [](const std::vector<StratumDraw> &round) {
        double sum = 0;
        size_t n = 0;
        for (const FleetDraw &f : round[0]) {
            sum += ONE_HIGH[f.fleet] * static_cast<double>(f.blocks.size());
            n += f.blocks.size();
        }
        return sum / static_cast<double>(n);
    });
    EXPECT_EQ(i.lo, 1);
    EXPECT_EQ(i.hi, 4);
}

// Within a fleet the blocks are drawn too, from that fleet's own count.
TEST(BenchBootstrap, BlocksAreDrawnWithinEachFleetFromItsOwnCount)
{
    const std::vector<std::vector<size_t>> shape = {{4}, {3, 1}};
    bool each_block_seen[4] = {false, false, false, false};
    bootstrap(shape, [&](const std::vector<StratumDraw> &round) {
        EXPECT_EQ(round.size(), 2u);
        EXPECT_EQ(round[0].size(), 1u);
        EXPECT_EQ(round[1].size(), 2u);
        for (const FleetDraw &f : round[1]) {
            EXPECT_EQ(f.blocks.size(), shape[1][f.fleet]);
            for (size_t b : f.blocks)
                EXPECT_LT(b, shape[1][f.fleet]);
        }
        for (size_t b : round[0][0].blocks)
            each_block_seen[b] = true;
        return 0.0;
    });
    for (bool seen : each_block_seen)
        EXPECT_TRUE(seen);
}

TEST(BenchBootstrap, StrataAreDrawnApartAndTheSameSamplesGiveTheSameInterval)
{
    // Two strata of one fleet: 0 or 10 in the first, always 1 in the second.
    const std::vector<std::vector<size_t>> shape = {{2}, {2}};
    const auto fn = [](const std::vector<StratumDraw> &round) {
        double sum = 0;
        for (size_t b : round[0][0].blocks)
            sum += b == 0 ? 0 : 10;
        return sum / 2 + 1;
    };
    const Interval a = bootstrap(shape, fn), b = bootstrap(shape, fn);
    EXPECT_EQ(a.lo, 1);
    EXPECT_EQ(a.hi, 11);
    EXPECT_EQ(a.lo, b.lo);
    EXPECT_EQ(a.hi, b.hi);
}

// Strata that ran their fleets in rounds take the same fleets in every
// draw; a stratum that did not draws its own. Two strata of two fleets
// drawn apart agree on both fleets in a quarter of the draws.
TEST(BenchBootstrap, StrataThatRanInRoundsDrawTheSameFleets)
{
    const std::vector<std::vector<size_t>> shape = {{1, 1}, {1, 1}, {1, 1}};
    const auto agree = [](size_t a, size_t b) {
        return [a, b](const std::vector<StratumDraw> &round) {
            for (size_t f = 0; f < 2; f++)
                if (round[a][f].fleet != round[b][f].fleet)
                    return 0.0;
            return 1.0;
        };
    };
    const std::vector<bool> first_two = {true, true, false};
    const Interval together = bootstrap(shape, first_two, agree(0, 1));
    EXPECT_EQ(together.lo, 1);
    EXPECT_EQ(together.hi, 1);
    const Interval apart = bootstrap(shape, first_two, agree(0, 2));
    EXPECT_EQ(apart.lo, 0);
    EXPECT_EQ(apart.hi, 1);
    const Interval none = bootstrap(shape, agree(0, 1));
    EXPECT_EQ(none.lo, 0);
    EXPECT_EQ(none.hi, 1);
}

TEST(BenchBootstrap, StrataInRoundsWithUnequalFleetsGiveNoInterval)
{
    const auto one = [](const std::vector<StratumDraw> &) { return 1.0; };
    EXPECT_TRUE(std::isnan(bootstrap({{1, 1}, {1, 1, 1}}, {true, true}, one).lo));
    // A mark for each stratum, or no interval: here the second has none.
    EXPECT_TRUE(std::isnan(bootstrap({{1, 1}, {1, 1}}, {true}, one).lo));
    EXPECT_EQ(bootstrap({{1, 1}, {1, 1, 1}}, {true, false}, one).lo, 1);
}

TEST(BenchBootstrap, NoUnitsOrNoNumbersGiveNoInterval)
{
    EXPECT_TRUE(std::isnan(bootstrap(0, [](const std::vector<size_t> &) { return 1.0; }).lo));
    EXPECT_TRUE(std::isnan(bootstrap({{3, 0}}, [](const std::vector<StratumDraw> &) { return 1.0; }).lo));
    EXPECT_TRUE(std::isnan(bootstrap(3, [](const std::vector<size_t> &) { return NAN; }).hi));
}

TEST(BenchFit, NonIncreasingOfTableOfCases)
{
    const struct {
        std::vector<double> shares;
        std::vector<double> want;
    } cases[] = {
        {{99.6, 99.0, 99.4, 97.0}, {99.6, 99.2, 99.2, 97.0}},   // a rise pooled with its neighbour below
        {{98.0, 99.0, 100.0}, {99.0, 99.0, 99.0}},               // rising all along: one pool
        {{99.5, 99.0, 98.0}, {99.5, 99.0, 98.0}},                // already falling: unchanged
        {{99.0, 98.0, 99.0, 99.0}, {99.0, 98.0 + 2.0 / 3, 98.0 + 2.0 / 3, 98.0 + 2.0 / 3}},
        {{}, {}},
    };
    for (const auto &c : cases) {
        const std::vector<double> fit = non_increasing_fit(c.shares);
        ASSERT_EQ(fit.size(), c.want.size());
        for (size_t i = 0; i < fit.size(); i++)
            EXPECT_NEAR(fit[i], c.want[i], 1e-9) << "rung " << i;
    }
}

TEST(BenchCrossing, OfTableOfCases)
{
    const struct {
        const char *what;
        std::vector<double> pairs, shares;
        std::vector<bool> lost;
        double want;
    } cases[] = {
        {"between two rungs, interpolated", {100, 300}, {99.5, 98.5}, {false, false}, 200},
        {"held at the top rung", {100, 300}, {99.5, 99.2}, {false, false}, 300},
        {"held at none", {100, 300}, {98.9, 98.0}, {false, false}, 0},
        {"lost above the rung held", {100, 300}, {99.5, 98.5}, {false, true}, 100},
        {"lost at the rung itself", {100, 300, 1000}, {99.8, 99.5, 90}, {false, true, false}, 100},
        {"a flat step", {100, 300}, {99.5, 99.5}, {false, false}, 300},
        {"the threshold itself holds", {100, 300}, {99.0, 97.0}, {false, false}, 100},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(crossing(c.pairs, c.shares, c.lost, 99), c.want) << c.what;
}
