/*
 * Finds and ends the processes left below this one. After become_subreaper, orphaned descendants
 * turn up among own_children, and end_leftovers lists, kills and reaps in rounds until that list
 * is empty or time is up. Linux reads the lists, states and arguments from /proc, where a failed
 * read counts as "gone"; FreeBSD asks procctl for the list.
 */
#include "reaper.h"

#include "harness.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#if defined(__linux__)
#include <sys/prctl.h>
#elif defined(__FreeBSD__)
#include <sys/procctl.h>
#else
#error "a keeper needs a child subreaper: Linux or FreeBSD"
#endif

namespace qt {

void become_subreaper()
{
#if defined(__linux__)
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        throw_errno("prctl(PR_SET_CHILD_SUBREAPER)");
#else
    if (procctl(P_PID, getpid(), PROC_REAP_ACQUIRE, nullptr) != 0)
        throw_errno("procctl(PROC_REAP_ACQUIRE)");
#endif
}

std::optional<std::string> read_all_of(int fd)
{
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got == 0)
            return text;
        // A signal came before any data: the read is repeated, not taken for a failure.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        text.append(buf, static_cast<size_t>(got));
    }
}

std::optional<std::string> read_proc_text(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text = read_all_of(fd);
    close(fd);
    return text;
}

#if defined(__linux__)

std::vector<pid_t> children_of(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid) + "/task";
    std::vector<pid_t> children;
    // The kernel lists children under the thread that made them, so the lists of all threads are
    // joined. A thread that ends meanwhile adds nothing.
    for (const std::string &task : entries_of(proc)) {
        std::istringstream pids(read_proc_text(proc + "/" + task + "/children").value_or(""));
        for (long child; pids >> child;)
            children.push_back(static_cast<pid_t>(child));
    }
    return children;
}

std::vector<pid_t> own_children()
{
    return children_of(getpid());
}

// A zombie has ended: it is reaped, never reported. One gone already is too.
static bool has_ended(pid_t pid)
{
    const std::string stat = read_proc_text("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The name in parentheses may itself hold blanks and ')', so the state is sought after the
    // last one: in "42 (a) b) Z 1" it is the Z two places on.
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

static std::string args_text(pid_t pid)
{
    std::string args = read_proc_text("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    // The arguments are NUL-terminated: "sleep\0005\000" loses its last NUL, and the inner one
    // becomes a blank, "sleep 5".
    while (!args.empty() && args.back() == '\0')
        args.pop_back();
    for (char &c : args)
        if (c == '\0')
            c = ' ';
    return args;
}

#else

// FreeBSD has no /proc by default: the reaper's own list of its descendants.
std::vector<pid_t> own_children()
{
    procctl_reaper_status status{};
    if (procctl(P_PID, getpid(), PROC_REAP_STATUS, &status) != 0)
        return {};
    // Room for 16 more than were counted, as descendants can start between the two calls. Entries
    // the kernel does not fill stay zero and so lack the VALID flag tested below.
    std::vector<procctl_reaper_pidinfo> info(status.rs_descendants + 16);
    procctl_reaper_pids pids{};
    pids.rp_count = static_cast<u_int>(info.size());
    pids.rp_pids = info.data();
    if (procctl(P_PID, getpid(), PROC_REAP_GETPIDS, &pids) != 0)
        return {};
    std::vector<pid_t> children;
    for (const procctl_reaper_pidinfo &i : info)
        if ((i.pi_flags & REAPER_PIDINFO_VALID) && (i.pi_flags & REAPER_PIDINFO_CHILD))
            children.push_back(i.pi_pid);
    return children;
}

static bool has_ended(pid_t) { return false; }
static std::string args_text(pid_t) { return ""; }

#endif

// Takes the status of any ended child, also of one spawned elsewhere in this process; a later
// waitpid for that pid finds nothing.
static void reap_ended()
{
    int status;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

std::vector<Leftover> end_leftovers(int grace_ms, int bound_ms)
{
    // Both limits run from here: with grace_ms 200 and bound_ms 5000, killing starts after about
    // 200 ms and has some 4800 left.
    const long long start = now_ms();
    for (;;) {
        reap_ended();
        if (own_children().empty() || now_ms() - start >= grace_ms)
            break;
        sleep_ms(5);
    }
    // A child is ours until we reap it, so its pid cannot have been taken
    // by another process between the listing and the kill.
    std::vector<Leftover> found;
    std::set<pid_t> seen;
    for (;;) {
        reap_ended();
        // Listed anew each round: when a killed child had a child of its own, that one is handed
        // to us and appears in a later round.
        const std::vector<pid_t> children = own_children();
        if (children.empty() || now_ms() - start >= bound_ms)
            return found;
        for (pid_t pid : children) {
            // A killed child can still be listed in the next round; seen keeps it from being
            // reported twice.
            if (!seen.count(pid) && !has_ended(pid)) {
                seen.insert(pid);
                found.push_back({pid, args_text(pid)});
            }
            kill(pid, SIGKILL);
        }
        sleep_ms(5);
    }
}

}  // namespace qt
