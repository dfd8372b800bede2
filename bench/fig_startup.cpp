// Start-up: from the bench's fork to the barrier line, with the peer
// already waiting at the FIFO the program opens for writing. Starts of the
// two kinds alternate; each pair of starts is a block.
#include "figures.h"
#include "rigs.h"

namespace qb {

namespace {

// The goal: the floor starts the same threads and opens the same FIFOs, so
// a fifth more is the programs' own start-up at most.
constexpr double STARTUP_GOAL = 1.2;

double startup_us(const std::string &program, bool control)
{
    TempDir dir;
    const std::string cmd_path = dir.fifo("alrm.in");
    const std::string evt_path = dir.fifo("ctrl.in");
    int peer = fifo_read_end(control ? cmd_path : evt_path);
    std::vector<std::string> argv = {program, control ? evt_path : cmd_path, control ? cmd_path : evt_path};
    const long long t0 = now_ns();
    Child child = qt::spawn(argv, with_stdin(control ? qt::Stdin::Pty : qt::Stdin::DevNull));
    qt::Stream err(child.err);
    const long long at = err.wait_for(BARRIER_LINE, 5000) ? now_ns() : -1;
    qt::kill_child(child);
    close_fd(peer);
    if (at < 0)
        throw std::runtime_error(program + " did not start");
    return static_cast<double>(at - t0) / 1000.0;
}

}  // namespace

void figure_startup(const Settings &s, Report &rep)
{
    progress("startup: " + std::to_string(s.preset.startups) + " starts each");
    Blocks us[2][2];   // [alrm, ctrl][kind]
    BlockLoads loads;
    for (int i = 0; i < s.preset.startups; i++) {
        for (int turn = 0; turn < 2; turn++) {
            const int k = (i + turn) % 2;
            us[0][k].push_back({startup_us(KINDS[k]->alarm, false)});
            us[1][k].push_back({startup_us(KINDS[k]->control, true)});
        }
        loads.block_done();
    }
    rep.record_loads("startup", loads);
    const std::string n = " (n=" + std::to_string(s.preset.startups) + ")";
    rep.compare("start-up qox-alrm p50" + n, "µs", us[0][0], us[0][1], Stat::P50, Goal::RatioAtMost, STARTUP_GOAL,
                "≤ 1.2× floor", loads.marked());
    rep.compare("start-up qox-ctrl p50" + n, "µs", us[1][0], us[1][1], Stat::P50, Goal::RatioAtMost, STARTUP_GOAL,
                "≤ 1.2× floor", loads.marked());
    rep.note("start-up: from the bench's fork to the barrier line on standard error");
}

}  // namespace qb
