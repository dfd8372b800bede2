// A child that the kernel ends when its parent is gone: qox-alrm, here and
// far, which with alarms off would never notice a launcher or a relay that
// was killed. The death signal is set between fork and exec, which
// posix_spawn cannot do; so is the session or process group of its own.
#include "pair.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__FreeBSD__)
#include <sys/procctl.h>
#endif

extern char **environ;

static bool set_death_signal(int sig)
{
#if defined(PR_SET_PDEATHSIG)
    return prctl(PR_SET_PDEATHSIG, sig) == 0;
#elif defined(PROC_PDEATHSIG_CTL)
    return procctl(P_PID, 0, PROC_PDEATHSIG_CTL, &sig) == 0;
#else
#error "no parent-death signal on this platform"
#endif
}

// As start_child's flags ask; setsid and setpgid are async-signal-safe.
static bool leave_parents_group(child_io io)
{
    if (io.own_session)
        return setsid() >= 0;
    return !io.own_group || setpgid(0, 0) == 0;
}

// In the child, between fork and exec: only async-signal-safe calls.
static void become_tied_child(const char *path, char *const argv[], child_io io, const sigset_t &keep_ignored,
                              pid_t parent, int report)
{
    int error = leave_parents_group(io) ? 0 : errno;
    if (error == 0 && !set_death_signal(SIGKILL))
        error = errno;
    // The parent may have gone before the signal was set.
    if (error == 0 && getppid() != parent)
        _exit(127);
    if (error == 0 && (dup2(io.in, 0) < 0 || dup2(io.out, 1) < 0 || dup2(io.err, 2) < 0))
        error = errno;
    for (int sig = 1; error == 0 && sig < NSIG; sig++)
        if (sig != SIGKILL && sig != SIGSTOP && sigismember(&keep_ignored, sig) != 1)
            signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (error == 0) {
        execve(path, argv, environ);
        error = errno;
    }
    (void)!write(report, &error, sizeof error);
    _exit(127);
}

bool start_tied_child(child &c, const char *path, char *const argv[], child_io io, const sigset_t &keep_ignored)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        say("cannot start %s: %s", path, strerror(errno));
        return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0)
        become_tied_child(path, argv, io, keep_ignored, parent, report[1]);
    const int fork_error = errno;
    close(report[1]);
    int error = pid < 0 ? fork_error : 0;
    // A closed pipe with nothing in it: the exec went through.
    while (pid > 0 && read(report[0], &error, sizeof error) < 0 && errno == EINTR)
        ;
    close(report[0]);
    if (pid > 0)
        c.pid = pid;
    if (error != 0)
        say("cannot start %s: %s", path, strerror(error));
    return error == 0;
}
