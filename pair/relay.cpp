// The relay of --serve: bytes from the carrier into the command FIFO and
// from the event FIFO to the carrier, each passed on as soon as it is read,
// in the one wait, which watches the descriptors, qox-alrm and the signals
// together.
#include "pair.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

// The relay's end, or -1 to go on. Once qox-alrm has ended, its last
// events are passed on before the end (what the event FIFO still holds).
static int relay_state(child &alarm, const leg &commands, const leg &events, bool drained)
{
    if (signal_taken())
        return RELAY_SIGNAL;
    if (commands.from_ended || events.to_failed)
        return RELAY_INPUT_ENDED;
    if (child_has_ended(alarm) && (drained || events.from_ended))
        return RELAY_ALARM_ENDED;
    return -1;
}

relay_end relay(child &alarm, const relay_fds &fds, void (*first_event)(void))
{
    leg commands = {fds.in, fds.commands, {}, 0, 0, false, false, nullptr};
    leg events = {fds.events, fds.out, {}, 0, 0, false, false, first_event};
    bool drained = false;
    int state;
    while ((state = relay_state(alarm, commands, events, drained)) < 0) {
        pollfd watched[4];
        const int n_commands = watch_leg(commands, watched);
        const int n_events = watch_leg(events, watched + n_commands);
        // After qox-alrm's end only what is already there is waited for.
        const bool alarm_gone = child_has_ended(alarm);
        const int ready = wait_once(watched, n_commands + n_events, alarm_gone ? 0 : 1000).ready;
        drained = alarm_gone && ready == 0;
        if (ready == 0)
            continue;
        serve_leg(commands, watched, n_commands);
        serve_leg(events, watched + n_commands, n_events);
    }
    return static_cast<relay_end>(state);
}
