// The frame's first steps, before any FIFO is opened: closed standard
// descriptors are filled with /dev/null, so a FIFO can never take number 0, 1
// or 2 and the log never lands in the peer's FIFO; and SIGPIPE is ignored,
// so a standard error whose reader has gone ends nothing.
#include "harness.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Program {
    std::string label;
    std::string path;
    bool control;
    // What its write FIFO carries in a run that the test ends as below:
    // qox-alrm its start event (then the test sends the stop command),
    // qox-ctrl, whose input is at its end at once, the stop command.
    std::string protocol_bytes;
};

std::vector<Program> both_programs()
{
    return {{"Alarm", qt::alarm_program(), false, "i"}, {"Control", qt::control_program(), true, "b"}};
}

using qt::status_text;

using Peer = qt::PeerEnds;

// Reads the program's write FIFO to its end (the program has ended and
// closed it), at most timeout_ms.
std::string read_to_end(int fd, int timeout_ms)
{
    qt::Stream s(fd);
    s.drain(timeout_ms);
    return s.text;
}

// Plays the peer to the end of the run; the program has passed its opens.
// Returns everything that came through the program's write FIFO.
std::string finish_run(const Program &p, Peer &peer, qt::Child &child)
{
    std::string got;
    if (!p.control) {
        // The start event comes after the barrier; whatever precedes or
        // follows it is collected too.
        // A program that died gives none, and a write to it would end this
        // test by SIGPIPE (which the test must not ignore: its children
        // would inherit that).
        const int first = qt::read_byte(peer.in, 5000);
        if (first >= 0)
            got += static_cast<char>(first);
        if (first >= 0)
            qt::write_bytes(peer.out, "b");
    }
    EXPECT_TRUE(qt::wait_exit(child, 10000)) << p.label << " did not end; so far: " << got;
    qt::kill_child(child);
    return got + read_to_end(peer.in, 2000);
}

struct ClosedCase {
    const char *label;
    std::vector<int> closed;
};

// Each program with some of its standard descriptors closed by the shell
// that starts it: the write FIFO carries the protocol bytes and nothing else
// (no log text), and the run ends as usual with status 0. qox-ctrl with
// stdin closed reads an empty input and quits at once, as with </dev/null.
TEST(FrameStdFds, ClosedStandardDescriptorsKeepLogsOutOfTheFifos)
{
    const ClosedCase cases[] = {
        {"0 closed", {0}},
        {"1 and 2 closed", {1, 2}},
        {"0 and 2 closed", {0, 2}},
        {"0, 1 and 2 closed", {0, 1, 2}},
    };
    for (const Program &p : both_programs()) {
        for (const ClosedCase &c : cases) {
            SCOPED_TRACE(p.label + ", " + c.label);
            qt::TempDir dir;
            const std::string r = dir.fifo("in");
            const std::string w = dir.fifo("out");
            Peer peer;
            peer.in = qt::open_fifo_read(w);
            peer.open_writer_early(r);
            ASSERT_GE(peer.in, 0);
            ASSERT_GE(peer.out, 0);

            // exec keeps the pid, so the child is the program itself.
            std::string script = "exec \"$0\" \"$@\"";
            for (int fd : c.closed)
                script += " " + std::to_string(fd) + (fd == 0 ? "<&-" : ">&-");
            qt::SpawnOptions o;
            o.input = qt::Stdin::DevNull;
            qt::Child child = qt::spawn({"/bin/sh", "-c", script, p.path, r, w}, o);

            EXPECT_EQ(p.protocol_bytes, finish_run(p, peer, child));
            EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << status_text(child.status);
        }
    }
}

// Standard error is a pipe whose reader goes away while the program waits
// in its write open, as with `qox-alrm A B 2>&1 | head -c 1`: the next log
// text must not end the process by SIGPIPE, neither in a whole run (status
// 0) nor on the way to status 100 (read FIFO missing).
TEST(FrameStdFds, BrokenStandardErrorEndsNothing)
{
    for (const Program &p : both_programs()) {
        for (const bool read_fifo_present : {true, false}) {
            SCOPED_TRACE(p.label + (read_fifo_present ? ", whole run" : ", read FIFO missing"));
            qt::TempDir dir;
            const std::string r = read_fifo_present ? dir.fifo("in") : dir.file("in");
            const std::string w = dir.fifo("out");
            qt::SpawnOptions o;
            o.input = qt::Stdin::DevNull;
            qt::Child child = qt::spawn({p.path, r, w}, o);
            {
                qt::Stream err(child.err);
                ASSERT_TRUE(err.wait_for("DEBUG(main) io_open_write(" + w + ")", 5000)) << err.text;
            }
            close(child.err);
            child.err = -1;

            Peer peer;
            if (read_fifo_present)
                peer.out = qt::open_fifo_write(r, 5000);
            peer.in = qt::open_fifo_read(w);   // the program's write open returns
            ASSERT_GE(peer.in, 0);
            if (read_fifo_present) {
                ASSERT_GE(peer.out, 0);
                EXPECT_EQ(p.protocol_bytes, finish_run(p, peer, child));
                EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << status_text(child.status);
            } else {
                ASSERT_TRUE(qt::wait_exit(child, 5000));
                EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 100) << status_text(child.status);
                EXPECT_EQ("", read_to_end(peer.in, 500));
            }
        }
    }
}

}  // namespace
