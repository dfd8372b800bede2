#include "load.h"

#include "harness.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace qb {

static long long monotonic_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// "cpu  user nice system idle iowait irq softirq steal ...": what is not
// idle; steal is time the host gave to others.
static long long machine_busy_ticks()
{
    const std::string stat = qt::read_file_if_there("/proc/stat").value_or("");
    long long f[8] = {0};
    if (sscanf(stat.c_str(), "cpu %lld %lld %lld %lld %lld %lld %lld %lld", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5],
               &f[6], &f[7]) < 4)
        return 0;
    return f[0] + f[1] + f[2] + f[5] + f[6] + f[7];
}

struct ProcTicks {
    long ppid = 0;
    long long ticks = 0;   // utime + stime + cutime + cstime
};

// After the command's ")": state, ppid, ... with utime, stime, cutime and
// cstime the 12th to 15th fields from there.
static bool read_proc(const char *pid, ProcTicks &out)
{
    const std::string stat = qt::read_file_if_there(std::string("/proc/") + pid + "/stat").value_or("");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> f;
    for (std::string field; f.size() < 15 && fields >> field;)
        f.push_back(field);
    if (f.size() < 15)
        return false;
    out.ppid = strtol(f[1].c_str(), nullptr, 10);
    out.ticks = 0;
    for (size_t i = 11; i < 15; i++)
        out.ticks += strtoll(f[i].c_str(), nullptr, 10);
    return true;
}

static long long tree_ticks(pid_t root)
{
    std::map<long, ProcTicks> procs;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            ProcTicks p;
            if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && read_proc(e->d_name, p))
                procs[strtol(e->d_name, nullptr, 10)] = p;
        }
        closedir(d);
    }
    std::multimap<long, long> children;
    for (const auto &[pid, p] : procs)
        children.insert({p.ppid, pid});
    long long total = 0;
    std::vector<long> todo = {root};
    while (!todo.empty()) {
        const long pid = todo.back();
        todo.pop_back();
        const auto it = procs.find(pid);
        if (it != procs.end())
            total += it->second.ticks;
        for (auto [c, end] = children.equal_range(pid); c != end; ++c)
            todo.push_back(c->second);
    }
    return total;
}

LoadMark load_mark()
{
    LoadMark m;
    m.ours_ticks = tree_ticks(getpid());
    m.machine_ticks = machine_busy_ticks();
    m.at_ns = monotonic_ns();
    return m;
}

BlockLoad load_between(const LoadMark &from, const LoadMark &to)
{
    BlockLoad b;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double cores = static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN));
    const double seconds = static_cast<double>(to.at_ns - from.at_ns) / 1e9;
    const double other = static_cast<double>((to.machine_ticks - from.machine_ticks) - (to.ours_ticks - from.ours_ticks));
    if (seconds > 0 && cores > 0 && hz > 0)
        b.other_share = std::max(0.0, other / hz / seconds / cores);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        b.load1 = load[0];
    b.marked = b.other_share > MARK_SHARE;
    return b;
}

BlockLoads::BlockLoads() : window_start(load_mark()) {}

void BlockLoads::block_done()
{
    blocks.push_back({});
    if (monotonic_ns() - window_start.at_ns >= LOAD_WINDOW_NS)
        finish();
}

void BlockLoads::finish()
{
    if (window_first == blocks.size())
        return;
    const LoadMark now = load_mark();
    const BlockLoad load = load_between(window_start, now);
    for (size_t b = window_first; b < blocks.size(); b++)
        blocks[b] = load;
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
