// qox-alrm from outside: the test plays qox-ctrl (alarm_run.h).
#include "alarm_run.h"
#include "clamp_table.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace alarm_rig;


// Applies bursts of bytes one after the other and checks where the tick
// lines settle. Ticks after a burst's last received line may still show the
// state before its last byte (a tick may slip in between that byte's line
// and its effect), until the first one that shows the target; from then on
// the ticks show the target until the next burst is received.
struct Walk {
    AlarmRun &run;
    State state;
    size_t settled_at = std::string::npos;

    void step(const std::string &bytes, State before_last, State target, int timeout_ms)
    {
        const size_t before = run.log.size();
        const size_t n0 = run.received_bytes().size();
        run.send(bytes);
        ASSERT_TRUE(run.until([&] { return run.received_bytes().size() >= n0 + bytes.size(); }, 5000)) << dump(run);
        EXPECT_EQ(bytes, run.received_bytes().substr(n0));
        size_t first_new = before;
        while (run.log[first_new].kind != Record::Received)
            first_new++;
        for (size_t i : run.ticks_after(settled_at)) {
            if (i > first_new)
                break;
            EXPECT_EQ(state.period, run.log[i].period) << "before the burst: " << run.log[i].text;
            EXPECT_EQ(state.enabled, run.log[i].enabled) << "before the burst: " << run.log[i].text;
        }
        const size_t last = run.last_index(Record::Received);
        auto shows = [](const Record &r, State s) { return r.period == s.period && r.enabled == s.enabled; };
        ASSERT_TRUE(run.until(
            [&] {
                for (size_t i : run.ticks_after(last))
                    if (shows(run.log[i], target))
                        return true;
                return false;
            },
            timeout_ms))
            << "no tick with period " << target.period << " enabled " << target.enabled << "\n" << dump(run);
        for (size_t i : run.ticks_after(last)) {
            if (shows(run.log[i], target)) {
                settled_at = i;
                break;
            }
            EXPECT_TRUE(shows(run.log[i], before_last)) << run.log[i].text;
        }
        state = target;
    }
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// ---------------------------------------------------------------------------

// Without a command: the start event and nothing else, and a tick line with
// the first period about every 408 ms.
TEST(AlarmIdle, StartEventOnlyAndSteadyTicks)
{
    AlarmRun run;
    QT_START(run.started());
    const long long margin = qt::margin_from_hop(hop_ms(run), fixed::PERIOD_START_MS);
    const long long t0 = qt::now_ms();
    run.pump(2500);
    QT_EXPECT(event_bytes_are(run, "i"));
    size_t ticks = 0;
    long long first_at = 0, last_at = 0;
    for (const Record &r : run.log) {
        if (r.kind != Record::Tick)
            continue;
        EXPECT_EQ(qt::tick_line(fixed::PERIOD_START_MS, 0), r.text + "\n");
        if (r.at <= t0)
            continue;
        first_at = ticks == 0 ? r.at : first_at;
        last_at = r.at;
        ticks++;
    }
    // 2500 ms hold six ticks of 408 ms; a loaded machine only makes them late.
    EXPECT_GE(ticks, 4u);
    EXPECT_LE(ticks, 7u);
    if (ticks >= 2) {
        qt::expect_near_bound("the mean time between two ticks", (last_at - first_at) / static_cast<long long>(ticks - 1),
                              fixed::PERIOD_START_MS, margin);
    }
    EXPECT_EQ(1u, run.count_lines(SENDER_WAITS)) << "the sender waited once and was never woken";
    EXPECT_EQ("zzz", run.received_bytes()) << "only the bytes of the margin's hops";
    stop(run, 6000);
    QT_EXPECT(event_bytes_are(run, "i"));
}

// "e": one alarm event at once, then one per tick; "e" again: one extra at
// once; "d": no more. The period is set to 1008 first, so that "at once"
// and "at the next tick" are far apart.
TEST(AlarmEnable, AtOncePerTickAgainAndOff)
{
    AlarmRun run;
    QT_START(run.started());
    Walk walk{run, {fixed::PERIOD_START_MS, 0}};
    walk.step(repeat('p', 60), {998, 0}, {1008, 0}, 5000);

    // Sent just after a tick, so the next one is a whole period away.
    ASSERT_NE(std::string::npos, run.next_tick(3000));
    long long sent = qt::now_ms();
    run.send("e");
    QT_ASSERT(events_within(run, 'x', 1, 3000));
    const Event first = run.events.back();
    EXPECT_LT(first.at - sent, 600) << "the enable command brings its event at once";
    EXPECT_EQ(0u, run.enabled_ticks()) << "the event came with a tick, not at once";
    EXPECT_EQ(repeat('p', 60) + "e", run.received_bytes());

    ASSERT_TRUE(run.until([&] { return run.enabled_ticks() >= 3; }, 8000)) << dump(run);
    run.pump(400);
    EXPECT_EQ(1 + run.enabled_ticks(), run.count_events('x')) << "one per enabled tick";

    // Again while enabled, just after a tick's event, once the sender waits.
    const size_t k = run.enabled_ticks();
    ASSERT_TRUE(run.until([&] { return run.enabled_ticks() > k && run.count_events('x') >= 2 + k; }, 3000));
    ASSERT_TRUE(run.until([&] { return run.count_lines(SENDER_WAITS) >= 1 + run.count_events('x'); }, 2000));
    run.pump(50);
    const size_t ticks_then = run.enabled_ticks();
    sent = qt::now_ms();
    run.send("e");
    ASSERT_TRUE(run.until([&] { return run.count_events('x') >= 2 + ticks_then; }, 3000)) << dump(run);
    EXPECT_LT(run.events.back().at - sent, 600);
    EXPECT_EQ(ticks_then, run.enabled_ticks()) << "the extra event came with a tick, not at once";

    walk.state = {1008, 1};
    walk.settled_at = run.log.size() - 1;
    walk.step("d", {1008, 1}, {1008, 0}, 5000);
    ASSERT_NE(std::string::npos, run.next_tick(3000));
    run.pump(400);
    EXPECT_EQ(2 + run.enabled_ticks(), run.count_events('x')) << dump(run);
    EXPECT_EQ(1 + run.count_events('x'), run.count_lines(SENDER_WAITS));
    const std::string bytes = run.event_bytes();
    EXPECT_EQ('i', bytes[0]);
    EXPECT_EQ(std::string::npos, bytes.find_first_not_of('x', 1));
    stop(run, 6000);
}

class AlarmPeriod : public testing::TestWithParam<clamp_table::Case> {};

// The clamps at both ends, read off the tick lines.
TEST_P(AlarmPeriod, ClampsAtBothEnds)
{
    AlarmRun run;
    QT_START(run.started());
    Walk walk{run, {fixed::PERIOD_START_MS, 0}};
    for (const clamp_table::Step &s : GetParam().steps) {
        SCOPED_TRACE(std::to_string(s.bytes.size()) + " x " + s.bytes[0] + " to " + std::to_string(s.period));
        walk.step(s.bytes, {s.before_last, 0}, {s.period, 0}, walk.state.period + s.period + 4000);
        if (HasFatalFailure())
            return;
    }
    QT_EXPECT(event_bytes_are(run, "i"));
    stop(run, walk.state.period + 4000);
}

// The rows of the clamp table that a running program can walk.
INSTANTIATE_TEST_SUITE_P(Ends, AlarmPeriod, testing::ValuesIn(clamp_table::from_start()), clamp_table::name_of);

// A lengthen during a sleep: the sleep under way keeps its length, the next
// tick line shows the new period, and the sleep after it is the new length.
TEST(AlarmPeriodChange, LengthenDuringSleepCountsFromNextTick)
{
    AlarmRun run;
    QT_START(run.started());
    const long long hop = hop_ms(run);
    Walk walk{run, {fixed::PERIOD_START_MS, 0}};
    walk.step(repeat('p', 60), {998, 0}, {1008, 0}, 5000);
    // The tick that settled starts a sleep of 1008 ms; lengthen at once.
    const long long begun = run.log[walk.settled_at].at;
    run.send(repeat('p', 100));
    const size_t next = run.next_tick(4000);
    ASSERT_NE(std::string::npos, next) << dump(run);
    EXPECT_EQ(2000, run.log[next].period) << "the next tick shows the new period";
    EXPECT_EQ(3u + 100u + 60u, run.received_bytes().size()) << "all taken during the sleep";
    const long long gap1 = run.log[next].at - begun;
    const size_t after = run.next_tick(6000);
    ASSERT_NE(std::string::npos, after) << dump(run);
    EXPECT_EQ(2000, run.log[after].period);
    const long long gap2 = run.log[after].at - run.log[next].at;
    qt::expect_near_bound("the sleep under way, which keeps its 1008 ms", gap1, 1008, qt::margin_from_hop(hop, 1008));
    qt::expect_near_bound("the sleep after the tick, of the new 2000 ms", gap2, fixed::PERIOD_MAX_MS,
                          qt::margin_from_hop(hop, fixed::PERIOD_MAX_MS));
    stop(run, 6000);
}

// Every byte value reaches its received line, in order; only the command
// bytes act, alone or in a burst. ("b" stops: see AlarmStop.)
TEST(AlarmBytes, EveryByteLoggedInOrderOnlyCommandsAct)
{
    AlarmRun run;
    QT_START(run.started());
    std::string others;
    for (int v = 0; v < 256; v++)
        if (std::string("bdepr").find(static_cast<char>(v)) == std::string::npos)
            others += static_cast<char>(v);
    ASSERT_EQ(251u, others.size());
    Walk walk{run, {fixed::PERIOD_START_MS, 0}};
    walk.step(others, {fixed::PERIOD_START_MS, 0}, {fixed::PERIOD_START_MS, 0}, 4000);
    EXPECT_EQ(others, run.received_bytes());
    EXPECT_EQ(0u, run.malformed) << dump(run);
    ASSERT_NE(std::string::npos, run.next_tick(3000));
    run.pump(100);
    QT_EXPECT(event_bytes_are(run, "i"));
    EXPECT_EQ(1u, run.count_lines(SENDER_WAITS)) << "and none wakes the sender";
    for (const Record &r : run.log) {
        if (r.kind == Record::Line) {
            EXPECT_TRUE(r.text.rfind("INFO(main) ", 0) == 0 || r.text.rfind("DEBUG(main) ", 0) == 0 || r.text == SENDER_WAITS)
                << "unexpected line: " << r.text;
        }
    }

    const std::string burst1{'p', '\0', 'p', 'p', 'z', '\n', 'e', '\xff', 'r'};
    walk.step(burst1, {438, 1}, {428, 1}, 4000);
    const std::string burst2{'d', 'r', 'r', '\x01'};
    walk.step(burst2, {fixed::PERIOD_START_MS, 0}, {fixed::PERIOD_START_MS, 0}, 4000);
    ASSERT_NE(std::string::npos, run.next_tick(3000));
    run.pump(200);
    EXPECT_EQ(others + burst1 + burst2, run.received_bytes());
    EXPECT_EQ(1 + run.enabled_ticks(), run.count_events('x')) << "one at once for the enable, one per enabled tick";
    EXPECT_EQ(0u, run.malformed);
    stop(run, 6000);
}

// ---------------------------------------------------------------------------
// Stopping.

// "b" from another writer than the peer, right after a tick: the timer's
// next tick, one period later, ends the program; that last tick still comes
// but no event is begun after it, and no byte written after "b" is taken.
TEST(AlarmStop, FromAnyWriterWhileEnabled)
{
    AlarmRun run;
    QT_START(run.started());
    const long long margin = qt::margin_from_hop(hop_ms(run), fixed::PERIOD_START_MS);
    ASSERT_NE(std::string::npos, run.next_tick(3000));
    run.send("e");
    ASSERT_TRUE(run.until([&] { return run.enabled_ticks() >= 1 && run.count_events('x') >= 2; }, 3000)) << dump(run);
    ASSERT_TRUE(run.until([&] { return run.count_lines(SENDER_WAITS) >= 3; }, 2000));

    const int other = qt::open_fifo_write(run.cmd, 2000);
    ASSERT_GE(other, 0);
    const size_t tick = run.next_tick(3000);
    ASSERT_NE(std::string::npos, tick) << dump(run);
    qt::write_bytes(other, "b");
    run.send("ep");
    close(other);
    QT_ASSERT(ends_within(run, 6000));
    qt::expect_within_bound("from the tick before the stop to the exit", run.exited_at - run.log[tick].at,
                            fixed::PERIOD_START_MS, margin);
    expect_orderly_end(run);

    const size_t taken = run.last_index(Record::Received);
    ASSERT_NE(std::string::npos, taken);
    EXPECT_EQ('b', run.log[taken].byte) << "a byte written after the stop was taken";
    const std::vector<size_t> late = run.ticks_after(taken);
    ASSERT_FALSE(late.empty()) << "the timer ends at the tick after the stop";
    EXPECT_EQ(1, run.log[late.back()].enabled);
    // One for the enable, one for each enabled tick but the last.
    EXPECT_EQ(1 + (run.enabled_ticks() - 1), run.count_events('x')) << "the last tick brings no event\n" << dump(run);
}

struct StopCase {
    const char *name;
    bool fast;               // period 10 first
    std::string before;      // sent, then waited on
    size_t events_before;    // alarm events to wait for before the stop
    std::string with_stop;   // sent together with "b"
};

void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class AlarmStopRace : public testing::TestWithParam<StopCase> {};

// A stop that meets the sender busy with an event must not leave it behind
// at the join of "Output". Repeated, as it is a race.
TEST_P(AlarmStopRace, NoHangAtJoin)
{
    const StopCase c = GetParam();
    for (int rep = 0; rep < 5; rep++) {
        SCOPED_TRACE("rep " + std::to_string(rep));
        AlarmRun run;
        QT_START(run.started());
        if (c.fast) {
            Walk walk{run, {fixed::PERIOD_START_MS, 0}};
            walk.step(repeat('r', 40), {18, 0}, {10, 0}, 4000);
        }
        if (!c.before.empty()) {
            run.send(c.before);
            ASSERT_TRUE(run.until([&] { return run.count_events('x') >= c.events_before; }, 5000)) << dump(run);
        }
        // Bytes after the stop: none may be taken.
        run.send(c.with_stop + "bep");
        QT_ASSERT(ends_within(run, 5000));
        expect_orderly_end(run);
        // Events come only from enables and from ticks before the one that
        // ended the timer; a lost wake-up may make them fewer.
        size_t enables = 0;
        for (char b : run.received_bytes())
            enables += b == 'e';
        const std::vector<size_t> all = run.ticks_after(std::string::npos);
        const size_t last_enabled = !all.empty() && run.log[all.back()].enabled == 1 ? 1 : 0;
        EXPECT_LE(run.count_events('x'), enables + run.enabled_ticks() - last_enabled);
        EXPECT_EQ('b', static_cast<char>(run.log[run.last_index(Record::Received)].byte)) << "a byte after the stop was taken";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlarmStopRace,
    testing::Values(StopCase{"EnabledAtTen", true, "e", 20, ""},
                    StopCase{"BurstWhileSendingAtTen", true, "", 0, "ed"},
                    StopCase{"EnableAndStopTogether", false, "", 0, "e"}),
    [](const testing::TestParamInfo<StopCase> &param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// The peer goes away.

// With alarms on, the next send fails and the program stops in order; the
// failed write does not end the process by a signal. The peer goes shortly
// before a tick, just after a byte that begins a fresh pass of the command
// receiver: the receiver ends within that pass, and the timer at the tick
// after the one whose event could not be sent.
TEST(AlarmPeerGone, EnabledStopsAtNextSend)
{
    AlarmRun run;
    QT_START(run.started());
    const long long hop = hop_ms(run);
    run.send("e");
    QT_ASSERT(events_within(run, 'x', 1, 3000));
    const size_t before = run.next_tick(3000);
    ASSERT_NE(std::string::npos, before) << dump(run);
    run.pump(static_cast<int>(std::max(0LL, run.log[before].at + fixed::PERIOD_START_MS - 150 - qt::now_ms())));
    const size_t n = run.received_bytes().size();
    run.send("z");
    ASSERT_TRUE(run.until([&] { return run.received_bytes().size() > n; }, 3000)) << dump(run);
    const long long pass_begun = run.log[run.last_index(Record::Received)].at;
    run.close_peer();
    QT_ASSERT(ends_within(run, fixed::PERIOD_START_MS + fixed::PIPE_WAIT_MS + 4000));
    expect_orderly_end(run);
    const std::vector<size_t> after = run.ticks_after(before);
    ASSERT_FALSE(after.empty()) << "no tick after the peer went\n" << dump(run);
    const long long failed_at = run.log[after.front()].at;   // its event could not be sent
    qt::expect_within_bound("from the receiver's last pass begun to its end",
                            seen_at(run, "DEBUG(in_pipe_thread) Exit thread") - std::max(pass_begun, failed_at),
                            fixed::PIPE_WAIT_MS, qt::margin_from_hop(hop, fixed::PIPE_WAIT_MS));
    qt::expect_within_bound("from the failed send to the timer's end",
                            seen_at(run, "DEBUG(alarm_thread) Exit thread") - failed_at, fixed::PERIOD_START_MS,
                            qt::margin_from_hop(hop, fixed::PERIOD_START_MS));
}

long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close_paren = all.rfind(')');
    if (close_paren == std::string::npos)
        return -1;
    std::istringstream fields(all.substr(close_paren + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s;)
        f.push_back(s);
    // Fields 14 and 15 of the file, utime and stime; f[0] is field 3.
    return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

// With alarms off nothing fails: the program ticks on, and its readers do
// not spin on the hung-up FIFO.
TEST(AlarmPeerGone, DisabledTicksOnWithoutSpinning)
{
    AlarmRun run;
    QT_START(run.started());
    run.close_peer();
    run.pump(600);
    const long c1 = cpu_ticks(run.child.pid);
    const long long t1 = qt::now_ms();
    const size_t from = run.log.size() - 1;
    run.pump(4000);
    const long c2 = cpu_ticks(run.child.pid);
    const long long t2 = qt::now_ms();
    ASSERT_GE(c1, 0);
    ASSERT_GE(c2, 0);
    EXPECT_FALSE(qt::wait_exit(run.child, 0)) << "still running\n" << dump(run);
    const std::vector<size_t> ticks = run.ticks_after(from);
    EXPECT_GE(ticks.size(), 5u) << dump(run);
    for (size_t i : ticks)
        EXPECT_EQ(qt::tick_line(fixed::PERIOD_START_MS, 0), run.log[i].text + "\n");
    const double cpu_ms = static_cast<double>(c2 - c1) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    EXPECT_LT(cpu_ms, 0.05 * static_cast<double>(t2 - t1)) << "cpu " << cpu_ms << " ms in " << (t2 - t1) << " ms";
    EXPECT_EQ("", run.received_bytes());
}

// ---------------------------------------------------------------------------
// Faults.

std::vector<std::string> shim(const std::string &fault)
{
    return {"LD_PRELOAD=" + qt::fault_shim(), "QOX_FAULT=" + fault};
}

// The start event cannot be written: the program stops in order, silently.
TEST(AlarmFault, FailedStartEventStops)
{
    AlarmRun run(shim("write:1"), "", false);
    ASSERT_GE(run.evt_fd, 0);
    QT_START(run.reaches(std::string(qt::BARRIER_LINE)));
    QT_ASSERT(ends_within(run, 5000));
    expect_orderly_end(run);
    EXPECT_EQ("", run.event_bytes());
    EXPECT_EQ(0u, run.count_lines(SENDER_WAITS)) << "the sender never waited";
    EXPECT_EQ(1u, run.count_lines(BARRIER));
}

// A failed read of a waiting byte counts as no byte; the byte is read on a
// later pass and commands go on working.
TEST(AlarmFault, FailedReadIsNoByte)
{
    AlarmRun run(shim("read:1"), "e");
    QT_START(run.started());
    QT_ASSERT(events_within(run, 'x', 1, 4000));
    EXPECT_EQ("e", run.received_bytes()) << "one received line, for the byte itself";
    Walk walk{run, {fixed::PERIOD_START_MS, 1}, run.log.size() - 1};
    walk.step("p", {fixed::PERIOD_START_MS, 1}, {418, 1}, 4000);
    walk.step("d", {418, 1}, {418, 0}, 4000);
    EXPECT_EQ("epd", run.received_bytes());
    stop(run, 6000);
}

// A program given as a #! script: the shell that runs it reads the script
// before it execs the program, and the read fault must strike only the
// program's FIFO, never that read.
TEST(AlarmFault, FailedReadStrikesTheProgramNotTheShellThatStartsIt)
{
    qt::TempDir dir;
    const std::string script = dir.file("alrm.sh");
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nexec '" << qt::alarm_program() << "' \"$@\"\n";
    }
    ASSERT_EQ(0, chmod(script.c_str(), 0700)) << strerror(errno);
    const std::string real = qt::alarm_program();
    ASSERT_EQ(0, setenv("QOX_ALRM_PROGRAM", script.c_str(), 1));
    AlarmRun run(shim("read:1"), "e");
    setenv("QOX_ALRM_PROGRAM", real.c_str(), 1);
    QT_START(run.started());
    QT_EXPECT(events_within(run, 'x', 1, 4000));
}

}  // namespace
