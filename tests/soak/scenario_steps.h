// Steps the soak's scenario families share: starting both sides, waiting
// for a peer's bytes to be taken, and the ends of a program whose peer has
// gone.
#pragma once

#include "oracle.h"
#include "rig.h"

#include <termios.h>

#include <functional>
#include <string>

namespace soak {

std::string signal_name(int sig);

// Starts both sides in the chosen order, the second after `delay` ms, and
// waits until both are past their start.
bool start_both(Rig &rig, const std::function<void()> &first, int delay, const std::function<void()> &second,
                const std::function<bool()> &ready, long long *ready_ms);

// Runs until prog has read all that the peer wrote, or has ended; true
// when nothing is left unread.
bool peer_bytes_taken(Rig &rig, Prog &prog);

// qox-alrm after its peer has gone, or with its event FIFO unread: with
// alarms enabled it stops at its next failed send; disabled, it runs on (it
// keeps ticking) and is stopped here with a stop command. cmd_fd is a write
// end of its command FIFO, or -1 to open one. True when we wrote the stop.
bool settle_orphan_alarm(Rig &rig, Prog &alrm, long long since_ms, int pmax, int observe_ms, int cmd_fd);

// qox-ctrl whose command FIFO has lost its reader (`why`) must end on the
// first command key after that, sent at command_ms; without one it is given
// a q after late_gap ms.
void expect_control_end_without_reader(Rig &rig, Prog &ctrl, long long command_ms, int late_gap,
                                       const std::string &why);

// The received bytes without the stop command we wrote ourselves.
std::string strip_stop(const std::string &r, bool stopped);

// What qox-ctrl wrote on its standard output.
std::string output_of(const Prog &ctrl);

// The oracle's check_control_end, with the terminal settings read from
// qox-ctrl's pty now when `before` is given.
void check_control_end_of(Report &rep, Prog &ctrl, size_t errors_least, size_t errors_most,
                          const termios *before);

}  // namespace soak
