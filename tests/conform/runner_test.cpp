// make conform must be able to fail: against programs that are not qox at
// all (/bin/cat in both roles) every counted area fails, each at its start
// or with the shim's reason, quickly, and nothing is left behind.
#include "harness.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(ConformRunner, ProgramsThatAreNotQoxFailEveryAreaQuicklyAndLeaveNothing)
{
    qt::TempDir tmp;
    qt::TempDir out;
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    options.env = {"TMPDIR=" + tmp.path};
    const long long t0 = qt::now_ms();
    qt::Child run = qt::spawn_to_files({QOX_CONFORM, "--tests", QOX_TESTS_DIR, "--alrm", "/bin/cat", "--ctrl",
                                        "/bin/cat", "--out", out.path, "--quiet"},
                                       options, out.file("stdout"), out.file("stderr"));
    ASSERT_TRUE(qt::wait_exit(run, 240000)) << "qox-conform did not end within 240 s";
    const long long took = qt::now_ms() - t0;
    const std::string report = qt::read_whole_file(out.path + "/report.txt");
    EXPECT_EQ(1, qt::exit_status(run)) << qt::read_whole_file(out.file("stderr")) << report;
    // Each area gives up at its first start, so the whole run is a few
    // starts' bounds, not every case's.
    EXPECT_LT(took, 180000) << report;
    for (const char *area : {"frame-alrm", "frame-ctrl", "alarm", "control", "together", "shim", "pair"}) {
        const std::regex verdict(std::string("\n  ") + area + " +FAILED\n");
        EXPECT_TRUE(std::regex_search(report, verdict)) << area << "\n" << report;
    }
    EXPECT_EQ(std::string::npos, report.find("  pass ")) << report;
    // Every failure says why: a start that failed, with what was missing.
    EXPECT_GE(qt::count_of(report, "came:     did not start: "), 7u) << report;
    EXPECT_EQ(qt::count_of(report, "  FAIL "), qt::count_of(report, "came:     did not start: ")) << report;
    EXPECT_NE(std::string::npos, report.find("the area stopped at its failed start")) << report;
    const std::string junit = qt::read_whole_file(out.path + "/report.xml");
    EXPECT_NE(std::string::npos, junit.find("<testsuites")) << junit;
    EXPECT_NE(std::string::npos, junit.find("<failure message=\"did not start: ")) << junit;
    EXPECT_TRUE(qt::entries_of(tmp.path).empty()) << "qox-conform left its work directory";
    EXPECT_TRUE(qt::processes_named("cat", tmp.path).empty()) << "a /bin/cat is still running";
}

}  // namespace
