// Every signal is blocked for the whole run but inside the one wait
// (wait.cpp), where a handler notes it; so a signal is taken only there,
// never lost and never left pending once the wait has returned.
#include "pair.h"

#include <string.h>

static volatile sig_atomic_t first_end_signal;   // the first that asks to end

// A SIGCHLD only ends the wait: whoever looks at the children next sees
// what changed, whichever wait took the signal.
static void note_signal(int sig)
{
    if (sig != SIGCHLD && !signal_asks_nothing(sig) && first_end_signal == 0)
        first_end_signal = sig;
}

static void catch_one(int sig)
{
    struct sigaction note = {};
    note.sa_handler = note_signal;
    sigfillset(&note.sa_mask);
    sigaction(sig, &note, nullptr);   // fails only for numbers the C library keeps
}

void catch_signals(sigset_t &inherited_ignored)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    sigemptyset(&inherited_ignored);
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            sigaddset(&inherited_ignored, sig);
        else if (sig != SIGKILL && sig != SIGSTOP)
            catch_one(sig);
    }
}

// Signals whose default is to be ignored, or to stop: nothing to do. A
// launcher that stopped on its own would leave the terminal raw under a
// stopped pair; it stops only with qox-ctrl (follow_a_terminal_stop).
bool signal_asks_nothing(int sig)
{
    switch (sig) {
    case SIGCONT: case SIGURG: case SIGWINCH: case SIGTSTP: case SIGTTIN: case SIGTTOU:
        return true;
    default:
        return false;
    }
}

int signal_taken(void)
{
    return first_end_signal;
}

// A pending signal is discarded when its action is set to ignore it; the
// action it had is then put back.
void discard_pending(int sig)
{
    struct sigaction ignore = {}, was;
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(sig, &ignore, &was) == 0)
        sigaction(sig, &was, nullptr);
}
