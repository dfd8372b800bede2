// What the programs cost doing nothing, with their peer and after it has
// gone, and the memory they hold. Copies of each run at once; the idle
// window is cut into time slices, the blocks of the bootstrap.
#include "figures.h"
#include "rigs.h"

#include <unistd.h>

#include <memory>

namespace qb {

namespace {

// The goals: idle, the programs wake as often as the floor (the timer and
// the readers' bounded waits), so a fifth more CPU or memory is their own
// code's share at most.
constexpr double IDLE_GOAL = 1.2;
constexpr double MEMORY_GOAL = 1.2;

// Idle processes cost a few wake-ups a second, and one wake-up's cost in
// the kernel varies a lot; several copies of each make the mean steady.
constexpr int COPIES = 32;

const char *const SETUPS[4] = {"qox-alrm", "qox-alrm, peer gone", "qox-ctrl", "qox-ctrl, peer gone"};

struct IdleRigs {
    std::vector<std::unique_ptr<AlarmRig>> alarms[2][2];     // [peer gone][kind]
    std::vector<std::unique_ptr<ControlRig>> controls[2][2];
    std::vector<pid_t> pids[4][2];                           // [setup][kind]

    IdleRigs()
    {
        for (int copy = 0; copy < COPIES; copy++)
            for (int k = 0; k < 2; k++)
                for (int gone = 0; gone < 2; gone++) {
                    alarms[gone][k].push_back(std::make_unique<AlarmRig>(KINDS[k]->alarm));
                    controls[gone][k].push_back(std::make_unique<ControlRig>(KINDS[k]->control));
                    if (gone) {
                        alarms[gone][k].back()->peer_gone();
                        controls[gone][k].back()->peer_gone();
                    }
                    pids[gone][k].push_back(alarms[gone][k].back()->proc.pid);
                    pids[2 + gone][k].push_back(controls[gone][k].back()->proc.pid);
                }
    }
};

}  // namespace

void figure_idle(const Settings &s, Report &rep)
{
    const size_t slices = static_cast<size_t>(s.preset.blocks);
    progress("idle: " + std::to_string(static_cast<int>(s.preset.idle_s)) + " s, " + std::to_string(COPIES) +
             " copies of each");
    IdleRigs rigs;
    sleep_us(1000000);   // let every reader notice its peer has gone
    Blocks cpu[4][2];
    double switches[4][2] = {};
    long long cpu0[4][2][COPIES], switches0[4][2][COPIES];
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 2; k++)
            for (size_t c = 0; c < COPIES; c++) {
                cpu0[i][k][c] = cpu_ns(rigs.pids[i][k][c]);
                switches0[i][k][c] = context_switches(rigs.pids[i][k][c]);
            }
    const long long slice_us = static_cast<long long>(s.preset.idle_s * 1e6) / static_cast<long long>(slices);
    const long long start = now_ns();
    long long before = start;
    BlockLoads loads;
    for (size_t b = 0; b < slices; b++) {
        sleep_us(slice_us);
        loads.block_done();
        const long long at = now_ns();
        const double seconds = static_cast<double>(at - before) / 1e9;
        before = at;
        for (int i = 0; i < 4; i++)
            for (int k = 0; k < 2; k++) {
                cpu[i][k].emplace_back();
                for (size_t c = 0; c < COPIES; c++) {
                    const long long now = cpu_ns(rigs.pids[i][k][c]);
                    cpu[i][k].back().push_back(static_cast<double>(now - cpu0[i][k][c]) / 1000.0 / seconds);
                    cpu0[i][k][c] = now;
                }
            }
    }
    const double seconds = static_cast<double>(now_ns() - start) / 1e9;
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 2; k++)
            for (size_t c = 0; c < COPIES; c++)
                switches[i][k] += static_cast<double>(context_switches(rigs.pids[i][k][c]) - switches0[i][k][c]) /
                                  seconds / COPIES;
    rep.record_loads("idle", loads);
    for (int i = 0; i < 4; i++) {
        rep.compare(std::string("idle CPU ") + SETUPS[i] + " (×" + std::to_string(COPIES) + ")", "µs/s", cpu[i][0],
                    cpu[i][1], Stat::Mean, Goal::RatioAtMost, IDLE_GOAL, "≤ 1.2× floor", loads.marked());
        char note[160];
        snprintf(note, sizeof note, "idle %s: context switches qox %.1f/s, floor %.1f/s", SETUPS[i], switches[i][0],
                 switches[i][1]);
        rep.note(note);
    }
    rep.note("CPU is the run time of all threads from /proc/<pid>/task/*/schedstat (ns)");
}

void figure_memory(const Settings &, Report &rep)
{
    progress("memory: peak resident set of " + std::to_string(COPIES) + " copies of each, after some use");
    Blocks hwm[2][2];   // [alrm, ctrl][kind], a copy a block
    BlockLoads loads;
    for (int copy = 0; copy < COPIES; copy++) {
        for (int turn = 0; turn < 2; turn++) {
            const int k = (copy + turn) % 2;
            AlarmRig alarm(KINDS[k]->alarm);
            ControlRig control(KINDS[k]->control);
            for (int i = 0; i < 20; i++) {
                put(alarm.cmd, 'e');
                wait_byte(alarm.evt, 'x', 500);
                put(alarm.cmd, 'd');
                control.alarms++;
                put(control.evt, 'x');
                control.status.wait_counter(control.alarms, 500);
                put(control.proc.pty, 'e');
                wait_byte(control.cmd, 'e', 500);
            }
            hwm[0][k].push_back({static_cast<double>(vm_hwm_kb(alarm.proc.pid))});
            hwm[1][k].push_back({static_cast<double>(vm_hwm_kb(control.proc.pid))});
        }
        loads.block_done();
    }
    rep.record_loads("memory", loads);
    rep.compare("peak RSS qox-alrm (VmHWM)", "KiB", hwm[0][0], hwm[0][1], Stat::Max, Goal::RatioAtMost, MEMORY_GOAL,
                "≤ 1.2× floor", loads.marked());
    rep.compare("peak RSS qox-ctrl (VmHWM)", "KiB", hwm[1][0], hwm[1][1], Stat::Max, Goal::RatioAtMost, MEMORY_GOAL,
                "≤ 1.2× floor", loads.marked());
}

}  // namespace qb
