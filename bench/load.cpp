/*
 * Estimates how much CPU processes outside the bench's own tree used while blocks ran, by
 * comparing two snapshots of /proc. A mark lists the processes, removes the bench and its
 * descendants, and keeps the CPU totals of the rest; the difference between two marks, divided by
 * time and cores, is the load. BlockLoads keeps the mark and the block index at which the open
 * window began. A block is first stored empty and gets its load when its window closes, so
 * finish() must run before the loads are read.
 */
#include "load.h"

#include "bench_util.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace qb {

static long long monotonic_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct ProcStat {
    long ppid = 0;
    long long start = 0;
    long long reaped = 0;   // cutime + cstime, clock ticks
};

// After the command's ")": state, ppid, ... with cutime and cstime the
// 14th and 15th fields from there and the start time the 20th. Its own
// utime and stime (the 12th and 13th) lag what its threads ran by seconds
// while it runs; schedstat does not.
static bool read_proc(const char *pid, ProcStat &out)
{
    const std::string stat = qt::read_file_if_there(std::string("/proc/") + pid + "/stat").value_or("");
    // The command name may itself hold spaces and parentheses, so the last ")" is the one that
    // ends it.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;
    // f[0] is the state, so the nth field after the command is f[n - 1]: the parent is f[1], the
    // start time f[19].
    for (std::string field; f.size() < 20 && fields >> field;)
        f.push_back(field);
    if (f.size() < 20)
        return false;
    out.ppid = strtol(f[1].c_str(), nullptr, 10);
    out.reaped = strtoll(f[13].c_str(), nullptr, 10) + strtoll(f[14].c_str(), nullptr, 10);
    out.start = strtoll(f[19].c_str(), nullptr, 10);
    return true;
}

static std::map<long, ProcStat> every_process()
{
    std::map<long, ProcStat> procs;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            ProcStat p;
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && read_proc(e->d_name, p))
                procs[strtol(e->d_name, nullptr, 10)] = p;
        }
        closedir(d);
    }
    return procs;
}

// Walks down from root through a parent-to-children index. Root itself is in the result even if it
// has no entry in procs.
static std::set<long> tree_of(long root, const std::map<long, ProcStat> &procs)
{
    std::multimap<long, long> children;
    for (const auto &[pid, p] : procs)
        children.insert({p.ppid, pid});
    std::set<long> tree;
    std::vector<long> todo = {root};
    while (!todo.empty()) {
        const long pid = todo.back();
        todo.pop_back();
        tree.insert(pid);
        for (auto [c, end] = children.equal_range(pid); c != end; ++c)
            todo.push_back(c->second);
    }
    return tree;
}

LoadMark load_mark()
{
    LoadMark m;
    const std::map<long, ProcStat> procs = every_process();
    const std::set<long> ours = tree_of(getpid(), procs);
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto &[pid, p] : procs) {
        if (ours.count(pid))
            continue;
        // A negative result is taken as no reading, and the process stays out of the mark.
        const long long ran_ns = cpu_ns(static_cast<pid_t>(pid));
        if (ran_ns >= 0)
            m.others[pid] = {p.start, static_cast<double>(ran_ns) / 1e9, static_cast<double>(p.reaped) / hz};
    }
    m.at_ns = monotonic_ns();
    return m;
}

BlockLoad load_between(const LoadMark &from, const LoadMark &to)
{
    BlockLoad b;
    for (const auto &[pid, now] : to.others) {
        const auto was = from.others.find(pid);
        // The start time must match too, or a reused pid would be subtracted from a stranger's
        // totals. With 2.0 s run and 0.5 s reaped before, 2.3 and 0.6 now, this adds 0.4 s.
        if (was != from.others.end() && was->second.start == now.start)
            b.other_s += (now.ran_s - was->second.ran_s) + (now.reaped_s - was->second.reaped_s);
        else
            b.other_s += now.ran_s + now.reaped_s;
    }
    const double cores = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
    const double seconds = static_cast<double>(to.at_ns - from.at_ns) / 1e9;
    // For example 0.8 CPU seconds over 2 s on 4 cores is 0.1, which is not yet above MARK_SHARE.
    if (seconds > 0 && cores > 0)
        b.other_share = std::max(0.0, b.other_s / seconds / cores);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        b.load1 = load[0];
    b.marked = b.other_share > MARK_SHARE;
    return b;
}

BlockLoads::BlockLoads() : window_start(load_mark()) {}

void BlockLoads::block_done()
{
    // With blocks of 0.4 s the window closes at the third, after 1.2 s, and all three get the same
    // load.
    blocks.push_back({});
    if (monotonic_ns() - window_start.at_ns >= LOAD_WINDOW_NS)
        finish();
}

void BlockLoads::finish()
{
    // No block has ended since the last window closed, so a final call right after that changes
    // nothing.
    if (window_first == blocks.size())
        return;
    const LoadMark now = load_mark();
    const BlockLoad load = load_between(window_start, now);
    for (size_t b = window_first; b < blocks.size(); b++)
        blocks[b] = load;
    // The closing mark also opens the next window, so no time falls between two windows.
    window_start = now;
    window_first = blocks.size();
}

std::vector<bool> BlockLoads::marked() const
{
    std::vector<bool> marks;
    for (const BlockLoad &b : blocks)
        marks.push_back(b.marked);
    return marks;
}

}  // namespace qb
