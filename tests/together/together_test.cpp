// Both programs together: qox-ctrl on a pty, qox-alrm beside it, over one
// private FIFO pair.
#include "bounds.h"
#include "fixed.h"
#include "harness.h"
#include "logs.h"
#include "terminal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>

namespace {

using qt::counter_of;
using qt::Screen;
using qt::status_line;

const std::string BARRIER(qt::BARRIER_LINE);

using qt::exit_status;

using qt::tick_line;

class Pair : public ::testing::Test {
protected:
    qt::TempDir dir;
    const std::string commands = dir.fifo("alrm.in");
    const std::string events = dir.fifo("ctrl.in");
    qt::Child alarm, control;
    std::unique_ptr<qt::Stream> alarm_err, control_err;
    std::unique_ptr<Screen> screen;
    termios before{};

    void TearDown() override
    {
        qt::kill_child(control);
        qt::kill_child(alarm);
    }

    void start_alarm()
    {
        qt::SpawnOptions options;
        options.input = qt::Stdin::DevNull;
        alarm = qt::spawn({qt::alarm_program(), commands, events}, options);
        alarm_err = std::make_unique<qt::Stream>(alarm.err);
    }

    void start_control()
    {
        qt::SpawnOptions options;
        options.input = qt::Stdin::Pty;
        control = qt::spawn({qt::control_program(), events, commands}, options);
        screen = std::make_unique<Screen>(control.out);
        control_err = std::make_unique<qt::Stream>(control.err);
    }

    // Each program waits in its write open until the other has opened its
    // read end, so either may come first, with any delay.
    void start(bool control_first, int delay_ms)
    {
        // Taken from a pty of its own: the one the program gets may already
        // be raw by the time it could be read here.
        before = qt::fresh_pty_settings();
        if (control_first)
            start_control();
        else
            start_alarm();
        qt::sleep_ms(delay_ms);
        if (control_first)
            start_alarm();
        else
            start_control();
        // The one started second meets the first at once, so each is told
        // by its own progress from here, not by a bound for the pair.
        QT_START(qt::start_line(control, *control_err, BARRIER, "on standard error of qox-ctrl"));
        QT_START(qt::start_line(alarm, *alarm_err, BARRIER, "on standard error of qox-alrm"));
    }

    void press(const std::string &keys) { qt::write_bytes(control.pty, keys); }

    // The newest line, with "d" as the kick while alarms are off.
    std::string line_while_disabled() { return screen->next_line([this] { press("d"); }); }

    // Presses "d" and returns the first line that shows it; by then the
    // start event has had time to arrive.
    std::string disabled_line()
    {
        EXPECT_TRUE(alarm_err->wait_for("DEBUG(out_pipe_thread): error: 0 quit: 0\n", 10000)) << "no start event sent";
        press("d");
        std::string line = line_while_disabled();
        const long long end = qt::now_ms() + 15000;
        while (line != status_line(0, 'i', 'd') && qt::now_ms() < end)
            line = line_while_disabled();
        return line;
    }

    // Waits for tick lines of the alarm program after text position `from`.
    bool ticks_after(size_t from, const std::string &tick, size_t n, int timeout_ms)
    {
        const long long end = qt::now_ms() + timeout_ms;
        for (;;) {
            if (qt::count_of(alarm_err->text.substr(from), tick) >= n)
                return true;
            if (qt::now_ms() >= end || !alarm_err->pump(50))
                return qt::count_of(alarm_err->text.substr(from), tick) >= n;
        }
    }

    void quit_both()
    {
        // Keys after "q" are never taken, so nothing follows the stop command.
        press("qe");
        QT_ASSERT(qt::end_within(control, 15000, "qox-ctrl after \"q\""));
        // The alarm program ends within one period of taking the stop command.
        QT_ASSERT(qt::end_within(alarm, 15000, "qox-alrm after qox-ctrl's end"));
        control_err->drain(3000);
        alarm_err->drain(3000);
        screen->out.drain(500);
        QT_EXPECT(qt::status_is(control, 0));
        QT_EXPECT(qt::status_is(alarm, 0));
        QT_EXPECT(qt::once_in(alarm_err->text, qt::received_line('b'), "on standard error of qox-alrm"));
        const size_t stop_taken = alarm_err->text.find(qt::received_line('b'));
        if (stop_taken != std::string::npos) {
            EXPECT_EQ(std::string::npos, alarm_err->text.find(qt::RECEIVED_HEAD, stop_taken + 1))
                << "a command after the stop\n" << alarm_err->text;
        }
        for (const char *name : {"Input", "Keyboad", "Output"})
            QT_EXPECT(qt::once_in(control_err->text, qt::join_line(name, 0), "on standard error of qox-ctrl"));
        for (const char *name : {"Alarm", "Input", "Output"})
            QT_EXPECT(qt::once_in(alarm_err->text, qt::join_line(name, 0), "on standard error of qox-alrm"));
        EXPECT_EQ("", qt::settings_diff(before, qt::slave_settings(control.pty)));
    }
};

struct Order {
    const char *name;
    bool control_first;
};

void PrintTo(const Order &o, std::ostream *os) { *os << o.name; }

class PairStart : public Pair, public ::testing::WithParamInterface<Order> {};

TEST_P(PairStart, EitherOrderMeetsAndTheStartEventComesFirst)
{
    ASSERT_NO_FATAL_FAILURE(start(GetParam().control_first, 700));
    // Alarms are off at the start, so nothing but the start event can come
    // before a key; every line drawn so far shows it or nothing yet.
    std::string line = line_while_disabled();
    const long long end = qt::now_ms() + 10000;
    while (line.find("Received: ?") != std::string::npos && qt::now_ms() < end)
        line = line_while_disabled();
    EXPECT_EQ(0, counter_of(line)) << line;
    EXPECT_NE(std::string::npos, line.find("Received: i")) << line;
    for (const std::string &drawn : qt::status_lines(screen->out.text))
        EXPECT_EQ(0, counter_of(drawn)) << drawn;
    ASSERT_NO_FATAL_FAILURE(quit_both());
    EXPECT_EQ(0u, qt::count_of(control_err->text, "WARN")) << control_err->text;
    EXPECT_EQ(0u, qt::count_of(control_err->text, "ERROR")) << control_err->text;
}

INSTANTIATE_TEST_SUITE_P(PairOrder, PairStart,
                         ::testing::Values(Order{"ControlFirst", true}, Order{"AlarmFirst", false}),
                         [](const ::testing::TestParamInfo<Order> &row) { return std::string(row.param.name); });

TEST_F(Pair, EnableCountsAboutOncePerPeriodAndDisableStopsIt)
{
    ASSERT_NO_FATAL_FAILURE(start(true, 0));
    EXPECT_EQ(status_line(0, 'i', 'd'), disabled_line());

    // While enabled the alarm events redraw the line by themselves.
    const long long enabled_at = qt::now_ms();
    press("e");
    long long third_at = 0;
    std::string line;
    while (counter_of(line) < 8 && qt::now_ms() < enabled_at + 30000) {
        line = screen->next_line(nullptr, 5000);
        if (third_at == 0 && counter_of(line) >= 3)
            third_at = qt::now_ms();
    }
    const long long eighth_at = qt::now_ms();
    ASSERT_GE(counter_of(line), 8) << line;
    EXPECT_NE(std::string::npos, line.find("Received: x   Sent: e")) << line;
    // One event at once, then one per tick of 408 ms: from the 3rd to the
    // 8th event are at least five periods; the bounds allow for load.
    const long long five_periods = eighth_at - third_at;
    EXPECT_GE(five_periods, 5 * fixed::PERIOD_START_MS - 300);
    EXPECT_LE(five_periods, 5 * fixed::PERIOD_START_MS * 4);
    RecordProperty("five_periods_ms", std::to_string(five_periods));

    press("d");
    ASSERT_TRUE(alarm_err->wait_for("INFO(in_pipe_thread): received: d\n", 5000, 0));
    const size_t disabled_at = alarm_err->text.rfind("INFO(in_pipe_thread): received: d\n");
    // An event sent before the command was taken may still be on its way.
    ASSERT_TRUE(ticks_after(disabled_at, tick_line(fixed::PERIOD_START_MS, 0), 2, 10000)) << alarm_err->text;
    const std::string stopped = line_while_disabled();
    const long count = counter_of(stopped);
    ASSERT_TRUE(ticks_after(disabled_at, tick_line(fixed::PERIOD_START_MS, 0), 5, 10000)) << alarm_err->text;
    EXPECT_EQ(status_line(static_cast<int>(count), 'x', 'd'), line_while_disabled());

    // Each enabled tick brought one event, and the enable command one more
    // (unless the two met while the sender was busy).
    const size_t enabled_ticks = qt::count_of(alarm_err->text, tick_line(fixed::PERIOD_START_MS, 1));
    EXPECT_LE(static_cast<size_t>(count), enabled_ticks + 1);
    EXPECT_GE(static_cast<size_t>(count), enabled_ticks);
    ASSERT_NO_FATAL_FAILURE(quit_both());
}

TEST_F(Pair, LengthenAndShortenShowInTheTicks)
{
    ASSERT_NO_FATAL_FAILURE(start(true, 0));
    EXPECT_EQ(status_line(0, 'i', 'd'), disabled_line());
    press("ppp");
    ASSERT_TRUE(alarm_err->wait_for(tick_line(438, 0), 10000)) << alarm_err->text;
    const size_t lengthened = alarm_err->text.find(tick_line(438, 0));
    press("rrrrrrrr");
    ASSERT_TRUE(alarm_err->wait_for(tick_line(358, 0), 10000, lengthened)) << alarm_err->text;
    const size_t shortened = alarm_err->text.find(tick_line(358, 0), lengthened);
    // The line of every tick after the last command shows the last period.
    ASSERT_TRUE(ticks_after(shortened, "INFO(alarm_thread): period:", 3, 10000));
    const std::string after = alarm_err->text.substr(shortened);
    EXPECT_EQ(qt::count_of(after, "INFO(alarm_thread): period:"), qt::count_of(after, tick_line(358, 0))) << after;
    // Before the first command every tick had the start period.
    const std::string first = alarm_err->text.substr(0, alarm_err->text.find("INFO(in_pipe_thread): received: p"));
    EXPECT_EQ(qt::count_of(first, "INFO(alarm_thread): period:"), qt::count_of(first, tick_line(fixed::PERIOD_START_MS, 0))) << first;
    EXPECT_EQ(3u, qt::count_of(alarm_err->text, "INFO(in_pipe_thread): received: p\n"));
    EXPECT_EQ(8u, qt::count_of(alarm_err->text, "INFO(in_pipe_thread): received: r\n"));
    EXPECT_EQ(status_line(0, 'i', 'r'), line_while_disabled());
    ASSERT_NO_FATAL_FAILURE(quit_both());
}

}  // namespace
