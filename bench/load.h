// What other work took from the machine while the bench measured. The
// machine's CPU time (/proc/stat) less the bench's own and its
// descendants' (/proc/<pid>/stat, children already reaped included) is
// what other processes ran; a block in which that came to more than
// MARK_SHARE of a core per core is marked, and the rows give a verdict
// from the unmarked blocks beside the one from all.
#pragma once

#include <string>
#include <vector>

namespace qb {

constexpr double MARK_SHARE = 0.10;
// Blocks shorter than this are judged together with the next ones: the
// counts come in clock ticks, too coarse for one start of a program.
constexpr long long LOAD_WINDOW_NS = 1000000000LL;

struct LoadMark {
    long long at_ns = 0;
    long long machine_ticks = 0;   // busy: all but idle and iowait
    long long ours_ticks = 0;      // the bench and its descendants
};
LoadMark load_mark();

struct BlockLoad {
    double other_share = 0;   // of a core per core, other processes
    double load1 = 0;         // the load average at the block's end
    bool marked = false;
};
BlockLoad load_between(const LoadMark &from, const LoadMark &to);

// The load of each block of a figure, in the order the blocks ran: call
// block_done() as each block ends and finish() after the last.
struct BlockLoads {
    std::vector<BlockLoad> blocks;

    BlockLoads();
    void block_done();
    void finish();
    std::vector<bool> marked() const;

private:
    LoadMark window_start;
    size_t window_first = 0;   // first block of the open window
};

}  // namespace qb
