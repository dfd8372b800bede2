// Tick accuracy and cost: alarm programs enabled at periods 10 and 408 ms,
// all at once, with the user's shell loop (`while sleep 0.01; do printf x;
// done`) beside them at 10 ms. The window is cut into time slices, the
// blocks of the bootstrap; every copy runs through all of them.
#include "figures.h"
#include "render.h"
#include "rigs.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace qb {

namespace {

// The goals. A tick is the floor's sleep and write; the programs' own code
// may add 20 µs to the median error, and half to the tail, which is the
// machine's scheduling noise. The mean is shown without a goal: a few
// preemptions of milliseconds by other work move it by more than 20 µs.
// They may lose no more than half a percent of the floor's events, and cost
// a quarter more CPU per event.
constexpr double MEDIAN_PLUS_US = 20;
constexpr double P99_GOAL = 1.5;
constexpr double EVENTS_GOAL = 0.995;
constexpr double CPU_GOAL = 1.25;

constexpr int PERIODS[2] = {FAST_PERIOD_MS, START_PERIOD_MS};
// Copies run at once at each period: 408 ms gives few ticks per second.
constexpr int COPIES[2] = {6, 150};

// One source of "x": an alarm program (kind 0 or 1) or a shell loop (2).
struct Source {
    int p;   // index into PERIODS
    int k;
    int fd;
    pid_t pid;
    std::vector<long long> arrivals;
    std::vector<long long> cpu_at_slice_end;   // [0] at the start, [s + 1] at the end of slice s
};

// Reads every source until `until`, noting when each "x" arrived.
void collect(std::vector<Source> &sources, long long until)
{
    for (;;) {
        const long long now = now_ns();
        if (now >= until)
            return;
        std::vector<pollfd> entries;
        for (const Source &src : sources)
            entries.push_back({src.fd, POLLIN, 0});
        const int wait_ms = static_cast<int>(std::min((until - now) / 1000000LL + 1, 100LL));
        const int ready = poll(entries.data(), entries.size(), wait_ms);
        check_stop();
        if (ready <= 0)
            continue;
        const long long at = now_ns();
        for (size_t i = 0; i < entries.size(); i++) {
            if (!(entries[i].revents & POLLIN))
                continue;
            char buf[512];
            const ssize_t n = read(sources[i].fd, buf, sizeof buf);
            for (ssize_t j = 0; j < n; j++)
                if (buf[j] == 'x')
                    sources[i].arrivals.push_back(at);
        }
    }
}

// The CPU of every source and what other work took, at each slice's end,
// read on a thread of its own:
// reading /proc for hundreds of threads takes the collector ~15 ms, long
// enough to stamp the "x" that come meanwhile late and in one batch.
void sample_cpu_at_slice_ends(std::vector<Source> &sources, long long t0, long long slice_ns, size_t slices,
                              BlockLoads &loads)
{
    for (size_t i = 0; i <= slices; i++) {
        const long long at = t0 + static_cast<long long>(i) * slice_ns;
        const timespec t{static_cast<time_t>(at / 1000000000LL), static_cast<long>(at % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
        }
        for (Source &src : sources)
            src.cpu_at_slice_end.push_back(src.k < 2 ? cpu_ns(src.pid) : 0);
        if (i == 0)
            loads = BlockLoads();
        else
            loads.block_done();
    }
}

// Collects until the last slice ends while the CPU is sampled beside it.
void collect_slices(std::vector<Source> &sources, long long t0, long long slice_ns, size_t slices, BlockLoads &loads)
{
    std::thread sampler(sample_cpu_at_slice_ends, std::ref(sources), t0, slice_ns, slices, std::ref(loads));
    try {
        collect(sources, t0 + static_cast<long long>(slices) * slice_ns);
    } catch (...) {
        sampler.join();
        throw;
    }
    sampler.join();
}

struct Sliced {
    Blocks error_us[2][3];     // [period][qox, floor, shell]
    Blocks of_ideal[3];        // period 10: events in a slice over the slice's ideal, %
    Blocks cpu_per_event[2];   // period 10, µs
};

// Cuts each source's arrivals into the slices; an interval belongs to the
// slice its second event fell in. The first two arrivals are left out: the
// enable's own event and the first tick after it, at any phase.
void slice(const std::vector<Source> &sources, long long t0, long long slice_ns, size_t slices, Sliced &out)
{
    for (auto &blocks : out.error_us)
        for (Blocks &b : blocks)
            b.assign(slices, {});
    for (Blocks &b : out.of_ideal)
        b.assign(slices, {});
    for (Blocks &b : out.cpu_per_event)
        b.assign(slices, {});
    for (const Source &src : sources) {
        const long long period_ns = PERIODS[src.p] * 1000000LL;
        std::vector<long> events(slices, 0);
        for (size_t a = 2; a < src.arrivals.size(); a++) {
            const long long at = src.arrivals[a];
            if (at < t0)
                continue;
            const size_t s = std::min(slices - 1, static_cast<size_t>((at - t0) / slice_ns));
            events[s]++;
            out.error_us[src.p][src.k][s].push_back(static_cast<double>(at - src.arrivals[a - 1] - period_ns) / 1000.0);
        }
        if (src.p != 0)
            continue;
        for (size_t s = 0; s < slices; s++) {
            out.of_ideal[src.k][s].push_back(100.0 * static_cast<double>(events[s]) * static_cast<double>(period_ns) /
                                             static_cast<double>(slice_ns));
            if (src.k < 2 && events[s] > 0)
                out.cpu_per_event[src.k][s].push_back(
                    static_cast<double>(src.cpu_at_slice_end[s + 1] - src.cpu_at_slice_end[s]) / 1000.0 /
                    static_cast<double>(events[s]));
        }
    }
}

// CPU of the shell loops and every sleep they ran, in µs, once they end.
double end_shells(std::vector<std::unique_ptr<ShellAlarm>> &shells)
{
    rusage before, after;
    getrusage(RUSAGE_CHILDREN, &before);
    for (auto &sh : shells)
        kill(sh->proc.pid, SIGTERM);   // bash ends after the sleep under way, which it reaps
    for (auto &sh : shells)
        if (!qt::wait_exit(sh->proc, 3000))
            qt::kill_child(sh->proc);
    getrusage(RUSAGE_CHILDREN, &after);
    auto us = [](const rusage &r) {
        return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
               static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    return us(after) - us(before);
}

std::vector<double> all_of(const Blocks &blocks)
{
    std::vector<double> all;
    for (const auto &b : blocks)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

}  // namespace

void figure_ticks(const Settings &s, Report &rep)
{
    const size_t slices = static_cast<size_t>(s.preset.blocks);
    progress("ticks: " + std::to_string(static_cast<int>(s.preset.tick_s)) + " s at periods 10 (" +
             std::to_string(COPIES[0]) + " copies and as many shell loops) and 408 (" + std::to_string(COPIES[1]) +
             " copies)");
    std::vector<std::unique_ptr<AlarmRig>> rigs;
    std::vector<Source> sources;
    for (int p = 0; p < 2; p++)
        for (int copy = 0; copy < COPIES[p]; copy++)
            for (int turn = 0; turn < 2; turn++) {
                const int k = (turn + copy) % 2;
                rigs.push_back(std::make_unique<AlarmRig>(KINDS[k]->alarm));
                sources.push_back({p, k, rigs.back()->evt, rigs.back()->proc.pid, {}, {}});
                if (p == 0)
                    put(rigs.back()->cmd, std::string(SHORTEN_TO_FAST, 'r'));
            }
    // Let the 408 ms sleep that was under way end, so every later one is 10 ms.
    sleep_us((START_PERIOD_MS + 50) * 1000LL);
    for (auto &rig : rigs) {
        drain(rig->evt);
        put(rig->cmd, 'e');
    }
    std::vector<std::unique_ptr<ShellAlarm>> shells;
    for (int copy = 0; copy < COPIES[0]; copy++) {
        shells.push_back(std::make_unique<ShellAlarm>());
        sources.push_back({0, 2, shells.back()->proc.out, shells.back()->proc.pid, {}, {}});
    }
    // A second of ticks first, so every source is under way when the
    // slices start.
    collect(sources, now_ns() + 1000000000LL);
    const long long t0 = now_ns();
    const long long slice_ns = static_cast<long long>(s.preset.tick_s * 1e9) / static_cast<long long>(slices);
    BlockLoads loads;
    collect_slices(sources, t0, slice_ns, slices, loads);
    rep.record_loads("ticks", loads);
    const std::vector<bool> marked = loads.marked();
    for (auto &rig : rigs)
        put(rig->cmd, 'd');
    const double shell_cpu_us = end_shells(shells);
    long shell_events = 0;
    for (const Source &src : sources)
        if (src.k == 2)
            shell_events += static_cast<long>(src.arrivals.size());

    Sliced sl;
    slice(sources, t0, slice_ns, slices, sl);
    for (int p = 0; p < 2; p++) {
        const std::string base = "ticks @" + std::to_string(PERIODS[p]) + " ms: error (n=" +
                                 std::to_string(all_of(sl.error_us[p][0]).size()) + ")";
        char plus[32];
        snprintf(plus, sizeof plus, "≤ floor + %.0f µs", MEDIAN_PLUS_US);
        Row &med = rep.compare(base + " p50", "µs", sl.error_us[p][0], sl.error_us[p][1], Stat::P50,
                               Goal::PlusAtMost, MEDIAN_PLUS_US, plus, marked);
        Row &m = rep.compare(base + " mean", "µs", sl.error_us[p][0], sl.error_us[p][1], Stat::Mean, Goal::None, 0,
                             "-", marked);
        Row &t = rep.compare(base + " p99", "µs", sl.error_us[p][0], sl.error_us[p][1], Stat::P99, Goal::RatioAtMost,
                             P99_GOAL, "≤ 1.5× floor", marked);
        if (p == 0) {
            med.shell = percentile(all_of(sl.error_us[0][2]), 50);
            m.shell = mean(all_of(sl.error_us[0][2]));
            t.shell = percentile(all_of(sl.error_us[0][2]), 99);
        }
    }
    Row &ideal = rep.compare("ticks @10 ms: events of ideal", "%", sl.of_ideal[0], sl.of_ideal[1], Stat::Mean,
                             Goal::RatioAtLeast, EVENTS_GOAL, "≥ 0.995× floor", marked);
    ideal.shell = mean(all_of(sl.of_ideal[2]));
    Row &cpu = rep.compare("ticks @10 ms: CPU per event", "µs", sl.cpu_per_event[0], sl.cpu_per_event[1], Stat::Mean,
                           Goal::RatioAtMost, CPU_GOAL, "≤ 1.25× floor", marked);
    if (shell_events > 0)
        cpu.shell = shell_cpu_us / static_cast<double>(shell_events);
    for (int p = 0; p < 2; p++)
        for (int k = 0; k < 3; k++) {
            if (p == 1 && k == 2)
                continue;
            const char *name = k == 2 ? "shell" : KINDS[k]->name;
            write_samples(s.out + "/data/tick_" + std::to_string(PERIODS[p]) + "_" + name + ".txt",
                          all_of(sl.error_us[p][k]));
        }
    rep.note("ticks: error = interval between consecutive \"x\" at the bench minus the period, no drift "
             "correction in any; shell loop: `while sleep 0.01; do printf x; done` in bash, its CPU per event "
             "that of bash and every sleep it ran (getrusage of the reaped loop)");
}

}  // namespace qb
