// qox-pair --bin over the programs under test (QOX_ALRM_PROGRAM and
// QOX_CTRL_PROGRAM, or the built ones): the launcher's one run, as a user
// sees it, to its end on "q". The launcher's own rules are its suite's.
#include "bounds.h"
#include "harness.h"
#include "launcher_run.h"
#include "logs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace {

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
    const long long end = qt::now_ms() + 10000;
    while (first.find("Received: i") == std::string::npos && qt::now_ms() < end)
        first = run.screen->next_line([&run] { run.press("d"); }, static_cast<int>(std::max(1LL, end - qt::now_ms())));
    if (first.find("Received: i") == std::string::npos) {
        run.err->drain(500);
        QT_START_FAILED("no status line with the start event within 10 s; the launcher said: " +
                        qt::printable(qt::tail(run.err->text, 300)));
    }
    const std::string counted = run.count_to(2);
    EXPECT_GE(qt::counter_of(counted), 2) << counted;
    EXPECT_NE(std::string::npos, counted.find("Received: x   Sent: e")) << counted;
    run.press("q");
    ASSERT_TRUE(qt::wait_exit(run.pair, 15000)) << "still running after q; it said: " << run.err->text;
    run.err->drain(2000);
    EXPECT_EQ(0, qt::exit_status(run.pair)) << run.err->text;
    EXPECT_TRUE(qt::entries_of(run.tmp.path).empty()) << "the launcher left its private directory";
    EXPECT_EQ("", qt::settings_diff(run.before, qt::slave_settings(run.pair.pty)));
}

}  // namespace
