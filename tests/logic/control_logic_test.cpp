// The control program's key map and event handling.
#include "control.h"
#include "logic_support.h"

#include <gtest/gtest.h>

#include <stdio.h>

namespace {

// Checks the key map from EOF to 255 and the event handler over all 256 bytes, comparing the whole
// record after each event. Records come from start_record and are bound to the one mutex and
// condition here, so the broadcast test can wait on the very pair that handle_event uses.
pthread_mutex_t test_mtx = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t test_cond = PTHREAD_COND_INITIALIZER;

const std::string WARN_LINE = "WARN(in_pipe_thread) Received unexpected char\n";

shared_data start_record()
{
    // Distinct values make a swapped or overwritten field show; a count of 41 tells an increment
    // (42) from a reset. The descriptors are plain numbers, not opened here.
    return shared_data{false, 5, 6, 41, 'e', '?', test_mtx, test_cond};
}

}  // namespace

TEST(CommandForKey, OnlyDEPRSendThemselves)
{
    for (int key = EOF; key < 256; key++) {
        const bool forwarded = key == 'd' || key == 'e' || key == 'p' || key == 'r';
        EXPECT_EQ(forwarded ? key : 0, command_for_key(key)) << "key " << key;
    }
}

TEST(HandleEvent, EveryByte)
{
    for (int v = 0; v < 256; v++) {
        SCOPED_TRACE(::testing::Message() << "byte 0x" << std::hex << v);
        // Where char is signed, v from 128 up turns negative here; the expectations below
        // therefore compare v, not byte.
        const char byte = static_cast<char>(v);
        shared_data d = start_record();
        const std::string said = qt::capture_stderr([&] { handle_event(d, byte); });
        int counter = 41;
        char received = '?';
        if (v == 'i') {
            received = 'i';
        } else if (v == 'x') {
            counter = 42;
            received = 'x';
        }
        const bool expected_known = v == 'i' || v == 'x';
        EXPECT_EQ(expected_known ? "" : WARN_LINE, said);
        EXPECT_EQ(counter, d.alarm_counter);
        EXPECT_EQ(received, d.received);
        EXPECT_FALSE(d.quit);
        EXPECT_EQ(5, d.fd_in);
        EXPECT_EQ(6, d.fd_out);
        EXPECT_EQ('e', d.sent);
        // Equal addresses hold only while the record refers to the shared pair instead of holding
        // copies.
        EXPECT_EQ(&test_mtx, &d.mtx);
        EXPECT_EQ(&test_cond, &d.cond);
    }
}

TEST(HandleEvent, CountsEveryAlarmAndKeepsLastReceived)
{
    shared_data d = start_record();
    d.alarm_counter = 0;
    const std::string said = qt::capture_stderr([&] {
        // Four x give the count of 4; z and \x01 give the two warnings. The escape ends before the
        // last x, which is no hex digit.
        for (char c : std::string("xixzx\x01x"))
            handle_event(d, c);
    });
    EXPECT_EQ(4, d.alarm_counter);
    EXPECT_EQ('x', d.received);
    EXPECT_EQ(WARN_LINE + WARN_LINE, said);
    // The start event after alarms leaves the count.
    handle_event(d, 'i');
    EXPECT_EQ(4, d.alarm_counter);
    EXPECT_EQ('i', d.received);
}

TEST(HandleEvent, BroadcastsOnlyForStartAndAlarm)
{
    const struct {
        char byte;
        bool broadcasts;
    } cases[] = {{'x', true}, {'i', true}, {'e', false}, {'b', false}, {'\0', false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "byte 0x" << std::hex << int(static_cast<unsigned char>(c.byte)));
        shared_data d = start_record();
        bool seen = false;
        qt::capture_stderr([&] {
            // handle_event runs with test_mtx already held, so it must not lock that mutex itself.
            // Rows expecting no broadcast wait out the full NO_BROADCAST_MS.
            seen = broadcast_seen(
                test_mtx, test_cond, [&] { handle_event(d, c.byte); },
                c.broadcasts ? BROADCAST_MS : NO_BROADCAST_MS);
        });
        EXPECT_EQ(c.broadcasts, seen);
    }
}
