// qox-alrm's event sender in orders that a plain run meets only by chance,
// forced from outside: a write the fault shim holds for 300 ms after it is
// done (the event has come, so the sender is still inside its send), and a
// wait that /proc shows before the next command goes in.
#include "harness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string BARRIER = "INFO(main) barrier -- all threads started\n";
const std::string SENDER_WAITS = "DEBUG(out_pipe_thread): error: 0 quit: 0\n";

// One qox-alrm with the test as its peer. Everything that arrives is kept
// with the time the test read it.
struct AlarmPeer {
    qt::TempDir dir;
    qt::Child child;
    int evt = -1;
    int cmd = -1;
    std::string err;
    std::vector<std::pair<size_t, long long>> err_chunks;   // end offset in err, time read
    std::string events;
    std::vector<long long> event_at;

    explicit AlarmPeer(const std::vector<std::string> &env = {})
    {
        const std::string cmd_path = dir.fifo("cmd");
        const std::string evt_path = dir.fifo("evt");
        qt::SpawnOptions o;
        o.input = qt::Stdin::DevNull;
        o.env = env;
        child = qt::spawn({qt::alarm_program(), cmd_path, evt_path}, o);
        evt = qt::open_fifo_read(evt_path);
        cmd = qt::open_fifo_write(cmd_path, 5000);
    }
    AlarmPeer(const AlarmPeer &) = delete;
    AlarmPeer &operator=(const AlarmPeer &) = delete;
    ~AlarmPeer()
    {
        if (evt >= 0)
            close(evt);
        if (cmd >= 0)
            close(cmd);
    }

    void send(const std::string &bytes) { qt::write_bytes(cmd, bytes); }

    // Reads what is there, for up to ms. Standard error is read before the
    // event FIFO, so of two outputs that were both ready the log line is
    // taken first: a line written before an event is never seen after it.
    void pump(int ms)
    {
        pollfd fds[2] = {{child.err, POLLIN, 0}, {evt, POLLIN, 0}};
        if (poll(fds, 2, ms) <= 0)
            return;
        const long long at = qt::now_ms();
        char buf[4096];
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t got = read(child.err, buf, sizeof buf);
            if (got > 0) {
                err.append(buf, static_cast<size_t>(got));
                err_chunks.push_back({err.size(), at});
            }
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t got = read(evt, buf, sizeof buf);
            for (ssize_t i = 0; i < got; i++) {
                events += buf[i];
                event_at.push_back(at);
            }
        }
    }

    template <typename Done>
    bool until(Done done, int timeout_ms)
    {
        const long long end = qt::now_ms() + timeout_ms;
        while (!done()) {
            if (qt::now_ms() >= end)
                return false;
            pump(20);
        }
        return true;
    }

    // When the text that ends at offset `end` of err was read.
    long long err_read_at(size_t end) const
    {
        for (const auto &chunk : err_chunks)
            if (chunk.first >= end)
                return chunk.second;
        return -1;
    }
    // When `line` first came after offset from, or -1 if it has not.
    long long line_at(const std::string &line, size_t from = 0) const
    {
        const size_t at = err.find(line, from);
        return at == std::string::npos ? -1 : err_read_at(at + line.size());
    }

    bool started()
    {
        return evt >= 0 && cmd >= 0 && until([&] { return line_at(BARRIER) >= 0 && !events.empty(); }, 5000);
    }

    bool ended(int timeout_ms)
    {
        return until([&] { return qt::wait_exit(child, 0); }, timeout_ms);
    }
};

// Of the four threads only the event sender waits on a futex for long: the
// timer sleeps, the receiver polls, and main, the task whose id is the
// process id, waits in its join.
bool sender_in_wait(pid_t pid)
{
    for (const std::string &task : qt::entries_of("/proc/" + std::to_string(pid) + "/task")) {
        if (task == std::to_string(pid))
            continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + task + "/syscall");
        long call = -1;
        if (in >> call && call == SYS_futex)
            return true;
    }
    return false;
}

bool sender_settles_in_wait(pid_t pid, int timeout_ms)
{
    const long long end = qt::now_ms() + timeout_ms;
    while (qt::now_ms() < end) {
        if (sender_in_wait(pid)) {
            qt::sleep_ms(20);
            if (sender_in_wait(pid))
                return true;
        }
        qt::sleep_ms(5);
    }
    return false;
}

void expect_orderly_end(const AlarmPeer &run)
{
    ASSERT_TRUE(WIFEXITED(run.child.status)) << "wait status " << run.child.status;
    EXPECT_EQ(0, WEXITSTATUS(run.child.status));
    for (const char *row : {"Alarm", "Input", "Output"})
        EXPECT_NE(std::string::npos,
                  run.err.find(std::string("INFO(main) Joining the thread ") + row + " has been OK - exit value 0\n"))
            << row << "\n" << run.err;
}

}  // namespace

// "d" and "b" are taken while the sender is inside the send of an alarm
// event, so the stop's broadcast finds nobody waiting and, alarms being off,
// no tick broadcasts again. The sender must see quit before it waits.
TEST(AlarmOrder, StopWithAlarmsOffDuringASendEndsAtOnce)
{
    // Write 1 is the start event, write 2 the alarm event of the "e".
    AlarmPeer run({"LD_PRELOAD=" + qt::fault_shim(), "QOX_FAULT=slow_write:2"});
    ASSERT_TRUE(run.started()) << run.err;
    run.send("e");
    ASSERT_TRUE(run.until([&] { return run.events.size() >= 2; }, 5000)) << run.err;
    run.send("db");
    // The sender is back after 300 ms and the timer within one period of
    // 408 ms; the bound is loose for a loaded machine.
    const bool ended = run.ended(5000);
    if (!ended)
        qt::kill_child(run.child);
    ASSERT_TRUE(ended) << "hangs: the sender waits although quit is set\n" << run.err;
    expect_orderly_end(run);
    EXPECT_EQ("ix", run.events);
    EXPECT_NE(std::string::npos, run.err.find("INFO(in_pipe_thread): received: b\n"));
}

// With the period at 2000 ms, "e" right after a tick, and "e" again once the
// sender waits: each brings its event at once, before the next tick line.
TEST(AlarmOrder, EnableWhileEnabledBringsOneMoreEventAtOnce)
{
    AlarmPeer run;
    ASSERT_TRUE(run.started()) << run.err;
    run.send(std::string(160, 'p'));
    const std::string slow_tick = "INFO(alarm_thread): period: 2000 enabled: 0\n";
    ASSERT_TRUE(run.until([&] { return run.line_at(slow_tick) >= 0; }, 5000)) << run.err;
    const size_t after_tick = run.err.find(slow_tick) + slow_tick.size();
    const std::string next_tick = "INFO(alarm_thread): period: 2000 enabled: 1\n";

    for (const char *round : {"disabled", "enabled"}) {
        SCOPED_TRACE(std::string("e while ") + round);
        const size_t events_before = run.events.size();
        ASSERT_TRUE(run.until([&] { return qt::count_of(run.err, SENDER_WAITS) >= events_before; }, 3000)) << run.err;
        ASSERT_TRUE(sender_settles_in_wait(run.child.pid, 3000)) << "the sender never waited";
        run.send("e");
        ASSERT_TRUE(run.until([&] { return run.events.size() > events_before; }, 5000)) << run.err;
        const long long tick_at = run.line_at(next_tick, after_tick);
        EXPECT_TRUE(tick_at < 0 || run.event_at[events_before] < tick_at)
            << "the event came with the next tick, not at once\n" << run.err;
    }
    EXPECT_EQ("ixx", run.events);

    run.send("b");
    ASSERT_TRUE(run.ended(2000 + 4000)) << run.err;
    expect_orderly_end(run);
}
