// The cyclic barrier, driven by real threads.
#include "harness.h"
#include "thread_barrier.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

// The build wraps the barrier's pthread_cond_wait (-Wl,--wrap). While
// spurious_wakeups is set, every wait returns at once without a broadcast,
// giving up and re-taking the mutex as a real spurious return does.
static std::atomic<bool> spurious_wakeups{false};
static std::atomic<long> spurious_returns{0};

extern "C" int __real_pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mtx);

extern "C" int __wrap_pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mtx)
{
    if (!spurious_wakeups)
        return __real_pthread_cond_wait(cond, mtx);
    pthread_mutex_unlock(mtx);
    usleep(1000);
    pthread_mutex_lock(mtx);
    spurious_returns++;
    return 0;
}

namespace {

constexpr int LEAVE_MS = 10000;   // bound for parties that should leave

// Arrivals counted by the test itself, just before each barrier_wait, so a
// party can tell how many had arrived when it was let go.
std::atomic<int> arrived{0};

struct Party {
    struct State {
        std::atomic<bool> left{false};
        std::atomic<int> arrived_when_left{-1};
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::thread thread;

    explicit Party(int delay_ms = 0)
    {
        std::shared_ptr<State> s = state;
        thread = std::thread([s, delay_ms] {
            if (delay_ms > 0)
                qt::sleep_ms(delay_ms);
            arrived++;
            barrier_wait();
            s->arrived_when_left = arrived.load();
            s->left = true;
        });
    }
    bool left() const { return state->left; }
};

using Parties = std::vector<std::unique_ptr<Party>>;

void add_parties(Parties &parties, int n, int delay_ms = 0)
{
    for (int i = 0; i < n; i++)
        parties.push_back(std::make_unique<Party>(delay_ms));
}

int count_left(const Parties &parties)
{
    int n = 0;
    for (const auto &p : parties)
        n += p->left();
    return n;
}

bool wait_all_left(const Parties &parties, int timeout_ms)
{
    const long long end = qt::now_ms() + timeout_ms;
    while (count_left(parties) < static_cast<int>(parties.size()) && qt::now_ms() < end)
        qt::sleep_ms(5);
    return count_left(parties) == static_cast<int>(parties.size());
}

bool wait_arrived(int n, int timeout_ms)
{
    const long long end = qt::now_ms() + timeout_ms;
    while (arrived < n && qt::now_ms() < end)
        qt::sleep_ms(5);
    return arrived >= n;
}

// Parties still inside barrier_wait are let out by extra arrivals, so a
// failing test never leaves a thread behind; if even that fails, the
// process ends rather than hang.
void release_and_join(Parties &parties, int per_cycle)
{
    spurious_wakeups = false;
    for (int extra = 0; extra < 2 * per_cycle && !wait_all_left(parties, 200); extra++)
        std::thread([] { barrier_wait(); }).detach();
    if (!wait_all_left(parties, 2000)) {
        fprintf(stderr, "barrier parties still blocked after release; giving up\n");
        fflush(nullptr);
        _Exit(2);
    }
    for (auto &p : parties)
        p->thread.join();
    parties.clear();
}

struct Barrier : ::testing::Test {
    Parties parties;
    int per_cycle = 0;

    void start(int n)
    {
        per_cycle = n;
        arrived = 0;
        spurious_wakeups = false;
        spurious_returns = 0;
        barrier_init(n);
    }
    void TearDown() override { release_and_join(parties, per_cycle); }

    void expect_left_after(int n_arrived)
    {
        for (size_t i = 0; i < parties.size(); i++)
            EXPECT_GE(parties[i]->state->arrived_when_left, n_arrived) << "party " << i << " left early";
    }
};

}  // namespace

TEST_F(Barrier, FourPartiesLeaveTogetherInAnyOrder)
{
    // Arrival delays in ms: all at once, rising, falling and mixed.
    const int orders[][4] = {{0, 0, 0, 0}, {0, 100, 200, 300}, {300, 200, 100, 0}, {150, 0, 300, 50}};
    for (const auto &delays : orders) {
        SCOPED_TRACE(::testing::Message() << delays[0] << "," << delays[1] << "," << delays[2] << "," << delays[3]);
        start(4);
        for (int d : delays)
            parties.push_back(std::make_unique<Party>(d));
        // Sampled while the slowest is still on its way: read who has left
        // first, then the arrivals; with fewer than four arrived, none left.
        const int slowest = *std::max_element(std::begin(delays), std::end(delays));
        if (slowest >= 200) {
            qt::sleep_ms(slowest - 100);
            const int left = count_left(parties);
            if (arrived < 4) {
                EXPECT_EQ(0, left);
            }
        }
        EXPECT_TRUE(wait_all_left(parties, LEAVE_MS)) << count_left(parties) << " of 4 left";
        expect_left_after(4);
        release_and_join(parties, 4);
    }
}

TEST_F(Barrier, OnePartyNeverBlocks)
{
    start(1);
    for (int i = 0; i < 3; i++)
        add_parties(parties, 1);
    EXPECT_TRUE(wait_all_left(parties, LEAVE_MS));
    // And many times over from one thread.
    std::atomic<bool> done{false};
    std::thread repeat([&] {
        for (int i = 0; i < 1000; i++)
            barrier_wait();
        done = true;
    });
    const long long end = qt::now_ms() + LEAVE_MS;
    while (!done && qt::now_ms() < end)
        qt::sleep_ms(5);
    EXPECT_TRUE(done) << "barrier_wait blocked with one party";
    if (!done) {
        fprintf(stderr, "one-party barrier blocked; giving up\n");
        _Exit(2);
    }
    repeat.join();
}

TEST_F(Barrier, CompletingPartyNeverBlocks)
{
    for (int n : {2, 4}) {
        SCOPED_TRACE(n);
        start(n);
        add_parties(parties, n - 1);
        ASSERT_TRUE(wait_arrived(n - 1, LEAVE_MS));
        qt::sleep_ms(200);
        EXPECT_EQ(0, count_left(parties));
        add_parties(parties, 1);
        EXPECT_TRUE(wait_all_left(parties, LEAVE_MS)) << count_left(parties) << " of " << n << " left";
        expect_left_after(n);
        release_and_join(parties, n);
    }
}

TEST_F(Barrier, FifthArrivalOpensNewCycle)
{
    start(4);
    add_parties(parties, 4);
    ASSERT_TRUE(wait_all_left(parties, LEAVE_MS));
    Parties second;
    for (int more = 1; more <= 3; more++) {
        add_parties(second, 1);
        ASSERT_TRUE(wait_arrived(4 + more, LEAVE_MS));
        qt::sleep_ms(200);
        EXPECT_EQ(0, count_left(second)) << "left with " << more << " of 4 in the new cycle";
    }
    add_parties(second, 1);
    EXPECT_TRUE(wait_all_left(second, LEAVE_MS)) << count_left(second) << " of 4 left";
    for (size_t i = 0; i < second.size(); i++)
        EXPECT_GE(second[i]->state->arrived_when_left, 8) << "party " << i;
    for (auto &p : second)
        parties.push_back(std::move(p));
}

TEST_F(Barrier, ManyCyclesInLockstep)
{
    // Each pass of one party must find the other at the same round or later.
    start(2);
    constexpr int ROUNDS = 2000;
    std::atomic<int> round[2] = {{0}, {0}};
    std::atomic<int> behind{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> runners;
    for (int me = 0; me < 2; me++)
        runners.emplace_back([&, me] {
            for (int r = 1; r <= ROUNDS; r++) {
                round[me] = r;
                barrier_wait();
                if (round[1 - me] < r)
                    behind++;
            }
            finished++;
        });
    const long long end = qt::now_ms() + 60000;
    while (finished < 2 && qt::now_ms() < end)
        qt::sleep_ms(5);
    if (finished < 2) {
        ADD_FAILURE() << "lockstep runners stuck at rounds " << round[0] << ", " << round[1];
        fflush(nullptr);
        _Exit(2);
    }
    for (auto &t : runners)
        t.join();
    EXPECT_EQ(0, behind.load());
}

TEST_F(Barrier, SpuriousWakeupsDoNotLetPartiesOut)
{
    start(4);
    spurious_wakeups = true;
    add_parties(parties, 3);
    // Let every waiter return from its wait many times.
    const long long end = qt::now_ms() + LEAVE_MS;
    while (spurious_returns < 100 && count_left(parties) == 0 && qt::now_ms() < end)
        qt::sleep_ms(5);
    EXPECT_EQ(0, count_left(parties)) << "a spurious wake-up let a party out";
    ASSERT_GT(spurious_returns.load(), 0) << "the wrapped wait was never used";

    // Completing the cycle still lets everybody out while the waits keep
    // returning without a broadcast.
    add_parties(parties, 1);
    EXPECT_TRUE(wait_all_left(parties, LEAVE_MS));
    expect_left_after(4);
}
