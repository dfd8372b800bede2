// io_open_probe read FIFO   -> io_open_read(FIFO)
// io_open_probe write FIFO  -> a plain reader first, then io_open_write(FIFO)
// Prints the descriptor and whether it is still open, e.g. "3 open".
#include "tav_io_nonblock.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char *argv[])
{
    if (argc != 3)
        return 2;
    int fd = -1;
    if (strcmp(argv[1], "read") == 0) {
        fd = io_open_read(argv[2]);
    } else {
        // Plain open, no fcntl: the shim must see io_open's F_SETFL first.
        if (open(argv[2], O_RDONLY | O_NONBLOCK) < 0)
            return 3;
        fd = io_open_write(argv[2]);
    }
    printf("%d %s\n", fd, fd >= 0 && fcntl(fd, F_GETFD) != -1 ? "open" : "closed");
    return 0;
}
