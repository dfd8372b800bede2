// Pipe I/O on real FIFOs in a private directory.
#include "harness.h"
#include "tav_io_nonblock.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs a call that may block in a thread of its own. A call that never
// returns leaves a detached thread behind instead of hanging the test.
class Async {
public:
    // The thread works on its own copies of fn and the shared pointer, not on this object, so a
    // call left running after the destructor still has valid memory to store its result in.
    explicit Async(std::function<int()> fn) : state_(std::make_shared<State>())
    {
        std::shared_ptr<State> s = state_;
        thread_ = std::thread([s, fn] {
            // The result goes in before the flag: whoever sees done as true then also sees the
            // real result and not the initial -2.
            s->result = fn();
            s->done = true;
        });
    }
    ~Async()
    {
        // A std::thread destroyed while joinable ends the process, so it is joined or detached
        // here. With done set the thread has nothing left but to return, so the join is short.
        if (state_->done)
            thread_.join();
        else
            thread_.detach();
    }
    bool done() const { return state_->done; }
    // Running out of time does not stop the call, so a test may wait on the same object again
    // later.
    bool wait(int timeout_ms) const
    {
        const long long end = qt::now_ms() + timeout_ms;
        while (!state_->done && qt::now_ms() < end)
            qt::sleep_ms(5);
        return state_->done;
    }
    int result() const { return state_->result; }

private:
    struct State {
        std::atomic<bool> done{false};
        std::atomic<int> result{-2};
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

struct Timed {
    int result;
    long long ms;
};

// Time-outs are checked with a lower bound close to the time-out and a loose
// upper one, so a loaded machine cannot make them fail.
constexpr int TIMEOUT_MS = 400;
// 400 * 9 / 10 gives 360 ms; the upper bound is 3400 ms.
constexpr long long LOWER_MS = TIMEOUT_MS * 9 / 10;
constexpr long long UPPER_MS = TIMEOUT_MS + 3000;

Timed timed_getc(int fd, int timeout_ms, char *byte)
{
    const long long start = qt::now_ms();
    const int r = io_getc_timeout(fd, timeout_ms, byte);
    return {r, qt::now_ms() - start};
}

void expect_blocking(int fd, int access_mode)
{
    const int flags = fcntl(fd, F_GETFL);
    ASSERT_NE(-1, flags);
    EXPECT_EQ(0, flags & O_NONBLOCK) << "descriptor left non-blocking";
    EXPECT_EQ(access_mode, flags & O_ACCMODE);
    // On Linux O_SYNC is more than one bit and contains O_DSYNC, so the masked value is compared
    // with the whole of O_SYNC; a nonzero test would accept O_DSYNC alone.
    EXPECT_EQ(O_SYNC, flags & O_SYNC);
}

// A FIFO opened both ways with the module's own openers.
struct FifoPair : ::testing::Test {
    qt::TempDir dir;
    // Initialised from dir, so it has to stay declared after it.
    std::string path = dir.fifo("pipe");
    // -1 marks an end that is not open. A test that closes an end itself has to put -1 back, or
    // TearDown closes that number a second time.
    int rd = -1;
    int wr = -1;

    void SetUp() override
    {
        // The read end opens without a writer, while io_open_write waits for a reader, so the
        // other order would hang.
        rd = io_open_read(path.c_str());
        ASSERT_GE(rd, 0);
        // The reader is there, so this returns at once.
        Async opening([p = path] { return io_open_write(p.c_str()); });
        ASSERT_TRUE(opening.wait(5000)) << "io_open_write waited although a reader exists";
        wr = opening.result();
        ASSERT_GE(wr, 0);
    }
    void TearDown() override
    {
        if (wr >= 0)
            io_close(wr);
        if (rd >= 0)
            io_close(rd);
    }
    void close_writer()
    {
        EXPECT_EQ(0, io_close(wr));
        wr = -1;
    }
};

}  // namespace

TEST(IoOpen, ReadReturnsAtOnceWithoutWriterAndThenWaitsWholeTimeout)
{
    qt::TempDir dir;
    const std::string path = dir.fifo("in");
    // path is captured by value because the thread may outlive this test when the open hangs.
    Async opening([path] { return io_open_read(path.c_str()); });
    const bool returned = opening.wait(2000);
    EXPECT_TRUE(returned) << "io_open_read waited for a writer";
    if (!returned) {
        // Give the stuck open its writer so the thread can end.
        const int w = qt::open_fifo_write(path, 2000);
        opening.wait(2000);
        if (w >= 0)
            close(w);
        if (opening.done() && opening.result() >= 0)
            close(opening.result());
        return;
    }
    const int fd = opening.result();
    ASSERT_GE(fd, 0);
    expect_blocking(fd, O_RDONLY);

    char byte = '#';
    // Without a writer a read on the FIFO gives end of file at once, so a result of 0 is not
    // enough: the elapsed time shows that the call kept waiting.
    const Timed t = timed_getc(fd, TIMEOUT_MS, &byte);
    EXPECT_EQ(0, t.result);
    EXPECT_GE(t.ms, LOWER_MS);
    EXPECT_LT(t.ms, UPPER_MS);
    EXPECT_EQ('#', byte) << "byte written although none was read";
    EXPECT_EQ(0, io_close(fd));
}

TEST(IoOpen, WriteWaitsUntilFifoHasReader)
{
    qt::TempDir dir;
    const std::string path = dir.fifo("out");
    Async opening([path] { return io_open_write(path.c_str()); });
    qt::sleep_ms(300);
    EXPECT_FALSE(opening.done()) << "io_open_write returned without a reader: " << opening.result();

    const int reader = qt::open_fifo_read(path);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(opening.wait(5000)) << "io_open_write still waiting after a reader opened";
    const int fd = opening.result();
    ASSERT_GE(fd, 0);
    expect_blocking(fd, O_WRONLY);
    EXPECT_EQ(1, io_putc(fd, 'k'));
    EXPECT_EQ('k', qt::read_byte(reader, 2000));
    io_close(fd);
    close(reader);
}

TEST(IoOpen, MissingPathFailsSilentlyAndCreatesNothing)
{
    qt::TempDir dir;
    const std::string path = dir.file("absent");
    using Opener = int (*)(const char *);
    const std::pair<const char *, Opener> openers[] = {{"io_open_read", io_open_read},
                                                       {"io_open_write", io_open_write}};
    for (const auto &[name, opener] : openers) {
        SCOPED_TRACE(name);
        int fd = 0;
        int err = 0;
        const std::string said = qt::capture_stderr([&] {
            // errno is cleared just before the call and copied right after it, inside the capture,
            // because putting stderr back may change it.
            errno = 0;
            fd = opener(path.c_str());
            err = errno;
        });
        EXPECT_EQ(-1, fd);
        EXPECT_EQ(ENOENT, err) << "errno not as open left it";
        EXPECT_EQ("", said);
        struct stat st;
        EXPECT_NE(0, lstat(path.c_str(), &st)) << "opener created the path";
        EXPECT_TRUE(qt::entries_of(dir.path).empty());
    }
}

// The default paths are in /tmp: a planted link to a regular file must not
// turn the event bytes into writes at the start of that file.
TEST(IoOpen, RefusesWhatIsNotAFifo)
{
    qt::TempDir dir;
    const std::string target = dir.file("victim");
    const std::string link = dir.file("link");
    FILE *f = fopen(target.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("keep", f);
    fclose(f);
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    using Opener = int (*)(const char *);
    const std::pair<const char *, Opener> openers[] = {{"io_open_read", io_open_read},
                                                       {"io_open_write", io_open_write}};
    for (const auto &[name, opener] : openers) {
        for (const std::string &path : {target, link, dir.path}) {
            SCOPED_TRACE(std::string(name) + " " + path);
            int fd = 0;
            const std::string said = qt::capture_stderr([&] { fd = opener(path.c_str()); });
            EXPECT_EQ(-1, fd);
            EXPECT_EQ("", said);
        }
    }
    // The buffer is larger than the four bytes written, so a file that grew gives a higher count,
    // a truncated one a lower count and an overwritten one a different text.
    char text[8] = {};
    f = fopen(target.c_str(), "r");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(4u, fread(text, 1, sizeof text, f));
    fclose(f);
    EXPECT_STREQ("keep", text);
}

// The two byte readers, each as a call that gives the byte read (0..255)
// or -1. preset is what io_getc_timeout's byte holds before the call, so
// that a byte it did not store shows.
struct ByteReader {
    const char *name;
    int (*read)(int fd, char preset);
};

void PrintTo(const ByteReader &r, std::ostream *os) { *os << r.name; }

int read_with_getc(int fd, char)
{
    return io_getc(fd);
}

int read_with_getc_timeout(int fd, char preset)
{
    char byte = preset;
    // Plain char may be signed, and then '\xff' would turn into -1; the cast makes it 255. A
    // time-out and an error both become -1 here.
    return io_getc_timeout(fd, 2000, &byte) == 1 ? static_cast<unsigned char>(byte) : -1;
}

// FifoPair already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class FifoReader : public FifoPair, public ::testing::WithParamInterface<ByteReader> {};

TEST_P(FifoReader, BytesArriveInOrder)
{
    // The length is given because the text holds a zero byte, where a plain C string would end
    // after "qox".
    const std::string message("qox\0 pipe\n", 10);
    for (char c : message)
        ASSERT_EQ(1, io_putc(wr, c));
    for (size_t i = 0; i < message.size(); i++)
        EXPECT_EQ(static_cast<unsigned char>(message[i]), GetParam().read(rd, '#')) << "byte " << i;
}

TEST_P(FifoReader, EveryByteValue)
{
    // The 256 bytes are written before the first is read. They fit in the FIFO's buffer, so the
    // blocking io_putc does not wait for a reader in this same thread.
    for (int v = 0; v < 256; v++)
        ASSERT_EQ(1, io_putc(wr, static_cast<char>(v))) << v;
    // The preset differs from the expected byte in each round: for v = 65 it is 66, and for v =
    // 255 the cast of 256 gives 0. A reader that reports success without storing the byte is thus
    // caught.
    for (int v = 0; v < 256; v++)
        ASSERT_EQ(v, GetParam().read(rd, static_cast<char>(v + 1))) << "byte 0x" << std::hex << v;
}

INSTANTIATE_TEST_SUITE_P(Readers, FifoReader,
                         ::testing::Values(ByteReader{"Getc", read_with_getc},
                                           ByteReader{"GetcTimeout", read_with_getc_timeout}),
                         [](const ::testing::TestParamInfo<ByteReader> &row) { return std::string(row.param.name); });

TEST_F(FifoPair, GetcFailsOnlyWhenNoByteCanCome)
{
    ASSERT_EQ(1, io_putc(wr, '\xff'));
    EXPECT_EQ(255, io_getc(rd));
    close_writer();
    EXPECT_EQ(-1, io_getc(rd)) << "end of file";
    EXPECT_EQ(-1, io_getc(-1)) << "bad descriptor";
}

TEST_F(FifoPair, TimeoutWithoutByte)
{
    char byte = '#';
    const Timed t = timed_getc(rd, TIMEOUT_MS, &byte);
    EXPECT_EQ(0, t.result);
    EXPECT_GE(t.ms, LOWER_MS);
    EXPECT_LT(t.ms, UPPER_MS);

    // Counted from the call's start: a wait that ran out is not extended.
    const Timed longer = timed_getc(rd, 2000, &byte);
    EXPECT_EQ(0, longer.result);
    EXPECT_GE(longer.ms, 1800);
    EXPECT_LT(longer.ms, 3500);

    const Timed zero = timed_getc(rd, 0, &byte);
    EXPECT_EQ(0, zero.result);
    EXPECT_LT(zero.ms, 1000);
    EXPECT_EQ('#', byte);
}

TEST_F(FifoPair, ByteEndsTheWaitEarly)
{
    // Pending before the call.
    ASSERT_EQ(1, io_putc(wr, 'a'));
    char byte = '#';
    Timed t = timed_getc(rd, 5000, &byte);
    EXPECT_EQ(1, t.result);
    EXPECT_EQ('a', byte);
    EXPECT_LT(t.ms, 2500);

    // Arriving during the wait.
    std::thread late([fd = wr] {
        qt::sleep_ms(200);
        io_putc(fd, 'b');
    });
    t = timed_getc(rd, 10000, &byte);
    // The join comes before the test can end, so the thread does not write to wr after TearDown
    // has closed it.
    late.join();
    EXPECT_EQ(1, t.result);
    EXPECT_EQ('b', byte);
    EXPECT_LT(t.ms, 6000);
}

// With the writer gone the descriptor counts as ready at once and stays so. A caller that asks in
// a loop would spin if io_getc_timeout passed that on, so the 0 may come only after the time-out.
TEST_F(FifoPair, NoSpinAfterWriterClosed)
{
    ASSERT_EQ(1, io_putc(wr, 'z'));
    close_writer();
    char byte = '#';
    // The pending byte still comes first, without waiting.
    Timed t = timed_getc(rd, 5000, &byte);
    EXPECT_EQ(1, t.result);
    EXPECT_EQ('z', byte);
    EXPECT_LT(t.ms, 2500);
    // Repeated because the hang-up lasts: waiting properly once does not show that the next call
    // does too.
    for (int call = 0; call < 3; call++) {
        byte = '#';
        t = timed_getc(rd, TIMEOUT_MS, &byte);
        EXPECT_EQ(0, t.result) << "call " << call;
        EXPECT_GE(t.ms, LOWER_MS) << "call " << call << " returned early";
        EXPECT_LT(t.ms, UPPER_MS) << "call " << call;
        EXPECT_EQ('#', byte) << "call " << call;
    }
}

// A negative time-out sets no end to the wait, so once no byte can come the hang-up has to end it
// with 0. The call runs in Async so that a hang fails this test and does not block the run.
TEST_F(FifoPair, UnboundedOrZeroTimeoutReturnsAtOnceAfterHangUp)
{
    close_writer();
    for (int timeout : {-1, 0}) {
        SCOPED_TRACE(timeout);
        Async call([fd = rd, timeout] {
            char byte;
            return io_getc_timeout(fd, timeout, &byte);
        });
        ASSERT_TRUE(call.wait(2000)) << "io_getc_timeout did not return after hang-up";
        EXPECT_EQ(0, call.result());
    }
}

TEST(IoGetcTimeout, DescriptorNotOpenOrNegativeWaitsWholeTimeout)
{
    // A number well above anything this process has open.
    int closed = 900;
    // F_GETFD fails on a number that is not open and changes nothing on one that is, so the loop
    // steps past descriptors in use.
    while (fcntl(closed, F_GETFD) != -1)
        closed++;
    for (int fd : {closed, -1}) {
        SCOPED_TRACE(fd);
        for (int call = 0; call < 2; call++) {
            char byte = '#';
            const Timed t = timed_getc(fd, TIMEOUT_MS, &byte);
            EXPECT_EQ(0, t.result);
            EXPECT_GE(t.ms, LOWER_MS) << "call " << call << " returned early";
            EXPECT_LT(t.ms, UPPER_MS);
            EXPECT_EQ('#', byte);
        }
    }
}

TEST_F(FifoPair, PutcIntoFifoWithoutReaderFails)
{
    // The default action of SIGPIPE would end the test process at the write. With the signal
    // ignored, the write fails with EPIPE instead, which can be checked.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    EXPECT_EQ(0, io_close(rd));
    rd = -1;
    errno = 0;
    EXPECT_EQ(-1, io_putc(wr, 'x'));
    EXPECT_EQ(EPIPE, errno);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(-1, io_putc(-1, 'x'));
}

namespace {

// The line of the report's fprintf, read from the module's source file.
int report_line()
{
    // The number is looked up and not written here, so that edits above the fprintf do not break
    // the test. It stays 0 when nothing matches, which the caller rejects; with several matches
    // the count check fails.
    std::ifstream src(QOX_SOURCE_DIR "/common/tav_io_nonblock.cpp");
    EXPECT_TRUE(src.good()) << "cannot read the module's source";
    std::string text;
    int line = 0;
    int found = 0;
    int matches = 0;
    while (std::getline(src, text)) {
        line++;
        if (text.find("Error in %s(), file %s, line: %d, errno %d") != std::string::npos) {
            EXPECT_NE(std::string::npos, text.find("fprintf")) << "format and call on different lines";
            found = line;
            matches++;
        }
    }
    EXPECT_EQ(1, matches);
    return found;
}

struct ProbeRun {
    std::string out;
    std::string err;
    int status;
};

// Splits "Error in io_open(), file F, line: N, errno E\n" into F, N and E;
// false when the text has any other shape.
bool parse_report(const std::string &text, std::string &file, int &line, int &err)
{
    // For "Error in io_open(), file a.cpp, line: 12, errno 1\n" the head is 25 characters, m is 30
    // and t is 40, so the parts are "a.cpp", "12" and "1". file may be changed even when the
    // result is false; line and err are not.
    const std::string head = "Error in io_open(), file ";
    const std::string mid = ", line: ";
    const std::string tail = ", errno ";
    if (text.compare(0, head.size(), head) != 0 || text.empty() || text.back() != '\n')
        return false;
    const size_t m = text.find(mid, head.size());
    const size_t t = m == std::string::npos ? m : text.find(tail, m + mid.size());
    if (t == std::string::npos)
        return false;
    file = text.substr(head.size(), m - head.size());
    const std::string line_text = text.substr(m + mid.size(), t - m - mid.size());
    // The extra 1 takes off the final newline. A second report after the first would stay in
    // err_text and fail the digit check, so true also means a single report.
    const std::string err_text = text.substr(t + tail.size(), text.size() - 1 - t - tail.size());
    const auto digits = [](const std::string &d) {
        return !d.empty() && d.find_first_not_of("0123456789") == std::string::npos;
    };
    if (file.find(',') != std::string::npos || !digits(line_text) || !digits(err_text))
        return false;
    line = std::stoi(line_text);
    err = std::stoi(err_text);
    return true;
}

ProbeRun run_probe(const std::string &mode, const std::vector<std::string> &env)
{
    // A process of its own is needed because the loader reads LD_PRELOAD when a program starts.
    qt::TempDir dir;
    const std::string path = dir.fifo("probe");
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    options.env = env;
    qt::Child child = qt::spawn({QOX_IO_OPEN_PROBE, mode, path}, options);
    qt::Stream out(child.out), err(child.err);
    out.drain(10000);
    err.drain(2000);
    EXPECT_TRUE(qt::wait_exit(child, 10000)) << "probe did not end";
    return {out.text, err.text, child.reaped ? child.status : -1};
}

}  // namespace

TEST(IoOpenReport, FailedSetflReportedOnceAndDescriptorKept)
{
    const int line = report_line();
    ASSERT_GT(line, 0);
    for (const char *mode : {"read", "write"}) {
        SCOPED_TRACE(mode);
        const ProbeRun run =
            run_probe(mode, {"LD_PRELOAD=" + qt::fault_shim(), "QOX_FAULT=fcntl_setfl"});
        // The probe exits with 0 even if the opener gave -1, so this shows that it ran through;
        // the descriptor is judged from its output.
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
        std::string file;
        int at = 0;
        int err = 0;
        ASSERT_TRUE(parse_report(run.err, file, at, err)) << "stderr: [" << run.err << "]";
        EXPECT_NE(std::string::npos, file.find("tav_io_nonblock")) << file;
        EXPECT_EQ(line, at);
        EXPECT_EQ(EPERM, err);
        int fd = -1;
        char state[16] = "";
        ASSERT_EQ(2, sscanf(run.out.c_str(), "%d %15s", &fd, state)) << run.out;
        EXPECT_GE(fd, 0);
        EXPECT_STREQ("open", state);
    }
}

TEST(IoOpenReport, NoReportWhenSetflSucceeds)
{
    for (const char *mode : {"read", "write"}) {
        SCOPED_TRACE(mode);
        // The same shim but no QOX_FAULT, so the two tests differ in the fault alone.
        const ProbeRun run = run_probe(mode, {"LD_PRELOAD=" + qt::fault_shim()});
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
        EXPECT_EQ("", run.err);
        int fd = -1;
        EXPECT_EQ(1, sscanf(run.out.c_str(), "%d", &fd)) << run.out;
        EXPECT_GE(fd, 0);
    }
}
