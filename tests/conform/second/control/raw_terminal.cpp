#include "raw_terminal.h"

#include <termios.h>
#include <unistd.h>

namespace {
struct termios saved_settings;
}

void terminal_raw_mode(int restore)
{
    if (restore != 0) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings);
        return;
    }
    // Not a terminal: both calls fail and change nothing, and that is fine.
    struct termios raw;
    tcgetattr(STDIN_FILENO, &raw);
    saved_settings = raw;
    cfmakeraw(&raw);
    // Log lines keep starting at the left margin.
    raw.c_oflag |= OPOST;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}
