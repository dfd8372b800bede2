#include "tav_io_nonblock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// The default paths lie in /tmp, where anybody can plant a symlink to a file
// of ours: whatever opened is used only if it is a FIFO.
static bool is_fifo(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 && S_ISFIFO(info.st_mode);
}

int io_open(const char *path, int flags)
{
    const int fd = open(path, flags | O_NOCTTY | O_SYNC);
    if (fd == -1)
        return -1;
    if (!is_fifo(fd)) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    // The read side opens non-blocking only so that it need not wait for a
    // writer; from here on every descriptor blocks.
    const int status = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0)
        fprintf(stderr, "Error in %s(), file %s, line: %d, errno %d\n", "io_open", __FILE__, __LINE__, errno);
    return fd;
}

int io_open_read(const char *path)
{
    return io_open(path, O_RDONLY | O_NONBLOCK);
}

int io_open_write(const char *path)
{
    return io_open(path, O_WRONLY);
}

int io_close(int fd)
{
    return close(fd);
}

int io_putc(int fd, char byte)
{
    const char copy = byte;
    return static_cast<int>(write(fd, &copy, 1));
}

int io_getc(int fd)
{
    unsigned char byte;
    if (read(fd, &byte, 1) != 1)
        return -1;
    return byte;
}

constexpr long long NS_PER_MS = 1000000;
constexpr long long NS_PER_S = 1000000000;

static long long monotonic_ns(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

// A FIFO whose writer has gone polls ready at once, forever; sleeping out the
// rest of the time-out keeps a reader that loops on us from spinning.
static void sleep_until_ns(long long deadline_ns)
{
    struct timespec until;
    until.tv_sec = static_cast<time_t>(deadline_ns / NS_PER_S);
    until.tv_nsec = static_cast<long>(deadline_ns % NS_PER_S);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR)
        ;
}

int io_getc_timeout(int fd, int timeout_ms, char *byte)
{
    const long long start_ns = monotonic_ns();
    struct pollfd entry;
    entry.fd = fd;
    entry.events = POLLIN | POLLRDNORM;
    entry.revents = 0;
    const int ready = poll(&entry, 1, timeout_ms);
    if (ready == 0)
        return 0;   // the whole time-out has passed
    int result = 0;
    if (ready > 0 && (entry.revents & (POLLIN | POLLRDNORM)) != 0)
        result = static_cast<int>(read(fd, byte, 1));
    if (result != 1 && timeout_ms >= 0) {
        const int saved_errno = errno;
        sleep_until_ns(start_ns + timeout_ms * NS_PER_MS);
        errno = saved_errno;
    }
    return result;
}
