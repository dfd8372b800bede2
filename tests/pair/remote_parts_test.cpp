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

// The far side's word may come in any piece of what ssh passes on, split
// across two reads or behind long lines of other text.
TEST(RemoteMeeting, FindsTheFarSidesWordWhereverItFallsInTheStream)
{
    const std::string word = "qox-pair: qox-alrm runs on far in /tmp/qox-serve.x\n";
    for (const size_t before : {size_t(0), size_t(100), size_t(511), size_t(512), size_t(4096), size_t(20000)}) {
        const std::string stream = std::string(before, 'x') + "\n" + word + "INFO(main) more\n";
        for (const size_t split : {size_t(0), before + 1, before + 5, before + 20, stream.size() - 3}) {
            SCOPED_TRACE(std::to_string(before) + " before, split at " + std::to_string(split));
            forget_carried();
            scan_carried(stream.data(), split);
            scan_carried(stream.data() + split, stream.size() - split);
            EXPECT_TRUE(far_alarm_runs());
        }
    }
    // Not the word: ssh's own lines, the far qox-alrm's, a word cut short,
    // the word not at the start of its line.
    forget_carried();
    const std::string not_it = "Warning: Permanently added '[127.0.0.1]:2222' to known hosts.\n"
                               "INFO(main) barrier -- all threads started\nqox-pair: qox-alrm runs\n"
                               "say qox-pair: qox-alrm runs on far in /tmp/x\n";
    scan_carried(not_it.data(), not_it.size());
    EXPECT_FALSE(far_alarm_runs());
}

// What the launcher repeats of the far side: its own last reason apart from
// ssh's and from the log lines, with no byte that a terminal would act on.
TEST(RemoteMeeting, KeepsTheFarReasonAndSshsApartAndOnlyPrintable)
{
    forget_carried();
    const std::string stream = "Warning: added \x1b[31mhost\x1b[0m\n"
                               "qox-pair: unknown option --serve\n"
                               "usage: qox-pair [--bin DIR]\n"
                               "INFO(main) barrier -- all threads started\n"
                               "    usage error or a failed set-up.\n";
    scan_carried(stream.data(), stream.size());
    EXPECT_STREQ("unknown option --serve", far_own_line());
    EXPECT_STREQ("    usage error or a failed set-up.", far_other_line());
    forget_carried();
    const std::string ssh = "ssh: connect to host far: \x1b]0;title\x07" "Connection refused\r\n";
    scan_carried(ssh.data(), ssh.size());
    EXPECT_STREQ("", far_own_line());
    EXPECT_STREQ("ssh: connect to host far: ]0;titleConnection refused", far_other_line());
}

}  // namespace
