// `qox-pair --serve` alone, over plain pipes: the far half of --remote
// relays its qox-alrm's FIFOs over standard input and output, writes nothing
// else there, and ends its qox-alrm in order when its input ends or a signal
// comes, leaving nothing behind.
#include "harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace {

// A program that died must fail the test, not end it by a write to its pipe.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

const std::string LAUNCHER = QOX_LAUNCHER;
const int BYTE_MS = 10000;
const int END_MS = 15000;
const std::string JOINS[] = {"INFO(main) Joining the thread Alarm has been OK - exit value 0\n",
                             "INFO(main) Joining the thread Input has been OK - exit value 0\n",
                             "INFO(main) Joining the thread Output has been OK - exit value 0\n"};

class Serve : public ::testing::Test {
protected:
    qt::TempDir tmp;   // its TMPDIR
    qt::Child serve;
    std::unique_ptr<qt::Stream> err;
    std::string out;   // every byte it wrote to its standard output

    void SetUp() override { ASSERT_TRUE(sigpipe_ignored); }

    void TearDown() override
    {
        qt::kill_child(serve);
        for (pid_t pid : qt::processes_named("qox-alrm", tmp.path))
            kill(pid, SIGKILL);
    }

    void start(const std::string &bin = "")
    {
        qt::SpawnOptions options;
        options.env = {"TMPDIR=" + tmp.path};
        const std::string dir = bin.empty() ? qt::alarm_program().substr(0, qt::alarm_program().rfind('/')) : bin;
        serve = qt::spawn({LAUNCHER, "--serve", "--bin", dir}, options);
        err = std::make_unique<qt::Stream>(serve.err);
    }

    // The next byte on its standard output, kept in out.
    int next_byte()
    {
        const int byte = qt::read_byte(serve.out, BYTE_MS);
        if (byte >= 0)
            out += static_cast<char>(byte);
        return byte;
    }

    void send(char byte) { qt::write_bytes(serve.in, std::string(1, byte)); }

    void wait_end(int status)
    {
        ASSERT_TRUE(qt::wait_exit(serve, END_MS)) << "still running; it said: " << err->text;
        err->drain(1000);
        qt::Stream rest(serve.out);
        rest.drain(500);
        out += rest.text;
        EXPECT_EQ(status, qt::exit_status(serve)) << err->text;
    }

    void expect_ended_in_order()
    {
        EXPECT_NE(std::string::npos, err->text.find("INFO(in_pipe_thread): received: b\n")) << err->text;
        for (const std::string &join : JOINS)
            EXPECT_NE(std::string::npos, err->text.find(join)) << join << " in\n" << err->text;
    }

    void expect_nothing_left()
    {
        const std::vector<std::string> left = qt::entries_of(tmp.path);
        EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << (left.empty() ? "" : left[0]);
        EXPECT_TRUE(qt::processes_named("qox-alrm", tmp.path).empty()) << "qox-alrm still runs";
        // Only protocol bytes: the start event and alarm events.
        EXPECT_EQ(std::string::npos, out.find_first_not_of("ix")) << "on standard output: " << out;
    }
};

// Each command byte is acted on by itself, with no more input behind it and
// the input still open: "e" brings one alarm event back at once, and every
// command shows in the far log in the order sent.
TEST_F(Serve, RelaysEachByteBothWaysAsItComes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ('i', next_byte()) << err->text;
    for (int round = 0; round < 3; round++) {
        send('e');
        ASSERT_EQ('x', next_byte()) << "round " << round << "; it said: " << err->text;
        send('d');
        ASSERT_TRUE(err->wait_count("INFO(in_pipe_thread): received: d\n", static_cast<size_t>(round + 1), BYTE_MS))
            << err->text;
    }
    for (const char command : {'p', 'r'}) {
        send(command);
        ASSERT_TRUE(err->wait_for(std::string("INFO(in_pipe_thread): received: ") + command + "\n", BYTE_MS))
            << err->text;
    }
    send('b');
    ASSERT_NO_FATAL_FAILURE(wait_end(0));
    expect_ended_in_order();
    expect_nothing_left();
}

// The carrier gone, or a signal: it writes the stop command to its qox-alrm
// itself, which ends in order (alarms off: it would never notice by itself).
struct CarrierEnd {
    const char *name;
    int signal;   // 0: its input ends
    int status;
};

void PrintTo(const CarrierEnd &c, std::ostream *os) { *os << c.name; }

class ServeEnd : public Serve, public ::testing::WithParamInterface<CarrierEnd> {};

TEST_P(ServeEnd, StopsItsAlarmProgramInOrderAndCleansUp)
{
    const CarrierEnd &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ('i', next_byte()) << err->text;
    ASSERT_TRUE(err->wait_for("INFO(main) barrier -- all threads started\n", BYTE_MS));
    if (c.signal) {
        kill(serve.pid, c.signal);
    } else {
        close(serve.in);
        serve.in = -1;
    }
    ASSERT_NO_FATAL_FAILURE(wait_end(c.status));
    expect_ended_in_order();
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Carrier, ServeEnd,
                         ::testing::Values(CarrierEnd{"EndOfInput", 0, 0}, CarrierEnd{"HangUp", SIGHUP, 128 + SIGHUP},
                                           CarrierEnd{"Terminate", SIGTERM, 128 + SIGTERM},
                                           CarrierEnd{"Interrupt", SIGINT, 128 + SIGINT}),
                         [](const ::testing::TestParamInfo<CarrierEnd> &row) { return std::string(row.param.name); });

// Nobody reads its output any more: that is the carrier's end as well, seen
// at once, with alarms off and no event to send.
TEST_F(Serve, AnOutputNoOneReadsEndsItInOrder)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ('i', next_byte()) << err->text;
    ASSERT_TRUE(err->wait_for("INFO(main) barrier -- all threads started\n", BYTE_MS));
    close(serve.out);
    serve.out = -1;
    ASSERT_TRUE(qt::wait_exit(serve, END_MS)) << "still running; it said: " << err->text;
    err->drain(1000);
    EXPECT_EQ(0, qt::exit_status(serve)) << err->text;
    expect_ended_in_order();
    expect_nothing_left();
}

// qox-alrm lost while relaying: one line says how, status 1.
TEST_F(Serve, ALostAlarmProgramIsSaidAndGivesStatusOne)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ('i', next_byte()) << err->text;
    const std::vector<pid_t> alarms = qt::processes_named("qox-alrm", tmp.path);
    ASSERT_EQ(1u, alarms.size());
    kill(alarms[0], SIGKILL);
    ASSERT_NO_FATAL_FAILURE(wait_end(1));
    EXPECT_NE(std::string::npos, err->text.find("qox-pair: qox-alrm ended while the relay ran (killed by signal 9"))
        << err->text;
    expect_nothing_left();
}

TEST_F(Serve, WithoutItsAlarmProgramItSaysSoAndEndsWithStatusTwo)
{
    qt::TempDir empty;
    ASSERT_NO_FATAL_FAILURE(start(empty.path));
    ASSERT_NO_FATAL_FAILURE(wait_end(2));
    EXPECT_EQ("qox-pair: no qox-alrm in " + empty.path + "\n", err->text);
    EXPECT_EQ("", out);
    expect_nothing_left();
}

}  // namespace
