// Stop: from the key "q" on qox-ctrl's pty to the end of each program of
// the pair. Pairs of both kinds are stopped together, the order of the keys
// alternating; each stop is a block.
#include "figures.h"
#include "rigs.h"

#include <sys/wait.h>

namespace qb {

namespace {

// The goals are the design's bounds, with 5 % for a loaded machine: the
// control program's reader notices the end within its 500 ms wait, the
// alarm program within one period of 408 ms.
constexpr double BOUND_MS[2] = {PIPE_WAIT_MS * 1.05, START_PERIOD_MS * 1.05};
const char *const BOUND_TEXT[2] = {"≤ 500 ms reader wait +5%", "≤ 408 ms, one period +5%"};
const char *const NAMES[2] = {"qox-ctrl", "qox-alrm"};

}  // namespace

void figure_stop(const Settings &s, Report &rep)
{
    progress("stop: " + std::to_string(s.preset.stops) + " stops each");
    Blocks ms[2][2];   // [ctrl, alrm][kind]
    long unfinished = 0, failed_exits = 0;
    BlockLoads loads;
    for (size_t i = 0; i < static_cast<size_t>(s.preset.stops); i++) {
        PairRig a(*KINDS[0]), b(*KINDS[1]);
        // A different phase against the ticks and the reader waits each time.
        sleep_us((100 + static_cast<long long>(i * 137 % 500)) * 1000);
        long long typed[2] = {0, 0};
        for (PairRig *rig : in_turn(i, a, b)) {
            typed[rig == &a ? 0 : 1] = now_ns();
            put(rig->control.pty, 'q');
        }
        std::vector<long long> ended;
        wait_all({&a.control, &a.alarm, &b.control, &b.alarm}, 5000, ended);
        for (size_t k = 0; k < 2; k++) {
            PairRig &rig = k == 0 ? a : b;
            if (ended[2 * k] < 0 || ended[2 * k + 1] < 0) {
                unfinished++;
                continue;
            }
            for (const Child *c : {&rig.control, &rig.alarm})
                if (!WIFEXITED(c->status) || WEXITSTATUS(c->status) != 0)
                    failed_exits++;
            for (size_t w = 0; w < 2; w++)
                ms[w][k].push_back({static_cast<double>(ended[2 * k + w] - typed[k]) / 1e6});
        }
        loads.block_done();
    }
    rep.record_loads("stop", loads);
    for (int w = 0; w < 2; w++) {
        const std::string base = std::string("stop ") + NAMES[w] + " (n=" + std::to_string(ms[w][0].size()) + ")";
        rep.compare(base + " p50", "ms", ms[w][0], ms[w][1], Stat::P50, Goal::None, 0, "-",
                    unfinished ? std::vector<bool>{} : loads.marked());
        // A stop that did not end leaves no block, and the marks would no
        // longer fall on their own stops.
        rep.compare(base + " max", "ms", ms[w][0], ms[w][1], Stat::Max, Goal::AtMost, BOUND_MS[w], BOUND_TEXT[w],
                    unfinished ? std::vector<bool>{} : loads.marked());
    }
    if (unfinished)
        rep.note("stop: pairs that had not ended 5 s after \"q\": " + std::to_string(unfinished));
    if (failed_exits)
        rep.note("stop: programs that ended other than with status 0: " + std::to_string(failed_exits));
}

}  // namespace qb
