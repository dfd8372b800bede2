// The carrier for the pair across hosts: a real sshd on 127.0.0.1 (from
// toolkit/sshd.h), reached with no prompt, refusing what it must, and
// passing single bytes through unchanged and at once.
#include "harness.h"
#include "need.h"
#include "sshd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace {

// Generous: a connection's set-up takes well under a second on loopback.
const int SSH_MS = 20000;
const int BYTE_MS = 5000;

struct SshRun {
    int code;
    std::string out, err;
};

// Runs ssh to its end within SSH_MS, its stdin on /dev/null.
SshRun run_ssh(const std::vector<std::string> &argv)
{
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    qt::Child ssh = qt::spawn(argv, options);
    qt::Stream out(ssh.out), err(ssh.err);
    out.drain(SSH_MS);
    err.drain(1000);
    if (!qt::wait_exit(ssh, 1000)) {
        qt::kill_child(ssh);
        return {-1, out.text, err.text + "[ssh did not end in time]"};
    }
    return {qt::exit_status(ssh), out.text, err.text};
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class Remote : public ::testing::Test {
protected:
    std::unique_ptr<qt::SshServer> server;

    void SetUp() override
    {
        std::string why;
        server = qt::start_sshd(why);
        if (!server)
            QT_CANNOT_RUN(why);
    }

    // Waits until sshd has no session left: each ends with its connection.
    bool sessions_end(int timeout_ms)
    {
        const long long end = qt::now_ms() + timeout_ms;
        while (!server->session_pids().empty())
            if (qt::now_ms() >= end)
                return false;
            else
                qt::sleep_ms(50);
        return true;
    }
};

TEST_F(Remote, LogsInWithNoPromptByAddressAndByAliasAndTheSessionEnds)
{
    for (const std::string &destination : {server->destination(), std::string("qox-test")}) {
        SCOPED_TRACE(destination);
        const SshRun run = run_ssh(joined(server->ssh_argv(), {destination, "echo", "ok"}));
        EXPECT_EQ(run.code, 0) << run.err << "\nsshd:\n" << server->log_text();
        EXPECT_EQ(run.out, "ok\n");
        // No question, no warning: nothing for a launcher to draw over its screen.
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(sessions_end(5000)) << server->session_pids().size() << " session processes left";
    }
}

// Each row must fail at once (BatchMode: no prompt to wait on), with ssh's
// own reason and without running the command. On each refusal sshd kills its
// pre-authentication child and does not wait for it: that zombie is init's.
TEST_F(Remote, RefusesAKeyNotAuthorizedAndAHostKeyNotRecorded)
{
    qt::TempDir keys;
    std::string why;
    ASSERT_TRUE(qt::make_ssh_key(keys.file("stranger"), why)) << why;
    const std::string wrong_key = server->write_client_config("stranger_config", keys.file("stranger"));

    std::ifstream in(server->client_config);
    std::ostringstream text;
    text << in.rdbuf();
    std::string config = text.str();
    const std::string known = server->dir.file("known_hosts");
    config.replace(config.find(known), known.size(), keys.file("empty_known_hosts"));
    std::ofstream(keys.file("empty_known_hosts"));
    std::ofstream(keys.file("unknown_host_config")) << config;

    const struct {
        std::string config, reason;
    } cases[] = {
        {wrong_key, "Permission denied"},
        {keys.file("unknown_host_config"), "Host key verification failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        const long long start = qt::now_ms();
        const SshRun run = run_ssh({server->ssh, "-F", c.config, server->destination(), "echo", "ok"});
        EXPECT_EQ(run.code, 255) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_LT(qt::now_ms() - start, SSH_MS);
    }
    EXPECT_TRUE(sessions_end(5000));
}

// A far command that does not read its input outlives its connection: sshd
// ends only its own processes then. The rig must still see it and end it.
TEST_F(Remote, ListsWhatASessionLeftRunningAndEndsItWithTheServer)
{
    const auto start_far_sleep = [this](qt::Child &ssh) {
        ssh = qt::spawn(joined(server->ssh_argv(), {server->destination(), "echo $$; exec sleep 60"}));
        qt::Stream out(ssh.out);
        return out.wait_for("\n", SSH_MS) ? static_cast<pid_t>(std::stol(out.text)) : -1;
    };
    qt::Child connected, dropped;
    const pid_t far_connected = start_far_sleep(connected);
    const size_t one_session = server->session_pids().size();
    const pid_t far_orphan = start_far_sleep(dropped);
    ASSERT_GT(far_connected, 0);
    ASSERT_GT(far_orphan, 0);
    // Ends the far processes if the server below did not.
    const std::unique_ptr<void, std::function<void(void *)>> guard(this, [&](void *) {
        kill(far_connected, SIGKILL);
        kill(far_orphan, SIGKILL);
    });
    // Once sshd has closed the dropped connection, only the far command is
    // left of it, handed to init.
    qt::kill_child(dropped);
    const long long until = qt::now_ms() + 5000;
    std::vector<pid_t> left = server->session_pids();
    while (left.size() != one_session + 1 && qt::now_ms() < until) {
        qt::sleep_ms(50);
        left = server->session_pids();
    }
    EXPECT_EQ(left.size(), one_session + 1);
    EXPECT_NE(std::find(left.begin(), left.end(), far_connected), left.end());
    EXPECT_NE(std::find(left.begin(), left.end(), far_orphan), left.end());

    server.reset();
    EXPECT_FALSE(qt::process_is_running(far_connected));
    EXPECT_FALSE(qt::process_is_running(far_orphan));
    ASSERT_TRUE(qt::wait_exit(connected, SSH_MS));
    EXPECT_EQ(qt::exit_status(connected), 255);
}

// The pair's protocol is single bytes, each acted on as it comes: ssh must
// pass every value, at once, and take none as its own escape. ssh gives a
// remote command no pty when its stdin is not a terminal, so "-T -e none"
// only guard against a config or caller that asks for one; both ways pass.
class RemoteRelay : public Remote, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(RemoteRelay, EchoesEachOfTheByteValuesAtOnceAndTakesNoEscape)
{
    qt::Child ssh = qt::spawn(joined(joined(server->ssh_argv(), GetParam()), {server->destination(), "cat"}));
    for (int value = 0; value < 256; value++) {
        qt::write_bytes(ssh.in, std::string(1, static_cast<char>(value)));
        ASSERT_EQ(qt::read_byte(ssh.out, BYTE_MS), value) << "sent " << value;
    }
    // On a pty, "~." after a line end would close the connection.
    const std::string escapes = "\n~.\n~?\r~~\n";
    qt::write_bytes(ssh.in, escapes);
    qt::Stream out(ssh.out);
    EXPECT_TRUE(out.wait_for(escapes, BYTE_MS)) << out.text;

    close(ssh.in);
    ssh.in = -1;
    ASSERT_TRUE(qt::wait_exit(ssh, SSH_MS));
    EXPECT_EQ(qt::exit_status(ssh), 0);
    EXPECT_TRUE(sessions_end(5000));
}

INSTANTIATE_TEST_SUITE_P(Carrier, RemoteRelay,
                         ::testing::Values(std::vector<std::string>{"-T", "-e", "none"}, std::vector<std::string>{}),
                         [](const auto &param_info) { return param_info.param.empty() ? "Plain" : "NoPtyNoEscape"; });

}  // namespace
