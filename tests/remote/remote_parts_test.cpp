// The near half's own pieces, in process: the quoting of what goes to the
// far shell, and the look for the far side's word that qox-alrm runs.
#include "harness.h"
#include "pair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

// What a POSIX shell makes of a quoted word: printf gets it as one argument.
std::string as_the_shell_reads(const std::string &quoted)
{
    qt::SpawnOptions options;
    options.input = qt::Stdin::DevNull;
    qt::Child sh = qt::spawn({"/bin/sh", "-c", "printf '%s|' " + quoted}, options);
    qt::Stream out(sh.out);
    out.drain(5000);
    EXPECT_TRUE(qt::wait_exit(sh, 5000));
    return out.text;
}

TEST(RemoteQuoting, EveryPieceReachesTheFarShellAsOneWordOfPlainText)
{
    const std::string cases[] = {
        "/opt/qox/bin", "", "it's", "''", "a b\tc", "$(echo ran)", "`echo ran`", "$HOME ${x:-y} \\n",
        "\"double\" 'single' \\' ; exit 3 ; '", "*?[a-z]~!#&|<>", "line\nbreak",
    };
    for (const std::string &text : cases) {
        SCOPED_TRACE(text);
        char quoted[256];
        ASSERT_TRUE(quote_for_shell(text.c_str(), quoted, sizeof quoted));
        EXPECT_EQ('\'', quoted[0]);
        EXPECT_EQ(text + "|", as_the_shell_reads(quoted));
    }
    // What does not fit is refused, never cut short.
    char small[8];
    EXPECT_FALSE(quote_for_shell("abcdef", small, sizeof small));
    EXPECT_TRUE(quote_for_shell("abcde", small, sizeof small));
    EXPECT_STREQ("'abcde'", small);
    EXPECT_FALSE(quote_for_shell("ab'c", small, sizeof small));
}

TEST(RemoteCommand, TheHostComesAfterAllOptionsAndTheFarCommandIsOneQuotedString)
{
    pair_options options{nullptr, nullptr, false, "pi@lab3", "ssh -F  /etc/x\t-p 22", "/opt/it's", false};
    static ssh_command command;
    ASSERT_TRUE(build_ssh_command(options, command));
    std::vector<std::string> argv;
    for (char *const *word = command.argv; *word; word++)
        argv.push_back(*word);
    const std::vector<std::string> expected = {
        "ssh", "-F", "/etc/x", "-p", "22", "-T", "-e", "none", "--", "pi@lab3",
        "exec '/opt/it'\\''s/qox-pair' --serve --bin '/opt/it'\\''s'"};
    EXPECT_EQ(expected, argv);
    options.ssh = nullptr;
    options.remote_bin = nullptr;
    ASSERT_TRUE(build_ssh_command(options, command));
    EXPECT_STREQ("ssh", command.argv[0]);
    EXPECT_STREQ("exec qox-pair --serve", command.argv[6]);
    EXPECT_EQ(nullptr, command.argv[7]);
}

// The far side's word may come in any piece of the log, split across two
// looks or behind more than one look's worth of other lines.
TEST(RemoteMeeting, FindsTheFarSidesWordWhereverItFallsInTheLog)
{
    const std::string word = "qox-pair: qox-alrm runs on far in /tmp/qox-serve.x\n";
    for (const size_t before : {size_t(0), size_t(100), size_t(4070), size_t(4090), size_t(4095), size_t(4096),
                                size_t(9000), size_t(20000)}) {
        SCOPED_TRACE(before);
        qt::TempDir dir;
        std::ofstream(dir.file("alarm.log")) << std::string(before, 'x') << "\n" << word << "INFO(main) more\n";
        pair_run run;
        init_pair_run(run);
        run.dir.fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
        for (int look = 0; look < 20 && !run.met; look++)
            look_for_remote_meeting(run);
        EXPECT_TRUE(run.met);
        close(run.dir.fd);
    }
    // Not the word: ssh's own lines, the far qox-alrm's, a word cut short.
    qt::TempDir dir;
    std::ofstream(dir.file("alarm.log")) << "Warning: Permanently added '[127.0.0.1]:2222' to known hosts.\n"
                                         << "INFO(main) barrier -- all threads started\nqox-pair: qox-alrm runs\n";
    pair_run run;
    init_pair_run(run);
    run.dir.fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    for (int look = 0; look < 20; look++)
        look_for_remote_meeting(run);
    EXPECT_FALSE(run.met);
    close(run.dir.fd);
}

}  // namespace
