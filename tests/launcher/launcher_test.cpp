// The qox-pair launcher on a pty: it must run the pair, and whichever way it
// ends, leave no FIFO, directory, process or raw terminal behind.
#include "harness.h"
#include "pty_support.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// A program that died must fail the test, not end it by a write to its pty.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

using pty_check::counter_of;
using pty_check::Screen;

const std::string LAUNCHER = QOX_LAUNCHER;

// Valid once the child has been reaped. A program ended by a signal gives a value no exit status
// can have, for example -1009 for SIGKILL, so it is not mistaken for an exit code of 128 plus the
// signal.
int exit_code(const qt::Child &child)
{
    return WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1000 - WTERMSIG(child.status);
}

// A file that cannot be opened gives an empty string, the same as an empty file. Zero bytes are
// kept, which the command lines under /proc need.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Program {
    pid_t pid;
    std::string name;   // base name of argv[0]
};

// The qox-alrm and qox-ctrl processes whose arguments name `marker`.
std::vector<Program> programs_naming(const std::string &marker)
{
    // The marker is a test's TMPDIR: the programs' arguments hold paths below it, so pairs run by
    // other tests are not counted.
    std::vector<Program> found;
    for (const std::string &entry : qt::entries_of("/proc")) {
        if (entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process can end between the listing and this read. Its text is then empty, does not
        // contain the marker, and the entry is passed over.
        const std::string cmdline = read_file("/proc/" + entry + "/cmdline");
        if (cmdline.find(marker) == std::string::npos)
            continue;
        const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        // The arguments in cmdline are separated by zero bytes, and argv0 is the first of them.
        // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare "qox-ctrl" is kept
        // whole, while "/opt/qox-ctrl" loses its directory.
        const std::string base = argv0.substr(argv0.rfind('/') + 1);
        if (base == "qox-alrm" || base == "qox-ctrl")
            found.push_back({static_cast<pid_t>(std::stol(entry)), base});
    }
    return found;
}

TEST(LauncherUsage, HelpAndBadOptions)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *stderr_says;   // nullptr: usage on stdout, stderr empty
    };
    const Case cases[] = {{{"--help"}, 0, nullptr},
                          {{"-h"}, 0, nullptr},
                          {{"--frobnicate"}, 2, "usage: qox-pair"},
                          {{"--logs"}, 2, "qox-pair: --logs needs a directory"},
                          {{"--bin"}, 2, "qox-pair: --bin needs a directory"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        qt::TempDir tmp;
        std::vector<std::string> argv = {LAUNCHER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        qt::SpawnOptions options;
        options.input = qt::Stdin::DevNull;
        options.env = {"TMPDIR=" + tmp.path};
        qt::Child child = qt::spawn(argv, options);
        qt::Stream out(child.out), err(child.err);
        // The pipes are emptied before the wait, because a child that fills a pipe nobody reads
        // would block and not exit.
        out.drain(5000);
        err.drain(2000);
        ASSERT_TRUE(qt::wait_exit(child, 10000));
        EXPECT_EQ(c.status, exit_code(child)) << err.text;
        if (c.stderr_says) {
            EXPECT_NE(std::string::npos, err.text.find(c.stderr_says)) << err.text;
            EXPECT_EQ("", out.text);
        } else {
            for (const char *word : {"usage: qox-pair", "--bin DIR", "--logs DIR", "--help", "Exit status"})
                EXPECT_NE(std::string::npos, out.text.find(word)) << word << " in\n" << out.text;
            EXPECT_EQ("", err.text);
        }
        EXPECT_TRUE(qt::entries_of(tmp.path).empty()) << "made something under TMPDIR";
    }
}

class Launcher : public ::testing::Test {
protected:
    qt::TempDir tmp;   // the launcher's TMPDIR, to see what it leaves
    qt::Child pair;
    std::unique_ptr<Screen> screen;
    std::unique_ptr<qt::Stream> err;
    termios before{};

    void TearDown() override
    {
        // This also runs after a failed assertion, when the pair may still be up. A launcher that
        // is killed may not get to stop its programs, so they are looked up by TMPDIR.
        qt::kill_child(pair);
        // Whatever the launcher left running goes now, by its own pid.
        for (const Program &p : programs_naming(tmp.path))
            kill(p.pid, SIGKILL);
    }

    // A failed ASSERT leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well; count_to and wait_end need the same. The streams are created here, so
    // start must come before the helpers that use screen or err.
    void start(const std::vector<std::string> &args = {})
    {
        // The pty is new, so before the launcher it has what a new pty has.
        ASSERT_TRUE(pty_check::fresh_pty_settings(before));
        std::vector<std::string> argv = {LAUNCHER};
        argv.insert(argv.end(), args.begin(), args.end());
        qt::SpawnOptions options;
        options.input = qt::Stdin::Pty;
        options.env = {"TMPDIR=" + tmp.path};
        pair = qt::spawn(argv, options);
        screen = std::make_unique<Screen>(pair.out);
        err = std::make_unique<qt::Stream>(pair.err);
    }

    void press(const std::string &keys) { qt::write_bytes(pair.pty, keys); }

    // The first line that shows the start event; "d" wakes the line while
    // alarms are off.
    std::string started_line()
    {
        std::string line = screen->next_line([this] { press("d"); }, 20000);
        const long long end = qt::now_ms() + 20000;
        // If the start event does not come in time the last line seen is returned, so a caller
        // that depends on it has to check the text.
        while (line.find("Received: i") == std::string::npos && qt::now_ms() < end)
            line = screen->next_line([this] { press("d"); });
        return line;
    }

    // Enables alarms and waits for `n` of them on the line.
    void count_to(long n)
    {
        press("e");
        std::string line;
        const long long end = qt::now_ms() + 30000;
        // No key is pressed while counting: the alarms change the line by themselves, and the "d"
        // used in started_line would turn them off. The count may pass n between two lines, so the
        // check is for at least n.
        while (counter_of(line) < n && qt::now_ms() < end)
            line = screen->next_line(nullptr, 5000);
        ASSERT_GE(counter_of(line), n) << screen->out.text;
    }

    void wait_end(int status)
    {
        // The launcher gives each program a few seconds before it kills it.
        ASSERT_TRUE(qt::wait_exit(pair, 30000)) << err->text;
        err->drain(2000);
        screen->out.drain(500);
        EXPECT_EQ(status, exit_code(pair)) << err->text;
    }

    // Meant for after wait_end: earlier the private directory and both programs are still there by
    // design. The pty has to be open, as the terminal settings are read through it and compared
    // with those of the fresh pty.
    void expect_nothing_left()
    {
        const std::vector<std::string> left = qt::entries_of(tmp.path);
        EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << (left.empty() ? "" : left[0]);
        for (const Program &p : programs_naming(tmp.path))
            ADD_FAILURE() << p.name << " (pid " << p.pid << ") still running";
        termios after;
        ASSERT_TRUE(pty_check::slave_settings(pair.pty, after));
        EXPECT_EQ("", pty_check::settings_diff(before, after));
    }
};

TEST_F(Launcher, RunsThePairInAPrivateDirAndRemovesItAll)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_NE(std::string::npos, started_line().find("Received: i"));

    // While it runs: one private directory with the two FIFOs and the logs.
    const std::vector<std::string> made = qt::entries_of(tmp.path);
    ASSERT_EQ(1u, made.size());
    const std::string dir = tmp.file(made[0]);
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 0777u);
    size_t fifos = 0;
    for (const std::string &name : qt::entries_of(dir)) {
        ASSERT_EQ(0, stat((dir + "/" + name).c_str(), &st));
        if (S_ISFIFO(st.st_mode)) {
            fifos++;
            EXPECT_EQ(0600u, st.st_mode & 0777u) << name;
        }
    }
    EXPECT_EQ(2u, fifos);
    const std::vector<Program> running = programs_naming(tmp.path);
    EXPECT_EQ(2u, running.size());

    ASSERT_NO_FATAL_FAILURE(count_to(2));
    press("q");
    ASSERT_NO_FATAL_FAILURE(wait_end(0));
    expect_nothing_left();
}

TEST_F(Launcher, KeepsBothLogsWhenAsked)
{
    // The logs go to a directory outside TMPDIR, because expect_nothing_left counts anything that
    // stays in TMPDIR as a leftover.
    qt::TempDir keep;
    const std::string logs = keep.file("logs");
    ASSERT_NO_FATAL_FAILURE(start({"--logs", logs}));
    started_line();
    ASSERT_NO_FATAL_FAILURE(count_to(1));
    press("q");
    ASSERT_NO_FATAL_FAILURE(wait_end(0));
    expect_nothing_left();
    std::vector<std::string> kept = qt::entries_of(logs);
    // Sorted so that the comparison does not depend on the order of the listing.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ((std::vector<std::string>{"alarm.log", "control.log"}), kept);
    const std::string alarm = read_file(logs + "/alarm.log");
    // The keys come out as command bytes: "e" enables the alarms, and "q" ends the pair with a "b"
    // on the alarm side.
    EXPECT_NE(std::string::npos, alarm.find("INFO(in_pipe_thread): received: e\n")) << alarm;
    EXPECT_NE(std::string::npos, alarm.find("INFO(in_pipe_thread): received: b\n")) << alarm;
    EXPECT_NE(std::string::npos, alarm.find("INFO(main) Joining the thread Output has been OK - exit value 0\n"));
    const std::string control = read_file(logs + "/control.log");
    EXPECT_NE(std::string::npos, control.find("INFO(main) Joining the thread Keyboad has been OK - exit value 0\n"))
        << control;
}

struct Outside {
    const char *name;
    int signal;
    bool enabled;   // with alarms on the alarm program ends by itself
};

void PrintTo(const Outside &o, std::ostream *os) { *os << o.name; }

class LauncherSignalled : public Launcher, public ::testing::WithParamInterface<Outside> {};

TEST_P(LauncherSignalled, RestoresTheTerminalEndsBothAndCleansUp)
{
    const Outside &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    started_line();
    if (c.enabled) {
        ASSERT_NO_FATAL_FAILURE(count_to(1));
    }
    // Both programs must be running before the signal; otherwise finding none afterwards would
    // prove nothing.
    ASSERT_EQ(2u, programs_naming(tmp.path).size());
    kill(pair.pid, c.signal);
    // For SIGTERM this is 128 + 15 = 143. wait_end uses exit_code, so the launcher has to catch
    // the signal, clean up and exit with that number; dying from the signal would give -1015.
    ASSERT_NO_FATAL_FAILURE(wait_end(128 + c.signal));
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(LauncherSignal, LauncherSignalled,
                         ::testing::Values(Outside{"TermWhileCounting", SIGTERM, true},
                                           Outside{"TermWhileIdle", SIGTERM, false},
                                           Outside{"HangUp", SIGHUP, false}, Outside{"Interrupt", SIGINT, true}),
                         [](const ::testing::TestParamInfo<Outside> &row) { return std::string(row.param.name); });

TEST_F(Launcher, KilledControlProgramStillRestoresAndStopsTheAlarm)
{
    ASSERT_NO_FATAL_FAILURE(start());
    started_line();
    // With alarms off the alarm program would run on by itself: the
    // launcher has to stop it.
    pid_t control = -1;
    for (const Program &p : programs_naming(tmp.path))
        if (p.name == "qox-ctrl")
            control = p.pid;
    // kill with a pid of -1 would send SIGKILL to every process this user may signal, so the test
    // must stop here when no qox-ctrl was found.
    ASSERT_GT(control, 0);
    kill(control, SIGKILL);
    // 128 + 9 = 137: the launcher reports how the control program ended, although it exits
    // normally itself.
    ASSERT_NO_FATAL_FAILURE(wait_end(128 + SIGKILL));
    expect_nothing_left();
}

TEST_F(Launcher, BinPicksThePrograms)
{
    // A copy of the launcher with no programs beside it and none on PATH.
    qt::TempDir elsewhere;
    const std::string copy = elsewhere.file("qox-pair");
    {
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, as it must be before it is run. A file made this way has no execute bit,
        // which the chmod adds.
        std::ofstream(copy) << read_file(LAUNCHER);
    }
    ASSERT_EQ(0, chmod(copy.c_str(), 0700));
    const std::string bin = LAUNCHER.substr(0, LAUNCHER.rfind('/'));
    {
        qt::SpawnOptions options;
        options.input = qt::Stdin::DevNull;
        options.env = {"TMPDIR=" + tmp.path, "PATH=/usr/bin:/bin"};
        // First without --bin, then with a --bin directory that holds the copy but not the
        // programs. Both must end with 2 and name qox-alrm.
        for (const std::vector<std::string> &argv :
             {std::vector<std::string>{copy}, std::vector<std::string>{copy, "--bin", elsewhere.path}}) {
            qt::Child child = qt::spawn(argv, options);
            qt::Stream failed(child.err);
            ASSERT_TRUE(qt::wait_exit(child, 10000));
            failed.drain(1000);
            EXPECT_EQ(2, exit_code(child)) << failed.text;
            EXPECT_NE(std::string::npos, failed.text.find("qox-alrm")) << failed.text;
        }
    }
    EXPECT_TRUE(qt::entries_of(tmp.path).empty());

    std::vector<std::string> argv = {copy, "--bin", bin};
    ASSERT_TRUE(pty_check::fresh_pty_settings(before));
    qt::SpawnOptions options;
    options.input = qt::Stdin::Pty;
    options.env = {"TMPDIR=" + tmp.path, "PATH=/usr/bin:/bin"};
    // start() runs LAUNCHER from its own directory and sets no PATH, so its steps are repeated
    // here for the copy. TearDown still applies, as pair belongs to the fixture.
    pair = qt::spawn(argv, options);
    screen = std::make_unique<Screen>(pair.out);
    err = std::make_unique<qt::Stream>(pair.err);
    EXPECT_NE(std::string::npos, started_line().find("Received: i"));
    // c_str() cuts the command line at the first zero byte, so argv[0] alone is compared with the
    // full path under bin.
    for (const Program &p : programs_naming(tmp.path))
        EXPECT_EQ(bin + "/" + p.name, read_file("/proc/" + std::to_string(p.pid) + "/cmdline").c_str());
    press("q");
    ASSERT_NO_FATAL_FAILURE(wait_end(0));
    expect_nothing_left();
}

TEST(LauncherWithoutTerminal, RunsToTheEndOfInputAndCleansUp)
{
    qt::TempDir tmp, keep;
    const std::string keys = keep.file("keys");
    std::ofstream(keys) << "ep";   // and then the end of input
    qt::SpawnOptions options;
    options.input_file = keys;
    options.env = {"TMPDIR=" + tmp.path};
    qt::Child child = qt::spawn({LAUNCHER, "--logs", keep.file("logs")}, options);
    qt::Stream out(child.out), err(child.err);
    ASSERT_TRUE(qt::wait_exit(child, 30000));
    err.drain(2000);
    EXPECT_EQ(0, exit_code(child)) << err.text;
    // qox-ctrl may be through its input and gone before qox-alrm's workers
    // run; then the alarm program's first send fails and it stops without
    // reading the commands. So only the control side is certain.
    const std::string control = read_file(keep.file("logs") + "/control.log");
    EXPECT_NE(std::string::npos, control.find("INFO(main) Joining the thread Keyboad has been OK - exit value 0\n"))
        << control;
    const std::string alarm = read_file(keep.file("logs") + "/alarm.log");
    EXPECT_NE(std::string::npos, alarm.find("INFO(main) Joining the thread Output has been OK - exit value 0\n"))
        << alarm;
    EXPECT_TRUE(qt::entries_of(tmp.path).empty());
    EXPECT_TRUE(programs_naming(tmp.path).empty());
}

}  // namespace
