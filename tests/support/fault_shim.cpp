// Fault seam, preloaded (LD_PRELOAD) into the real programs by the tests.
// QOX_FAULT lists the calls to fail, comma-separated, each as NAME:N (the Nth
// call fails; N defaults to 1):
//   fcntl_setfl     fcntl(F_SETFL) fails with EPERM
//   mutex_init      pthread_mutex_init returns EAGAIN
//   cond_init       pthread_cond_init returns EAGAIN
//   create          pthread_create returns EAGAIN
//   join            pthread_join returns EDEADLK without joining
//   write           write() on a descriptor above 2 fails with EIO
//   slow_write      write() on a descriptor above 2 writes, then returns only
//                   300 ms later: the writer is seen to be inside its send
//                   once the bytes have come
//   read            read() on a descriptor above 2 fails with EIO
//   stdin_read      reading a character from stdin fails with EIO (stdio
//                   reads through glibc's internal read, so getc and its
//                   kin are caught instead, and the stream's error flag set)
// NAME:N+ fails the Nth call and every one after it. The rules are read once,
// when the shim is loaded, before the program's main.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

enum Fault { FCNTL_SETFL, MUTEX_INIT, COND_INIT, CREATE, JOIN, WRITE, SLOW_WRITE, READ, STDIN_READ, FAULTS };
const char *const names[FAULTS] = {"fcntl_setfl", "mutex_init", "cond_init", "create", "join",
                                   "write", "slow_write", "read", "stdin_read"};
constexpr long SLOW_WRITE_NS = 300L * 1000 * 1000;

struct Rule {
    long at = 0;         // 0: never
    bool onwards = false;
    std::atomic<long> calls{0};
};
Rule rules[FAULTS];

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
}

bool rule_fires(Fault f)
{
    Rule &r = rules[f];
    if (r.at == 0)
        return false;
    const long n = ++r.calls;
    return n == r.at || (r.onwards && n > r.at);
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
    static auto real = next<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)>("pthread_create");
    return real(t, a, body, arg);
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
    if (fd > 2 && rule_fires(WRITE)) {
        errno = EIO;
        return -1;
    }
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (fd > 2 && rule_fires(SLOW_WRITE)) {
        const ssize_t written = real(fd, buf, n);
        const int saved_errno = errno;
        struct timespec pause = {0, SLOW_WRITE_NS};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
            ;
        errno = saved_errno;
        return written;
    }
    return real(fd, buf, n);
}

ssize_t read(int fd, void *buf, size_t n)
{
    if (fd > 2 && rule_fires(READ)) {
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

}  // extern "C"
