// Which rungs of the scale ladder get more fleets, on canned shares: the
// bracket of each kind's crossing, the rung put in a wide bracket, and the
// rounds run at them, found again once the first fleets have moved the
// crossing.
#include "ladder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace qb;

namespace {

// Rungs of given pairs and shares, the same for both kinds unless `other`
// gives the second kind's.
std::vector<RungShares> rungs_of(const std::vector<int> &pairs, const std::vector<double> &shares,
                                 const std::vector<double> &other = {})
{
    std::vector<RungShares> rungs;
    for (size_t r = 0; r < pairs.size(); r++)
        rungs.push_back({pairs[r], {shares[r], other.empty() ? shares[r] : other[r]}, {false, false}, 1});
    return rungs;
}

// A ladder whose rounds give planned shares: round i at a rung of n pairs
// gives plan[n][i], or the plan's last entry past its end. A rung's share is
// the mean of its rounds', both kinds alike. Every round asked for is kept
// in `asked`, in order.
struct PlannedLadder {
    std::map<int, std::vector<double>> plan;
    std::map<int, std::vector<double>> ran;
    std::vector<int> asked;

    void run(int pairs)
    {
        const auto p = plan.find(pairs);
        std::vector<double> &done = ran[pairs];
        if (p == plan.end()) {
            ADD_FAILURE() << "a round at " << pairs << " pairs, a rung nobody planned";
            done.push_back(0);
            return;
        }
        done.push_back(p->second[std::min(done.size(), p->second.size() - 1)]);
    }

    Ladder ladder()
    {
        return {[this] {
                    std::vector<RungShares> rungs;
                    for (const auto &[pairs, shares] : ran) {
                        double sum = 0;
                        for (double v : shares)
                            sum += v;
                        const double share = sum / static_cast<double>(shares.size());
                        rungs.push_back({pairs, {share, share}, {false, false}, shares.size()});
                    }
                    return rungs;
                },
                [this](int pairs) {
                    asked.push_back(pairs);
                    run(pairs);
                }};
    }

    // The ladder as climbed: one round at each planned rung of `climbed`.
    void climb(const std::vector<int> &climbed)
    {
        for (int n : climbed)
            run(n);
    }

    size_t rounds(int pairs) const
    {
        const auto r = ran.find(pairs);
        return r == ran.end() ? 0 : r->second.size();
    }
};

}  // namespace

TEST(BenchLadder, BracketingRungsOfTableOfCases)
{
    const struct {
        const char *what;
        std::vector<double> shares, other;
        std::vector<bool> lost;
        std::vector<size_t> want;
    } cases[] = {
        {"both kinds cross between rungs 1 and 2", {99, 96, 90, 70}, {}, {}, {1, 2}},
        {"the kinds cross apart: three rungs", {99, 96, 90, 70}, {99, 98, 96, 70}, {}, {1, 2, 3}},
        {"neither held the lowest", {90, 80, 70, 60}, {}, {}, {0}},
        {"held at the top: that rung alone", {99, 98, 97, 96}, {}, {}, {3}},
        {"a rise pooled with the rung below it", {99, 90, 97, 70}, {}, {}, {0, 1}},
        {"a loss where the share held", {99, 98, 96, 70}, {}, {false, false, true, false}, {1, 2}},
    };
    for (const auto &c : cases) {
        std::vector<RungShares> rungs = rungs_of({100, 200, 300, 400}, c.shares, c.other);
        for (size_t r = 0; r < c.lost.size(); r++)
            rungs[r].lost[0] = rungs[r].lost[1] = c.lost[r];
        std::vector<size_t> got = bracketing(rungs, 95);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(BenchLadder, MiddleOfABracketWiderThanATenth)
{
    EXPECT_EQ(wide_bracket_middle(rungs_of({300, 1000}, {96, 90}), 95), 650);
    EXPECT_EQ(wide_bracket_middle(rungs_of({700, 850, 925}, {97, 96, 90}), 95), 0)
        << "850 to 925 lies within a tenth of 850";
    EXPECT_EQ(wide_bracket_middle(rungs_of({700, 850, 925}, {97, 90, 80}), 95), 775);
    EXPECT_EQ(wide_bracket_middle(rungs_of({100, 105}, {96, 90}), 95), 0) << "no multiple of 5 between";
    EXPECT_EQ(wide_bracket_middle(rungs_of({100, 300}, {99, 98}), 95), 0) << "held at the top: no bracket";
    EXPECT_EQ(wide_bracket_middle(rungs_of({100, 300}, {99, 98}, {96, 90}), 95), 200) << "the second kind's";
}

TEST(BenchLadder, FleetsEachBracketingRungGets)
{
    const struct {
        size_t fleets, rungs, want;
    } cases[] = {{8, 2, 8}, {8, 3, 6}, {8, 4, 4}, {4, 3, 4}, {4, 2, 4}, {2, 2, 2}, {1, 2, 1}, {8, 0, 8}};
    for (const auto &c : cases)
        EXPECT_EQ(fleets_each(c.fleets, c.rungs), c.want) << c.fleets << " fleets at " << c.rungs << " rungs";
}

// The bracket holds: its two rungs get all their fleets, a round at each in
// turn, and nothing more.
TEST(BenchLadder, FleetsAtAStillBracketRunInTurn)
{
    PlannedLadder p;
    p.plan = {{100, {99}}, {300, {98}}, {500, {97}}, {540, {93}}};
    p.climb({100, 300, 500, 540});
    add_fleets_near_crossings(p.ladder(), 8, 3, 95);
    std::vector<int> in_turn;
    for (int f = 1; f < 8; f++)
        in_turn.insert(in_turn.end(), {500, 540});
    EXPECT_EQ(p.asked, in_turn);
    EXPECT_EQ(p.rounds(300), 1u);
}

// The machine moves the crossing while the fleets run, and each pass finds
// the bracket again, as on machines on record. The first fleet at 850 pairs
// held and the next ones sagged: the crossing moved below 850, beside 700
// pairs of one fleet and 150 pairs away, so the bracket is found again and
// narrowed. On two cores the last rounds at 115 pairs sagged after the
// bracket had been found again: the crossing moved below 115, beside 110
// pairs of one fleet, so a last pass gives that rung half the fleets.
TEST(BenchLadder, BracketFoundAgainWhenTheFleetsMoveTheCrossingOfTableOfCases)
{
    const struct {
        const char *what;
        std::map<int, std::vector<double>> plan;
        std::vector<int> climbed;
        std::map<int, size_t> rounds;   // pairs: the rounds that rung gets
    } cases[] = {
        {"the first fleets move it below the bracket: 775 is put in the bracket found again, 925 keeps its first "
         "half once it no longer brackets",
         {{500, {98}}, {700, {96.5}}, {775, {96}}, {850, {95.5, 88}}, {925, {93, 85}}, {1000, {80}}},
         {500, 700, 850, 925, 1000},
         {{700, 1}, {775, 8}, {850, 8}, {925, 4}}},
        {"the last rounds move it below the bracket: 110 comes to bracket it last and gets half, 125 bracketed it in "
         "the pass before",
         {{100, {98}}, {110, {96}}, {115, {97, 97, 97, 97, 88}}, {125, {85}}},
         {100, 110, 115, 125},
         {{100, 1}, {110, 4}, {115, 8}, {125, 8}}},
    };
    for (const auto &c : cases) {
        PlannedLadder p;
        p.plan = c.plan;
        p.climb(c.climbed);
        add_fleets_near_crossings(p.ladder(), 8, 3, 95);
        for (const auto &[pairs, want] : c.rounds)
            EXPECT_EQ(p.rounds(pairs), want) << c.what << ": at " << pairs << " pairs";
    }
}

// Without --long's fleets nothing is added: one fleet a rung.
TEST(BenchLadder, OneFleetAddsNoRounds)
{
    PlannedLadder p;
    p.plan = {{100, {99}}, {300, {93}}};
    p.climb({100, 300});
    add_fleets_near_crossings(p.ladder(), 1, 0, 95);
    EXPECT_TRUE(p.asked.empty());
}
