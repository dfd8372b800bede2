// qox-alrm's event sender in orders that a plain run meets only by chance,
// forced from outside: a write the fault shim holds for 300 ms after it is
// done (the event has come, so the sender is still inside its send), and a
// wait that /proc shows before the next command goes in.
#include "alarm_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace alarm_rig;

}  // namespace

// "d" and "b" are taken while the sender is inside the send of an alarm
// event, so the stop's broadcast finds nobody waiting and, alarms being off,
// no tick broadcasts again. The sender must see quit before it waits.
TEST(AlarmOrder, StopWithAlarmsOffDuringASendEndsAtOnce)
{
    // Write 1 is the start event, write 2 the alarm event of the "e".
    AlarmRun run({"LD_PRELOAD=" + qt::fault_shim(), "QOX_FAULT=slow_write:2"});
    QT_START(run.started());
    run.send("e");
    ASSERT_TRUE(run.until([&] { return run.events.size() >= 2; }, 5000)) << dump(run);
    run.send("db");
    // The sender is back after 300 ms and the timer within one period of
    // 408 ms; the bound is loose for a loaded machine.
    const bool ended = run.ended(5000);
    if (!ended)
        qt::kill_child(run.child);
    ASSERT_TRUE(ended) << "hangs: the sender waits although quit is set\n" << dump(run);
    expect_orderly_end(run);
    QT_EXPECT(event_bytes_are(run, "ix"));
    EXPECT_EQ("edb", run.received_bytes());
}

// With the period at 2000 ms, "e" right after a tick, and "e" again once the
// sender waits: each brings its event at once, before the next tick line.
TEST(AlarmOrder, EnableWhileEnabledBringsOneMoreEventAtOnce)
{
    AlarmRun run;
    QT_START(run.started());
    run.send(std::string(160, 'p'));
    ASSERT_TRUE(run.until([&] { return run.tick_showing(fixed::PERIOD_MAX_MS, 0) != std::string::npos; }, 5000))
        << dump(run);
    const size_t slow_tick = run.tick_showing(fixed::PERIOD_MAX_MS, 0);

    for (const char *round : {"disabled", "enabled"}) {
        SCOPED_TRACE(std::string("e while ") + round);
        const size_t events_before = run.events.size();
        ASSERT_TRUE(run.until([&] { return run.count_lines(SENDER_WAITS) >= events_before; }, 3000)) << dump(run);
        // Of the four threads only the event sender waits on a futex for long:
        // the timer sleeps, the receiver polls, and main waits in its join.
        ASSERT_TRUE(qt::worker_settles_in_futex_wait(run.child.pid, 3000)) << "the sender never waited";
        run.send("e");
        ASSERT_TRUE(run.until([&] { return run.events.size() > events_before; }, 5000)) << dump(run);
        const size_t next_tick = run.tick_showing(fixed::PERIOD_MAX_MS, 1, slow_tick);
        EXPECT_TRUE(next_tick == std::string::npos || run.events[events_before].at < run.log[next_tick].at)
            << "the event came with the next tick, not at once\n" << dump(run);
    }
    QT_EXPECT(event_bytes_are(run, "ixx"));

    run.send("b");
    QT_ASSERT(ends_within(run, 2000 + 4000));
    expect_orderly_end(run);
}
