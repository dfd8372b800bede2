// What the benchmark needs around the programs it measures: clocks,
// children on pipes or a pseudo-terminal, FIFO ends that never hang,
// per-process figures from /proc, and a little statistics. Private dirs and
// text helpers come from the test harness.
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
void sleep_us(long long us);    // sees a stop request within 200 ms

// The harness's private directory, named so that a bench run's dirs are
// told apart from a test run's.
struct TempDir : qt::TempDir {
    TempDir() : qt::TempDir("qox-bench") {}
};

struct Launch {
    std::vector<std::string> argv;
    bool on_pty = false;        // standard input and output on a new pty
    std::string log_path;       // standard error into this file; empty: into a pipe
};

// A started program, ended with SIGKILL by its own pid and reaped when the
// handle goes away.
struct Proc {
    pid_t pid = -1;
    int pty = -1;               // master side, when on a pty
    int err = -1;               // read end of standard error, when piped
    long long exec_ns = 0;      // clock just before execve, taken in the child
    long long end_ns = 0;       // when the bench saw it end
    int status = 0;
    bool reaped = true;
    Proc() = default;
    Proc(Proc &&other) noexcept;
    Proc &operator=(Proc &&other) noexcept;
    Proc(const Proc &) = delete;
    Proc &operator=(const Proc &) = delete;
    ~Proc();
};

Proc spawn(const Launch &how);
bool try_reap(Proc &proc);                  // non-blocking
bool reap(Proc &proc, int timeout_ms);      // false: still running
void kill_proc(Proc &proc);
// Waits until every process has ended or the time is up; end_ns is set for
// those that ended. Uses pidfds where the kernel has them.
void wait_all(std::vector<Proc *> procs, int timeout_ms);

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
// "\r" and 49 characters.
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

// From /proc: run time of all threads (schedstat, ns); utime + stime in
// clock ticks (/proc/<pid>/stat); peak resident set (VmHWM, KiB).
long long cpu_ns(pid_t pid);
long long stat_ticks(pid_t pid);
long long context_switches(pid_t pid);   // voluntary and not, all threads
long vm_hwm_kb(pid_t pid);

double percentile(std::vector<double> values, double p);
double mean(const std::vector<double> &values);

std::string read_file(const std::string &path);
using qt::count_of;
void write_file(const std::string &path, const std::string &text);
void make_dirs(const std::string &path);
using qt::find_in_path;
// Raises the soft limit of open files to the hard one; returns the limit.
long raise_fd_limit();

}  // namespace qb
