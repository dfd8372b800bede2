// The bare relay: what qox-pair --serve carries, with none of its code.
// floor_relay CMD_FIFO EVT_FIFO copies its standard input into CMD_FIFO and
// EVT_FIFO to its standard output, a byte at a time as each comes, and ends
// when its input ends.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s CMD_FIFO EVT_FIFO\n", argv[0]);
        return 2;
    }
    // The read end first, without waiting, so that the alarm's write open
    // finds it; the write end then waits for the alarm's read end.
    const int evt = open(argv[2], O_RDONLY | O_NONBLOCK);
    const int cmd = evt < 0 ? -1 : open(argv[1], O_WRONLY);
    if (cmd < 0) {
        perror(evt < 0 ? argv[2] : argv[1]);
        return 1;
    }
    struct pollfd fds[2] = {{0, POLLIN, 0}, {evt, POLLIN, 0}};
    char byte;
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            return 1;
        }
        if (fds[0].revents) {
            if (read(0, &byte, 1) != 1)
                return 0;
            if (write(cmd, &byte, 1) != 1)
                return 1;
        }
        if (fds[1].revents) {
            const ssize_t n = read(evt, &byte, 1);
            if (n == 1 && write(1, &byte, 1) != 1)
                return 1;
            if (n == 0)   // the alarm has gone: the event FIFO stays at its end
                fds[1].fd = -1;
        }
    }
}
