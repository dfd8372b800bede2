// qox-pair on a new pty of its own, with a TMPDIR of its own to see what it
// leaves, and its screen read back: what the launcher and the remote suites
// share. Test fixtures derive from it and add their own checks.
#pragma once

#include "harness.h"
#include "terminal.h"

#include <termios.h>

#include <memory>
#include <string>
#include <vector>

namespace qt {

// Whether text is pattern, where each XXXXXX of the pattern stands for the
// six letters or digits that mkdtemp puts in a private directory's name.
bool said_as(const std::string &text, const std::string &pattern);

// The launcher's help line, as a pty shows it.
extern const char HELP_LINE_ON_PTY[];

struct LauncherRun {
    TempDir tmp;
    Child pair;
    std::unique_ptr<Screen> screen;
    std::unique_ptr<Stream> err;
    termios before{};   // the new pty's settings, for the check at the end

    // Starts argv (argv[0] is the launcher) with the pty as its terminal,
    // TMPDIR added to options.env.
    void start_on_pty(const std::vector<std::string> &argv, SpawnOptions options = {});
    void press(const std::string &keys) { write_bytes(pair.pty, keys); }
    // The first line that shows the start event; "d" wakes the line while
    // alarms are off.
    std::string started_line(int timeout_ms = 20000);
    // Enables alarms and reads lines until one counts n (or 30 s have
    // gone); returns the last line read.
    std::string count_to(long n);
    // Presses key and reads lines until one shows it as the last sent (or
    // 10 s have gone); returns the last line read.
    std::string send_key(char key);
};

}  // namespace qt
