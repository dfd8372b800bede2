/*
 * Runs an interactive bash on a pty and handles the job it starts as a process group. Callers take
 * a mark, type a line and wait for text after that mark, so that older output cannot match. The
 * job's signals go to the group in job, which the caller must set; while it is -1, job_runs is
 * false and end_job does nothing.
 */
#include "shell_on_pty.h"

#include "logs.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

namespace qt {

const char ShellOnPty::PROMPT[] = "qox-sh$ ";

// A job asked to end stops its programs in order: a few seconds each.
static const int JOB_END_MS = 20000;
static const int KILLED_END_MS = 5000;
static const int SHELL_END_MS = 10000;

ShellOnPty::~ShellOnPty()
{
    // The job has a process group of its own, so ending bash alone could leave it running.
    end_job();
    kill_child(bash);
}

bool ShellOnPty::start(const std::vector<std::string> &env, std::string &why_not)
{
    const std::string path = find_in_path("bash");
    if (path.empty()) {
        why_not = "no bash in PATH";
        return false;
    }
    SpawnOptions options;
    options.input = Stdin::Pty;
    options.stderr_to_pty = true;
    // A dumb terminal: readline draws no escapes, and no user's setup is read.
    options.env = {"TERM=dumb", std::string("PS1=") + PROMPT, "PS2=", "PROMPT_COMMAND=", "INPUTRC=/dev/null",
                   "HISTFILE=" + home.file("history")};
    options.env.insert(options.env.end(), env.begin(), env.end());
    bash = spawn({path, "--norc", "--noprofile", "-i"}, options);
    screen = std::make_unique<Screen>(bash.pty);
    if (!wait_for_prompt(0, 20000)) {
        why_not = "bash gave no prompt; the pty showed: " + printable(screen->out.text);
        return false;
    }
    return true;
}

void ShellOnPty::type(const std::string &line)
{
    write_bytes(bash.pty, line + "\n");
}

bool ShellOnPty::wait_for(const std::string &text, size_t from, int timeout_ms)
{
    return screen->out.wait_for(text, timeout_ms, from);
}

pid_t ShellOnPty::background_job(size_t from, int timeout_ms)
{
    // The line end is part of the pattern so that a pid read in part is not taken: "[1] 12" waits
    // until "345\r\n" has come too. Only job number 1 matches.
    static const std::regex notice("\\[1\\] ([0-9]+)\r\n");
    const long long end = now_ms() + timeout_ms;
    std::smatch found;
    for (;;) {
        // found points into text, so the pid is converted while this copy still exists.
        const std::string text = screen->out.text.substr(from);
        if (std::regex_search(text, found, notice))
            return static_cast<pid_t>(std::stol(found[1]));
        if (now_ms() >= end || !screen->out.pump(50))
            return -1;
    }
}

pid_t ShellOnPty::foreground_group() const
{
    return tcgetpgrp(bash.pty);
}

bool ShellOnPty::job_runs() const
{
    // Never group 1 or below: kill(-1) reaches every process there is.
    return job > 1 && (kill(-job, 0) == 0 || errno != ESRCH);
}

static bool group_gone_within(const ShellOnPty &sh, int timeout_ms)
{
    const long long end = now_ms() + timeout_ms;
    while (sh.job_runs() && now_ms() < end)
        sleep_ms(20);
    // Asked once more, so a group that went during the last sleep counts as gone.
    return !sh.job_runs();
}

bool ShellOnPty::end_job()
{
    if (!job_runs())
        return true;
    // A stopped launcher takes SIGTERM only once it runs.
    kill(-job, SIGCONT);
    kill(-job, SIGTERM);
    if (group_gone_within(*this, JOB_END_MS))
        return true;
    kill(-job, SIGKILL);
    group_gone_within(*this, KILLED_END_MS);
    return false;
}

bool ShellOnPty::exit_shell()
{
    // With a stopped job, interactive bash only warns at the first "exit" and stays, which would
    // end here in the kill after 10 s; call end_job before this.
    type("exit");
    if (wait_exit(bash, SHELL_END_MS))
        return true;
    kill_child(bash);
    return false;
}

}  // namespace qt
