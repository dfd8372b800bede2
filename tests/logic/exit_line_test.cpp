// The last line of every worker, for integer and pointer thread ids.
#include "logic_support.h"
#include "thread_exit.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

namespace {

// Compares the exit line written for integer and pointer ids with exact expected text. exit_line
// gathers what write_exit_line prints to a memory stream, while the last test captures the real
// stderr output of log_thread_exit for the calling thread's own id.
template <typename Id>
std::string exit_line(const char *name, Id id)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    if (!out) {
        ADD_FAILURE() << "open_memstream failed";
        return {};
    }
    write_exit_line(out, name, id);
    // buf and len are only settled by a flush or close, so the stream is closed before they are
    // read; the buffer is then ours to free.
    fclose(out);
    std::string text(buf, len);
    free(buf);
    return text;
}

std::string pointer_text(const void *p)
{
    char buf[64];
    // The text of %p differs between C libraries, for null too, so the expected value is formatted
    // at run time instead of being spelled out.
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

struct opaque_thread;   // stands in for a pointer-typed pthread_t

}  // namespace

TEST(ExitLine, IntegerIdInDecimal)
{
    EXPECT_EQ("DEBUG(alarm_thread) Exit thread 0\n", exit_line("alarm_thread", 0L));
    // This id does not fit in 32 bits, so a narrowing conversion on the way to the output would
    // change the digits.
    EXPECT_EQ("DEBUG(in_pipe_thread) Exit thread 140245731669568\n",
              exit_line("in_pipe_thread", 140245731669568UL));
    EXPECT_EQ("DEBUG(x) Exit thread " + std::to_string(LONG_MAX) + "\n", exit_line("x", LONG_MAX));
    EXPECT_EQ("DEBUG(output_thread) Exit thread 7\n", exit_line("output_thread", 7));
    EXPECT_EQ("DEBUG(x) Exit thread -1\n", exit_line("x", -1L));
}

TEST(ExitLine, PointerIdAsPointer)
{
    int object = 0;
    const void *addresses[] = {&object, reinterpret_cast<const void *>(0x1234), nullptr};
    for (const void *a : addresses) {
        // A pointer to an incomplete type can be passed and printed but not dereferenced, so the
        // made-up address 0x1234 does no harm.
        const opaque_thread *id = static_cast<const opaque_thread *>(a);
        EXPECT_EQ("DEBUG(keyboard_thread) Exit thread " + pointer_text(a) + "\n",
                  exit_line("keyboard_thread", id));
    }
}

TEST(ExitLine, ThisPlatformsThreadIdOnStderr)
{
    // The expected id is this thread's, so log_thread_exit has to run on the same thread for the
    // lines to match.
    const pthread_t self = pthread_self();
    std::string want = "DEBUG(out_pipe_thread) Exit thread ";
    if constexpr (std::is_pointer_v<pthread_t>) {
        want += pointer_text(reinterpret_cast<const void *>(self));
    } else {
        want += std::to_string(static_cast<long>(self));
    }
    want += "\n";
    EXPECT_EQ(want, qt::capture_stderr([] { log_thread_exit("out_pipe_thread"); }));
}
