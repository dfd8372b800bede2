// What other work took between two marks, on canned marks: a process seen
// at both counts what it ran between them, one that came or whose pid was
// reused counts all it ran, one that has gone counts nothing, and a reaped
// child's whole life counts in the block it was reaped in.
#include "load.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace qb;

namespace {

const double CORES = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));

LoadMark mark(long long at_s, std::map<long, OtherProcess> others)
{
    LoadMark m;
    m.at_ns = at_s * 1000000000LL;
    m.others = std::move(others);
    return m;
}

}  // namespace

TEST(BenchLoad, OtherWorkBetweenMarksOfTableOfCases)
{
    const struct {
        const char *what;
        std::map<long, OtherProcess> from, to;
        double want_s;
    } cases[] = {
        {"seen at both: what it ran between", {{10, {5, 2.0, 0}}}, {{10, {5, 2.5, 0}}}, 0.5},
        {"came between the marks: all it ran", {}, {{11, {7, 0.25, 0}}}, 0.25},
        {"pid reused: the new process's all", {{12, {5, 9.0, 0}}}, {{12, {8, 0.5, 0}}}, 0.5},
        {"gone: nothing, never less", {{13, {5, 9.0, 0}}}, {}, 0},
        {"a child reaped: its whole life", {{14, {5, 1.0, 1.0}}}, {{14, {5, 1.0, 4.0}}}, 3.0},
        {"several add up", {{1, {1, 1, 0}}, {2, {1, 1, 0}}}, {{1, {1, 2, 0}}, {2, {1, 1.5, 0}}}, 1.5},
    };
    for (const auto &c : cases) {
        const BlockLoad b = load_between(mark(100, c.from), mark(102, c.to));
        EXPECT_DOUBLE_EQ(b.other_s, c.want_s) << c.what;
        EXPECT_DOUBLE_EQ(b.other_share, c.want_s / 2 / CORES) << c.what;
    }
}

TEST(BenchLoad, MarkedAboveATenthOfACorePerCore)
{
    // Over 2 s, a tenth of every core is 0.2 s per core.
    const double tenth_s = 0.2 * CORES;
    const BlockLoad below = load_between(mark(100, {{1, {1, 0, 0}}}), mark(102, {{1, {1, tenth_s * 0.9, 0}}}));
    const BlockLoad above = load_between(mark(100, {{1, {1, 0, 0}}}), mark(102, {{1, {1, tenth_s * 1.1, 0}}}));
    EXPECT_FALSE(below.marked);
    EXPECT_TRUE(above.marked);
}
