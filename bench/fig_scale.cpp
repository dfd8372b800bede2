// Scale: real pairs, both programs, run at once at period 10 ms; qox-ctrl's
// keys come from a pipe and its status line goes to a file. Events are
// counted from the last status line and from the alarm program's log; lost
// = sent - counted. A ladder of pair counts finds the knee: the most pairs
// with >= 99 % of the ideal events and none lost. At each rung the kinds
// run in turn: both kinds' pairs are up for the whole rung, and one kind at a
// time is enabled for a block, so the blocks alternate every few seconds
// and the machine's drift falls on both alike; the idle pairs of the other
// kind cost both kinds the same.
#include "figures.h"
#include "render.h"
#include "rigs.h"

#include <algorithm>
#include <memory>
#include <random>

namespace qb {

namespace {

// The goals. Each pair makes the floor's calls, so the knee, where the
// machine runs out of CPU, may fall at most 5 % short of the floor's, and a
// pair may cost a quarter more per event. No event is lost anywhere.
constexpr double KNEE_GOAL = 0.95;
constexpr double CPU_GOAL = 1.25;
constexpr double IDEAL_PCT = 99;
constexpr int THREADS_PER_PAIR = 8;

struct PairResult {
    double counted = 0;         // status line's count at the block's end less at its start
    double ideal = 0;           // 1 + the window over the period
    double cpu_pct = 0;         // of one core, both programs
    double cpu_per_event_us = 0;
};

using Block = std::vector<PairResult>;

// n pairs of one kind, started and at period 10 ms, disabled between blocks.
struct Fleet {
    std::vector<std::unique_ptr<QuietPair>> pairs;
    std::vector<long> counted;   // each pair's count at the end of the last block
};

// Both kinds' fleets of n pairs, started a pair of each in turn so that
// neither kind's processes all come first, then at period 10 ms.
void start_fleets(Fleet (&fleets)[2], int n)
{
    for (int i = 0; i < n; i++)
        for (int k = 0; k < 2; k++)
            fleets[k].pairs.push_back(std::make_unique<QuietPair>(*KINDS[k]));
    for (int k = 0; k < 2; k++) {
        for (auto &p : fleets[k].pairs)
            if (!p->started(10000))
                throw std::runtime_error(std::string(KINDS[k]->name) + " pair did not start");
        for (auto &p : fleets[k].pairs)
            put(p->control.in, std::string(SHORTEN_TO_FAST, 'r'));
        fleets[k].counted.assign(fleets[k].pairs.size(), 0);
    }
}

// Each pair's CPU, both programs, read one after the other.
std::vector<long long> cpu_of_fleet(const Fleet &fleet)
{
    std::vector<long long> cpu;
    for (const auto &p : fleet.pairs)
        cpu.push_back(cpu_ns(p->alarm.pid) + cpu_ns(p->control.pid));
    return cpu;
}

// Enables every pair of the fleet for `seconds`, then disables it again.
// The CPU is read before the first key and after the last: reading /proc
// for every thread takes the bench tens of milliseconds of CPU, which on
// two cores would be taken from the pairs it measures.
Block run_block(Fleet &fleet, double seconds)
{
    auto &pairs = fleet.pairs;
    const size_t count = pairs.size();
    std::vector<long long> enabled(count), disabled(count);
    const std::vector<long long> cpu0 = cpu_of_fleet(fleet);
    for (size_t i = 0; i < count; i++) {
        enabled[i] = now_ns();
        put(pairs[i]->control.in, 'e');
    }
    sleep_us((enabled[0] + static_cast<long long>(seconds * 1e9) - now_ns()) / 1000);
    for (size_t i = 0; i < count; i++) {
        disabled[i] = now_ns();
        put(pairs[i]->control.in, 'd');
    }
    const std::vector<long long> cpu1 = cpu_of_fleet(fleet);
    sleep_us((disabled.back() + 100000000LL - now_ns()) / 1000);   // every event sent reaches its status line
    Block block;
    for (size_t i = 0; i < count; i++) {
        const long now = pairs[i]->counter();
        PairResult r;
        r.counted = static_cast<double>(now - fleet.counted[i]);
        fleet.counted[i] = now;
        const double window_ns = static_cast<double>(disabled[i] - enabled[i]);
        r.ideal = window_ns / 1e6 / FAST_PERIOD_MS + 1;
        r.cpu_pct = 100.0 * static_cast<double>(cpu1[i] - cpu0[i]) / window_ns;
        const double events_per_s = r.counted / (window_ns / 1e9);
        r.cpu_per_event_us = events_per_s > 0 ? r.cpu_pct / 100.0 * 1e6 / events_per_s : 0;
        block.push_back(r);
    }
    return block;
}

struct Totals {
    long sent = 0;      // from the alarm programs' logs
    long counted = 0;   // from the last status lines
};

// Ends every pair with the key "q" and counts what was sent and shown.
Totals end_fleet(Fleet &fleet)
{
    std::vector<Child *> all;
    for (auto &p : fleet.pairs) {
        put(p->control.in, 'q');
        all.push_back(&p->alarm);
        all.push_back(&p->control);
    }
    std::vector<long long> ended;
    wait_all(all, 10000, ended);
    Totals t;
    for (auto &p : fleet.pairs) {
        t.sent += p->sent();
        t.counted += p->counter();
    }
    return t;
}

struct Rung {
    int pairs;
    std::vector<Block> blocks[2];   // [kind]
    Totals totals[2];
};

std::vector<PairResult> all_of(const std::vector<Block> &blocks)
{
    std::vector<PairResult> all;
    for (const Block &b : blocks)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

double pct_of_ideal(const std::vector<PairResult> &pairs)
{
    double counted = 0, ideal = 0;
    for (const PairResult &p : pairs) {
        counted += p.counted;
        ideal += p.ideal;
    }
    return ideal > 0 ? 100.0 * counted / ideal : 0;
}

// A kind's mean CPU per event over every pair of every block of a rung.
double mean_cost_per_event_us(const std::vector<Block> &blocks)
{
    const auto all = all_of(blocks);
    double sum = 0;
    for (const PairResult &p : all)
        sum += p.cpu_per_event_us;
    return all.empty() ? 0 : sum / static_cast<double>(all.size());
}

// A rung's share of ideal events for a kind: the median over its blocks
// (those in `which`), so that one block in which other work took the
// machine does not decide the rung; the table shows the pooled share too.
double median_share(const std::vector<Block> &blocks, const std::vector<size_t> &which)
{
    std::vector<double> shares;
    for (size_t w : which)
        if (w < blocks.size())
            shares.push_back(pct_of_ideal(blocks[w]));
    if (shares.empty())
        return 0;
    std::sort(shares.begin(), shares.end());
    const size_t n = shares.size();
    return n % 2 ? shares[n / 2] : (shares[n / 2 - 1] + shares[n / 2]) / 2;
}

double median_share(const std::vector<Block> &blocks)
{
    std::vector<size_t> every(blocks.size());
    for (size_t i = 0; i < every.size(); i++)
        every[i] = i;
    return median_share(blocks, every);
}

long lost_of(const Rung &r, int k)
{
    return r.totals[k].sent - r.totals[k].counted;
}

bool held_at(const Rung &r, int k, double pct)
{
    return pct >= IDEAL_PCT && lost_of(r, k) == 0;
}

// The largest rung (rungs sorted by size) a kind held at, or -1; `pct`
// gives a rung's share of ideal events for the kind.
long largest_held(const std::vector<Rung> &rungs, int k, const std::function<double(size_t)> &pct)
{
    long best = -1;
    for (size_t r = 0; r < rungs.size(); r++)
        if (held_at(rungs[r], k, pct(r)))
            best = static_cast<long>(r);
    return best;
}

// The closest non-increasing sequence to `shares` (pool adjacent
// violators): more pairs never make a kind's share truly larger, so a rung
// above its neighbour below is noise, shared out between them.
std::vector<double> non_increasing_fit(const std::vector<double> &shares)
{
    std::vector<std::pair<double, size_t>> pools;   // sum, rungs
    for (double v : shares) {
        pools.push_back({v, 1});
        while (pools.size() > 1) {
            const auto &below = pools[pools.size() - 2], &top = pools.back();
            if (below.first / static_cast<double>(below.second) >= top.first / static_cast<double>(top.second))
                break;
            pools[pools.size() - 2] = {below.first + top.first, below.second + top.second};
            pools.pop_back();
        }
    }
    std::vector<double> fit;
    for (const auto &pool : pools)
        fit.insert(fit.end(), pool.second, pool.first / static_cast<double>(pool.second));
    return fit;
}

// Where a kind's share of ideal events crosses 99 %, from its shares at the
// rungs (sorted by size) fitted to fall with the pairs: between the largest
// rung it held at and the next one up, interpolated; that rung itself when
// it is the top one or events were lost above it; 0 when it held at none.
double crossing(const std::vector<Rung> &rungs, int k, const std::vector<double> &shares)
{
    const std::vector<double> fit = non_increasing_fit(shares);
    const long best = largest_held(rungs, k, [&](size_t r) { return fit[r]; });
    if (best < 0)
        return 0;
    const size_t r = static_cast<size_t>(best);
    const double n = rungs[r].pairs;
    if (r + 1 == rungs.size() || lost_of(rungs[r + 1], k) != 0)
        return n;
    const double p = fit[r], above = fit[r + 1];
    if (above >= p)
        return n;
    return n + (p - IDEAL_PCT) / (p - above) * (rungs[r + 1].pairs - n);
}

int ladder_knee(const std::vector<Rung> &rungs, int k)
{
    const long best = largest_held(rungs, k, [&](size_t r) { return median_share(rungs[r].blocks[k]); });
    return best < 0 ? 0 : rungs[static_cast<size_t>(best)].pairs;
}

bool missed(const Rung &r, int k)
{
    return !held_at(r, k, median_share(r.blocks[k]));
}

// 95 % interval of the ratio of the crossings, drawing blocks at each rung;
// block i of both kinds is drawn together, since they ran one after the
// other.
Interval knee_interval(const std::vector<Rung> &rungs)
{
    std::mt19937 draw(20261222);
    std::vector<double> ratios;
    for (int d = 0; d < 1000; d++) {
        std::vector<double> shares[2] = {std::vector<double>(rungs.size()), std::vector<double>(rungs.size())};
        for (size_t r = 0; r < rungs.size(); r++) {
            const size_t n = std::max(rungs[r].blocks[0].size(), rungs[r].blocks[1].size());
            std::uniform_int_distribution<size_t> pick(0, n - 1);
            std::vector<size_t> which(n);
            for (size_t &w : which)
                w = pick(draw);
            for (size_t k = 0; k < 2; k++)
                shares[k][r] = median_share(rungs[r].blocks[k], which);
        }
        const double f = crossing(rungs, 1, shares[1]);
        if (f > 0)
            ratios.push_back(crossing(rungs, 0, shares[0]) / f);
    }
    if (ratios.empty())
        return {};
    return {percentile(ratios, 2.5), percentile(ratios, 97.5)};
}

std::string fixed(double v, const char *format)
{
    char buf[32];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

Cells rung_cells(const std::vector<Rung> &rungs)
{
    Cells cells = {{"pairs", "kind", "blocks", "% of ideal, median block", "% of ideal", "worst pair %", "sent",
                    "counted", "lost", "CPU/pair % core", "CPU/event µs"}};
    for (const Rung &r : rungs)
        for (int k = 0; k < 2; k++) {
            const auto all = all_of(r.blocks[k]);
            double worst = 100, cpu = 0;
            for (const PairResult &p : all) {
                worst = std::min(worst, 100.0 * p.counted / p.ideal);
                cpu += p.cpu_pct;
            }
            const double n = static_cast<double>(all.size());
            cells.push_back({std::to_string(r.pairs), KINDS[k]->name, std::to_string(r.blocks[k].size()),
                             fixed(median_share(r.blocks[k]), "%.2f"), fixed(pct_of_ideal(all), "%.2f"), fixed(worst, "%.2f"), std::to_string(r.totals[k].sent),
                             std::to_string(r.totals[k].counted), std::to_string(lost_of(r, k)),
                             fixed(cpu / n, "%.3f"), fixed(mean_cost_per_event_us(r.blocks[k]), "%.2f")});
        }
    return cells;
}

// Every block's share of ideal events, in the order the blocks ran.
Cells block_cells(const std::vector<Rung> &rungs)
{
    Cells cells = {{"pairs", "kind", "block", "% of ideal"}};
    for (const Rung &r : rungs)
        for (int k = 0; k < 2; k++)
            for (size_t b = 0; b < r.blocks[k].size(); b++)
                cells.push_back({std::to_string(r.pairs), KINDS[k]->name, std::to_string(b),
                                 fixed(pct_of_ideal(r.blocks[k][b]), "%.3f")});
    return cells;
}

void plot_knee(const std::string &out, const std::string &tag, const std::string &label, const Cells &cells)
{
    for (int k = 0; k < 2; k++) {
        std::string text;
        for (size_t l = 1; l < cells.size(); l++)
            if (cells[l][1] == KINDS[k]->name)
                text += cells[l][0] + " " + cells[l][3] + " " + cells[l][10] + "\n";
        qt::write_whole_file(out + "/data/" + tag + "_" + KINDS[k]->name + ".txt", text);
    }
    const std::string base = out + "/data/" + tag + "_";
    const std::string script =
        "set multiplot layout 1,2 title 'real pairs at 10 ms, " + label + "'\nset grid\nset key bottom left\n"
        "set logscale x\nset xlabel 'pairs at once'\n"
        "set ylabel '% of ideal events, median block'\nset title 'events of ideal (knee: largest rung >= 99 %)'\n"
        "plot '" + base + "qox.txt' using 1:2 with linespoints lw 2 title 'qox', '" + base +
        "floor.txt' using 1:2 with linespoints lw 2 title 'floor', 99 with lines dt 2 title '99 %'\n"
        "set key top left\nset ylabel 'CPU per event, both programs (us)'\nset title 'cost per event'\n"
        "plot '" + base + "qox.txt' using 1:3 with linespoints lw 2 title 'qox', '" + base +
        "floor.txt' using 1:3 with linespoints lw 2 title 'floor'\nunset multiplot\n";
    plot(out + "/" + tag + ".png", script, "1400,520");
}

std::string join(const std::string &label, const std::string &text)
{
    return label.empty() ? text : label + ": " + text;
}

// CPU per event of both programs, over every rung both kinds held, a rung a
// unit of the bootstrap: each rung starts fleets of its own, and where a
// fleet's processes land moves its cost by up to a tenth for the whole
// rung (the floor run against itself on two cores gave 1.12 and 0.92), which
// blocks within one rung cannot show.
void cost_per_event_row(const std::vector<Rung> &rungs, const std::string &label, Report &rep)
{
    Blocks per_event[2];
    for (const Rung &r : rungs) {
        if (missed(r, 0) || missed(r, 1))
            continue;
        for (int k = 0; k < 2; k++)
            per_event[k].push_back({mean_cost_per_event_us(r.blocks[k])});
    }
    if (per_event[0].empty())
        return;
    rep.compare(join(label, "scale: CPU per event, both programs, the " + std::to_string(per_event[0].size()) +
                                " rungs both held"),
                "µs", per_event[0], per_event[1], Stat::Mean, Goal::RatioAtMost, CPU_GOAL, "≤ 1.25× floor");
}

// Both kinds at n pairs, `blocks` blocks each, taken in turn.
Rung run_rung(const Settings &s, int n, int blocks, size_t order)
{
    Rung rung;
    rung.pairs = n;
    Fleet fleets[2];
    start_fleets(fleets, n);
    // Let the 408 ms sleep that was under way end, so every later one is 10 ms.
    sleep_us((START_PERIOD_MS + 50) * 1000LL);
    for (size_t b = 0; b < static_cast<size_t>(blocks); b++)
        for (int turn = 0; turn < 2; turn++) {
            const int k = static_cast<int>((b + order + static_cast<size_t>(turn)) % 2);
            rung.blocks[k].push_back(run_block(fleets[k], s.preset.scale_s));
        }
    for (int k = 0; k < 2; k++)
        rung.totals[k] = end_fleet(fleets[k]);
    return rung;
}

bool room_for(int n, const std::string &label, Report &rep)
{
    // Both kinds' pairs are up at once.
    if (2L * n + 64 <= raise_fd_limit() && tasks_left() >= 2L * n * THREADS_PER_PAIR + 2000)
        return true;
    rep.note(join(label, "scale: no rung of " + std::to_string(n) + " pairs, for want of descriptors or threads"));
    return false;
}

void announce(const Settings &s, const std::string &label, int n, int blocks)
{
    char what[120];
    snprintf(what, sizeof what, "scale: %d pairs of each kind, %d blocks of %.1f s each", n, blocks, s.preset.scale_s);
    progress(join(label, what));
}

}  // namespace

void knee_rows(const Settings &s, const std::vector<int> &ladder, const std::string &label, const std::string &tag,
               Report &rep)
{
    // Up the ladder until both kinds miss at one rung; both kinds run at
    // every rung, so each has the other's idle pairs beside it throughout.
    std::vector<Rung> rungs;
    int held = 0, both_missed = 0;   // the step where the ladder ended
    for (size_t r = 0; r < ladder.size(); r++) {
        const int n = ladder[r];
        if (!room_for(n, label, rep))
            break;
        announce(s, label, n, s.preset.scale_blocks);
        rungs.push_back(run_rung(s, n, s.preset.scale_blocks, r));
        if (missed(rungs.back(), 0) && missed(rungs.back(), 1)) {
            both_missed = n;
            break;
        }
        held = n;
    }
    // Then that step is halved: a new rung in its middle, and on to the
    // half where both missed. These rungs bracket the crossing, where a
    // share's noise moves the knee most, so they run half as many blocks
    // again.
    const int near_blocks = s.preset.scale_blocks * 3 / 2;
    for (int h = 0; h < s.preset.halvings && both_missed > 0; h++) {
        const int n = (held + both_missed) / 10 * 5;   // the middle, to a multiple of 5
        if (n <= held || n >= both_missed)
            break;
        announce(s, label, n, near_blocks);
        rungs.push_back(run_rung(s, n, near_blocks, rungs.size()));
        if (missed(rungs.back(), 0) && missed(rungs.back(), 1))
            both_missed = n;
        else
            held = n;
    }
    std::sort(rungs.begin(), rungs.end(), [](const Rung &a, const Rung &b) { return a.pairs < b.pairs; });
    if (rungs.empty())
        return;
    std::vector<double> shares[2];
    for (const Rung &r : rungs)
        for (int k = 0; k < 2; k++)
            shares[k].push_back(median_share(r.blocks[k]));
    const double knee_q = crossing(rungs, 0, shares[0]);
    const double knee_f = crossing(rungs, 1, shares[1]);
    const std::string top = both_missed == 0 ? " (held to the top of the ladder)" : "";
    rep.add(join(label, "scale knee, pairs with ≥ 99 % of ideal, none lost (at the crossing)" + top), "pairs",
            knee_q, knee_f, Goal::RatioAtLeast, KNEE_GOAL, "≥ 0.95× floor", knee_interval(rungs),
            static_cast<size_t>(s.preset.scale_blocks));
    rep.add(join(label, "scale knee on the ladder"), "pairs", ladder_knee(rungs, 0), ladder_knee(rungs, 1), Goal::None,
            0, "-");
    long lost[2] = {0, 0};
    for (const Rung &r : rungs)
        for (int k = 0; k < 2; k++)
            lost[k] += lost_of(r, k);
    rep.add(join(label, "scale: events lost, every rung"), "", static_cast<double>(lost[0]),
            static_cast<double>(lost[1]), Goal::AtMost, 0, "0",
            {static_cast<double>(lost[0]), static_cast<double>(lost[0])});
    // CPU per pair at the first rung, each block a unit of the bootstrap.
    Blocks cpu[2];
    for (int k = 0; k < 2; k++)
        for (const Block &block : rungs[0].blocks[k]) {
            cpu[k].emplace_back();
            for (const PairResult &p : block)
                cpu[k].back().push_back(p.cpu_pct);
        }
    rep.compare(join(label, "scale: CPU per pair at " + std::to_string(rungs[0].pairs) + " pairs"), "% core", cpu[0],
                cpu[1], Stat::Mean, Goal::None, 0, "-");
    cost_per_event_row(rungs, label, rep);
    const Cells cells = rung_cells(rungs);
    qt::write_whole_file(s.out + "/" + tag + ".csv", render_csv(cells));
    qt::write_whole_file(s.out + "/data/" + tag + "_blocks.csv", render_csv(block_cells(rungs)));
    char title[160];
    snprintf(title, sizeof title, "real pairs at 10 ms, %.1f s a block, the kinds in turn", s.preset.scale_s);
    rep.tables.push_back({join(label, title), cells});
    plot_knee(s.out, tag, label.empty() ? "all cores" : label, cells);
}

void figure_scale(const Settings &s, Report &rep)
{
    knee_rows(s, s.preset.ladder, "", "scale", rep);
    rep.note("scale: real pairs, qox-ctrl's keys from a pipe and its status line into a file; counted = the "
             "last status line's count, sent = the alarm program's DEBUG lines less the one for the start "
             "event, lost = sent - counted; ideal = 1 + the time from the key \"e\" to the key \"d\" over the "
             "period. The ladder ends at the first rung where both kinds miss, and that step is halved. A kind's knee "
             "on the ladder is the largest rung it held at, judged by the median of its blocks' shares; the goal is judged "
             "where that share, fitted to fall as the pairs grow, crosses 99 %, interpolated between the rungs on either "
             "side: even halved, rungs are further apart than the 5 % of the goal. CPU per event is judged over the "
             "rungs both kinds held, each rung a unit of the bootstrap, since each rung has fleets of its own. The knee's "
             "interval resamples blocks within each rung, not fleets, so it leaves out how one fleet fares for a whole "
             "rung: run --floor-twice to see how far apart two identical programs come");
}

}  // namespace qb
