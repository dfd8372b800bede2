// What one command byte does to the alarm program's record.
#include "alarm.h"
#include "clamp_table.h"
#include "logic_support.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// Static, since shared_data refers to them and does not own them; expect_fields compares the
// addresses to see that the record still points at the same pair.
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
    // Each call begins with a fresh record, so the period depends on start and bytes alone. The
    // descriptors 5 and 6 are plain numbers to compare, not opened here.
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
        const Fields start{false, 5, 6, PERIOD_START_MS, enabled};
        for (int v = 0; v < 256; v++) {
            Fields want = start;
            bool stops = false;
            switch (v) {
            case 'e': want.enabled = true; break;
            case 'd': want.enabled = false; break;
            // Fixed numbers, not computed from PERIOD_START_MS, so a change to the start value or
            // the step shows here.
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
    shared_data d = make({false, 5, 6, PERIOD_START_MS, true});
    EXPECT_FALSE(apply_command(d, 'e'));
    EXPECT_TRUE(d.enabled);
    EXPECT_FALSE(apply_command(d, 'd'));
    EXPECT_FALSE(apply_command(d, 'd'));
    EXPECT_FALSE(d.enabled);
    EXPECT_TRUE(apply_command(d, 'b'));
    EXPECT_TRUE(apply_command(d, 'b'));
    EXPECT_TRUE(d.quit);
}

// Each step of a row applied byte by byte: the period before its last byte
// and after it.
class ApplyCommandPeriod : public testing::TestWithParam<clamp_table::Case> {};

TEST_P(ApplyCommandPeriod, ClampsAtBothEnds)
{
    const clamp_table::Case &c = GetParam();
    std::string applied;
    for (const clamp_table::Step &s : c.steps) {
        SCOPED_TRACE(std::to_string(s.bytes.size()) + " x " + s.bytes[0] + " after " + std::to_string(applied.size()) +
                     " bytes from " + std::to_string(c.start));
        applied += s.bytes;
        // period_after replays the row from c.start, so the bytes of earlier steps count too. For
        // steps "ppp" and "r" the second round compares the period after "ppp" and then after
        // "pppr". A step must have at least one byte, or size() - 1 would not mark its last byte.
        EXPECT_EQ(s.before_last, period_after(c.start, applied.substr(0, applied.size() - 1)));
        EXPECT_EQ(s.period, period_after(c.start, applied));
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ApplyCommandPeriod, testing::ValuesIn(clamp_table::cases()), clamp_table::name_of);

TEST(ApplyCommand, ReachablePeriodsFromStart)
{
    std::set<int> seen{PERIOD_START_MS};
    std::vector<int> todo{PERIOD_START_MS};
    while (!todo.empty()) {
        const int p = todo.back();
        todo.pop_back();
        for (char c : {'p', 'r'}) {
            const int next = period_after(p, std::string(1, c));
            // A period goes on the list only when first seen, so the search ends once both
            // commands lead to known values.
            if (seen.insert(next).second)
                todo.push_back(next);
        }
    }
    std::set<int> want;
    // Going down from 18, the period stops at 10 instead of 8, and going up from 1998 at 2000
    // instead of 2008. From those ends the steps fall on multiples of ten, which gives the second
    // series beside the first.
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
        // Through unsigned char to int, so that the stream prints a number and not a character.
        SCOPED_TRACE(::testing::Message() << "byte 0x" << std::hex << int(static_cast<unsigned char>(c.byte)));
        shared_data d = make({false, 5, 6, PERIOD_START_MS, false});
        // That no broadcast comes can be shown just by waiting for a while, so the silent bytes
        // have a time limit of their own.
        const bool seen = broadcast_seen(
            test_mtx, test_cond, [&] { apply_command(d, c.byte); },
            c.broadcasts ? BROADCAST_MS : NO_BROADCAST_MS);
        EXPECT_EQ(c.broadcasts, seen);
    }
}
