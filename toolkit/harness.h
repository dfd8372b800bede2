// Shared test support: private FIFO dirs, bounded child processes, output
// readers. Every child is ended by its own pid when its handle goes away.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qt {

// A private directory (mode 0700) removed with everything in it.
struct TempDir {
    std::string path;
    TempDir();
    explicit TempDir(const std::string &prefix);   // the name's first part, e.g. "qox-test"
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string fifo(const std::string &name) const;   // mkfifo, mode 0600
};

enum class Stdin { Pipe, DevNull, Pty };

struct SpawnOptions {
    Stdin input = Stdin::Pipe;
    std::string input_file;                 // when set, stdin comes from this file
    std::vector<std::string> env;           // extra NAME=value entries
    bool stdout_to_pty = true;              // with Stdin::Pty: stdout on the pty too
    bool stderr_to_pty = false;             // with Stdin::Pty: stderr on the pty too (err then ends at once)
    const termios *pty_settings = nullptr;  // initial settings of the pty
    long open_files = -1;                   // RLIMIT_NOFILE (soft and hard) in the child, which then holds
                                            // only 0, 1 and 2; -1: ours and what it holds
};

// A started program. out/err are read ends of pipes (or the pty master for
// out when on a pty); in is the write end of stdin or the pty master.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int err = -1;
    int pty = -1;          // master side, when on a pty
    int status = -1;       // wait status once reaped
    bool reaped = false;
    Child() = default;
    Child(Child &&other) noexcept;
    Child &operator=(Child &&other) noexcept;
    ~Child();              // SIGKILL and reap if still running; close fds
};

// Makes a write to a child that has died fail with EPIPE in this process,
// rather than end it. spawn and spawn_to_files call it; each child still
// starts with SIGPIPE at its default, as from a shell, never inheriting this.
void ignore_sigpipe();

Child spawn(const std::vector<std::string> &argv, const SpawnOptions &options = {});

// In a forked child: runs argv[0] (a path) with argv, or ends the child with
// status 127 when it cannot.
[[noreturn]] void exec_or_exit_127(const std::vector<std::string> &argv);

// Waits up to timeout_ms for the child to end. True when it ended; its wait
// status is then in child.status. On a time-out the child keeps running.
bool wait_exit(Child &child, int timeout_ms);
// Ends a child that is still running (SIGKILL) and reaps it.
void kill_child(Child &child);

// The exit status of a reaped child; -1000 - the signal for one a signal
// ended, so that no exit status is mistaken for it.
int exit_status(const Child &child);
// A wait status in words, for messages: "exit status 1", "killed by signal 9".
std::string status_text(int wait_status);

// Collects what arrives on one descriptor.
struct Stream {
    int fd;
    std::string text;
    explicit Stream(int fd_) : fd(fd_) {}
    // Reads what is there for up to timeout_ms; false at end of file.
    bool pump(int timeout_ms);
    // Reads until text contains needle (counting from offset `from`), at most timeout_ms.
    bool wait_for(const std::string &needle, int timeout_ms, size_t from = 0);
    // Reads until needle occurs at least n times.
    bool wait_count(const std::string &needle, size_t n, int timeout_ms);
    // Reads until end of file or timeout_ms.
    void drain(int timeout_ms);
};

size_t count_of(const std::string &haystack, const std::string &needle);
std::vector<std::string> lines_of(const std::string &text);

// Opens a FIFO end without hanging the test: read ends open non-blocking and
// are then switched to blocking; write ends retry until a reader exists or
// timeout_ms is over (-1 on time-out).
int open_fifo_read(const std::string &path);
int open_fifo_write(const std::string &path, int timeout_ms);
// The same for a FIFO that child is to read: -1 as soon as the child has
// ended, as a reader can then never come.
int open_fifo_write(const std::string &path, int timeout_ms, Child &child);
// The two FIFO ends a test peer holds, closed with it: in reads the
// program's write FIFO, out writes the program's read FIFO.
struct PeerEnds {
    int in = -1;
    int out = -1;
    PeerEnds() = default;
    PeerEnds(const PeerEnds &) = delete;
    PeerEnds &operator=(const PeerEnds &) = delete;
    ~PeerEnds() { close_all(); }
    void close_all();
    // Opens out before the program runs, through a reader held for the
    // moment, so that the program always has a writer on its read FIFO, as
    // beside a real peer, and the open cannot miss a program that ends at once.
    void open_writer_early(const std::string &program_reads);
};

// Reads one byte within timeout_ms; -1 on time-out or end of file.
int read_byte(int fd, int timeout_ms);
void write_bytes(int fd, const std::string &bytes);
// How many bytes wait unread in a FIFO or pipe (FIONREAD); 0 for a closed
// descriptor (-1) or one that cannot say.
int unread_bytes(int fd);

long long now_ms();
void sleep_ms(int ms);

// Everything written to descriptor fd (stdio buffers flushed) while fn runs;
// fn's output must fit in a pipe's buffer.
std::string capture_output(int fd, const std::function<void()> &fn);
// The same for descriptor 2.
std::string capture_stderr(const std::function<void()> &fn);

// Throws std::runtime_error: what, then strerror(errno).
[[noreturn]] void throw_errno(const std::string &what);

// The whole file, bytes as they are. Throws, naming the path and errno, when
// it cannot be read.
std::string read_whole_file(const std::string &path);
// The same, or nothing when the file cannot be opened: for one that may be
// missing or gone (a /proc entry).
std::optional<std::string> read_file_if_there(const std::string &path);
// The arguments of a running process, from /proc; none once it has gone.
std::vector<std::string> args_of(pid_t pid);

// A handle on one process (a pidfd), taken while it has not been reaped:
// it follows that process alone and never one that takes its pid later, so
// its end is seen and a signal reaches it, or nobody, even when it is not
// our child. Throws, with errno, when the handle cannot be had.
struct ProcessHandle {
    pid_t pid;
    int fd;
    explicit ProcessHandle(pid_t pid);
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;
    // True once the process has ended (a zombie has), within timeout_ms.
    bool ended_within(int timeout_ms) const;
    void kill_it() const;   // SIGKILL, to it alone
};
// The processes whose program's base name is `name` and one of whose
// arguments contains `marker` (a private directory, say); zombies included.
std::vector<pid_t> processes_named(const std::string &name, const std::string &marker);
// Writes text as the whole file; throws, naming the path and errno.
void write_whole_file(const std::string &path, const std::string &text);

// The names in dir, without "." and ".."; none when it cannot be read.
std::vector<std::string> entries_of(const std::string &dir);

// The first executable `name` in PATH; empty when there is none.
std::string find_in_path(const std::string &name);

// The programs under test: QOX_ALRM_PROGRAM and QOX_CTRL_PROGRAM when set,
// else what the build made; the fault shim the build made.
std::string alarm_program();
std::string control_program();
std::string fault_shim();

// How long the fault shim's hold rules (hold_create, hold_relock) hold a call.
constexpr int FAULT_HOLD_MS = 1500;

// True once a thread of process pid other than its first one has sat in a
// futex wait (a condition variable's, on Linux) at two looks 20 ms apart,
// within timeout_ms: a worker that waits, where its siblings poll, read or
// sleep and the first thread, whose id is the pid, is left out.
bool worker_settles_in_futex_wait(pid_t pid, int timeout_ms);

// Like spawn, with standard output and error into files (created or
// truncated; an empty path means /dev/null) so that a child that writes a
// lot never waits for a reader, and with every descriptor above 2 closed in
// the child, so that hundreds of children hold none of each other's ends.
// With Stdin::Pty and stdout_to_pty, out_path is not used.
Child spawn_to_files(const std::vector<std::string> &argv, const SpawnOptions &options,
                     const std::string &out_path, const std::string &err_path);

}  // namespace qt
