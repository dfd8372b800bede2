// Scale: real pairs of both kinds at period 10 ms, in rounds of fleets
// (fleets.h). A ladder of pair counts finds the knee: the most pairs whose
// share of the ideal events stays at the threshold, none lost. Where a
// fleet's processes land and how its ticks fall in phase move its share for
// as long as it runs, so the rungs on either side of a kind's crossing get
// several rounds, and the knee's interval draws fleets first and blocks
// within them second. bench/README.md has the method.
#include "figures.h"
#include "fleets.h"
#include "ladder.h"
#include "render.h"
#include "rigs.h"

#include <algorithm>

namespace qb {

namespace {

// The goals. Each pair makes the floor's calls, so the knee, where the
// machine runs out of CPU, may fall at most 5 % short of the floor's, and a
// pair may cost a quarter more per event. No event is lost anywhere. The
// knee is read where the share of ideal events falls steeply (the
// threshold's reason is in bench/README.md); the 99 % crossing is shown
// beside it without a goal.
constexpr double KNEE_GOAL = 0.95;
constexpr double CPU_GOAL = 1.25;
constexpr double THRESHOLD_PCT = 95;
constexpr double SHALLOW_PCT = 99;
constexpr int THREADS_PER_PAIR = 8;
constexpr int LOWEST_RUNG = 10;

double pct_of_ideal(const Block &pairs)
{
    double counted = 0, ideal = 0;
    for (const PairResult &p : pairs) {
        counted += p.counted;
        ideal += p.ideal;
    }
    return ideal > 0 ? 100.0 * counted / ideal : 0;
}

// The draw of a rung that takes every fleet and every block once.
StratumDraw every_block(const Rung &r)
{
    StratumDraw all;
    for (size_t f = 0; f < r.fleets.size(); f++) {
        all.push_back({f, {}});
        for (size_t b = 0; b < r.fleets[f].marked.size(); b++)
            all.back().blocks.push_back(b);
    }
    return all;
}

// A kind's share of ideal events at a rung: the mean of the drawn blocks'
// shares over the drawn fleets; marked blocks are left out when
// `unmarked_only`. NaN when no block is left. Near the crossing a rung's
// fleets fall into a group that holds and a group that sags by ten points
// or more, so a median jumps from one group to the other as a fleet or a
// block changes sides, and a kind's crossing with it; the mean moves by
// that block's share of the rung.
double rung_share(const Rung &r, int k, const StratumDraw &draw, bool unmarked_only)
{
    std::vector<double> shares;
    for (const FleetDraw &f : draw) {
        const Fleets &both = r.fleets[f.fleet];
        for (size_t b : f.blocks)
            if (!(unmarked_only && both.marked[b]))
                shares.push_back(pct_of_ideal(both.blocks[k][b]));
    }
    return shares.empty() ? NAN : mean(shares);
}

long lost_at(const Rung &r, int k)
{
    long lost = 0;
    for (const Fleets &both : r.fleets)
        lost += both.totals[k].sent - both.totals[k].counted;
    return lost;
}

// A kind's crossing of `threshold`, from the rungs' shares in `draws` (one
// per rung), fitted to fall as the pairs grow. Rungs without a share (all
// blocks marked) are left out.
double knee_of(const std::vector<Rung> &rungs, int k, const std::vector<StratumDraw> &draws, bool unmarked_only,
               double threshold)
{
    std::vector<double> pairs, shares;
    std::vector<bool> lost;
    for (size_t r = 0; r < rungs.size(); r++) {
        const double share = rung_share(rungs[r], k, draws[r], unmarked_only);
        if (std::isnan(share))
            continue;
        pairs.push_back(rungs[r].pairs);
        shares.push_back(share);
        lost.push_back(lost_at(rungs[r], k) != 0);
    }
    return crossing(pairs, non_increasing_fit(shares), lost, threshold);
}

std::vector<StratumDraw> every_draw(const std::vector<Rung> &rungs)
{
    std::vector<StratumDraw> draws;
    for (const Rung &r : rungs)
        draws.push_back(every_block(r));
    return draws;
}

bool held(const Rung &r, int k)
{
    return rung_share(r, k, every_block(r), false) >= THRESHOLD_PCT && lost_at(r, k) == 0;
}

// The largest rung a kind held at, judged by its mean block; 0 for none.
int ladder_knee(const std::vector<Rung> &rungs, int k)
{
    int best = 0;
    for (const Rung &r : rungs)
        if (held(r, k))
            best = r.pairs;
    return best;
}

// 95 % interval of the ratio of the crossings, fleets drawn first at each
// rung and blocks within them second; round f of both kinds is drawn
// together, since their blocks ran in turn, and so is round f of every rung
// that got the most fleets, since those rounds ran one after another (a
// rung that joined the bracket in a later pass ran its first rounds alone,
// and a joint draw pairs those with the others' rounds at random, as
// drawing apart would).
Interval knee_interval(const std::vector<Rung> &rungs, bool unmarked_only, double threshold)
{
    std::vector<std::vector<size_t>> shape;
    size_t most = 0;
    for (const Rung &r : rungs) {
        shape.emplace_back();
        for (const Fleets &both : r.fleets)
            shape.back().push_back(both.marked.size());
        most = std::max(most, r.fleets.size());
    }
    std::vector<bool> in_rounds;
    for (const Rung &r : rungs)
        in_rounds.push_back(most > 1 && r.fleets.size() == most);
    return bootstrap(shape, in_rounds, [&](const std::vector<StratumDraw> &draws) {
        const double f = knee_of(rungs, 1, draws, unmarked_only, threshold);
        return f > 0 ? knee_of(rungs, 0, draws, unmarked_only, threshold) / f : NAN;
    });
}

std::string fixed(double v, const char *format)
{
    char buf[32];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::vector<PairResult> all_of(const Rung &r, int k)
{
    std::vector<PairResult> all;
    for (const Fleets &both : r.fleets)
        for (const Block &b : both.blocks[k])
            all.insert(all.end(), b.begin(), b.end());
    return all;
}

// A kind's mean CPU per event over every pair of every block given.
double mean_cost_per_event_us(const std::vector<Block> &blocks)
{
    std::vector<double> costs;
    for (const Block &b : blocks)
        for (const PairResult &p : b)
            costs.push_back(p.cpu_per_event_us);
    return mean(costs);
}

Cells rung_cells(const std::vector<Rung> &rungs)
{
    Cells cells = {{"pairs", "kind", "fleets", "blocks", "marked", "% of ideal, mean block", "% of ideal",
                    "worst pair %", "sent", "counted", "lost", "CPU/pair % core", "CPU/event µs"}};
    for (const Rung &r : rungs)
        for (int k = 0; k < 2; k++) {
            const auto all = all_of(r, k);
            double worst = 100, cpu = 0;
            for (const PairResult &p : all) {
                worst = std::min(worst, 100.0 * p.counted / p.ideal);
                cpu += p.cpu_pct;
            }
            Totals t;
            std::vector<Block> blocks;
            size_t marked = 0;
            for (const Fleets &both : r.fleets) {
                t.sent += both.totals[k].sent;
                t.counted += both.totals[k].counted;
                blocks.insert(blocks.end(), both.blocks[k].begin(), both.blocks[k].end());
                marked += static_cast<size_t>(std::count(both.marked.begin(), both.marked.end(), true));
            }
            cells.push_back({std::to_string(r.pairs), KINDS[k]->name, std::to_string(r.fleets.size()),
                             std::to_string(blocks.size()), std::to_string(marked),
                             fixed(rung_share(r, k, every_block(r), false), "%.2f"),
                             fixed(pct_of_ideal(all), "%.2f"),
                             fixed(worst, "%.2f"), std::to_string(t.sent), std::to_string(t.counted),
                             std::to_string(lost_at(r, k)), fixed(cpu / static_cast<double>(all.size()), "%.3f"),
                             fixed(mean_cost_per_event_us(blocks), "%.2f")});
        }
    return cells;
}

// Every block's share of ideal events, in the order the blocks ran.
Cells block_cells(const std::vector<Rung> &rungs)
{
    Cells cells = {{"pairs", "kind", "fleet", "block", "% of ideal", "marked"}};
    for (const Rung &r : rungs)
        for (size_t f = 0; f < r.fleets.size(); f++)
            for (int k = 0; k < 2; k++)
                for (size_t b = 0; b < r.fleets[f].blocks[k].size(); b++)
                    cells.push_back({std::to_string(r.pairs), KINDS[k]->name, std::to_string(f), std::to_string(b),
                                     fixed(pct_of_ideal(r.fleets[f].blocks[k][b]), "%.3f"),
                                     r.fleets[f].marked[b] ? "1" : "0"});
    return cells;
}

void plot_knee(const std::string &out, const std::string &tag, const std::string &label, const Cells &cells)
{
    for (int k = 0; k < 2; k++) {
        std::string text;
        for (size_t l = 1; l < cells.size(); l++)
            if (cells[l][1] == KINDS[k]->name)
                text += cells[l][0] + " " + cells[l][5] + " " + cells[l][12] + "\n";
        qt::write_whole_file(out + "/data/" + tag + "_" + KINDS[k]->name + ".txt", text);
    }
    const std::string base = out + "/data/" + tag + "_";
    const std::string line = fixed(THRESHOLD_PCT, "%.0f");
    const std::string script =
        "set multiplot layout 1,2 title 'real pairs at 10 ms, " + label + "'\nset grid\nset key bottom left\n"
        "set logscale x\nset xlabel 'pairs at once'\n"
        "set ylabel '% of ideal events, mean block'\nset title 'events of ideal (knee: crossing of " + line +
        " %)'\nplot '" + base + "qox.txt' using 1:2 with linespoints lw 2 title 'qox', '" + base +
        "floor.txt' using 1:2 with linespoints lw 2 title 'floor', " + line + " with lines dt 2 title '" + line +
        " %', 99 with lines dt 3 title '99 %'\n"
        "set key top left\nset ylabel 'CPU per event, both programs (us)'\nset title 'cost per event'\n"
        "plot '" + base + "qox.txt' using 1:3 with linespoints lw 2 title 'qox', '" + base +
        "floor.txt' using 1:3 with linespoints lw 2 title 'floor'\nunset multiplot\n";
    plot(out + "/" + tag + ".png", script, "1400,520");
}

std::string join(const std::string &label, const std::string &text)
{
    return label.empty() ? text : label + ": " + text;
}

// CPU per event of both programs over every fleet at the rungs both kinds
// held, a fleet of each kind a unit of the bootstrap: where a fleet's processes land
// moves its cost for as long as it runs, which its blocks cannot show.
void cost_per_event_row(const std::vector<Rung> &rungs, const std::string &label, Report &rep)
{
    Blocks per_event[2];
    std::vector<bool> marked;
    size_t held_rungs = 0;
    for (const Rung &r : rungs) {
        if (!held(r, 0) || !held(r, 1))
            continue;
        held_rungs++;
        for (const Fleets &both : r.fleets) {
            for (int k = 0; k < 2; k++)
                per_event[k].push_back({mean_cost_per_event_us(both.blocks[k])});
            marked.push_back(std::find(both.marked.begin(), both.marked.end(), true) != both.marked.end());
        }
    }
    if (per_event[0].empty())
        return;
    rep.compare(join(label, "scale: CPU per event, both programs, the " + std::to_string(held_rungs) +
                                " rungs both held"),
                "µs", per_event[0], per_event[1], Stat::Mean, Goal::RatioAtMost, CPU_GOAL, "≤ 1.25× floor", marked);
}

// What every round of one ladder shares.
struct Climb {
    const Settings &s;
    const CoreSets &sets;
    size_t bracket_rounds;   // at each rung around a crossing
    const std::string &label;
    size_t rounds_run = 0;   // at every rung so far, for the order of the kinds
};

bool room_for(int n, const Climb &c, Report &rep)
{
    // Both kinds' pairs are up at once, on every set of cores.
    const long pairs = 2L * n * static_cast<long>(c.sets.size());
    if (pairs + 64 <= raise_fd_limit() && tasks_left() >= pairs * THREADS_PER_PAIR + 2000)
        return true;
    rep.note(join(c.label, "scale: no rung of " + std::to_string(n) + " pairs, for want of descriptors or threads"));
    return false;
}

void add_round(Climb &c, Rung &r, int blocks)
{
    const std::string where =
        c.sets.size() > 1 ? " on each of " + std::to_string(c.sets.size()) + " sets of cores" : "";
    char what[160];
    snprintf(what, sizeof what, "scale: %d pairs of each kind%s, round %zu, %d blocks of %.1f s each", r.pairs,
             where.c_str(), r.rounds + 1, blocks, c.s.preset.scale_s);
    progress(join(c.label, what));
    run_round(c.s, c.sets, r, blocks, c.rounds_run++);
}

bool both_missed(const Rung &r)
{
    return !held(r, 0) && !held(r, 1);
}

void sort_rungs(std::vector<Rung> &rungs)
{
    std::sort(rungs.begin(), rungs.end(), [](const Rung &a, const Rung &b) { return a.pairs < b.pairs; });
}

// Up the ladder until both kinds miss at one rung, lower first while both
// miss the lowest; then the step where it ended is halved.
std::vector<Rung> climb(Climb &c, const std::vector<int> &ladder, Report &rep)
{
    std::vector<Rung> rungs;
    const int blocks = c.s.preset.scale_blocks;
    int held_n = 0, missed_n = 0;
    for (int n : ladder) {
        if (!room_for(n, c, rep))
            break;
        rungs.push_back(rung_of(n));
        add_round(c, rungs.back(), blocks);
        if (both_missed(rungs.back())) {
            missed_n = n;
            break;
        }
        held_n = n;
    }
    for (int n = missed_n / 3 / 5 * 5; held_n == 0 && missed_n > 0 && n >= LOWEST_RUNG; n = n / 3 / 5 * 5) {
        rungs.push_back(rung_of(n));
        add_round(c, rungs.back(), blocks);
        if (!both_missed(rungs.back()))
            held_n = n;
        else
            missed_n = n;
    }
    for (int h = 0; h < c.s.preset.halvings && missed_n > 0 && held_n > 0; h++) {
        const int n = (held_n + missed_n) / 10 * 5;   // the middle, to a multiple of 5
        if (n <= held_n || n >= missed_n)
            break;
        rungs.push_back(rung_of(n));
        add_round(c, rungs.back(), blocks);
        if (both_missed(rungs.back()))
            missed_n = n;
        else
            held_n = n;
    }
    sort_rungs(rungs);
    return rungs;
}

// The ladder as the choice of rungs sees it: each rung's mean share of
// every block.
std::vector<RungShares> shares_of(const std::vector<Rung> &rungs)
{
    std::vector<RungShares> shares;
    for (const Rung &r : rungs) {
        shares.push_back({r.pairs, {}, {}, r.rounds});
        for (int k = 0; k < 2; k++) {
            shares.back().share[k] = rung_share(r, k, every_block(r), false);
            shares.back().lost[k] = lost_at(r, k) != 0;
        }
    }
    return shares;
}

// Fresh fleets at the rungs that bracket a kind's crossing.
void run_fleets_near_crossings(Climb &c, std::vector<Rung> &rungs)
{
    const Ladder ladder = {
        [&] { return shares_of(rungs); },
        [&](int pairs) {
            auto r = std::find_if(rungs.begin(), rungs.end(), [&](const Rung &x) { return x.pairs == pairs; });
            if (r == rungs.end()) {
                rungs.push_back(rung_of(pairs));
                r = rungs.end() - 1;
            }
            add_round(c, *r, c.s.preset.scale_blocks);
            sort_rungs(rungs);
        },
    };
    add_fleets_near_crossings(ladder, c.bracket_rounds, c.s.preset.narrowings, THRESHOLD_PCT);
}

void knee_row(const Settings &s, const std::vector<Rung> &rungs, const std::string &label, Report &rep)
{
    const std::vector<StratumDraw> all = every_draw(rungs);
    const double knee[2] = {knee_of(rungs, 0, all, false, THRESHOLD_PCT), knee_of(rungs, 1, all, false, THRESHOLD_PCT)};
    const std::string line = fixed(THRESHOLD_PCT, "%.0f");
    if (knee[0] == 0 && knee[1] == 0) {
        rep.add(join(label, "scale knee: neither kind held " + line + " % of ideal at " +
                                std::to_string(rungs.front().pairs) + " pairs, the lowest rung"),
                "pairs", 0, 0, Goal::None, 0, "-");
        return;
    }
    const bool judged = s.preset.judge_knees;
    size_t units = 0, marked = 0;
    for (const Rung &r : rungs)
        for (const Fleets &both : r.fleets) {
            units += both.marked.size();
            marked += static_cast<size_t>(std::count(both.marked.begin(), both.marked.end(), true));
        }
    Row &row = rep.add(join(label, "scale knee, pairs with ≥ " + line + " % of ideal, none lost (at the crossing)"),
                       "pairs", knee[0], knee[1], judged ? Goal::RatioAtLeast : Goal::None, KNEE_GOAL,
                       judged ? "≥ 0.95× floor" : "-", judged ? knee_interval(rungs, false, THRESHOLD_PCT) : Interval{},
                       units);
    row.marked = marked;
    if (judged && marked > 0)
        row.unmarked = knee_interval(rungs, true, THRESHOLD_PCT);
    const double shallow[2] = {knee_of(rungs, 0, all, false, SHALLOW_PCT), knee_of(rungs, 1, all, false, SHALLOW_PCT)};
    rep.add(join(label, shallow[0] == 0 && shallow[1] == 0
                            ? "scale knee at 99 % of ideal: neither kind held it at " +
                                  std::to_string(rungs.front().pairs) + " pairs, the lowest rung"
                            : std::string("scale knee at 99 % of ideal (at the crossing)")),
            "pairs", shallow[0], shallow[1], Goal::None, 0, "-");
    rep.add(join(label, "scale knee on the ladder (≥ " + line + " %, mean block)"), "pairs", ladder_knee(rungs, 0),
            ladder_knee(rungs, 1), Goal::None, 0, "-");
}

}  // namespace

void knee_rows(const Settings &s, const std::vector<int> &ladder, const CoreSets &sets, size_t rounds,
               const std::string &label, const std::string &tag, Report &rep)
{
    Climb c = {s, sets, rounds, label};
    std::vector<Rung> rungs = climb(c, ladder, rep);
    if (rungs.empty())
        return;
    run_fleets_near_crossings(c, rungs);
    rep.loads.push_back({join(label, "scale"), {}});
    for (const Rung &r : rungs)
        rep.loads.back().second.insert(rep.loads.back().second.end(), r.loads.begin(), r.loads.end());
    knee_row(s, rungs, label, rep);
    long lost[2] = {0, 0};
    for (const Rung &r : rungs)
        for (int k = 0; k < 2; k++)
            lost[k] += lost_at(r, k);
    rep.add(join(label, "scale: events lost, every rung"), "", static_cast<double>(lost[0]),
            static_cast<double>(lost[1]), Goal::AtMost, 0, "0",
            {static_cast<double>(lost[0]), static_cast<double>(lost[0])});
    // CPU per pair at the first rung, each block a unit of the bootstrap.
    Blocks cpu[2];
    std::vector<bool> marked;
    for (const Fleets &both : rungs[0].fleets)
        for (size_t b = 0; b < both.marked.size(); b++) {
            for (int k = 0; k < 2; k++) {
                cpu[k].emplace_back();
                for (const PairResult &p : both.blocks[k][b])
                    cpu[k].back().push_back(p.cpu_pct);
            }
            marked.push_back(both.marked[b]);
        }
    rep.compare(join(label, "scale: CPU per pair at " + std::to_string(rungs[0].pairs) + " pairs"), "% core", cpu[0],
                cpu[1], Stat::Mean, Goal::None, 0, "-", marked);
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
    knee_rows(s, s.preset.ladder, {{}}, static_cast<size_t>(s.preset.fleets), "", "scale", rep);
    rep.note("scale: real pairs at 10 ms, counted from qox-ctrl's last status line, sent from qox-alrm's log; "
             "the knee, its threshold, its fleets and their bootstrap: bench/README.md" +
             std::string(s.preset.judge_knees ? "" : "; the knees are judged with --long only (bench/README.md, Calibration)"));
}

}  // namespace qb
