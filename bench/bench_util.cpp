/*
 * Gives the bench its clock, interruptible waits, FIFO and status-line input, figures from /proc
 * and a choice of cores. The signal handler just sets a flag; check_stop() turns it into an
 * exception from ordinary code, so that unwinding runs the destructors. The wait loops fix a
 * deadline from now_ns() on entry and work out the time left on each pass, so early wake-ups do
 * not stretch them. Status bytes go from pump() to take(), which updates the fields that
 * pump_until() tests.
 */
#include "bench_util.h"

#include "logs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

namespace qb {

// Written by a signal handler, hence the type that the language lets a handler store to.
static volatile sig_atomic_t stop_requested = 0;

static void on_stop_signal(int)
{
    stop_requested = 1;
}

void install_stop_handlers()
{
    struct sigaction action;
    // Zeroed flags leave SA_RESTART off, so a read or open that blocks returns EINTR on a signal
    // instead of resuming.
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
    // A write to a FIFO whose program has gone must fail, not end the bench.
    qt::ignore_sigpipe();
}

void check_stop()
{
    if (stop_requested)
        throw Interrupted();
}

long long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

static const long long bench_start = now_ns();

void progress(const std::string &text)
{
    fprintf(stderr, "qox-bench [%5.1f s]: %s\n", static_cast<double>(now_ns() - bench_start) / 1e9, text.c_str());
}

void sleep_us(long long us)
{
    // A fixed end keeps the overrun of single slices from adding up.
    const long long end = now_ns() + us * 1000;
    for (;;) {
        check_stop();
        const long long left = end - now_ns();
        if (left <= 0)
            return;
        // Short slices, so that a stop request is seen soon.
        const long long slice = std::min(left, 200000000LL);
        timespec t{static_cast<time_t>(slice / 1000000000LL), static_cast<long>(slice % 1000000000LL)};
        // A signal may cut this short; the next pass then throws or sleeps for what is left.
        nanosleep(&t, nullptr);
    }
}

qt::SpawnOptions with_stdin(qt::Stdin input)
{
    qt::SpawnOptions options;
    options.input = input;
    return options;
}

bool try_reap(Child &child)
{
    // Once reaped, the pid may belong to another process, so it must not be waited for again.
    if (child.reaped)
        return true;
    int status = 0;
    // waitpid gives 0 while the child runs and -1 on failure; both count as not ended.
    if (waitpid(child.pid, &status, WNOHANG) != child.pid)
        return false;
    child.status = status;
    child.reaped = true;
    return true;
}

static int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

void wait_all(const std::vector<Child *> &children, int timeout_ms, std::vector<long long> &ended_ns)
{
    const long long end = now_ns() + timeout_ms * 1000000LL;
    ended_ns.assign(children.size(), -1);
    std::vector<int> pidfds;
    // The list stays parallel to children, with -1 for a child that has no pidfd or was reaped
    // before.
    for (Child *c : children)
        pidfds.push_back(c->reaped ? -1 : open_pidfd(c->pid));
    for (;;) {
        check_stop();
        std::vector<pollfd> entries;
        bool all = true;
        bool each_has_pidfd = true;
        for (size_t i = 0; i < children.size(); i++) {
            // Reaping comes before the time check, so even a timeout of 0 collects the children
            // that have already ended.
            if (ended_ns[i] < 0 && try_reap(*children[i]))
                ended_ns[i] = now_ns();
            if (ended_ns[i] >= 0)
                continue;
            all = false;
            // One running child without a pidfd puts the whole wait on the 200 µs polling below,
            // since poll() could not report its end.
            if (pidfds[i] >= 0)
                entries.push_back({pidfds[i], POLLIN, 0});
            else
                each_has_pidfd = false;
        }
        const long long left_ms = (end - now_ns()) / 1000000LL;
        if (all || left_ms <= 0)
            break;
        // A pidfd turns readable when its process ends, so poll() returns promptly; the 200 ms cap
        // brings the loop back to check_stop().
        if (each_has_pidfd)
            poll(entries.data(), entries.size(), static_cast<int>(std::min(left_ms, 200LL)));
        else
            usleep(200);
    }
    for (int fd : pidfds)
        if (fd >= 0)
            close(fd);
}

int fifo_read_end(const std::string &path)
{
    // With O_NONBLOCK, opening a FIFO for reading succeeds at once even if no writer has it open.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    return fd;
}

int fifo_write_end(const std::string &path, int timeout_ms)
{
    const int fd = qt::open_fifo_write(path, timeout_ms);
    if (fd < 0)
        throw std::runtime_error("no reader on " + path);
    check_stop();
    return fd;
}

void put(int fd, char byte)
{
    if (write(fd, &byte, 1) != 1)
        throw std::runtime_error(std::string("write failed: ") + strerror(errno));
}

void put(int fd, const std::string &bytes)
{
    for (char c : bytes)
        put(fd, c);
}

long long wait_byte(int fd, char want, int timeout_ms)
{
    const long long end = now_ns() + timeout_ms * 1000000LL;
    for (;;) {
        // Rounded up to whole milliseconds: with 0.3 ms left, (300000 + 999999) / 1000000 is 1, so
        // the wait does not end early; with nothing left it is 0.
        const long long left_ms = (end - now_ns() + 999999) / 1000000LL;
        if (left_ms <= 0)
            return -1;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left_ms));
        if (ready < 0 && errno == EINTR)
            check_stop();
        // A timeout or an interrupted poll goes back to the top, where the time left decides.
        if (ready <= 0)
            continue;
        char byte;
        // Reading a single byte leaves whatever follows the wanted one in the FIFO for the next
        // call.
        const ssize_t n = read(fd, &byte, 1);
        if (n == 1 && byte == want)
            return now_ns();
        if (n == 0)
            usleep(1000);   // no writer at the moment: do not spin
    }
}

long drain(int fd)
{
    long total = 0;
    char buf[4096];
    for (;;) {
        // The descriptor must be non-blocking, or this would hang once the pipe is empty but still
        // has a writer.
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            total += n;
            continue;
        }
        // Bytes read before the end of file are reported first; a further call that finds nothing
        // but the end gives -1.
        if (n == 0)
            return total > 0 ? total : -1;
        return total;
    }
}

void close_fd(int &fd)
{
    if (fd >= 0)
        close(fd);
    // The caller's variable is reset, so a second call does nothing and cannot close a reused
    // descriptor number.
    fd = -1;
}

void StatusReader::take(const char *bytes, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // A carriage return starts a new line even inside an unfinished one, whose characters are
        // dropped. What is pending survives between calls, so a redraw may be split over several
        // reads.
        if (bytes[i] == '\r') {
            pending.clear();
            pending.push_back('\r');
            continue;
        }
        if (pending.empty())
            continue;   // anything before the first carriage return
        pending.push_back(bytes[i]);
        // The stored carriage return accounts for the extra one, and substr(1) strips it. The
        // fields change only if the line parses, so they hold the last valid redraw.
        if (pending.size() == qt::STATUS_CHARS + 1) {
            qt::StatusLine line;
            if (qt::parse_status_line(pending.substr(1), &line)) {
                redraws++;
                counter = line.counter;
                received = line.received;
                sent = line.sent;
            }
            pending.clear();
        }
    }
}

bool StatusReader::pump(int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    // Besides a timeout, an interrupted poll ends up here, which is where a stop request gets
    // noticed.
    if (poll(&p, 1, timeout_ms) <= 0) {
        check_stop();
        return false;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
        return false;
    take(buf, static_cast<size_t>(n));
    return true;
}

// Pumps until done() holds: the time it did, or -1 after timeout_ms.
static long long pump_until(StatusReader &reader, const std::function<bool()> &done, int timeout_ms)
{
    const long long end = now_ns() + timeout_ms * 1000000LL;
    // The condition is tested before the time, so one that already holds returns at once, even
    // with a timeout of 0.
    while (!done()) {
        const long long left_ms = (end - now_ns() + 999999) / 1000000LL;
        if (left_ms <= 0)
            return -1;
        reader.pump(static_cast<int>(left_ms));
    }
    return now_ns();
}

long long StatusReader::wait_counter(long n, int timeout_ms)
{
    return pump_until(*this, [&] { return counter == n; }, timeout_ms);
}

long long StatusReader::wait_redraws(long n, int timeout_ms)
{
    // One read can carry several redraws and take the count past n, so equality would not do.
    return pump_until(*this, [&] { return redraws >= n; }, timeout_ms);
}

long long StatusReader::wait_received(char byte, int timeout_ms)
{
    return pump_until(*this, [&] { return received == byte; }, timeout_ms);
}

// Hands take() the path of the file `name` of each of pid's threads; false
// when the process has gone.
static bool for_each_thread(pid_t pid, const char *name, const std::function<void(const std::string &)> &take)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return false;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            take(dir + "/" + e->d_name + "/" + name);
    closedir(d);
    return true;
}

long long cpu_ns(pid_t pid)
{
    long long total = 0;
    // The first number in schedstat is the thread's run time in nanoseconds. A thread that ends
    // between the listing and the read adds nothing.
    const bool found = for_each_thread(pid, "schedstat", [&](const std::string &path) {
        std::ifstream in(path);
        long long run = 0;
        if (in >> run)
            total += run;
    });
    return found ? total : -1;
}

long long context_switches(pid_t pid)
{
    long long total = 0;
    const bool found = for_each_thread(pid, "status", [&](const std::string &path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line))
            if (line.find("ctxt_switches:") != std::string::npos)
                total += strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
    });
    return found ? total : -1;
}

long vm_hwm_kb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

long raise_fd_limit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read back because setrlimit may have failed; the result is the limit in force.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    // No limit is reported as 1048576, a number callers can calculate with.
    return limit.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(limit.rlim_cur);
}

long tasks_left()
{
    const long pid_max = strtol(qt::read_file_if_there("/proc/sys/kernel/pid_max").value_or("").c_str(), nullptr, 10);
    const long threads_max = strtol(qt::read_file_if_there("/proc/sys/kernel/threads-max").value_or("").c_str(), nullptr, 10);
    long running = 0;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            // Process directories are named by pid; the other entries of /proc are skipped.
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            // A process may end after it was listed; its status then reads as empty and counts for
            // no threads.
            const std::string status = qt::read_file_if_there(std::string("/proc/") + e->d_name + "/status").value_or("");
            const size_t at = status.find("Threads:");
            if (at != std::string::npos)
                running += strtol(status.c_str() + at + 8, nullptr, 10);
        }
        closedir(d);
    }
    // Each thread takes a pid and counts as a task, so the lower of the two limits applies.
    return std::min(pid_max, threads_max) - running;
}

std::vector<int> allowed_cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cores;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return cores;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(static_cast<size_t>(c), &set))
            cores.push_back(c);
    return cores;
}

CoreSets pairs_of_cores(const std::vector<int> &cores, size_t most)
{
    CoreSets sets;
    // For cores 0 to 4 and most = 2, hi = 5 gives {3, 4} and hi = 3 gives {1, 2}; core 0 stays
    // out.
    for (size_t hi = cores.size(); hi >= 2 && sets.size() < most; hi -= 2)
        sets.push_back({cores[hi - 2], cores[hi - 1]});
    return sets;
}

size_t rounds_for_fleets(size_t fleets, size_t sets, size_t most)
{
    // Rounded up: 5 fleets on 2 sets need (5 + 2 - 1) / 2 = 3 rounds. The test for no sets avoids
    // a division by zero.
    const size_t rounds = sets == 0 ? most : (fleets + sets - 1) / sets;
    return std::max<size_t>(1, std::min(rounds, most));
}

void run_on_cores(const std::vector<int> &cores)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores)
        CPU_SET(static_cast<size_t>(c), &set);
    // Pid 0 means the calling thread; threads and children it starts later inherit the set, but
    // threads already running keep theirs.
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        throw std::runtime_error(std::string("sched_setaffinity failed: ") + strerror(errno));
}

}  // namespace qb
