// One case, alone: a directory of its own under the run's work directory
// (its notes, the fault shim's record, a private TMPDIR), the test program
// under the keeper, and the case's log kept under OUT/logs.
#include "runner.h"

#include "harness.h"
#include "reaper.h"

#include <stdio.h>

#include <sstream>

namespace conform {

// The keeper bounds the case; the runner bounds the keeper, which ends soon
// after the case (END_BOUND_MS in keeper.cpp) unless something is wrong.
constexpr int KEEPER_SLACK_S = 60;

static std::string text_of(const fs::path &path)
{
    return qt::read_file_if_there(path.string()).value_or("");
}

static std::vector<std::string> environment(const Settings &s, const fs::path &dir)
{
    std::vector<std::string> env = {"QOX_CONFORM_NOTES=" + (dir / "notes").string(),
                                    "QOX_FAULT_HITS=" + (dir / "hits").string(), "TMPDIR=" + (dir / "tmp").string()};
    if (!s.alrm.empty())
        env.push_back("QOX_ALRM_PROGRAM=" + s.alrm);
    if (!s.ctrl.empty())
        env.push_back("QOX_CTRL_PROGRAM=" + s.ctrl);
    return env;
}

static void read_result(CaseRun &run, const std::string &result)
{
    std::istringstream lines(result);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("status ", 0) == 0) {
            run.kept = true;
            run.status = std::stoi(l.substr(7));
        } else if (l == "timeout") {
            run.kept = true;
            run.timed_out = true;
        } else if (l.rfind("left ", 0) == 0) {
            run.left.push_back(l.substr(5));
        } else if (l.rfind("error ", 0) == 0) {
            run.keeper_trouble = "the keeper could not run the case: " + l.substr(6);
        }
    }
}

static std::string log_name(const Case &c, int index)
{
    char number[16];
    snprintf(number, sizeof number, "%02d-", index + 1);
    std::string name = number + c.name + ".log";
    for (char &ch : name)
        if (ch == '/')
            ch = '-';
    return name;
}

static void keep_log(const CaseRun &run, const Case &c, const fs::path &path, const std::string &result)
{
    std::string text = "case " + c.name + " of " + c.program + " (list line " + std::to_string(c.line) + ")\n" +
                       "behaviour: " + c.behaviour + "\n\n" + run.output;
    const std::pair<const char *, std::string> parts[] = {
        {"notes", run.notes}, {"the fault shim's record", run.hits}, {"the keeper", result}};
    for (const auto &[title, body] : parts)
        if (!body.empty())
            text += std::string("\n---- ") + title + " ----\n" + body;
    try {
        qt::write_whole_file(path.string(), text);
    } catch (const std::exception &) {
        // The report still says everything but the log's detail.
    }
}

// Waits for the keeper until end, or until a signal asks the run to end.
static bool keeper_ended(qt::Child &keeper, long long end)
{
    while (!qt::wait_exit(keeper, 100))
        if (stop_signal() || qt::now_ms() >= end)
            return false;
    return true;
}

CaseRun run_case(const Settings &s, const Case &c, int index)
{
    const fs::path dir = s.work / ("case" + std::to_string(index));
    fs::create_directories(dir / "tmp");
    CaseRun run;
    run.tmp = (dir / "tmp").string();
    run.bound_s = s.case_timeout_s;
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    options.env = environment(s, dir);
    const long long t0 = qt::now_ms();
    qt::Child keeper = qt::spawn_to_files(
        {s.keeper.string(), (dir / "result").string(), std::to_string(s.case_timeout_s), (dir / "out").string(),
         (dir / "err").string(), (s.tests / c.program).string(), "--gtest_filter=" + c.name, "--gtest_color=no"},
        options, "", (dir / "keeper-err").string());
    if (!keeper_ended(keeper, t0 + (s.case_timeout_s + KEEPER_SLACK_S) * 1000LL)) {
        qt::kill_child(keeper);
        run.keeper_trouble = "the keeper did not end within " + std::to_string(s.case_timeout_s + KEEPER_SLACK_S) +
                             " s and was killed";
        if (stop_signal())
            run.keeper_trouble = "the run was ended by a signal";
    } else if (qt::exit_status(keeper) != 0) {
        run.keeper_trouble = "the keeper ended with " + qt::status_text(keeper.status) + ": " +
                             one_line(text_of(dir / "keeper-err"));
    }
    // A keeper that was killed has handed the case's processes on to the
    // runner, a subreaper too.
    for (const qt::Leftover &left : qt::end_leftovers(0, 10000))
        run.left.push_back(std::to_string(left.pid) + " " + left.args);
    run.seconds = static_cast<double>(qt::now_ms() - t0) / 1000;

    const std::string result = text_of(dir / "result");
    read_result(run, result);
    run.output = text_of(dir / "out");
    const std::string err = text_of(dir / "err");
    if (!err.empty())
        run.output += "\n---- standard error ----\n" + err;
    run.notes = text_of(dir / "notes");
    run.hits = text_of(dir / "hits");
    const fs::path log = s.logs / log_name(c, index);
    run.log = log.string();
    keep_log(run, c, log, result);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return run;
}

}  // namespace conform
