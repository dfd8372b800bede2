// The frame both programs share, seen from outside: paths, the meeting at the
// opens, start-up and shutdown lines, and the failure paths reached through
// the fault shim. qox-ctrl runs with standard input at end of file (it then
// quits on its own) or on a pty where the terminal matters.
#include "bounds.h"
#include "harness.h"
#include "logs.h"
#include "terminal.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

struct Program {
    std::string label;
    std::string name;                  // "qox-alrm" or "qox-ctrl", for messages
    std::string path;
    std::string default_read;
    std::string default_write;
    std::vector<std::string> rows;     // display names, table order
    std::vector<std::string> bodies;   // function names in the exit lines, same order
    bool control;
};

Program alarm_prog()
{
    return {"Alarm", "qox-alrm", qt::alarm_program(), "/tmp/qox-alrm.in", "/tmp/qox-ctrl.in",
            {"Alarm", "Input", "Output"}, {"alarm_thread", "in_pipe_thread", "out_pipe_thread"}, false};
}

Program control_prog()
{
    return {"Control", "qox-ctrl", qt::control_program(), "/tmp/qox-ctrl.in", "/tmp/qox-alrm.in",
            {"Input", "Keyboad", "Output"}, {"in_pipe_thread", "keyboard_thread", "output_thread"}, true};
}

std::vector<Program> both_programs() { return {alarm_prog(), control_prog()}; }

void PrintTo(const Program &p, std::ostream *os) { *os << p.label; }

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string open_text(const std::string &r, const std::string &w)
{
    return "DEBUG(main) io_open_read(" + r + ") ... done\nDEBUG(main) io_open_write(" + w + ")done\n";
}

std::string no_fifo_text(const std::string &r, const std::string &w, const std::string &missing)
{
    return open_text(r, w) + "ERROR(main) Cannot open named pipe port " + missing + "\n";
}

std::string waiting_text(const std::string &r, const std::string &w)
{
    return "DEBUG(main) io_open_read(" + r + ") ... done\nDEBUG(main) io_open_write(" + w + ")";
}

qt::SpawnOptions options(std::vector<std::string> env = {})
{
    qt::SpawnOptions o;
    o.input = qt::Stdin::DevNull;
    o.env = std::move(env);
    return o;
}

std::vector<std::string> shim_env(const std::string &fault)
{
    return {"LD_PRELOAD=" + qt::fault_shim(), "QOX_FAULT=" + fault};
}

qt::Child start(const Program &p, const std::vector<std::string> &args, const qt::SpawnOptions &o = options())
{
    std::vector<std::string> argv{p.path};
    argv.insert(argv.end(), args.begin(), args.end());
    return qt::spawn(argv, o);
}

using qt::exit_status;

// The other end of a program's FIFO pair, opened as a peer program would:
// its read end (the program's write FIFO) first, then its write end.
using Peer = qt::PeerEnds;

// Runs a program whose opens have passed to its end: qox-alrm gets the stop
// command after its start event; qox-ctrl quits at the end of its input, or
// on "q" when on a pty, and sends the stop command. Nothing else comes
// before end of file.
void finish_run(const Program &p, Peer &peer, qt::Child &child, qt::Stream &err)
{
    QT_START(qt::start_line(child, err, std::string(qt::BARRIER_LINE), "on standard error of " + p.name));
    if (p.control && child.pty >= 0)
        qt::write_bytes(child.pty, "q");
    if (p.control) {
        QT_EXPECT(qt::byte_within(peer.in, 'b', 5000, "on the command FIFO"));
    } else {
        QT_EXPECT(qt::byte_within(peer.in, 'i', 5000, "on the event FIFO"));
        qt::write_bytes(peer.out, "b");
    }
    const qt::Check end = qt::exit_within(child, 10000, 0);
    err.drain(child.reaped ? 2000 : 0);
    QT_ASSERT(end);
    const int late = qt::read_byte(peer.in, 1000);
    EXPECT_EQ(-1, late) << "a byte after the last one: " << qt::byte_text(late);
}

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// One past the last line that main wrote.
size_t main_lines_end(const std::vector<std::string> &lines)
{
    size_t end = 0;
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find("(main)") != std::string::npos)
            end = i + 1;
    return end;
}

// The log of one whole run after its open stage: creation lines in table
// order, the barrier line, every worker's exit line before its own join, and
// the join lines in table order last. failed_join is the row whose join the
// shim made fail (-1: none).
void expect_orderly_log(const Program &p, const std::string &text, const std::string &opened, int failed_join = -1)
{
    ASSERT_TRUE(starts_with(text, opened)) << text;
    const std::vector<std::string> lines = qt::lines_of(text.substr(opened.size()));
    ASSERT_GE(lines.size(), 3u) << text;
    for (size_t k = 0; k < 3; k++)
        EXPECT_EQ("INFO(main) Create thread '" + p.rows[k] + "' OK", lines[k]);

    std::vector<std::string> expected_joins, joins;
    std::vector<size_t> join_at;
    for (size_t k = 0; k < 3; k++) {
        expected_joins.push_back("INFO(main) Call join to the thread " + p.rows[k]);
        expected_joins.push_back("INFO(main) Joining the thread " + p.rows[k] + " has been " +
                                 (static_cast<int>(k) == failed_join ? "FAIL - exit value -1" : "OK - exit value 0"));
    }
    size_t barrier_lines = 0, barrier_at = 0, main_lines = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].find("(main)") != std::string::npos)
            main_lines++;
        if (lines[i] == "INFO(main) barrier -- all threads started") {
            barrier_lines++;
            barrier_at = i;
        }
        if (starts_with(lines[i], "INFO(main) Call join") || starts_with(lines[i], "INFO(main) Joining")) {
            joins.push_back(lines[i]);
            join_at.push_back(i);
        }
    }
    EXPECT_EQ(1u, barrier_lines) << text;
    ASSERT_EQ(expected_joins, joins) << text;
    EXPECT_GT(barrier_at, 2u);
    EXPECT_LT(barrier_at, join_at[0]);
    EXPECT_EQ(3u + 1u + 6u, main_lines) << "main wrote other lines:\n" << text;
    // A thread whose join failed may still write after main's last line.
    if (failed_join < 0) {
        EXPECT_EQ(expected_joins.back(), lines.back()) << "nothing is written after the last join";
    }
    EXPECT_EQ(join_at.back() + 1, main_lines_end(lines)) << "main writes nothing after its last join";

    const std::regex exit_line("DEBUG\\((\\w+)\\) Exit thread (\\d+)");
    std::set<std::string> ids;
    for (size_t k = 0; k < 3; k++) {
        const std::string head = "DEBUG(" + p.bodies[k] + ") Exit thread ";
        size_t count = 0, at = 0;
        for (size_t i = 0; i < lines.size(); i++) {
            if (!starts_with(lines[i], head))
                continue;
            std::smatch m;
            EXPECT_TRUE(std::regex_match(lines[i], m, exit_line)) << "not a decimal thread id: " << lines[i];
            count++;
            at = i;
            if (m.size() == 3)
                ids.insert(m[2]);
        }
        if (static_cast<int>(k) == failed_join) {
            // Not joined: it may still be on its way out when main returns.
            EXPECT_LE(count, 1u) << head;
            continue;
        }
        EXPECT_EQ(1u, count) << head << "\n" << text;
        if (count == 1) {
            EXPECT_GT(at, 2u) << head << " before the creation lines";
            EXPECT_LT(at, join_at[2 * k + 1]) << head << " after its join";
        }
    }
    // All three were alive together at the barrier, so their ids differ.
    if (failed_join < 0) {
        EXPECT_EQ(3u, ids.size()) << text;
    }
}

std::string name_of(const testing::TestParamInfo<Program> &info) { return info.param.label; }

// ---------------------------------------------------------------------------
// Paths from the command line.

class FramePaths : public testing::TestWithParam<Program> {};

// Without arguments the defaults are named. They must not be created here;
// if they exist on this machine the program may wait in an open, so only the
// lines that came are checked.
TEST_P(FramePaths, ZeroArgumentsNameTheDefaults)
{
    const Program p = GetParam();
    const bool present = exists(p.default_read) || exists(p.default_write);
    qt::Child child = start(p, {});
    qt::Stream err(child.err);
    const bool ended = qt::wait_exit(child, 3000);
    if (!ended)
        qt::kill_child(child);
    err.drain(ended ? 1000 : 300);
    const std::string full = no_fifo_text(p.default_read, p.default_write, p.default_read);
    if (!present) {
        ASSERT_TRUE(ended);
        EXPECT_EQ(full, err.text);
        EXPECT_EQ(100, exit_status(child));
        return;
    }
    const std::string opening = waiting_text(p.default_read, p.default_write);
    const std::string head = "DEBUG(main) io_open_read(" + p.default_read + ") ... ";
    ASSERT_TRUE(starts_with(err.text, head)) << err.text;
    const size_t n = std::min(err.text.size(), opening.size());
    if (err.text.find("io_open_write(") != std::string::npos) {
        EXPECT_EQ(opening.substr(0, n), err.text.substr(0, n)) << err.text;
    }
}

// One argument is the read path; the write path stays the default.
TEST_P(FramePaths, OneArgumentIsTheReadPath)
{
    const Program p = GetParam();
    qt::TempDir dir;
    const std::string r = dir.fifo("in");
    const bool present = exists(p.default_write);
    qt::Child child = start(p, {r});
    qt::Stream err(child.err);
    const bool ended = qt::wait_exit(child, 3000);
    if (!ended)
        qt::kill_child(child);
    err.drain(ended ? 1000 : 300);
    if (!present) {
        ASSERT_TRUE(ended);
        EXPECT_EQ(no_fifo_text(r, p.default_write, p.default_write), err.text);
        EXPECT_EQ(100, exit_status(child));
        return;
    }
    EXPECT_TRUE(starts_with(err.text, waiting_text(r, p.default_write))) << err.text;
}

struct PathCase {
    const char *label;
    bool read_present;
    bool write_present;
    bool extra;            // further arguments after the two paths
};

// Missing FIFOs end the program with status 100 and one error line, which
// names the read path when both are missing; further arguments count for
// nothing (the third here is a real FIFO that nobody reads).
TEST_P(FramePaths, MissingFifosEndWithStatus100)
{
    const Program p = GetParam();
    const PathCase cases[] = {
        {"both missing", false, false, false},
        {"write missing", true, false, false},
        {"both missing, more arguments", false, false, true},
        {"write missing, more arguments", true, false, true},
    };
    for (const PathCase &c : cases) {
        SCOPED_TRACE(c.label);
        qt::TempDir dir;
        const std::string r = c.read_present ? dir.fifo("in") : dir.file("in");
        const std::string w = c.write_present ? dir.fifo("out") : dir.file("out");
        std::vector<std::string> args{r, w};
        if (c.extra) {
            args.push_back(dir.fifo("third"));
            args.push_back("fourth");
        }
        qt::Child child = start(p, args);
        qt::Stream err(child.err);
        const qt::Check end = qt::exit_within(child, 5000, 100);
        err.drain(child.reaped ? 1000 : 0);
        QT_EXPECT(qt::text_is("on standard error", no_fifo_text(r, w, c.read_present ? w : r), err.text));
        QT_EXPECT(end);
        EXPECT_FALSE(exists(c.read_present ? w : r)) << "nothing is created";
    }
}

// The write open waits for a reader of the write FIFO even though the read
// open failed; the error line comes only once the test has opened it.
TEST_P(FramePaths, ReadMissingWaitsInWriteOpenFirst)
{
    const Program p = GetParam();
    qt::TempDir dir;
    const std::string r = dir.file("in");
    const std::string w = dir.fifo("out");
    qt::Child child = start(p, {r, w});
    qt::Stream err(child.err);
    QT_ASSERT(qt::start_line(child, err, waiting_text(r, w), "on standard error of " + p.name));
    err.drain(600);
    QT_EXPECT(qt::text_is("on standard error while the write open waits, without its done", waiting_text(r, w),
                          err.text));
    EXPECT_FALSE(qt::wait_exit(child, 0)) << "ended while no reader had opened its write FIFO";

    const int reader = qt::open_fifo_read(w);
    ASSERT_GE(reader, 0);
    const qt::Check end = qt::exit_within(child, 5000, 100);
    err.drain(child.reaped ? 1000 : 0);
    close(reader);
    QT_EXPECT(qt::text_is("on standard error", no_fifo_text(r, w, r), err.text));
    QT_EXPECT(end);
    EXPECT_FALSE(exists(r));
}

INSTANTIATE_TEST_SUITE_P(Programs, FramePaths, testing::ValuesIn(both_programs()), name_of);

// ---------------------------------------------------------------------------
// The meeting at the opens, in either start order, and one whole run.

struct StartCase {
    Program program;
    bool program_first;
};

void PrintTo(const StartCase &c, std::ostream *os) { *os << c.program.label << (c.program_first ? " first" : " second"); }

class FrameStart : public testing::TestWithParam<StartCase> {};

TEST_P(FrameStart, PassesOpensAndRunsInOrder)
{
    const StartCase c = GetParam();
    const Program &p = c.program;
    qt::TempDir dir;
    const std::string r = dir.fifo("in");
    const std::string w = dir.fifo("out");
    Peer peer;
    if (!c.program_first) {
        peer.in = qt::open_fifo_read(w);
        ASSERT_GE(peer.in, 0);
        qt::sleep_ms(300);
    }
    // qox-ctrl on a pty waits for its "q", so that a peer that opens its
    // write end last still finds it there.
    qt::SpawnOptions o = options();
    if (p.control)
        o.input = qt::Stdin::Pty;
    qt::Child child = start(p, {r, w}, o);
    qt::Stream err(child.err);
    if (c.program_first) {
        QT_START(qt::start_line(child, err, waiting_text(r, w), "on standard error of " + p.name));
        err.drain(300);
        QT_EXPECT(qt::text_is("on standard error while it waits for its peer", waiting_text(r, w), err.text));
        EXPECT_FALSE(qt::wait_exit(child, 0)) << "ended while no peer had opened its write FIFO";
        peer.in = qt::open_fifo_read(w);
        ASSERT_GE(peer.in, 0);
    }
    peer.out = qt::open_fifo_write(r, qt::START_QUIET_MS, child);
    if (peer.out < 0)
        err.drain(qt::wait_exit(child, 0) ? 1000 : 0);
    QT_START(qt::opened_by(peer.out, child, p.name + "'s open of its read FIFO", qt::START_QUIET_MS, err.text));
    finish_run(p, peer, child, err);
    expect_orderly_log(p, err.text, open_text(r, w));
}

std::vector<StartCase> start_cases()
{
    std::vector<StartCase> v;
    for (const Program &p : both_programs())
        for (bool first : {true, false})
            v.push_back({p, first});
    return v;
}

std::string start_name(const testing::TestParamInfo<StartCase> &param_info)
{
    return param_info.param.program.label + (param_info.param.program_first ? "First" : "PeerFirst");
}

INSTANTIATE_TEST_SUITE_P(Orders, FrameStart, testing::ValuesIn(start_cases()), start_name);

// ---------------------------------------------------------------------------
// Failures reached through the fault shim.

struct FaultRun {
    qt::TempDir dir;
    std::string r, w;
    Peer peer;
    qt::Child child;
    std::string err_text;

    // Starts the program with the fault and plays the peer. The write end is
    // opened only where the test sends: a program that ends at once would
    // leave the retrying open without a reader.
    FaultRun(const Program &p, const std::string &fault, bool writer, qt::SpawnOptions o = options())
    {
        r = dir.fifo("in");
        w = dir.fifo("out");
        peer.in = qt::open_fifo_read(w);
        const std::vector<std::string> fault_env = shim_env(fault);
        o.env.insert(o.env.end(), fault_env.begin(), fault_env.end());
        child = start(p, {r, w}, o);
        if (writer)
            peer.out = qt::open_fifo_write(r, qt::START_QUIET_MS, child);
    }
};

struct AssertCase {
    const char *fault;
    const char *expression;
    const char *function;   // what the report's function must contain; "" where any will do
    const char *file;       // what its file must contain; "" where any will do
};

// main's two checks (named by their expression text only) and the
// barrier's, which also name their function and source file.
const AssertCase ASSERT_CASES[] = {
    {"mutex_init:1", "pthread_mutex_init(&mtx, NULL) == 0", "", ""},
    {"cond_init:1", "pthread_cond_init(&cond, NULL) == 0", "", ""},
    {"mutex_init:2", "pthread_mutex_init(&b.mtx, NULL) == 0", "barrier_init", "thread_barrier"},
    {"cond_init:2", "pthread_cond_init(&b.cond, NULL) == 0", "barrier_init", "thread_barrier"},
};

// The standard assertion report, split up: "[program: ]FILE:LINE: FUNCTION:
// Assertion `EXPRESSION' failed."
struct AssertReport {
    std::string file, function, expression;
    int line = 0;
};

bool parse_assert_report(const std::string &text, AssertReport *r)
{
    static const std::regex form("^(?:.*?: )?([^:]+):([1-9][0-9]*): (.+): Assertion [`'](.+)' failed\\.$");
    std::smatch m;
    if (!std::regex_match(text, m, form))
        return false;
    r->file = m[1];
    r->line = std::stoi(m[2]);
    r->function = m[3];
    r->expression = m[4];
    return true;
}

// Runs the program with one initialisation failed; *report becomes its
// report, the line after the two open lines, and stays empty when the run
// went otherwise (the case has then failed). The first run of a case is its
// start: a program that never reaches its opens fails there.
void run_to_assertion(const Program &p, const AssertCase &c, bool first, std::string *report)
{
    FaultRun run(p, c.fault, false);
    qt::Stream err(run.child.err);
    const qt::Check opened = qt::start_line(run.child, err, open_text(run.r, run.w), "on standard error of " + p.name);
    if (first)
        QT_START(opened);
    QT_ASSERT(opened);
    const bool ended = qt::wait_exit(run.child, 5000);
    err.drain(ended ? 1000 : 0);
    if (!ended || !WIFSIGNALED(run.child.status) || WTERMSIG(run.child.status) != SIGABRT)
        QT_ASSERT(qt::failed("the end by signal " + std::to_string(SIGABRT) + " (SIGABRT) within 5000 ms",
                             ended ? qt::status_text(run.child.status) : "still running after 5000 ms"));
    const std::vector<std::string> lines = qt::lines_of(err.text);
    if (lines.size() != 3 || lines[0] + "\n" + lines[1] + "\n" != open_text(run.r, run.w))
        QT_ASSERT(qt::text_is("on standard error: the two open lines, then the report",
                              open_text(run.r, run.w) + "<the report>\n", err.text));
    EXPECT_EQ(-1, qt::read_byte(run.peer.in, 500)) << "no worker ran";
    *report = lines[2];
}

class FrameAssert : public testing::TestWithParam<Program> {};

// A mutex or condition variable that cannot be initialised ends the process
// with the standard assertion report, before any worker exists: a file, a
// line, a function and the check's expression.
TEST_P(FrameAssert, FailedInitAborts)
{
    const Program p = GetParam();
    bool first = true;
    for (const AssertCase &c : ASSERT_CASES) {
        SCOPED_TRACE(c.fault);
        std::string report;
        run_to_assertion(p, c, first, &report);
        if (HasFatalFailure())
            return;
        first = false;
        AssertReport r;
        const std::string sought = std::string("the assertion report \"FILE:LINE: FUNCTION: Assertion `") +
                                   c.expression + "' failed.\"";
        if (!parse_assert_report(report, &r)) {
            QT_EXPECT(qt::failed(sought, "\"" + qt::shown(report) + "\""));
            continue;
        }
        if (r.expression != c.expression) {
            QT_EXPECT(qt::failed(sought, "the expression \"" + r.expression + "\" in \"" + report + "\""));
        }
        EXPECT_NE(std::string::npos, r.function.find(c.function)) << report;
        EXPECT_NE(std::string::npos, r.file.find(c.file)) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, FrameAssert, testing::ValuesIn(both_programs()), name_of);

// ---------------------------------------------------------------------------
// The barrier, in an order forced through the fault shim: the third thread's
// creation is held back (hold_create:3) while the first two workers have
// something to act on, qox-alrm a command in its FIFO, qox-ctrl a key on its
// terminal and an event byte in its FIFO. Every worker begins with
// barrier_wait and main arrives only after its third creation line, so
// nothing of a worker may show before "Create thread 'Output'": no line but
// main's, no byte taken from a FIFO and none written to one.

class FrameBarrier : public testing::TestWithParam<Program> {};

TEST_P(FrameBarrier, NoWorkerActsBeforeTheLastCreation)
{
    const Program p = GetParam();
    qt::TempDir dir;
    const std::string r = dir.fifo("in");
    const std::string w = dir.fifo("out");
    Peer peer;
    peer.in = qt::open_fifo_read(w);
    peer.open_writer_early(r);
    ASSERT_GE(peer.in, 0);
    ASSERT_GE(peer.out, 0);
    qt::SpawnOptions o = options(shim_env("hold_create:3"));
    if (p.control)
        o.input = qt::Stdin::Pty;
    qt::Child child = start(p, {r, w}, o);
    qt::Stream err(child.err);
    const std::string second = "INFO(main) Create thread '" + p.rows[1] + "' OK\n";
    const std::string third = "INFO(main) Create thread '" + p.rows[2] + "' ";
    QT_START(qt::start_line(child, err, second, "on standard error of " + p.name));

    const long long put_at = qt::now_ms();
    const bool put_in_hold = err.text.find(third) == std::string::npos;
    if (p.control) {
        qt::write_bytes(child.pty, "e");
        qt::write_bytes(peer.out, "z");
    } else {
        qt::write_bytes(peer.out, "e");
    }
    // The FIFOs are looked at before standard error is read: what shows
    // there came before the third line whenever the read brings no such line.
    const std::string held = p.control ? "the key 'e'" : "the command 'e'";
    std::string acted;
    long long third_at = 0;
    const long long end = put_at + qt::FAULT_HOLD_MS + qt::START_QUIET_MS;
    while (third_at == 0 && qt::now_ms() < end && !qt::wait_exit(child, 0)) {
        std::string sign;
        if (qt::unread_bytes(peer.in) > 0)
            sign = p.control ? "a byte written to the command FIFO" : "a byte written to the event FIFO";
        else if (qt::unread_bytes(peer.out) == 0)
            sign = p.control ? "the event byte 'z' taken from its FIFO" : "the command 'e' taken from its FIFO";
        err.pump(20);
        if (err.text.find(third) != std::string::npos)
            third_at = qt::now_ms();
        else if (acted.empty())
            acted = sign;
    }
    const std::string sought_third = "\"" + third + "OK\" on standard error of " + p.name;
    if (third_at == 0)
        QT_ASSERT(qt::failed(sought_third + " within " + std::to_string(end - put_at) + " ms of " + held,
                             child.reaped ? "the end (" + qt::status_text(child.status) + ") after " + qt::came_lines(err.text)
                                          : qt::came_lines(err.text)));
    const std::string before = err.text.substr(0, err.text.find(third));
    std::string worker_lines;
    for (const std::string &line : qt::lines_of(before))
        if (line.find("(main)") == std::string::npos)
            worker_lines += line + "\n";
    if (!acted.empty() || !worker_lines.empty())
        QT_EXPECT(qt::failed("no sign of a worker before " + sought_third + ", " + held + " waiting",
                             !worker_lines.empty() ? "the lines \"" + qt::shown(worker_lines) + "\" before it" : acted + " before it"));
    if (!put_in_hold || third_at - put_at < qt::FAULT_HOLD_MS / 3) {
        const std::string why = held + " waited only " + std::to_string(third_at - put_at) +
                                " ms of the held creation (the machine was slow to put it in)";
        qt::conform_note("unjudged", why);
        std::cout << "unjudged: " << why << "\n";
    }

    // After the barrier what waited is taken.
    QT_ASSERT(qt::line_within(err, std::string(qt::BARRIER_LINE), 5000, "on standard error of " + p.name));
    if (p.control) {
        QT_EXPECT(qt::byte_within(peer.in, 'e', 5000, "on the command FIFO"));
        QT_EXPECT(qt::line_within(err, std::string(qt::WARN_LINE), 5000, "on standard error of qox-ctrl"));
        qt::write_bytes(child.pty, "q");
        QT_EXPECT(qt::byte_within(peer.in, 'b', 5000, "on the command FIFO"));
    } else {
        QT_EXPECT(qt::line_within(err, qt::received_line('e'), 5000, "on standard error of qox-alrm"));
        QT_EXPECT(qt::byte_within(peer.in, 'i', 5000, "first on the event FIFO"));
        QT_EXPECT(qt::byte_within(peer.in, 'x', 5000, "on the event FIFO, for the enable command"));
        qt::write_bytes(peer.out, "b");
    }
    QT_EXPECT(qt::exit_within(child, 10000, 0));
}

INSTANTIATE_TEST_SUITE_P(Programs, FrameBarrier, testing::ValuesIn(both_programs()), name_of);

using qt::fresh_pty_settings;

void expect_same_terminal(const termios &want, int pty)
{
    EXPECT_EQ("", qt::settings_diff(want, qt::slave_settings(pty)));
}

// One row of a program's thread table that cannot be created.
struct CreateCase {
    Program program;
    int row;   // 0..2, table order
};

void PrintTo(const CreateCase &c, std::ostream *os) { *os << c.program.label << " " << c.program.rows[size_t(c.row)]; }

std::vector<CreateCase> create_cases()
{
    std::vector<CreateCase> v;
    for (const Program &p : both_programs())
        for (int row = 0; row < 3; row++)
            v.push_back({p, row});
    return v;
}

class FrameCreateFailure : public testing::TestWithParam<CreateCase> {};

// A row that cannot be created: its FAIL line, the other rows still tried,
// then the ERROR line and status 101 without waiting at the barrier, so no
// worker writes a byte. qox-ctrl runs on a pty and must leave it as it
// found it.
TEST_P(FrameCreateFailure, EndsWith101)
{
    const Program &p = GetParam().program;
    const int row = GetParam().row;
    const termios cooked = fresh_pty_settings();
    qt::SpawnOptions o = options();
    if (p.control) {
        o.input = qt::Stdin::Pty;
        o.stdout_to_pty = true;
        o.pty_settings = &cooked;
    }
    FaultRun run(p, "create:" + std::to_string(row + 1), false, o);
    qt::Stream err(run.child.err);
    ASSERT_TRUE(qt::wait_exit(run.child, 5000)) << "hangs: " << err.text;
    err.drain(1000);
    std::string want = open_text(run.r, run.w);
    for (int k = 0; k < 3; k++)
        want += "INFO(main) Create thread '" + p.rows[static_cast<size_t>(k)] + "' " + (k == row ? "FAIL" : "OK") + "\n";
    want += "ERROR(main) Cannot start all threads, exit program\n";
    EXPECT_EQ(want, err.text);
    EXPECT_EQ(101, exit_status(run.child)) << qt::status_text(run.child.status);
    EXPECT_EQ(-1, qt::read_byte(run.peer.in, 1000)) << "no worker passed the barrier";
    if (p.control)
        expect_same_terminal(cooked, run.child.pty);
}

INSTANTIATE_TEST_SUITE_P(Rows, FrameCreateFailure, testing::ValuesIn(create_cases()),
                         [](const testing::TestParamInfo<CreateCase> &row) {
                             return row.param.program.label + row.param.program.rows[size_t(row.param.row)];
                         });

class FrameJoinFailure : public testing::TestWithParam<Program> {};

// A failed join shows FAIL and -1; the other rows are joined as usual and
// the exit status stays 0.
TEST_P(FrameJoinFailure, ShowsFailAndMinusOne)
{
    const Program p = GetParam();
    for (int row = 0; row < 3; row++) {
        SCOPED_TRACE("row " + p.rows[static_cast<size_t>(row)]);
        // The failed join leaves its thread unjoined on purpose; under
        // ThreadSanitizer that alone is reported as a thread leak.
        qt::SpawnOptions o = options();
        o.env.push_back("TSAN_OPTIONS=halt_on_error=1 report_thread_leaks=0");
        FaultRun run(p, "join:" + std::to_string(row + 1), !p.control, o);
        ASSERT_TRUE(p.control || run.peer.out >= 0);
        qt::Stream err(run.child.err);
        finish_run(p, run.peer, run.child, err);
        expect_orderly_log(p, err.text, open_text(run.r, run.w), row);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, FrameJoinFailure, testing::ValuesIn(both_programs()), name_of);

// The report of a failed F_SETFL: the source file of the pipe I/O module
// (by whatever path the build gave it), a line, and the errno.
const std::regex SETFL_REPORT("Error in io_open\\(\\), file ([^\n]*?), line: ([1-9][0-9]*), errno ([0-9]+)\n");

bool names_the_pipe_io_source(const std::string &file)
{
    const std::string base = file.substr(file.rfind('/') + 1);
    return base.compare(0, 15, "tav_io_nonblock") == 0 && (base.size() == 15 || base[15] == '.');
}

class FrameSetfl : public testing::TestWithParam<Program> {};

// A failed F_SETFL on either open gives the one report, inside that open's
// log text, and the program runs on as usual.
TEST_P(FrameSetfl, ReportsAndRunsOn)
{
    const Program p = GetParam();
    for (int which = 1; which <= 2; which++) {
        SCOPED_TRACE(which == 1 ? "read open" : "write open");
        FaultRun run(p, "fcntl_setfl:" + std::to_string(which), !p.control);
        ASSERT_TRUE(p.control || run.peer.out >= 0);
        qt::Stream err(run.child.err);
        if (!p.control) {
            QT_START(qt::start_line(run.child, err, std::string(qt::BARRIER_LINE), "on standard error of qox-alrm"));
            // The command FIFO, non-blocking or not, still carries commands.
            QT_ASSERT(qt::byte_within(run.peer.in, 'i', 5000, "on the event FIFO"));
            qt::write_bytes(run.peer.out, "e");
            QT_EXPECT(qt::byte_within(run.peer.in, 'x', 3000, "on the event FIFO"));
            qt::write_bytes(run.peer.out, "d");
            QT_ASSERT(qt::line_within(err, "INFO(in_pipe_thread): received: d\n", 3000, "on standard error"));
            qt::write_bytes(run.peer.out, "b");
            const qt::Check end = qt::exit_within(run.child, 10000, 0);
            err.drain(run.child.reaped ? 1000 : 0);
            QT_ASSERT(end);
        } else {
            finish_run(p, run.peer, run.child, err);
        }
        std::smatch m;
        if (!std::regex_search(err.text, m, SETFL_REPORT) || !names_the_pipe_io_source(m[1]) || m[3] != "1")
            QT_ASSERT(qt::failed("the report \"Error in io_open(), file <tav_io_nonblock's source>, line: <N>, "
                                 "errno 1\" on standard error",
                                 qt::came_lines(err.text)));
        EXPECT_EQ(1u, qt::count_of(err.text, "Error in ")) << err.text;
        const std::string rd = "DEBUG(main) io_open_read(" + run.r + ") ... ";
        const std::string wr = "DEBUG(main) io_open_write(" + run.w + ")";
        const std::string opened = which == 1 ? rd + m.str(0) + "done\n" + wr + "done\n"
                                              : rd + "done\n" + wr + m.str(0) + "done\n";
        if (p.control) {
            expect_orderly_log(p, err.text, opened);
        } else {
            EXPECT_TRUE(starts_with(err.text, opened)) << err.text;
            EXPECT_NE(std::string::npos, err.text.find(qt::join_line("Output", 0)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, FrameSetfl, testing::ValuesIn(both_programs()), name_of);

// ---------------------------------------------------------------------------
// This build's own programs against this tree's sources: the file and line
// that each report names hold the check it reports. Not a behaviour of the
// design (which names neither for main's checks, and no line anywhere), so
// another implementation is not asked it.

// The text of line n of a source file the build named, resolved against the
// top of this tree when relative; empty when there is no such line.
std::string source_line(const std::string &file, int n)
{
    std::ifstream in(file.size() && file[0] == '/' ? file : std::string(QOX_SOURCE_DIR) + "/" + file);
    std::string line;
    for (int k = 1; std::getline(in, line); k++)
        if (k == n)
            return line;
    return "";
}

bool built_here(const Program &p)
{
    return p.path == (p.control ? QOX_BUILT_CONTROL : QOX_BUILT_ALARM);
}

class FrameSource : public testing::TestWithParam<Program> {};

TEST_P(FrameSource, ReportsPointAtTheirChecks)
{
    const Program p = GetParam();
    if (!built_here(p))
        GTEST_SKIP() << p.path << " is not this build's program, so this tree's sources are not its own";
    bool first = true;
    for (const AssertCase &c : ASSERT_CASES) {
        SCOPED_TRACE(c.fault);
        std::string report;
        run_to_assertion(p, c, first, &report);
        if (HasFatalFailure())
            return;
        first = false;
        AssertReport r;
        ASSERT_TRUE(parse_assert_report(report, &r)) << report;
        EXPECT_NE(std::string::npos, source_line(r.file, r.line).find(c.expression))
            << report << "\nline " << r.line << " of " << r.file << ": " << source_line(r.file, r.line);
    }
    {
        SCOPED_TRACE("fcntl_setfl:1");
        FaultRun run(p, "fcntl_setfl:1", false);
        qt::Stream err(run.child.err);
        ASSERT_TRUE(err.wait_for("done\n", 5000)) << err.text;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(err.text, m, SETFL_REPORT)) << err.text;
        // The statement that writes the report may run over several lines;
        // its format string is on the line the report names.
        EXPECT_NE(std::string::npos,
                  source_line(m[1], std::stoi(m[2])).find("Error in %s(), file %s, line: %d, errno %d\\n"))
            << m[0] << "line " << m[2] << " of " << m[1] << ": " << source_line(m[1], std::stoi(m[2]));
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, FrameSource, testing::ValuesIn(both_programs()), name_of);

// ---------------------------------------------------------------------------
// qox-ctrl's terminal: raw while it runs, as before after it.

TEST(FrameTerminal, ControlRestoresTerminalAfterRunAndLeavesItOnStatus100)
{
    const termios cooked = fresh_pty_settings();
    ASSERT_NE(0u, cooked.c_lflag & ICANON) << "a fresh pty should be in canonical mode";
    const Program p = control_prog();
    qt::SpawnOptions o;
    o.input = qt::Stdin::Pty;
    o.pty_settings = &cooked;

    {
        SCOPED_TRACE("status 100");
        qt::TempDir dir;
        qt::Child child = start(p, {dir.file("in"), dir.file("out")}, o);
        qt::Stream err(child.err);
        QT_ASSERT(qt::exit_within(child, 5000, 100));
        expect_same_terminal(cooked, child.pty);
    }
    {
        SCOPED_TRACE("whole run");
        qt::TempDir dir;
        const std::string r = dir.fifo("in");
        const std::string w = dir.fifo("out");
        Peer peer;
        peer.in = qt::open_fifo_read(w);
        qt::Child child = start(p, {r, w}, o);
        peer.out = qt::open_fifo_write(r, 5000, child);
        ASSERT_GE(peer.out, 0) << "qox-ctrl never opened its read FIFO";
        qt::Stream err(child.err);
        QT_ASSERT(qt::start_line(child, err, std::string(qt::BARRIER_LINE), "on standard error of qox-ctrl"));
        const termios during = qt::slave_settings(child.pty);
        EXPECT_EQ(0u, during.c_lflag & (ICANON | ECHO)) << "raw while it runs";
        qt::write_bytes(child.pty, "q");
        QT_EXPECT(qt::byte_within(peer.in, 'b', 5000, "on the command FIFO"));
        QT_ASSERT(qt::exit_within(child, 5000, 0));
        expect_same_terminal(cooked, child.pty);
    }
}

}  // namespace
