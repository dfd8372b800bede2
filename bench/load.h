// What other work took from the machine while the bench measured: the CPU
// that every process outside the bench's own tree ran (its threads'
// schedstat, exact, and what its reaped children ran), kernel threads
// included. A block in which that came to more than MARK_SHARE of a core
// per core is marked, and the rows give a verdict from the unmarked blocks
// beside the one from all. The machine's own busy count is not used: its
// busy and idle ticks are sampled, and the pairs' short wake-ups fall
// between the samples.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qb {

constexpr double MARK_SHARE = 0.10;
// Blocks shorter than this are judged together with the next ones: one
// start of a program is too short to tell load from noise.
constexpr long long LOAD_WINDOW_NS = 1000000000LL;

// One process outside the bench's tree, as it stood at a mark.
struct OtherProcess {
    long long start = 0;   // its start time, which tells a reused pid
    double ran_s = 0;      // its threads' CPU
    double reaped_s = 0;   // its reaped children's CPU
};

struct LoadMark {
    long long at_ns = 0;
    std::map<long, OtherProcess> others;
};
LoadMark load_mark();

struct BlockLoad {
    double other_s = 0;       // CPU other processes ran, seconds
    double other_share = 0;   // that, as a share of a core per core
    double load1 = 0;         // the load average at the block's end
    bool marked = false;
};
// A process that ended between the marks is not counted, unless its parent
// reaped it (then its whole life is, which errs towards marking).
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
