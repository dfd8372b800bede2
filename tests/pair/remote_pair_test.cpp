// qox-pair --remote through a real sshd on 127.0.0.1 (toolkit/sshd.h):
// qox-ctrl on a pty here, qox-alrm on the "far host" behind ssh, and every
// guarantee of the local pair across the connection: the run, the stop in
// order, the lost peer, the far side that cannot start, and nothing left on
// either side.
#include "harness.h"
#include "launcher_run.h"
#include "logs.h"
#include "terminal.h"
#include "need.h"
#include "reaper.h"
#include "shell_on_pty.h"
#include "sshd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using qt::counter_of;
using qt::Screen;

const std::string LAUNCHER = QOX_LAUNCHER;
const std::string BUILD_BIN = LAUNCHER.substr(0, LAUNCHER.rfind('/'));
// Generous: a login takes about half a second on loopback.
const int LOGIN_MS = 20000;
const int END_MS = 30000;
const std::string JOINS[] = {"INFO(main) Joining the thread Alarm has been OK - exit value 0\n",
                             "INFO(main) Joining the thread Input has been OK - exit value 0\n",
                             "INFO(main) Joining the thread Output has been OK - exit value 0\n"};

std::string base_name(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

// Live processes here whose program is `name` and whose arguments name marker.
std::vector<pid_t> processes(const std::string &name, const std::string &marker)
{
    std::vector<pid_t> running;
    for (pid_t pid : qt::processes_named(name, marker))
        if (qt::process_is_running(pid))
            running.push_back(pid);
    return running;
}

// The far qox-alrm: a process of one of the server's sessions.
struct FarAlarm {
    pid_t pid = -1;
    std::string dir;   // its private directory, from its FIFO argument
};

FarAlarm find_far_alarm(const qt::SshServer &server, int timeout_ms)
{
    const long long end = qt::now_ms() + timeout_ms;
    do {
        for (pid_t pid : server.session_pids()) {
            const std::vector<std::string> args = qt::args_of(pid);
            if (args.size() >= 3 && base_name(args[0]) == "qox-alrm")
                return {pid, args[1].substr(0, args[1].rfind('/'))};
        }
        qt::sleep_ms(50);
    } while (qt::now_ms() < end);
    return {};
}

// A --remote-bin directory: links to the built programs, or stand-ins.
struct FarBin {
    qt::TempDir top{"qox-farbin"};
    std::string path;
    explicit FarBin(const std::string &name = "bin") : path(top.file(name)) { mkdir(path.c_str(), 0700); }
    void link(const std::string &name)
    {
        EXPECT_EQ(0, symlink((BUILD_BIN + "/" + name).c_str(), (path + "/" + name).c_str())) << name;
    }
    void script(const std::string &name, const std::string &text)
    {
        std::ofstream(path + "/" + name) << "#!/bin/sh\n" << text;
        EXPECT_EQ(0, chmod((path + "/" + name).c_str(), 0700)) << name;
    }
};

class RemotePair : public ::testing::Test, protected qt::LauncherRun {
protected:
    std::unique_ptr<qt::SshServer> server;
    FarAlarm far;

    void SetUp() override
    {
        std::string why;
        server = qt::start_sshd(why);
        if (!server)
            QT_CANNOT_RUN(why);
    }

    void TearDown() override
    {
        qt::kill_child(pair);
        for (const std::string name : {"qox-ctrl", "ssh"})
            for (pid_t pid : processes(name, name == "ssh" ? server->client_config : tmp.path))
                kill(pid, SIGKILL);
        server.reset();   // ends what its sessions still run
    }

    void start(const std::string &remote_bin, const std::vector<std::string> &more = {}, const std::string &ssh = "")
    {
        std::vector<std::string> argv = {LAUNCHER, "--remote", server->destination(), "--ssh",
                                         ssh.empty() ? server->ssh_command_line() : ssh, "--remote-bin", remote_bin};
        argv.insert(argv.end(), more.begin(), more.end());
        start_on_pty(argv);
    }

    // The first line that shows the start event, which came across the
    // connection.
    std::string started_line() { return LauncherRun::started_line(LOGIN_MS); }

    void count_to(long n) { ASSERT_GE(counter_of(LauncherRun::count_to(n)), n) << screen->out.text; }

    // Presses key and waits for the line to show it as the last one sent.
    void send_key(char key)
    {
        const std::string line = LauncherRun::send_key(key);
        ASSERT_NE(std::string::npos, line.find(std::string("Sent: ") + key)) << line;
    }

    void wait_end(int status, int timeout_ms = END_MS)
    {
        ASSERT_TRUE(qt::wait_exit(pair, timeout_ms)) << "still running; it said: " << err->text;
        err->drain(2000);
        screen->out.drain(500);
        EXPECT_EQ(status, qt::exit_status(pair)) << err->text;
    }

    // The private directory of a failed run, with the two logs; removed.
    std::string kept_logs()
    {
        const std::vector<std::string> made = qt::entries_of(tmp.path);
        if (made.size() != 1) {
            ADD_FAILURE() << made.size() << " entries in TMPDIR, not one kept directory";
            return "";
        }
        const std::string dir = tmp.file(made[0]);
        EXPECT_NE(std::string::npos, err->text.find("qox-pair: logs kept in " + dir + "\n")) << err->text;
        const std::string alarm = qt::read_file_if_there(dir + "/alarm.log").value_or("");
        for (const std::string &name : qt::entries_of(dir))
            unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
        return alarm;
    }

    // No process, FIFO or directory on either side; the terminal as it was.
    void expect_nothing_left()
    {
        const std::vector<std::string> left = qt::entries_of(tmp.path);
        EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << (left.empty() ? "" : left[0]);
        EXPECT_TRUE(processes("qox-ctrl", tmp.path).empty()) << "qox-ctrl still runs";
        EXPECT_TRUE(processes("ssh", server->client_config).empty()) << "ssh still runs";
        EXPECT_EQ("", qt::settings_diff(before, qt::slave_settings(pair.pty)));
        const long long end = qt::now_ms() + 10000;
        while (!server->session_pids().empty() && qt::now_ms() < end)
            qt::sleep_ms(50);
        EXPECT_TRUE(server->session_pids().empty()) << server->session_pids().size() << " far processes left";
        if (!far.dir.empty()) {
            EXPECT_NE(0, access(far.dir.c_str(), F_OK)) << "the far directory " << far.dir << " is left";
        }
    }

    // Once the start event has come, the far qox-alrm holds both its FIFO
    // ends and its directory is gone: nothing of it can stay on the far host.
    void expect_far_dir_gone()
    {
        EXPECT_NE(0, access(far.dir.c_str(), F_OK)) << far.dir << " is still there";
    }
};

void expect_stopped_in_order(const std::string &alarm_log)
{
    EXPECT_NE(std::string::npos, alarm_log.find("INFO(in_pipe_thread): received: b\n")) << alarm_log;
    for (const std::string &join : JOINS)
        EXPECT_NE(std::string::npos, alarm_log.find(join)) << join << " in\n" << alarm_log;
}

// The far programs taken from the build tree, and from a directory whose
// name a shell would take apart: quotes, blanks and a command substitution
// that must stay text (run, it would make PWNED in the far home).
class RemotePairRun : public RemotePair, public ::testing::WithParamInterface<const char *> {};

TEST_P(RemotePairRun, CommandsCrossAndQEndsBothSidesInOrder)
{
    const std::string far_home = getpwuid(geteuid())->pw_dir;
    const std::string witness = far_home + "/PWNED";
    FarBin awkward("it's a \"far\" bin $(touch PWNED) `touch PWNED`");
    awkward.link("qox-pair");
    awkward.link("qox-alrm");
    const std::string remote_bin = std::string(GetParam()) == "BuildTree" ? BUILD_BIN : awkward.path;
    qt::TempDir keep;
    ASSERT_NO_FATAL_FAILURE(start(remote_bin, {"--logs", keep.file("logs")}));
    EXPECT_NE(std::string::npos, started_line().find("Received: i")) << err->text;
    far = find_far_alarm(*server, LOGIN_MS);
    ASSERT_GT(far.pid, 0) << "no qox-alrm in the server's sessions";
    EXPECT_EQ(remote_bin + "/qox-alrm", qt::args_of(far.pid).at(0));
    expect_far_dir_gone();

    ASSERT_NO_FATAL_FAILURE(count_to(2));
    for (const char key : {'p', 'r', 'd'})
        ASSERT_NO_FATAL_FAILURE(send_key(key));
    press("q");
    ASSERT_NO_FATAL_FAILURE(wait_end(0));
    // Nothing of the far side on the terminal or on standard error.
    EXPECT_EQ("qox-pair: logs in " + keep.file("logs") + "\n", err->text);
    EXPECT_EQ(std::string::npos, screen->out.text.find("INFO(")) << screen->out.text;
    // The far log came back through ssh: every command, in order, and the joins.
    const std::string alarm = qt::read_file_if_there(keep.file("logs") + "/alarm.log").value_or("");
    size_t at = 0;
    for (const char key : {'e', 'p', 'r', 'd', 'b'}) {
        at = alarm.find(std::string("INFO(in_pipe_thread): received: ") + key + "\n", at);
        ASSERT_NE(std::string::npos, at) << key << " in\n" << alarm;
    }
    expect_stopped_in_order(alarm);
    const std::string control = qt::read_file_if_there(keep.file("logs") + "/control.log").value_or("");
    EXPECT_NE(std::string::npos, control.find("INFO(main) Joining the thread Keyboad has been OK - exit value 0\n"))
        << control;
    expect_nothing_left();
    EXPECT_NE(0, access(witness.c_str(), F_OK)) << "the far shell ran a piece of --remote-bin";
    unlink(witness.c_str());
}

INSTANTIATE_TEST_SUITE_P(FarBin, RemotePairRun, ::testing::Values("BuildTree", "NameWithQuotesAndSubstitutions"),
                         [](const auto &row) { return std::string(row.param); });

// The connection drops: the near side says so as a lost peer and keeps its
// logs; the far side, left alone, writes the stop command to its qox-alrm
// itself. Its log cannot come back over the dropped connection, so the far
// qox-alrm here also writes it to a witness file.
TEST_F(RemotePair, SshKilledIsALostPeerAndTheFarSideStopsItsAlarmInOrder)
{
    qt::TempDir witness_dir;
    const std::string witness = witness_dir.file("far-alarm.log");
    FarBin bin;
    bin.link("qox-pair");
    bin.script("qox-alrm", "exec '" + BUILD_BIN + "/qox-alrm' \"$@\" 2>>'" + witness + "'\n");
    ASSERT_NO_FATAL_FAILURE(start(bin.path));
    started_line();
    far = find_far_alarm(*server, LOGIN_MS);
    ASSERT_GT(far.pid, 0);
    const std::vector<pid_t> ssh = processes("ssh", server->client_config);
    ASSERT_EQ(1u, ssh.size());
    kill(ssh[0], SIGKILL);
    ASSERT_NO_FATAL_FAILURE(wait_end(1));
    const std::vector<std::string> said = qt::lines_of(err->text);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(0u, said[0].rfind("qox-pair: ssh ended while qox-ctrl ran (killed by signal 9", 0)) << err->text;
    kept_logs();
    expect_nothing_left();
    expect_stopped_in_order(qt::read_file_if_there(witness).value_or(""));
}

// The far qox-alrm killed: the far side says how, in the log that comes
// back, and ends; here that is a lost peer.
TEST_F(RemotePair, FarAlarmKilledIsALostPeerWithTheFarReason)
{
    ASSERT_NO_FATAL_FAILURE(start(BUILD_BIN));
    started_line();
    far = find_far_alarm(*server, LOGIN_MS);
    ASSERT_GT(far.pid, 0);
    kill(far.pid, SIGKILL);
    ASSERT_NO_FATAL_FAILURE(wait_end(1));
    const std::vector<std::string> said = qt::lines_of(err->text);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ("qox-pair: ssh ended while qox-ctrl ran (exit status 1); qox-ctrl was stopped", said[0]) << err->text;
    EXPECT_NE(std::string::npos, err->text.find("qox-pair: qox-alrm ended while the relay ran (killed by signal 9"))
        << err->text;
    const std::string alarm = kept_logs();
    EXPECT_NE(std::string::npos, alarm.find("INFO(main) barrier -- all threads started\n")) << alarm;
    expect_nothing_left();
}

// The far qox-pair killed while alarms are off: its qox-alrm, which would
// never notice by itself, goes with it within 2 s, so that nothing holds the
// connection open, and the near side says it lost its peer.
TEST_F(RemotePair, AKilledFarRelayTakesItsAlarmWithItAndIsALostPeer)
{
    ASSERT_NO_FATAL_FAILURE(start(BUILD_BIN));
    started_line();
    far = find_far_alarm(*server, LOGIN_MS);
    ASSERT_GT(far.pid, 0);
    pid_t relay = -1;
    for (pid_t pid : server->session_pids()) {
        const std::vector<std::string> args = qt::args_of(pid);
        if (!args.empty() && base_name(args[0]) == "qox-pair" && std::find(args.begin(), args.end(), "--serve") != args.end())
            relay = pid;
    }
    ASSERT_GT(relay, 0) << "no qox-pair --serve in the server's sessions";
    kill(relay, SIGKILL);
    const long long killed = qt::now_ms();
    while (qt::process_is_running(far.pid) && qt::now_ms() - killed < 2000)
        qt::sleep_ms(20);
    EXPECT_FALSE(qt::process_is_running(far.pid)) << "the far qox-alrm outlived its relay by 2 s";
    ASSERT_NO_FATAL_FAILURE(wait_end(1));
    const std::vector<std::string> said = qt::lines_of(err->text);
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(0u, said[0].rfind("qox-pair: ssh ended while qox-ctrl ran (", 0)) << err->text;
    kept_logs();
    expect_nothing_left();
}

// A carrier that does not end after the stop (here the far command holds
// the connection for a while after qox-pair --serve has ended) is killed,
// and that is said: status 1, the logs kept.
TEST_F(RemotePair, ACarrierKilledAfterTheStopIsSaidWithStatusOneAndTheLogsKept)
{
    FarBin bin;
    bin.link("qox-alrm");
    bin.script("qox-pair", "'" + BUILD_BIN + "/qox-pair' \"$@\"\nsleep 7\n");
    ASSERT_NO_FATAL_FAILURE(start(bin.path));
    started_line();
    far = find_far_alarm(*server, LOGIN_MS);
    ASSERT_GT(far.pid, 0);
    press("q");
    ASSERT_NO_FATAL_FAILURE(wait_end(1));
    EXPECT_NE(std::string::npos, err->text.find("qox-pair: ssh did not end within 5 s of the stop and was killed\n"))
        << err->text;
    expect_stopped_in_order(kept_logs());
    expect_nothing_left();
}

// The far standard error does not come back (a far wrapper logs it to a
// file), so the far word that qox-alrm runs never comes: the events that
// flow show the meeting, and the bound of the meeting (30 s) never ends the
// session.
TEST_F(RemotePair, EventsThatFlowAreTheMeetingWhenTheFarLogDoesNotComeBack)
{
    qt::TempDir witness_dir;
    const std::string witness = witness_dir.file("far.log");
    FarBin bin;
    bin.link("qox-alrm");
    bin.script("qox-pair", "exec '" + BUILD_BIN + "/qox-pair' \"$@\" 2>>'" + witness + "'\n");
    qt::TempDir keep;
    const long long started = qt::now_ms();
    ASSERT_NO_FATAL_FAILURE(start(bin.path, {"--logs", keep.file("logs")}));
    started_line();
    ASSERT_NO_FATAL_FAILURE(count_to(3));
    // Past the bound, with events still coming.
    std::string line;
    while (qt::now_ms() - started < 33000 && !qt::wait_exit(pair, 0))
        line = screen->next_line(nullptr, 2000);
    ASSERT_FALSE(qt::wait_exit(pair, 0)) << "ended at the bound; it said: " << err->text;
    const long past_the_bound = counter_of(line);
    EXPECT_GE(counter_of(LauncherRun::count_to(past_the_bound + 3)), past_the_bound + 3);
    press("q");
    ASSERT_NO_FATAL_FAILURE(wait_end(0));
    EXPECT_EQ("qox-pair: logs in " + keep.file("logs") + "\n", err->text);
    expect_stopped_in_order(qt::read_file_if_there(witness).value_or(""));
    expect_nothing_left();
}

// qox-ctrl killed, or the launcher ended by a signal: the stop command that
// the launcher writes crosses the connection, and the far qox-alrm ends in
// order (alarms off: it would never notice by itself).
struct NearEnd {
    const char *name;
    bool kill_control;   // else the launcher gets the signal
    int signal;
};

void PrintTo(const NearEnd &c, std::ostream *os) { *os << c.name; }

class RemotePairNearEnd : public RemotePair, public ::testing::WithParamInterface<NearEnd> {};

TEST_P(RemotePairNearEnd, TheStopCommandCrossesAndTheFarAlarmEndsInOrder)
{
    const NearEnd &c = GetParam();
    qt::TempDir keep;
    ASSERT_NO_FATAL_FAILURE(start(BUILD_BIN, {"--logs", keep.file("logs")}));
    started_line();
    far = find_far_alarm(*server, LOGIN_MS);
    ASSERT_GT(far.pid, 0);
    if (c.kill_control) {
        const std::vector<pid_t> control = processes("qox-ctrl", tmp.path);
        ASSERT_EQ(1u, control.size());
        kill(control[0], c.signal);
    } else {
        kill(pair.pid, c.signal);
    }
    ASSERT_NO_FATAL_FAILURE(wait_end(128 + c.signal));
    expect_stopped_in_order(qt::read_file_if_there(keep.file("logs") + "/alarm.log").value_or(""));
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Near, RemotePairNearEnd,
                         ::testing::Values(NearEnd{"ControlKilled", true, SIGKILL},
                                           NearEnd{"LauncherTerminated", false, SIGTERM},
                                           NearEnd{"LauncherHungUp", false, SIGHUP}),
                         [](const ::testing::TestParamInfo<NearEnd> &row) { return std::string(row.param.name); });

// A far side that cannot start ends the launcher soon, with ssh's or the far
// side's reason on the line that says so, and status 2.
struct FarFailure {
    const char *name;
    const char *programs;   // linked into --remote-bin: "pair", "" none
    bool refused_key;
    const char *reason;     // after "...far host (exit status N): "; DIR: --remote-bin
};

void PrintTo(const FarFailure &c, std::ostream *os) { *os << c.name; }

class RemotePairFarFailure : public RemotePair, public ::testing::WithParamInterface<FarFailure> {};

TEST_P(RemotePairFarFailure, EndsSoonWithTheReasonAndStatusTwo)
{
    const FarFailure &c = GetParam();
    FarBin bin;
    if (std::string(c.programs) == "pair")
        bin.link("qox-pair");
    // A far qox-pair that does not know --serve: its reason, then its usage.
    if (std::string(c.programs) == "old pair")
        bin.script("qox-pair", "echo 'qox-pair: unknown option --serve' >&2\n"
                               "printf 'usage: qox-pair [--bin DIR]\\n\\nExit status: 2 for a usage error or a failed set-up.\\n' >&2\n"
                               "exit 2\n");
    std::string ssh;
    qt::TempDir keys;
    if (c.refused_key) {
        std::string why;
        ASSERT_TRUE(qt::make_ssh_key(keys.file("stranger"), why)) << why;
        ssh = server->ssh + " -F " + server->write_client_config("stranger_config", keys.file("stranger"));
    }
    ASSERT_NO_FATAL_FAILURE(start(bin.path, {}, ssh));
    ASSERT_NO_FATAL_FAILURE(wait_end(2, 20000));
    std::string reason = c.reason;
    if (reason.find("DIR") != std::string::npos)
        reason.replace(reason.find("DIR"), 3, bin.path);
    const std::vector<std::string> said = qt::lines_of(err->text);
    ASSERT_FALSE(said.empty()) << "nothing said";
    EXPECT_EQ(0u, said[0].rfind("qox-pair: ssh ended before qox-alrm ran on the far host (exit status ", 0))
        << err->text;
    EXPECT_NE(std::string::npos, said[0].find(reason)) << reason << " in\n" << err->text;
    kept_logs();
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(
    Far, RemotePairFarFailure,
    ::testing::Values(FarFailure{"NoAlarmProgram", "pair", false, "(exit status 2): no qox-alrm in DIR"},
                      FarFailure{"NoLauncher", "", false, "DIR/qox-pair"},
                      FarFailure{"LauncherWithoutServe", "old pair", false, "(exit status 2): unknown option --serve"},
                      FarFailure{"KeyRefused", "pair", true, "Permission denied"}),
    [](const ::testing::TestParamInfo<FarFailure> &row) { return std::string(row.param.name); });

// ssh must not prompt on the terminal that qox-ctrl holds in raw mode: it
// runs without one. A stand-in for ssh says whether it could open one.
TEST(RemotePairCarrier, SshRunsWithoutTheTerminalSoThatItCannotPrompt)
{
    qt::TempDir tmp, bin;
    const std::string carrier = bin.file("carrier");
    std::ofstream(carrier) << "#!/bin/sh\n"
                           << "if (exec 3</dev/tty) 2>/dev/null; then echo 'could prompt' >&2; "
                           << "else echo 'no terminal to prompt on' >&2; fi\nexit 255\n";
    ASSERT_EQ(0, chmod(carrier.c_str(), 0700));
    const termios before = qt::fresh_pty_settings();
    qt::SpawnOptions options;
    options.input = qt::Stdin::Pty;
    options.env = {"TMPDIR=" + tmp.path};
    qt::Child pair = qt::spawn({LAUNCHER, "--remote", "far", "--ssh", carrier}, options);
    qt::Stream err(pair.err), screen(pair.out);
    ASSERT_TRUE(qt::wait_exit(pair, 20000));
    err.drain(1000);
    screen.drain(500);
    EXPECT_EQ(2, qt::exit_status(pair)) << err.text;
    EXPECT_NE(std::string::npos,
              err.text.find("qox-pair: ssh ended before qox-alrm ran on the far host (exit status 255): "
                            "no terminal to prompt on\n"))
        << err.text;
    EXPECT_EQ("", qt::settings_diff(before, qt::slave_settings(pair.pty)));
    for (const std::string &kept : qt::entries_of(tmp.path)) {
        for (const std::string &name : qt::entries_of(tmp.file(kept)))
            unlink(tmp.file(kept + "/" + name).c_str());
        rmdir(tmp.file(kept).c_str());
    }
}

// A server of the test's own on 127.0.0.1 that takes a connection and never
// says a word: ssh waits for its greeting for ever.
struct SilentServer {
    int listener = -1;
    int accepted = -1;
    int port = -1;
    SilentServer()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&at), &length) != 0)
            qt::throw_errno("a listener on 127.0.0.1");
        port = ntohs(at.sin_port);
    }
    // Takes the connection once it has come, within timeout_ms.
    bool accept_within(int timeout_ms)
    {
        pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return false;
        accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return accepted >= 0;
    }
    ~SilentServer()
    {
        for (int fd : {accepted, listener})
            if (fd >= 0)
                close(fd);
    }
};

// q before the far side is known to run: qox-ctrl's opens succeeded against
// the launcher's own FIFO ends, so its status 0 proves no meeting. The run
// failed: status 2, a line that says the far side never ran, the logs kept.
TEST(RemotePairNeverMet, QBeforeTheFarSideRunsSaysItNeverRanWithStatusTwo)
{
    const std::string ssh = qt::find_in_path("ssh");
    if (ssh.empty())
        QT_CANNOT_RUN("no ssh on PATH");
    SilentServer silent;
    qt::TempDir config_dir;
    const std::string config = config_dir.file("ssh_config");
    qt::write_whole_file(config, "");
    qt::LauncherRun run;
    run.start_on_pty({LAUNCHER, "--remote", "127.0.0.1", "--ssh",
                      ssh + " -F " + config + " -p " + std::to_string(silent.port) + " -o BatchMode=yes"});
    ASSERT_TRUE(silent.accept_within(10000)) << "ssh did not connect";
    // qox-ctrl runs and sends on, into the FIFO that ssh holds. With no
    // start event the key's redraw is the first, and one asked for before
    // the output thread's first wait draws nothing: "e" goes again until a
    // line shows it.
    run.press("e");
    const std::string line = run.screen->next_line([&run] { run.press("e"); });
    ASSERT_NE(std::string::npos, line.find("Sent: e")) << qt::printable(run.screen->out.text);
    run.press("q");
    ASSERT_TRUE(qt::wait_exit(run.pair, END_MS)) << "still running; it said: " << run.err->text;
    run.err->drain(2000);
    run.screen->out.drain(500);
    EXPECT_EQ(2, qt::exit_status(run.pair)) << run.err->text;
    const std::vector<std::string> said = qt::lines_of(run.err->text);
    ASSERT_EQ(2u, said.size()) << run.err->text;
    EXPECT_EQ("qox-pair: qox-alrm never ran on the far host", said[0]);
    const std::vector<std::string> made = qt::entries_of(run.tmp.path);
    ASSERT_EQ(1u, made.size());
    EXPECT_EQ("qox-pair: logs kept in " + run.tmp.file(made[0]), said[1]);
    std::vector<std::string> kept = qt::entries_of(run.tmp.file(made[0]));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ((std::vector<std::string>{"alarm.log", "control.log"}), kept);
    for (const std::string &name : kept)
        unlink(run.tmp.file(made[0] + "/" + name).c_str());
    rmdir(run.tmp.file(made[0]).c_str());
    EXPECT_TRUE(processes("ssh", config).empty()) << "ssh still runs";
    EXPECT_TRUE(processes("qox-ctrl", run.tmp.path).empty()) << "qox-ctrl still runs";
    EXPECT_EQ("", qt::settings_diff(run.before, qt::slave_settings(run.pair.pty)));
}

// What the launcher says while qox-ctrl may hold the terminal raw waits
// until the terminal is restored: here a qox-ctrl that goes raw and never
// opens its FIFO, and the launcher's standard error on the terminal too. Its
// line then ends in "\r\n", as a restored terminal shows a line end.
TEST(RemotePairCarrier, WhatIsSaidWhileTheTerminalIsRawComesAfterItIsRestored)
{
    qt::TempDir tmp, bin;
    std::ofstream(bin.file("qox-ctrl")) << "#!/bin/sh\necho $$ >'" << bin.file("pid") << "'\nstty raw -echo\nexec sleep 30\n";
    ASSERT_EQ(0, chmod(bin.file("qox-ctrl").c_str(), 0700));
    const termios before = qt::fresh_pty_settings();
    qt::SpawnOptions options;
    options.input = qt::Stdin::Pty;
    options.env = {"TMPDIR=" + tmp.path};
    qt::Child pair = qt::spawn({"/bin/sh", "-c", "exec \"$0\" --remote far --ssh /bin/true --bin \"$1\" 2>&1", LAUNCHER,
                                bin.path},
                               options);
    qt::Stream screen(pair.out);
    ASSERT_TRUE(qt::wait_exit(pair, 30000));
    screen.drain(1000);
    EXPECT_EQ(2, qt::exit_status(pair)) << qt::printable(screen.text);
    const std::string said = "qox-pair: qox-ctrl did not open ";
    const size_t at = screen.text.find(said);
    ASSERT_NE(std::string::npos, at) << qt::printable(screen.text);
    EXPECT_EQ(" within 10000 ms\r\n", screen.text.substr(screen.text.find(" within", at), 18))
        << qt::printable(screen.text);
    EXPECT_EQ("", qt::settings_diff(before, qt::slave_settings(pair.pty)));
    const pid_t control = std::stoi(qt::read_file_if_there(bin.file("pid")).value_or("0"));
    ASSERT_GT(control, 0);
    if (qt::process_is_running(control)) {
        ADD_FAILURE() << "the stand-in qox-ctrl still runs";
        kill(control, SIGKILL);
    }
    for (const std::string &kept : qt::entries_of(tmp.path)) {
        for (const std::string &name : qt::entries_of(tmp.file(kept)))
            unlink(tmp.file(kept + "/" + name).c_str());
        rmdir(tmp.file(kept).c_str());
    }
}

std::string repeated(const std::string &piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; i++)
        text += piece;
    return text;
}

// Refused before anything runs: a host that ssh could take for an option,
// the remote options without --remote, an --ssh that does not fit.
TEST(RemotePairUsage, RefusesWhatCannotBeCarriedSafely)
{
    qt::TempDir tmp;
    const std::string planted = tmp.file("ran");
    const struct {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"--remote", "-oProxyCommand=touch " + planted}, "qox-pair: --remote needs a host that does not begin with -\n"},
        {{"--remote", ""}, "qox-pair: --remote needs a host that does not begin with -\n"},
        {{"--remote"}, "qox-pair: --remote needs a host\n"},
        {{"--ssh", "ssh -v"}, "qox-pair: --ssh needs --remote\n"},
        {{"--remote-bin", "/opt/qox"}, "qox-pair: --remote-bin needs --remote\n"},
        {{"--serve", "--remote", "far"}, "qox-pair: --serve takes no --remote and no --logs\n"},
        // Found missing before anything is made or started.
        {{"--remote", "far", "--ssh", "no-such-ssh-here -p 22"}, "qox-pair: no-such-ssh-here not found on PATH\n"},
        {{"--remote", "far", "--ssh", "/nonexistent/ssh"},
         "qox-pair: cannot run /nonexistent/ssh: No such file or directory\n"},
        {{"--remote", "far", "--ssh", ""}, "qox-pair: --ssh needs a command\n"},
        {{"--remote", "far", "--ssh", " \t "}, "qox-pair: --ssh needs a command\n"},
        // The limit that was passed is the one named: 4,095 characters, 65
        // words. At each limit the command is taken and looked for.
        {{"--remote", "far", "--ssh", "ssh -o" + std::string(4096 - 6, 'x')},
         "qox-pair: --ssh needs a command of at most 4095 characters\n"},
        {{"--remote", "far", "--ssh", "no-such-ssh-here -o" + std::string(4095 - 19, 'x')},
         "qox-pair: no-such-ssh-here not found on PATH\n"},
        {{"--remote", "far", "--ssh", "ssh" + repeated(" -v", 65)}, "qox-pair: --ssh needs a command of at most 65 words\n"},
        {{"--remote", "far", "--ssh", "no-such-ssh-here" + repeated(" -v", 64)},
         "qox-pair: no-such-ssh-here not found on PATH\n"},
        {{"--remote", "far", "--ssh", "ssh" + repeated(" -v", 2100)},
         "qox-pair: --ssh needs a command of at most 4095 characters\n"},
    };
    for (const auto &c : cases) {
        const std::string &last = c.args.back();
        SCOPED_TRACE(c.args[0] + " ... " + last.substr(0, 40) + " (" + std::to_string(last.size()) + " characters)");
        std::vector<std::string> argv = {LAUNCHER};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        qt::SpawnOptions options;
        options.input = qt::Stdin::DevNull;
        options.env = {"TMPDIR=" + tmp.path};
        qt::Child child = qt::spawn(argv, options);
        qt::Stream err(child.err);
        ASSERT_TRUE(qt::wait_exit(child, 10000));
        err.drain(1000);
        EXPECT_EQ(2, qt::exit_status(child)) << err.text;
        EXPECT_EQ(0u, err.text.rfind(c.said, 0)) << err.text;
        EXPECT_TRUE(qt::entries_of(tmp.path).empty()) << "made something under TMPDIR";
    }
}

// The user's own bash on a pty of the case's own, and the server. The case
// makes this process a child subreaper, so that whatever is left running
// here comes back to it, fails the case and is ended by its pid.
class RemotePairInBash : public ::testing::Test {
protected:
    qt::TempDir tmp;
    std::unique_ptr<qt::SshServer> server;
    std::unique_ptr<qt::ShellOnPty> sh;

    void SetUp() override
    {
        qt::become_subreaper();
        std::string why;
        server = qt::start_sshd(why);
        if (!server)
            QT_CANNOT_RUN(why);
        sh = std::make_unique<qt::ShellOnPty>();
        if (!sh->start({"TMPDIR=" + tmp.path}, why))
            QT_CANNOT_RUN(why);
    }

    void TearDown() override
    {
        sh.reset();       // the job by its group, then bash by its pid
        server.reset();   // what its sessions run, then sshd
        for (const qt::Leftover &left : qt::end_leftovers(2000, 10000))
            ADD_FAILURE() << "left running: pid " << left.pid << ": " << left.args;
    }

    // What the screen showed after from: its last 2000 bytes at most.
    std::string screen_since(size_t from) const
    {
        const std::string &text = sh->screen->out.text;
        return qt::printable(text.substr(std::max(from, text.size() > 2000 ? text.size() - 2000 : 0)));
    }

    // `jobs`, as a user asks, until the job shows as stopped.
    bool job_shows_stopped(int timeout_ms)
    {
        const long long end = qt::now_ms() + timeout_ms;
        do {
            const size_t from = sh->mark();
            sh->type("jobs");
            if (sh->wait_for_prompt(from, 5000) && sh->screen->out.text.find("Stopped", from) != std::string::npos)
                return true;
            qt::sleep_ms(200);
        } while (qt::now_ms() < end);
        return false;
    }

    // Status lines until one shows text; "d" wakes the line while alarms are off.
    std::string line_showing(const std::string &text, int timeout_ms)
    {
        const long long end = qt::now_ms() + timeout_ms;
        std::string line;
        while (line.find(text) == std::string::npos && qt::now_ms() < end)
            line = sh->screen->next_line([this] { sh->press("d"); },
                                         static_cast<int>(std::max(1LL, end - qt::now_ms())));
        return line;
    }
};

// `qox-pair --remote HOST &`, then `fg`, in bash. qox-ctrl, in the
// background, is stopped by the terminal as it sets its mode; the launcher
// stops too, whichever of its waits took that SIGCHLD, so that the job shows
// stopped and fg continues both. The order is forced: qox-ctrl starts only
// once the launcher's first look for its reader has found none, and the
// fault shim holds that look until qox-ctrl has stopped, so that the wait
// for the reader is the one that takes the SIGCHLD.
TEST_F(RemotePairInBash, StartedInTheBackgroundItStopsAndAfterFgRunsAndEnds)
{
    qt::TempDir record;
    const std::string hits = record.file("hits");
    FarBin near("near");
    near.script("qox-ctrl", "unset LD_PRELOAD QOX_FAULT QOX_FAULT_HITS\n"
                            "tries=0\n"
                            "until grep -q '^hit hold_no_reader$' '" + hits + "' 2>/dev/null; do\n"
                            "  tries=$((tries + 1)); [ $tries -lt 2000 ] || exit 99\n"
                            "  sleep 0.01\n"
                            "done\n"
                            "exec '" + qt::control_program() + "' \"$@\"\n");
    // The shim is for the launcher alone; ssh goes without it.
    const std::string ssh = "env -u LD_PRELOAD " + server->ssh_command_line();
    size_t from = sh->mark();
    sh->type("LD_PRELOAD=" + qt::fault_shim() + " QOX_FAULT=hold_no_reader:1 QOX_FAULT_HITS=" + hits + " " +
             LAUNCHER + " --quiet --bin " + near.path + " --remote " + server->destination() + " --ssh '" + ssh +
             "' --remote-bin " + BUILD_BIN + " &");
    sh->job = sh->background_job(from, 10000);
    ASSERT_GT(sh->job, 1) << screen_since(from);
    EXPECT_TRUE(job_shows_stopped(20000)) << screen_since(from);
    EXPECT_NE(std::string::npos, qt::read_file_if_there(hits).value_or("").find("hit hold_no_reader\n"))
        << "the hold never struck";

    from = sh->mark();
    sh->type("fg");
    const std::string line = line_showing("Received: i", LOGIN_MS);
    ASSERT_NE(std::string::npos, line.find("Received: i")) << "after fg: " << screen_since(from);
    from = sh->mark();
    sh->press("q");
    ASSERT_TRUE(sh->wait_for_prompt(from, END_MS)) << screen_since(from);
    from = sh->mark();
    sh->type("echo \"status=$?\"");
    EXPECT_TRUE(sh->wait_for("status=0\r\n", from, 10000)) << screen_since(from);
    EXPECT_TRUE(sh->exit_shell()) << screen_since(from);
    EXPECT_TRUE(qt::entries_of(tmp.path).empty());
    const long long end = qt::now_ms() + 10000;
    while (!server->session_pids().empty() && qt::now_ms() < end)
        qt::sleep_ms(50);
    EXPECT_TRUE(server->session_pids().empty()) << server->session_pids().size() << " far processes left";
}

}  // namespace
