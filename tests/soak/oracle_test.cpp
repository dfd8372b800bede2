// The soak's oracle must be able to fail, as the harness canary shows for the
// harness: canned logs shaped like the programs' own pass, and canned logs
// with one fault each (a missing join, a command after the stop, a lost
// byte, a wrong tick, a malformed status line, a hang...) are caught with
// the failure that names it.
#include "oracle.h"
#include "rig.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <termios.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using soak::Report;

// Joins the failures with line ends, so that one find() in expect_verdict() searches them all and
// a failed assertion prints them all.
std::string failures_of(const Report &rep)
{
    std::string all;
    for (const std::string &f : rep.failures)
        all += f + "\n";
    return all;
}

// Passes when `expect` is empty and nothing failed, or when some failure
// contains `expect`.
void expect_verdict(const Report &rep, const std::string &expect)
{
    // An empty `expect` needs its own branch: find("") matches in every text, so the search below
    // would pass a report full of failures.
    if (expect.empty()) {
        EXPECT_TRUE(rep.failures.empty()) << failures_of(rep);
    } else {
        // ASSERT_FALSE leaves this helper only, not the test that called it; checks after the call
        // still run.
        ASSERT_FALSE(rep.failures.empty()) << "no failure, expected one with: " << expect;
        // One matching failure is enough and others beside it are accepted, since a single fault
        // in a log can break several checks at once.
        EXPECT_NE(std::string::npos, failures_of(rep).find(expect)) << failures_of(rep);
    }
}

// Writes the lines in the order of `names` and always with exit value 0. Cases that need another
// order pass the names in that order; cases that need another value or a failed join patch the
// text with replaced().
std::string joins(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += "INFO(main) Call join to the thread " + name + "\nINFO(main) Joining the thread " + name +
                " has been OK - exit value 0\n";
    return text;
}

// These namespace-scope strings are built at start-up in the order they stand in the file.
// alarm_good and the tables below copy from them, so a part must be defined above each text that
// uses it.
const std::string alarm_start = "DEBUG(main) io_open_read(/d/cmd) ... done\n"
                                "DEBUG(main) io_open_write(/d/evt)done\n"
                                "INFO(main) Create thread 'Alarm' OK\n"
                                "INFO(main) Create thread 'Input' OK\n"
                                "INFO(main) Create thread 'Output' OK\n"
                                "INFO(main) barrier -- all threads started\n"
                                "DEBUG(out_pipe_thread): error: 0 quit: 0\n";
// The MissingExitLine case removes one of these lines by its full text, thread number included, so
// a number changed here must be changed there too.
const std::string alarm_exits = "DEBUG(in_pipe_thread) Exit thread 139634783897280\n"
                                "DEBUG(out_pipe_thread) Exit thread 139634775504576\n"
                                "DEBUG(alarm_thread) Exit thread 139634792289984\n";

// Takes any byte, command or not: CommandsOutOfOrder uses an R that none of the sent strings
// holds. An empty string gives no lines.
std::string received(const std::string &bytes)
{
    std::string text;
    for (char c : bytes)
        text += qt::received_line(c);
    return text;
}

using qt::tick_line;

// A whole run of qox-alrm that took "epr" and then the stop.
const std::string alarm_good = alarm_start + tick_line(408, 0) + received("e") + tick_line(408, 1) + received("p") +
                               tick_line(418, 1) + received("r") + tick_line(408, 1) + received("b") + alarm_exits +
                               joins({"Alarm", "Input", "Output"});

// ---------------------------------------------------------------------------
// qox-alrm's standard error: received lines, tick lines, its end.

struct AlarmCase {
    // Becomes the last part of the test's name, so it must be unique within its table and hold
    // only letters, digits and underscores, as GoogleTest demands.
    const char *name;
    std::string err;
    std::string sent;     // what the peer wrote, the stop included
    std::string expect;   // "" for a pass, else part of the failure
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AlarmCase. Without it a parameter would be printed as its raw bytes, pointers included.
void PrintTo(const AlarmCase &c, std::ostream *out)
{
    *out << c.name;
}

// text with the first `from` replaced by `to`.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    // Where `from` is not found the text comes back unchanged. A fault case whose pattern no
    // longer fits the log is then a good log, and expect_verdict() fails it because no failure was
    // reported.
    const size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// text with every `from` replaced by `to`.
std::string replaced_all(std::string text, const std::string &from, const std::string &to)
{
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again. `from` must not be empty: it would match at every position and the loop would not
    // end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// From the start period 408, 39 steps of 10 lead to 18, the 40th would lead to 8 and is held at
// 10, and the 41st must stay there. Without the clamp the run would end at -2.
const std::string clamp_run = std::string(41, 'r');

// The good run passes through 408 off, 408 on, 418 on and 408 on. LostCommand takes out the tick
// at 418 together with the p, because e, r and b alone can't explain that period.
// CommandsOutOfOrder parks the p as R first: turned straight into r, it would be the first r found
// by the second replacement and change back. TickGoingBackInTheTrajectory shows 408 off, a real
// state, but one that was left before the tick at 418.
const AlarmCase alarm_cases[] = {
    {"Good", alarm_good, "eprb", ""},
    {"GoodAtTheLowClamp",
     alarm_start + received(clamp_run) + tick_line(10, 0) + received("b") + alarm_exits + joins({"Alarm", "Input", "Output"}),
     clamp_run + "b", ""},
    {"MissingJoin", replaced(alarm_good, "INFO(main) Joining the thread Output has been OK - exit value 0\n", ""),
     "eprb", "no join line for Output"},
    {"JoinsOutOfOrder", alarm_start + received("b") + alarm_exits + joins({"Input", "Alarm", "Output"}), "b",
     "no join line for Input"},
    {"FailedJoin",
     replaced(alarm_good, "Joining the thread Input has been OK - exit value 0",
              "Joining the thread Input has been FAILED - exit value -1"),
     "eprb", "join of Input reported FAILED"},
    {"NonZeroExitValue",
     replaced(alarm_good, "Joining the thread Alarm has been OK - exit value 0",
              "Joining the thread Alarm has been OK - exit value 1"),
     "eprb", "join 1 exit value 1"},
    {"MissingExitLine", replaced(alarm_good, "DEBUG(alarm_thread) Exit thread 139634792289984\n", ""), "eprb",
     "2 exit lines, not 3"},
    {"CommandAfterStop", replaced(alarm_good, received("b"), received("be")), "eprb",
     "got \"eprbe\", expected \"eprb\""},
    {"LostCommand", replaced(alarm_good, received("p") + tick_line(418, 1), ""), "eprb",
     "got \"erb\", expected \"eprb\""},
    {"CommandsOutOfOrder", replaced(replaced(alarm_good, received("p"), received("R")), received("r"), received("p")),
     "eprb", "got \"eRpb\""},
    {"ReceivedLineCutInTwo", replaced(alarm_good, "received: p\n", "received: pINFO"), "eprb",
     "received line without its line end"},
    {"TickWithAPeriodNoCommandGave", replaced(alarm_good, tick_line(418, 1), tick_line(428, 1)), "eprb",
     "tick 3 shows period 428 enabled 1"},
    {"TickEnabledWithoutAnEnable",
     alarm_start + tick_line(408, 0) + received("p") + tick_line(418, 1) + received("b") + alarm_exits +
         joins({"Alarm", "Input", "Output"}),
     "pb", "tick 2 shows period 418 enabled 1"},
    {"TickGoingBackInTheTrajectory", replaced(alarm_good, tick_line(408, 1) + received("b"), tick_line(408, 0) + received("b")),
     "eprb", "tick 4 shows period 408 enabled 0"},
    {"TickPastTheLowClamp",
     alarm_start + received(clamp_run) + tick_line(0, 0) + received("b") + alarm_exits + joins({"Alarm", "Input", "Output"}),
     clamp_run + "b", "tick 1 shows period 0"},
};

class AlarmLog : public testing::TestWithParam<AlarmCase> {};

TEST_P(AlarmLog, Verdict)
{
    // One Report collects the findings of all four checks, so a case also proves that a good log
    // passes every one of them, not just the check it was written for.
    const AlarmCase &c = GetParam();
    Report rep;
    const std::string got = soak::check_received_lines(rep, c.err);
    // Each canned run takes its stop command, so the whole of c.sent must have arrived and a mere
    // prefix is a failure.
    soak::check_received(rep, "qox-alrm's received lines", got, c.sent, true);
    // The ticks are judged by the bytes the log says were received, not by those sent. A command
    // lost on the way is thus the business of check_received() and does not make the ticks wrong
    // as well.
    soak::check_ticks(rep, c.err, got);
    soak::check_alarm_end(rep, c.err);
    expect_verdict(rep, c.expect);
}

// The generator puts the case's name in place of its index, so a failure reads
// Oracle/AlarmLog.Verdict/MissingJoin and not Oracle/AlarmLog.Verdict/2.
INSTANTIATE_TEST_SUITE_P(Oracle, AlarmLog, testing::ValuesIn(alarm_cases),
                         [](const testing::TestParamInfo<AlarmCase> &p) { return std::string(p.param.name); });

// A cut run: what was received must be a start of what was sent, and the
// bytes lost are counted.
TEST(OracleCutRun, PrefixPassesAndAGapIsCountedAsLost)
{
    // With `whole` false the missing "rd" is no failure, since a cut run may stop anywhere.
    Report prefix;
    soak::check_received(prefix, "received", "ep", "eprd", false);
    EXPECT_TRUE(prefix.failures.empty()) << failures_of(prefix);

    Report gap;
    soak::check_received(gap, "received", "erd", "eprd", false);
    expect_verdict(gap, "expected a prefix of \"eprd\"");
    // Only the p is absent, yet 3 are counted: the common start is "e", and everything expected
    // after it, "prd", is taken as lost.
    EXPECT_EQ(3, gap.lost);
}

// ---------------------------------------------------------------------------
// The event bytes a peer read from qox-alrm.

struct EventsCase {
    const char *name;
    std::string events;
    // False for a cut run, whose peer may have gone before it read the first event.
    bool sure_of_start;
    bool passes;
};

void PrintTo(const EventsCase &c, std::ostream *out)
{
    *out << c.name;
}

// The empty string stands here twice, and only sure_of_start decides its verdict. The flag excuses
// a missing i, not a wrong order: "xi" fails although it is false.
const EventsCase events_cases[] = {
    {"StartThenAlarms", "ixxx", true, true},
    {"StartOnly", "i", true, true},
    {"NothingFromACutRun", "", false, true},
    {"NothingWhereTheStartMustBe", "", true, false},
    {"AlarmBeforeTheStart", "xi", false, false},
    {"SecondStart", "ixix", true, false},
    {"StrayByte", "ixbx", true, false},
};

class AlarmEvents : public testing::TestWithParam<EventsCase> {};

TEST_P(AlarmEvents, Verdict)
{
    const EventsCase &c = GetParam();
    Report rep;
    soak::check_alarm_events(rep, c.events, c.sure_of_start);
    // The five failing or passing shapes share one message text, so the table needs only a flag
    // where the other tables carry the expected words.
    expect_verdict(rep, c.passes ? "" : "expected i then x only");
}

INSTANTIATE_TEST_SUITE_P(Oracle, AlarmEvents, testing::ValuesIn(events_cases),
                         [](const testing::TestParamInfo<EventsCase> &p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// qox-ctrl's end: send errors, joins with their exit values, the terminal.

const std::string control_exits = "DEBUG(keyboard_thread) Exit thread 139632678323904\n"
                                  "DEBUG(output_thread) Exit thread 139632669931200\n"
                                  "DEBUG(in_pipe_thread) Exit thread 139632686716608\n";
const std::string control_start = "DEBUG(main) io_open_read(/d/evt) ... done\n"
                                  "DEBUG(main) io_open_write(/d/cmd)done\n"
                                  "INFO(main) barrier -- all threads started\n";
// "Keyboad" is the name exactly as the log must show it. ThreadNameTidied proves that the usual
// spelling is refused, so do not correct it here.
const std::string control_good = control_start + control_exits + joins({"Input", "Keyboad", "Output"});
// A failed command write shows in two places that must agree: the send error line and the
// keyboard's exit value 1. Both are changed here, which makes this a good log wherever an error
// was due.
const std::string control_gone = control_start + std::string(qt::SEND_ERROR_LINE) + control_exits +
                                 replaced(joins({"Input", "Keyboad", "Output"}),
                                          "Keyboad has been OK - exit value 0", "Keyboad has been OK - exit value 1");

struct ControlEndCase {
    const char *name;
    std::string err;
    // Both bounds are inclusive: 1 and 2 accept one or two error lines, 0 and 0 accept none.
    size_t errors_least, errors_most;
    std::string expect;
};

void PrintTo(const ControlEndCase &c, std::ostream *out)
{
    *out << c.name;
}

// control_gone passes with 1..2 and fails with 0..0: the same log is right or wrong by what the
// scenario did to the program. KeyboardExitValueWithoutError changes only one of the two signs of
// a failed write, and the oracle must notice that they disagree. ThreadNameTidied needs
// replaced_all() because each thread's name stands in two lines, the call and the result of the
// join.
const ControlEndCase control_end_cases[] = {
    {"Good", control_good, 0, 0, ""},
    {"GoodAfterTheAlarmWentAway", control_gone, 1, 2, ""},
    {"SendErrorWhereNoneWasDue", control_gone, 0, 0, "1 send errors, expected 0..0"},
    {"NoSendErrorWhereOneWasDue", control_good, 1, 2, "0 send errors, expected 1..2"},
    {"KeyboardExitValueWithoutError",
     replaced(control_good, "Keyboad has been OK - exit value 0", "Keyboad has been OK - exit value 1"), 0, 0,
     "exit values 0 1 0, expected 0 0 0"},
    {"ThreadNameTidied", replaced_all(control_good, "Keyboad", "Keyboard"), 0, 0, "no join line for Keyboad"},
    {"MissingExitLine", replaced(control_good, "DEBUG(output_thread) Exit thread 139632669931200\n", ""), 0, 0,
     "2 exit lines, not 3"},
};

class ControlEnd : public testing::TestWithParam<ControlEndCase> {};

TEST_P(ControlEnd, Verdict)
{
    const ControlEndCase &c = GetParam();
    Report rep;
    // Null for the settings before leaves the terminal out of the verdict; OracleTerminal below
    // tests that part.
    soak::check_control_end(rep, c.err, c.errors_least, c.errors_most, nullptr, nullptr);
    expect_verdict(rep, c.expect);
}

INSTANTIATE_TEST_SUITE_P(Oracle, ControlEnd, testing::ValuesIn(control_end_cases),
                         [](const testing::TestParamInfo<ControlEndCase> &p) { return std::string(p.param.name); });

TEST(OracleTerminal, SettingsMustBeAsTheyWere)
{
    // Zeroed first, so that every field not set here is equal in both copies and c_lflag is the
    // only one that can differ.
    termios before = {};
    before.c_lflag = ECHO | ICANON;
    termios raw = before;
    raw.c_lflag = 0;

    Report same;
    soak::check_control_end(same, control_good, 0, 0, &before, &before);
    EXPECT_TRUE(same.failures.empty()) << failures_of(same);

    Report left_raw;
    soak::check_control_end(left_raw, control_good, 0, 0, &before, &raw);
    expect_verdict(left_raw, "terminal settings not restored: c_lflag");

    Report unread;
    // With settings from before given, a null for those after is a failure and not a reason to
    // skip the comparison.
    soak::check_control_end(unread, control_good, 0, 0, &before, nullptr);
    expect_verdict(unread, "cannot read the terminal settings after the end");
}

// ---------------------------------------------------------------------------
// qox-ctrl's standard output, redraw by redraw, and its last redraw.

std::string status(long counter, char received, char sent)
{
    // The carriage return comes first, as each redraw draws over the line before it.
    // NoCarriageReturnFirst drops just this byte with substr(1).
    return "\r" + qt::status_line(counter, received, sent);
}

struct RedrawCase {
    const char *name;
    std::string out;
    long most;            // events sent, -1 for no limit
    bool echo_after_end;
    std::string expect;
};

void PrintTo(const RedrawCase &c, std::ostream *out)
{
    *out << c.name;
}

// The counter moves only with an x: the i leaves it at 0, the two x take it to 1 and 2, and the d
// changes Sent alone. Cases that append to this text therefore go on from counter 2.
const std::string redraws_good = status(0, '?', '?') + status(0, 'i', '?') + status(0, 'i', 'e') +
                                 status(1, 'x', 'e') + status(2, 'x', 'e') + status(2, 'x', 'd');

// A line cut short is forgiven only at the very end, so the malformed lines of the wrong width or
// spacing are followed by a whole one. That one counts 3, and `most` is -1 there to keep the limit
// of 2 events from adding a second failure. GoodCutShortByAKill keeps 20 bytes: the carriage
// return, the label and part of the counter's padding.
const RedrawCase redraw_cases[] = {
    {"Good", redraws_good, 2, false, ""},
    {"GoodWithKeysEchoedAfterTheEnd", redraws_good + "pq", 2, true, ""},
    {"EchoWhereNoneMayBe", redraws_good + "pq", 2, false, "malformed status line"},
    {"CounterNarrowerThanTenColumns",
     redraws_good + "\rAlarm counter:         3   Received: x   Sent: d" + status(3, 'x', 'd'), -1, false,
     "malformed status line"},
    {"BlanksTidied", redraws_good + "\rAlarm counter:          3  Received: x  Sent: d" + status(3, 'x', 'd'), -1,
     false, "malformed status line"},
    // A program killed while it drew leaves a line cut short at the very end.
    {"GoodCutShortByAKill", redraws_good + status(3, 'x', 'd').substr(0, 20), -1, false, ""},
    {"CounterLeftAligned",
     redraws_good + "\rAlarm counter: 3" + std::string(9, ' ') + "   Received: x   Sent: d" + status(3, 'x', 'd'), -1,
     false, "malformed status line"},
    {"NoCarriageReturnFirst", redraws_good.substr(1), 2, false, "does not begin with a carriage return"},
    {"CounterGoesBack", redraws_good + status(1, 'x', 'd'), -1, false, "counter went back from 2 to 1"},
    {"CounterAboveTheEventsSent", redraws_good + status(3, 'x', 'd'), 2, false, "counter 3 above the 2 events sent"},
    {"ReceivedAByteNeverSent", redraws_good + status(2, 'b', 'd'), -1, false, "Received shows b"},
    {"AlarmWithTheCounterAtNought", status(0, 'x', '?'), -1, false, "Received x with the counter at 0"},
    {"CountWithNothingReceived", status(1, '?', '?'), -1, false, "Received ? with the counter at 1"},
    {"SentAByteNeverSent", redraws_good + status(2, 'x', 'p'), -1, false, "Sent shows p, never sent"},
};

class StatusLine : public testing::TestWithParam<RedrawCase> {};

TEST_P(StatusLine, Verdict)
{
    const RedrawCase &c = GetParam();
    Report rep;
    // The commands "ed" allow ?, e and d as Sent, which is why SentAByteNeverSent can use p.
    soak::check_redraws(rep, c.out, c.most, soak::sent_allowed("ed"), c.echo_after_end);
    expect_verdict(rep, c.expect);
}

INSTANTIATE_TEST_SUITE_P(Oracle, StatusLine, testing::ValuesIn(redraw_cases),
                         [](const testing::TestParamInfo<RedrawCase> &p) { return std::string(p.param.name); });

TEST(OracleLastRedraw, ShowsAllThatWasRead)
{
    Report rep;
    const std::vector<soak::Redraw> redraws = soak::check_redraws(rep, redraws_good, 2, "?ed", false);
    // The reports below are about the last redraw only, so the test stops here if the redraws
    // themselves were not read without failure.
    ASSERT_TRUE(rep.failures.empty()) << failures_of(rep);
    soak::check_last_redraw(rep, redraws, 'd', 2, 'x');
    EXPECT_TRUE(rep.failures.empty()) << failures_of(rep);

    Report lost;
    soak::check_last_redraw(lost, redraws, 'd', 5, 'x');
    expect_verdict(lost, "last status line counts 2 alarm events, 5 were sent");
    // The line shows 2 where 5 events were sent, and the difference of 3 goes into the lost count.
    EXPECT_EQ(3, lost.lost);

    Report last_event;
    soak::check_last_redraw(last_event, redraws, 'd', 2, 'i');
    expect_verdict(last_event, "last status line shows Received x, the last event was i");

    Report last_command;
    // The defaults, counter -1 and received 0, switch those two comparisons off, so only Sent is
    // judged.
    soak::check_last_redraw(last_command, redraws, 'e');
    expect_verdict(last_command, "last status line shows Sent d, the last command was e");

    Report none;
    // An empty list must give a failure of its own, even when the ? of a program that has sent
    // nothing is asked for.
    soak::check_last_redraw(none, {}, '?');
    expect_verdict(none, "qox-ctrl drew no status line");
}

TEST(OracleWarnings, OneWarnLinePerUnexpectedEvent)
{
    const std::string two = control_start + std::string(qt::WARN_LINE) + std::string(qt::WARN_LINE) + control_good;
    Report rep;
    soak::check_warns(rep, two, 2);
    EXPECT_TRUE(rep.failures.empty()) << failures_of(rep);

    Report missing;
    soak::check_warns(missing, two, 3);
    expect_verdict(missing, "2 WARN lines for 3 unexpected event bytes");
    // Two lines for three junk bytes leave one event unaccounted for, and it is counted as lost.
    EXPECT_EQ(1, missing.lost);
}

// ---------------------------------------------------------------------------
// Liveness: the rig holds a program to its bound, and a hang is reported
// and ended.

TEST(OracleLiveness, AHangIsReportedAndEnded)
{
    Report rep;
    soak::Rig rig(rep);
    soak::Prog hung;
    rig.watch(hung, "hung", qt::spawn({"/bin/sleep", "30"}));
    const long long t = qt::now_ms();
    EXPECT_FALSE(rig.expect_end(hung, t, 300, "the test's stop"));
    // Well below the 30 seconds of the sleep, so a pass shows that the rig killed the program and
    // did not wait for it to finish.
    EXPECT_LT(qt::now_ms() - t, 10000);
    EXPECT_EQ(1, rep.hangs);
    expect_verdict(rep, "hung still running");
    // The wait status means something only once the child has been reaped, so the next line must
    // not run otherwise.
    ASSERT_TRUE(hung.child.reaped);
    EXPECT_TRUE(WIFSIGNALED(hung.child.status));
    rig.finish();
    // finish() must not report the same hang again: expect_end() has already ended the program,
    // and one failure is all there may be.
    EXPECT_EQ(1u, rep.failures.size()) << failures_of(rep);
}

TEST(OracleLiveness, AnEndInTimePasses)
{
    Report rep;
    soak::Rig rig(rep);
    soak::Prog quick;
    rig.watch(quick, "quick", qt::spawn({"/bin/true"}));
    EXPECT_TRUE(rig.expect_end(quick, qt::now_ms(), 5000, "its start"));
    // Comes before check_status() so that the program's stderr has been read to its end by the
    // time a failure would quote it.
    rig.finish();
    EXPECT_TRUE(rig.check_status(quick));
    EXPECT_EQ(0, rep.hangs);
    EXPECT_TRUE(rep.failures.empty()) << failures_of(rep);
}

TEST(OracleLiveness, StillRunningAtTheEndIsAHang)
{
    Report rep;
    soak::Rig rig(rep);
    soak::Prog hung;
    rig.watch(hung, "hung", qt::spawn({"/bin/sleep", "30"}));
    // No expect_end() before it: finish() alone must catch a program that nobody held to a bound.
    rig.finish();
    EXPECT_EQ(1, rep.hangs);
    expect_verdict(rep, "hung still running at the end of the scenario");
    EXPECT_TRUE(hung.child.reaped);
}

TEST(OracleLiveness, ACrashIsNotANormalEnd)
{
    Report rep;
    soak::Rig rig(rep);
    soak::Prog crashed;
    // $$ is the shell's own process id, so the child itself dies of the signal instead of
    // returning an exit status that stands for it.
    rig.watch(crashed, "crashed", qt::spawn({"/bin/sh", "-c", "kill -SEGV $$"}));
    // A crash in time meets the bound, so this is true; telling a crash from a normal end is left
    // to check_status() below.
    EXPECT_TRUE(rig.expect_end(crashed, qt::now_ms(), 5000, "its start"));
    rig.finish();
    EXPECT_FALSE(rig.check_status(crashed));
    EXPECT_EQ(1, rep.crashes);
    expect_verdict(rep, "crashed died of signal 11");
}

}  // namespace
