// The soak's scenario rig: the programs of one scenario, an optional test
// peer on the FIFO pair, and one polling loop that keeps every stream read and
// every child reaped. It holds the programs to the oracle's time bounds
// (expect_end, finish); what their output must show is the oracle's.
#pragma once

#include "harness.h"
#include "oracle.h"
#include "report.h"

#include <termios.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace soak {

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

    // Takes a started child into the loop: its output is read, it is reaped.
    void watch(Prog &p, const std::string &name, qt::Child child);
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

}  // namespace soak
