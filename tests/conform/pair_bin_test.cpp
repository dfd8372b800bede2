// qox-pair --bin over the programs under test (QOX_ALRM_PROGRAM and
// QOX_CTRL_PROGRAM, or the built ones): the launcher's one run, as a user
// sees it, to its end on "q". The launcher's own rules are its suite's.
// When the run goes wrong, the failure says which program misbehaved, as
// far as the outside can tell: whether each program's log, which the
// launcher keeps in its private directory, shows that it started, and what
// the launcher itself said.
#include "bounds.h"
#include "harness.h"
#include "launcher_run.h"
#include "logs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

namespace {

// Text as a reader takes it in one line: its lines parted by " / ", any
// other byte outside the printable range as '?'.
std::string words_of(const std::string &text)
{
    std::string words;
    for (const std::string &line : qt::lines_of(text)) {
        words += words.empty() ? "" : " / ";
        for (char c : line)
            words += c >= 32 && c < 127 ? c : '?';
    }
    return words;
}

// Each program's standard error goes into a log of the launcher's private
// directory, the one directory it makes in its TMPDIR.
std::string program_logs(const qt::LauncherRun &run)
{
    std::string dir;
    for (const std::string &name : qt::entries_of(run.tmp.path))
        if (name.rfind("qox-pair.", 0) == 0)
            dir = run.tmp.file(name);
    if (dir.empty())
        return "the launcher made no private directory";
    std::string said;
    for (const auto &[program, log] : {std::pair{"qox-alrm", "alarm.log"}, std::pair{"qox-ctrl", "control.log"}}) {
        const std::optional<std::string> text = qt::read_file_if_there(dir + "/" + log);
        std::string one;
        if (!text)
            one = std::string(program) + " has no log";
        else if (text->find(qt::BARRIER_LINE) != std::string::npos)
            one = std::string(program) + " started (its barrier line is in its log)";
        else
            one = std::string(program) + " wrote no barrier line; its log: " +
                  (text->empty() ? "nothing" : "\"" + words_of(qt::tail(*text, 200)) + "\"");
        said += (said.empty() ? "" : "; ") + one;
    }
    return said;
}

// The launcher holds its messages while the terminal may be raw and says
// them as it ends: it is ended in order (SIGTERM ends qox-ctrl and stops
// qox-alrm, killing it after its bound) and then heard.
std::string launcher_said(qt::LauncherRun &run)
{
    if (!run.pair.reaped) {
        kill(run.pair.pid, SIGTERM);
        if (!qt::wait_exit(run.pair, 10000))
            qt::kill_child(run.pair);
    }
    run.err->drain(1000);
    std::string said = words_of(qt::tail(run.err->text, 400));
    for (size_t at = said.find(run.tmp.path); at != std::string::npos; at = said.find(run.tmp.path, at))
        said.replace(at, run.tmp.path.size(), "$TMPDIR");
    return said.empty() ? "the launcher said nothing" : "the launcher said: \"" + said + "\"";
}

// What the failure says: the logs as they are now, then the launcher's words.
std::string what_went_wrong(qt::LauncherRun &run)
{
    const std::string logs = program_logs(run);
    return logs + "; " + launcher_said(run);
}

TEST(ConformPair, BinRunsThePairToTheStop)
{
    qt::TempDir bin;
    ASSERT_EQ(0, symlink(qt::alarm_program().c_str(), bin.file("qox-alrm").c_str()));
    ASSERT_EQ(0, symlink(qt::control_program().c_str(), bin.file("qox-ctrl").c_str()));
    qt::LauncherRun run;
    run.start_on_pty({QOX_LAUNCHER, "--bin", bin.path});
    // "d" redraws the line while alarms are off; a program that draws
    // nothing must not cost more than the start's bound.
    std::string first;
    const long long end = qt::now_ms() + 5000;
    while (first.find("Received: i") == std::string::npos && qt::now_ms() < end)
        first = run.screen->next_line([&run] { run.press("d"); }, static_cast<int>(std::max(1LL, end - qt::now_ms())));
    if (first.find("Received: i") == std::string::npos)
        QT_START_FAILED("no status line with the start event within 5 s; " + what_went_wrong(run));
    const std::string counted = run.count_to(2);
    if (qt::counter_of(counted) < 2 || counted.find("Received: x   Sent: e") == std::string::npos)
        ADD_FAILURE() << "after \"e\", a line that counts 2 events; the last line: \"" << words_of(counted)
                      << "\"; " << program_logs(run);
    run.press("q");
    if (!qt::wait_exit(run.pair, 15000))
        FAIL() << "still running 15 s after \"q\"; " << what_went_wrong(run);
    run.err->drain(2000);
    EXPECT_EQ(0, qt::exit_status(run.pair)) << qt::status_text(run.pair.status) << "; "
                                            << launcher_said(run);
    EXPECT_TRUE(qt::entries_of(run.tmp.path).empty()) << "the launcher left its private directory; "
                                                      << launcher_said(run);
    EXPECT_EQ("", qt::settings_diff(run.before, qt::slave_settings(run.pair.pty)));
}

}  // namespace
