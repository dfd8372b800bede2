// `qox-pair --serve` alone, over plain pipes: the far half of --remote
// relays its qox-alrm's FIFOs over standard input and output, writes nothing
// else there, and ends its qox-alrm in order when its input ends or a signal
// comes, leaving nothing behind.
#include "harness.h"
#include "launcher_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

namespace {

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

// A set-up step of the far half that fails, forced by a hostile TMPDIR or by
// the fault shim in it (a system call of the set-up): status 2, all that it
// says with errno's text, not one byte on its standard output (the carrier's
// stream), and nothing left: no directory, no FIFO, no qox-alrm.
struct FarSetUpFailure {
    const char *name;
    const char *tmpdir;   // "" for the test's own
    const char *fault;    // QOX_FAULT for the far qox-pair, or ""
    // "" for the real qox-alrm, else the script of a stand-in: REAL is the
    // real one, KEEP a directory of the test's own.
    const char *alarm;
    // All it says: BIN is the --bin directory, TMP the TMPDIR, and XXXXXX
    // the letters of the private directory's name.
    const char *said;
};

void PrintTo(const FarSetUpFailure &c, std::ostream *os) { *os << c.name; }

class ServeSetUp : public Serve, public ::testing::WithParamInterface<FarSetUpFailure> {};

TEST_P(ServeSetUp, AFailedStepEndsWithItsReasonAndStatusTwoAndLeavesNothing)
{
    const FarSetUpFailure &c = GetParam();
    qt::TempDir record;
    const std::string hits = record.file("hits");
    std::string bin = qt::alarm_program().substr(0, qt::alarm_program().rfind('/'));
    qt::TempDir stand_in;
    if (*c.alarm) {
        bin = stand_in.path;
        std::string script = c.alarm;
        for (const auto &[word, text] : {std::make_pair(std::string("REAL"), qt::alarm_program()),
                                         std::make_pair(std::string("KEEP"), record.path)})
            for (size_t at; (at = script.find(word)) != std::string::npos;)
                script.replace(at, word.size(), text);
        std::ofstream(stand_in.file("qox-alrm")) << "#!/bin/sh\n" << script;
        ASSERT_EQ(0, chmod(stand_in.file("qox-alrm").c_str(), 0700));
    }
    qt::SpawnOptions options;
    options.env = {"TMPDIR=" + std::string(*c.tmpdir ? c.tmpdir : tmp.path.c_str())};
    if (*c.fault)
        options.env.insert(options.env.end(), {"LD_PRELOAD=" + qt::fault_shim(), std::string("QOX_FAULT=") + c.fault,
                                               "QOX_FAULT_HITS=" + hits});
    serve = qt::spawn({LAUNCHER, "--serve", "--bin", bin}, options);
    err = std::make_unique<qt::Stream>(serve.err);
    ASSERT_NO_FATAL_FAILURE(wait_end(2));
    if (*c.fault) {
        const std::string fault(c.fault);
        const std::string struck = "hit " + fault.substr(0, fault.find(':')) + "\n";
        EXPECT_NE(std::string::npos, qt::read_whole_file(hits).find(struck)) << "the fault never struck";
    }
    std::string said = c.said;
    for (const auto &[word, path] : {std::make_pair(std::string("BIN"), bin), std::make_pair(std::string("TMP"), tmp.path)})
        for (size_t at; (at = said.find(word)) != std::string::npos;)
            said.replace(at, word.size(), path);
    EXPECT_TRUE(qt::said_as(err->text, said)) << err->text;
    EXPECT_EQ("", out);
    expect_nothing_left();
    EXPECT_TRUE(qt::processes_named("qox-alrm", record.path).empty()) << "the stand-in still runs";
}

INSTANTIATE_TEST_SUITE_P(
    FarSteps, ServeSetUp,
    ::testing::Values(
        FarSetUpFailure{"TmpdirUnusable", "/proc/self/fdinfo", "", "",
                        "qox-pair: cannot make a private directory in /proc/self/fdinfo: No such file or directory\n"},
        FarSetUpFailure{"DirectoryCannotBeOpened", "", "open_dir:1", "",
                        "qox-pair: cannot open TMP/qox-serve.XXXXXX: Too many open files\n"},
        FarSetUpFailure{"CommandFifoCannotBeMade", "", "mkfifo:1", "",
                        "qox-pair: cannot make the FIFO TMP/qox-serve.XXXXXX/alrm.in: No space left on device\n"},
        FarSetUpFailure{"EventFifoCannotBeMade", "", "mkfifo:2", "",
                        "qox-pair: cannot make the FIFO TMP/qox-serve.XXXXXX/ctrl.in: No space left on device\n"},
        FarSetUpFailure{"NullDeviceCannotBeOpened", "", "open_null:1", "",
                        "qox-pair: cannot open /dev/null: Too many open files\n"},
        // The pipe that tells the far side whether its qox-alrm's exec went
        // through, and the fork that starts it tied to the far side.
        FarSetUpFailure{"ReportPipeCannotBeMade", "", "pipe:1", "",
                        "qox-pair: cannot start BIN/qox-alrm: Too many open files\n"},
        FarSetUpFailure{"AlarmCannotBeForked", "", "fork:1", "",
                        "qox-pair: cannot start BIN/qox-alrm: Resource temporarily unavailable\n"},
        // qox-alrm that ends before its opens, and one that never opens
        // the far side's FIFOs (it waits in an open of its own).
        FarSetUpFailure{"AlarmEndsBeforeItsOpens", "", "", "exit 3\n",
                        "qox-pair: qox-alrm ended before it opened its FIFOs (exit status 3)\n"},
        FarSetUpFailure{"AlarmNeverOpens", "", "", "mkfifo KEEP/in KEEP/out && exec 'REAL' KEEP/in KEEP/out 2>/dev/null\n",
                        "qox-pair: qox-alrm did not open TMP/qox-serve.XXXXXX/alrm.in within 10000 ms\n"}),
    [](const ::testing::TestParamInfo<FarSetUpFailure> &row) { return std::string(row.param.name); });

// Its output not drained (a serial line under flow control, a stalled
// connection): the pipe it writes is full before it starts. A signal or the
// end of its input must still end it, in order and with the right status,
// and its standard output keeps the flags it was given.
struct Stalled {
    const char *name;
    int signal;   // 0: its input ends
    int status;
};

void PrintTo(const Stalled &c, std::ostream *os) { *os << c.name; }

class ServeStalled : public Serve, public ::testing::WithParamInterface<Stalled> {};

TEST_P(ServeStalled, EndsInOrderWhileNothingReadsItsOutput)
{
    const Stalled &c = GetParam();
    const std::string out_fifo = tmp.fifo("out");
    const int reader = qt::open_fifo_read(out_fifo);
    ASSERT_GE(reader, 0);
    const int filler = open(out_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::string page(4096, 'f');
    while (write(filler, page.data(), page.size()) > 0 || write(filler, page.data(), 1) > 0)
        ;
    ASSERT_EQ(EAGAIN, errno);
    qt::SpawnOptions options;
    options.env = {"TMPDIR=" + tmp.path};
    const std::string bin = qt::alarm_program().substr(0, qt::alarm_program().rfind('/'));
    serve = qt::spawn({"/bin/sh", "-c", "exec \"$0\" --serve --bin \"$1\" >\"$2\"", LAUNCHER, bin, out_fifo}, options);
    err = std::make_unique<qt::Stream>(serve.err);
    ASSERT_TRUE(err->wait_for("qox-pair: qox-alrm runs on ", BYTE_MS)) << err->text;
    qt::sleep_ms(100);
    // Its standard output as it was given: blocking.
    const std::string info = qt::read_whole_file("/proc/" + std::to_string(serve.pid) + "/fdinfo/1");
    const size_t flags_at = info.find("flags:");
    ASSERT_NE(std::string::npos, flags_at) << info;
    EXPECT_EQ(0, std::stol(info.substr(flags_at + 6), nullptr, 8) & O_NONBLOCK) << info;
    if (c.signal) {
        kill(serve.pid, c.signal);
    } else {
        close(serve.in);
        serve.in = -1;
    }
    ASSERT_TRUE(qt::wait_exit(serve, END_MS)) << "still running; it said: " << err->text;
    err->drain(1000);
    EXPECT_EQ(c.status, qt::exit_status(serve)) << err->text;
    expect_ended_in_order();
    // What it wrote, after the filler's bytes: only protocol bytes.
    const int flags = fcntl(reader, F_GETFL);
    fcntl(reader, F_SETFL, flags | O_NONBLOCK);
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(reader, buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<size_t>(n));
    out = all.substr(all.find_first_not_of('f') == std::string::npos ? all.size() : all.find_first_not_of('f'));
    close(filler);
    close(reader);
    unlink(out_fifo.c_str());
    expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Output, ServeStalled,
                         ::testing::Values(Stalled{"Terminate", SIGTERM, 128 + SIGTERM},
                                           Stalled{"HangUp", SIGHUP, 128 + SIGHUP}, Stalled{"EndOfInput", 0, 0}),
                         [](const ::testing::TestParamInfo<Stalled> &row) { return std::string(row.param.name); });

}  // namespace
