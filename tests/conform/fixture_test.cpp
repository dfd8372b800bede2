// Cases that end in known ways, for the runner's own tests: runner_test.cpp
// runs them through qox-conform with fixture_list.txt and checks how the
// report tells each. Most fail on purpose, so CTest does not list them.
#include "bounds.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

std::string tmpdir()
{
    const char *tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

TEST(Fixture, Passes)
{
    SUCCEED();
}

TEST(Fixture, NoByteCame)
{
    int p[2];
    ASSERT_EQ(0, pipe(p));
    EXPECT_EQ('x', qt::read_byte(p[0], 10)) << "an x within 10 ms";
    close(p[0]);
    close(p[1]);
}

TEST(Fixture, NotesWhatItSoughtAndWhatCame)
{
    qt::conform_note("sought", "the line \"ready\" within 5 s");
    qt::conform_note("came", "\"not ready\"");
    qt::conform_note("sought", "a second check");
    qt::conform_note("came", "its own text");
    ADD_FAILURE() << "the case's own words, which the notes outrank";
}

bool there(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

TEST(Fixture, TruthWithItsPrivatePath)
{
    const std::string path = tmpdir() + "/fifo";
    EXPECT_TRUE(there(path)) << "no FIFO at " << path;
}

TEST(Fixture, StartFails)
{
    QT_START_FAILED("no line \"ready\" within 5 s");
}

TEST(Fixture, Skips)
{
    GTEST_SKIP() << "nothing to try here";
}

// A process that outlives the case, as a daemon would: started through a
// child that ends at once, so that the case never held it. Its name carries
// the case's TMPDIR, so that the runner's test can look for it.
TEST(Fixture, LeavesAProcessRunning)
{
    const std::string program = tmpdir() + "/left-behind";
    ASSERT_EQ(0, symlink("/bin/sleep", program.c_str()));
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    qt::Child starter = qt::spawn_to_files({"/bin/sh", "-c", "\"$0\" 60 &", program}, options, "", "");
    ASSERT_TRUE(qt::wait_exit(starter, 10000));
    ASSERT_EQ(0, qt::exit_status(starter));
}

// Waits, in a process named for the case's TMPDIR, for the runner's test
// to end the run meanwhile.
TEST(Fixture, WaitsLong)
{
    const std::string program = tmpdir() + "/waits";
    ASSERT_EQ(0, symlink("/bin/sleep", program.c_str()));
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    qt::Child waits = qt::spawn_to_files({program, "60"}, options, "", "");
    EXPECT_TRUE(qt::wait_exit(waits, 70000));
}

}  // namespace
