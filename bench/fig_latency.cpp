// Latency of the three paths a user waits on, against the floor: command ->
// event (alarm program), event -> redraw and key -> command (control
// program), and the user's shell loop for keys. Cold samples, the headline,
// come after at least 20 ms in which the measured program did nothing, as a
// key or a tick does; warm ones back to back.
#include "figures.h"
#include "render.h"
#include "rigs.h"

#include <memory>

namespace qb {

namespace {

// The goals: the programs make the floor's system calls, so their own code
// may add a quarter at the median and half in the tail (p90). The p99 is
// shown without a goal: on a shared machine it is set by preemptions from
// other work, and its interval spans tens of percent in a run of minutes.
constexpr double P50_GOAL = 1.25;
constexpr double P90_GOAL = 1.5;
constexpr int COLD_COPIES = 6;   // rigs of each sort, so a round of 20 ms holds several samples; even
// Warm samples go round copies of each rig too: one process of a kind can
// be slower than another of the same program for the whole run (where it
// landed), which its blocks cannot show; the floor against itself once
// came out 1.34× on one warm path with a single rig of each.
constexpr int WARM_COPIES = 4;   // even
constexpr int ANSWER_MS = 500;
// Warm samples follow each other after this pause, so that every thread of
// the program is back in its wait, as after any key a person types: an
// enable that comes while the alarm's sender is still busy with the last
// event goes out only with the next tick.
constexpr long long WARM_GAP_US = 500;

enum Path { CMD_EVENT, EVENT_REDRAW, KEY_COMMAND, PATHS };
const char *const PATH_NAMES[PATHS] = {"command -> event", "event -> redraw", "key -> command"};
const char *const PATH_FILES[PATHS] = {"command_event", "event_redraw", "key_command"};

struct Latencies {
    Blocks us[PATHS][2];   // [path][qox, floor]
    Blocks shell_keys;     // key -> command through the shell loop
    long missed = 0;       // samples without an answer within ANSWER_MS
    BlockLoads loads;      // what other work took during each block
};

double micros(long long t0, long long t1)
{
    return t1 < 0 ? -1 : static_cast<double>(t1 - t0) / 1000.0;
}

double command_event(AlarmRig &rig)
{
    drain(rig.evt);
    const long long t0 = now_ns();
    put(rig.cmd, 'e');
    const long long t1 = wait_byte(rig.evt, 'x', ANSWER_MS);
    put(rig.cmd, 'd');
    return micros(t0, t1);
}

double event_redraw(ControlRig &rig)
{
    rig.alarms++;
    const long long t0 = now_ns();
    put(rig.evt, 'x');
    return micros(t0, rig.status.wait_counter(rig.alarms, ANSWER_MS));
}

double key_command(ControlRig &rig)
{
    const long drawn = rig.status.redraws;
    const long long t0 = now_ns();
    put(rig.proc.pty, 'e');
    const double us = micros(t0, wait_byte(rig.cmd, 'e', ANSWER_MS));
    // The redraw for the key, so the output thread is waiting again.
    rig.status.wait_redraws(drawn + 1, 200);
    drain(rig.cmd);
    return us;
}

double shell_key(ShellKeys &rig)
{
    const long long t0 = now_ns();
    put(rig.proc.pty, 'e');
    return micros(t0, wait_byte(rig.cmd, 'e', ANSWER_MS));
}

// Every rig a latency run samples; copies of each sort for each kind.
struct LatencyRigs {
    std::vector<std::unique_ptr<AlarmRig>> alarms[2];
    std::vector<std::unique_ptr<ControlRig>> events[2];
    std::vector<std::unique_ptr<ControlRig>> keys[2];
    std::vector<std::unique_ptr<ShellKeys>> shells;

    explicit LatencyRigs(int copies)
    {
        for (int c = 0; c < copies; c++) {
            for (int k = 0; k < 2; k++) {
                alarms[k].push_back(std::make_unique<AlarmRig>(KINDS[k]->alarm));
                events[k].push_back(std::make_unique<ControlRig>(KINDS[k]->control));
                keys[k].push_back(std::make_unique<ControlRig>(KINDS[k]->control));
            }
            shells.push_back(std::make_unique<ShellKeys>());
        }
    }
};

// One sample: `path` on copy c of kind k, or (k == 2) the shell loop.
struct Action {
    Path path;
    int k;
    size_t c;
    long long last_ns = 0;   // when this rig last did anything
};

double take(LatencyRigs &rigs, const Action &a)
{
    if (a.k == 2)
        return shell_key(*rigs.shells[a.c]);
    const size_t k = static_cast<size_t>(a.k);
    switch (a.path) {
    case CMD_EVENT: return command_event(*rigs.alarms[k][a.c]);
    case EVENT_REDRAW: return event_redraw(*rigs.events[k][a.c]);
    default: return key_command(*rigs.keys[k][a.c]);
    }
}

void store(Latencies &out, const Action &a, size_t block, double us)
{
    if (us < 0) {
        out.missed++;
        return;
    }
    Blocks &blocks = a.k == 2 ? out.shell_keys : out.us[a.path][a.k];
    if (blocks.size() <= block)
        blocks.resize(block + 1);
    blocks[block].push_back(us);
}

// A round's samples: the first half of the copies, each its paths with
// the kinds in turn and the shell loop; then the other half, the same
// backwards with the kinds swapped. Rounds go forwards and backwards in
// turn, so that each of qox's samples has, every other round, the place
// and the neighbours the floor's has in the next: the first sample of a
// round comes after the machine idled 20 ms and the one after it right on
// another's heels, and a sample runs beside what the one before left
// behind. With the kinds in the same order in every copy, the floor
// against itself came out 0.93-0.96 at the median of event -> redraw and
// 1.25-1.71 at the p99 of command -> event on two cores, run after run.
std::vector<Action> actions_of(int copies)
{
    std::vector<Action> half;
    for (size_t c = 0; c < static_cast<size_t>(copies / 2); c++) {
        for (Path p : {CMD_EVENT, EVENT_REDRAW, KEY_COMMAND})
            for (int k = 0; k < 2; k++)
                half.push_back({p, k, c});
        half.push_back({KEY_COMMAND, 2, c});
    }
    std::vector<Action> actions = half;
    for (auto a = half.rbegin(); a != half.rend(); ++a)
        actions.push_back({a->path, a->k == 2 ? 2 : 1 - a->k, static_cast<size_t>(copies) - 1 - a->c});
    return actions;
}

// One round of samples, in the order of `actions` or, every other round,
// backwards; kept in `block` of `out` unless `out` is null.
void take_round(LatencyRigs &rigs, std::vector<Action> &actions, int round, bool cold, Latencies *out, size_t block)
{
    for (size_t i = 0; i < actions.size(); i++) {
        Action &a = actions[round % 2 == 0 ? i : actions.size() - 1 - i];
        if (cold)
            wait_until_cold(a.last_ns);
        const double us = take(rigs, a);
        a.last_ns = now_ns();
        if (out)
            store(*out, a, block, us);
        if (!cold)
            sleep_us(WARM_GAP_US);
    }
}

// `rounds` rounds over `blocks` blocks, each block with copies of every rig
// of its own: where a process lands moves its samples for as long as it
// runs, which blocks of the same processes cannot show (with one set of
// copies for the whole run, the floor against itself came out 0.86-1.28
// from run to run, each interval ±0.02-0.08), so a block draws processes
// as well as time. A block's first round only wakes its new processes.
Latencies measure(int copies, int rounds, int blocks, bool cold)
{
    Latencies out;
    for (int b = 0; b < blocks; b++) {
        LatencyRigs rigs(copies);
        std::vector<Action> actions = actions_of(copies);
        const int first = b * rounds / blocks, last = (b + 1) * rounds / blocks;
        take_round(rigs, actions, first - 1, cold, nullptr, 0);
        for (int r = first; r < last; r++)
            take_round(rigs, actions, r, cold, &out, static_cast<size_t>(b));
        out.loads.block_done();
    }
    return out;
}

// Rounds of one sample on every rig; each rig has been idle COLD_IDLE_NS
// before its sample.
Latencies measure_cold(int rounds, int blocks)
{
    return measure(COLD_COPIES, rounds, blocks, true);
}

// Back to back, round the copies of each sort, the kinds in turn; as many
// samples of each kind and path as `samples`.
Latencies measure_warm(int samples, int blocks)
{
    return measure(WARM_COPIES, samples / WARM_COPIES, blocks, false);
}

std::vector<double> all_of(const Blocks &blocks)
{
    std::vector<double> all;
    for (const auto &b : blocks)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

void add_rows(Latencies &lat, const std::string &label, Report &rep)
{
    rep.record_loads(label + " latency", lat.loads);
    const std::vector<bool> marked = lat.loads.marked();
    for (int p = 0; p < PATHS; p++) {
        const size_t n = all_of(lat.us[p][0]).size();
        const std::string name = label + " " + PATH_NAMES[p] + " (n=" + std::to_string(n) + ")";
        const struct {
            const char *stat_name;
            Stat stat;
            double goal;
        } stats[3] = {{"p50", Stat::P50, P50_GOAL}, {"p90", Stat::P90, P90_GOAL}, {"p99", Stat::P99, 0}};
        for (const auto &st : stats) {
            char goal_text[32];
            snprintf(goal_text, sizeof goal_text, "≤ %.2f× floor", st.goal);
            Row &row = rep.compare(name + " " + st.stat_name, "µs", lat.us[p][0], lat.us[p][1], st.stat,
                                   st.goal > 0 ? Goal::RatioAtMost : Goal::None, st.goal,
                                   st.goal > 0 ? goal_text : "-", marked);
            if (p == KEY_COMMAND)
                row.shell = statistic(st.stat, all_of(lat.shell_keys));
        }
    }
    if (lat.missed)
        rep.note(label + " latency: samples without an answer within 500 ms, left out: " +
                 std::to_string(lat.missed));
}

void write_data(const std::string &dir, const std::string &tag, const Latencies &lat)
{
    for (int p = 0; p < PATHS; p++)
        for (int k = 0; k < 2; k++)
            write_samples(dir + "/" + PATH_FILES[p] + "_" + tag + "_" + KINDS[k]->name + ".txt",
                          all_of(lat.us[p][k]));
    write_samples(dir + "/" + PATH_FILES[KEY_COMMAND] + "_" + tag + "_shell.txt", all_of(lat.shell_keys));
}

void plot_latencies(const std::string &out)
{
    std::string script = "set multiplot layout 2,3 title 'qox against the floor: share of samples at or above "
                         "a latency (0.5: p50, 0.01: p99)'\nset logscale xy\nset grid\nset key top right\n"
                         "set xlabel 'latency (us)'\nset format y '%g'\n";
    for (const char *tag : {"cold", "warm"})
        for (int p = 0; p < PATHS; p++) {
            const std::string base = out + "/data/" + PATH_FILES[p] + "_" + tag + "_";
            script += std::string("set title '") + tag + ": " + PATH_NAMES[p] + "'\nplot '" + base +
                      "qox.txt' using 1:3 with lines lw 2 title 'qox', '" + base +
                      "floor.txt' using 1:3 with lines lw 2 title 'floor'";
            if (p == KEY_COMMAND)
                script += ", '" + base + "shell.txt' using 1:3 with lines lw 2 title 'shell read -n1'";
            script += "\n";
        }
    script += "unset multiplot\n";
    plot(out + "/latency.png", script, "1500,900");
}

}  // namespace

void cold_latency_rows(const Settings &s, int rounds, const std::string &label, const std::string &tag, Report &rep)
{
    progress((label.empty() ? "" : label + ": ") + "cold latency: " + std::to_string(rounds) + " rounds, " +
             std::to_string(COLD_COPIES * 7) + " samples each, 20 ms idle before each");
    Latencies cold = measure_cold(rounds, s.preset.blocks);
    add_rows(cold, label.empty() ? "cold" : label + ": cold", rep);
    write_data(s.out + "/data", label.empty() ? "cold" : "cold_" + tag, cold);
}

void figure_latency(const Settings &s, Report &rep)
{
    cold_latency_rows(s, s.preset.cold_rounds, "", "", rep);
    progress("warm latency: " + std::to_string(s.preset.warm_samples) + " samples each, back to back");
    Latencies warm = measure_warm(s.preset.warm_samples, s.preset.blocks);
    add_rows(warm, "warm", rep);
    write_data(s.out + "/data", "warm", warm);
    plot_latencies(s.out);
    rep.note("latency: cold samples come after at least 20 ms in which the measured program did nothing (the "
             "bench goes round " + std::to_string(COLD_COPIES) + " copies of each rig); warm ones back to back, 0.5 ms apart, "
             "round " + std::to_string(WARM_COPIES) + " copies; every block starts copies of its own, and their "
             "first round is not kept. "
             "shell loop: bash `read -rsn1` on a pty, each key printed to the command FIFO");
}

}  // namespace qb
