/*
 * Starts the programs to be measured and finds out when they are up. A rig makes its FIFOs, spawns
 * its programs on them, then waits for a first byte to come through or for the barrier line in
 * their logs, and throws when neither comes in time. QuietPair and ShellAlarm return at once; a
 * QuietPair's caller asks started() and later takes the counts from its files. The swaps of KINDS
 * affect only what reads it afterwards, so they belong before the first rig is built from it.
 */
#include "rigs.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <stdexcept>

namespace qb {

void wait_until_cold(long long last_ns)
{
    const long long wait = last_ns + COLD_IDLE_NS - now_ns();
    // The division drops part of a microsecond, so one is added: 1,500 ns left gives 2 us, not 1,
    // and the idle time is not cut short.
    if (wait > 0)
        sleep_us(wait / 1000 + 1);
}

const Kind QOX = {"qox", QOX_ALARM_PROGRAM, QOX_CONTROL_PROGRAM};
const Kind FLOOR = {"floor", FLOOR_ALARM_PROGRAM, FLOOR_CONTROL_PROGRAM};
static const Kind FLOOR_AGAIN = {"floor again", FLOOR_ALARM_PROGRAM, FLOOR_CONTROL_PROGRAM};
static const Kind FLOOR_SLOWED = {"floor slowed", FLOOR_SLOWED_ALARM_PROGRAM, FLOOR_SLOWED_CONTROL_PROGRAM};
// Both swaps below write slot 0, so the later call wins and slot 1 stays the plain floor.
const Kind *KINDS[2] = {&QOX, &FLOOR};

void measure_floor_against_itself()
{
    KINDS[0] = &FLOOR_AGAIN;
}

void measure_slowed_floor()
{
    KINDS[0] = &FLOOR_SLOWED;
}

// The program is killed before the ends close, so it does not see its peer vanish. This also runs
// when a derived rig's constructor throws, since the base is complete by then.
PeerRig::~PeerRig()
{
    qt::kill_child(proc);
    peer_gone();
}

// Called on its own, this leaves the program running with nobody at the other end of either FIFO.
void PeerRig::peer_gone()
{
    close_fd(cmd);
    close_fd(evt);
}

AlarmRig::AlarmRig(const std::string &program)
{
    // The read end comes first: the program opens its event FIFO for writing, which blocks until a
    // reader is there.
    evt = fifo_read_end(evt_path);
    proc = qt::spawn_to_files({program, cmd_path, evt_path}, with_stdin(qt::Stdin::DevNull), "", log);
    cmd = fifo_write_end(cmd_path, 5000);
    if (wait_byte(evt, 'i', 5000) < 0)
        throw std::runtime_error(program + " sent no start event");
}

ControlRig::ControlRig(const std::string &program)
{
    cmd = fifo_read_end(cmd_path);
    proc = qt::spawn_to_files({program, evt_path, cmd_path}, with_stdin(qt::Stdin::Pty), "", dir.file("control.log"));
    evt = fifo_write_end(evt_path, 5000);
    status.fd = proc.pty;
    // A start event handled before the output thread's first wait draws
    // nothing; send it until a redraw shows it.
    for (int i = 0; i < 50 && status.received != 'i'; i++) {
        // At most 50 tries of 100 ms, about 5 s in all.
        put(evt, 'i');
        status.wait_received('i', 100);
    }
    if (status.received != 'i')
        throw std::runtime_error(program + " drew no status line");
}

bool log_has(const std::string &path, const std::string &text, int timeout_ms)
{
    // A file not there yet counts as one without the text. The search comes before the clock, so
    // even a zero timeout looks once.
    const long long end = now_ns() + timeout_ms * 1000000LL;
    while (qt::read_file_if_there(path).value_or("").find(text) == std::string::npos) {
        if (now_ns() >= end)
            return false;
        sleep_us(1000);
    }
    return true;
}

PairRig::PairRig(const Kind &kind)
{
    const std::string cmd_path = dir.fifo("alrm.in");
    const std::string evt_path = dir.fifo("ctrl.in");
    alarm = qt::spawn_to_files({kind.alarm, cmd_path, evt_path}, with_stdin(qt::Stdin::DevNull), "", dir.file("alarm.log"));
    control = qt::spawn_to_files({kind.control, evt_path, cmd_path}, with_stdin(qt::Stdin::Pty), "", dir.file("control.log"));
    status.fd = control.pty;
    // The result is not used, as the start event may draw nothing; the two barrier lines decide.
    status.wait_received('i', 2000);
    if (!log_has(dir.file("alarm.log"), BARRIER_LINE, 5000) || !log_has(dir.file("control.log"), BARRIER_LINE, 5000))
        throw std::runtime_error(std::string(kind.name) + " pair did not start");
}

QuietPair::QuietPair(const Kind &kind)
{
    const std::string cmd_path = dir.fifo("alrm.in");
    alarm = qt::spawn_to_files({kind.alarm, cmd_path, evt_path}, with_stdin(qt::Stdin::DevNull), "", alarm_log);
    control = qt::spawn_to_files({kind.control, evt_path, cmd_path}, with_stdin(qt::Stdin::Pipe), status_file,
                                 dir.file("control.log"));
}

bool QuietPair::started(int timeout_ms) const
{
    // Each log gets the full timeout in turn, so a failure can take twice timeout_ms.
    return log_has(alarm_log, BARRIER_LINE, timeout_ms) && log_has(dir.file("control.log"), BARRIER_LINE, timeout_ms);
}

long QuietPair::counter() const
{
    // The last complete status line's count. Only the file's tail is read,
    // since it grows by a line an event.
    const int fd = open(status_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const off_t size = lseek(fd, 0, SEEK_END);
    char tail[160];
    // A file of 1,000 bytes is read from 840, one of 100 bytes from 0.
    const off_t from = size > static_cast<off_t>(sizeof tail) ? size - static_cast<off_t>(sizeof tail) : 0;
    const ssize_t n = pread(fd, tail, sizeof tail, from);
    close(fd);
    if (n <= 0)
        return -1;
    const std::vector<std::string> lines = qt::status_lines(std::string(tail, static_cast<size_t>(n)));
    // Newest first: a piece that does not parse gives way to the one before it.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        qt::StatusLine parsed;
        if (qt::parse_status_line(*line, &parsed))
            return parsed.counter;
    }
    return -1;
}

// Six matching lines mean five alarms; a missing log gives -1.
long QuietPair::sent() const
{
    // The sender writes its DEBUG line before every wait: once after the
    // start event and once after every alarm event it sent.
    return static_cast<long>(count_of(qt::read_file_if_there(alarm_log).value_or(""), "DEBUG(out_pipe_thread): error:")) - 1;
}

// O_NONBLOCK lets the open return even when no writer is left.
int QuietPair::unread() const
{
    // A read end of its own, which takes nothing: the FIFO's count is shared.
    int fd = open(evt_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int n = qt::unread_bytes(fd);
    close_fd(fd);
    return n;
}

ShellAlarm::ShellAlarm()
{
    proc = qt::spawn({"/bin/bash", "-c", "while sleep 0.01; do printf x; done"}, with_stdin(qt::Stdin::DevNull));
}

ShellKeys::ShellKeys()
{
    cmd = fifo_read_end(cmd_path);
    // The word after the script becomes $0, so the path arrives as $1. An empty IFS and -r let
    // blanks and backslashes through as keys.
    proc = qt::spawn_to_files(
        {"/bin/bash", "-c", "exec 3>\"$1\"; while IFS= read -rsn1 k; do printf %s \"$k\" >&3; done", "bash", cmd_path},
        with_stdin(qt::Stdin::Pty), "", dir.file("shell.log"));
    // The loop is up once its FIFO end is open: a key then comes through.
    for (int i = 0; i < 50; i++) {
        put(proc.pty, 'i');
        if (wait_byte(cmd, 'i', 100) >= 0)
            return;
    }
    throw std::runtime_error("the shell key loop did not start");
}

ShellKeys::~ShellKeys()
{
    qt::kill_child(proc);
    close_fd(cmd);
}

}  // namespace qb
