/*
 * Builds the report's rows and turns their figures into the text a table shows. Samples are pooled
 * block by block and reduced to one statistic a side; the interval comes from repeating that on
 * redrawn blocks. Rows with ready-made figures skip the pooling but share the same text methods.
 * Those methods read only the row, and give "-" where there is nothing to judge or print.
 */
#include "table.h"

#include "bench_util.h"

#include <stdio.h>

#include <algorithm>

namespace qb {

// An index that occurs twice in which adds its block's samples twice, as drawing with replacement
// needs.
static std::vector<double> pooled(const Blocks &blocks, const std::vector<size_t> &which)
{
    std::vector<double> all;
    for (size_t i : which)
        all.insert(all.end(), blocks[i].begin(), blocks[i].end());
    return all;
}

static std::vector<double> pooled(const Blocks &blocks)
{
    std::vector<size_t> every(blocks.size());
    for (size_t i = 0; i < every.size(); i++)
        every[i] = i;
    return pooled(blocks, every);
}

// The returned reference lies in rows and holds only until the next row is added.
Row &Report::compare(const std::string &figure, const std::string &unit, const Blocks &qox, const Blocks &floor,
                     Stat stat, Goal goal, double limit, const std::string &goal_text,
                     const std::vector<bool> &marked)
{
    Row row;
    row.figure = figure;
    row.unit = unit;
    // These figures use every block, even one beyond the n pairs that the interval draws from.
    row.qox = statistic(stat, pooled(qox));
    row.floor = statistic(stat, pooled(floor));
    row.goal = goal;
    row.limit = limit;
    row.goal_text = goal_text;
    // Blocks are drawn in pairs: block i of each kind was taken side by side.
    const size_t n = std::min(qox.size(), floor.size());
    row.blocks = n;
    // One list of indices picks from both sides, so a pair is never split.
    const auto judge = [&](const std::vector<size_t> &which) {
        return judged(goal, statistic(stat, pooled(qox, which)), statistic(stat, pooled(floor, which)));
    };
    row.interval = bootstrap(n, judge);
    row.unmarked = row.interval;
    std::vector<size_t> unmarked;
    for (size_t b = 0; b < n; b++)
        if (b < marked.size() && marked[b])
            row.marked++;
        else
            unmarked.push_back(b);
    if (row.marked > 0)
        row.unmarked = bootstrap(unmarked.size(), [&](const std::vector<size_t> &which) {
            std::vector<size_t> blocks;
            for (size_t w : which)
                blocks.push_back(unmarked[w]);
            return judge(blocks);
        });
    rows.push_back(row);
    return rows.back();
}

Row &Report::add(const std::string &figure, const std::string &unit, double qox, double floor, Goal goal,
                 double limit, const std::string &goal_text, Interval interval, size_t blocks)
{
    Row row;
    row.figure = figure;
    row.unit = unit;
    row.qox = qox;
    row.floor = floor;
    row.goal = goal;
    row.limit = limit;
    row.goal_text = goal_text;
    row.interval = interval;
    row.blocks = blocks;
    rows.push_back(row);
    return rows.back();
}

std::string Row::verdict() const
{
    return qb::verdict(goal, limit, interval);
}

std::string Row::unmarked_verdict() const
{
    // A row added without blocks has both counts at 0; the test on blocks keeps it from passing as
    // all marked.
    if (goal == Goal::None || (blocks > 0 && marked == blocks))
        return "-";
    return qb::verdict(goal, limit, marked > 0 ? unmarked : interval);
}

void Report::record_loads(const std::string &figure, BlockLoads &blocks)
{
    blocks.finish();
    loads.push_back({figure, blocks.blocks});
}

std::string Row::ratio_text() const
{
    // Written as a negation so that a NaN floor is caught along with zero and negative ones.
    if (!(floor > 0) || std::isnan(qox))
        return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", qox / floor);
    return buf;
}

static std::string short_number(double v)
{
    char buf[32];
    const double a = std::fabs(v);
    // The size without sign picks the decimals: 123.4 gives "123", -12.34 gives "-12.3".
    snprintf(buf, sizeof buf, a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : a >= 1 ? "%.2f" : "%.3f", v);
    return buf;
}

std::string Row::interval_text() const
{
    if (goal == Goal::None || std::isnan(interval.lo))
        return "-";
    return "[" + short_number(interval.lo) + ", " + short_number(interval.hi) + "]";
}

}  // namespace qb
