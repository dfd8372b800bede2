/*
 * Starts programs under test with their standard streams on pipes, a pty or files, and gives tests
 * time-limited ways to talk to them, watch them and end them. spawn and spawn_to_files fork and
 * return a Child that owns the process and the parent's descriptors; wait_exit or kill_child then
 * reaps it, and its destructor does so if neither has. A Stream gathers output from one of those
 * descriptors, while the FIFO helpers and PeerEnds play the other side of a program's FIFOs. Other
 * helpers look at processes through /proc and pidfds, or read and write whole files. Waits count
 * against now_ms, and many failed system calls end in throw_errno.
 */
#include "harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qt {

// Reads errno itself, so it must run before any other call that could change it; callers that
// close a descriptor first save errno and put it back.
void throw_errno(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

// The monotonic clock does not jump when the system time is set, so deadlines built on it hold.
// The sum is cut to whole milliseconds: 12 s and 345678901 ns give 12345.
long long now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void sleep_ms(int ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000);
}

TempDir::TempDir() : TempDir("qox-test") {}

TempDir::TempDir(const std::string &prefix)
{
    // An empty TMPDIR counts as unset. With the default prefix and no TMPDIR the pattern is
    // /tmp/qox-test.XXXXXX.
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy that ends in a null
    // byte.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw_errno("mkdtemp(" + pattern + ")");
    path = buf.data();
}

// The result goes back to nftw, which ends its walk at the first value that is not 0.
static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
{
    return remove(p);
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits a directory after its contents, since remove fails on a directory that is
    // not empty. FTW_PHYS keeps the walk from following symbolic links, so a link is removed and
    // its target stays. At most 16 descriptors are open during the walk.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::fifo(const std::string &name) const
{
    const std::string p = file(name);
    if (mkfifo(p.c_str(), 0600) != 0)
        throw_errno("mkfifo(" + p + ")");
    return p;
}

// The members first take their defaults, so the assignment finds no process and no descriptors to
// let go of.
Child::Child(Child &&o) noexcept { *this = std::move(o); }

Child &Child::operator=(Child &&o) noexcept
{
    if (this != &o) {
        // Ends the process held so far and closes its descriptors before the new values overwrite
        // them.
        this->~Child();
        pid = o.pid; in = o.in; out = o.out; err = o.err; pty = o.pty;
        status = o.status; reaped = o.reaped;
        // The source gives up ownership here; otherwise its destructor would kill the process and
        // close the descriptors that now belong to this object.
        o.pid = -1; o.in = o.out = o.err = o.pty = -1; o.reaped = true;
    }
    return *this;
}

Child::~Child()
{
    if (pid > 0 && !reaped)
        kill_child(*this);
    // On a pty, in and out can be the same number as pty. Skipping those leaves one close for the
    // master, as a second could hit a descriptor opened since under that number.
    for (int fd : {in, out, err})
        if (fd >= 0 && fd != pty)
            close(fd);
    if (pty >= 0)
        close(pty);
    pid = -1; in = out = err = pty = -1;
}

void ignore_sigpipe()
{
    signal(SIGPIPE, SIG_IGN);
}

void exec_or_exit_127(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH and returns only on failure. _exit then leaves without running
    // exit handlers or flushing stdio buffers copied from the parent, which would otherwise write
    // the parent's pending text twice.
    execv(args[0], args.data());
    _exit(127);
}

static void exec_child(const std::vector<std::string> &argv, const SpawnOptions &options)
{
    // An ignored signal stays ignored across exec, so the parent's SIG_IGN has to be undone here.
    signal(SIGPIPE, SIG_DFL);
    // The limit counts from the standard three: nothing that this process
    // inherited (from ctest, say) takes a descriptor of it.
    if (options.open_files >= 0) {
        closefrom(3);
        const rlimit limit = {static_cast<rlim_t>(options.open_files), static_cast<rlim_t>(options.open_files)};
        // Status 126 tells a limit that could not be set from a program that could not be run,
        // which gives 127.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(126);
    }
    // putenv keeps the pointer it is given, so each entry gets a copy of its own that lasts until
    // exec.
    for (const std::string &e : options.env)
        putenv(strdup(e.c_str()));
    exec_or_exit_127(argv);
}

// Pipes are made before the fork so that both sides have them; each side then keeps the ends it
// needs. The descriptors left in the returned Child are the parent's, and in stays -1 when stdin
// comes from /dev/null, or from a file without a pty.
Child spawn(const std::vector<std::string> &argv, const SpawnOptions &options)
{
    ignore_sigpipe();
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2];
    // Close-on-exec removes the pipe ends from the program once exec runs, while the copies dup2
    // puts on 0, 1 and 2 stay open. A stray write end in some other child would keep a reader from
    // seeing end of file.
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        throw_errno("pipe");
    const bool on_pty = options.input == Stdin::Pty;
    if (!on_pty || !options.stdout_to_pty)
        if (pipe2(out_pipe, O_CLOEXEC) != 0)
            throw_errno("pipe");
    if (options.input == Stdin::Pipe && options.input_file.empty())
        if (pipe2(in_pipe, O_CLOEXEC) != 0)
            throw_errno("pipe");

    Child child;
    pid_t pid;
    if (on_pty) {
        int master = -1;
        termios settings;
        pid = forkpty(&master, nullptr, const_cast<termios *>(options.pty_settings), nullptr);
        (void)settings;
        child.pty = master;
    } else {
        pid = fork();
    }
    if (pid < 0)
        throw_errno("fork");
    if (pid == 0) {
        // An input file wins over the chosen kind of input, even on a pty, where it replaces the
        // terminal as stdin.
        if (!options.input_file.empty()) {
            int fd = open(options.input_file.c_str(), O_RDONLY);
            dup2(fd, 0);
        } else if (options.input == Stdin::DevNull) {
            int fd = open("/dev/null", O_RDONLY);
            dup2(fd, 0);
        } else if (options.input == Stdin::Pipe) {
            dup2(in_pipe[0], 0);
        }
        // forkpty has already put 0, 1 and 2 on the terminal, so these dup2 calls take away only
        // the streams that are to go to a pipe.
        if (out_pipe[1] >= 0)
            dup2(out_pipe[1], 1);
        if (!on_pty || !options.stderr_to_pty)
            dup2(err_pipe[1], 2);
        exec_child(argv, options);
    }
    child.pid = pid;
    child.reaped = false;
    // The parent must drop its write ends, or reading err or out would not reach end of file after
    // the child ends.
    close(err_pipe[1]);
    child.err = err_pipe[0];
    if (out_pipe[1] >= 0) {
        close(out_pipe[1]);
        child.out = out_pipe[0];
    } else {
        child.out = child.pty;
    }
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
        child.in = in_pipe[1];
    } else if (on_pty) {
        child.in = child.pty;
    }
    return child;
}

// Looks at least once before checking the time, so a timeout of 0 is a plain test of whether the
// child has ended. Reaping is recorded in the Child, which makes later calls return at once.
bool wait_exit(Child &child, int timeout_ms)
{
    if (child.reaped)
        return true;
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(child.pid, &status, WNOHANG);
        if (r == child.pid) {
            child.status = status;
            child.reaped = true;
            return true;
        }
        if (now_ms() >= end)
            return false;
        sleep_ms(5);
    }
}

void kill_child(Child &child)
{
    if (child.pid <= 0 || child.reaped)
        return;
    kill(child.pid, SIGKILL);
    int status = 0;
    // Blocks until the killed process is reaped. If it had ended by itself just before, the status
    // is that of its own end and not of SIGKILL.
    waitpid(child.pid, &status, 0);
    child.status = status;
    child.reaped = true;
}

// True means only that the stream may go on: a time-out returns it with nothing added. When the
// other side has closed, poll reports that too, and the read then gives 0 or an error and so
// false.
bool Stream::pump(int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return true;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
        return false;
    text.append(buf, static_cast<size_t>(n));
    return true;
}

bool Stream::wait_for(const std::string &needle, int timeout_ms, size_t from)
{
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        // Text gathered earlier is searched before anything is read. To wait for new output only,
        // pass the present text.size() as from.
        if (text.size() > from && text.find(needle, from) != std::string::npos)
            return true;
        const long long left = end - now_ms();
        if (left <= 0)
            return false;
        // Each read waits 50 ms at most, and less near the deadline: with 20 ms left it waits 20.
        if (!pump(static_cast<int>(left < 50 ? left : 50)))
            return text.find(needle, from) != std::string::npos;
    }
}

bool Stream::wait_count(const std::string &needle, size_t n, int timeout_ms)
{
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        if (count_of(text, needle) >= n)
            return true;
        const long long left = end - now_ms();
        if (left <= 0)
            return false;
        if (!pump(static_cast<int>(left < 50 ? left : 50)))
            return count_of(text, needle) >= n;
    }
}

void Stream::drain(int timeout_ms)
{
    const long long end = now_ms() + timeout_ms;
    while (now_ms() < end)
        if (!pump(50))
            return;
}

// Counts matches that do not overlap, so "aa" occurs once in "aaa". The needle must not be empty,
// as the search moves on by its length.
size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        n++;
    return n;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // Text after the last newline counts as a line, but a final newline adds no empty one:
    // "a\n\nb" gives a, an empty line and b, while "a\n" gives only a.
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

int open_fifo_read(const std::string &path)
{
    // A non-blocking open for reading succeeds even with no writer, where a blocking one would
    // wait for it. The flag is cleared afterwards so that later reads wait for data.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int open_fifo_write(const std::string &path, int timeout_ms)
{
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        // ENXIO is what a non-blocking open for writing gives while the FIFO has no reader; any
        // other error, such as a missing path, ends the wait at once.
        if (errno != ENXIO || now_ms() >= end)
            return -1;
        sleep_ms(5);
    }
}

int open_fifo_write(const std::string &path, int timeout_ms, Child &child)
{
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        // A timeout of 0 makes this a single try and leaves its errno for the test below. The
        // child is looked at only after a failed try, and wait_exit reaps it if it has ended.
        const int fd = open_fifo_write(path, 0);
        if (fd >= 0 || errno != ENXIO || wait_exit(child, 0) || now_ms() >= end)
            return fd;
        sleep_ms(5);
    }
}

static bool worker_in_futex_wait(pid_t pid)
{
    for (const std::string &task : entries_of("/proc/" + std::to_string(pid) + "/task")) {
        if (task == std::to_string(pid))
            continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + task + "/syscall");
        long call = -1;
        // The first field of this /proc file is the number of the system call the thread is
        // blocked in. A running thread shows a word there instead, so the extraction fails and the
        // thread is passed over, as is one whose file cannot be read.
        if (in >> call && call == SYS_futex)
            return true;
    }
    return false;
}

bool worker_settles_in_futex_wait(pid_t pid, int timeout_ms)
{
    const long long end = now_ms() + timeout_ms;
    while (now_ms() < end) {
        if (worker_in_futex_wait(pid)) {
            // The second look leaves out most short futex waits, such as one for a briefly held
            // lock. The looks are at the process as a whole, so two different threads may satisfy
            // them.
            sleep_ms(20);
            if (worker_in_futex_wait(pid))
                return true;
        }
        sleep_ms(5);
    }
    return false;
}

int read_byte(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN))
        return -1;
    // Unsigned, so that byte 0xFF comes back as 255 and cannot be taken for the -1 of a failure.
    unsigned char c;
    return read(fd, &c, 1) == 1 ? c : -1;
}

int unread_bytes(int fd)
{
    int n = 0;
    if (fd < 0 || ioctl(fd, FIONREAD, &n) != 0)
        return 0;
    return n;
}

// Resetting both ends makes a second call, such as the destructor's after an explicit one, do
// nothing.
void PeerEnds::close_all()
{
    for (int fd : {in, out})
        if (fd >= 0)
            close(fd);
    in = out = -1;
}

void PeerEnds::open_writer_early(const std::string &program_reads)
{
    // The reader has to come first, since opening the write end without one fails with ENXIO. It
    // is closed only once out is open.
    const int held = open_fifo_read(program_reads);
    out = open_fifo_write(program_reads, 5000);
    if (held >= 0)
        close(held);
}

void write_bytes(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A pipe may take only part of the data, so the loop goes on from what was written. A
        // reader that has gone shows as EPIPE and an exception only while SIGPIPE is ignored.
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            throw_errno("write(" + std::to_string(fd) + ")");
        done += static_cast<size_t>(n);
    }
}

std::string capture_output(int fd, const std::function<void()> &fn)
{
    int p[2];
    if (pipe(p) != 0)
        throw_errno("pipe");
    // Text buffered before fn runs belongs to the old target and must leave before the switch. The
    // flush after fn, still ahead of the switch back, sends its text into the pipe.
    fflush(nullptr);
    const int saved = dup(fd);
    if (saved < 0 || dup2(p[1], fd) < 0)
        throw_errno("dup(" + std::to_string(fd) + ")");
    close(p[1]);
    fn();
    fflush(nullptr);
    // Putting the old target back also closes this process's last write end, as p[1] went earlier.
    // Without that the read loop below would never see end of file.
    dup2(saved, fd);
    close(saved);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(p[0]);
    return text;
}

std::string capture_stderr(const std::function<void()> &fn)
{
    return capture_output(2, fn);
}

// Needs a status from a reaped child: exit code 3 gives 3, and an end by signal 9 gives -1009.
int exit_status(const Child &child)
{
    return WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1000 - WTERMSIG(child.status);
}

std::string status_text(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// An empty file gives an empty string, which callers can tell from the missing value of a file
// that could not be opened.
std::optional<std::string> read_file_if_there(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> args_of(pid_t pid)
{
    const std::string cmdline = read_file_if_there("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    std::vector<std::string> args;
    for (size_t at = 0; at < cmdline.size();) {
        // Each argument ends in a null byte, and empty ones are kept: "ab", two nulls, "c" and a
        // null give ab, an empty argument and c. If the last null is missing, substr stops at the
        // end of the text.
        const size_t end = cmdline.find('\0', at);
        args.push_back(cmdline.substr(at, end - at));
        at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    return args;
}

ProcessHandle::ProcessHandle(pid_t pid_) : pid(pid_), fd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)))
{
    if (fd < 0)
        throw_errno("pidfd_open(" + std::to_string(pid) + ")");
}

ProcessHandle::~ProcessHandle()
{
    close(fd);
}

// A pidfd reads as ready once its process has ended.
bool ProcessHandle::ended_within(int timeout_ms) const
{
    pollfd p{fd, POLLIN, 0};
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        const long long left = end - now_ms();
        const int got = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (got > 0)
            return true;
        // Only an interrupted poll is tried again, with the time still left worked out anew, so
        // signals do not stretch the wait.
        if (got == 0 || errno != EINTR)
            return false;
    }
}

void ProcessHandle::kill_it() const
{
    syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
}

std::vector<pid_t> processes_named(const std::string &name, const std::string &marker)
{
    std::vector<pid_t> found;
    for (const std::string &entry : entries_of("/proc")) {
        if (entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(entry));
        const std::vector<std::string> args = args_of(pid);
        // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole word is
        // compared; "/usr/bin/foo" is compared as "foo".
        if (args.empty() || args[0].substr(args[0].rfind('/') + 1) != name)
            continue;
        for (const std::string &arg : args)
            if (arg.find(marker) != std::string::npos) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

std::string read_whole_file(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw_errno("open(" + path + ")");
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // close may change errno, and throw_errno must report the error of the read.
            const int saved = errno;
            close(fd);
            errno = saved;
            throw_errno("read(" + path + ")");
        }
        text.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

void write_whole_file(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw_errno("open(" + path + ")");
    for (size_t done = 0; done < text.size();) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0) {
            const int saved = errno;
            close(fd);
            errno = saved;
            throw_errno("write(" + path + ")");
        }
        done += static_cast<size_t>(put);
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // writing.
    if (close(fd) != 0)
        throw_errno("close(" + path + ")");
}

std::vector<std::string> entries_of(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// An empty entry in PATH means the current directory, so "/a::/b" tries /a, then ".", then /b.
std::string find_in_path(const std::string &name)
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// The programs under test may be other executables: make conform names them
// in QOX_ALRM_PROGRAM and QOX_CTRL_PROGRAM; unset or empty, the built ones.
static std::string program_from_env(const char *name, const char *built)
{
    const char *given = getenv(name);
    return given != nullptr && *given != '\0' ? given : built;
}

std::string alarm_program() { return program_from_env("QOX_ALRM_PROGRAM", QOX_ALARM_PROGRAM); }
std::string control_program() { return program_from_env("QOX_CTRL_PROGRAM", QOX_CONTROL_PROGRAM); }
std::string fault_shim() { return QOX_FAULT_SHIM; }

static int open_output(const std::string &path)
{
    const int fd = path.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot open " + (path.empty() ? std::string("/dev/null") : path) + ": " +
                                 strerror(errno));
    return fd;
}

// No stream comes back through a pipe here: err stays -1, and out is set only on a pty, to the
// master. Standard error goes to err_path whatever stderr_to_pty says.
Child spawn_to_files(const std::vector<std::string> &argv, const SpawnOptions &options,
                     const std::string &out_path, const std::string &err_path)
{
    ignore_sigpipe();
    const bool on_pty = options.input == Stdin::Pty;
    const int out_fd = on_pty && options.stdout_to_pty ? -1 : open_output(out_path);
    const int err_fd = open_output(err_path);
    int in_pipe[2] = {-1, -1};
    if (options.input == Stdin::Pipe && options.input_file.empty() && pipe2(in_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe failed: ") + strerror(errno));
    Child child;
    pid_t pid;
    if (on_pty) {
        pid = forkpty(&child.pty, nullptr, const_cast<termios *>(options.pty_settings), nullptr);
        // forkpty has no close-on-exec option, so the flag is set afterwards to keep the master
        // out of programs started later.
        if (pid > 0)
            fcntl(child.pty, F_SETFD, FD_CLOEXEC);
    } else {
        pid = fork();
    }
    if (pid < 0)
        throw std::runtime_error(std::string("fork failed: ") + strerror(errno));
    if (pid == 0) {
        if (!options.input_file.empty())
            dup2(open(options.input_file.c_str(), O_RDONLY), 0);
        else if (options.input == Stdin::DevNull)
            dup2(open("/dev/null", O_RDONLY), 0);
        else if (options.input == Stdin::Pipe)
            dup2(in_pipe[0], 0);
        if (out_fd >= 0)
            dup2(out_fd, 1);
        dup2(err_fd, 2);
        // Must follow the dup2 calls, as it closes the descriptors they copy from.
        closefrom(3);
        exec_child(argv, options);
    }
    child.pid = pid;
    child.reaped = false;
    if (out_fd >= 0)
        close(out_fd);
    close(err_fd);
    if (in_pipe[0] >= 0) {
        close(in_pipe[0]);
        child.in = in_pipe[1];
    } else if (on_pty) {
        child.in = child.out = child.pty;
    }
    return child;
}

}  // namespace qt
