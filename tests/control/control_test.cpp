// qox-ctrl from outside: on a real pty, with the test playing the alarm
// program through a real FIFO pair.
#include "bounds.h"
#include "fixed.h"
#include "harness.h"
#include "logs.h"
#include "terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>

namespace {

using qt::exit_status;
using qt::join_line;
using qt::Screen;
using qt::settings_diff;
using qt::slave_settings;
using qt::status_line;

const std::string BARRIER(qt::BARRIER_LINE);
const std::string SEND_ERROR(qt::SEND_ERROR_LINE);
const std::string WARN_LINE(qt::WARN_LINE);
using qt::is_command_key;

// One qox-ctrl on a pty; the test holds the other ends of both FIFOs.
class ControlOnPty : public ::testing::Test {
protected:
    qt::TempDir dir;
    const std::string events = dir.fifo("ctrl.in");
    const std::string commands = dir.fifo("alrm.in");
    qt::Child child;
    std::unique_ptr<Screen> screen;
    std::unique_ptr<qt::Stream> err;
    int command_rd = -1;
    int event_wr = -1;
    termios before{};
    std::string expected_commands;   // what the command keys so far must have written
    std::string commands_read;

    void TearDown() override
    {
        qt::kill_child(child);
        if (command_rd >= 0)
            close(command_rd);
        if (event_wr >= 0)
            close(event_wr);
        command_rd = event_wr = -1;
    }

    // Starts the program and plays the alarm side's opens. Until this test
    // reads the command FIFO the program waits in its write open, before it
    // touches the terminal, so the settings read first are those it finds.
    void start(const std::vector<std::string> &env = {}, bool all_threads_start = true)
    {
        qt::SpawnOptions options;
        options.input = qt::Stdin::Pty;
        options.env = env;
        child = qt::spawn({qt::control_program(), events, commands}, options);
        screen = std::make_unique<Screen>(child.out);
        err = std::make_unique<qt::Stream>(child.err);
        before = slave_settings(child.pty);
        command_rd = qt::open_fifo_read(commands);
        ASSERT_GE(command_rd, 0);
        // A program that cannot start its threads ends at once: its event
        // FIFO may be closed again before an open here could meet it.
        if (!all_threads_start)
            return;
        event_wr = qt::open_fifo_write(events, qt::START_QUIET_MS, child);
        err->drain(event_wr < 0 && qt::wait_exit(child, 0) ? 1000 : 0);
        QT_START(qt::opened_by(event_wr, child, "qox-ctrl's open of its event FIFO for reading", qt::START_QUIET_MS,
                               err->text));
        QT_START(qt::start_line(child, *err, BARRIER, "on standard error of qox-ctrl"));
    }

    // Typed on the terminal; the command keys among them are remembered.
    void press(const std::string &keys)
    {
        qt::write_bytes(child.pty, keys);
        for (char key : keys)
            if (is_command_key(key))
                expected_commands += key;
    }

    void send_event(const std::string &bytes) { qt::write_bytes(event_wr, bytes); }

    // The next byte on the command FIFO, or -1.
    int take_command(int timeout_ms)
    {
        const int byte = qt::read_byte(command_rd, timeout_ms);
        if (byte >= 0)
            commands_read += static_cast<char>(byte);
        return byte;
    }

    // Reads what the command FIFO holds now, kicks included.
    void take_pending_commands()
    {
        while (take_command(200) >= 0)
            ;
    }

    // Reads the command FIFO up to and with `byte`.
    bool take_commands_up_to(char byte, int timeout_ms)
    {
        const long long end = qt::now_ms() + timeout_ms;
        for (int got; (got = take_command(static_cast<int>(std::max(0LL, end - qt::now_ms())))) >= 0;)
            if (got == byte)
                return true;
        return false;
    }

    // The known hop for a bound's margin: the slowest of three unexpected
    // event bytes, from the write to its WARN line. Returns when the last
    // WARN line was seen, so that a pass of the reader begins about then.
    long long hop_ms(long long *last_seen = nullptr)
    {
        long long slowest = 0;
        for (int i = 0; i < 3; i++) {
            const size_t warned = qt::count_of(err->text, WARN_LINE);
            const long long sent = qt::now_ms();
            send_event("w");
            if (!err->wait_count(WARN_LINE, warned + 1, 5000))
                return 5000;
            const long long seen = qt::now_ms();
            slowest = std::max(slowest, seen - sent);
            if (last_seen)
                *last_seen = seen;
        }
        return slowest;
    }

    std::string next_line(const std::function<void()> &kick) { return screen->next_line(kick); }
    std::function<void()> kick_with(const std::string &key)
    {
        return [this, key] { press(key); };
    }

    // A first command key, sent and drawn; pressing it again after this is
    // a kick that changes nothing.
    void first_command(char key)
    {
        press(std::string(1, key));
        QT_ASSERT(qt::byte_is(take_command(5000), key, "on the command FIFO within 5000 ms"));
        QT_EXPECT(qt::text_is("the status line", status_line(0, '?', key), next_line(kick_with(std::string(1, key)))));
    }

    // Reads the command FIFO to its end, waits for the exit and collects the
    // rest of both outputs.
    void finish()
    {
        const long long end = qt::now_ms() + 15000;
        while (qt::now_ms() < end && take_command(15000) >= 0)
            ;
        QT_ASSERT(qt::end_within(child, 15000, "qox-ctrl"));
        err->drain(5000);
        screen->out.drain(1000);
    }

    void expect_terminal_as_before()
    {
        EXPECT_EQ("", settings_diff(before, slave_settings(child.pty)));
    }

    void expect_exit_values(int keyboard)
    {
        QT_EXPECT(qt::once_in(err->text, join_line("Input", 0), "on standard error"));
        QT_EXPECT(qt::once_in(err->text, join_line("Keyboad", keyboard), "on standard error"));
        QT_EXPECT(qt::once_in(err->text, join_line("Output", 0), "on standard error"));
        QT_EXPECT(qt::status_is(child, 0));
    }
};

TEST_F(ControlOnPty, DrawsNothingBeforeTheFirstWakeUpThenTheStartLine)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // Ignored keys and an unexpected event wake nobody; in raw mode the keys
    // are not echoed either. So the pty stays empty.
    press("Qz");
    send_event("w");
    ASSERT_TRUE(err->wait_for(WARN_LINE, 5000));
    EXPECT_TRUE(screen->quiet_for(700));
    EXPECT_EQ("", screen->out.text);

    send_event("i");
    const std::string line = next_line([this] { send_event("i"); });
    const std::string start_line = "\rAlarm counter:          0   Received: i   Sent: ?";
    QT_EXPECT(qt::text_is("first on standard output", start_line, screen->out.text.substr(0, start_line.size())));
    QT_EXPECT(qt::text_is("the newest status line", start_line.substr(1), line));
}

TEST_F(ControlOnPty, EachAlarmEventAddsOne)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // "d" first, so that pressing it again is a kick that changes nothing.
    ASSERT_NO_FATAL_FAILURE(first_command('d'));
    for (int n = 1; n <= 4; n++) {
        send_event("x");
        QT_EXPECT(qt::text_is("the status line after alarm event " + std::to_string(n), status_line(n, 'x', 'd'),
                              next_line(kick_with("d"))));
    }
    // A burst: every byte counts, whether or not each one was drawn.
    send_event(std::string(96, 'x'));
    const long long end = qt::now_ms() + 20000;
    std::string line = next_line(kick_with("d"));
    while (line != status_line(100, 'x', 'd') && qt::counter_of(line) < 100 && qt::now_ms() < end)
        line = next_line(kick_with("d"));
    EXPECT_EQ(status_line(100, 'x', 'd'), line);
    // A start event in between leaves the count as it was.
    send_event("i");
    EXPECT_EQ(status_line(100, 'i', 'd'), next_line(kick_with("d")));
    send_event("x");
    EXPECT_EQ(status_line(101, 'x', 'd'), next_line(kick_with("d")));
    press("q");
    finish();
    expect_exit_values(0);
}

// A failed read of the event FIFO is a pass without a byte: nothing is
// logged, the program runs on, and the byte still waiting comes next pass.
TEST_F(ControlOnPty, FailedEventReadIsNoByte)
{
    ASSERT_NO_FATAL_FAILURE(start({"LD_PRELOAD=" + qt::fault_shim(), "QOX_FAULT=read:1"}));
    ASSERT_NO_FATAL_FAILURE(first_command('d'));
    send_event("x");
    EXPECT_EQ(status_line(1, 'x', 'd'), next_line(kick_with("d")));
    press("q");
    finish();
    EXPECT_EQ(0u, qt::count_of(err->text, "WARN")) << err->text;
    EXPECT_EQ(0u, qt::count_of(err->text, "ERROR")) << err->text;
    expect_exit_values(0);
}

TEST_F(ControlOnPty, CommandKeysWriteTheirByteOnce)
{
    ASSERT_NO_FATAL_FAILURE(start());
    for (const char key : std::string("edpr")) {
        SCOPED_TRACE(std::string("key ") + key);
        press(std::string(1, key));
        QT_EXPECT(qt::byte_is(take_command(5000), key, "on the command FIFO within 5000 ms"));
        const int more = qt::read_byte(command_rd, 300);
        EXPECT_EQ(-1, more) << "more than one byte for one key: " << qt::byte_text(more);
        QT_EXPECT(qt::text_is("the status line", status_line(0, '?', key), next_line(kick_with(std::string(1, key)))));
        take_pending_commands();
        EXPECT_EQ(expected_commands, commands_read);
    }
    press("q");
    finish();
    EXPECT_EQ(expected_commands + "b", commands_read);
    expect_exit_values(0);
}

TEST_F(ControlOnPty, OtherKeysSendNothingDrawNothingAndRaiseNoSignal)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(first_command('e'));
    take_pending_commands();
    // Upper case, the stop command's own byte, Enter, Escape, digits, and the
    // keys that would interrupt (3), suspend (26), quit (28) or end the input
    // (4) in a cooked terminal.
    const std::vector<std::string> groups = {"Q", "E", "D", "P", "R", "b", "\r", "\n", "\x1b",
                                             "0123456789", "\x03", "\x1a", "\x1c", "\x04",
                                             "x i\t\x7f", std::string(1, '\0'), "\xff"};
    for (const std::string &keys : groups) {
        press(keys);
        EXPECT_TRUE(screen->quiet_for(300)) << "a redraw after ignored key byte " << int(keys[0]) << ": "
                                            << screen->out.text;
    }
    take_pending_commands();
    EXPECT_EQ(expected_commands, commands_read) << "an ignored key wrote a command";
    // Still running, the keys behind the ignored ones are taken in order.
    press("p");
    EXPECT_TRUE(take_commands_up_to('p', 5000));
    EXPECT_EQ(status_line(0, '?', 'p'), next_line(kick_with("p")));
    send_event("x");
    EXPECT_EQ(status_line(1, 'x', 'p'), next_line(kick_with("p")));
    EXPECT_FALSE(qt::wait_exit(child, 0)) << "ended on an ignored key";
    press("q");
    finish();
    EXPECT_EQ(expected_commands + "b", commands_read);
    expect_exit_values(0);
    EXPECT_EQ(0u, qt::count_of(err->text, "ERROR"));
}

TEST_F(ControlOnPty, RunsRawKeepsOutputProcessingAndQuitRestoresTheTerminal)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const termios during = slave_settings(child.pty);
    EXPECT_EQ(0u, during.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
    EXPECT_EQ(0u, during.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP));
    EXPECT_EQ(CS8, during.c_cflag & CSIZE);
    EXPECT_EQ(1, during.c_cc[VMIN]);
    EXPECT_EQ(0, during.c_cc[VTIME]);
    EXPECT_EQ(before.c_oflag, during.c_oflag) << "output processing changed";
    ASSERT_NE(0u, before.c_lflag & (ECHO | ICANON)) << "the pty did not start cooked";

    ASSERT_NO_FATAL_FAILURE(first_command('e'));
    send_event("x");
    EXPECT_EQ(status_line(1, 'x', 'e'), next_line(kick_with("e")));

    const long long margin = qt::margin_from_hop(hop_ms(), fixed::PIPE_WAIT_MS);
    press("q");
    // Keys after the stop: none may be sent.
    qt::write_bytes(child.pty, "ep");
    ASSERT_TRUE(take_commands_up_to('b', 5000)) << "no stop command; the command FIFO had \"" << commands_read << "\"";
    const long long stop_sent = qt::now_ms();
    ASSERT_TRUE(qt::wait_exit(child, 15000));
    // The pipe reader notices the stop within one wait of 500 ms.
    qt::expect_within_bound("from the stop command to the exit", qt::now_ms() - stop_sent, fixed::PIPE_WAIT_MS, margin);
    finish();
    EXPECT_EQ(expected_commands + "b", commands_read) << "a key after q was sent";

    // One last redraw after the stop, Sent still the last command key.
    const std::vector<std::string> lines = qt::status_lines(screen->out.text);
    ASSERT_GT(lines.size(), screen->seen) << "no redraw after q: " << screen->out.text;
    EXPECT_EQ(status_line(1, 'x', 'e'), lines.back());
    EXPECT_EQ(0u, qt::count_of(screen->out.text, "Sent: b"));
    const std::string tail = "\r" + status_line(1, 'x', 'e');
    EXPECT_EQ(tail, screen->out.text.substr(screen->out.text.size() - tail.size())) << "output after the last line";

    expect_exit_values(0);
    for (const char *body : {"in_pipe_thread", "keyboard_thread", "output_thread"})
        EXPECT_EQ(1u, qt::count_of(err->text, std::string("DEBUG(") + body + ") Exit thread ")) << body;
    EXPECT_EQ(0u, qt::count_of(err->text, "ERROR"));
    expect_terminal_as_before();
}

// "q" while the output thread is neither waiting nor holding mtx: the shim
// holds the thread's next lock after its first wake-up (hold_relock), so
// quit is set, the stop command written and the broadcast made with nobody
// waiting. A thread that tests quit before it waits then redraws once and
// ends; one that waits regardless waits for ever, and the program with it.
TEST_F(ControlOnPty, QuitWhileTheOutputThreadIsNotWaitingEnds)
{
    ASSERT_NO_FATAL_FAILURE(start({"LD_PRELOAD=" + qt::fault_shim(), "QOX_FAULT=hold_relock"}));
    // Pressed once the thread waits, the key wakes it at once; the hold
    // then begins right after that redraw.
    const bool waiting = qt::worker_settles_in_futex_wait(child.pid, 3000);
    const long long woken_at = qt::now_ms();
    ASSERT_NO_FATAL_FAILURE(first_command('e'));
    const size_t drawn = screen->seen;
    press("q");
    ASSERT_TRUE(take_commands_up_to('b', 5000)) << "no stop command; the command FIFO had \"" << commands_read << "\"";
    const long long stop_at = qt::now_ms();
    // The hold ends no earlier than FAULT_HOLD_MS after the wake-up: a stop
    // seen before then was set while the thread was held.
    if (!waiting || stop_at - woken_at >= qt::FAULT_HOLD_MS) {
        const std::string why = "the stop came " + std::to_string(stop_at - woken_at) +
                                " ms after the wake-up, maybe after the held lock";
        qt::conform_note("unjudged", why);
        std::cout << "unjudged: " << why << "\n";
    }
    const int bound = qt::FAULT_HOLD_MS + 6000;
    const qt::Check end = qt::end_within(child, bound, "qox-ctrl after its stop command");
    err->drain(end.ok ? 0 : 200);
    if (!end.ok)
        QT_ASSERT(qt::failed(end.sought, end.came + "; the output thread waits although quit is set? stderr " +
                                             qt::came_lines(err->text)));
    finish();
    EXPECT_EQ(expected_commands + "b", commands_read);
    expect_exit_values(0);
    QT_EXPECT(qt::once_in(err->text, "DEBUG(output_thread) Exit thread ", "on standard error"));
    const std::vector<std::string> lines = qt::status_lines(screen->out.text);
    EXPECT_EQ(drawn + 1, lines.size()) << "one last line after the stop: " << qt::shown(screen->out.text);
    QT_EXPECT(qt::text_is("the last status line", status_line(0, '?', 'e'), lines.empty() ? "" : lines.back()));
}

TEST_F(ControlOnPty, UnexpectedEventBytesWarnOnceEachAndChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    press("d");
    ASSERT_EQ('d', take_command(5000));
    next_line(kick_with("d"));
    send_event("x");
    ASSERT_EQ(status_line(1, 'x', 'd'), next_line(kick_with("d")));

    const std::string odd = std::string("zbeX") + '\0' + "\xff" + "\n";
    size_t warned = 0;
    for (const char byte : odd) {
        send_event(std::string(1, byte));
        warned++;
        EXPECT_TRUE(err->wait_count(WARN_LINE, warned, 5000)) << "byte " << int(byte);
        EXPECT_TRUE(screen->quiet_for(300)) << "a redraw after event byte " << int(byte);
        EXPECT_EQ(warned, qt::count_of(err->text, WARN_LINE)) << "byte " << int(byte);
    }
    // The counter and the last byte received are those of before.
    EXPECT_EQ(status_line(1, 'x', 'd'), next_line(kick_with("d")));
    press("q");
    finish();
    EXPECT_EQ(odd.size(), qt::count_of(err->text, WARN_LINE));
    expect_exit_values(0);
}

// Every way qox-ctrl ends after a start, as rows: a key q, a key that
// cannot be read (like "q", with the keyboard thread's exit value 1), and a
// command write that fails, because the alarm side has gone (the stop
// command that follows fails too) or through the fault shim (the stop still
// goes out). Each ends without a further key, with its error lines, its
// exit values, a last redraw, and the terminal as it was; the keys typed
// after the one that ends it are never taken.
struct End {
    const char *name;
    const char *fault;       // QOX_FAULT, or nullptr
    bool peer_gone;          // the test closes the command FIFO first
    const char *keys;
    const char *commands;    // what the command FIFO carries; nullptr: not read
    size_t send_errors;
    int keyboard_exit;
    char last_sent;          // Sent in the last redraw
};

void PrintTo(const End &c, std::ostream *os) { *os << c.name; }

class ControlEnd : public ControlOnPty, public ::testing::WithParamInterface<End> {};

TEST_P(ControlEnd, EndsAndRestoresTheTerminal)
{
    const End &c = GetParam();
    std::vector<std::string> env;
    if (c.fault)
        env = {"LD_PRELOAD=" + qt::fault_shim(), std::string("QOX_FAULT=") + c.fault};
    ASSERT_NO_FATAL_FAILURE(start(env));
    if (c.peer_gone) {
        close(command_rd);
        command_rd = -1;
    }
    press(c.keys);
    QT_ASSERT(qt::end_within(child, 15000, "qox-ctrl, without a further key"));
    if (c.commands) {
        finish();
        EXPECT_EQ(c.commands, commands_read);
    } else {
        err->drain(5000);
        screen->out.drain(1000);
    }
    EXPECT_EQ(c.send_errors, qt::count_of(err->text, SEND_ERROR)) << err->text;
    EXPECT_EQ(c.send_errors, qt::count_of(err->text, "ERROR")) << "no other error\n" << err->text;
    expect_exit_values(c.keyboard_exit);
    const std::vector<std::string> lines = qt::status_lines(screen->out.text);
    ASSERT_FALSE(lines.empty()) << "no last redraw";
    EXPECT_EQ(status_line(0, '?', c.last_sent), lines.back()) << "the last redraw shows what was sent";
    expect_terminal_as_before();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ControlEnd,
    ::testing::Values(End{"Quit", nullptr, false, "eqdp", "eb", 0, 0, 'e'},
                      End{"KeyboardReadError", "stdin_read:2", false, "e", "eb", 0, 1, 'e'},
                      End{"CommandToAGoneAlarmProgram", nullptr, true, "edp", nullptr, 2, 1, '?'},
                      End{"FailedCommandWriteStillSendsTheStop", "write:1", false, "edp", "b", 1, 1, '?'}),
    [](const ::testing::TestParamInfo<End> &row) { return std::string(row.param.name); });

// What the pipe reader does in the pass in which it first sees the stop. An
// unexpected byte first, and its WARN line, mark where the reader's passes
// begin: the pass that begins right after it lasts up to 500 ms unless a
// byte comes. Bytes written before that pass can end are read in it.
struct LastPass {
    const char *name;
    const char *bytes;
    size_t warnings;         // WARN lines for these bytes
    const char *left_over;   // what the reader left in the FIFO
};

void PrintTo(const LastPass &c, std::ostream *os) { *os << c.name; }

class ControlLastPass : public ControlOnPty, public ::testing::WithParamInterface<LastPass> {};

TEST_P(ControlLastPass, HandlesOneByteAndEnds)
{
    const LastPass &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start());
    bool timed = false;
    for (int attempt = 0; attempt < 5 && !timed; attempt++) {
        if (attempt > 0) {
            TearDown();
            commands_read.clear();
            ASSERT_NO_FATAL_FAILURE(start());
        }
        const long long marked = qt::now_ms();
        send_event("w");
        ASSERT_TRUE(err->wait_count(WARN_LINE, 1, 5000));
        press("q");
        ASSERT_EQ('b', take_command(5000));
        send_event(c.bytes);
        // Only if the bytes went in well within the pass that began after
        // the marker is it certain that they met the reader's last pass.
        timed = qt::now_ms() - marked < 400;
        if (timed)
            break;
        ASSERT_TRUE(qt::wait_exit(child, 15000));
    }
    if (!timed)
        GTEST_SKIP() << "the machine was too slow to place the bytes in the last pass";
    finish();
    EXPECT_EQ(1 + c.warnings, qt::count_of(err->text, WARN_LINE)) << err->text;
    // The WARN of a byte handled in the last pass precedes the reader's exit.
    if (c.warnings) {
        EXPECT_LT(err->text.rfind(WARN_LINE), err->text.find("DEBUG(in_pipe_thread) Exit thread"));
    }
    expect_exit_values(0);

    // The program's read end has gone; what it did not read is still in the
    // FIFO, which this test holds open for writing.
    const int rest = qt::open_fifo_read(events);
    ASSERT_GE(rest, 0);
    std::string left;
    for (int byte; (byte = qt::read_byte(rest, 200)) >= 0;)
        left += static_cast<char>(byte);
    close(rest);
    EXPECT_EQ(c.left_over, left);
}

INSTANTIATE_TEST_SUITE_P(ControlBytes, ControlLastPass,
                         ::testing::Values(LastPass{"Unexpected", "z", 1, ""}, LastPass{"Alarm", "x", 0, ""},
                                           LastPass{"AlarmThenUnexpected", "xz", 0, "z"},
                                           LastPass{"UnexpectedThenAlarm", "zx", 1, "x"}),
                         [](const ::testing::TestParamInfo<LastPass> &row) { return std::string(row.param.name); });

TEST_F(ControlOnPty, ReaderEndsWithinOneWaitWhenNoEventComes)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // The last of the marker bytes starts a reader pass at a known time;
    // with no byte after it that pass is the last one and ends by its
    // time-out. The bytes before it time the margin.
    long long marked = 0;
    const long long margin = qt::margin_from_hop(hop_ms(&marked), fixed::PIPE_WAIT_MS);
    press("q");
    ASSERT_EQ('b', take_command(5000));
    ASSERT_TRUE(err->wait_for("DEBUG(in_pipe_thread) Exit thread", 15000));
    qt::expect_within_bound("from the start of the reader's last pass to its exit", qt::now_ms() - marked,
                            fixed::PIPE_WAIT_MS, margin);
    finish();
    EXPECT_EQ(3u, qt::count_of(err->text, WARN_LINE)) << err->text;
    expect_exit_values(0);
}

TEST(ControlStartFailure, MissingFifoLeavesTheTerminalUntouched)
{
    qt::TempDir dir;
    const std::string events = dir.file("missing.in");
    const std::string commands = dir.fifo("alrm.in");
    qt::SpawnOptions options;
    options.input = qt::Stdin::Pty;
    qt::Child child = qt::spawn({qt::control_program(), events, commands}, options);
    qt::Stream err(child.err);
    const termios before = slave_settings(child.pty);
    // The write open waits for a reader even though the read open failed.
    QT_ASSERT(qt::start_line(child, err, "DEBUG(main) io_open_write(" + commands + ")", "on standard error of qox-ctrl"));
    const int command_rd = qt::open_fifo_read(commands);
    ASSERT_GE(command_rd, 0);
    const qt::Check end = qt::exit_within(child, 10000, 100);
    err.drain(child.reaped ? 3000 : 0);
    close(command_rd);
    QT_EXPECT(end);
    QT_EXPECT(qt::once_in(err.text, "ERROR(main) Cannot open named pipe port " + events + "\n", "on standard error"));
    EXPECT_EQ("", settings_diff(before, slave_settings(child.pty)));
    qt::Stream out(child.out);
    out.drain(300);
    EXPECT_EQ("", out.text);
}

// Standard input that is no terminal: the keys come as the input has them,
// and its end stops the program like "q". A read error does so too and
// marks the keyboard thread's exit value; a directory as standard input
// gives a real one.
enum class Input { DevNull, File, Directory };

struct Redirected {
    const char *name;
    Input input;
    const char *keys;        // the file's content
    const char *commands;    // written to the command FIFO
    char last_sent;          // in the last line drawn
    int keyboard_exit;
};

void PrintTo(const Redirected &c, std::ostream *os) { *os << c.name; }

class ControlRedirected : public ::testing::TestWithParam<Redirected> {};

TEST_P(ControlRedirected, RunsAndStopsWithoutAMessage)
{
    const Redirected &c = GetParam();
    qt::TempDir dir;
    const std::string events = dir.fifo("ctrl.in");
    const std::string commands = dir.fifo("alrm.in");
    qt::SpawnOptions options;
    if (c.input == Input::File) {
        options.input_file = dir.file("keys");
        FILE *f = fopen(options.input_file.c_str(), "w");
        ASSERT_TRUE(f);
        fputs(c.keys, f);
        fclose(f);
    } else if (c.input == Input::Directory) {
        options.input_file = dir.path;
    } else {
        options.input = qt::Stdin::DevNull;
    }
    // Both ends held before the start: a program whose input ends at once
    // may be gone before a later open could meet it.
    const int command_rd = qt::open_fifo_read(commands);
    ASSERT_GE(command_rd, 0);
    const int meet = qt::open_fifo_read(events);
    const int event_wr = qt::open_fifo_write(events, 10000);
    ASSERT_GE(event_wr, 0);
    close(meet);
    qt::Child child = qt::spawn({qt::control_program(), events, commands}, options);
    qt::Stream out(child.out), err(child.err);
    QT_START(qt::start_line(child, err, BARRIER, "on standard error of qox-ctrl"));
    std::string got;
    for (int byte; (byte = qt::read_byte(command_rd, 15000)) >= 0;)
        got += static_cast<char>(byte);
    QT_ASSERT(qt::end_within(child, 15000, "qox-ctrl at the end of its input"));
    err.drain(5000);
    out.drain(2000);
    close(command_rd);
    close(event_wr);
    QT_EXPECT(qt::text_is("the bytes on the command FIFO", c.commands, got));
    QT_EXPECT(qt::status_is(child, 0));
    EXPECT_EQ(0u, qt::count_of(err.text, "ERROR")) << err.text;
    EXPECT_EQ(0u, qt::count_of(err.text, "WARN")) << err.text;
    EXPECT_EQ(0u, qt::count_of(err.text, "Error in")) << err.text;
    EXPECT_EQ(1u, qt::count_of(err.text, join_line("Input", 0))) << err.text;
    EXPECT_EQ(1u, qt::count_of(err.text, join_line("Keyboad", c.keyboard_exit))) << err.text;
    EXPECT_EQ(1u, qt::count_of(err.text, join_line("Output", 0))) << err.text;
    const std::vector<std::string> lines = qt::status_lines(out.text);
    ASSERT_FALSE(lines.empty()) << "no last redraw";
    EXPECT_EQ(status_line(0, '?', c.last_sent), lines.back());
}

INSTANTIATE_TEST_SUITE_P(ControlInput, ControlRedirected,
                         ::testing::Values(Redirected{"DevNull", Input::DevNull, "", "b", '?', 0},
                                           Redirected{"KeysThenEnd", Input::File, "epxd", "epdb", 'd', 0},
                                           Redirected{"StopsAtQ", Input::File, "eqp", "eb", 'e', 0},
                                           Redirected{"ReadError", Input::Directory, "", "b", '?', 1}),
                         [](const ::testing::TestParamInfo<Redirected> &row) { return std::string(row.param.name); });

}  // namespace
