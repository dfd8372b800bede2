// The one wait of the launcher, near and far: descriptors, children and
// signals together, in one ppoll whose empty mask lets the blocked signals
// in there and nowhere else.
#include "pair.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

static const int MAX_WATCHED = 10;

// A descriptor that every wait watches besides its own, with what reads it.
static int standing_fd = -1;
static void (*standing_reader)(int fd);

void watch_in_every_wait(int fd, void (*reader)(int fd))
{
    standing_fd = fd;
    standing_reader = reader;
}

void stop_watching_in_every_wait(void)
{
    standing_fd = -1;
    standing_reader = nullptr;
}

static leg *standing_leg;

void pass_on_in_every_wait(leg *l)
{
    standing_leg = l;
}

// The standing leg is over once nothing more can pass.
static void serve_standing_leg(const pollfd *fds, int n)
{
    serve_leg(*standing_leg, fds, n);
    if (standing_leg->to_failed || (standing_leg->from_ended && !holds_bytes(*standing_leg)))
        standing_leg = nullptr;
}

static timespec as_timespec(int ms)
{
    return timespec{ms / 1000, (ms % 1000) * 1000000L};
}

// The caller's descriptors first, the standing ones after them.
static nfds_t gather(pollfd *all, const pollfd *fds, int n, int &leg_fds)
{
    nfds_t count = 0;
    for (int i = 0; i < n && count < MAX_WATCHED - 3; i++)
        all[count++] = fds[i];
    if (standing_fd >= 0)
        all[count++] = pollfd{standing_fd, POLLIN, 0};
    leg_fds = standing_leg ? watch_leg(*standing_leg, all + count) : 0;
    return count + static_cast<nfds_t>(leg_fds);
}

waited wait_once(pollfd *fds, int n, int timeout_ms)
{
    pollfd all[MAX_WATCHED];
    int leg_fds = 0;
    const nfds_t count = gather(all, fds, n, leg_fds);
    const nfds_t reader_at = count - static_cast<nfds_t>(leg_fds);
    const nfds_t own = standing_fd >= 0 ? reader_at - 1 : reader_at;
    sigset_t none;
    sigemptyset(&none);
    const timespec bound = as_timespec(timeout_ms < 0 ? 0 : timeout_ms);
    const int got = ppoll(all, count, timeout_ms < 0 ? nullptr : &bound, &none);
    waited what = {0, 0};
    for (nfds_t i = 0; i < own; i++) {
        fds[i].revents = got > 0 ? all[i].revents : 0;
        if (fds[i].revents)
            what.ready++;
    }
    if (got > 0 && own < reader_at && all[own].revents && standing_reader)
        standing_reader(all[own].fd);
    if (got > 0 && leg_fds > 0 && standing_leg)
        serve_standing_leg(all + reader_at, leg_fds);
    what.signal = signal_taken();
    return what;
}
