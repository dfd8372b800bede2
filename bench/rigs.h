// The rigs the figures measure with: one program with the bench as its
// peer, a real pair, and the shell loops a user might write instead. Each
// owns a private FIFO pair and its programs, ended before the ends close.
#pragma once

#include "alarm.h"
#include "bench_util.h"
#include "logs.h"
#include "protocol.h"

#include <string>
#include <vector>

namespace qb {

// A cold sample comes after at least this long in which its rig did nothing,
// as a key or a tick comes after idle.
constexpr long long COLD_IDLE_NS = 20000000;
// Sleeps until a rig last used at last_ns has been idle COLD_IDLE_NS.
void wait_until_cold(long long last_ns);

struct Kind {
    const char *name;
    std::string alarm;
    std::string control;
};

extern const Kind QOX;
extern const Kind FLOOR;
extern const Kind *KINDS[2];   // qox, floor: the index figures use
// Puts the floor in qox's place, so that every ratio's distance from 1 and
// every interval show what the bench itself can tell apart.
void measure_floor_against_itself();
// Puts in qox's place the floor spending FLOOR_SLOWED_US of CPU at each step
// of an event (floor_common.h), so that the goals it breaks show the bench
// can say no.
void measure_slowed_floor();

// The alarm program's periods and the readers' wait, from its headers
// (PIPE_WAIT_MS is protocol.h's, the readers' bound on noticing a stop).
constexpr int START_PERIOD_MS = PERIOD_START_MS;
constexpr int FAST_PERIOD_MS = PERIOD_MIN_MS;
// Shortens that take the start period down to the fastest: 40 for 408 -> 10
// in steps of 10 (18 after 39).
constexpr int SHORTEN_TO_FAST = (PERIOD_START_MS - PERIOD_MIN_MS + PERIOD_STEP_MS - 1) / PERIOD_STEP_MS;
// The line main logs once its threads have met, as the tests know it.
inline const std::string BARRIER_LINE{qt::BARRIER_LINE};

// The order of two things in round i: A B, B A, A B ... so that neither
// always goes first.
template <typename T>
std::vector<T *> in_turn(size_t round, T &a, T &b)
{
    if (round % 2 == 0)
        return {&a, &b};
    return {&b, &a};
}

struct PeerRig {
    TempDir dir;
    const std::string cmd_path = dir.fifo("alrm.in");
    const std::string evt_path = dir.fifo("ctrl.in");
    int cmd = -1;   // the bench's end of the command FIFO
    int evt = -1;   // and of the event FIFO
    Child proc;

    PeerRig() = default;
    PeerRig(const PeerRig &) = delete;
    PeerRig &operator=(const PeerRig &) = delete;
    ~PeerRig();
    void peer_gone();   // closes the bench's ends
};

// The bench plays the control side for one alarm program: it writes
// commands and reads events. Standard error goes to `log`.
struct AlarmRig : PeerRig {
    std::string log = dir.file("alarm.log");
    explicit AlarmRig(const std::string &program);
};

// The bench plays the alarm side for one control program on a pty: it
// reads commands and writes events, and reads the status line.
struct ControlRig : PeerRig {
    StatusReader status;
    long alarms = 0;
    explicit ControlRig(const std::string &program);
};

// A real pair, the control program on a pty.
struct PairRig {
    TempDir dir;
    Child alarm;
    Child control;
    StatusReader status;
    explicit PairRig(const Kind &kind);
};

// A real pair as many run at once: the control program's keys from a pipe,
// its status line into a file; nothing for the bench to read while it runs.
struct QuietPair {
    TempDir dir;
    std::string alarm_log = dir.file("alarm.log");
    std::string status_file = dir.file("status");
    std::string evt_path = dir.fifo("ctrl.in");   // the control program's event FIFO
    Child alarm;
    Child control;
    explicit QuietPair(const Kind &kind);
    bool started(int timeout_ms) const;   // both barrier lines logged
    // From the files.
    long counter() const;   // the last status line's count, -1 if none
    long sent() const;      // "x" the alarm program sent, from its log
    int unread() const;     // bytes waiting in the control program's event FIFO
};

// The user's alarm: a shell loop writing "x" after every sleep, its output
// on a pipe (proc.out).
struct ShellAlarm {
    Child proc;
    ShellAlarm();
};

// The user's key reader: a shell loop forwarding each key from its pty to
// the command FIFO, which the bench reads.
struct ShellKeys {
    TempDir dir;
    const std::string cmd_path = dir.fifo("alrm.in");
    int cmd = -1;
    Child proc;
    ShellKeys();
    ~ShellKeys();
    ShellKeys(const ShellKeys &) = delete;
    ShellKeys &operator=(const ShellKeys &) = delete;
};

bool log_has(const std::string &path, const std::string &text, int timeout_ms);

}  // namespace qb
