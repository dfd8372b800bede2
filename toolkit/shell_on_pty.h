// A user's shell on a pty of the test's own: bash, interactive and with job
// control, typed at as a user types and its screen read back. For what only
// a real shell does to a job: `qox-pair &`, `fg`, the terminal's modes put
// back while the job is stopped.
#pragma once

#include "harness.h"
#include "terminal.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace qt {

struct ShellOnPty {
    static const char PROMPT[];   // PS1

    TempDir home{"qox-bash"};     // its history file
    Child bash;                   // standard input, output and error on the pty
    std::unique_ptr<Screen> screen;
    pid_t job = -1;               // the process group of the job in hand, once known

    ShellOnPty() = default;
    ShellOnPty(const ShellOnPty &) = delete;
    ShellOnPty &operator=(const ShellOnPty &) = delete;
    // Ends the job, then bash, each by its own group or pid: end_job, then
    // SIGKILL.
    ~ShellOnPty();

    // Starts bash --norc --noprofile -i with env added to the test's own, and
    // waits for its first prompt. False, with why_not, when there is no bash
    // or it does not prompt.
    bool start(const std::vector<std::string> &env, std::string &why_not);
    // Where the screen's text ends now: what comes after is new.
    size_t mark() const { return screen->out.text.size(); }
    // line and Enter.
    void type(const std::string &line);
    // Keys as they are, no Enter.
    void press(const std::string &keys) { write_bytes(bash.pty, keys); }
    // Reads until text shows after from; false after timeout_ms.
    bool wait_for(const std::string &text, size_t from, int timeout_ms);
    // Reads until the prompt comes after from.
    bool wait_for_prompt(size_t from, int timeout_ms) { return wait_for(PROMPT, from, timeout_ms); }
    // The pid in bash's notice "[1] PID" after from, a background job's
    // group; -1 when none came within timeout_ms.
    pid_t background_job(size_t from, int timeout_ms);
    // The terminal's foreground process group.
    pid_t foreground_group() const;
    // Whether the job's group has a process left.
    bool job_runs() const;
    // SIGCONT and SIGTERM to the job's group, SIGKILL after a bounded wait;
    // false when it had to be killed. True at once when there is none.
    bool end_job();
    // "exit" and bash's end, bounded; false when it had to be killed.
    bool exit_shell();
};

}  // namespace qt
