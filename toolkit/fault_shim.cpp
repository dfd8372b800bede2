// Fault seam, preloaded (LD_PRELOAD) into the real programs by the tests.
// QOX_FAULT lists the calls to fail, comma-separated, each as NAME:N (the Nth
// call fails; N defaults to 1):
//   fcntl_setfl     fcntl(F_SETFL) fails with EPERM
//   mutex_init      pthread_mutex_init returns EAGAIN
//   cond_init       pthread_cond_init returns EAGAIN
//   create          pthread_create returns EAGAIN
//   join            pthread_join returns EDEADLK without joining
//   write           write() on a FIFO above descriptor 2 fails with EIO
//   slow_write      write() on a FIFO above descriptor 2 writes, then returns only
//                   300 ms later: the writer is seen to be inside its send
//                   once the bytes have come
//   read            read() on a FIFO above descriptor 2 fails with EIO
// Only FIFOs count for read and write: an interpreter that reads its script
// (a #! program) or a library reading a file is not the program's I/O.
//   stdin_read      reading a character from stdin fails with EIO (stdio
//                   reads through glibc's internal read, so getc and its
//                   kin are caught instead, and the stream's error flag set)
// The launcher's set-up, calls that the two programs never make:
//   mkfifo          mkfifoat fails with ENOSPC
//   pipe            pipe2 fails with EMFILE
//   fork            fork fails with EAGAIN
//   open_dir        open() of a directory (O_DIRECTORY) fails with EMFILE
//   open_new        openat() of a new file (O_CREAT | O_EXCL) fails with ENOSPC
//   open_null       open() of /dev/null fails with EMFILE
//   tcgetattr       tcgetattr fails with EIO
// Calls held back, to force an order that a plain run meets only by chance;
// each hold lasts qt::FAULT_HOLD_MS (harness.h), and the call then goes on:
//   hold_create     pthread_create sleeps before it creates the thread, so
//                   the threads made before it run for that long alone
//   hold_relock     a thread that has flushed standard output (qox-ctrl's
//                   output thread, once it has redrawn the status line
//                   after a wake-up): its next pthread_mutex_lock sleeps
//                   before it locks, so the thread is neither waiting nor
//                   holding a lock for that long. (Not keyed to the return
//                   from pthread_cond_wait: a sanitizer build looks that up
//                   by its glibc version, past this shim.)
//   hold_no_reader  an open() of a FIFO for writing without waiting
//                   (O_WRONLY | O_NONBLOCK) that finds no reader returns its
//                   ENXIO only once a SIGCHLD is pending (a child stopped or
//                   ended meanwhile), or after NO_READER_HOLD_MS: the
//                   launcher, whose signals are blocked but inside its one
//                   wait, takes that change of a child in the wait right
//                   after the failed look
// NAME:N+ fails (or holds) the Nth call and every one after it. The rules
// are read once, when the shim is loaded, before the program's main.
//
// With QOX_FAULT_HITS naming a file, the shim appends to it what it did, so
// that a run can tell a fault that struck from one that never could (a
// program that is not linked against libc, or makes other calls):
//   loaded PID        the shim is in process PID
//   aim NAME          a rule for NAME was read
//   hit NAME          a call of NAME was failed (or slowed, or held), once per
//                     process; a hold is noted as it begins
#include "harness.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

enum Fault {
    FCNTL_SETFL, MUTEX_INIT, COND_INIT, CREATE, JOIN, WRITE, SLOW_WRITE, READ, STDIN_READ,
    MKFIFO, PIPE, FORK, OPEN_DIR, OPEN_NEW, OPEN_NULL, TCGETATTR, HOLD_CREATE, HOLD_RELOCK, HOLD_NO_READER,
    FAULTS
};
const char *const names[FAULTS] = {"fcntl_setfl", "mutex_init", "cond_init", "create", "join",
                                   "write", "slow_write", "read", "stdin_read",
                                   "mkfifo", "pipe", "fork", "open_dir", "open_new", "open_null",
                                   "tcgetattr", "hold_create", "hold_relock", "hold_no_reader"};
constexpr long SLOW_WRITE_NS = 300L * 1000 * 1000;
// Below the launcher's own bound for qox-ctrl's reader, 10 s.
constexpr int NO_READER_HOLD_MS = 5000;

struct Rule {
    long at = 0;         // 0: never
    bool onwards = false;
    std::atomic<long> calls{0};
    std::atomic<bool> told{false};
};
Rule rules[FAULTS];

// One line into the QOX_FAULT_HITS file. Through the system call itself, as
// write() here is the shim's own and would count the call.
void note_hit_line(const char *what, const char *name)
{
    const char *path = getenv("QOX_FAULT_HITS");
    if (!path || !*path)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    char line[128];
    const int n = snprintf(line, sizeof line, "%s %s\n", what, name);
    if (n > 0)
        syscall(SYS_write, fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    close(fd);
}

// Runs before main and before any thread exists, so the rules are plain
// data by the time the first call is counted.
__attribute__((constructor)) void parse_rules()
{
    const char *faults = getenv("QOX_FAULT");
    if (!faults)
        return;
    for (int f = 0; f < FAULTS; f++) {
        const size_t len = strlen(names[f]);
        for (const char *p = strstr(faults, names[f]); p; p = strstr(p + 1, names[f])) {
            const bool starts = p == faults || p[-1] == ',';
            const bool ends = p[len] == '\0' || p[len] == ',' || p[len] == ':';
            if (!starts || !ends)
                continue;
            rules[f].at = p[len] == ':' ? strtol(p + len + 1, nullptr, 10) : 1;
            const char *plus = p + len;
            while (*plus && *plus != ',' && *plus != '+')
                plus++;
            rules[f].onwards = *plus == '+';
        }
    }
    char pid[32];
    snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    note_hit_line("loaded", pid);
    for (int f = 0; f < FAULTS; f++)
        if (rules[f].at != 0)
            note_hit_line("aim", names[f]);
}

bool rule_fires(Fault f)
{
    Rule &r = rules[f];
    if (r.at == 0)
        return false;
    const long n = ++r.calls;
    const bool fires = n == r.at || (r.onwards && n > r.at);
    if (fires && !r.told.exchange(true))
        note_hit_line("hit", names[f]);
    return fires;
}

void sleep_through(long ns)
{
    const int saved_errno = errno;
    struct timespec pause = {ns / 1000000000L, ns % 1000000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
        ;
    errno = saved_errno;
}

void hold_if(Fault f)
{
    if (rule_fires(f))
        sleep_through(static_cast<long>(qt::FAULT_HOLD_MS) * 1000 * 1000);
}

bool sigchld_pending()
{
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGCHLD) == 1;
}

// The caller's signals are blocked, so a child's change stays pending
// until its next wait.
void hold_until_sigchld(int bound_ms)
{
    const struct timespec step = {0, 5L * 1000 * 1000};
    for (int waited = 0; waited < bound_ms && !sigchld_pending(); waited += 5)
        nanosleep(&step, nullptr);
}

// Set in a thread that has flushed standard output, until its next lock.
thread_local bool relock_due = false;

// Found without a function-local static: a guarded static's first use may
// itself take a lock, and so come back here.
using MutexLock = int (*)(pthread_mutex_t *);
std::atomic<MutexLock> mutex_lock_fn{nullptr};

MutexLock real_mutex_lock()
{
    MutexLock f = mutex_lock_fn.load(std::memory_order_relaxed);
    if (!f) {
        f = reinterpret_cast<MutexLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        mutex_lock_fn.store(f, std::memory_order_relaxed);
    }
    return f;
}

bool is_fifo_above_2(int fd)
{
    struct stat st;
    return fd > 2 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

template <typename Fn>
Fn next(const char *name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    if (cmd == F_SETFL && rule_fires(FCNTL_SETFL)) {
        errno = EPERM;
        return -1;
    }
    static auto real = next<int (*)(int, int, ...)>("fcntl");
    return real(fd, cmd, arg);
}

int pthread_mutex_init(pthread_mutex_t *m, const pthread_mutexattr_t *a)
{
    if (rule_fires(MUTEX_INIT))
        return EAGAIN;
    static auto real = next<int (*)(pthread_mutex_t *, const pthread_mutexattr_t *)>("pthread_mutex_init");
    return real(m, a);
}

int pthread_cond_init(pthread_cond_t *c, const pthread_condattr_t *a)
{
    if (rule_fires(COND_INIT))
        return EAGAIN;
    static auto real = next<int (*)(pthread_cond_t *, const pthread_condattr_t *)>("pthread_cond_init");
    return real(c, a);
}

int pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*body)(void *), void *arg)
{
    if (rule_fires(CREATE))
        return EAGAIN;
    hold_if(HOLD_CREATE);
    static auto real = next<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>("pthread_create");
    return real(t, a, body, arg);
}

int pthread_mutex_lock(pthread_mutex_t *m)
{
    if (relock_due) {
        relock_due = false;
        hold_if(HOLD_RELOCK);
    }
    return real_mutex_lock()(m);
}

int pthread_join(pthread_t t, void **result)
{
    if (rule_fires(JOIN))
        return EDEADLK;
    static auto real = next<int (*)(pthread_t, void **)>("pthread_join");
    return real(t, result);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    const bool fifo = is_fifo_above_2(fd);
    if (fifo && rule_fires(WRITE)) {
        errno = EIO;
        return -1;
    }
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (fifo && rule_fires(SLOW_WRITE)) {
        const ssize_t written = real(fd, buf, n);
        sleep_through(SLOW_WRITE_NS);
        return written;
    }
    return real(fd, buf, n);
}

ssize_t read(int fd, void *buf, size_t n)
{
    if (is_fifo_above_2(fd) && rule_fires(READ)) {
        errno = EIO;
        return -1;
    }
    static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    return real(fd, buf, n);
}

static int stdin_fault(FILE *stream)
{
    if (stream != stdin || !rule_fires(STDIN_READ))
        return 0;
    stream->_flags |= _IO_ERR_SEEN;
    errno = EIO;
    return 1;
}

int fflush(FILE *stream)
{
    if (rules[HOLD_RELOCK].at != 0 && (stream == stdout || stream == nullptr))
        relock_due = true;
    static auto real = next<int (*)(FILE *)>("fflush");
    return real(stream);
}

int getc(FILE *stream)
{
    if (stdin_fault(stream))
        return EOF;
    static auto real = next<int (*)(FILE *)>("getc");
    return real(stream);
}

int fgetc(FILE *stream)
{
    if (stdin_fault(stream))
        return EOF;
    static auto real = next<int (*)(FILE *)>("fgetc");
    return real(stream);
}

int getchar(void)
{
    if (stdin_fault(stdin))
        return EOF;
    static auto real = next<int (*)(void)>("getchar");
    return real();
}

int mkfifoat(int dir_fd, const char *path, mode_t mode)
{
    if (rule_fires(MKFIFO)) {
        errno = ENOSPC;
        return -1;
    }
    static auto real = next<int (*)(int, const char *, mode_t)>("mkfifoat");
    return real(dir_fd, path, mode);
}

int pipe2(int fds[2], int flags)
{
    if (rule_fires(PIPE)) {
        errno = EMFILE;
        return -1;
    }
    static auto real = next<int (*)(int *, int)>("pipe2");
    return real(fds, flags);
}

pid_t fork(void)
{
    if (rule_fires(FORK)) {
        errno = EAGAIN;
        return -1;
    }
    static auto real = next<pid_t (*)(void)>("fork");
    return real();
}

// The mode is an argument only with O_CREAT or O_TMPFILE.
static mode_t mode_argument(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    if (((flags & O_DIRECTORY) && rule_fires(OPEN_DIR)) || (strcmp(path, "/dev/null") == 0 && rule_fires(OPEN_NULL))) {
        errno = EMFILE;
        return -1;
    }
    static auto real = next<int (*)(const char *, int, ...)>("open");
    const int fd = real(path, flags, mode);
    const bool no_reader = fd < 0 && errno == ENXIO && (flags & O_ACCMODE) == O_WRONLY && (flags & O_NONBLOCK);
    if (no_reader && rule_fires(HOLD_NO_READER)) {
        hold_until_sigchld(NO_READER_HOLD_MS);
        errno = ENXIO;
    }
    return fd;
}

int openat(int dir_fd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_argument(flags, ap);
    va_end(ap);
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && rule_fires(OPEN_NEW)) {
        errno = ENOSPC;
        return -1;
    }
    static auto real = next<int (*)(int, const char *, int, ...)>("openat");
    return real(dir_fd, path, flags, mode);
}

int tcgetattr(int fd, struct termios *settings)
{
    if (rule_fires(TCGETATTR)) {
        errno = EIO;
        return -1;
    }
    static auto real = next<int (*)(int, struct termios *)>("tcgetattr");
    return real(fd, settings);
}

}  // extern "C"
