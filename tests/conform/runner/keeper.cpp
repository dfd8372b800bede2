// qox-conform-keeper: runs one case of make conform as a child subreaper, so
// that whatever the case leaves running is reparented to the keeper, found
// among its own children, killed and reaped, and reported.
//
//   qox-conform-keeper RESULT SECONDS OUT ERR PROGRAM [ARG]...
//
// PROGRAM runs with standard input from /dev/null, standard output into OUT
// and standard error into ERR, for at most SECONDS. RESULT gets one line
// each of:
//   status N        the case's wait status, when it ended by itself
//   timeout         it did not end within SECONDS and was killed
//   left PID ARGS   a process still running once the case had ended, now
//                   killed (after a time-out those are killed unreported)
//   error TEXT      the keeper could not run the case
// Exit status 0 once RESULT is written, 2 when it cannot be.
#include "harness.h"
#include "reaper.h"

#include <stdlib.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

// A process that the case killed as it ended may take a moment to go.
constexpr int GRACE_MS = 500;
constexpr int END_BOUND_MS = 10000;

std::string run_kept(int seconds, const std::string &out, const std::string &err,
                     const std::vector<std::string> &argv)
{
    qt::become_subreaper();
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    qt::Child child = qt::spawn_to_files(argv, options, out, err);
    const bool ended = qt::wait_exit(child, seconds * 1000);
    if (!ended)
        qt::kill_child(child);
    std::string result = ended ? "status " + std::to_string(child.status) + "\n" : "timeout\n";
    for (const qt::Leftover &left : qt::end_leftovers(GRACE_MS, END_BOUND_MS))
        if (ended)
            result += "left " + std::to_string(left.pid) + " " + left.args + "\n";
    return result;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::cerr << "usage: qox-conform-keeper RESULT SECONDS OUT ERR PROGRAM [ARG]...\n";
        return 2;
    }
    const std::string result_path = argv[1];
    std::string result;
    try {
        result = run_kept(atoi(argv[2]), argv[3], argv[4], std::vector<std::string>(argv + 5, argv + argc));
    } catch (const std::exception &e) {
        result = std::string("error ") + e.what() + "\n";
    }
    try {
        qt::write_whole_file(result_path, result);
    } catch (const std::exception &e) {
        std::cerr << "qox-conform-keeper: " << e.what() << "\n";
        return 2;
    }
    return 0;
}
