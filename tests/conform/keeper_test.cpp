// The keeper of make conform's cases (runner/keeper.cpp) and what it stands
// on (toolkit/reaper.h): whatever a case leaves running is found among the
// keeper's own children, killed and reaped, and a /proc entry whose process
// has gone reads as gone, never as an error that could end the runner.
#include "harness.h"
#include "reaper.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

struct Kept {
    std::string result;
    long long took_ms = 0;
};

// Runs the keeper on argv with a bound of seconds; marker programs are made
// in tmp (left-behind: /bin/sleep under a name of the test's own).
Kept keep(const qt::TempDir &tmp, int seconds, const std::vector<std::string> &argv)
{
    std::vector<std::string> args = {QOX_CONFORM_KEEPER, tmp.file("result"), std::to_string(seconds),
                                     tmp.file("out"), tmp.file("err")};
    args.insert(args.end(), argv.begin(), argv.end());
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    const long long t0 = qt::now_ms();
    qt::Child keeper = qt::spawn_to_files(args, options, "", tmp.file("keeper-err"));
    Kept k;
    EXPECT_TRUE(qt::wait_exit(keeper, (seconds + 30) * 1000)) << "the keeper did not end";
    k.took_ms = qt::now_ms() - t0;
    EXPECT_EQ(0, qt::exit_status(keeper)) << qt::read_file_if_there(tmp.file("keeper-err")).value_or("");
    k.result = qt::read_file_if_there(tmp.file("result")).value_or("");
    return k;
}

std::string left_behind(const qt::TempDir &tmp)
{
    const std::string path = tmp.file("left-behind");
    if (access(path.c_str(), X_OK) != 0 && symlink("/bin/sleep", path.c_str()) != 0)
        qt::throw_errno("symlink(" + path + ")");
    return path;
}

TEST(ConformKeeper, ReportsKillsAndReapsWhatTheCaseLeftRunning)
{
    qt::TempDir tmp;
    const std::string sleeper = left_behind(tmp);
    // One left as it is, one below a shell that is left too: the orphan of
    // the shell, once that is killed, comes back to the keeper in turn. The
    // case ends only once the shell has started its own.
    const Kept k = keep(tmp, 30,
                        {"/bin/sh", "-c",
                         "\"$0\" 60 & (\"$0\" 61 & : >\"$1\"; wait) & while [ ! -e \"$1\" ]; do :; done; exit 3",
                         sleeper, tmp.file("started")});
    EXPECT_NE(std::string::npos, k.result.find("status 768\n")) << k.result;   // exit status 3
    for (const char *args : {" 60\n", " 61\n"})
        EXPECT_NE(std::string::npos, k.result.find(sleeper + args)) << args << "\n" << k.result;
    EXPECT_NE(std::string::npos, k.result.find(" /bin/sh -c ")) << "the shell that was left\n" << k.result;
    EXPECT_EQ(3u, qt::count_of(k.result, "left ")) << k.result;
    EXPECT_TRUE(qt::processes_named("left-behind", tmp.path).empty()) << "a process the case left still runs";
    EXPECT_LT(k.took_ms, 15000) << "left processes are killed, not waited for";
}

TEST(ConformKeeper, ACaseOverItsBoundIsKilledWithAllItStarted)
{
    qt::TempDir tmp;
    const std::string sleeper = left_behind(tmp);
    const Kept k = keep(tmp, 1, {"/bin/sh", "-c", "\"$0\" 60 & \"$0\" 61", sleeper});
    EXPECT_EQ("timeout\n", k.result) << "after a time-out what is killed is not \"left\"";
    EXPECT_TRUE(qt::processes_named("left-behind", tmp.path).empty()) << "a process of the case still runs";
    EXPECT_LT(k.took_ms, 15000);
}

TEST(ConformKeeper, ACaseThatLeavesNothingIsTheCaseAlone)
{
    qt::TempDir tmp;
    const Kept k = keep(tmp, 30, {"/bin/sh", "-c", "echo out; echo err >&2; exit 0"});
    EXPECT_EQ("status 0\n", k.result);
    EXPECT_EQ("out\n", qt::read_whole_file(tmp.file("out")));
    EXPECT_EQ("err\n", qt::read_whole_file(tmp.file("err")));
}

TEST(ConformKeeper, AProgramThatCannotRunIsItsStatus)
{
    qt::TempDir tmp;
    const Kept k = keep(tmp, 30, {tmp.file("no-such-program")});
    EXPECT_EQ("status 32512\n", k.result);   // exit status 127, from the spawn
}

// The failure that once lost a whole report: a process that ends between
// the open of its /proc entry and the read. Made certain here: the entry is
// opened, the process killed and reaped, then read.
TEST(ConformKeeper, AProcessGoneBetweenOpenAndReadIsGone)
{
    qt::TempDir tmp;
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    qt::Child child = qt::spawn_to_files({"/bin/sleep", "60"}, options, "", "");
    const std::string entry = "/proc/" + std::to_string(child.pid) + "/cmdline";
    const int raw = open(entry.c_str(), O_RDONLY | O_CLOEXEC);
    const int ours = open(entry.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0) << entry;
    ASSERT_GE(ours, 0) << entry;
    qt::kill_child(child);
    char byte;
    errno = 0;
    // The failure is real: a plain read fails, with ESRCH.
    EXPECT_EQ(-1, read(raw, &byte, 1));
    EXPECT_EQ(ESRCH, errno);
    EXPECT_EQ(std::nullopt, qt::read_all_of(ours));
    close(raw);
    close(ours);
    EXPECT_EQ(std::nullopt, qt::read_proc_text(entry)) << "an entry already gone";
}

TEST(ConformKeeper, OwnChildrenAreThoseOfThisProcess)
{
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    qt::Child child = qt::spawn_to_files({"/bin/sleep", "60"}, options, "", "");
    const std::vector<pid_t> children = qt::own_children();
    EXPECT_NE(children.end(), std::find(children.begin(), children.end(), child.pid));
    qt::kill_child(child);
    const std::vector<pid_t> after = qt::own_children();
    EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), child.pid));
}

}  // namespace
