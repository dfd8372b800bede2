// The soak's scenario rig: the programs of one scenario, an optional test
// peer on the FIFO pair, one polling loop that keeps every stream read and
// every child reaped, and the parsers for what the programs wrote.
#pragma once

#include "harness.h"

#include <termios.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace soak {

// Longest wait of a pipe reader for a byte before it looks at quit again.
constexpr int PIPE_WAIT_MS = 500;
// Slack on every bound, for a loaded 2-core machine.
constexpr int MARGIN_MS = 1500;
// Both programs running: they must have met at the opens by then.
constexpr int START_BOUND_MS = 3000 + MARGIN_MS;

// splitmix64: everything random in a scenario follows from its start value.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t start) : state(start) {}
    uint64_t next();
    int range(int lo, int hi);   // lo..hi inclusive
    bool chance(int percent);
};

enum class Kind { Pair, ControlPeer, AlarmPeer };
constexpr int KIND_COUNT = 3;
const char *kind_name(Kind kind);

struct Report {
    Kind kind = Kind::Pair;
    std::string description;
    std::vector<std::string> failures;
    int hangs = 0;
    int crashes = 0;
    long lost = 0;          // bytes or events that should have arrived and did not
    int runs_on = 0;        // programs that legitimately ran on and were ended by us
    std::string context;    // how each program ended and what it wrote, for a failed scenario
    void fail(const std::string &what) { failures.push_back(what); }
};

// One started program with its output collected as it comes.
struct Prog {
    std::string name;
    qt::Child child;
    std::unique_ptr<qt::Stream> err;
    std::unique_ptr<qt::Stream> out;   // stdout pipe or pty master
    bool err_open = false;
    bool out_open = false;
    bool started = false;
    long long start_ms = -1;
    long long end_ms = -1;
    int injected = 0;                  // signal we sent, 0 for none
    long long injected_ms = -1;
    bool running() const { return started && !child.reaped; }
    bool ready() const;                // past the start barrier
};

enum class Input { Pty, Pipe, File };
const char *input_name(Input input);

struct Rig {
    Report &report;
    qt::TempDir dir;
    std::string cmd_fifo;   // control writes, alarm reads
    std::string evt_fifo;   // alarm writes, control reads
    std::vector<Prog *> progs;

    // The test peer: reads one FIFO, writes the other.
    std::string peer_read_path, peer_write_path;
    int peer_read = -1;
    int peer_write = -1;
    std::unique_ptr<qt::Stream> peer_in;
    bool peer_in_open = false;
    bool peer_started = false;
    std::string peer_written;          // bytes the peer wrote successfully

    explicit Rig(Report &r);
    ~Rig();
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    void start_alarm(Prog &p);
    void start_control(Prog &p, Input input, const termios &settings, const std::string &file_keys);

    // The peer opens its read end at once; its write end is opened by the
    // loop as soon as the program has its read end open.
    void start_peer(const std::string &read_path, const std::string &write_path);
    bool peer_ready() const { return peer_read >= 0 && peer_write >= 0; }
    bool peer_put(char byte);          // false when the write failed
    int peer_pending() const;          // bytes still in the FIFO the peer writes
    void peer_close_read();
    void peer_close_write();

    void step(int max_ms);
    void run_for(int ms);
    bool run_until(const std::function<bool()> &done, int max_ms);

    void inject(Prog &p, int sig);
    // Waits for p to end, within bound_ms of event_ms; a hang is reported and
    // the program ended.
    bool expect_end(Prog &p, long long event_ms, int bound_ms, const std::string &event);
    // Ends whatever still runs (reported as a hang) and reads the rest of the output.
    void finish();
    // Exit status against what was injected; false when it was not a normal end.
    bool check_status(Prog &p);
    // Fills report.context when the scenario failed.
    void describe();
};

// Sends one byte as a key: on the pty master or into the stdin pipe. Errors
// are ignored: the program may have ended on purpose.
void send_key(Prog &ctrl, char key);

// --- what the programs wrote ---------------------------------------------

// Bytes of the alarm program's received lines, in order. A line cut short at
// the very end (the program was killed) is dropped.
std::string received_bytes(const std::string &err, std::string *garbled);

struct Tick {
    int period;
    int enabled;
};
std::vector<Tick> ticks_of(const std::string &err);

struct Redraw {
    long counter;
    char received;
    char sent;
};
// Every redraw of the status line; malformed pieces are described in *bad.
// With echo_after_end, bytes after the last redraw are taken as keys echoed
// by the restored terminal.
std::vector<Redraw> redraws_of(const std::string &out, bool echo_after_end, std::string *bad);

// Exit values from main's join lines, in order; -2 for a join that failed.
std::vector<int> join_values(const std::string &err, const std::vector<std::string> &names,
                             std::string *bad);

// The alarm program's state after each command byte: period and enabled.
struct AlarmState {
    int period;
    bool enabled;
};
std::vector<AlarmState> trajectory(const std::string &commands);
int max_period(const std::vector<AlarmState> &states);
// Every tick line must show a state of the trajectory, in order.
bool ticks_follow(const std::vector<Tick> &ticks, const std::vector<AlarmState> &states,
                  std::string *why);

bool is_command_key(char key);
std::string forwarded(const std::string &keys);   // the keys qox-ctrl sends on
std::string printable(const std::string &bytes);  // for messages
bool is_prefix(const std::string &prefix, const std::string &whole);
// Bytes of `expected` beyond the common start with `got`.
long missing_bytes(const std::string &got, const std::string &expected);

// Random pty settings and what the kernel makes of them.
termios random_pty_settings(Rng &rng);
termios applied_settings(const termios &requested);
bool same_settings(const termios &a, const termios &b, std::string *why);

std::string tail(const std::string &text, size_t bytes);

}  // namespace soak
