// The harness must be able to fail: a program that is not there never
// prints, and a child that outlives its bound is caught and ended.
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

TEST(Harness, NoticesMissingOutputAndHungChild)
{
    qt::Child child = qt::spawn({"/bin/sleep", "30"});
    qt::Stream err(child.err);
    EXPECT_FALSE(err.wait_for("anything", 200));
    EXPECT_FALSE(qt::wait_exit(child, 200));
    qt::kill_child(child);
    ASSERT_TRUE(child.reaped);
    EXPECT_TRUE(WIFSIGNALED(child.status));
}

TEST(Harness, SeesOutputOnPty)
{
    qt::SpawnOptions on_pty;
    on_pty.input = qt::Stdin::Pty;
    qt::Child child = qt::spawn({"/bin/echo", "hello"}, on_pty);
    qt::Stream out(child.out);
    EXPECT_TRUE(out.wait_for("hello", 5000));
    ASSERT_TRUE(qt::wait_exit(child, 5000));
    EXPECT_EQ(0, WEXITSTATUS(child.status));
}
