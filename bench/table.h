// The table every figure adds its rows to. A row compares qox with the
// floor by one statistic and decides its goal from a bootstrap over the
// blocks the samples were taken in: "yes" when the 95 % interval lies
// within the goal, "no" when it lies outside, "unclear" when it straddles.
#pragma once

#include "load.h"
#include "stats.h"

#include <string>
#include <vector>

namespace qb {

// Samples of one kind in the blocks they were taken in. Block i of qox and
// block i of the floor were taken side by side (interleaved or at once), so
// the bootstrap draws them together.
using Blocks = std::vector<std::vector<double>>;

struct Row {
    std::string figure;
    std::string unit;
    double qox = NAN;
    double floor = NAN;
    double shell = NAN;      // the user's alternative, where it applies
    Goal goal = Goal::None;
    double limit = 0;
    std::string goal_text;   // "-" when there is no goal
    Interval interval;       // of what the goal judges: ratio, difference or qox's value
    size_t blocks = 0;
    size_t marked = 0;       // of the blocks, those run while other work took the machine
    Interval unmarked;       // the interval from the unmarked blocks alone
    double aa_half_width = NAN;   // of this row's interval, floor against floor, last calibration

    std::string verdict() const;
    // The verdict from the unmarked blocks: as verdict() when none was
    // marked, "-" when all were.
    std::string unmarked_verdict() const;
    std::string ratio_text() const;
    std::string interval_text() const;
};

using Cells = std::vector<std::vector<std::string>>;   // first line: the header

// A figure's own table beside the main one.
struct Table {
    std::string title;
    Cells cells;
};

struct Report {
    std::vector<Row> rows;
    std::vector<Table> tables;
    std::vector<std::string> notes;

    // A row from samples in blocks: the statistic of all samples of each
    // kind, and the goal's quantity over 2000 bootstrap draws of blocks;
    // with `marked` (one flag a block), the interval from the unmarked
    // blocks alone too.
    Row &compare(const std::string &figure, const std::string &unit, const Blocks &qox, const Blocks &floor,
                 Stat stat, Goal goal, double limit, const std::string &goal_text,
                 const std::vector<bool> &marked = {});
    // A row whose figures and interval were found by the figure itself.
    Row &add(const std::string &figure, const std::string &unit, double qox, double floor, Goal goal,
             double limit, const std::string &goal_text, Interval interval = {}, size_t blocks = 0);
    void note(const std::string &text) { notes.push_back(text); }

    // Each figure's blocks with the load they ran under (data/loads.csv and
    // the count of marked blocks in the header).
    std::vector<std::pair<std::string, std::vector<BlockLoad>>> loads;
    void record_loads(const std::string &figure, BlockLoads &blocks);
};

}  // namespace qb
