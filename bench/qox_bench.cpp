// qox-bench: measures qox-alrm and qox-ctrl against a floor made of the same
// system calls without the programs' own code (floor_alrm, floor_ctrl), in
// one run and interleaved, so that the drift of a busy machine falls on both
// alike. Prints one table and writes it as Markdown and CSV under --out.
#include "bench_util.h"

#include <poll.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace qb;

namespace {

// The two programs of one side of the comparison. The name goes into error messages, while result
// arrays use index 0 for QOX and 1 for FLOOR.
struct Kind {
    const char *name;
    std::string alarm;
    std::string control;
};

const Kind QOX = {"qox", QOX_ALARM_PROGRAM, QOX_CONTROL_PROGRAM};
const Kind FLOOR = {"floor", FLOOR_ALARM_PROGRAM, FLOOR_CONTROL_PROGRAM};

constexpr int START_PERIOD_MS = 408;
constexpr int FAST_PERIOD_MS = 10;
constexpr int SHORTEN_TO_FAST = 40;     // 408 -> 18 after 39, 10 after 40
constexpr int PIPE_WAIT_MS = 500;       // the readers' bound on noticing a stop
constexpr long long GAP_US = 500;       // between two latency samples
// PairRig and startup_us search for this exact text. If the programs' log line changed and this
// did not, each of those starts would wait out its 5 s and fail.
constexpr const char *BARRIER_LINE = "INFO(main) barrier -- all threads started\n";

// The initial values are the default run. --quick and --long overwrite the sample counts and
// durations, but leave pairs, only, out and the timer slack alone.
struct Settings {
    std::string mode = "default";
    int latency_samples = 10000;
    double tick_s = 30;
    double idle_s = 15;
    int startups = 30;
    int stops = 12;
    double scale_s = 10;
    std::vector<int> pairs = {1, 10, 100};
    std::string out = "build/bench";
    std::vector<int> only;   // figures to run; empty: all
    long timer_slack_ns = -1;   // inherited by every program started; -1: as it is

    bool wants(int figure) const
    {
        return only.empty() || std::find(only.begin(), only.end(), figure) != only.end();
    }
};

// The order of the two kinds in round i: A B, B A, A B ... so that neither
// always goes first.
template <typename T>
std::vector<T *> in_turn(size_t round, T &a, T &b)
{
    // Returns pointers to the caller's objects, which lets callers tell the kinds apart by
    // address, as in rig == &a.
    if (round % 2 == 0)
        return {&a, &b};
    return {&b, &a};
}

// Initialised before main runs, so progress() shows the time since the program started.
const long long bench_start = now_ns();

void progress(const std::string &text)
{
    // Goes to stderr, which leaves stdout to the finished table.
    fprintf(stderr, "qox-bench [%5.1f s]: %s\n", static_cast<double>(now_ns() - bench_start) / 1e9, text.c_str());
}

// ---------------------------------------------------------------------------
// Rigs: one program with the bench as its peer, or a real pair.

// What a rig for one program holds: a private FIFO pair, the bench's ends
// of it and the program, which is ended before the ends are closed.
struct PeerRig {
    // Must stay the first member: the path initialisers below use it, and members are destroyed in
    // reverse order, so the directory outlives everything that lies in it.
    TempDir dir;
    const std::string cmd_path = dir.fifo("alrm.in");
    const std::string evt_path = dir.fifo("ctrl.in");
    int cmd = -1;   // the bench's end of the command FIFO
    int evt = -1;   // and of the event FIFO
    Proc proc;

    ~PeerRig()
    {
        // This also runs when a derived rig's constructor throws, because the base is complete by
        // then. A program that started but never answered is thus ended too.
        kill_proc(proc);
        peer_gone();
    }
    // Closes both ends while the program keeps running, which is how figure_idle makes a peer
    // vanish. The destructor calls it again afterwards, so closing an already closed end must stay
    // harmless.
    void peer_gone()
    {
        close_fd(cmd);
        close_fd(evt);
    }
};

// The bench plays the control side for one alarm program: it writes
// commands and reads events.
struct AlarmRig : PeerRig {
    std::string log = dir.file("alarm.log");

    explicit AlarmRig(const std::string &program)
    {
        // The order matters. The bench's read end must exist before the program opens that FIFO
        // for writing, and the command FIFO can be opened for writing only once the program reads
        // it, so that end comes after the spawn.
        evt = fifo_read_end(evt_path);
        proc = spawn({{program, cmd_path, evt_path}, false, log});
        cmd = fifo_write_end(cmd_path, 5000);
        // The program's "i" shows that it runs and that its events reach the bench. Reading it
        // here also keeps it out of the first measurement.
        if (wait_byte(evt, 'i', 5000) < 0)
            throw std::runtime_error(program + " sent no start event");
    }
};

// The bench plays the alarm side for one control program on a pty: it
// reads commands and writes events.
struct ControlRig : PeerRig {
    StatusReader status;
    // How many "x" events the bench has sent to this program; the counter on the status line is
    // expected to reach the same number.
    long alarms = 0;

    explicit ControlRig(const std::string &program)
    {
        // The mirror image of AlarmRig: here the bench reads the command FIFO and writes the event
        // FIFO. Each program gets its own input as the first argument and its output as the
        // second.
        cmd = fifo_read_end(cmd_path);
        proc = spawn({{program, evt_path, cmd_path}, true, dir.file("control.log")});
        evt = fifo_write_end(evt_path, 5000);
        status.fd = proc.pty;
        // A start event handled before the output thread's first wait draws
        // nothing; send it until a redraw shows it.
        for (int i = 0; i < 50 && status.received != 'i'; i++) {
            // At most 50 tries of 100 ms, so a program that draws nothing is given up after about
            // 5 s.
            put(evt, 'i');
            status.wait_received('i', 100);
        }
        if (status.received != 'i')
            throw std::runtime_error(program + " drew no status line");
    }
};

// Reads the whole file again every millisecond until the text is there. The file is looked at
// before the clock, so the text is found even if it arrived just as the time ran out.
bool log_has(const std::string &path, const std::string &text, int timeout_ms)
{
    const long long end = now_ns() + timeout_ms * 1000000LL;
    while (read_file(path).find(text) == std::string::npos) {
        if (now_ns() >= end)
            return false;
        sleep_us(1000);
    }
    return true;
}

// A real pair on a private FIFO pair, the control program on a pty.
struct PairRig {
    TempDir dir;
    Proc alarm;
    Proc control;
    StatusReader status;

    explicit PairRig(const Kind &kind)
    {
        const std::string cmd_path = dir.fifo("alrm.in");
        const std::string evt_path = dir.fifo("ctrl.in");
        alarm = spawn({{kind.alarm, cmd_path, evt_path}, false, dir.file("alarm.log")});
        control = spawn({{kind.control, evt_path, cmd_path}, true, dir.file("control.log")});
        status.fd = control.pty;
        // The result is not used, since the start event may draw nothing. Whether the pair is up
        // is decided by the barrier lines in the two logs below.
        status.wait_received('i', 2000);
        if (!log_has(dir.file("alarm.log"), BARRIER_LINE, 5000) ||
            !log_has(dir.file("control.log"), BARRIER_LINE, 5000))
            throw std::runtime_error(std::string(kind.name) + " pair did not start");
    }
};

// ---------------------------------------------------------------------------
// Figures.

struct Samples {
    // Latencies in µs of the samples that were answered. A negative end time means no answer; it
    // is counted in missed and stays out of the percentiles, so the reports mention it in a note.
    std::vector<double> us;
    long missed = 0;
    void add(long long t0, long long t1)
    {
        if (t1 < 0)
            missed++;
        else
            us.push_back(static_cast<double>(t1 - t0) / 1000.0);
    }
};

// Filled by figure_command_event and figure_redraw_and_key, read by report_latency and
// plot_latencies. The arrays of a figure that was not run stay empty.
struct LatencyResults {
    Samples cmd_event[2];     // [0] qox, [1] floor
    Samples event_redraw[2];
    Samples key_command[2];
    long key_redraws_missed[2] = {0, 0};
};

// Both programs stay up for the whole figure and take turns sample by sample, so a slow stretch of
// the machine falls on both. A sample runs from just before the "e" is written to the arrival of
// the "x" it causes.
void figure_command_event(const Settings &s, LatencyResults &r)
{
    progress("1 command -> event, " + std::to_string(s.latency_samples) + " samples each");
    AlarmRig a(QOX.alarm), b(FLOOR.alarm);
    for (size_t i = 0; i < static_cast<size_t>(s.latency_samples); i++) {
        for (AlarmRig *rig : in_turn(i, a, b)) {
            Samples &out = r.cmd_event[rig == &a ? 0 : 1];
            // An "x" left over from the previous round would be taken for the answer to this
            // command and give a latency near zero.
            drain(rig->evt);
            const long long t0 = now_ns();
            put(rig->cmd, 'e');
            const long long t1 = wait_byte(rig->evt, 'x', 500);
            // Switches the alarm off again, so that the next "e" is once more an enable with its
            // own event. It is sent after t1 is taken and so does not lengthen the sample.
            put(rig->cmd, 'd');
            out.add(t0, t1);
            sleep_us(GAP_US);
        }
    }
}

// Two latencies are taken per round from one control program: an event until the redraw that shows
// it, then a key until its command arrives. The bench writes the event to the FIFO and the key to
// the pty.
void figure_redraw_and_key(const Settings &s, LatencyResults &r)
{
    progress("2 event -> redraw and 3 key -> command, " + std::to_string(s.latency_samples) + " samples each");
    ControlRig a(QOX.control), b(FLOOR.control);
    for (size_t i = 0; i < static_cast<size_t>(s.latency_samples); i++) {
        for (ControlRig *rig : in_turn(i, a, b)) {
            const int k = rig == &a ? 0 : 1;
            // Counted before the event is sent, since wait_counter waits for a status line showing
            // this very number. An event whose redraw was missed still counts, so the two counters
            // stay in step.
            rig->alarms++;
            long long t0 = now_ns();
            put(rig->evt, 'x');
            r.event_redraw[k].add(t0, rig->status.wait_counter(rig->alarms, 500));

            // Noted before the key is typed, so that the wait below can recognise the key's own
            // redraw as number drawn + 1.
            const long drawn = rig->status.redraws;
            t0 = now_ns();
            put(rig->proc.pty, 'e');
            r.key_command[k].add(t0, wait_byte(rig->cmd, 'e', 500));
            // The redraw for the key, so the output thread waits again.
            if (rig->status.wait_redraws(drawn + 1, 200) < 0)
                r.key_redraws_missed[k]++;
            sleep_us(GAP_US);
        }
    }
}

struct TickResults {
    std::vector<double> error_us[2][2];   // [period 10, 408][qox, floor]
};

// Reads all fds until `until` or until every one is at end of file, noting
// when each byte "x" arrived.
void collect(const std::vector<int> &fds, std::vector<std::vector<long long>> &arrivals, long long until)
{
    // Descriptors at end of file are remembered here and no longer polled. A FIFO without a writer
    // would make poll return at once each time, and the loop would spin.
    std::vector<bool> done(fds.size(), false);
    for (;;) {
        const long long now = now_ns();
        if (now >= until)
            return;
        std::vector<pollfd> entries;
        std::vector<size_t> which;
        for (size_t i = 0; i < fds.size(); i++) {
            // A closed end (-1) is skipped as well. Because entries may be fewer than fds, which[]
            // leads from an entry back to its place in fds and arrivals.
            if (!done[i] && fds[i] >= 0) {
                entries.push_back({fds[i], POLLIN, 0});
                which.push_back(i);
            }
        }
        if (entries.empty())
            return;
        // Rounded up, so the last fraction of a millisecond does not become a busy loop of zero
        // waits: 2.4 ms left waits 3. The cap of 100 ms lets check_stop() run often during long
        // windows.
        const int wait_ms = static_cast<int>(std::min((until - now) / 1000000LL + 1, 100LL));
        const int ready = poll(entries.data(), entries.size(), wait_ms);
        check_stop();
        // Nothing was ready or a signal interrupted the wait. Going round again checks the
        // deadline afresh.
        if (ready <= 0)
            continue;
        // One time for all that this poll found ready, so several "x" read in one pass get the
        // same arrival time.
        const long long at = now_ns();
        for (size_t e = 0; e < entries.size(); e++) {
            if (!entries[e].revents)
                continue;
            const size_t i = which[e];
            char buf[512];
            const ssize_t n = read(fds[i], buf, sizeof buf);
            // End of file means that the program has closed its end. run_scale relies on this to
            // return early once all programs have ended.
            if (n == 0) {
                done[i] = true;
                continue;
            }
            for (ssize_t j = 0; j < n; j++)
                if (buf[j] == 'x')
                    arrivals[i].push_back(at);
        }
    }
}

// Interval between consecutive events minus the period, in µs, from the
// third arrival on: the first is the enable's own event, the second the
// first tick after it, at any phase.
void tick_errors(const std::vector<long long> &at, int period_ms, std::vector<double> &out)
{
    // With a period of 10 ms and arrivals at 0, 4, 14.1 and 24.0 ms, the errors are +100 and -100
    // µs. Fewer than three arrivals add nothing, and the results are appended, so copies can share
    // one vector.
    for (size_t k = 2; k < at.size(); k++)
        out.push_back(static_cast<double>(at[k] - at[k - 1] - period_ms * 1000000LL) / 1000.0);
}

// Copies run at once at each period: 408 ms gives few ticks per second.
constexpr int TICK_COPIES[2] = {6, 20};

// Runs all copies of both kinds at both periods at the same time, 52 programs with the present
// counts, and pools the errors of equal copies. Programs start at 408 ms; those for the short
// period are brought down to 10 ms before any alarm is enabled.
void figure_ticks(const Settings &s, TickResults &r)
{
    progress("4 tick accuracy, " + std::to_string(static_cast<int>(s.tick_s)) + " s at periods 10 (" +
             std::to_string(TICK_COPIES[0]) + " copies) and 408 (" + std::to_string(TICK_COPIES[1]) + " copies)");
    const int periods[2] = {FAST_PERIOD_MS, START_PERIOD_MS};
    const Kind *kinds[2] = {&QOX, &FLOOR};
    struct Run {
        std::unique_ptr<AlarmRig> rig;
        int p;
        int k;
    };
    std::vector<Run> runs;
    // The kind that starts first changes with the copy: copy 0 starts qox then floor, copy 1 floor
    // then qox. p and k are stored with the rig, since the position in runs no longer tells them.
    for (int p = 0; p < 2; p++)
        for (int copy = 0; copy < TICK_COPIES[p]; copy++)
            for (int k = 0; k < 2; k++)
                runs.push_back({std::make_unique<AlarmRig>(kinds[(k + copy) % 2]->alarm), p, (k + copy) % 2});
    for (Run &run : runs)
        if (periods[run.p] == FAST_PERIOD_MS)
            put(run.rig->cmd, std::string(SHORTEN_TO_FAST, 'r'));
    // Let the 408 ms sleep that was under way end, so every later one is 10 ms.
    sleep_us((START_PERIOD_MS + 50) * 1000LL);
    std::vector<int> fds;
    // The descriptors keep the order of runs, so arrivals[i] belongs to runs[i]. Draining first
    // removes events from before the enable, which would shift the two arrivals that tick_errors
    // skips.
    for (Run &run : runs) {
        drain(run.rig->evt);
        fds.push_back(run.rig->evt);
    }
    // Enabled in a loop of its own, once all are drained, so the copies begin close together.
    for (Run &run : runs)
        put(run.rig->cmd, 'e');
    std::vector<std::vector<long long>> arrivals(runs.size());
    collect(fds, arrivals, now_ns() + static_cast<long long>(s.tick_s * 1e9));
    for (size_t i = 0; i < runs.size(); i++) {
        put(runs[i].rig->cmd, 'd');
        tick_errors(arrivals[i], periods[runs[i].p], r.error_us[runs[i].p][runs[i].k]);
    }
}

struct IdleResults {
    // [alrm, alrm peer gone, ctrl, ctrl peer gone][qox, floor]
    double cpu_us_per_s[4][2] = {};
    // Despite its name this holds µs of CPU per second: figure_idle converts the clock ticks
    // before storing them.
    double stat_ticks_per_s[4][2] = {};
    double switches_per_s[4][2] = {};
    long hwm_kb[2][2] = {};   // [alrm, ctrl][qox, floor]
};

// Idle processes cost a few wake-ups a second, and one wake-up's cost in
// the kernel varies a lot; several copies of each make the mean steady.
constexpr int IDLE_COPIES = 8;

// Sets up four situations of both kinds, eight copies each, 64 programs in all, and lets them idle
// together. Cumulative counters are read before and after the sleep, and the differences are
// divided by time and copies. The peak memory comes from the same programs, which is why figures 5
// and 6 share this run.
void figure_idle(const Settings &s, IdleResults &r)
{
    progress("5 idle cost and 6 peak RSS, " + std::to_string(static_cast<int>(s.idle_s)) + " s, " +
             std::to_string(IDLE_COPIES) + " copies each");
    // [configuration][kind] copies: alrm, alrm peer gone, ctrl, ctrl peer gone.
    std::vector<std::unique_ptr<AlarmRig>> alarms[2][2];
    std::vector<std::unique_ptr<ControlRig>> controls[2][2];
    std::vector<pid_t> pids[4][2];
    const Kind *kinds[2] = {&QOX, &FLOOR};
    for (int copy = 0; copy < IDLE_COPIES; copy++)
        for (int k = 0; k < 2; k++)
            for (int gone = 0; gone < 2; gone++) {
                alarms[gone][k].push_back(std::make_unique<AlarmRig>(kinds[k]->alarm));
                controls[gone][k].push_back(std::make_unique<ControlRig>(kinds[k]->control));
                if (gone) {
                    alarms[gone][k].back()->peer_gone();
                    controls[gone][k].back()->peer_gone();
                }
                // The first index of pids follows IdleResults: 0 and 1 are the alarm program with
                // and without its peer, 2 and 3 the control program.
                pids[gone][k].push_back(alarms[gone][k].back()->proc.pid);
                pids[2 + gone][k].push_back(controls[gone][k].back()->proc.pid);
            }
    // One second is twice PIPE_WAIT_MS, the readers' bound on noticing, so the change itself falls
    // outside the measured time.
    sleep_us(1000000);   // let every reader notice its peer has gone
    // Adds one reading over the copies of a situation. The reader is passed in, so CPU time, clock
    // ticks and context switches go through the same code.
    auto sum = [&](long long (*of)(pid_t), int i, int k) {
        long long total = 0;
        for (pid_t pid : pids[i][k])
            total += of(pid);
        return total;
    };
    long long cpu0[4][2], ticks0[4][2], switches0[4][2];
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 2; k++) {
            cpu0[i][k] = sum(cpu_ns, i, k);
            ticks0[i][k] = sum(stat_ticks, i, k);
            switches0[i][k] = sum(context_switches, i, k);
        }
    const long long t0 = now_ns();
    sleep_us(static_cast<long long>(s.idle_s * 1e6));
    // Measured, not taken from s.idle_s, because the sleep may last longer than asked.
    const double seconds = static_cast<double>(now_ns() - t0) / 1e9;
    // Program-seconds: 15 s with 8 copies is 120, and dividing by it gives the mean per copy and
    // second.
    const double per = seconds * IDLE_COPIES;
    const double tick_s = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 2; k++) {
            // For example 6,000,000 ns over 120 program-seconds is 50 µs of CPU per second.
            r.cpu_us_per_s[i][k] = static_cast<double>(sum(cpu_ns, i, k) - cpu0[i][k]) / 1000.0 / per;
            // At 100 ticks a second, 3 ticks over 120 program-seconds come to 250 µs/s, which
            // shows how coarse this reading is beside the one above.
            r.stat_ticks_per_s[i][k] = static_cast<double>(sum(stat_ticks, i, k) - ticks0[i][k]) * tick_s * 1e6 / per;
            r.switches_per_s[i][k] = static_cast<double>(sum(context_switches, i, k) - switches0[i][k]) / per;
        }
    // The largest peak of the copies that kept their peer.
    for (int k = 0; k < 2; k++)
        for (int copy = 0; copy < IDLE_COPIES; copy++) {
            r.hwm_kb[0][k] = std::max(r.hwm_kb[0][k], vm_hwm_kb(pids[0][k][static_cast<size_t>(copy)]));
            r.hwm_kb[1][k] = std::max(r.hwm_kb[1][k], vm_hwm_kb(pids[2][k][static_cast<size_t>(copy)]));
        }
}

// Time from exec to the barrier line, the peer already waiting at the FIFO
// the program opens for writing.
double startup_us(const std::string &program, bool control)
{
    // Starts one program, times it and ends it again, so starts never overlap. The FIFOs are fresh
    // each time, and nothing from an earlier start can be waiting in them.
    TempDir dir;
    const std::string cmd_path = dir.fifo("alrm.in");
    const std::string evt_path = dir.fifo("ctrl.in");
    int peer = fifo_read_end(control ? cmd_path : evt_path);
    std::vector<std::string> argv = {program, control ? evt_path : cmd_path, control ? cmd_path : evt_path};
    Proc proc = spawn({argv, control, ""});
    qt::Stream err(proc.err);
    // The clock is read when the bench has seen the line, so the time includes the line's way
    // through stderr. -1 stands for a line that did not come within 5 s.
    const long long at = err.wait_for(BARRIER_LINE, 5000) ? now_ns() : -1;
    // Ended before the result is checked, so a failed start leaves no program behind when the
    // exception is thrown.
    kill_proc(proc);
    close_fd(peer);
    if (at < 0 || proc.exec_ns == 0)
        throw std::runtime_error(program + " did not start");
    return static_cast<double>(at - proc.exec_ns) / 1000.0;
}

struct StartupResults {
    std::vector<double> us[2][2];   // [alrm, ctrl][qox, floor]
};

void figure_startup(const Settings &s, StartupResults &r)
{
    progress("6 start-up, " + std::to_string(s.startups) + " starts each");
    const Kind *kinds[2] = {&QOX, &FLOOR};
    for (size_t i = 0; i < static_cast<size_t>(s.startups); i++) {
        for (int turn = 0; turn < 2; turn++) {
            // Even rounds measure qox first, odd rounds the floor, the same alternation as in_turn
            // gives.
            const int k = (static_cast<int>(i) + turn) % 2;
            r.us[0][k].push_back(startup_us(kinds[k]->alarm, false));
            r.us[1][k].push_back(startup_us(kinds[k]->control, true));
        }
    }
}

struct StopResults {
    // The control program comes first here, the other way round than in StartupResults;
    // report_stop indexes its names and bounds to match.
    std::vector<double> ms[2][2];   // [ctrl, alrm][qox, floor]
    // Pairs of either kind that were still running when the wait ended. Their times are missing
    // from ms.
    long unfinished = 0;
    long failed_exits[2] = {0, 0};  // ended other than with status 0
};

// Types "q" at the control program of a real pair and times how long both programs take to end.
// The pause before the key grows by 137 ms a round modulo 500: 100, 237, 374, 511, then 148 ms.
void figure_stop(const Settings &s, StopResults &r)
{
    progress("7 stop, " + std::to_string(s.stops) + " stops each");
    for (size_t i = 0; i < static_cast<size_t>(s.stops); i++) {
        // The key ends a pair, so each round needs new ones. They go out of scope at the end of
        // the round, which also frees their FIFO directories.
        PairRig a(QOX), b(FLOOR);
        // A different phase against the ticks and the reader waits each time.
        sleep_us((100 + static_cast<long long>(i * 137 % 500)) * 1000);
        long long typed[2] = {0, 0};
        for (PairRig *rig : in_turn(i, a, b)) {
            typed[rig == &a ? 0 : 1] = now_ns();
            put(rig->control.pty, 'q');
        }
        // One wait of up to 5 s for all four programs, since both pairs are stopping at the same
        // time.
        wait_all({&a.alarm, &a.control, &b.alarm, &b.control}, 5000);
        PairRig *rigs[2] = {&a, &b};
        for (int k = 0; k < 2; k++) {
            // If either program of a pair is still running, neither time is used, so the two
            // columns of samples stay equally long.
            if (!rigs[k]->control.reaped || !rigs[k]->alarm.reaped) {
                r.unfinished++;
                continue;
            }
            // An end by a signal counts as a failure as well as a nonzero status. The stop time is
            // still recorded, and report_stop adds a note.
            for (const Proc *p : {&rigs[k]->control, &rigs[k]->alarm})
                if (!WIFEXITED(p->status) || WEXITSTATUS(p->status) != 0)
                    r.failed_exits[k]++;
            r.ms[0][k].push_back(static_cast<double>(rigs[k]->control.end_ns - typed[k]) / 1e6);
            r.ms[1][k].push_back(static_cast<double>(rigs[k]->alarm.end_ns - typed[k]) / 1e6);
        }
    }
}

struct ScaleResult {
    int pairs = 0;
    double ideal = 0;            // events per pair in the window
    double events_mean = 0;      // received per pair in the window
    double events_min = 0;
    long read = 0;               // "x" the bench read, whole run
    long sent = 0;               // "x" the programs sent, from their logs
    long lost = 0;               // sent - read
    long missed_wakeups = 0;     // ticks enabled + enables - sent
    double tick_p99_us = 0;
    double cpu_pct_per_pair = 0; // of one core
};

// Starts pairs alarm programs of one kind with the bench as the peer of all of them, brings them
// to 10 ms, enables them and counts events for the given seconds. Afterwards it stops them and
// compares what arrived with what their logs say was sent. Needs at least one pair, since it uses
// the last start time and a minimum over the pairs.
ScaleResult run_scale(const Kind &kind, int pairs, double seconds)
{
    std::vector<std::unique_ptr<AlarmRig>> rigs;
    for (int i = 0; i < pairs; i++)
        rigs.push_back(std::make_unique<AlarmRig>(kind.alarm));
    for (auto &rig : rigs)
        put(rig->cmd, std::string(SHORTEN_TO_FAST, 'r'));
    sleep_us((START_PERIOD_MS + 50) * 1000LL);

    const size_t n = rigs.size();
    std::vector<int> fds;
    std::vector<long long> cpu0(n), t0(n);
    // Enabling many programs takes time, so each gets its own start time and CPU reading, taken
    // just before its "e".
    for (size_t i = 0; i < n; i++) {
        fds.push_back(rigs[i]->evt);
        cpu0[i] = cpu_ns(rigs[i]->proc.pid);
        t0[i] = now_ns();
        put(rigs[i]->cmd, 'e');
    }
    const long long window = static_cast<long long>(seconds * 1e9);
    std::vector<std::vector<long long>> arrivals(n);
    // Runs until the window of the last program enabled is over. The earlier ones are read
    // slightly too long, and the window filter below cuts that off again.
    collect(fds, arrivals, t0[n - 1] + window);
    std::vector<double> cpu_pct(n);
    for (size_t i = 0; i < n; i++) {
        // Taken next to the CPU reading, so both cover the same stretch: 50 ms of CPU over 10 s is
        // 0.5 % of a core.
        const long long elapsed = now_ns() - t0[i];
        cpu_pct[i] = 100.0 * static_cast<double>(cpu_ns(rigs[i]->proc.pid) - cpu0[i]) / static_cast<double>(elapsed);
    }
    for (auto &rig : rigs)
        put(rig->cmd, "db");
    // Reads what is still in the FIFOs until the programs have closed them, or for 5 s. Without
    // this, events on their way at the stop would be counted as lost.
    collect(fds, arrivals, now_ns() + 5000000000LL);

    ScaleResult r;
    r.pairs = pairs;
    // One event per period and one for the enable itself: 10 s at 10 ms makes 1001.
    r.ideal = seconds * 1000.0 / FAST_PERIOD_MS + 1;
    std::vector<double> in_window(n), errors;
    for (size_t i = 0; i < n; i++) {
        // Reaped before its log is read, so that the counts below include the last lines the
        // program wrote.
        reap(rigs[i]->proc, 3000);
        std::vector<long long> window_arrivals;
        // Late events are left out of the share of ideal, but still count as read: an event that
        // came after the window was late, not lost.
        for (long long at : arrivals[i])
            if (at <= t0[i] + window)
                window_arrivals.push_back(at);
        in_window[i] = static_cast<double>(window_arrivals.size());
        tick_errors(window_arrivals, FAST_PERIOD_MS, errors);
        const std::string log = read_file(rigs[i]->log);
        // The sender writes its DEBUG line before every wait: once after the
        // start event and once after every alarm event it sent.
        const long sent = static_cast<long>(count_of(log, "DEBUG(out_pipe_thread): error:")) - 1;
        // Both log lines stand for one wake-up of the sender. If 1001 were logged and 998 events
        // sent, 3 wake-ups found it busy. The texts must match the programs' log exactly, or the
        // counts drop to zero.
        const long wakeups = static_cast<long>(count_of(log, "enabled: 1\n") + count_of(log, "received: e\n"));
        r.read += static_cast<long>(arrivals[i].size());
        r.sent += sent;
        r.missed_wakeups += wakeups - sent;
    }
    // Events the programs logged as sent that never reached the bench, summed over all pairs.
    r.lost = r.sent - r.read;
    r.events_mean = mean(in_window);
    r.events_min = *std::min_element(in_window.begin(), in_window.end());
    r.tick_p99_us = percentile(errors, 99);
    r.cpu_pct_per_pair = mean(cpu_pct);
    return r;
}

struct ScaleRow {
    ScaleResult r[2];   // qox, floor
};

// Here the kinds run one after the other, each with all its programs, because together they would
// load the machine twice over. Which one goes first alternates from rung to rung.
void figure_scale(const Settings &s, std::vector<ScaleRow> &rows)
{
    for (size_t i = 0; i < s.pairs.size(); i++) {
        const int p = s.pairs[i];
        progress("8 scale, " + std::to_string(p) + " at once, " + std::to_string(static_cast<int>(s.scale_s)) +
                 " s each");
        ScaleRow row;
        if (i % 2 == 0) {
            row.r[0] = run_scale(QOX, p, s.scale_s);
            row.r[1] = run_scale(FLOOR, p, s.scale_s);
        } else {
            row.r[1] = run_scale(FLOOR, p, s.scale_s);
            row.r[0] = run_scale(QOX, p, s.scale_s);
        }
        rows.push_back(row);
    }
}

// ---------------------------------------------------------------------------
// The table.

enum class Goal { Ratio, Plus, AtMost, AtLeast, None };

// One line of the table, with both values in the same unit. goal says how limit is applied, and
// goal_text is what the table prints, so the two must be kept in agreement by whoever adds a row.
struct Row {
    std::string figure;
    std::string unit;
    double qox;
    double floor;
    Goal goal;
    double limit;     // the factor, the addend or the bound
    std::string goal_text;

    bool met() const
    {
        // With a floor of 40, a ratio of 1.25 allows up to 50; with a floor of 60, an addend of 20
        // allows up to 80. AtMost and AtLeast ignore the floor's value.
        switch (goal) {
        case Goal::Ratio: return qox <= limit * floor;
        case Goal::Plus: return qox <= floor + limit;
        case Goal::AtMost: return qox <= limit;
        case Goal::AtLeast: return qox >= limit;
        case Goal::None: return true;
        }
        return true;
    }
    // A row without a goal shows "-", although met() is true for it.
    std::string met_text() const { return goal == Goal::None ? "-" : met() ? "yes" : "no"; }
    std::string ratio_text() const
    {
        // No ratio is given for a floor of zero or below, as with lost events, or for a negative
        // qox value, as a mean tick error can be.
        if (floor <= 0 || qox < 0)
            return "-";
        char buf[32];
        snprintf(buf, sizeof buf, "%.2f", qox / floor);
        return buf;
    }
};

std::string number(double v)
{
    char buf[32];
    const double a = std::fabs(v);
    // Whole numbers and values from 1000 up get no decimals, values from 100 up one, the rest two:
    // 7, 1235 for 1234.6, 250.3 for 250.26 and 42.50 for 42.5.
    snprintf(buf, sizeof buf, a >= 1000 || a == std::floor(a) ? "%.0f" : a >= 100 ? "%.1f" : "%.2f", v);
    return buf;
}

std::string with_unit(double v, const std::string &unit)
{
    return number(v) + (unit.empty() ? "" : " " + unit);
}

// The reports add rows and notes in the order in which they are called, and the output keeps that
// order.
struct Report {
    std::vector<Row> rows;
    std::vector<std::string> notes;

    void add(const std::string &figure, const std::string &unit, double q, double f, Goal goal, double limit,
             const std::string &goal_text)
    {
        rows.push_back({figure, unit, q, f, goal, limit, goal_text});
    }
};

// Columns padded to the widest cell; widths count characters, not bytes.
size_t text_width(const std::string &s)
{
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "µs" counts as 2 though
    // it takes 3 bytes.
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            n++;
    return n;
}

std::string render_text(const std::vector<std::vector<std::string>> &cells)
{
    // The first line is the heading and sets the number of columns. cells must not be empty, and
    // no later line may be longer than the first.
    std::vector<size_t> width(cells[0].size(), 0);
    for (const auto &line : cells)
        for (size_t c = 0; c < line.size(); c++)
            width[c] = std::max(width[c], text_width(line[c]));
    std::string out;
    for (size_t l = 0; l < cells.size(); l++) {
        for (size_t c = 0; c < cells[l].size(); c++) {
            const std::string &cell = cells[l][c];
            // Padded by hand because field widths in printf count bytes, which would misplace
            // columns that hold "µ" or "≤". The first column is aligned left, the others right.
            const std::string pad(width[c] - text_width(cell), ' ');
            out += c == 0 ? cell + pad : "  " + pad + cell;
        }
        out += "\n";
        if (l == 0) {
            size_t total = 0;
            for (size_t w : width)
                total += w + 2;
            // Each column was counted with a gap of 2, and the last has none after it: widths 6
            // and 5 give a rule of 13.
            out += std::string(total - 2, '-') + "\n";
        }
    }
    return out;
}

// align: one letter per column, l or r.
std::string render_markdown(const std::vector<std::vector<std::string>> &cells, const std::string &align)
{
    std::string out;
    for (size_t l = 0; l < cells.size(); l++) {
        out += "|";
        for (const std::string &cell : cells[l])
            out += " " + cell + " |";
        out += "\n";
        if (l == 0) {
            out += "|";
            // Columns beyond the end of align are set to the left, so a short string does no harm.
            for (size_t c = 0; c < cells[l].size(); c++)
                out += c < align.size() && align[c] == 'r' ? "---:|" : "---|";
            out += "\n";
        }
    }
    return out;
}

std::string csv_cell(const std::string &s)
{
    // A cell is quoted only if it holds a comma, a quote or a newline. Quotes inside are doubled,
    // so a "b" becomes "a ""b""".
    if (s.find_first_of(",\"\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

std::string render_csv(const std::vector<std::vector<std::string>> &cells)
{
    std::string out;
    for (const auto &line : cells) {
        for (size_t c = 0; c < line.size(); c++)
            out += (c ? "," : "") + csv_cell(line[c]);
        out += "\n";
    }
    return out;
}

std::vector<std::vector<std::string>> main_cells(const Report &report, bool csv)
{
    std::vector<std::vector<std::string>> cells = {{"figure", "qox", "floor", "ratio", "goal", "met"}};
    for (const Row &row : report.rows) {
        // In the CSV the unit moves into the figure's name, so the value cells hold plain numbers
        // with a fixed three decimals. In the other form the unit stands beside each value.
        if (csv) {
            char q[32], f[32];
            snprintf(q, sizeof q, "%.3f", row.qox);
            snprintf(f, sizeof f, "%.3f", row.floor);
            cells.push_back({row.figure + " [" + row.unit + "]", q, f, row.ratio_text(), row.goal_text,
                             row.met_text()});
        } else {
            cells.push_back({row.figure, with_unit(row.qox, row.unit), with_unit(row.floor, row.unit),
                             row.ratio_text(), row.goal_text, row.met_text()});
        }
    }
    return cells;
}

std::vector<std::vector<std::string>> scale_cells(const std::vector<ScaleRow> &rows)
{
    std::vector<std::vector<std::string>> cells = {
        {"pairs", "kind", "events/pair", "ideal", "% of ideal", "worst pair %", "sent", "read", "lost",
         "missed wake-ups", "tick error p99 µs", "CPU/pair % core"}};
    // Two lines for each rung, qox then floor, whichever of them was run first.
    for (const ScaleRow &row : rows)
        for (int k = 0; k < 2; k++) {
            const ScaleResult &r = row.r[k];
            char pct[32], worst[32], cpu[32];
            snprintf(pct, sizeof pct, "%.2f", 100.0 * r.events_mean / r.ideal);
            snprintf(worst, sizeof worst, "%.2f", 100.0 * r.events_min / r.ideal);
            snprintf(cpu, sizeof cpu, "%.3f", r.cpu_pct_per_pair);
            cells.push_back({std::to_string(r.pairs), k == 0 ? "qox" : "floor", number(r.events_mean),
                             number(r.ideal), pct, worst, std::to_string(r.sent), std::to_string(r.read),
                             std::to_string(r.lost), std::to_string(r.missed_wakeups), number(r.tick_p99_us),
                             cpu});
        }
    return cells;
}

// One sample a line, sorted, with the fraction of samples at or below it
// and the fraction at or above it.
void write_samples(const std::string &path, std::vector<double> v)
{
    // v is a copy, so sorting it leaves the caller's samples in the order they were taken.
    std::sort(v.begin(), v.end());
    std::string text;
    const double n = static_cast<double>(v.size());
    for (size_t i = 0; i < v.size(); i++) {
        char line[80];
        // Of four samples the smallest gets 0.25 and 1, the largest 1 and 0.25. The last column
        // never reaches 0, which a logarithmic axis could not show.
        snprintf(line, sizeof line, "%.3f %.6f %.6f\n", v[i], static_cast<double>(i + 1) / n,
                 (n - static_cast<double>(i)) / n);
        text += line;
    }
    write_file(path, text);
}

// The samples of figures 1 to 3 under data/, and their cumulative
// distributions in one PNG where gnuplot is.
void plot_latencies(const std::string &out, const LatencyResults &r)
{
    // The sample files are written first and stay useful without gnuplot; the drawing is an extra.
    // run() calls this only when figures 1 to 3 were all measured.
    make_dirs(out + "/data");
    const char *names[3] = {"command_event", "event_redraw", "key_command"};
    const Samples *sets[3] = {r.cmd_event, r.event_redraw, r.key_command};
    for (int f = 0; f < 3; f++)
        for (int k = 0; k < 2; k++)
            write_samples(out + "/data/" + names[f] + "_" + (k == 0 ? "qox" : "floor") + ".txt", sets[f][k].us);
    const std::string gnuplot = find_in_path("gnuplot");
    if (gnuplot.empty())
        return;
    const char *titles[3] = {"1 command -> event", "2 event -> redraw", "3 key -> command"};
    // A gnuplot may be built without the cairo terminal, so the plain PNG one is tried next. The
    // first attempt that exits with status 0 ends the function.
    for (const char *terminal : {"pngcairo size 1500,520", "png size 1500,520"}) {
        std::string script = std::string("set terminal ") + terminal + "\nset output '" + out +
                             "/latency.png'\nset multiplot layout 1,3 title 'qox against the floor: "
                             "share of samples at or above a latency (0.5: p50, 0.01: p99)'\n"
                             "set logscale xy\nset grid\nset key top right\n"
                             "set xlabel 'latency (us)'\nset ylabel 'share of samples at or above'\n"
                             "set format y '%g'\n";
        // Column 1 is the latency and column 3 the share of samples at or above it, as
        // write_samples lays them out.
        for (int f = 0; f < 3; f++)
            script += std::string("set title '") + titles[f] + "'\nplot '" + out + "/data/" + names[f] +
                      "_qox.txt' using 1:3 with lines lw 2 title 'qox', '" + out + "/data/" + names[f] +
                      "_floor.txt' using 1:3 with lines lw 2 title 'floor'\n";
        script += "unset multiplot\n";
        write_file(out + "/data/latency.gp", script);
        Proc p = spawn({{gnuplot, out + "/data/latency.gp"}, false, out + "/data/gnuplot.log"});
        if (reap(p, 30000) && WIFEXITED(p.status) && WEXITSTATUS(p.status) == 0)
            return;
    }
    // A failed drawing is only reported, because the table and the data are complete without it.
    progress("gnuplot could not draw " + out + "/latency.png (see " + out + "/data/gnuplot.log)");
}

// ---------------------------------------------------------------------------

void usage(FILE *to)
{
    fprintf(to,
            "usage: qox-bench [--quick | --long] [--pairs N,N,...] [--only N,N,...] [--out DIR]\n"
            "\n"
            "Measures qox-alrm and qox-ctrl against a floor of the same system calls\n"
            "(floor_alrm, floor_ctrl), interleaved in one run, and writes the table\n"
            "as bench.md and bench.csv under DIR (default build/bench).\n"
            "\n"
            "  --quick        well under a minute, fewer samples\n"
            "  --long         several times the default samples and durations\n"
            "  --pairs LIST   pairs run at once in the scale figure (default 1,10,100)\n"
            "  --only LIST    run only these figures (1 to 8; 2 and 3 run together)\n"
            "  --timer-slack NS  give every program started this timer slack (it is\n"
            "                 inherited), to see what a program that set it would do\n"
            "  --out DIR      where the table, data and plot go\n");
}

// Works from left to right, so a later --quick or --long replaces the numbers of an earlier one.
// Returns false for bad input, and main then exits with status 2.
bool parse_args(int argc, char **argv, Settings &s)
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--quick") {
            s.mode = "quick";
            s.latency_samples = 2000;
            s.tick_s = 4;
            s.idle_s = 10;
            s.startups = 10;
            s.stops = 4;
            s.scale_s = 2;
        } else if (a == "--long") {
            s.mode = "long";
            s.latency_samples = 40000;
            s.tick_s = 120;
            s.idle_s = 60;
            s.startups = 100;
            s.stops = 40;
            s.scale_s = 30;
        } else if (a == "--pairs" && i + 1 < argc) {
            // The list replaces the default ladder and does not add to it. The rungs run in the
            // order given, which matters to report_scale, since it judges the last one.
            s.pairs.clear();
            std::istringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ',')) {
                const long p = strtol(item.c_str(), nullptr, 10);
                // Text that is no number reads as 0 and is refused here. The lower bound also
                // protects run_scale, which cannot work with zero pairs.
                if (p < 1 || p > 5000) {
                    fprintf(stderr, "qox-bench: bad pair count '%s'\n", item.c_str());
                    return false;
                }
                s.pairs.push_back(static_cast<int>(p));
            }
            if (s.pairs.empty())
                return false;
        } else if (a == "--only" && i + 1 < argc) {
            std::istringstream list(argv[++i]);
            std::string item;
            // Numbers are not checked against the figures. One that matches none selects nothing,
            // and run() then ends without a table if no other was given.
            while (std::getline(list, item, ','))
                s.only.push_back(static_cast<int>(strtol(item.c_str(), nullptr, 10)));
        } else if (a == "--timer-slack" && i + 1 < argc) {
            s.timer_slack_ns = strtol(argv[++i], nullptr, 10);
            if (s.timer_slack_ns < 1) {
                fprintf(stderr, "qox-bench: the timer slack must be at least 1 ns\n");
                return false;
            }
        } else if (a == "--out" && i + 1 < argc) {
            s.out = argv[++i];
        } else if (a == "-h" || a == "--help") {
            // Help that was asked for goes to stdout with status 0; the same text after a wrong
            // option goes to stderr.
            usage(stdout);
            exit(0);
        } else {
            usage(stderr);
            return false;
        }
    }
    return true;
}

std::string machine_line()
{
    utsname u;
    uname(&u);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    char buf[256];
    snprintf(buf, sizeof buf, "%s %s, %ld cores, load %.2f %.2f %.2f at start", u.sysname, u.release,
             sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
    return buf;
}

std::string time_stamp()
{
    const time_t t = time(nullptr);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", localtime(&t));
    return buf;
}

void report_latency(const Settings &s, const LatencyResults &lat, Report &rep)
{
    const std::string n = "n=" + std::to_string(s.latency_samples);
    // Ties a figure's number to its title and samples, so the three latencies share the code
    // below. The pointers lead to the two-element arrays in lat, qox first.
    const struct {
        int figure;
        const char *name;
        const Samples *s;
    } latency[3] = {{1, "1 command -> event", lat.cmd_event},
                    {2, "2 event -> redraw", lat.event_redraw},
                    {3, "3 key -> command", lat.key_command}};
    for (const auto &l : latency) {
        // run() calls this function whatever was selected, and figures 2 and 3 are measured
        // together. This check keeps a figure out of the table if it was not asked for.
        if (!s.wants(l.figure))
            continue;
        rep.add(std::string(l.name) + " p50 (" + n + ")", "µs", percentile(l.s[0].us, 50),
                percentile(l.s[1].us, 50), Goal::Ratio, 1.25, "≤ 1.25× floor");
        // The 99th percentile has a wider factor than the median, 1.5 against 1.25: with a floor
        // of 100 µs, qox may take up to 150.
        rep.add(std::string(l.name) + " p99 (" + n + ")", "µs", percentile(l.s[0].us, 99),
                percentile(l.s[1].us, 99), Goal::Ratio, 1.5, "≤ 1.5× floor");
        if (l.s[0].missed || l.s[1].missed)
            rep.notes.push_back(std::string(l.name) + ": samples without an answer within 500 ms: qox " +
                                std::to_string(l.s[0].missed) + ", floor " + std::to_string(l.s[1].missed) +
                                " (a wake-up that came while the waiting thread was busy; left out)");
    }
    if (s.wants(3) && (lat.key_redraws_missed[0] || lat.key_redraws_missed[1]))
        rep.notes.push_back("3 key -> command: keys whose redraw did not come within 200 ms: qox " +
                            std::to_string(lat.key_redraws_missed[0]) + ", floor " +
                            std::to_string(lat.key_redraws_missed[1]) +
                            " (the broadcast came while the output thread was not waiting)");
}

// Writes the errors as sample files, such as data/tick_10_qox.txt, besides adding the rows.
void report_ticks(const std::string &out, const TickResults &ticks, Report &rep)
{
    make_dirs(out + "/data");
    for (int p = 0; p < 2; p++)
        for (int k = 0; k < 2; k++)
            write_samples(out + "/data/tick_" + (p == 0 ? "10" : "408") + "_" + (k == 0 ? "qox" : "floor") + ".txt",
                          ticks.error_us[p][k]);
    const int periods[2] = {FAST_PERIOD_MS, START_PERIOD_MS};
    for (int p = 0; p < 2; p++) {
        const std::string base = "4 tick error @" + std::to_string(periods[p]) + " ms (n=" +
                                 std::to_string(ticks.error_us[p][0].size()) + "/" +
                                 std::to_string(ticks.error_us[p][1].size()) + ")";
        // The goal is an addend because errors can lie near zero or below it, where a factor of
        // the floor would say nothing.
        rep.add(base + " mean", "µs", mean(ticks.error_us[p][0]), mean(ticks.error_us[p][1]), Goal::Plus, 20,
                "≤ floor + 20 µs");
        rep.add(base + " p99", "µs", percentile(ticks.error_us[p][0], 99), percentile(ticks.error_us[p][1], 99),
                Goal::Plus, 20, "≤ floor + 20 µs");
    }
    rep.notes.push_back("tick error: interval between consecutive \"x\" at the bench minus the period; "
                        "no drift correction in either");
}

void report_idle(const Settings &s, const IdleResults &idle, Report &rep)
{
    const char *idle_names[4] = {"qox-alrm", "qox-alrm, peer gone", "qox-ctrl", "qox-ctrl, peer gone"};
    const std::string idle_span = std::to_string(static_cast<int>(s.idle_s)) + " s";
    // Figures 5 and 6 come from one measurement; each part is reported only if its own number was
    // asked for.
    if (s.wants(5)) {
        for (int i = 0; i < 4; i++) {
            rep.add(std::string("5 idle CPU ") + idle_names[i] + " (" + idle_span + " ×" +
                        std::to_string(IDLE_COPIES) + ")", "µs/s",
                    idle.cpu_us_per_s[i][0], idle.cpu_us_per_s[i][1], Goal::Ratio, 1.2, "≤ 1.2× floor");
            char note[300];
            snprintf(note, sizeof note,
                     "idle %s: context switches qox %.1f/s, floor %.1f/s; CPU from /proc/<pid>/stat "
                     "utime+stime (%ld ticks/s): qox %.0f µs/s, floor %.0f µs/s",
                     idle_names[i], idle.switches_per_s[i][0], idle.switches_per_s[i][1], sysconf(_SC_CLK_TCK),
                     idle.stat_ticks_per_s[i][0], idle.stat_ticks_per_s[i][1]);
            rep.notes.push_back(note);
        }
        rep.notes.push_back("CPU figures are the run time of all threads from /proc/<pid>/task/*/schedstat "
                            "(ns); /proc/<pid>/stat counts whole clock ticks, too coarse for programs this idle");
    }
    if (s.wants(6)) {
        rep.add("6 peak RSS qox-alrm (VmHWM)", "KiB", static_cast<double>(idle.hwm_kb[0][0]),
                static_cast<double>(idle.hwm_kb[0][1]), Goal::Ratio, 1.2, "≤ 1.2× floor");
        rep.add("6 peak RSS qox-ctrl (VmHWM)", "KiB", static_cast<double>(idle.hwm_kb[1][0]),
                static_cast<double>(idle.hwm_kb[1][1]), Goal::Ratio, 1.2, "≤ 1.2× floor");
    }
}

void report_startup(const Settings &s, const StartupResults &start, Report &rep)
{
    const std::string starts = "n=" + std::to_string(s.startups);
    rep.add("6 start-up qox-alrm p50 (" + starts + ")", "µs", percentile(start.us[0][0], 50),
            percentile(start.us[0][1], 50), Goal::Ratio, 1.2, "≤ 1.2× floor");
    rep.add("6 start-up qox-ctrl p50 (" + starts + ")", "µs", percentile(start.us[1][0], 50),
            percentile(start.us[1][1], 50), Goal::Ratio, 1.2, "≤ 1.2× floor");
}

void report_stop(const StopResults &stop, Report &rep)
{
    // Counts the qox pairs that really ended, which can be fewer than the stops asked for. The
    // number is also printed beside the floor's values.
    const std::string stops = "n=" + std::to_string(stop.ms[0][0].size());
    const double bounds[2] = {PIPE_WAIT_MS, START_PERIOD_MS};
    const char *names[2] = {"qox-ctrl", "qox-alrm"};
    const char *bound_texts[2] = {"≤ 500 ms reader wait", "≤ 408 ms, one period"};
    for (int w = 0; w < 2; w++) {
        const std::string base = std::string("7 stop ") + names[w];
        // The 100th percentile is the maximum. With the 5 % the limits are 525 ms for the control
        // program and 428.4 ms for the alarm program.
        rep.add(base + " p50 (" + stops + ")", "ms", percentile(stop.ms[w][0], 50), percentile(stop.ms[w][1], 50),
                Goal::None, 0, "-");
        // The bound by design, with 5% for a loaded machine.
        rep.add(base + " max (" + stops + ")", "ms", percentile(stop.ms[w][0], 100),
                percentile(stop.ms[w][1], 100), Goal::AtMost, bounds[w] * 1.05,
                std::string(bound_texts[w]) + " +5%");
    }
    if (stop.unfinished)
        rep.notes.push_back("7 stop: pairs that had not ended 5 s after \"q\": " + std::to_string(stop.unfinished));
    if (stop.failed_exits[0] || stop.failed_exits[1])
        rep.notes.push_back("7 stop: programs that ended other than with status 0: qox " +
                            std::to_string(stop.failed_exits[0]) + ", floor " + std::to_string(stop.failed_exits[1]));
    rep.notes.push_back("stop: from the key \"q\" on the pty to the end of each process; floor column: the "
                        "bare pair under the same bound");
}

void report_scale(const std::vector<ScaleRow> &scale, Report &rep)
{
    if (scale.empty())
        return;
    // Only the last rung that ran is held against the goals. The others appear in the separate
    // scale table, which scale_cells builds from all rows.
    const ScaleRow &big = scale.back();
    const std::string p = std::to_string(big.r[0].pairs);
    rep.add("8 scale " + p + " pairs: events of ideal", "%", 100.0 * big.r[0].events_mean / big.r[0].ideal,
            100.0 * big.r[1].events_mean / big.r[1].ideal, Goal::AtLeast, 99, "≥ 99%");
    // The limit is 0, so a single lost event makes the row a "no".
    rep.add("8 scale " + p + " pairs: lost events", "", static_cast<double>(big.r[0].lost),
            static_cast<double>(big.r[1].lost), Goal::AtMost, 0, "0");
    rep.add("8 scale " + p + " pairs: CPU per pair", "% core", big.r[0].cpu_pct_per_pair, big.r[1].cpu_pct_per_pair,
            Goal::None, 0, "-");
    rep.notes.push_back("scale: the bench plays the control side for every alarm program; lost = sent (from "
                        "the sender's DEBUG lines) - read; missed wake-ups = broadcasts (enabled ticks and "
                        "enables in the log) that found the sender busy");
}

int run(const Settings &s)
{
    const std::string started = time_stamp();
    const std::string machine = machine_line();
    const long long run_start = now_ns();
    const long fd_limit = raise_fd_limit();
    std::vector<int> pairs;
    for (int p : s.pairs) {
        // Two FIFO ends per pair in the bench, and a few to spare.
        if (2L * p + 64 > fd_limit) {
            // Checked after the limit has been raised. With 1024 open files, 100 pairs need 264
            // and run, while 500 would need 1064 and are skipped with a message.
            progress("skipping " + std::to_string(p) + " pairs: open-file limit " + std::to_string(fd_limit));
            continue;
        }
        pairs.push_back(p);
    }
    // The figures get this copy with the ladder cut to what the machine allows; s itself stays as
    // the user gave it.
    Settings settings = s;
    settings.pairs = pairs;
    make_dirs(s.out);
    // Set on the bench itself before any program is started, as children inherit it.
    if (s.timer_slack_ns > 0 && prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(s.timer_slack_ns), 0, 0, 0) != 0)
        throw std::runtime_error("cannot set the timer slack");
    // Asked back from the kernel, so the header states the real value also when none was set.
    const long slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);

    LatencyResults lat;
    TickResults ticks;
    IdleResults idle;
    StartupResults start;
    StopResults stop;
    std::vector<ScaleRow> scale;
    Report rep;
    if (s.wants(1))
        figure_command_event(settings, lat);
    // One function measures both, so asking for either runs both; report_latency then drops the
    // one not wanted.
    if (s.wants(2) || s.wants(3))
        figure_redraw_and_key(settings, lat);
    report_latency(s, lat, rep);
    if (s.wants(4)) {
        figure_ticks(settings, ticks);
        report_ticks(s.out, ticks, rep);
    }
    if (s.wants(5) || s.wants(6)) {
        figure_idle(settings, idle);
        report_idle(s, idle, rep);
    }
    // Number 6 covers peak memory, reported with the idle run above, as well as start-up.
    if (s.wants(6)) {
        figure_startup(settings, start);
        report_startup(s, start, rep);
    }
    if (s.wants(7)) {
        figure_stop(settings, stop);
        report_stop(stop, rep);
    }
    if (s.wants(8)) {
        figure_scale(settings, scale);
        report_scale(scale, rep);
    }
    // Nothing was measured, so neither a table nor a file is written.
    if (rep.rows.empty())
        return 0;

    const double minutes = static_cast<double>(now_ns() - run_start) / 60e9;
    char header[512];
    snprintf(header, sizeof header, "qox-bench, %s run, %s\n%s\ntimer slack %ld ns%s, run time %.1f min\n",
             s.mode.c_str(), started.c_str(), machine.c_str(), slack,
             s.timer_slack_ns > 0 ? " (set by --timer-slack)" : "", minutes);

    const auto text_cells = main_cells(rep, false);
    // Built even if the scale figure did not run. It then holds the heading alone, and the checks
    // on scale below keep it out of the output.
    const auto sc = scale_cells(scale);
    std::string text = std::string("\n") + header + "\n" + render_text(text_cells);
    if (!scale.empty())
        text += "\nscale: P pairs at once, period 10 ms, alarms on for " +
                std::to_string(static_cast<int>(s.scale_s)) + " s\n" + render_text(sc);
    text += "\n";
    for (const std::string &note : rep.notes)
        text += "- " + note + "\n";
    // The table is printed and flushed before the files are written, so it can be read even if one
    // of them fails.
    fputs(text.c_str(), stdout);
    fflush(stdout);

    std::string md = "# qox-bench\n\n";
    md += std::string("```\n") + header + "```\n\n" + render_markdown(text_cells, "lrrrll");
    if (!scale.empty())
        md += "\n## Scale: P pairs at once, period 10 ms, alarms on for " +
              std::to_string(static_cast<int>(s.scale_s)) + " s\n\n" + render_markdown(sc, "llrrrrrrrrrr");
    md += "\n## Notes\n\n";
    for (const std::string &note : rep.notes)
        md += "- " + note + "\n";
    write_file(s.out + "/bench.md", md);
    write_file(s.out + "/bench.csv", render_csv(main_cells(rep, true)));
    if (!scale.empty())
        write_file(s.out + "/scale.csv", render_csv(sc));
    // The picture has one panel for each of the three latencies, so it is drawn only when all of
    // them have samples.
    if (s.wants(1) && s.wants(2) && s.wants(3))
        plot_latencies(s.out, lat);
    progress("wrote " + s.out + "/bench.md, bench.csv" + (scale.empty() ? "" : ", scale.csv"));
    return 0;
}

}  // namespace

// An interruption arrives as an exception, so the rigs' destructors end their programs on the way
// out. It gives status 130, any other error 1, bad arguments 2.
int main(int argc, char **argv)
{
    Settings settings;
    if (!parse_args(argc, argv, settings))
        return 2;
    install_stop_handlers();
    try {
        return run(settings);
    } catch (const Interrupted &) {
        fprintf(stderr, "qox-bench: interrupted\n");
        return 130;
    } catch (const std::exception &e) {
        fprintf(stderr, "qox-bench: %s\n", e.what());
        return 1;
    }
}
