/*
 * Runs the programs of one scenario, and a test peer in place of one of them, from a single
 * thread. Time passes in step(), which reads the output that has arrived, tries to open the peer's
 * write end and reaps programs that have ended; run_for(), run_until() and expect_end() are loops
 * around it. A scenario calls finish() before check_status() and describe(), since the text they
 * quote is complete only then. Findings go into the shared Report, and a program killed here is
 * marked as injected, so that its death is not counted as a crash too.
 */
#include "rig.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

namespace soak {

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
    // Looks only at text already read, so it can turn true only while step() is being run; before
    // watch() there is no stream and the answer is false.
    return err && err->text.find(qt::BARRIER_LINE) != std::string::npos;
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

void Rig::watch(Prog &p, const std::string &name, qt::Child child)
{
    p.name = name;
    p.child = std::move(child);
    // The pty master is opened without close-on-exec: keep it out of the
    // second program of the scenario.
    set_cloexec(p.child.pty);
    // A write to a full terminal then returns at once. A blocking one would stop the only thread,
    // which must also drain the programs' output.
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
    // Only the address is kept: p must neither move nor go away while step(), finish() or
    // describe() may still be called.
    progs.push_back(&p);
}

void Rig::start_alarm(Prog &p)
{
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    watch(p, "qox-alrm", qt::spawn({qt::alarm_program(), cmd_fifo, evt_fifo}, options));
}

void Rig::start_control(Prog &p, Input input, const termios &settings, const std::string &file_keys)
{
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
        // The temporary stream is closed at the end of this statement, so the keys are in the file
        // before the program starts.
        std::ofstream(options.input_file, std::ios::binary) << file_keys;
        break;
    }
    }
    // The FIFOs are in the opposite order to start_alarm(): each program takes the one it reads
    // first, and what one reads the other writes.
    watch(p, "qox-ctrl", qt::spawn({qt::control_program(), evt_fifo, cmd_fifo}, options));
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
    // Recorded only after the write succeeded, so peer_written holds just the bytes that entered
    // the FIFO.
    peer_written.push_back(byte);
    return true;
}

int Rig::peer_pending() const
{
    return qt::unread_bytes(peer_write);
}

void Rig::peer_close_read()
{
    if (peer_read < 0)
        return;
    // Takes in what has already arrived; bytes still in the FIFO could not be read after the
    // close.
    if (peer_in_open)
        peer_in->pump(0);
    close(peer_read);
    // step() opens the write end only while this is valid, so closing the read end also stops
    // further attempts.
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
            // poll() reports a hang-up without being asked for it, so a stream at its end wakes
            // the loop too. Both vectors grow together because the index is what ties a descriptor
            // to its stream.
            fds.push_back({s->fd, POLLIN, 0});
            streams.push_back({s, open});
        }
    };
    for (Prog *p : progs) {
        add(p->err.get(), &p->err_open);
        add(p->out.get(), &p->out_open);
    }
    add(peer_in.get(), &peer_in_open);

    // An ending program is noticed by the check at the bottom, not by poll(), so a step(500) still
    // waits at most 10 ms. A negative wait would make poll() block without limit, hence the floor
    // of 0.
    const int wait = std::max(0, std::min(max_ms, 10));
    if (fds.empty())
        qt::sleep_ms(wait);
    else if (poll(fds.data(), fds.size(), wait) > 0)
        for (size_t i = 0; i < fds.size(); i++)
            if (fds[i].revents != 0 && !streams[i].first->pump(0))
                *streams[i].second = false;

    // The peer's write end opens once the program reads that FIFO.
    if (peer_started && peer_write < 0 && peer_read >= 0) {
        // Opening a FIFO for writing without blocking fails while it has no reader; a blocking
        // open would hang the rig instead. The next step simply tries again.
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
        // With max_ms 0 no step is run, and `done` sees only what earlier steps collected.
        if (now >= end)
            return done();
        step(static_cast<int>(end - now));
    }
}

void Rig::inject(Prog &p, int sig)
{
    // A reaped process id may already belong to another process, so no signal is sent once the
    // program has ended.
    if (!p.running())
        return;
    p.injected = sig;
    p.injected_ms = qt::now_ms();
    kill(p.child.pid, sig);
}

bool Rig::expect_end(Prog &p, long long event_ms, int bound_ms, const std::string &event)
{
    // The bound counts from the event, not from this call: with a bound of 500 ms and 200 ms gone
    // since the event, 300 ms are left to wait.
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
    // Lets check_status() recognise this death as ours: the program is already counted as a hang.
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
        // False without a failure: a program killed by the signal sent to it did not end normally,
        // but nothing is wrong with it.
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
    // Call it after the checks, as a failure added later would find no context in the report.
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

}  // namespace soak
