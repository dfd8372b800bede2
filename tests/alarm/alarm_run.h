// qox-alrm with the test as its peer: it reads the event FIFO, writes the
// command FIFO, and follows the log on standard error record by record (a
// received line carries a raw byte, which may itself be a line feed, so the
// log is not split on line feeds alone). Every record and event byte keeps
// the time the test read it. Used by alarm_test and the order fixtures.
#pragma once

#include "bounds.h"
#include "fixed.h"
#include "harness.h"
#include "logs.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace alarm_rig {

const std::string RECEIVED(qt::RECEIVED_HEAD);
// Records hold lines without their line feed.
const std::string BARRIER(qt::BARRIER_LINE.substr(0, qt::BARRIER_LINE.size() - 1));
const std::string SENDER_WAITS = "DEBUG(out_pipe_thread): error: 0 quit: 0";

struct Record {
    enum Kind { Received, Tick, Line } kind = Line;
    std::string text;          // the line without its line feed
    unsigned char byte = 0;    // Received
    int period = 0;            // Tick
    int enabled = -1;          // Tick
    long long at = 0;          // when the test saw it
};

struct Event {
    char byte;
    long long at;
};

struct State {
    int period;
    int enabled;
};

// One qox-alrm with the test as its peer, in a private directory.
struct AlarmRun {
    qt::TempDir dir;
    std::string cmd, evt;
    qt::Child child;
    int evt_fd = -1;
    int cmd_fd = -1;
    std::string err_text;
    size_t parsed = 0;
    size_t malformed = 0;
    std::vector<Record> log;
    std::vector<Event> events;
    bool err_eof = false;
    bool evt_eof = false;
    long long exited_at = 0;

    // early: bytes written into the command FIFO as soon as it is open.
    // Without writer the test does not open the command FIFO, for a program
    // that may end before a retrying open could meet it.
    explicit AlarmRun(const std::vector<std::string> &env = {}, const std::string &early = "", bool writer = true)
    {
        cmd = dir.fifo("cmd");
        evt = dir.fifo("evt");
        qt::SpawnOptions o;
        o.input = qt::Stdin::DevNull;
        o.env = env;
        child = qt::spawn({qt::alarm_program(), cmd, evt}, o);
        evt_fd = qt::open_fifo_read(evt);
        if (writer)
            cmd_fd = qt::open_fifo_write(cmd, qt::START_QUIET_MS, child);
        if (cmd_fd >= 0 && !early.empty())
            qt::write_bytes(cmd_fd, early);
    }
    AlarmRun(const AlarmRun &) = delete;
    AlarmRun &operator=(const AlarmRun &) = delete;
    ~AlarmRun() { close_peer(); }

    // The peer goes away: both of its FIFO ends close.
    void close_peer()
    {
        if (evt_fd >= 0)
            close(evt_fd);
        if (cmd_fd >= 0)
            close(cmd_fd);
        evt_fd = cmd_fd = -1;
        evt_eof = true;
    }

    void send(const std::string &bytes) { qt::write_bytes(cmd_fd, bytes); }

    void parse(long long at)
    {
        for (;;) {
            const size_t left = err_text.size() - parsed;
            if (left == 0)
                return;
            if (err_text.compare(parsed, std::min(left, RECEIVED.size()), RECEIVED, 0, std::min(left, RECEIVED.size())) == 0) {
                if (left < RECEIVED.size() + 2)
                    return;   // possibly a received line not yet complete
                Record r;
                r.kind = Record::Received;
                r.byte = static_cast<unsigned char>(err_text[parsed + RECEIVED.size()]);
                r.text = err_text.substr(parsed, RECEIVED.size() + 1);
                r.at = at;
                if (err_text[parsed + RECEIVED.size() + 1] == '\n') {
                    log.push_back(r);
                    parsed += RECEIVED.size() + 2;
                    continue;
                }
                malformed++;
            }
            const size_t nl = err_text.find('\n', parsed);
            if (nl == std::string::npos)
                return;
            Record r;
            r.text = err_text.substr(parsed, nl - parsed);
            r.at = at;
            if (qt::parse_tick_line(r.text, &r.period, &r.enabled))
                r.kind = Record::Tick;
            log.push_back(r);
            parsed = nl + 1;
        }
    }

    // Collects log and event bytes for up to ms milliseconds.
    void pump(int ms)
    {
        const long long end = qt::now_ms() + ms;
        for (;;) {
            pollfd fds[2];
            nfds_t n = 0;
            if (!err_eof)
                fds[n++] = {child.err, POLLIN, 0};
            if (!evt_eof && evt_fd >= 0)
                fds[n++] = {evt_fd, POLLIN, 0};
            const long long left = end - qt::now_ms();
            if (n == 0 || left <= 0)
                return;
            if (poll(fds, n, static_cast<int>(left)) <= 0)
                return;
            const long long at = qt::now_ms();
            for (nfds_t i = 0; i < n; i++) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[4096];
                const ssize_t got = read(fds[i].fd, buf, sizeof buf);
                if (fds[i].fd == child.err) {
                    if (got <= 0)
                        err_eof = true;
                    else
                        err_text.append(buf, static_cast<size_t>(got));
                    parse(at);
                } else if (got <= 0) {
                    evt_eof = true;
                } else {
                    for (ssize_t k = 0; k < got; k++)
                        events.push_back({buf[k], at});
                }
            }
        }
    }

    bool until(const std::function<bool()> &done, int timeout_ms)
    {
        const long long end = qt::now_ms() + timeout_ms;
        while (!done()) {
            const long long left = end - qt::now_ms();
            if (left <= 0)
                return false;
            pump(static_cast<int>(std::min(left, 20LL)));
        }
        return true;
    }

    size_t count_lines(const std::string &text) const
    {
        size_t n = 0;
        for (const Record &r : log)
            n += r.kind == Record::Line && r.text == text;
        return n;
    }
    size_t count_events(char byte) const
    {
        size_t n = 0;
        for (const Event &e : events)
            n += e.byte == byte;
        return n;
    }
    std::string event_bytes() const
    {
        std::string s;
        for (const Event &e : events)
            s += e.byte;
        return s;
    }
    std::string received_bytes() const
    {
        std::string s;
        for (const Record &r : log)
            if (r.kind == Record::Received)
                s += static_cast<char>(r.byte);
        return s;
    }
    size_t last_index(Record::Kind kind) const
    {
        for (size_t i = log.size(); i-- > 0;)
            if (log[i].kind == kind)
                return i;
        return std::string::npos;
    }
    std::vector<size_t> ticks_after(size_t index) const
    {
        std::vector<size_t> v;
        for (size_t i = index == std::string::npos ? 0 : index + 1; i < log.size(); i++)
            if (log[i].kind == Record::Tick)
                v.push_back(i);
        return v;
    }
    size_t enabled_ticks() const
    {
        size_t n = 0;
        for (const Record &r : log)
            n += r.kind == Record::Tick && r.enabled == 1;
        return n;
    }

    // The index of the first tick record after index `from` (npos: from the
    // start) that shows period and enabled; npos when none has come.
    size_t tick_showing(int period, int enabled, size_t from = std::string::npos) const
    {
        for (size_t i : ticks_after(from))
            if (log[i].period == period && log[i].enabled == enabled)
                return i;
        return std::string::npos;
    }

    // The text has come on standard error while the program starts (see
    // qt::start_text: an end or a silence cuts the wait short).
    qt::Check reaches(const std::string &text)
    {
        return qt::start_text(
            child, err_text,
            [&](int ms) {
                pump(ms);
                return !err_eof;
            },
            text, "on standard error of qox-alrm");
    }

    // The barrier has been passed and the start event has come; a start
    // that fails says what it sought and what came (QT_START notes it, so
    // that a conformance run stops the area). A program that ends or falls
    // silent is told at once, not after a bound made for a whole run.
    qt::Check started()
    {
        if (evt_fd < 0)
            return qt::failed("the event FIFO open for reading", "no such FIFO");
        if (cmd_fd < 0 && qt::wait_exit(child, 0))
            until([&] { return err_eof; }, 1000);
        const qt::Check opened = qt::opened_by(cmd_fd, child, "qox-alrm's open of its command FIFO for reading",
                                               qt::START_QUIET_MS, err_text);
        if (!opened.ok)
            return opened;
        const qt::Check barrier = reaches(std::string(qt::BARRIER_LINE));
        if (!barrier.ok)
            return barrier;
        if (!until([&] { return !events.empty(); }, 5000))
            return qt::failed("the start event 'i' on the event FIFO within 5000 ms of the barrier line", "nothing");
        return qt::byte_is(events.front().byte, 'i', "first on the event FIFO");
    }

    // Waits for the next tick line; returns its index.
    size_t next_tick(int timeout_ms)
    {
        const size_t from = log.empty() ? std::string::npos : log.size() - 1;
        if (!until([&] { return !ticks_after(from).empty(); }, timeout_ms))
            return std::string::npos;
        return ticks_after(from).front();
    }

    // Waits for the end of the process and of both of its outputs.
    bool ended(int timeout_ms)
    {
        const long long end = qt::now_ms() + timeout_ms;
        while (!qt::wait_exit(child, 0)) {
            if (qt::now_ms() >= end)
                return false;
            pump(20);
        }
        exited_at = qt::now_ms();
        until([&] { return err_eof && evt_eof; }, 2000);
        return true;
    }
};

std::string dump(const AlarmRun &run)
{
    std::string s = run.err_text;
    for (char &c : s)
        if ((c < 32 && c != '\n') || static_cast<unsigned char>(c) >= 127)
            c = '?';
    return s.size() > 6000 ? "..." + s.substr(s.size() - 6000) : s;
}

// What every stop in order leaves: status 0, each worker's exit line once and
// before its join, the joins OK with exit value 0 in table order, last.
void expect_orderly_end(const AlarmRun &run)
{
    ASSERT_TRUE(run.child.reaped);
    QT_EXPECT(qt::status_is(run.child, 0));
    EXPECT_EQ(0u, run.malformed) << dump(run);

    const char *rows[] = {"Alarm", "Input", "Output"};
    const char *bodies[] = {"alarm_thread", "in_pipe_thread", "out_pipe_thread"};
    std::vector<std::string> expected, joins;
    std::vector<size_t> join_at;
    for (const char *row : rows) {
        expected.push_back(std::string("INFO(main) Call join to the thread ") + row);
        expected.push_back(std::string("INFO(main) Joining the thread ") + row + " has been OK - exit value 0");
    }
    for (size_t i = 0; i < run.log.size(); i++) {
        const std::string &t = run.log[i].text;
        if (run.log[i].kind == Record::Line && (t.rfind("INFO(main) Call join", 0) == 0 || t.rfind("INFO(main) Joining", 0) == 0)) {
            joins.push_back(t);
            join_at.push_back(i);
        }
    }
    ASSERT_EQ(expected, joins) << dump(run);
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(expected.back(), run.log.back().text) << "nothing after the last join";
    const std::regex exit_line("DEBUG\\((\\w+)\\) Exit thread (\\d+)");
    for (size_t k = 0; k < 3; k++) {
        const std::string head = std::string("DEBUG(") + bodies[k] + ") Exit thread ";
        size_t count = 0, at = 0;
        for (size_t i = 0; i < run.log.size(); i++) {
            if (run.log[i].kind != Record::Line || run.log[i].text.rfind(head, 0) != 0)
                continue;
            EXPECT_TRUE(std::regex_match(run.log[i].text, exit_line)) << run.log[i].text;
            count++;
            at = i;
        }
        EXPECT_EQ(1u, count) << head << "\n" << dump(run);
        if (count == 1) {
            EXPECT_LT(at, join_at[2 * k + 1]) << head << " after its join";
        }
    }
}

// The known hop for a bound's margin: the slowest of three bytes that
// change nothing ("z"), from the write to its received line.
long long hop_ms(AlarmRun &run)
{
    long long slowest = 0;
    for (int i = 0; i < 3; i++) {
        const size_t n = run.received_bytes().size();
        const long long sent = qt::now_ms();
        run.send("z");
        if (!run.until([&] { return run.received_bytes().size() > n; }, 3000))
            return 3000;
        slowest = std::max(slowest, run.log[run.last_index(Record::Received)].at - sent);
    }
    return slowest;
}

// The time the test saw the log line that begins with head; -1 if none.
long long seen_at(const AlarmRun &run, const std::string &head)
{
    for (const Record &r : run.log)
        if (r.kind == Record::Line && r.text.rfind(head, 0) == 0)
            return r.at;
    return -1;
}

// The end of the process within timeout_ms, its outputs read to their end.
qt::Check ends_within(AlarmRun &run, int timeout_ms)
{
    if (run.ended(timeout_ms))
        return qt::passed();
    return qt::failed("the end of qox-alrm within " + std::to_string(timeout_ms) + " ms",
                      "still running; its last lines " + qt::came_lines(run.err_text));
}

// At least n of byte on the event FIFO within timeout_ms.
qt::Check events_within(AlarmRun &run, char byte, size_t n, int timeout_ms)
{
    if (run.until([&] { return run.count_events(byte) >= n; }, timeout_ms))
        return qt::passed();
    return qt::failed(std::to_string(n) + " of the byte '" + qt::shown(std::string(1, byte)) +
                          "' on the event FIFO within " + std::to_string(timeout_ms) + " ms",
                      run.events.empty() ? "nothing" : "the bytes \"" + qt::shown(run.event_bytes()) + "\"");
}

// The bytes on the event FIFO so far, against those sought.
qt::Check event_bytes_are(const AlarmRun &run, const std::string &want)
{
    return qt::text_is("the bytes on the event FIFO", want, run.event_bytes());
}

// Sends the stop command and expects the program to end in order.
void stop(AlarmRun &run, int timeout_ms)
{
    run.send("b");
    QT_ASSERT(ends_within(run, timeout_ms));
    expect_orderly_end(run);
}

}  // namespace alarm_rig
