#include "pair.h"

#include <errno.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

// The child starts with no signal blocked and every disposition at its
// default, but for those the launcher's own caller had ignored.
static void set_child_signals(posix_spawnattr_t &attr, const sigset_t &keep_ignored)
{
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    for (int sig = 1; sig < NSIG; sig++)
        if (sigismember(&keep_ignored, sig) == 1)
            sigdelset(&defaults, sig);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// No controlling terminal: ssh then cannot prompt on the terminal that
// qox-ctrl holds in raw mode, and a login must go without questions.
static void start_own_session(posix_spawnattr_t &attr)
{
#ifdef POSIX_SPAWN_SETSID
    short flags = 0;
    posix_spawnattr_getflags(&attr, &flags);
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSID));
#else
    (void)attr;
#endif
}

// A process group of its own: keys on the terminal (Ctrl-C after qox-ctrl
// has restored it) and a stop of the terminal's job never reach it.
static void start_own_group(posix_spawnattr_t &attr)
{
    short flags = 0;
    posix_spawnattr_getflags(&attr, &flags);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
}

bool start_child(child &c, const char *path, char *const argv[], child_io io, const sigset_t &keep_ignored)
{
    if (io.die_with_parent)
        return start_tied_child(c, path, argv, io, keep_ignored);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, io.in, 0);
    posix_spawn_file_actions_adddup2(&actions, io.out, 1);
    posix_spawn_file_actions_adddup2(&actions, io.err, 2);
    set_child_signals(attr, keep_ignored);
    if (io.own_session)
        start_own_session(attr);
    else if (io.own_group)
        start_own_group(attr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, path, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        say("cannot start %s: %s", path, strerror(error));
        return false;
    }
    c.pid = pid;
    return true;
}

bool child_running(const child &c)
{
    return c.pid > 0 && !c.ended;
}

bool child_has_ended(child &c)
{
    if (c.pid <= 0 || c.ended)
        return c.ended;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
        return false;
    c.ended = true;
    c.how = info.si_code;
    c.value = info.si_status;
    return true;
}

void signal_child(const child &c, int signal)
{
    // An unreaped child keeps its pid, even as a zombie: the signal cannot
    // reach another process.
    if (c.pid > 0 && !c.reaped)
        kill(c.pid, signal);
}

long long now_ms(void)
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A signal meanwhile is kept (signal_taken) and does not cut the wait
// short: the bounds are short, and an end in order is worth them.
bool wait_for_end(child &c, int timeout_ms)
{
    const long long end = now_ms() + timeout_ms;
    for (;;) {
        if (child_has_ended(c))
            return true;
        const long long left = end - now_ms();
        if (left <= 0)
            return false;
        wait_once(nullptr, 0, static_cast<int>(left));
    }
}

// Takes a stop report (only that: WEXITED is not asked for) and says
// whether it was a stop by the terminal, for a job in the background.
bool child_stopped_by_terminal(child &c)
{
    if (!child_running(c))
        return false;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(c.pid), &info, WSTOPPED | WNOHANG) != 0 || info.si_pid == 0)
        return false;
    return info.si_code == CLD_STOPPED &&
           (info.si_status == SIGTTOU || info.si_status == SIGTTIN || info.si_status == SIGTSTP);
}

void reap_child(child &c)
{
    if (c.pid <= 0 || !c.ended || c.reaped)
        return;
    int status;
    while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR)
        ;
    c.reaped = true;
}

static const int TERM_WAIT_MS = 1000;
static const int KILL_WAIT_MS = 2000;

void terminate_child(child &c)
{
    if (!child_running(c))
        return;
    signal_child(c, SIGTERM);
    signal_child(c, SIGCONT);   // a stopped child takes SIGTERM only once it runs
    if (wait_for_end(c, TERM_WAIT_MS))
        return;
    signal_child(c, SIGKILL);
    wait_for_end(c, KILL_WAIT_MS);
}
