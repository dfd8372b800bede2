// make conform's runner, qox-conform, from outside: against programs that
// are not qox at all it fails every counted area quickly; against the
// build's own pair it passes every counted area; on the fixture's cases
// (fixture_list.txt) each way a case can end is told as it ended; a run
// ended mid-way keeps what ran. In each, the JUnit file reads as the text
// report and the status do, and nothing is left behind.
#include "harness.h"
#include "need.h"
#include "reaper.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

namespace {

// Each case keeps what the runner starts: should the runner itself be
// killed on a failure, its keeper and case come back to the test, which
// ends them as the case ends. The JUnit file needs xmllint to be checked.
class ConformRunner : public ::testing::Test {
protected:
    void SetUp() override
    {
        qt::become_subreaper();
        if (qt::find_in_path("xmllint").empty())
            QT_CANNOT_RUN("no xmllint to check the JUnit file (apt-get install libxml2-utils)");
    }
    void TearDown() override { qt::end_leftovers(0, 10000); }
};

struct ConformRun {
    int status = -1;
    long long took_ms = 0;
    std::string report, junit, err;
};

qt::Child start_conform(const qt::TempDir &tmp, const qt::TempDir &out, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {QOX_CONFORM, "--tests", QOX_TESTS_DIR, "--out", out.path, "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    options.env = {"TMPDIR=" + tmp.path};
    return qt::spawn_to_files(argv, options, out.file("stdout"), out.file("stderr"));
}

ConformRun finish(qt::Child &run, const qt::TempDir &out, long long t0, int bound_ms)
{
    ConformRun r;
    EXPECT_TRUE(qt::wait_exit(run, bound_ms)) << "qox-conform did not end within " << bound_ms / 1000 << " s";
    qt::kill_child(run);
    r.took_ms = qt::now_ms() - t0;
    r.status = qt::exit_status(run);
    r.report = qt::read_file_if_there(out.file("report.txt")).value_or("");
    r.junit = qt::read_file_if_there(out.file("report.xml")).value_or("");
    r.err = qt::read_file_if_there(out.file("stderr")).value_or("");
    return r;
}

ConformRun conform(const qt::TempDir &tmp, const qt::TempDir &out, const std::vector<std::string> &args,
                   int bound_ms)
{
    const long long t0 = qt::now_ms();
    qt::Child run = start_conform(tmp, out, args);
    return finish(run, out, t0, bound_ms);
}

std::string xml_text(const std::string &s)
{
    std::string o;
    for (char c : s)
        o += c == '"' ? "&quot;" : c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    return o;
}

// The behaviours of the report's lines that begin with word.
std::vector<std::string> behaviours_told(const std::string &report, const std::string &word)
{
    std::vector<std::string> found;
    char head[32];
    snprintf(head, sizeof head, "  %-8s ", word.c_str());
    for (const std::string &line : qt::lines_of(report))
        if (line.rfind(head, 0) == 0)
            found.push_back(line.substr(11, line.rfind("  (") - 11));
    return found;
}

// The JUnit file is valid against the widely read schema and reads as the
// text report and the status do: a <failure> for each FAIL line, for
// nothing else, and failures only when the status is 1.
void expect_junit_agrees(const ConformRun &r, const qt::TempDir &out)
{
    const std::string xmllint = qt::find_in_path("xmllint");
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    qt::Child lint = qt::spawn_to_files({xmllint, "--noout", "--schema", QOX_JUNIT_XSD, out.file("report.xml")},
                                        options, "", out.file("lint"));
    ASSERT_TRUE(qt::wait_exit(lint, 60000));
    EXPECT_EQ(0, qt::exit_status(lint)) << qt::read_whole_file(out.file("lint")) << r.junit;

    const std::vector<std::string> failed = behaviours_told(r.report, "FAIL");
    EXPECT_EQ(failed.size(), qt::count_of(r.junit, "<failure ")) << r.report << r.junit;
    EXPECT_NE(std::string::npos, r.junit.find(" failures=\"" + std::to_string(failed.size()) + "\" errors="))
        << r.junit;
    for (const std::string &b : failed) {
        const size_t at = r.junit.find("name=\"" + xml_text(b) + "\" time=\"");
        ASSERT_NE(std::string::npos, at) << b << "\n" << r.junit;
        EXPECT_EQ(0, r.junit.compare(r.junit.find('>', at) + 1, 9, "<failure ")) << b << "\n" << r.junit;
    }
    if (r.status == 0 || r.status == 1) {
        EXPECT_EQ(failed.empty() ? 0 : 1, r.status) << r.report;
    }
}

void expect_nothing_left(const qt::TempDir &tmp)
{
    EXPECT_TRUE(qt::entries_of(tmp.path).empty()) << "qox-conform left its work directory";
    // Whatever any case started named its private TMPDIR, inside tmp.
    for (const char *name : {"cat", "left-behind", "waits", "qox-alrm", "qox-ctrl", "qox-pair"})
        EXPECT_TRUE(qt::processes_named(name, tmp.path).empty()) << "a " << name << " is still running";
}

// The case line for behaviour and the lines under it.
std::string told_of(const std::string &report, const std::string &word, const std::string &behaviour)
{
    char head[32];
    snprintf(head, sizeof head, "  %-8s ", word.c_str());
    std::string told;
    for (const std::string &line : qt::lines_of(report)) {
        if (told.empty() && (line == head + behaviour || line.rfind(head + behaviour + "  (", 0) == 0))
            told = line + "\n";
        else if (!told.empty() && line.rfind("           ", 0) == 0)
            told += line + "\n";
        else if (!told.empty())
            break;
    }
    return told;
}

const char *const COUNTED[] = {"frame-alrm", "frame-ctrl", "alarm", "control", "together", "shim"};

TEST_F(ConformRunner, ProgramsThatAreNotQoxFailEveryCountedAreaWithin30Seconds)
{
    qt::TempDir tmp;
    qt::TempDir out;
    const ConformRun r = conform(tmp, out, {"--alrm", "/bin/cat", "--ctrl", "/bin/cat"}, 240000);
    EXPECT_EQ(1, r.status) << r.err << r.report;
    // Each area gives up at its first start, so the whole run is a few
    // starts' bounds, not every case's.
    EXPECT_LT(r.took_ms, 30000) << "the starts took (the first line of each area):\n" << r.report;
    for (const char *area : COUNTED) {
        EXPECT_TRUE(std::regex_search(r.report, std::regex(std::string("\n  ") + area + " +FAILED\n")))
            << area << "\n" << r.report;
    }
    for (const char *area : {"departures", "pair"})
        EXPECT_TRUE(std::regex_search(r.report, std::regex(std::string("\n  ") + area + " +reported, not counted: ")))
            << area << "\n" << r.report;
    EXPECT_TRUE(behaviours_told(r.report, "pass").empty()) << r.report;
    // One failure per counted area, its start, which stops the area there.
    EXPECT_EQ(std::size(COUNTED), behaviours_told(r.report, "FAIL").size()) << r.report;
    EXPECT_EQ(std::size(COUNTED) + 2, qt::count_of(r.report, "\n  -- the area stopped at its failed start: "))
        << r.report;
    // The launcher's run says which program did not start, and what the
    // launcher itself said.
    const std::vector<std::string> pair = behaviours_told(r.report, "fail");
    ASSERT_EQ(1u, pair.size()) << r.report;
    const std::string told = told_of(r.report, "fail", pair[0]);
    EXPECT_NE(std::string::npos, told.find("qox-alrm wrote no barrier line")) << told;
    EXPECT_NE(std::string::npos, told.find("qox-ctrl wrote no barrier line")) << told;
    EXPECT_NE(std::string::npos, told.find("the launcher said")) << told;
    expect_junit_agrees(r, out);
    expect_nothing_left(tmp);
}

TEST_F(ConformRunner, TheBuildsOwnPairPassesEveryCountedArea)
{
    qt::TempDir tmp;
    qt::TempDir out;
    const ConformRun r = conform(tmp, out, {}, 840000);
    EXPECT_EQ(0, r.status) << r.err << r.report;
    EXPECT_NE(std::string::npos, r.report.find("\nconform: every counted area passed\n")) << r.report;
    for (const char *area : COUNTED)
        EXPECT_TRUE(std::regex_search(r.report, std::regex(std::string("\n  ") + area + " +passed\n")))
            << area << "\n" << r.report;
    EXPECT_TRUE(behaviours_told(r.report, "FAIL").empty()) << r.report;
    EXPECT_TRUE(behaviours_told(r.report, "not run").empty()) << r.report;
    expect_junit_agrees(r, out);
    expect_nothing_left(tmp);
}

// How the report tells each way a case can end: the word of its line, then
// the lines under it, each of which begins so.
struct Told {
    const char *word;
    const char *behaviour;
    std::vector<std::string> lines;
};

const Told FIXTURE_TOLD[] = {
    {"pass", "a case that passes", {}},
    {"FAIL", "a byte read that got none",
     {"sought:   an x within 10 ms: 'x' (120, 0x78)", "came:     nothing (no byte came)", "log:      "}},
    {"FAIL", "a case that noted what it sought and what came",
     {"sought:   the line \"ready\" within 5 s", "came:     \"not ready\"", "log:      "}},
    {"FAIL", "a check of a truth whose words name the private TMPDIR",
     {"sought:   there(path) to be true", "came:     false; no FIFO at $TMPDIR/fifo", "log:      "}},
    {"n/a", "a case that skips", {"why:      nothing to try here", "log:      "}},
    {"FAIL", "a case that leaves a process running",
     {"sought:   nothing left running once the case had ended", "came:     left running, now killed: ", "log:      "}},
    {"FAIL", "a start that fails", {"came:     did not start: no line \"ready\" within 5 s", "log:      "}},
    {"not run", "a case after the failed start", {}},
    {"n/a", "a shim case whose fault never struck", {"why:      the fault shim was never loaded", "log:      "}},
    {"FAIL", "a case the test program does not have",
     {"came:     the test program has no case Fixture.NoSuchCase (an error of the list)", "log:      "}},
    {"FAIL", "a shim case whose start fails", {"came:     did not start: no line \"ready\" within 5 s", "log:      "}},
    {"not run", "a shim case after the failed start", {}},
    {"differs", "a departure the program does not make",
     {"sought:   an x within 10 ms", "came:     nothing", "log:      "}},
    {"pass", "a departure the program makes", {}},
    {"fail", "the launcher's run that fails", {"sought:   an x within 10 ms", "came:     nothing", "log:      "}},
};

TEST_F(ConformRunner, EachWayACaseEndsIsToldAsItEnded)
{
    qt::TempDir tmp;
    qt::TempDir out;
    const ConformRun r = conform(tmp, out, {"--list", QOX_CONFORM_FIXTURE_LIST}, 240000);
    EXPECT_EQ(1, r.status) << r.err << r.report;
    for (const Told &t : FIXTURE_TOLD) {
        const std::string told = told_of(r.report, t.word, t.behaviour);
        ASSERT_FALSE(told.empty()) << t.word << " " << t.behaviour << "\n" << r.report;
        const std::vector<std::string> lines = qt::lines_of(told);
        ASSERT_EQ(t.lines.size() + 1, lines.size()) << told;
        for (size_t i = 0; i < t.lines.size(); i++)
            EXPECT_EQ("           " + t.lines[i], lines[i + 1].substr(0, 11 + t.lines[i].size())) << told;
        // The log the line names holds GoogleTest's whole output.
        if (!t.lines.empty()) {
            const std::string log = lines.back().substr(21);
            EXPECT_EQ(0u, log.rfind(out.path + "/logs/", 0)) << log;
            const std::string text = qt::read_file_if_there(log).value_or("");
            EXPECT_NE(std::string::npos, text.find("Google Test filter = ")) << log << "\n" << text;
            EXPECT_NE(std::string::npos, text.find("\n[==========] ")) << log << "\n" << text;
        }
    }
    EXPECT_EQ(std::string::npos, r.report.find("/qox-conform-")) << "a private path in the report\n" << r.report;
    for (const char *area : {"frame-alrm", "frame-ctrl", "together", "shim"})
        EXPECT_TRUE(std::regex_search(r.report, std::regex(std::string("\n  ") + area + " +FAILED\n"))) << area;
    EXPECT_NE(std::string::npos, r.report.find("\n  alarm       passed\n")) << r.report;
    EXPECT_NE(std::string::npos, r.report.find("\n  departures  reported, not counted: 1 passed, 1 differ\n"));
    EXPECT_NE(std::string::npos, r.report.find("\n  pair        reported, not counted: 0 passed, 1 failed\n"));
    EXPECT_EQ(2u, qt::count_of(r.report, "\n  -- the area stopped at its failed start: no line \"ready\" within 5 s\n"))
        << r.report;
    expect_junit_agrees(r, out);
    expect_nothing_left(tmp);
}

TEST_F(ConformRunner, ARunEndedMidwayKeepsWhatRanAndLeavesNothing)
{
    qt::TempDir tmp;
    qt::TempDir out;
    qt::TempDir lists;
    qt::write_whole_file(lists.file("list"), "alarm | conform_fixture | Fixture.Passes | | the case before\n"
                                             "alarm | conform_fixture | Fixture.WaitsLong | | the case under way\n"
                                             "alarm | conform_fixture | Fixture.Passes | | the case after\n");
    const long long t0 = qt::now_ms();
    qt::Child run = start_conform(tmp, out, {"--list", lists.file("list")});
    const long long end = t0 + 60000;
    while (qt::read_file_if_there(out.file("report.txt")).value_or("").find("the case before") == std::string::npos &&
           qt::now_ms() < end)
        qt::sleep_ms(20);
    ASSERT_NE(std::string::npos, qt::read_file_if_there(out.file("report.txt")).value_or("").find("the case before"))
        << "the report is not written as the run goes";
    // The case under way has started its own process by now.
    while (qt::processes_named("waits", tmp.path).empty() && qt::now_ms() < end)
        qt::sleep_ms(20);
    ASSERT_FALSE(qt::processes_named("waits", tmp.path).empty()) << "the case under way never started";
    kill(run.pid, SIGTERM);
    const ConformRun r = finish(run, out, t0, 30000);
    EXPECT_EQ(2, r.status) << r.err << r.report;
    EXPECT_NE(std::string::npos, r.report.find("\n  pass     the case before  (")) << r.report;
    EXPECT_NE(std::string::npos, r.report.find("\n  -- 2 more not run: the run did not finish\n")) << r.report;
    EXPECT_NE(std::string::npos, r.report.find("\nconform: the run did not finish: ended by signal 15")) << r.report;
    EXPECT_NE(std::string::npos, r.junit.find("<error type=\"did not finish\" message=\"ended by signal 15"))
        << r.junit;
    expect_junit_agrees(r, out);
    expect_nothing_left(tmp);
}

}  // namespace
