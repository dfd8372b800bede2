#include "pair.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

// A terminal whose settings cannot be read could not be put back after a
// qox-ctrl that was killed holding it raw: the launcher does not start.
bool save_terminal(saved_terminal &terminal)
{
    terminal.saved = false;
    if (!isatty(0))
        return true;
    if (tcgetattr(0, &terminal.settings) != 0) {
        say("cannot read the settings of the terminal: %s", strerror(errno));
        return false;
    }
    terminal.saved = true;
    return true;
}

// qox-ctrl restores the terminal itself after "q", but not when it is
// killed; this puts back what the launcher found, either way. SIGTTOU is
// blocked, so this works from a background job too.
void restore_terminal(const saved_terminal &terminal)
{
    if (terminal.saved)
        tcsetattr(0, TCSANOW, &terminal.settings);
}

// The launcher's group has the terminal: the job is in the foreground.
static bool in_foreground(void)
{
    const pid_t group = tcgetpgrp(0);
    return group >= 0 && group == getpgrp();
}

// In the background the terminal is the shell's and is left alone; a mode
// of qox-ctrl's held from an earlier stop in the foreground stays held.
void give_terminal_back(const saved_terminal &user, saved_terminal &control)
{
    if (!user.saved || !in_foreground())
        return;
    control.saved = tcgetattr(0, &control.settings) == 0;
    if (!control.saved)
        say("cannot read qox-ctrl's settings of the terminal: %s", strerror(errno));
    restore_terminal(user);
}

// qox-ctrl sets its mode once, at its start; the shell has put its own back
// while the job was stopped.
void take_terminal_again(const saved_terminal &control)
{
    if (control.saved && in_foreground() && tcsetattr(0, TCSANOW, &control.settings) != 0)
        say("cannot put back qox-ctrl's settings of the terminal: %s", strerror(errno));
}

static const char HELP_LINE[] = "qox-pair: keys e on, d off, p slower, r faster; q quits (Ctrl-C does nothing)\n";

void print_help_line(void)
{
    if (isatty(1))
        write_fully(1, HELP_LINE, sizeof HELP_LINE - 1);
}

// The status line ends without a line end: the shell's prompt, or the
// launcher's report, starts on a line of its own.
void end_status_line(void)
{
    if (isatty(1))
        write_fully(1, "\n", 1);
}
