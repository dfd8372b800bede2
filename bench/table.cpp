#include "table.h"

#include "bench_util.h"

#include <stdio.h>

#include <algorithm>
#include <random>

namespace qb {

double statistic(Stat stat, std::vector<double> values)
{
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
    case Goal::RatioAtLeast: return floor > 0 ? qox / floor : NAN;
    case Goal::PlusAtMost: return qox - floor;
    case Goal::AtMost:
    case Goal::AtLeast:
    case Goal::None: return qox;
    }
    return NAN;
}

constexpr int DRAWS = 2000;

Interval bootstrap(size_t count, const std::function<double(const std::vector<size_t> &)> &fn)
{
    if (count == 0)
        return {};
    // A fixed start, so that the same samples give the same interval.
    std::mt19937 draw(20261222);
    std::uniform_int_distribution<size_t> pick(0, count - 1);
    std::vector<double> values;
    std::vector<size_t> which(count);
    for (int d = 0; d < DRAWS; d++) {
        for (size_t &w : which)
            w = pick(draw);
        const double v = fn(which);
        if (!std::isnan(v))
            values.push_back(v);
    }
    if (values.empty())
        return {};
    return {percentile(values, 2.5), percentile(values, 97.5)};
}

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

Row &Report::compare(const std::string &figure, const std::string &unit, const Blocks &qox, const Blocks &floor,
                     Stat stat, Goal goal, double limit, const std::string &goal_text)
{
    Row row;
    row.figure = figure;
    row.unit = unit;
    row.qox = statistic(stat, pooled(qox));
    row.floor = statistic(stat, pooled(floor));
    row.goal = goal;
    row.limit = limit;
    row.goal_text = goal_text;
    // Blocks are drawn in pairs: block i of each kind was taken side by side.
    const size_t n = std::min(qox.size(), floor.size());
    row.blocks = n;
    row.interval = bootstrap(n, [&](const std::vector<size_t> &which) {
        return judged(goal, statistic(stat, pooled(qox, which)), statistic(stat, pooled(floor, which)));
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
    if (goal == Goal::None)
        return "-";
    const double lo = interval.lo, hi = interval.hi;
    if (std::isnan(lo) || std::isnan(hi))
        return "unclear";
    switch (goal) {
    case Goal::RatioAtMost:
    case Goal::PlusAtMost:
    case Goal::AtMost: return hi <= limit ? "yes" : lo > limit ? "no" : "unclear";
    case Goal::RatioAtLeast:
    case Goal::AtLeast: return lo >= limit ? "yes" : hi < limit ? "no" : "unclear";
    case Goal::None: break;
    }
    return "-";
}

std::string Row::ratio_text() const
{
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
