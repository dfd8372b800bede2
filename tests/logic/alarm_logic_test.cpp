// What one command byte does to the alarm program's record.
#include "alarm.h"
#include "logic_support.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

pthread_mutex_t test_mtx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t test_cond = PTHREAD_COND_INITIALIZER;

struct Fields {
    bool quit;
    int fd_in;
    int fd_out;
    int period;
    bool enabled;
};

shared_data make(const Fields &f)
{
    return shared_data{f.quit, f.fd_in, f.fd_out, f.period, f.enabled, test_mtx, test_cond};
}

void expect_fields(const Fields &want, const shared_data &got, int byte)
{
    SCOPED_TRACE(::testing::Message() << "byte 0x" << std::hex << byte);
    EXPECT_EQ(want.quit, got.quit);
    EXPECT_EQ(want.fd_in, got.fd_in);
    EXPECT_EQ(want.fd_out, got.fd_out);
    EXPECT_EQ(want.period, got.period);
    EXPECT_EQ(want.enabled, got.enabled);
    EXPECT_EQ(&test_mtx, &got.mtx);
    EXPECT_EQ(&test_cond, &got.cond);
}

// Applies bytes one after another, as the receiver does, and gives the period.
int period_after(int start, const std::string &bytes)
{
    shared_data d = make({false, 5, 6, start, false});
    for (char c : bytes)
        apply_command(d, c);
    return d.period;
}

}  // namespace

TEST(ApplyCommand, EveryByteFromTwoStartStates)
{
    // Alarms off and on, so that both "e" and "d" show a change.
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        const Fields start{false, 5, 6, 408, enabled};
        for (int v = 0; v < 256; v++) {
            Fields want = start;
            bool stops = false;
            switch (v) {
            case 'e': want.enabled = true; break;
            case 'd': want.enabled = false; break;
            case 'p': want.period = 418; break;
            case 'r': want.period = 398; break;
            case 'b': want.quit = true; stops = true; break;
            default: break;
            }
            shared_data d = make(start);
            EXPECT_EQ(stops, apply_command(d, static_cast<char>(v))) << "byte 0x" << std::hex << v;
            expect_fields(want, d, v);
        }
    }
}

TEST(ApplyCommand, RepeatedCommandsApplyAgain)
{
    shared_data d = make({false, 5, 6, 408, true});
    EXPECT_FALSE(apply_command(d, 'e'));
    EXPECT_TRUE(d.enabled);
    EXPECT_FALSE(apply_command(d, 'd'));
    EXPECT_FALSE(apply_command(d, 'd'));
    EXPECT_FALSE(d.enabled);
    EXPECT_TRUE(apply_command(d, 'b'));
    EXPECT_TRUE(apply_command(d, 'b'));
    EXPECT_TRUE(d.quit);
}

TEST(ApplyCommand, PeriodClampsAtBothEnds)
{
    EXPECT_EQ(18, period_after(408, std::string(39, 'r')));
    EXPECT_EQ(10, period_after(408, std::string(40, 'r')));
    EXPECT_EQ(10, period_after(408, std::string(41, 'r')));
    EXPECT_EQ(20, period_after(408, std::string(41, 'r') + "p"));
    EXPECT_EQ(1998, period_after(408, std::string(159, 'p')));
    EXPECT_EQ(2000, period_after(408, std::string(160, 'p')));
    EXPECT_EQ(2000, period_after(408, std::string(170, 'p')));
    EXPECT_EQ(1990, period_after(408, std::string(160, 'p') + "r"));
}

TEST(ApplyCommand, ClampsWorkOnSignedValues)
{
    // {start, command, result}: the sums and differences that leave the range
    // are clamped; those below zero must not wrap.
    const struct {
        int start;
        char command;
        int period;
    } cases[] = {
        {15, 'r', 10}, {20, 'r', 10}, {10, 'r', 10}, {5, 'r', 10}, {0, 'r', 10}, {-50, 'r', 10},
        {1995, 'p', 2000}, {1990, 'p', 2000}, {2000, 'p', 2000}, {2005, 'p', 2000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.period, period_after(c.start, std::string(1, c.command)))
            << c.start << " " << c.command;
}

TEST(ApplyCommand, ReachablePeriodsFromStart)
{
    std::set<int> seen{408};
    std::vector<int> todo{408};
    while (!todo.empty()) {
        const int p = todo.back();
        todo.pop_back();
        for (char c : {'p', 'r'}) {
            const int next = period_after(p, std::string(1, c));
            if (seen.insert(next).second)
                todo.push_back(next);
        }
    }
    std::set<int> want;
    for (int p = 18; p <= 1998; p += 10)
        want.insert(p);
    for (int p = 10; p <= 2000; p += 10)
        want.insert(p);
    EXPECT_EQ(want, seen);
}

TEST(ApplyCommand, OnlyEnableAndStopBroadcast)
{
    const struct {
        char byte;
        bool broadcasts;
    } cases[] = {{'e', true}, {'b', true}, {'d', false}, {'p', false}, {'r', false}, {'z', false}, {'\0', false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "byte 0x" << std::hex << int(static_cast<unsigned char>(c.byte)));
        shared_data d = make({false, 5, 6, 408, false});
        const bool seen = broadcast_seen(
            test_mtx, test_cond, [&] { apply_command(d, c.byte); },
            c.broadcasts ? BROADCAST_MS : NO_BROADCAST_MS);
        EXPECT_EQ(c.broadcasts, seen);
    }
}
