// Pseudo-terminals: the settings of the terminal behind a pty, their
// comparison, and the status line as qox-ctrl draws it on a pty. Used by the
// control, frame, pair and launcher suites and by the soak.
#pragma once

#include "harness.h"

#include <termios.h>

#include <functional>
#include <string>

namespace qt {

// The settings of the terminal behind a pty master, read on the slave side:
// the master's own record is the slave's on Linux, not on every platform.
// The slave is opened without becoming our controlling terminal. Throws
// std::runtime_error naming the call and errno when it cannot be read.
termios slave_settings(int master);

// What a new pty has before anybody touches it: the state a program started
// by forkpty without settings finds. Throws like slave_settings.
termios fresh_pty_settings();

// What a pty set up with `requested` actually holds: the driver adjusts some
// fields, so a comparison must start from these. Throws like slave_settings.
termios applied_pty_settings(const termios &requested);

// Every field of two records that differs, "c_lflag 0... -> 0..." joined by
// "; "; empty when they are the same. The one comparison of terminal
// settings in the tests.
std::string settings_diff(const termios &was, const termios &now);

// Follows the status line on a pty. A broadcast that comes while the output
// thread is busy draws nothing (only a waiting thread is woken), so a caller
// that needs a redraw passes a kick: a step that wakes the thread again and
// changes nothing the caller is about to check.
struct Screen {
    Stream out;
    size_t seen = 0;   // status lines already handed out

    explicit Screen(int fd) : out(fd) {}

    size_t count() const;

    // The newest line once at least one has come after the last call.
    std::string next_line(const std::function<void()> &kick, int timeout_ms = 20000);

    // True when nothing at all arrives on the pty for ms.
    bool quiet_for(int ms);
};

}  // namespace qt
