// One direction of bytes, from a descriptor to another, passed on as soon
// as they are read, in the one wait: the relay of --serve has two, the near
// side of --remote one (ssh's output into the event FIFO).
#include "pair.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>


bool holds_bytes(const leg &l)
{
    return l.sent < l.length;
}

// Room for this much is there once poll says POLLOUT, on a pipe, a socket
// or a terminal alike.
static const size_t WRITE_PIECE = 128;

// One write, only after POLLOUT: the carrier's descriptors are shared with
// whoever started the far side, so they stay blocking as inherited, and a
// write that waited for room would hold the relay where no signal and no
// end of input can reach it.
static void send_held(leg &l)
{
    const size_t left = l.length - l.sent;
    const ssize_t n = write(l.to, l.bytes + l.sent, left < WRITE_PIECE ? left : WRITE_PIECE);
    if (n > 0)
        l.sent += static_cast<size_t>(n);
    else if (!(n < 0 && (errno == EAGAIN || errno == EINTR)))
        l.to_failed = true;
    // A FIFO whose reader is gone raised SIGPIPE too: not a request to end.
    if (n < 0 && errno == EPIPE)
        discard_pending(SIGPIPE);
}

// Reads what there is; the next wait finds room for it at once.
static void move_bytes(leg &l)
{
    const ssize_t n = read(l.from, l.bytes, sizeof l.bytes);
    if (n > 0 && l.first_read) {
        l.first_read();
        l.first_read = nullptr;
    }
    if (n > 0) {
        l.length = static_cast<size_t>(n);
        l.sent = 0;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        l.from_ended = true;
    }
}

// What to wait for on one leg: its source while it holds nothing, else room
// at its target. The target is watched all the same (events 0 still report
// POLLERR and POLLHUP), so that a carrier that is gone shows at once.
int watch_leg(const leg &l, pollfd *fds)
{
    int n = 0;
    if (!holds_bytes(l) && !l.from_ended && !l.to_failed)
        fds[n++] = pollfd{l.from, POLLIN, 0};
    if (!l.to_failed)
        fds[n++] = pollfd{l.to, static_cast<short>(holds_bytes(l) ? POLLOUT : 0), 0};
    return n;
}

void serve_leg(leg &l, const pollfd *fds, int n)
{
    for (int i = 0; i < n; i++) {
        if (fds[i].revents == 0)
            continue;
        if (fds[i].fd == l.from && fds[i].events == POLLIN)
            move_bytes(l);
        else if (holds_bytes(l) && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)))
            send_held(l);
        else if (fds[i].revents & (POLLERR | POLLHUP))
            l.to_failed = true;
    }
}

