#include "tav_io_nonblock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

int io_open(const char *path, int access_flags)
{
    const int fd = open(path, access_flags | O_NOCTTY | O_SYNC);
    if (fd == -1)
        return -1;
    // The read side opens without blocking so as not to wait for a writer;
    // from here on both sides block in read and write.
    const int status = fcntl(fd, F_GETFL);
    if (fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
        const int why = errno;
        fprintf(stderr, "Error in %s(), file %s, line: %d, errno %d\n", "io_open", __FILE__, __LINE__, why);
    }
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
    const char one = byte;
    return static_cast<int>(write(fd, &one, 1));
}

int io_getc(int fd)
{
    char one = 0;
    if (read(fd, &one, 1) != 1)
        return -1;
    return static_cast<signed char>(one);
}

int io_getc_timeout(int fd, int timeout_ms, char *byte)
{
    const short wanted = static_cast<short>(POLLIN | POLLRDNORM);
    struct pollfd entry;
    entry.fd = fd;
    entry.events = wanted;
    entry.revents = 0;
    if (poll(&entry, 1, timeout_ms) <= 0)
        return 0;
    // A hang-up, an error or a bad descriptor alone is no byte to read.
    if ((entry.revents & wanted) == 0)
        return 0;
    return static_cast<int>(read(fd, byte, 1));
}
