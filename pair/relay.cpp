// The relay of --serve: bytes from the carrier into the command FIFO and
// from the event FIFO to the carrier, each passed on as soon as it is read.
// It must watch descriptors and signals at once, which sigtimedwait cannot:
// every signal stays blocked but inside ppoll, whose empty mask lets them in
// there only, and a handler that only notes the signal ends the wait.
#include "pair.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t caught_signal;   // the last one that asks to end

static void note_signal(int sig)
{
    // SIGCHLD only wakes the wait: the loop then looks at qox-alrm.
    if (sig != SIGCHLD && !signal_asks_nothing(sig))
        caught_signal = sig;
}

void catch_signals_for_relay(const sigset_t &inherited_ignored)
{
    struct sigaction note = {};
    note.sa_handler = note_signal;
    sigfillset(&note.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        if (sig == SIGKILL || sig == SIGSTOP || sigismember(&inherited_ignored, sig) == 1)
            continue;
        note.sa_flags = sig == SIGCHLD ? SA_NOCLDSTOP : 0;
        sigaction(sig, &note, nullptr);   // fails only for numbers the C library keeps
    }
    // A carrier that is gone shows as a failed write to it.
    signal(SIGPIPE, SIG_IGN);
}

// One direction: what was read and not yet written.
struct leg {
    int from, to;
    char bytes[512];
    size_t length, sent;
    bool from_ended;   // end of file or an error on from
    bool to_failed;    // a write to to failed
};

static bool holds_bytes(const leg &l)
{
    return l.sent < l.length;
}

// Writes what is held until it is written or to would block.
static void send_held(leg &l)
{
    while (holds_bytes(l) && !l.to_failed) {
        const ssize_t n = write(l.to, l.bytes + l.sent, l.length - l.sent);
        if (n > 0)
            l.sent += static_cast<size_t>(n);
        else if (n < 0 && errno == EAGAIN)
            return;
        else if (!(n < 0 && errno == EINTR))
            l.to_failed = true;
    }
}

// Reads what there is and passes it on at once, with no wait in between.
static void move_bytes(leg &l)
{
    const ssize_t n = read(l.from, l.bytes, sizeof l.bytes);
    if (n > 0) {
        l.length = static_cast<size_t>(n);
        l.sent = 0;
        send_held(l);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        l.from_ended = true;
    }
}

// What to wait for on one leg: its source while it holds nothing, else room
// at its target. The target is watched all the same (events 0 still report
// POLLERR and POLLHUP), so that a carrier that is gone shows at once.
static int watch_leg(const leg &l, pollfd *fds)
{
    int n = 0;
    if (!holds_bytes(l) && !l.from_ended && !l.to_failed)
        fds[n++] = pollfd{l.from, POLLIN, 0};
    if (!l.to_failed)
        fds[n++] = pollfd{l.to, static_cast<short>(holds_bytes(l) ? POLLOUT : 0), 0};
    return n;
}

static void serve_leg(leg &l, const pollfd *fds, int n)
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

// The relay's end, or -1 to go on. Once qox-alrm has ended, its last
// events are passed on before the end (what the event FIFO still holds).
static int relay_state(child &alarm, const leg &commands, const leg &events, bool drained)
{
    if (caught_signal)
        return RELAY_SIGNAL;
    if (commands.from_ended || events.to_failed)
        return RELAY_INPUT_ENDED;
    if (child_has_ended(alarm) && (drained || events.from_ended))
        return RELAY_ALARM_ENDED;
    return -1;
}

// Said once, on standard error, when the first event has gone out.
static void say_first_event_out(const leg &events, const char *note, bool &said)
{
    if (!said && events.sent > 0) {
        say("%s", note);
        said = true;
    }
}

relay_end relay(child &alarm, const relay_fds &fds, const char *first_event_note, int *signal_taken)
{
    leg commands = {fds.in, fds.commands, {}, 0, 0, false, false};
    leg events = {fds.events, fds.out, {}, 0, 0, false, false};
    sigset_t none;
    sigemptyset(&none);
    bool drained = false, noted = false;
    int state;
    caught_signal = 0;
    while ((state = relay_state(alarm, commands, events, drained)) < 0) {
        pollfd watched[4];
        const int n_commands = watch_leg(commands, watched);
        const int n_events = watch_leg(events, watched + n_commands);
        // After qox-alrm's end only what is already there is waited for.
        const bool alarm_gone = child_has_ended(alarm);
        const timespec wait = {alarm_gone ? 0 : 1, 0};
        const int ready = ppoll(watched, static_cast<nfds_t>(n_commands + n_events), &wait, &none);
        drained = alarm_gone && ready == 0;
        if (ready <= 0)
            continue;
        serve_leg(commands, watched, n_commands);
        serve_leg(events, watched + n_commands, n_events);
        say_first_event_out(events, first_event_note, noted);
    }
    *signal_taken = caught_signal;
    return static_cast<relay_end>(state);
}
