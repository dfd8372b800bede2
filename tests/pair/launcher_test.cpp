// The qox-pair launcher on a pty: it must run the pair, and whichever way it
// ends, leave no FIFO, directory, process or raw terminal behind.
#include "harness.h"
#include "launcher_run.h"
#include "logs.h"
#include "need.h"
#include "reaper.h"
#include "shell_on_pty.h"
#include "sshd.h"
#include "terminal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using qt::counter_of;
using qt::Screen;

const std::string LAUNCHER = QOX_LAUNCHER;

using qt::exit_status;

using qt::read_whole_file;

struct Program {
    pid_t pid;
    std::string name;   // base name of argv[0]
};

// The qox-alrm and qox-ctrl processes whose arguments name `marker`.
std::vector<Program> programs_naming(const std::string &marker)
{
    std::vector<Program> found;
    for (const char *name : {"qox-alrm", "qox-ctrl"})
        for (pid_t pid : qt::processes_named(name, marker))
            found.push_back({pid, name});
    return found;
}

TEST(LauncherUsage, HelpVersionAndBadOptions)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out_says;   // none: stdout empty
        std::vector<std::string> err_says;   // none: stderr empty
    };
    const std::vector<std::string> usage = {"usage: qox-pair", "--bin DIR", "--logs DIR", "--quiet",
                                            "--version", "--help", "Exit status"};
    const std::string SEE_HELP = "qox-pair: see qox-pair --help for the options\n";
    const Case cases[] = {
        {{"--help"}, 0, usage, {}},
        {{"-h"}, 0, usage, {}},
        {{"--version"}, 0, {std::string("qox-pair ") + QOX_VERSION + "\n"}, {}},
        // A usage error: its reason, and one line that points to --help.
        {{"-x"}, 2, {}, {"qox-pair: unknown option -x\n" + SEE_HELP}},
        {{"--frobnicate"}, 2, {}, {"qox-pair: unknown option --frobnicate\n" + SEE_HELP}},
        {{"--logs"}, 2, {}, {"qox-pair: --logs needs a directory\n" + SEE_HELP}},
        {{"--bin"}, 2, {}, {"qox-pair: --bin needs a directory\n" + SEE_HELP}},
        {{"--quiet=yes"}, 2, {}, {"qox-pair: --quiet=yes: the option takes no value\n" + SEE_HELP}},
        {{"--", "--quiet"}, 2, {}, {"qox-pair: unexpected argument --quiet\n" + SEE_HELP}},
        {{"extra", "--quiet"}, 2, {}, {"qox-pair: unexpected argument extra\n" + SEE_HELP}},
        {{"extra", "--frobnicate"}, 2, {}, {"qox-pair: unexpected argument extra\n" + SEE_HELP}},
        {{"--remote=-oProxyCommand=touch x"}, 2, {},
         {"qox-pair: --remote needs a host that does not begin with -\n" + SEE_HELP}}};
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
        out.drain(5000);
        err.drain(2000);
        ASSERT_TRUE(qt::wait_exit(child, 10000));
        EXPECT_EQ(c.status, exit_status(child)) << err.text;
        for (const auto &[said, text] : {std::make_pair(&c.out_says, &out.text), std::make_pair(&c.err_says, &err.text)}) {
            if (said->empty()) {
                EXPECT_EQ("", *text);
            }
            for (const std::string &word : *said)
                EXPECT_NE(std::string::npos, text->find(word)) << word << " in\n" << *text;
            // A usage error is those two lines and nothing more.
            if (c.status == 2 && text == &err.text) {
                EXPECT_EQ(*said, std::vector<std::string>{*text});
            }
        }
        EXPECT_TRUE(qt::entries_of(tmp.path).empty()) << "made something under TMPDIR";
    }
}

// A TMPDIR too long for the private directory's name: said with the reason
// that holds, before anything is started.
TEST(LauncherTmpdir, ATmpdirTooLongIsSaidWithItsReason)
{
    const std::string tmpdir = "/tmp/" + std::string(PATH_MAX - 10, 'x');
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    options.env = {"TMPDIR=" + tmpdir};
    qt::Child child = qt::spawn({LAUNCHER}, options);
    qt::Stream err(child.err);
    ASSERT_TRUE(qt::wait_exit(child, 10000));
    err.drain(1000);
    EXPECT_EQ(2, exit_status(child)) << err.text;
    EXPECT_EQ("qox-pair: cannot make a private directory in " + tmpdir + ": File name too long\n", err.text);
}

class Launcher : public ::testing::Test, protected qt::LauncherRun {
protected:
    void TearDown() override
    {
        qt::kill_child(pair);
        // Whatever the launcher left running goes now, by its own pid.
        for (const Program &p : programs_naming(tmp.path))
            kill(p.pid, SIGKILL);
    }

    void start(const std::vector<std::string> &args = {}, const std::string &launcher = LAUNCHER)
    {
        std::vector<std::string> argv = {launcher};
        argv.insert(argv.end(), args.begin(), args.end());
        start_on_pty(argv);
    }

    // Enables alarms and waits for `n` of them on the line.
    void count_to(long n) { ASSERT_GE(counter_of(LauncherRun::count_to(n)), n) << screen->out.text; }

    pid_t pid_of(const std::string &name)
    {
        for (const Program &p : programs_naming(tmp.path))
            if (p.name == name)
                return p.pid;
        return -1;
    }

    void wait_end(int status, int timeout_ms = 30000)
    {
        // The launcher gives each program a few seconds before it kills it.
        ASSERT_TRUE(qt::wait_exit(pair, timeout_ms)) << "still running; it said: " << err->text;
        err->drain(2000);
        screen->out.drain(500);
        EXPECT_EQ(status, exit_status(pair)) << err->text;
    }

    // The private directory that a failed run keeps: only the two logs are
    // in it. Its path is returned, and said by the launcher.
    std::string kept_dir()
    {
        const std::vector<std::string> made = qt::entries_of(tmp.path);
        if (made.size() != 1) {
            ADD_FAILURE() << made.size() << " entries in TMPDIR, not one kept directory";
            return "";
        }
        const std::string dir = tmp.file(made[0]);
        std::vector<std::string> kept = qt::entries_of(dir);
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ((std::vector<std::string>{"alarm.log", "control.log"}), kept) << dir;
        EXPECT_NE(std::string::npos, err->text.find("qox-pair: logs kept in " + dir + "\n")) << err->text;
        return dir;
    }

    void remove_kept(const std::string &dir)
    {
        for (const std::string &name : qt::entries_of(dir))
            unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }

    void expect_nothing_left()
    {
        const std::vector<std::string> left = qt::entries_of(tmp.path);
        EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << (left.empty() ? "" : left[0]);
        for (const Program &p : programs_naming(tmp.path))
            ADD_FAILURE() << p.name << " (pid " << p.pid << ") still running";
        EXPECT_EQ("", qt::settings_diff(before, qt::slave_settings(pair.pty)));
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
    qt::TempDir keep;
    const std::string logs = keep.file("logs");
    ASSERT_NO_FATAL_FAILURE(start({"--logs", logs}));
    started_line();
    ASSERT_NO_FATAL_FAILURE(count_to(1));
    press("q");
    ASSERT_NO_FATAL_FAILURE(wait_end(0));
    expect_nothing_left();
    std::vector<std::string> kept = qt::entries_of(logs);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ((std::vector<std::string>{"alarm.log", "control.log"}), kept);
    const std::string alarm = read_whole_file(logs + "/alarm.log");
    EXPECT_NE(std::string::npos, alarm.find("INFO(in_pipe_thread): received: e\n")) << alarm;
    EXPECT_NE(std::string::npos, alarm.find("INFO(in_pipe_thread): received: b\n")) << alarm;
    EXPECT_NE(std::string::npos, alarm.find("INFO(main) Joining the thread Output has been OK - exit value 0\n"));
    const std::string control = read_whole_file(logs + "/control.log");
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
    ASSERT_EQ(2u, programs_naming(tmp.path).size());
    kill(pair.pid, c.signal);
    ASSERT_NO_FATAL_FAILURE(wait_end(128 + c.signal));
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(LauncherSignal, LauncherSignalled,
                         ::testing::Values(Outside{"TermWhileCounting", SIGTERM, true},
                                           Outside{"TermWhileIdle", SIGTERM, false},
                                           Outside{"HangUp", SIGHUP, false}, Outside{"Interrupt", SIGINT, true},
                                           // Every other signal whose default ends a process.
                                           Outside{"Quit", SIGQUIT, false}, Outside{"User1", SIGUSR1, true},
                                           Outside{"User2", SIGUSR2, false}, Outside{"Alarm", SIGALRM, false},
                                           Outside{"Pipe", SIGPIPE, true}, Outside{"CpuLimit", SIGXCPU, false},
                                           Outside{"Realtime", SIGRTMIN + 1, false}),
                         [](const ::testing::TestParamInfo<Outside> &row) { return std::string(row.param.name); });

TEST_F(Launcher, BinPicksThePrograms)
{
    // A copy of the launcher with no programs beside it and none on PATH.
    qt::TempDir elsewhere;
    const std::string copy = elsewhere.file("qox-pair");
    {
        std::ofstream(copy) << read_whole_file(LAUNCHER);
    }
    ASSERT_EQ(0, chmod(copy.c_str(), 0700));
    const std::string bin = LAUNCHER.substr(0, LAUNCHER.rfind('/'));
    {
        qt::SpawnOptions options;
        options.input = qt::Stdin::DevNull;
        options.env = {"TMPDIR=" + tmp.path, "PATH=/usr/bin:/bin"};
        for (const std::vector<std::string> &argv :
             {std::vector<std::string>{copy}, std::vector<std::string>{copy, "--bin", elsewhere.path}}) {
            qt::Child child = qt::spawn(argv, options);
            qt::Stream failed(child.err);
            ASSERT_TRUE(qt::wait_exit(child, 10000));
            failed.drain(1000);
            EXPECT_EQ(2, exit_status(child)) << failed.text;
            EXPECT_NE(std::string::npos, failed.text.find("qox-alrm")) << failed.text;
        }
    }
    EXPECT_TRUE(qt::entries_of(tmp.path).empty());

    std::vector<std::string> argv = {copy, "--bin", bin};
    before = qt::fresh_pty_settings();
    qt::SpawnOptions options;
    options.input = qt::Stdin::Pty;
    options.env = {"TMPDIR=" + tmp.path, "PATH=/usr/bin:/bin"};
    pair = qt::spawn(argv, options);
    screen = std::make_unique<Screen>(pair.out);
    err = std::make_unique<qt::Stream>(pair.err);
    EXPECT_NE(std::string::npos, started_line().find("Received: i"));
    for (const Program &p : programs_naming(tmp.path))
        EXPECT_EQ(bin + "/" + p.name, read_whole_file("/proc/" + std::to_string(p.pid) + "/cmdline").c_str());
    press("q");
    ASSERT_NO_FATAL_FAILURE(wait_end(0));
    expect_nothing_left();
}

// --logs=DIR is --logs DIR, and "--" ends the options.
TEST(LauncherOptions, LogsWithAnEqualsSignAndTheEndOfOptionsWork)
{
    for (const bool equals : {true, false}) {
        SCOPED_TRACE(equals ? "--logs=DIR" : "--logs DIR --");
        qt::TempDir tmp, keep;
        const std::string logs = keep.file("logs");
        qt::SpawnOptions options;
        options.input = qt::Stdin::DevNull;
        options.env = {"TMPDIR=" + tmp.path};
        const std::vector<std::string> argv = equals ? std::vector<std::string>{LAUNCHER, "--logs=" + logs}
                                                     : std::vector<std::string>{LAUNCHER, "--logs", logs, "--"};
        qt::Child child = qt::spawn(argv, options);
        qt::Stream err(child.err);
        ASSERT_TRUE(qt::wait_exit(child, 20000));
        err.drain(1000);
        EXPECT_EQ(0, exit_status(child)) << err.text;
        EXPECT_EQ("qox-pair: logs in " + logs + "\n", err.text);
        std::vector<std::string> kept = qt::entries_of(logs);
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ((std::vector<std::string>{"alarm.log", "control.log"}), kept);
        EXPECT_TRUE(qt::entries_of(tmp.path).empty());
    }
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
    EXPECT_EQ(0, exit_status(child)) << err.text;
    // qox-ctrl may be through its input and gone before qox-alrm's workers
    // run; then the alarm program's first send fails and it stops without
    // reading the commands. So only the control side is certain.
    const std::string control = read_whole_file(keep.file("logs") + "/control.log");
    EXPECT_NE(std::string::npos, control.find("INFO(main) Joining the thread Keyboad has been OK - exit value 0\n"))
        << control;
    const std::string alarm = read_whole_file(keep.file("logs") + "/alarm.log");
    EXPECT_NE(std::string::npos, alarm.find("INFO(main) Joining the thread Output has been OK - exit value 0\n"))
        << alarm;
    EXPECT_TRUE(qt::entries_of(tmp.path).empty());
    EXPECT_TRUE(programs_naming(tmp.path).empty());
}

// --- Faults of the shell launcher, each replayed against this one. ---

// What is in the launcher's TMPDIR. ThreadSanitizer's runtime keeps a file
// of its own there from before main until the process exits; a launcher
// killed before main leaves it, which is the sanitizer's, not ours.
std::vector<std::string> made_by_the_launcher(const std::string &tmpdir)
{
    std::vector<std::string> made = qt::entries_of(tmpdir);
#if defined(__SANITIZE_THREAD__)
    made.erase(std::remove_if(made.begin(), made.end(),
                              [](const std::string &name) { return name.rfind("tsan.rodata.", 0) == 0; }),
               made.end());
#endif
    return made;
}

// A signal during start-up: whatever the launcher had made or started by
// then must be gone when it has ended, and the terminal as it was.
void signal_soon_after_start(int runs)
{
    const int signals[] = {SIGHUP, SIGINT, SIGTERM};
    int failed_runs = 0;
    for (int run = 0; run < runs && failed_runs < 5; run++) {
        const int sig = signals[run % 3];
        const int delay_us = (run * 7919) % 12001;   // spread over 0 to 12 ms
        SCOPED_TRACE("run " + std::to_string(run) + ", signal " + std::to_string(sig) + " after " +
                     std::to_string(delay_us) + " us");
        qt::TempDir tmp;
        termios before;
        before = qt::fresh_pty_settings();
        qt::SpawnOptions options;
        options.input = qt::Stdin::Pty;
        options.env = {"TMPDIR=" + tmp.path};
        qt::Child pair = qt::spawn({LAUNCHER}, options);
        usleep(static_cast<useconds_t>(delay_us));
        kill(pair.pid, sig);
        qt::Stream screen(pair.out);
        const bool ended = qt::wait_exit(pair, 15000);
        const std::vector<Program> left = programs_naming(tmp.path);
        const std::vector<std::string> made = made_by_the_launcher(tmp.path);
        const bool restored = qt::settings_diff(before, qt::slave_settings(pair.pty)).empty();
        // Killed before it could block signals, or ended by its own clean-up.
        const bool status_ok = ended && (WIFSIGNALED(pair.status) ? WTERMSIG(pair.status) == sig
                                                                   : WEXITSTATUS(pair.status) == 128 + sig);
        for (const Program &p : left)
            kill(p.pid, SIGKILL);
        if (!ended || !status_ok || !left.empty() || !made.empty() || !restored) {
            failed_runs++;
            ADD_FAILURE() << "ended " << ended << ", exit " << exit_status(pair) << ", " << left.size()
                          << " programs left, " << made.size() << " entries left in TMPDIR"
                          << (made.empty() ? "" : " (" + made[0] + ")") << ", terminal restored " << restored;
        }
    }
}

TEST(LauncherStartUp, SignalSoonAfterStartLeavesNoProcessNoDirectory)
{
    signal_soon_after_start(51);
}

// make soak runs this: a thousand runs for each of HUP, INT and TERM.
TEST(LauncherStartUp, DISABLED_SoakSignalSoonAfterStart)
{
    signal_soon_after_start(3000);
}

// The shell reaped qox-alrm when it ended and at the end still signalled its
// pid, which by then could be another process's. Replay: qox-alrm ends, its
// pid is handed to a sleep (through ns_last_pid) as soon as it is free, then
// "q". Killed, qox-alrm is reported at once; ended by a stray stop command
// it exits 0, and the launcher waits a while for qox-ctrl to follow: a wide
// window for the pid to be taken, if the launcher let it go. Any process or
// thread started meanwhile may take the pid first, so CTest runs this case
// alone.
TEST_F(Launcher, NeverSignalsAProcessThatTookALostProgramsPid)
{
    const char *const last_pid = "/proc/sys/kernel/ns_last_pid";
    if (geteuid() != 0 || access(last_pid, W_OK) != 0)
        QT_CANNOT_RUN(std::string("needs root and a writable ") + last_pid + " to hand a pid to a process");
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "qox-alrm killed" : "qox-alrm stopped by a stray b");
        ASSERT_NO_FATAL_FAILURE(start());
        started_line();
        const pid_t alarm = pid_of("qox-alrm");
        ASSERT_GT(alarm, 0);
        if (killed) {
            kill(alarm, SIGKILL);
        } else {
            const int commands = qt::open_fifo_write(tmp.file(qt::entries_of(tmp.path).at(0)) + "/alrm.in", 5000);
            ASSERT_GE(commands, 0);
            qt::write_bytes(commands, "b");
            close(commands);
        }
        // The pid is free once the launcher has reaped qox-alrm.
        const long long end = qt::now_ms() + 10000;
        while (access(("/proc/" + std::to_string(alarm)).c_str(), F_OK) == 0 && qt::now_ms() < end)
            qt::sleep_ms(1);
        // The launcher may be in its last steps when the pid comes free: the
        // sleep is planted all the same, and "q" may find it gone.
        qt::Child sleeper;
        const bool launcher_ran = !qt::wait_exit(pair, 0);
        for (int attempt = 0; launcher_ran && attempt < 500 && sleeper.pid != alarm; attempt++) {
            qt::kill_child(sleeper);
            std::ofstream(last_pid) << alarm - 1;
            qt::SpawnOptions options;
            options.input = qt::Stdin::DevNull;
            sleeper = qt::spawn({"/bin/sleep", "30"}, options);
        }
        if (launcher_ran) {
            const std::optional<std::string> holder =
                qt::read_file_if_there("/proc/" + std::to_string(alarm) + "/comm");
            ASSERT_EQ(alarm, sleeper.pid) << "could not hand the pid to a sleep; it is held by "
                                          << holder.value_or("no process\n");
            try {
                press("q");
            } catch (const std::exception &) {
            }
        }
        ASSERT_NO_FATAL_FAILURE(wait_end(1));
        qt::sleep_ms(300);
        if (sleeper.pid > 0) {
            EXPECT_FALSE(qt::wait_exit(sleeper, 0)) << "the sleep that took qox-alrm's pid ended with wait status "
                                                    << sleeper.status;
        }
        remove_kept(kept_dir());
        expect_nothing_left();
        qt::kill_child(pair);
    }
}

// Standard input closed: qox-ctrl reads /dev/null, so its end of input, and
// quits as on "q".
TEST(LauncherClosedStdin, RunsWithStandardInputClosed)
{
    qt::TempDir tmp, keep;
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    options.env = {"TMPDIR=" + tmp.path};
    qt::Child child = qt::spawn({"/bin/sh", "-c", "exec \"$0\" --logs \"$1\" <&-", LAUNCHER, keep.file("logs")}, options);
    qt::Stream err(child.err);
    ASSERT_TRUE(qt::wait_exit(child, 20000));
    err.drain(1000);
    EXPECT_EQ(0, exit_status(child)) << err.text;
    EXPECT_EQ("qox-pair: logs in " + keep.file("logs") + "\n", err.text);
    const std::string control = read_whole_file(keep.file("logs") + "/control.log");
    EXPECT_NE(std::string::npos, control.find("INFO(main) Joining the thread Keyboad has been OK - exit value 0\n"))
        << control;
    EXPECT_TRUE(qt::entries_of(tmp.path).empty());
    for (const Program &p : programs_naming(tmp.path)) {
        ADD_FAILURE() << p.name << " (pid " << p.pid << ") still running";
        kill(p.pid, SIGKILL);
    }
}

// --logs DIR where a log cannot be kept: the error names it, the private
// directory keeps the whole log, and the exit status says so. An existing
// name, a planted symlink above all, is never written through.
struct LogsCase {
    const char *name;
    const char *planted;   // what alarm.log in DIR is before the run: "" none, "file", "symlink"
    bool unwritable;       // DIR is a directory where no file can be made
};

void PrintTo(const LogsCase &c, std::ostream *os) { *os << c.name; }

class LauncherLogs : public Launcher, public ::testing::WithParamInterface<LogsCase> {};

TEST_P(LauncherLogs, ALogThatCannotBeKeptIsAnErrorAndStaysInThePrivateDirectory)
{
    const LogsCase &c = GetParam();
    qt::TempDir keep, elsewhere;
    std::string logs = keep.file("logs");
    const std::string victim = elsewhere.file("victim");
    std::ofstream(victim) << "victim\n";
    if (c.unwritable) {
        logs = "/sys/kernel";
        if (std::ofstream(logs + "/alarm.log"))
            QT_CANNOT_RUN("a file can be made in " + logs);
    } else {
        ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
    }
    if (std::string(c.planted) == "file")
        std::ofstream(logs + "/alarm.log") << "earlier\n";
    if (std::string(c.planted) == "symlink") {
        ASSERT_EQ(0, symlink(victim.c_str(), (logs + "/alarm.log").c_str()));
    }

    ASSERT_NO_FATAL_FAILURE(start({"--logs", logs}));
    started_line();
    press("q");
    ASSERT_NO_FATAL_FAILURE(wait_end(1));
    EXPECT_NE(std::string::npos, err->text.find("qox-pair: cannot keep alarm.log in " + logs + ": ")) << err->text;
    EXPECT_EQ(std::string::npos, err->text.find("qox-pair: logs in")) << err->text;
    const std::string dir = kept_dir();
    EXPECT_NE(std::string::npos, read_whole_file(dir + "/alarm.log").find("INFO(main) Joining the thread Output has been OK"));
    EXPECT_EQ("victim\n", read_whole_file(victim));
    if (std::string(c.planted) == "file") {
        EXPECT_EQ("earlier\n", read_whole_file(logs + "/alarm.log"));
    }
    if (!c.unwritable) {
        EXPECT_NE(std::string::npos,
                  read_whole_file(logs + "/control.log").find("INFO(main) Joining the thread Keyboad has been OK"));
    }
    remove_kept(dir);
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(LauncherLogsKept, LauncherLogs,
                         ::testing::Values(LogsCase{"ExistingFile", "file", false},
                                           LogsCase{"PlantedSymlink", "symlink", false}),
                         [](const ::testing::TestParamInfo<LogsCase> &row) { return std::string(row.param.name); });

// A full file system: the copy's writes fail, not its open. The launcher
// runs in a mount namespace of its own with a one-page tmpfs as DIR, where
// at most the first log fits. A log that did not fit leaves no name in DIR
// (so the next run into DIR is not refused), and one that is there is
// whole: the shell that mounted DIR says what is in it once the launcher
// has ended.
TEST_F(Launcher, ALogThatDoesNotFitIsAnErrorLeavesNoPieceAndStaysInThePrivateDirectory)
{
    const std::string unshare = qt::find_in_path("unshare");
    qt::TempDir keep;
    const std::string logs = keep.file("full");
    ASSERT_EQ(0, mkdir(logs.c_str(), 0700));
    const std::string mount_full = "mount -t tmpfs -o size=4k tmpfs \"$1\" || exit 99; ";
    {
        qt::SpawnOptions options;
        options.input = qt::Stdin::DevNull;
        qt::Child probe = qt::spawn({unshare.empty() ? "/nonexistent" : unshare, "-m", "sh", "-c", mount_full, "sh", logs},
                                    options);
        if (unshare.empty() || !qt::wait_exit(probe, 10000) || exit_status(probe) != 0)
            QT_CANNOT_RUN("cannot mount a tmpfs in a mount namespace of its own (unshare -m)");
    }
    const std::string list = "s=$?; for f in \"$1\"/*; do [ -f \"$f\" ] && echo \"in DIR: ${f##*/} $(wc -c <\"$f\")\" >&2; done; exit $s";
    ASSERT_NO_FATAL_FAILURE(
        start({"-m", "sh", "-c", mount_full + "\"$0\" --logs \"$1\"; " + list, LAUNCHER, logs}, unshare));
    started_line();
    ASSERT_NO_FATAL_FAILURE(count_to(2));
    press("q");
    ASSERT_NO_FATAL_FAILURE(wait_end(1));
    EXPECT_NE(std::string::npos, err->text.find(".log in " + logs + ": No space left on device\n")) << err->text;
    EXPECT_EQ(std::string::npos, err->text.find("qox-pair: logs in")) << err->text;
    const std::string dir = kept_dir();
    const std::string alarm = read_whole_file(dir + "/alarm.log");
    const std::string control = read_whole_file(dir + "/control.log");
    EXPECT_NE(std::string::npos, alarm.find("INFO(main) Joining the thread Output has been OK"));
    EXPECT_NE(std::string::npos, control.find("INFO(main) Joining the thread Output has been OK"));
    for (const std::string &said : qt::lines_of(err->text)) {
        if (said.rfind("in DIR: ", 0) != 0)
            continue;
        std::istringstream words(said.substr(8));
        std::string name;
        size_t size = 0;
        words >> name >> size;
        const size_t whole = name == "alarm.log" ? alarm.size() : name == "control.log" ? control.size() : 0;
        EXPECT_EQ(whole, size) << name << " was left in DIR cut short";
    }
    remove_kept(dir);
    expect_nothing_left();
}

// A --logs DIR where nothing can be written is refused at the start, before
// anything is made or started, not found out at the end.
TEST(LauncherLogsRefused, ADirectoryThatCannotBeWrittenIsRefusedAtTheStart)
{
    const std::string logs = "/sys/kernel";
    if (std::ofstream(logs + "/alarm.log"))
        QT_CANNOT_RUN("a file can be made in " + logs);
    qt::TempDir tmp;
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    options.env = {"TMPDIR=" + tmp.path};
    qt::Child child = qt::spawn({LAUNCHER, "--logs", logs}, options);
    qt::Stream out(child.out), err(child.err);
    ASSERT_TRUE(qt::wait_exit(child, 10000));
    err.drain(1000);
    out.drain(500);
    EXPECT_EQ(2, exit_status(child)) << err.text;
    EXPECT_EQ(0u, err.text.rfind("qox-pair: cannot write in " + logs + ": ", 0)) << err.text;
    EXPECT_EQ(1u, qt::count_of(err.text, "\n")) << err.text;
    EXPECT_EQ("", out.text);
    EXPECT_TRUE(qt::entries_of(tmp.path).empty()) << "made something under TMPDIR";
}

// A directory of programs for --bin: the real ones, or stand-ins.
struct StubBin {
    qt::TempDir dir;
    void link(const std::string &name, const std::string &target)
    {
        EXPECT_EQ(0, symlink(target.c_str(), dir.file(name).c_str())) << name;
    }
    void script(const std::string &name, const std::string &text)
    {
        std::ofstream(dir.file(name)) << "#!/bin/sh\n" << text;
        EXPECT_EQ(0, chmod(dir.file(name).c_str(), 0700)) << name;
    }
};

// A program that ends before the pair has met ends the launcher, with its
// reason, instead of leaving the other waiting for it in its open.
TEST_F(Launcher, AProgramThatEndsBeforeThePairMetEndsTheLauncherWithItsReason)
{
    const std::string no = qt::find_in_path("false");
    ASSERT_FALSE(no.empty()) << "no false on PATH";
    for (const std::string quits : {"qox-alrm", "qox-ctrl"}) {
        SCOPED_TRACE(quits);
        StubBin bin;
        bin.link("qox-alrm", quits == "qox-alrm" ? no : qt::alarm_program());
        bin.link("qox-ctrl", quits == "qox-ctrl" ? no : qt::control_program());
        ASSERT_NO_FATAL_FAILURE(start({"--bin", bin.dir.path}));
        ASSERT_NO_FATAL_FAILURE(wait_end(2, 15000));
        EXPECT_NE(std::string::npos, err->text.find("qox-pair: " + quits + " ended before the pair met (exit status 1)\n"))
            << err->text;
        remove_kept(kept_dir());
        expect_nothing_left();
        qt::kill_child(pair);
    }
}

// qox-ctrl that cannot start its threads ends with 101 after both of its
// opens: the pair had met. Its status is the launcher's, and qox-alrm, which
// got no stop command from it, ends in order (on the launcher's stop, or
// on its own first failed send), never killed.
TEST_F(Launcher, AControlProgramThatEndsWith101AfterItsOpensHadMet)
{
    StubBin bin;
    bin.link("qox-alrm", qt::alarm_program());
    bin.script("qox-ctrl", "LD_PRELOAD=" + qt::fault_shim() + " QOX_FAULT=create:1 exec " + qt::control_program() +
                               " \"$@\"\n");
    qt::TempDir keep;
    ASSERT_NO_FATAL_FAILURE(start({"--bin", bin.dir.path, "--logs", keep.file("logs")}));
    ASSERT_NO_FATAL_FAILURE(wait_end(101, 15000));
    EXPECT_EQ(std::string::npos, err->text.find("before the pair met")) << err->text;
    EXPECT_EQ(std::string::npos, err->text.find("killed")) << err->text;
    EXPECT_NE(std::string::npos, err->text.find("qox-pair: logs in " + keep.file("logs") + "\n")) << err->text;
    const std::string alarm = read_whole_file(keep.file("logs") + "/alarm.log");
    EXPECT_NE(std::string::npos, alarm.find("INFO(main) Joining the thread Output has been OK")) << alarm;
    expect_nothing_left();
}

// A program that cannot start its threads exits 101 after its opens. The
// launcher says which program it was, how it ended and why, in the words
// of its log's ERROR line; qox-alrm's end is a lost peer, qox-ctrl's status
// the launcher's own.
TEST_F(Launcher, AProgramWhoseThreadsCannotStartIsNamedWithItsStatusAndReason)
{
    const struct {
        std::string program, log;
        int status;
    } cases[] = {{"qox-alrm", "alarm.log", 1}, {"qox-ctrl", "control.log", 101}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.program);
        StubBin bin;
        for (const std::string name : {"qox-alrm", "qox-ctrl"}) {
            const std::string real = name == "qox-alrm" ? qt::alarm_program() : qt::control_program();
            if (name == c.program)
                bin.script(name, "LD_PRELOAD=" + qt::fault_shim() + " QOX_FAULT=create:1 exec " + real + " \"$@\"\n");
            else
                bin.link(name, real);
        }
        ASSERT_NO_FATAL_FAILURE(start({"--bin", bin.dir.path}));
        ASSERT_NO_FATAL_FAILURE(wait_end(c.status, 15000));
        const std::string why = "qox-pair: " + c.program + " ended (exit status 101); " + c.log +
                                " says \"ERROR(main) Cannot start all threads, exit program\"\n";
        EXPECT_NE(std::string::npos, err->text.find(why)) << err->text;
        remove_kept(kept_dir());
        expect_nothing_left();
        qt::kill_child(pair);
    }
}

// A set-up step that fails, forced by a hostile environment (a program that
// the system cannot run, a TMPDIR where nothing can be made) or by the fault
// shim in the launcher (a system call of the set-up). Each ends with status 2
// and its reason, errno's text included; the terminal shows at most the help
// line and the line end after it, and is as it was; nothing runs; what was
// made by then is kept and named, or not there at all.
struct SetUpFailure {
    const char *name;
    const char *broken;      // the program made unrunnable, or "" for none
    const char *tmpdir;      // "" for the test's own
    const char *fault;       // QOX_FAULT for the launcher, or "" for none
    // "" for the local pair; else --remote, with an ssh that the system
    // cannot run ("broken"), that the set-up fails before ("unreached"), or
    // that runs and never says a word ("silent").
    const char *ssh;
    // All it says: BIN is the --bin directory, TMP the TMPDIR, and XXXXXX
    // the letters of the private directory's name.
    const char *said;
    const char *kept;        // null when nothing is kept, else the names in the kept directory, "," between
    bool help_line;          // the set-up got as far as the help line
};

void PrintTo(const SetUpFailure &c, std::ostream *os) { *os << c.name; }

class LauncherSetUp : public Launcher, public ::testing::WithParamInterface<SetUpFailure> {};

std::string with_dirs(std::string text, const std::string &bin, const std::string &tmp)
{
    for (const auto &[word, path] : {std::make_pair(std::string("BIN"), bin), std::make_pair(std::string("TMP"), tmp)})
        for (size_t at; (at = text.find(word)) != std::string::npos;)
            text.replace(at, word.size(), path);
    return text;
}

TEST_P(LauncherSetUp, AFailedStepEndsWithItsReasonAndStatusTwo)
{
    const SetUpFailure &c = GetParam();
    StubBin bin;
    const std::string broken = *c.ssh && std::string(c.ssh) == "broken" ? "ssh" : c.broken;
    for (const std::string name : {"qox-alrm", "qox-ctrl", "ssh"}) {
        if (name == broken) {
            std::ofstream(bin.dir.file(name)) << "not a program\n";
            EXPECT_EQ(0, chmod(bin.dir.file(name).c_str(), 0700));
        } else if (name == "ssh") {
            bin.script(name, std::string(c.ssh) == "silent" ? "while :; do sleep 1; done\n" : "exit 1\n");
        } else if (name == "qox-ctrl" && *c.ssh) {
            // The fault is aimed at the launcher alone: qox-ctrl makes
            // some of the same calls, and here runs on to the failed step.
            bin.script(name, "unset LD_PRELOAD QOX_FAULT\nexec '" + qt::control_program() + "' \"$@\"\n");
        } else {
            bin.link(name, name == "qox-alrm" ? qt::alarm_program() : qt::control_program());
        }
    }
    qt::TempDir record;
    const std::string hits = record.file("hits");
    std::vector<std::string> argv = {"/usr/bin/env"};
    if (*c.tmpdir)
        argv.push_back(std::string("TMPDIR=") + c.tmpdir);
    if (*c.fault)
        argv.insert(argv.end(), {"LD_PRELOAD=" + qt::fault_shim(), std::string("QOX_FAULT=") + c.fault,
                                 "QOX_FAULT_HITS=" + hits});
    argv.insert(argv.end(), {LAUNCHER, "--bin", bin.dir.path});
    if (*c.ssh)
        argv.insert(argv.end(), {"--remote", "127.0.0.1", "--ssh", bin.dir.file("ssh")});
    start_on_pty(argv);
    // The far side's silence ends the run only at the meeting bound, 30 s.
    ASSERT_NO_FATAL_FAILURE(wait_end(2, 60000));
    if (*c.fault) {
        const std::string fault(c.fault);
        const std::string struck = "hit " + fault.substr(0, fault.find(':')) + "\n";
        EXPECT_NE(std::string::npos, qt::read_whole_file(hits).find(struck)) << "the fault never struck";
    }
    EXPECT_TRUE(qt::said_as(err->text, with_dirs(c.said, bin.dir.path, *c.tmpdir ? c.tmpdir : tmp.path))) << err->text;
    EXPECT_EQ(c.help_line ? std::string(qt::HELP_LINE_ON_PTY) + "\r\n" : "", screen->out.text)
        << qt::printable(screen->out.text);
    if (c.kept) {
        const std::vector<std::string> made = qt::entries_of(tmp.path);
        ASSERT_EQ(1u, made.size());
        std::vector<std::string> names = qt::entries_of(tmp.file(made[0]));
        std::sort(names.begin(), names.end());
        std::string listed;
        for (const std::string &name : names)
            listed += (listed.empty() ? "" : ",") + name;
        EXPECT_EQ(c.kept, listed);
        remove_kept(tmp.file(made[0]));
    }
    expect_nothing_left();
    EXPECT_TRUE(qt::processes_named("sh", bin.dir.path).empty()) << "the stand-in ssh still runs";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LauncherSetUp,
    ::testing::Values(
        SetUpFailure{"AlarmCannotRun", "qox-alrm", "", "", "",
                     "qox-pair: cannot start BIN/qox-alrm: Exec format error\n"
                     "qox-pair: logs kept in TMP/qox-pair.XXXXXX\n",
                     "alarm.log", true},
        SetUpFailure{"ControlCannotRun", "qox-ctrl", "", "", "",
                     "qox-pair: cannot start BIN/qox-ctrl: Exec format error\n"
                     "qox-pair: logs kept in TMP/qox-pair.XXXXXX\n",
                     "alarm.log,control.log", true},
        SetUpFailure{"TmpdirUnusable", "", "/proc/self/fdinfo", "", "",
                     "qox-pair: cannot make a private directory in /proc/self/fdinfo: No such file or directory\n", nullptr,
                     false},
        SetUpFailure{"TerminalSettingsCannotBeRead", "", "", "tcgetattr:1", "",
                     "qox-pair: cannot read the settings of the terminal: Input/output error\n", nullptr, false},
        SetUpFailure{"DirectoryCannotBeOpened", "", "", "open_dir:1", "",
                     "qox-pair: cannot open TMP/qox-pair.XXXXXX: Too many open files\n", nullptr, false},
        SetUpFailure{"CommandFifoCannotBeMade", "", "", "mkfifo:1", "",
                     "qox-pair: cannot make the FIFO TMP/qox-pair.XXXXXX/alrm.in: No space left on device\n", nullptr, false},
        SetUpFailure{"EventFifoCannotBeMade", "", "", "mkfifo:2", "",
                     "qox-pair: cannot make the FIFO TMP/qox-pair.XXXXXX/ctrl.in: No space left on device\n", nullptr, false},
        // No log made yet: nothing is said kept, and the directory goes.
        SetUpFailure{"AlarmLogCannotBeMade", "", "", "open_new:1", "",
                     "qox-pair: cannot make TMP/qox-pair.XXXXXX/alarm.log: No space left on device\n", nullptr, true},
        SetUpFailure{"NullDeviceCannotBeOpened", "", "", "open_null:1", "",
                     "qox-pair: cannot open /dev/null: Too many open files\n", nullptr, true},
        SetUpFailure{"ControlLogCannotBeMade", "", "", "open_new:2", "",
                     "qox-pair: cannot make TMP/qox-pair.XXXXXX/control.log: No space left on device\n"
                     "qox-pair: logs kept in TMP/qox-pair.XXXXXX\n",
                     "alarm.log", true},
        // The near side of --remote: qox-ctrl runs, ssh is started last.
        SetUpFailure{"SshCannotRun", "", "", "", "broken",
                     "qox-pair: cannot start BIN/ssh: Exec format error\n"
                     "qox-pair: logs kept in TMP/qox-pair.XXXXXX\n",
                     "alarm.log,control.log", true},
        SetUpFailure{"SshOutputPipeCannotBeMade", "", "", "pipe:1", "unreached",
                     "qox-pair: cannot make a pipe for BIN/ssh: Too many open files\n"
                     "qox-pair: logs kept in TMP/qox-pair.XXXXXX\n",
                     "alarm.log,control.log", true},
        SetUpFailure{"SshErrorPipeCannotBeMade", "", "", "pipe:2", "unreached",
                     "qox-pair: cannot make a pipe for BIN/ssh: Too many open files\n"
                     "qox-pair: logs kept in TMP/qox-pair.XXXXXX\n",
                     "alarm.log,control.log", true},
        SetUpFailure{"SshInputCannotBeMadeBlocking", "", "", "fcntl_setfl:1", "unreached",
                     "qox-pair: cannot make the command FIFO's end blocking: Operation not permitted\n"
                     "qox-pair: logs kept in TMP/qox-pair.XXXXXX\n",
                     "control.log", true},
        SetUpFailure{"FarSideNeverHeardFrom", "", "", "", "silent",
                     "qox-pair: no word from the far side within 30 s: no event, and no word that qox-alrm runs\n"
                     "qox-pair: logs kept in TMP/qox-pair.XXXXXX\n",
                     "alarm.log,control.log", true},
        SetUpFailure{"RemoteAlarmLogCannotBeMade", "", "", "open_new:2", "unreached",
                     "qox-pair: cannot make TMP/qox-pair.XXXXXX/alarm.log: No space left on device\n"
                     "qox-pair: logs kept in TMP/qox-pair.XXXXXX\n",
                     "control.log", true}),
    [](const ::testing::TestParamInfo<SetUpFailure> &row) { return std::string(row.param.name); });

// --logs DIR after a set-up that made alarm.log and failed at control.log
// (the fault shim fails the third new file: the probe of DIR came first).
// The log that was made is kept in DIR; the one never made is no log that
// could not be kept, and the private directory goes.
TEST_F(Launcher, ALogNeverMadeIsNoLogThatCouldNotBeKept)
{
    qt::TempDir keep, record;
    const std::string logs = keep.file("logs");
    start_on_pty({"/usr/bin/env", "LD_PRELOAD=" + qt::fault_shim(), "QOX_FAULT=open_new:3",
                  "QOX_FAULT_HITS=" + record.file("hits"), LAUNCHER, "--logs", logs});
    ASSERT_NO_FATAL_FAILURE(wait_end(2, 15000));
    EXPECT_NE(std::string::npos, qt::read_whole_file(record.file("hits")).find("hit open_new\n"));
    EXPECT_TRUE(qt::said_as(err->text, "qox-pair: cannot make " + tmp.path +
                                           "/qox-pair.XXXXXX/control.log: No space left on device\n"
                                           "qox-pair: logs in " + logs + "\n"))
        << err->text;
    EXPECT_EQ(std::vector<std::string>{"alarm.log"}, qt::entries_of(logs));
    expect_nothing_left();
}

// Too few descriptors (ulimit -n), from one to spare to enough for the
// whole run (with none, the dynamic loader cannot open the C library and
// the launcher never starts). Whatever the launcher gets as far as, it says "logs kept" only
// of a directory that holds a log, leaves no directory without one, and
// nothing running; a set-up that fails says why, and its status is not 0.
TEST(LauncherFewDescriptors, LogsAreSaidKeptOnlyWhereThereAreLogsAndNoEmptyDirectoryIsLeft)
{
    const std::string KEPT = "qox-pair: logs kept in ";
    for (long limit = 4; limit <= 10; limit++) {
        SCOPED_TRACE("ulimit -n " + std::to_string(limit));
        qt::LauncherRun run;
        qt::SpawnOptions options;
        options.open_files = limit;
        run.start_on_pty({LAUNCHER}, options);
        // It ends in its set-up, or runs the pair until q.
        if (!qt::wait_exit(run.pair, 2000)) {
            try {
                if (run.started_line(10000).find("Received: i") != std::string::npos)
                    run.press("q");
            } catch (const std::exception &) {
                // The launcher ended as the key went: the pty has no reader.
            }
        }
        const bool ended = qt::wait_exit(run.pair, 30000);
        for (const Program &p : programs_naming(run.tmp.path)) {
            ADD_FAILURE() << p.name << " (pid " << p.pid << ") still running";
            kill(p.pid, SIGKILL);
        }
        ASSERT_TRUE(ended) << "still running; it said: " << run.err->text;
        run.err->drain(2000);
        const std::string &said = run.err->text;
        const int status = exit_status(run.pair);
        if (status != 0) {
            EXPECT_NE(std::string::npos, said.find(": Too many open files\n")) << "no reason for status " << status
                                                                               << ":\n" << said;
        } else {
            EXPECT_EQ("", said);
        }
        std::vector<std::string> named;
        for (const std::string &line : qt::lines_of(said))
            if (line.rfind(KEPT, 0) == 0)
                named.push_back(line.substr(KEPT.size()));
        for (const std::string &dir : named) {
            const std::vector<std::string> in = qt::entries_of(dir);
            EXPECT_TRUE(std::count(in.begin(), in.end(), "alarm.log") + std::count(in.begin(), in.end(), "control.log") > 0)
                << "said kept, with no log in it: " << dir;
        }
        for (const std::string &left : made_by_the_launcher(run.tmp.path))
            EXPECT_EQ(1, std::count(named.begin(), named.end(), run.tmp.file(left)))
                << "left in TMPDIR and not said kept: " << left << "; it said:\n" << said;
        EXPECT_EQ("", qt::settings_diff(run.before, qt::slave_settings(run.pair.pty)));
    }
}

// `kill -9 %1`: SIGKILL to the launcher's job, its process group, which
// holds qox-ctrl but not qox-alrm (a group of its own). qox-alrm is tied to
// the launcher and goes with it; with alarms off it would never notice by
// itself and would log on for ever. Both programs are followed by handles
// taken from the launcher's own children while it runs.
TEST_F(Launcher, TheJobKilledTakesBothProgramsWithIt)
{
    ASSERT_NO_FATAL_FAILURE(start());
    started_line();
    ASSERT_EQ(pair.pid, getpgid(pair.pid)) << "the launcher does not lead its job's group";
    std::vector<std::unique_ptr<qt::ProcessHandle>> programs;
    pid_t alarm = -1;
    for (pid_t child : qt::children_of(pair.pid)) {
        programs.push_back(std::make_unique<qt::ProcessHandle>(child));
        const std::vector<std::string> args = qt::args_of(child);
        // qox-alrm reads the command FIFO, its first argument.
        if (args.size() > 1 && args[1].size() > 8 && args[1].substr(args[1].size() - 8) == "/alrm.in")
            alarm = child;
    }
    ASSERT_EQ(2u, programs.size()) << "the launcher's children";
    ASSERT_GT(alarm, 0) << "no child of the launcher reads alrm.in";
    EXPECT_EQ(alarm, getpgid(alarm)) << "qox-alrm is not in a process group of its own";
    ASSERT_EQ(0, kill(-pair.pid, SIGKILL));
    ASSERT_TRUE(qt::wait_exit(pair, 10000));
    EXPECT_EQ(-1000 - SIGKILL, exit_status(pair));
    for (const std::unique_ptr<qt::ProcessHandle> &program : programs) {
        const std::string name = program->pid == alarm ? "qox-alrm" : "qox-ctrl";
        EXPECT_TRUE(program->ended_within(5000)) << name << " outlived the killed launcher by 5 s";
        program->kill_it();
        EXPECT_TRUE(program->ended_within(5000)) << name << " did not end even on SIGKILL";
    }
    // The killed launcher could remove nothing: its directory goes with tmp.
    EXPECT_TRUE(programs_naming(tmp.path).empty());
}

// qox-alrm lost while qox-ctrl runs: the launcher says so at once, ends
// qox-ctrl and keeps both logs; no key is needed.
TEST_F(Launcher, LostPeerIsSaidWithItsLogAndStatusOne)
{
    ASSERT_NO_FATAL_FAILURE(start());
    started_line();
    const pid_t alarm = pid_of("qox-alrm");
    ASSERT_GT(alarm, 0);
    kill(alarm, SIGKILL);
    ASSERT_NO_FATAL_FAILURE(wait_end(1, 15000));
    const std::vector<std::string> said = qt::lines_of(err->text);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(0u, said[0].rfind("qox-pair: qox-alrm ended while qox-ctrl ran (killed by signal 9", 0)) << err->text;
    EXPECT_NE(std::string::npos, err->text.find("qox-pair: the last lines of alarm.log:\nINFO(")) << err->text;
    const std::string dir = kept_dir();
    EXPECT_NE(std::string::npos, read_whole_file(dir + "/alarm.log").find("INFO(main) barrier -- all threads started"));
    EXPECT_NE(std::string::npos, read_whole_file(dir + "/control.log").find("INFO(main) barrier -- all threads started"));
    remove_kept(dir);
    expect_nothing_left();
}

// The tail of a log that the launcher shows holds only printable text: a
// byte that a terminal would act on (an escape sequence) shows as '?'.
TEST_F(Launcher, TheLogTailShowsOnlyPrintableBytes)
{
    StubBin bin;
    bin.link("qox-ctrl", qt::control_program());
    bin.script("qox-alrm", "'" + qt::alarm_program() + "' \"$@\"\n" +
                               "printf 'INFO(stand-in) \\033]0;owned\\007\\033[2J\\r\\n' >&2\nexit 3\n");
    ASSERT_NO_FATAL_FAILURE(start({"--bin", bin.dir.path}));
    started_line();
    pid_t alarm = -1;
    for (const Program &p : programs_naming(tmp.path))
        if (!qt::args_of(p.pid).empty() && qt::args_of(p.pid)[0] == qt::alarm_program())
            alarm = p.pid;
    ASSERT_GT(alarm, 0);
    kill(alarm, SIGKILL);
    ASSERT_NO_FATAL_FAILURE(wait_end(1, 15000));
    EXPECT_NE(std::string::npos, err->text.find("INFO(stand-in) ?]0;owned??[2J?\n")) << qt::printable(err->text);
    EXPECT_EQ(std::string::npos, err->text.find_first_of("\x1b\x07\r")) << qt::printable(err->text);
    remove_kept(kept_dir());
    expect_nothing_left();
}

// An ERROR line in a log: here qox-ctrl's first command write fails.
TEST_F(Launcher, AnErrorLineInALogMakesStatusOneAndKeepsTheLogs)
{
    StubBin bin;
    bin.link("qox-alrm", qt::alarm_program());
    bin.script("qox-ctrl", "LD_PRELOAD=" + qt::fault_shim() + " QOX_FAULT=write:1 exec " + qt::control_program() +
                               " \"$@\"\n");
    ASSERT_NO_FATAL_FAILURE(start({"--bin", bin.dir.path}));
    started_line();
    press("e");
    ASSERT_NO_FATAL_FAILURE(wait_end(1, 15000));
    const std::string dir = kept_dir();
    EXPECT_NE(std::string::npos,
              read_whole_file(dir + "/control.log").find("ERROR(keyboard_thread) Cannot send command to alarm program"));
    EXPECT_NE(std::string::npos, err->text.find("qox-pair: qox-ctrl ended (exit status 0); control.log says "
                                                "\"ERROR(keyboard_thread) Cannot send command to alarm program, "
                                                "exit program\"\n"))
        << err->text;
    remove_kept(dir);
    expect_nothing_left();
}

// qox-ctrl killed: it sent no stop command, so the launcher sends it, and
// qox-alrm ends in order within one period instead of being killed. With
// alarms off it would never notice by itself.
TEST_F(Launcher, KilledControlProgramIsFollowedByTheStopCommand)
{
    qt::TempDir keep;
    const std::string logs = keep.file("logs");
    ASSERT_NO_FATAL_FAILURE(start({"--logs", logs}));
    started_line();
    const pid_t control = pid_of("qox-ctrl");
    ASSERT_GT(control, 0);
    const long long killed = qt::now_ms();
    kill(control, SIGKILL);
    ASSERT_NO_FATAL_FAILURE(wait_end(128 + SIGKILL));
    const long long took = qt::now_ms() - killed;
    // One period is 408 ms here; the bound is generous for a loaded machine.
    EXPECT_LT(took, 2500) << "ms from the kill to the launcher's end";
    const std::string alarm = read_whole_file(logs + "/alarm.log");
    EXPECT_NE(std::string::npos, alarm.find("INFO(in_pipe_thread): received: b\n")) << alarm;
    for (const char *row : {"Alarm", "Input", "Output"})
        EXPECT_NE(std::string::npos,
                  alarm.find(std::string("INFO(main) Joining the thread ") + row + " has been OK - exit value 0\n"))
            << row << " in\n" << alarm;
    expect_nothing_left();
}

// Ctrl-C after q, while the launcher waits for qox-alrm to end in order:
// the key reaches the launcher (and qox-ctrl, gone by then), never
// qox-alrm, and the launcher keeps the signal for its status. The stand-in
// qox-alrm runs the real one and then waits for the test's word, so the key
// surely comes while the launcher waits.
TEST_F(Launcher, CtrlCDuringTheStopReachesOnlyTheLauncherAndIsItsStatus)
{
    qt::TempDir keep;
    const std::string go = keep.file("go");
    StubBin bin;
    bin.link("qox-ctrl", qt::control_program());
    bin.script("qox-alrm", "'" + qt::alarm_program() + "' \"$@\"\ni=0\n"
               "while [ ! -e '" + go + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
               "echo 'stand-in: went on' >&2\n");
    ASSERT_NO_FATAL_FAILURE(start({"--bin", bin.dir.path, "--logs", keep.file("logs")}));
    started_line();
    const pid_t control = pid_of("qox-ctrl");
    ASSERT_GT(control, 0);
    press("q");
    const long long end = qt::now_ms() + 10000;
    while ((qt::process_is_running(control) || !(qt::slave_settings(pair.pty).c_lflag & ISIG)) && qt::now_ms() < end)
        qt::sleep_ms(10);
    ASSERT_FALSE(qt::process_is_running(control));
    ASSERT_TRUE(qt::slave_settings(pair.pty).c_lflag & ISIG) << "the terminal was not restored";
    press("\x03");
    qt::sleep_ms(200);
    std::ofstream(go) << "";
    ASSERT_NO_FATAL_FAILURE(wait_end(128 + SIGINT));
    EXPECT_EQ("qox-pair: logs in " + keep.file("logs") + "\n", err->text);
    const std::string alarm = read_whole_file(keep.file("logs") + "/alarm.log");
    EXPECT_NE(std::string::npos, alarm.find("INFO(main) Joining the thread Output has been OK - exit value 0\n")) << alarm;
    EXPECT_NE(std::string::npos, alarm.find("stand-in: went on\n")) << "Ctrl-C reached qox-alrm:\n" << alarm;
    expect_nothing_left();
}

// One line of help above the status line, unless --quiet.
TEST_F(Launcher, HelpLineAboveTheStatusLineUnlessQuiet)
{
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "--quiet" : "plain");
        ASSERT_NO_FATAL_FAILURE(start(quiet ? std::vector<std::string>{"--quiet"} : std::vector<std::string>{}));
        started_line();
        const std::string above = screen->out.text.substr(0, screen->out.text.find(qt::STATUS_START));
        if (quiet) {
            EXPECT_EQ("", above);
        } else {
            EXPECT_EQ(1u, qt::count_of(above, "\n")) << above;
            for (const char *word : {"e on", "d off", "p slower", "r faster", "q quits", "Ctrl-C does nothing"})
                EXPECT_NE(std::string::npos, above.find(word)) << word << " in " << above;
        }
        press("q");
        ASSERT_NO_FATAL_FAILURE(wait_end(0));
        expect_nothing_left();
        qt::kill_child(pair);
    }
}

// A job-control shell played by the test: a session of its own on a new
// pty, its own process group in the foreground, and the launcher started as
// a job in a group of its own: in the background, as `qox-pair &` does, or
// in the foreground, as `qox-pair` does. Told to, it brings the job to the
// foreground as `fg` does: tcsetpgrp, then SIGCONT to the group. It tells
// the test each change of the job that waitpid reports. It never sets the
// terminal's modes itself, so what they are is the job's doing.
struct PlayedShell {
    int master = -1;
    pid_t shell = -1;
    int reports = -1;    // read: {pid, stopped, wait status} of the job
    int orders = -1;     // write: 'f' for fg
    int err = -1;        // the launcher's standard error
    pid_t job = -1;
    std::string marker;  // what the launcher's programs name: its TMPDIR

    struct Report {
        bool stopped;
        int status;
    };

    [[noreturn]] static void run_shell(const std::string &slave_name, const std::vector<std::string> &argv,
                                       bool foreground, int report, int order, int err)
    {
        setsid();
        const int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
            _exit(120);
        signal(SIGTTOU, SIG_IGN);
        const pid_t job = fork();
        if (job == 0) {
            // Both sides set the group, and the terminal's, as shells do:
            // the job's first open of the terminal finds them either way.
            setpgid(0, 0);
            if (foreground)
                tcsetpgrp(slave, getpid());
            signal(SIGTTOU, SIG_DFL);
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(err, 2);
            qt::exec_or_exit_127(argv);
        }
        setpgid(job, job);
        if (foreground)
            tcsetpgrp(slave, job);
        (void)!write(report, &job, sizeof job);
        for (;;) {
            int status = 0;
            if (waitpid(job, &status, WUNTRACED) != job)
                _exit(0);
            const int entry[2] = {WIFSTOPPED(status) ? 1 : 0, status};
            (void)!write(report, entry, sizeof entry);
            if (!WIFSTOPPED(status))
                _exit(0);
            char order_byte = 0;
            if (read(order, &order_byte, 1) != 1)
                _exit(0);
            tcsetpgrp(slave, job);
            kill(-job, SIGCONT);
        }
    }

    void start(const std::vector<std::string> &argv, bool foreground = false)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(0, grantpt(master));
        ASSERT_EQ(0, unlockpt(master));
        const std::string slave_name = ptsname(master);
        int report[2], order[2], errs[2];
        ASSERT_EQ(0, pipe2(report, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(order, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(errs, O_CLOEXEC));
        shell = fork();
        ASSERT_GE(shell, 0);
        if (shell == 0)
            run_shell(slave_name, argv, foreground, report[1], order[0], errs[1]);
        close(report[1]);
        close(order[0]);
        close(errs[1]);
        reports = report[0];
        orders = order[1];
        err = errs[0];
        ASSERT_TRUE(read_within(&job, sizeof job, 10000)) << "the shell did not start the job";
    }

    bool read_within(void *into, size_t size, int timeout_ms)
    {
        pollfd p = {reports, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 1 && read(reports, into, size) == static_cast<ssize_t>(size);
    }

    // The next change of the job within timeout_ms; none on a time-out.
    std::optional<Report> next_report(int timeout_ms)
    {
        int entry[2];
        if (!read_within(entry, sizeof entry, timeout_ms))
            return std::nullopt;
        return Report{entry[0] == 1, entry[1]};
    }

    void fg() { ASSERT_EQ(1, write(orders, "f", 1)); }

    ~PlayedShell()
    {
        if (job > 0)
            kill(job, SIGKILL);
        // What a launcher that failed the case left running goes by its pid.
        for (const Program &p : programs_naming(marker))
            kill(p.pid, SIGKILL);
        if (shell > 0) {
            kill(shell, SIGKILL);
            waitpid(shell, nullptr, 0);
        }
        for (int fd : {master, reports, orders, err})
            if (fd >= 0)
                close(fd);
    }
};

// Reads status lines until one shows text, for up to timeout_ms; the last
// one read.
std::string line_showing(Screen &screen, const std::string &text, const std::function<void()> &kick, int timeout_ms)
{
    const long long end = qt::now_ms() + timeout_ms;
    std::string line;
    while (line.find(text) == std::string::npos && qt::now_ms() < end)
        line = screen.next_line(kick, static_cast<int>(std::max(1LL, end - qt::now_ms())));
    return line;
}

// `qox-pair &`, then `fg`: started in the background, the pair stops as a
// full-screen program does (qox-ctrl cannot take the terminal), the shell
// sees the job stopped, and after fg it runs and ends on q as ever.
TEST(LauncherInTheBackground, StopsAsAJobUntilFgThenRunsAndEnds)
{
    qt::TempDir tmp;
    const termios before = qt::fresh_pty_settings();
    PlayedShell sh;
    sh.marker = tmp.path;
    ASSERT_NO_FATAL_FAILURE(sh.start({"/usr/bin/env", "TMPDIR=" + tmp.path, LAUNCHER}));
    const std::optional<PlayedShell::Report> stopped = sh.next_report(10000);
    ASSERT_TRUE(stopped.has_value()) << "the shell never saw the job stop";
    ASSERT_TRUE(stopped->stopped) << "the job ended in the background: " << qt::status_text(stopped->status);
    sh.fg();
    Screen screen(sh.master);
    const std::string line = line_showing(screen, "Received: i", [&] { qt::write_bytes(sh.master, "d"); }, 20000);
    ASSERT_NE(std::string::npos, line.find("Received: i")) << qt::printable(screen.out.text);
    qt::write_bytes(sh.master, "q");
    const std::optional<PlayedShell::Report> ended = sh.next_report(20000);
    ASSERT_TRUE(ended.has_value()) << "the job did not end after q";
    EXPECT_FALSE(ended->stopped);
    EXPECT_EQ("exit status 0", qt::status_text(ended->status));
    sh.job = -1;
    screen.out.drain(500);
    // The terminal's bytes to the end: the help line, redraws of the status
    // line only, and the line end after it.
    const std::string help = qt::HELP_LINE_ON_PTY;
    const std::string &text = screen.out.text;
    ASSERT_EQ(0u, text.rfind(help, 0)) << qt::printable(text);
    ASSERT_GE(text.size(), help.size() + 2);
    EXPECT_EQ("\r\n", text.substr(text.size() - 2)) << qt::printable(text);
    std::string redraws;
    const std::string middle = text.substr(help.size(), text.size() - help.size() - 2);
    for (const std::string &drawn : qt::status_lines(middle))
        redraws += "\r" + drawn;
    EXPECT_EQ(qt::printable(middle), qt::printable(redraws));
    EXPECT_EQ("", qt::settings_diff(before, qt::slave_settings(sh.master)));
    EXPECT_TRUE(qt::entries_of(tmp.path).empty());
    EXPECT_TRUE(programs_naming(tmp.path).empty());
}

// qox-ctrl's mode: keys are taken one by one, as typed, and not echoed.
bool is_raw(const termios &settings)
{
    return (settings.c_lflag & (ICANON | ECHO)) == 0;
}

// Waits up to timeout_ms for the pty to hold settings; what still differs,
// or "" once it does.
std::string settings_become(int master, const termios &settings, int timeout_ms)
{
    const long long end = qt::now_ms() + timeout_ms;
    std::string diff;
    while (!(diff = qt::settings_diff(settings, qt::slave_settings(master))).empty() && qt::now_ms() < end)
        qt::sleep_ms(20);
    return diff;
}

// What text shows besides redraws of the status line: an echoed key, say.
std::string besides_redraws(const std::string &text)
{
    std::string rest = text;
    for (const std::string &line : qt::status_lines(text)) {
        const size_t at = rest.find("\r" + line);
        if (at != std::string::npos)
            rest.erase(at, line.size() + 1);
    }
    return rest;
}

// A stop mid-run (`kill -TSTP` to the job: Ctrl-Z is a plain key on
// qox-ctrl's raw terminal). The launcher stops with qox-ctrl and leaves the
// terminal as the user had it while the job is stopped; after fg the
// terminal is qox-ctrl's again. The played shell sets no mode of its own, so
// both are the launcher's doing.
TEST(LauncherStoppedMidRun, LeavesTheUsersTerminalWhileStoppedAndQoxCtrlsAfterFg)
{
    qt::TempDir tmp;
    const termios before = qt::fresh_pty_settings();
    PlayedShell sh;
    sh.marker = tmp.path;
    ASSERT_NO_FATAL_FAILURE(sh.start({"/usr/bin/env", "TMPDIR=" + tmp.path, LAUNCHER, "--quiet"}, true));
    Screen screen(sh.master);
    std::string line = line_showing(screen, "Received: i", [&] { qt::write_bytes(sh.master, "d"); }, 20000);
    ASSERT_NE(std::string::npos, line.find("Received: i")) << qt::printable(screen.out.text);
    const termios raw = qt::slave_settings(sh.master);
    ASSERT_TRUE(is_raw(raw)) << qt::settings_diff(before, raw);

    ASSERT_EQ(0, kill(-sh.job, SIGTSTP));
    const std::optional<PlayedShell::Report> stopped = sh.next_report(10000);
    ASSERT_TRUE(stopped.has_value()) << "the shell never saw the job stop";
    ASSERT_TRUE(stopped->stopped) << "the job ended: " << qt::status_text(stopped->status);
    EXPECT_EQ("", qt::settings_diff(before, qt::slave_settings(sh.master))) << "while the job is stopped";
    sh.fg();
    EXPECT_EQ("", settings_become(sh.master, raw, 10000)) << "after fg";
    qt::write_bytes(sh.master, "e");
    line = line_showing(screen, "Sent: e", nullptr, 10000);
    EXPECT_NE(std::string::npos, line.find("Sent: e")) << qt::printable(screen.out.text);

    qt::write_bytes(sh.master, "q");
    const std::optional<PlayedShell::Report> ended = sh.next_report(20000);
    ASSERT_TRUE(ended.has_value()) << "the job did not end after q";
    EXPECT_FALSE(ended->stopped);
    EXPECT_EQ("exit status 0", qt::status_text(ended->status));
    sh.job = -1;
    EXPECT_EQ("", qt::settings_diff(before, qt::slave_settings(sh.master)));
    EXPECT_TRUE(qt::entries_of(tmp.path).empty());
    EXPECT_TRUE(programs_naming(tmp.path).empty());
}

// The user's own shell: bash, interactive, on a pty of the case's own. The
// case makes this process a child subreaper, so that whatever a launcher
// leaves running comes back here, fails the case and is ended by its pid.
class LauncherInBash : public ::testing::Test {
protected:
    qt::TempDir tmp;
    std::unique_ptr<qt::ShellOnPty> sh;

    void SetUp() override
    {
        qt::become_subreaper();
        sh = std::make_unique<qt::ShellOnPty>();
        std::string why;
        if (!sh->start({"TMPDIR=" + tmp.path}, why))
            QT_CANNOT_RUN(why);
    }

    void TearDown() override
    {
        sh.reset();   // the job by its group, then bash by its pid
        for (const qt::Leftover &left : qt::end_leftovers(2000, 10000))
            ADD_FAILURE() << "left running: pid " << left.pid << ": " << left.args;
    }

    // What the screen showed after from: its last 2000 bytes at most.
    std::string screen_since(size_t from) const
    {
        const std::string &text = sh->screen->out.text;
        return qt::printable(text.substr(std::max(from, text.size() > 2000 ? text.size() - 2000 : 0)));
    }
};

// `kill -TSTP` to the job, then `fg`, in bash: bash puts its own modes back
// on the terminal while the job is stopped and leaves them at fg; after fg
// the keys are qox-ctrl's again, taken without Enter and not echoed.
TEST_F(LauncherInBash, AJobStoppedMidRunTakesKeysRawAgainAfterFg)
{
    size_t from = sh->mark();
    sh->type(LAUNCHER + " --quiet");
    // A key wakes the line, which a broadcast to a busy output thread does not draw.
    const auto press = [this](const char *key) { return [this, key] { sh->press(key); }; };
    const std::string started = line_showing(*sh->screen, "Received: i", press("d"), 20000);
    ASSERT_NE(std::string::npos, started.find("Received: i")) << screen_since(from);
    sh->job = sh->foreground_group();
    ASSERT_GT(sh->job, 0);
    ASSERT_NE(sh->bash.pid, sh->job) << "bash kept the terminal";
    const termios raw = qt::slave_settings(sh->bash.pty);
    ASSERT_TRUE(is_raw(raw));
    from = sh->mark();
    sh->press("e");
    ASSERT_NE(std::string::npos, line_showing(*sh->screen, "Sent: e", press("e"), 10000).find("Sent: e"))
        << screen_since(from);

    // As from another terminal: the job's group, the launcher and qox-ctrl.
    from = sh->mark();
    ASSERT_EQ(0, kill(-sh->job, SIGTSTP));
    ASSERT_TRUE(sh->wait_for("Stopped", from, 10000)) << screen_since(from);
    ASSERT_TRUE(sh->wait_for_prompt(from, 10000)) << screen_since(from);
    sh->type("fg");
    EXPECT_EQ("", settings_become(sh->bash.pty, raw, 10000)) << "after fg";
    // What bash wrote for fg is in before the key.
    sh->screen->out.drain(300);
    from = sh->mark();
    sh->press("d");
    ASSERT_NE(std::string::npos, line_showing(*sh->screen, "Sent: d", press("d"), 10000).find("Sent: d"))
        << "no Enter after d: " << screen_since(from);
    sh->screen->out.drain(500);
    EXPECT_EQ("", qt::printable(besides_redraws(sh->screen->out.text.substr(from))));

    from = sh->mark();
    sh->press("q");
    ASSERT_TRUE(sh->wait_for_prompt(from, 20000)) << screen_since(from);
    from = sh->mark();
    sh->type("echo \"status=$?\"");
    EXPECT_TRUE(sh->wait_for("status=0\r\n", from, 10000)) << screen_since(from);
    EXPECT_TRUE(sh->exit_shell()) << screen_since(from);
    EXPECT_TRUE(qt::entries_of(tmp.path).empty());
}

}  // namespace
