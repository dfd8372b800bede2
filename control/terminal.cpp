#include "terminal.h"

#include <termios.h>

static struct termios saved_settings;

// Failures are silent: with standard input redirected there is no terminal
// to change, and the program runs on.
void terminal_raw_mode(int restore)
{
    if (restore) {
        tcsetattr(0, TCSANOW, &saved_settings);
        return;
    }
    struct termios working = {};
    tcgetattr(0, &working);
    saved_settings = working;
    cfmakeraw(&working);
    // Keep output processing, so log lines still start at the left margin.
    working.c_oflag |= OPOST;
    tcsetattr(0, TCSANOW, &working);
}
