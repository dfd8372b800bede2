#include "rig.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace soak {

uint64_t Rng::next()
{
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

int Rng::range(int lo, int hi)
{
    const uint64_t span = static_cast<uint64_t>(hi - lo) + 1;
    return lo + static_cast<int>(next() % span);
}

bool Rng::chance(int percent)
{
    return range(0, 99) < percent;
}

const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Pair: return "pair";
    case Kind::ControlPeer: return "qox-ctrl vs test peer";
    case Kind::AlarmPeer: return "qox-alrm vs test peer";
    }
    return "?";
}

const char *input_name(Input input)
{
    switch (input) {
    case Input::Pty: return "pty";
    case Input::Pipe: return "pipe";
    case Input::File: return "file";
    }
    return "?";
}

bool Prog::ready() const
{
    return err && err->text.find("INFO(main) barrier -- all threads started\n") != std::string::npos;
}

Rig::Rig(Report &r) : report(r)
{
    cmd_fifo = dir.fifo("cmd");
    evt_fifo = dir.fifo("evt");
}

Rig::~Rig()
{
    if (peer_read >= 0)
        close(peer_read);
    if (peer_write >= 0)
        close(peer_write);
}

static void set_cloexec(int fd)
{
    if (fd >= 0)
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

static void started(Prog &p)
{
    // The pty master is opened without close-on-exec: keep it out of the
    // second program of the scenario.
    set_cloexec(p.child.pty);
    if (p.child.pty >= 0)
        fcntl(p.child.pty, F_SETFL, fcntl(p.child.pty, F_GETFL) | O_NONBLOCK);
    p.err = std::make_unique<qt::Stream>(p.child.err);
    p.err_open = true;
    if (p.child.out >= 0) {
        p.out = std::make_unique<qt::Stream>(p.child.out);
        p.out_open = true;
    }
    p.started = true;
    p.start_ms = qt::now_ms();
}

void Rig::start_alarm(Prog &p)
{
    p.name = "qox-alrm";
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    p.child = qt::spawn({qt::alarm_program(), cmd_fifo, evt_fifo}, options);
    started(p);
    progs.push_back(&p);
}

void Rig::start_control(Prog &p, Input input, const termios &settings, const std::string &file_keys)
{
    p.name = "qox-ctrl";
    qt::SpawnOptions options;
    switch (input) {
    case Input::Pty:
        options.input = qt::Stdin::Pty;
        options.pty_settings = &settings;
        break;
    case Input::Pipe:
        options.input = qt::Stdin::Pipe;
        break;
    case Input::File: {
        options.input_file = dir.file("keys");
        std::ofstream(options.input_file, std::ios::binary) << file_keys;
        break;
    }
    }
    p.child = qt::spawn({qt::control_program(), evt_fifo, cmd_fifo}, options);
    started(p);
    progs.push_back(&p);
}

void Rig::start_peer(const std::string &read_path, const std::string &write_path)
{
    peer_read_path = read_path;
    peer_write_path = write_path;
    peer_read = qt::open_fifo_read(read_path);
    if (peer_read < 0) {
        report.fail("test peer cannot open " + read_path);
        return;
    }
    peer_in = std::make_unique<qt::Stream>(peer_read);
    peer_in_open = true;
    peer_started = true;
}

bool Rig::peer_put(char byte)
{
    if (peer_write < 0)
        return false;
    if (write(peer_write, &byte, 1) != 1)
        return false;
    peer_written.push_back(byte);
    return true;
}

int Rig::peer_pending() const
{
    int n = 0;
    if (peer_write < 0 || ioctl(peer_write, FIONREAD, &n) != 0)
        return 0;
    return n;
}

void Rig::peer_close_read()
{
    if (peer_read < 0)
        return;
    if (peer_in_open)
        peer_in->pump(0);
    close(peer_read);
    peer_read = -1;
    peer_in_open = false;
}

void Rig::peer_close_write()
{
    if (peer_write >= 0)
        close(peer_write);
    peer_write = -1;
}

void Rig::step(int max_ms)
{
    std::vector<pollfd> fds;
    std::vector<std::pair<qt::Stream *, bool *>> streams;
    auto add = [&](qt::Stream *s, bool *open) {
        if (s && *open) {
            fds.push_back({s->fd, POLLIN, 0});
            streams.push_back({s, open});
        }
    };
    for (Prog *p : progs) {
        add(p->err.get(), &p->err_open);
        add(p->out.get(), &p->out_open);
    }
    add(peer_in.get(), &peer_in_open);

    const int wait = std::max(0, std::min(max_ms, 10));
    if (fds.empty())
        qt::sleep_ms(wait);
    else if (poll(fds.data(), fds.size(), wait) > 0)
        for (size_t i = 0; i < fds.size(); i++)
            if (fds[i].revents != 0 && !streams[i].first->pump(0))
                *streams[i].second = false;

    // The peer's write end opens once the program reads that FIFO.
    if (peer_started && peer_write < 0 && peer_read >= 0) {
        const int fd = open(peer_write_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            peer_write = fd;
        }
    }

    for (Prog *p : progs)
        if (p->running() && qt::wait_exit(p->child, 0))
            p->end_ms = qt::now_ms();
}

void Rig::run_for(int ms)
{
    const long long end = qt::now_ms() + ms;
    for (long long now = qt::now_ms(); now < end; now = qt::now_ms())
        step(static_cast<int>(end - now));
}

bool Rig::run_until(const std::function<bool()> &done, int max_ms)
{
    const long long end = qt::now_ms() + max_ms;
    for (;;) {
        if (done())
            return true;
        const long long now = qt::now_ms();
        if (now >= end)
            return done();
        step(static_cast<int>(end - now));
    }
}

void Rig::inject(Prog &p, int sig)
{
    if (!p.running())
        return;
    p.injected = sig;
    p.injected_ms = qt::now_ms();
    kill(p.child.pid, sig);
}

bool Rig::expect_end(Prog &p, long long event_ms, int bound_ms, const std::string &event)
{
    const long long deadline = event_ms + bound_ms;
    run_until([&] { return !p.running(); }, static_cast<int>(std::max(0LL, deadline - qt::now_ms())));
    if (!p.running())
        return true;
    report.hangs++;
    report.fail(p.name + " still running " + std::to_string(qt::now_ms() - event_ms) + " ms after " +
                event + " (bound " + std::to_string(bound_ms) + " ms); last of its stderr:\n" +
                tail(p.err->text, 600));
    qt::kill_child(p.child);
    p.end_ms = qt::now_ms();
    p.injected = SIGKILL;
    return false;
}

void Rig::finish()
{
    for (Prog *p : progs)
        if (p->running()) {
            report.hangs++;
            report.fail(p->name + " still running at the end of the scenario; last of its stderr:\n" +
                        tail(p->err->text, 600));
            qt::kill_child(p->child);
            p->end_ms = qt::now_ms();
            p->injected = SIGKILL;
        }
    // Every write end of these streams was the child's: read to end of file.
    run_until([&] {
        for (Prog *p : progs)
            if (p->err_open || p->out_open)
                return false;
        return true;
    }, 2000);
    if (peer_in_open)
        peer_in->drain(100);
}

bool Rig::check_status(Prog &p)
{
    if (!p.child.reaped)
        return false;
    const int status = p.child.status;
    if (WIFSIGNALED(status)) {
        if (p.injected != 0 && WTERMSIG(status) == p.injected)
            return false;
        report.crashes++;
        report.fail(p.name + " died of signal " + std::to_string(WTERMSIG(status)) + " (" +
                    strsignal(WTERMSIG(status)) + ")" +
                    (p.injected ? std::string(", we sent ") + std::to_string(p.injected) : std::string()) +
                    "; last of its stderr:\n" + tail(p.err->text, 600));
        return false;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        report.fail(p.name + " exit status " + std::to_string(WEXITSTATUS(status)) +
                    "; last of its stderr:\n" + tail(p.err->text, 600));
        return false;
    }
    return WIFEXITED(status);
}

void Rig::describe()
{
    if (report.failures.empty())
        return;
    for (Prog *p : progs) {
        const int status = p->child.status;
        std::string how = !p->child.reaped ? "not ended"
                          : WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                          : WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                : "wait status " + std::to_string(status);
        if (p->end_ms >= 0)
            how += " after " + std::to_string(p->end_ms - p->start_ms) + " ms";
        report.context += p->name + ": " + how + "; its stderr:\n" + tail(p->err ? p->err->text : "", 1500) + "\n";
        if (p->out)
            report.context += p->name + " stdout: " + printable(p->out->text.substr(
                p->out->text.size() > 300 ? p->out->text.size() - 300 : 0)) + "\n";
    }
    if (peer_started)
        report.context += "test peer wrote \"" + printable(peer_written) + "\", read \"" +
                          printable(peer_in ? peer_in->text.substr(0, 300) : std::string()) + "\"\n";
}

void send_key(Prog &ctrl, char key)
{
    if (ctrl.child.in >= 0 && write(ctrl.child.in, &key, 1) != 1) {
        // Gone or full: either way the program no longer reads.
    }
}

std::string received_bytes(const std::string &err, std::string *garbled)
{
    static const std::string head = "INFO(in_pipe_thread): received: ";
    std::string bytes;
    for (size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
        const size_t byte_at = at + head.size();
        if (byte_at + 1 >= err.size())
            break;   // cut short by a kill
        if (err[byte_at + 1] != '\n' && garbled)
            *garbled += "received line without its line end at offset " + std::to_string(at) + "\n";
        bytes.push_back(err[byte_at]);
        at = byte_at;
    }
    return bytes;
}

std::vector<Tick> ticks_of(const std::string &err)
{
    static const std::string head = "INFO(alarm_thread): period: ";
    std::vector<Tick> ticks;
    for (size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
        Tick t{};
        const size_t line_end = err.find('\n', at);
        if (line_end == std::string::npos)
            break;
        const std::string line = err.substr(at + head.size(), line_end - at - head.size());
        if (sscanf(line.c_str(), "%d enabled: %d", &t.period, &t.enabled) == 2)
            ticks.push_back(t);
        else
            ticks.push_back({-1, -1});
    }
    return ticks;
}

static bool parse_status(const std::string &line, Redraw *r)
{
    static const std::string head = "Alarm counter: ";
    if (line.size() != 49 || line.compare(0, head.size(), head) != 0 ||
        sscanf(line.c_str() + head.size(), "%ld   Received: %c   Sent: %c", &r->counter, &r->received, &r->sent) != 3)
        return false;
    // Field widths and blanks exactly: print it again and compare.
    char again[64];
    snprintf(again, sizeof again, "Alarm counter: %10li   Received: %c   Sent: %c", r->counter, r->received, r->sent);
    return line == again;
}

std::vector<Redraw> redraws_of(const std::string &out, bool echo_after_end, std::string *bad)
{
    if (!out.empty() && out[0] != '\r' && bad)
        *bad += "standard output does not begin with a carriage return: " + printable(out.substr(0, 60)) + "\n";
    struct Piece {
        std::string text;
        bool complete;
        bool starts_well;   // its first 49 bytes are a status line
        Redraw r;
    };
    std::vector<Piece> pieces;
    for (size_t at = out.find('\r'); at != std::string::npos;) {
        const size_t next = out.find('\r', at + 1);
        Piece p{out.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1), false, false, {}};
        p.complete = next != std::string::npos || p.text.size() >= 49;
        p.starts_well = p.text.size() >= 49 && parse_status(p.text.substr(0, 49), &p.r);
        pieces.push_back(p);
        at = next;
    }
    size_t last_good = pieces.size();
    for (size_t i = 0; i < pieces.size(); i++)
        if (pieces[i].starts_well)
            last_good = i;
    std::vector<Redraw> redraws;
    for (size_t i = 0; i < pieces.size(); i++) {
        const Piece &p = pieces[i];
        // Keys that reach the terminal once its settings are back are echoed
        // after the last redraw.
        const bool in_echo = echo_after_end && (last_good == pieces.size() || i >= last_good);
        if (p.starts_well && (p.text.size() == 49 || in_echo))
            redraws.push_back(p.r);
        else if (p.complete && !(in_echo && i > last_good) && bad)
            *bad += "malformed status line: " + printable(p.text) + "\n";
    }
    return redraws;
}

std::vector<int> join_values(const std::string &err, const std::vector<std::string> &names, std::string *bad)
{
    std::vector<int> values;
    size_t from = 0;
    for (const std::string &name : names) {
        const std::string head = "INFO(main) Joining the thread " + name + " has been ";
        const size_t at = err.find(head, from);
        if (at == std::string::npos) {
            if (bad)
                *bad += "no join line for " + name + "\n";
            values.push_back(-3);
            continue;
        }
        char word[8] = {};
        int value = -1;
        if (sscanf(err.c_str() + at + head.size(), "%7s - exit value %i", word, &value) != 2 && bad)
            *bad += "unreadable join line for " + name + "\n";
        if (strcmp(word, "OK") != 0) {
            if (bad)
                *bad += "join of " + name + " reported " + word + "\n";
            value = -2;
        }
        values.push_back(value);
        from = at + head.size();
    }
    return values;
}

std::vector<AlarmState> trajectory(const std::string &commands)
{
    std::vector<AlarmState> states{{408, false}};
    for (char c : commands) {
        AlarmState s = states.back();
        switch (c) {
        case 'e': s.enabled = true; break;
        case 'd': s.enabled = false; break;
        case 'p': s.period = std::min(2000, s.period + 10); break;
        case 'r': s.period = std::max(10, s.period - 10); break;
        default: break;
        }
        states.push_back(s);
    }
    return states;
}

int max_period(const std::vector<AlarmState> &states)
{
    int most = 0;
    for (const AlarmState &s : states)
        most = std::max(most, s.period);
    return most;
}

bool ticks_follow(const std::vector<Tick> &ticks, const std::vector<AlarmState> &states, std::string *why)
{
    size_t j = 0;
    for (size_t k = 0; k < ticks.size(); k++) {
        const Tick &t = ticks[k];
        while (j < states.size() && !(states[j].period == t.period && (states[j].enabled ? 1 : 0) == t.enabled))
            j++;
        if (j == states.size()) {
            if (why)
                *why = "tick " + std::to_string(k + 1) + " shows period " + std::to_string(t.period) +
                       " enabled " + std::to_string(t.enabled) +
                       ", which no command received so far leads to (at that point)";
            return false;
        }
    }
    return true;
}

bool is_command_key(char key)
{
    return key == 'd' || key == 'e' || key == 'p' || key == 'r';
}

std::string forwarded(const std::string &keys)
{
    std::string out;
    for (char k : keys)
        if (is_command_key(k))
            out.push_back(k);
    return out;
}

std::string printable(const std::string &bytes)
{
    std::string out;
    for (char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x21 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

bool is_prefix(const std::string &prefix, const std::string &whole)
{
    return prefix.size() <= whole.size() && whole.compare(0, prefix.size(), prefix) == 0;
}

long missing_bytes(const std::string &got, const std::string &expected)
{
    size_t same = 0;
    while (same < got.size() && same < expected.size() && got[same] == expected[same])
        same++;
    return static_cast<long>(expected.size() - same);
}

termios random_pty_settings(Rng &rng)
{
    termios t = {};
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        tcgetattr(slave, &t);
        close(master);
        close(slave);
    }
    // Only flags that leave keys and the status line's bytes alone.
    if (rng.chance(30)) t.c_lflag ^= ECHO;
    if (rng.chance(30)) t.c_lflag ^= ECHOCTL;
    if (rng.chance(30)) t.c_lflag ^= ECHOKE;
    if (rng.chance(30)) t.c_iflag ^= IXANY;
    if (rng.chance(30)) t.c_iflag ^= IMAXBEL;
    if (rng.chance(30)) t.c_iflag ^= IUTF8;
    if (rng.chance(30)) t.c_oflag ^= ONLCR;
    if (rng.chance(30)) t.c_cc[VERASE] = static_cast<cc_t>(rng.chance(50) ? 0x08 : 0x7f);
    t.c_cc[VMIN] = static_cast<cc_t>(rng.range(1, 4));
    t.c_cc[VTIME] = static_cast<cc_t>(rng.range(0, 3));
    static const speed_t speeds[] = {B9600, B38400, B115200};
    const speed_t speed = speeds[rng.range(0, 2)];
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return t;
}

termios applied_settings(const termios &requested)
{
    termios t = requested;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, &t, nullptr) == 0) {
        tcgetattr(slave, &t);
        close(master);
        close(slave);
    }
    return t;
}

bool same_settings(const termios &a, const termios &b, std::string *why)
{
    char buf[200];
    auto differ = [&](const char *what, unsigned long x, unsigned long y) {
        snprintf(buf, sizeof buf, "%s before %#lx, after %#lx", what, x, y);
        if (why)
            *why = buf;
        return false;
    };
    if (a.c_iflag != b.c_iflag) return differ("c_iflag", a.c_iflag, b.c_iflag);
    if (a.c_oflag != b.c_oflag) return differ("c_oflag", a.c_oflag, b.c_oflag);
    if (a.c_cflag != b.c_cflag) return differ("c_cflag", a.c_cflag, b.c_cflag);
    if (a.c_lflag != b.c_lflag) return differ("c_lflag", a.c_lflag, b.c_lflag);
    for (size_t i = 0; i < NCCS; i++)
        if (a.c_cc[i] != b.c_cc[i]) {
            snprintf(buf, sizeof buf, "c_cc[%zu] before %u, after %u", i, a.c_cc[i], b.c_cc[i]);
            if (why)
                *why = buf;
            return false;
        }
    if (cfgetispeed(&a) != cfgetispeed(&b)) return differ("input speed", cfgetispeed(&a), cfgetispeed(&b));
    if (cfgetospeed(&a) != cfgetospeed(&b)) return differ("output speed", cfgetospeed(&a), cfgetospeed(&b));
    return true;
}

std::string tail(const std::string &text, size_t bytes)
{
    const std::string part = text.size() > bytes ? "..." + text.substr(text.size() - bytes) : text;
    std::string out;
    for (char c : part)
        out.push_back((c == '\n' || (c >= 0x20 && c < 0x7f)) ? c : '.');
    return out;
}

}  // namespace soak
