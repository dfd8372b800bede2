// What the benchmark needs around the programs it measures: clocks, waits
// for its children, FIFO ends that never hang, per-process figures from
// /proc and the cores it runs on. Children, private
// dirs and text helpers come from the test harness.
#pragma once

#include "harness.h"

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace qb {

// SIGINT, SIGTERM and SIGHUP make check_stop() throw, so the destructors
// still end every child and remove every temp dir.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};
void install_stop_handlers();
void check_stop();

long long now_ns();             // CLOCK_MONOTONIC
// A line on standard error with the time since the bench started.
void progress(const std::string &text);
void sleep_us(long long us);    // sees a stop request within 200 ms

// The harness's private directory, named so that a bench run's dirs are
// told apart from a test run's.
struct TempDir : qt::TempDir {
    TempDir() : qt::TempDir("qox-bench") {}
};

// Children are the harness's: qt::Child, ended with SIGKILL by their own pid
// when the handle goes away.
using qt::Child;
// Spawn options with standard input from `input` and the rest as they are.
qt::SpawnOptions with_stdin(qt::Stdin input);
bool try_reap(Child &child);                 // non-blocking
// Waits until every child has ended or the time is up; ended_ns[i] is the
// time child i was seen to end, -1 for those still running. Uses pidfds
// where the kernel has them.
void wait_all(const std::vector<Child *> &children, int timeout_ms, std::vector<long long> &ended_ns);

// FIFO ends as the bench holds them: read ends stay non-blocking (the bench
// polls and takes what is there), write ends wait for a reader, then block.
int fifo_read_end(const std::string &path);
int fifo_write_end(const std::string &path, int timeout_ms);
void put(int fd, char byte);
void put(int fd, const std::string &bytes);
// Time at which byte `want` was read from fd, or -1 after timeout_ms; other
// bytes before it are dropped.
long long wait_byte(int fd, char want, int timeout_ms);
// Reads what is there now; returns the count read, -1 at end of file.
long drain(int fd);
void close_fd(int &fd);

// The status line of a control program, read off its pty: each redraw is
// "\r" and qt::STATUS_CHARS characters, parsed by the toolkit; a redraw that
// is not a status line to the byte is not counted.
struct StatusReader {
    int fd = -1;
    std::string pending;
    long redraws = 0;
    long counter = -1;
    char received = 0;
    char sent = 0;
    // Reads what has arrived within timeout_ms; true when something came.
    bool pump(int timeout_ms);
    // Time of the first complete redraw showing counter n, or -1.
    long long wait_counter(long n, int timeout_ms);
    // Time at which the count of complete redraws reached n, or -1.
    long long wait_redraws(long n, int timeout_ms);
    long long wait_received(char byte, int timeout_ms);

private:
    void take(const char *bytes, size_t n);
};

// From /proc: run time of all threads (schedstat, ns); peak resident set
// (VmHWM, KiB).
long long cpu_ns(pid_t pid);
long long context_switches(pid_t pid);   // voluntary and not, all threads
long vm_hwm_kb(pid_t pid);

using qt::count_of;
using qt::find_in_path;
// Raises the soft limit of open files to the hard one; returns the limit.
long raise_fd_limit();
// Threads the system may still start (pid_max less the tasks running now).
long tasks_left();

// The cores this process may run on, and a change of them; children
// inherit the set.
std::vector<int> allowed_cores();
void run_on_cores(const std::vector<int> &cores);

// Sets of cores to run things on side by side; one empty set: wherever the
// bench runs.
using CoreSets = std::vector<std::vector<int>>;
// Disjoint pairs of `cores`, from the last one down, at most `most`: the
// first core is left out when their count is odd, since interrupts tend to
// land there.
CoreSets pairs_of_cores(const std::vector<int> &cores, size_t most);
// The rounds that give `fleets` fleets when each runs one on each of `sets`,
// at most `most`, at least one.
size_t rounds_for_fleets(size_t fleets, size_t sets, size_t most);

}  // namespace qb
