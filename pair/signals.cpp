#include "pair.h"

#include <errno.h>
#include <string.h>
#include <time.h>

// Never run: SIGCHLD stays blocked. Catching it keeps a child's end queued
// for sigtimedwait on every platform, where SIG_DFL could drop it.
static void note_child(int) {}

void block_all_signals(sigset_t &inherited_ignored)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    sigemptyset(&inherited_ignored);
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            sigaddset(&inherited_ignored, sig);
    }
    struct sigaction child = {};
    child.sa_handler = note_child;
    child.sa_flags = SA_NOCLDSTOP;
    sigemptyset(&child.sa_mask);
    sigaction(SIGCHLD, &child, nullptr);
}

// Signals whose default is to be ignored, or to stop: nothing to do. A
// launcher that stopped would leave the terminal raw under a stopped pair.
bool signal_asks_nothing(int sig)
{
    switch (sig) {
    case SIGCONT: case SIGURG: case SIGWINCH: case SIGTSTP: case SIGTTIN: case SIGTTOU:
        return true;
    default:
        return false;
    }
}

int take_signal(int timeout_ms)
{
    sigset_t all;
    sigfillset(&all);
    siginfo_t info;
    int sig;
    if (timeout_ms < 0) {
        sig = sigwaitinfo(&all, &info);
    } else {
        const timespec wait = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
        sig = sigtimedwait(&all, &info, &wait);
    }
    if (sig < 0 || signal_asks_nothing(sig))
        return 0;   // a time-out, or EINTR after a stop and continue
    return sig;
}

void discard_pending(int signal)
{
    sigset_t pending;
    if (sigpending(&pending) != 0 || !sigismember(&pending, signal))
        return;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    const timespec now = {0, 0};
    sigtimedwait(&one, nullptr, &now);
}
