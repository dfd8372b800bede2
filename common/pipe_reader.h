// The receiving loop both programs run on their read FIFO.
#pragma once

#include "protocol.h"
#include "tav_io_nonblock.h"
#include "worker.h"

// Polls fd_in in waits of PIPE_WAIT_MS and samples quit after every wait, so
// a stop set elsewhere is seen within one wait. A byte read in the pass that
// first sees quit is still handed on. on_byte returns true to stop at once.
template <typename Shared>
void read_pipe_until_quit(Shared &data, bool (*on_byte)(Shared &, char))
{
    bool quit = copy_quit(data);
    while (!quit) {
        char byte;
        const int got = io_getc_timeout(data.fd_in, PIPE_WAIT_MS, &byte);
        quit = copy_quit(data);
        if (got == 1 && on_byte(data, byte))
            quit = true;
    }
}
