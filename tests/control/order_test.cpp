// The output thread of qox-ctrl in process, in an order that a run of the
// real program meets only by chance: quit is set, without a broadcast, before
// the thread's first test of it. The test holds mtx from before the barrier,
// so the thread can look at quit only after it was set.
#include "control.h"
#include "harness.h"
#include "thread_barrier.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace {

pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cond = PTHREAD_COND_INITIALIZER;

// Generous: with quit set the thread has nothing left to wait for.
constexpr int JOIN_MS = 5000;

bool join_within(pthread_t thread, int ms, void **returned)
{
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    return pthread_timedjoin_np(thread, returned, &until) == 0;
}

// Standard output into a pipe while the thread draws; the few redraws of a
// test fit in its buffer.
struct StdoutInPipe {
    int saved = -1;
    int rd = -1;
    StdoutInPipe()
    {
        int p[2];
        if (pipe(p) != 0)
            throw std::runtime_error("pipe failed");
        fflush(stdout);
        saved = dup(1);
        dup2(p[1], 1);
        close(p[1]);
        rd = p[0];
    }
    // Puts standard output back and gives what was written.
    std::string finish()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = read(rd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        close(rd);
        return text;
    }
};

}  // namespace

TEST(OutputOrder, QuitSetBeforeTheFirstTestEndsWithoutABroadcast)
{
    const int null_fd = open("/dev/null", O_RDWR);
    ASSERT_GE(null_fd, 0);
    shared_data data{false, null_fd, null_fd, 41, 'e', 'x', mtx, cond};
    pthread_t thread{};
    bool ended = false;
    void *returned = nullptr;
    std::string drawn;
    const std::string said = qt::capture_stderr([&] {
        StdoutInPipe out;
        barrier_init(2);
        pthread_mutex_lock(&mtx);
        if (pthread_create(&thread, nullptr, output_thread, &data) != 0) {
            pthread_mutex_unlock(&mtx);
            drawn = out.finish();
            return;
        }
        barrier_wait();
        // The thread is past the barrier, or about to be, and cannot take mtx.
        data.quit = true;
        pthread_mutex_unlock(&mtx);
        ended = join_within(thread, JOIN_MS, &returned);
        if (!ended) {
            // It waits for a wake-up that was never due: give it one, so
            // that no thread outlives the test.
            pthread_mutex_lock(&mtx);
            pthread_cond_broadcast(&cond);
            pthread_mutex_unlock(&mtx);
            pthread_join(thread, &returned);
        }
        drawn = out.finish();
    });
    close(null_fd);
    ASSERT_NE(pthread_t{}, thread) << "the thread could not be started";
    EXPECT_TRUE(ended) << "the output thread waited although quit was set";
    EXPECT_EQ("\rAlarm counter:         41   Received: x   Sent: e", drawn) << "one last redraw, nothing more";
    EXPECT_EQ("DEBUG(output_thread) Exit thread " + std::to_string(static_cast<long>(thread)) + "\n", said);
    ASSERT_NE(nullptr, returned);
    EXPECT_EQ(0, *static_cast<int *>(returned));
}
