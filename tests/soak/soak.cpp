// Randomised soak of both programs: soak [--count N] [--start N] [--jobs N].
// Scenario i runs with the start value START+i, so any one of them replays
// alone with --count 1 --start <its value>. Scenarios run in worker
// processes, --jobs at a time; the summary comes at the end, and the exit
// status is 1 when any scenario failed.
#include "scenarios.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// No new scenario starts after this; the running ones are bounded on their own.
constexpr long long TIME_BUDGET_MS = 270 * 1000;

// start_given tells an explicit --start 0 from no --start at all, which draws a value from the
// clock.
struct Options {
    long count = 200;
    uint64_t start = 0;
    bool start_given = false;
    int jobs = 4;
    bool verbose = false;   // a line for every scenario, passed or not
};

// Goes through a pipe as raw bytes, followed by text_size bytes of text. Both ends are forks of
// one process, so layout and byte order agree without any encoding.
struct Record {
    uint32_t index;
    uint32_t kind;
    uint32_t failures;
    uint32_t hangs;
    uint32_t crashes;
    uint32_t runs_on;
    int64_t lost;
    uint64_t start;
    uint32_t duration_ms;
    uint32_t text_size;
};

// Status 2 keeps a bad call apart from status 1, a failed soak.
[[noreturn]] void usage(const char *why)
{
    fprintf(stderr, "soak: %s\nusage: soak [--count N] [--start N] [--jobs N] [--verbose 0|1]\n", why);
    exit(2);
}

// Arguments come in pairs of name and number, --verbose included. --jobs is clamped to 1 to 16, so
// 0 gives 1 and 40 gives 16.
Options parse(int argc, char *argv[])
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            usage(("missing value after " + arg).c_str());
        char *end = nullptr;
        // strtoull reports overflow only through errno and leaves it alone on success, so an older
        // error must be cleared first. Text such as "12x" is caught by `end`, which stops at the
        // x.
        errno = 0;
        const unsigned long long value = strtoull(argv[++i], &end, 10);
        if (errno != 0 || !end || *end != '\0')
            usage(("not a number: " + std::string(argv[i])).c_str());
        if (arg == "--count")
            o.count = static_cast<long>(value);
        else if (arg == "--start") {
            o.start = value;
            o.start_given = true;
        } else if (arg == "--verbose")
            o.verbose = value != 0;
        else if (arg == "--jobs")
            o.jobs = static_cast<int>(value < 1 ? 1 : value > 16 ? 16 : value);
        else
            usage(("unknown argument " + arg).c_str());
    }
    // Mixes seconds, microseconds and the process id, then keeps the value below 1000000000. main
    // prints it, so a run without --start can be repeated too.
    if (!o.start_given) {
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        const uint64_t mix = static_cast<uint64_t>(t.tv_sec) * uint64_t{1000003} +
                             static_cast<uint64_t>(t.tv_nsec / 1000) + static_cast<uint64_t>(getpid());
        o.start = mix % uint64_t{1000000000};
    }
    return o;
}

// A pipe may take only part of the data, so this goes on from where the last write stopped; a
// signal is no error. False can mean that part of the data was written.
bool write_all(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// False on an error and on the end of the pipe, even when the end comes partway through, so the
// caller must not use the data then.
bool read_all(int fd, void *data, size_t size)
{
    char *p = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string failure_text(const soak::Report &rep, uint32_t index, uint64_t start, const char *self)
{
    std::string text = "FAIL scenario " + std::to_string(index) + ", start value " + std::to_string(start) + ": " +
                       soak::kind_name(rep.kind) + ": " + rep.description + "\n";
    for (const std::string &f : rep.failures) {
        std::string indented = "  - ";
        for (char c : f) {
            // Further lines of a failure, such as a quoted stderr, are indented to stay under
            // their bullet.
            indented.push_back(c);
            if (c == '\n')
                indented += "      ";
        }
        text += indented + "\n";
    }
    if (!rep.context.empty()) {
        text += "  context:\n";
        for (const std::string &line : qt::lines_of(rep.context))
            text += "    | " + line + "\n";
    }
    // `start` is the scenario's own value, not the run's: with --start 1000, scenario 7 replays
    // with --count 1 --start 1007.
    text += "  replay: make soak SOAK=\"--count 1 --start " + std::to_string(start) + "\"   (or: " + self +
            " --count 1 --start " + std::to_string(start) + ")\n";
    return text;
}

// Runs in a forked child and takes indices from the shared counter until they or the time run out.
// A slow scenario holds up only its own worker while the others take the next indices.
void worker(const Options &o, std::atomic<long> *next, long long deadline_ms, int out, const char *self)
{
    for (;;) {
        // Asked before an index is taken, so no index is used up without its scenario being run.
        if (qt::now_ms() >= deadline_ms)
            return;
        // The atomic add gives each index to one worker only. Each worker may step the counter
        // past count once, so it does not tell how many scenarios ran.
        const long index = next->fetch_add(1);
        if (index >= o.count)
            return;
        const uint64_t start = o.start + static_cast<uint64_t>(index);
        soak::Report rep;
        const long long began = qt::now_ms();
        soak::run_scenario(start, rep);
        Record r{};
        r.index = static_cast<uint32_t>(index);
        r.kind = static_cast<uint32_t>(rep.kind);
        r.failures = static_cast<uint32_t>(rep.failures.size());
        r.hangs = static_cast<uint32_t>(rep.hangs);
        r.crashes = static_cast<uint32_t>(rep.crashes);
        r.runs_on = static_cast<uint32_t>(rep.runs_on);
        r.lost = rep.lost;
        r.start = start;
        r.duration_ms = static_cast<uint32_t>(qt::now_ms() - began);
        std::string text = rep.failures.empty() ? std::string() : failure_text(rep, r.index, start, self);
        if (o.verbose && rep.failures.empty())
            text = "ok   scenario " + std::to_string(index) + ", start value " + std::to_string(start) + ", " +
                   std::to_string(r.duration_ms) + " ms: " + soak::kind_name(rep.kind) + ": " + rep.description + "\n";
        r.text_size = static_cast<uint32_t>(text.size());
        // The header must go first, since the reader learns the length of the text from it. A text
        // larger than the pipe's free space blocks here until the parent reads.
        if (!write_all(out, &r, sizeof r) || !write_all(out, text.data(), text.size()))
            return;
    }
}

}  // namespace

// Forks the workers, collects their records until each pipe has closed, then reaps them and prints
// the summary.
int main(int argc, char *argv[])
{
    const Options o = parse(argc, argv);
    qt::ignore_sigpipe();
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // No more workers than scenarios, but at least one: --count 2 with 4 jobs gives 2, and --count
    // 0 gives 1.
    const int jobs = static_cast<int>(std::min<long>(o.jobs, std::max<long>(o.count, 1)));
    printf("soak: %ld scenarios, start value %llu, %d at a time\n", o.count,
           static_cast<unsigned long long>(o.start), jobs);

    // Must be a shared mapping made before the forks. In ordinary memory each child would count in
    // its own copy, and every worker would run all the scenarios.
    void *shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        perror("mmap");
        return 2;
    }
    auto *next = new (shared) std::atomic<long>(0);
    const long long began = qt::now_ms();
    const long long deadline = began + TIME_BUDGET_MS;

    std::vector<pid_t> workers;
    std::vector<int> pipes;
    for (int w = 0; w < jobs; w++) {
        int fds[2];
        // O_CLOEXEC keeps the write end out of the programs that a scenario executes; one that
        // outlived its worker would otherwise hold the pipe open and delay its end.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            perror("pipe");
            return 2;
        }
        const pid_t pid = fork();
        if (pid < 0) {
            perror("fork");
            return 2;
        }
        if (pid == 0) {
            close(fds[0]);
            // These are the read ends of earlier workers, inherited through fork. Kept open here,
            // they would hide from those workers that the parent has gone.
            for (int fd : pipes)
                close(fd);
            worker(o, next, deadline, fds[1], argv[0]);
            // _exit skips the exit handlers and the flushing of stdio buffers copied from the
            // parent, which could print its text twice.
            _exit(0);
        }
        // While the parent held a write end, read_all would never see the end of the pipe and the
        // loop below would not finish. Closing it before the next fork also keeps it from later
        // workers.
        close(fds[1]);
        workers.push_back(pid);
        pipes.push_back(fds[0]);
    }

    long run = 0, failed = 0, hangs = 0, crashes = 0, runs_on = 0, lost = 0;
    long by_kind[soak::KIND_COUNT] = {};
    long failed_by_kind[soak::KIND_COUNT] = {};
    uint32_t slowest = 0;
    uint64_t slowest_start = 0;
    std::vector<uint64_t> failed_starts;
    std::vector<bool> open(pipes.size(), true);
    for (;;) {
        std::vector<pollfd> fds;
        // Closed pipes are left out of fds, so which[k] leads from a poll entry back to its index
        // in pipes and open.
        std::vector<size_t> which;
        for (size_t i = 0; i < pipes.size(); i++)
            if (open[i]) {
                fds.push_back({pipes[i], POLLIN, 0});
                which.push_back(i);
            }
        if (fds.empty())
            break;
        if (poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); k++) {
            // Any event leads to a read, not just POLLIN: a finished worker's pipe may report only
            // POLLHUP, and the failing read is what marks it closed.
            if (fds[k].revents == 0)
                continue;
            Record r;
            // Blocks until the whole record is in. Each pipe has a single writer, so records and
            // texts cannot mix.
            if (!read_all(fds[k].fd, &r, sizeof r)) {
                open[which[k]] = false;
                continue;
            }
            std::string text(r.text_size, '\0');
            // A worker that died partway through its text leaves a record that is not counted; its
            // wait status shows up below.
            if (r.text_size > 0 && !read_all(fds[k].fd, &text[0], text.size())) {
                open[which[k]] = false;
                continue;
            }
            run++;
            // The remainder keeps the index inside the array whatever kind the record carries.
            by_kind[r.kind % soak::KIND_COUNT]++;
            hangs += r.hangs;
            crashes += r.crashes;
            runs_on += r.runs_on;
            lost += r.lost;
            if (r.duration_ms > slowest) {
                slowest = r.duration_ms;
                slowest_start = r.start;
            }
            if (r.failures > 0) {
                failed++;
                failed_by_kind[r.kind % soak::KIND_COUNT]++;
                failed_starts.push_back(r.start);
            }
            fputs(text.c_str(), stdout);
            if (run % 50 == 0)
                printf("soak: %ld scenarios done, %ld failed, %.1f s\n", run, failed,
                       static_cast<double>(qt::now_ms() - began) / 1000.0);
        }
    }
    bool workers_ok = true;
    // Waiting comes after the pipes are read to their end: a worker blocked on a full pipe would
    // never exit if the parent waited first.
    for (pid_t pid : workers) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            workers_ok = false;
            printf("soak: a worker process ended abnormally (wait status %d)\n", status);
        }
    }
    const double elapsed = static_cast<double>(qt::now_ms() - began) / 1000.0;

    printf("\nsoak summary (start value %llu, %d at a time)\n", static_cast<unsigned long long>(o.start), jobs);
    printf("  scenarios run: %ld of %ld in %.1f s; slowest %.1f s (start value %llu)\n", run, o.count, elapsed,
           slowest / 1000.0, static_cast<unsigned long long>(slowest_start));
    for (int k = 0; k < soak::KIND_COUNT; k++)
        printf("  %-22s %4ld run, %ld failed\n", soak::kind_name(static_cast<soak::Kind>(k)), by_kind[k],
               failed_by_kind[k]);
    printf("  failures: %ld   hangs: %ld   crashes: %ld   lost bytes: %ld\n", failed, hangs, crashes, lost);
    printf("  ran on without a peer (as they should; ended by the soak): %ld\n", runs_on);
    if (run < o.count)
        printf("  time budget of %lld s reached: %ld scenarios not started\n", TIME_BUDGET_MS / 1000, o.count - run);
    // Failures are listed in order of arrival, so with several jobs the first need not have the
    // lowest start value.
    if (!failed_starts.empty()) {
        printf("  replay a failure: make soak SOAK=\"--count 1 --start %llu\"\n",
               static_cast<unsigned long long>(failed_starts.front()));
    }
    // A worker that died fails the soak even when no scenario did; scenarios left unstarted do
    // not.
    return failed == 0 && workers_ok ? 0 : 1;
}
