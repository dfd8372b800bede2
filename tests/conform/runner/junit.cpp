// The report for CI tools: JUnit XML as the widely read schema has it
// (junit-10.xsd beside this folder). It reads as the status does: only a
// counted failure is a <failure>; a departure or the launcher's area that
// fails, a case not applicable, unjudged or not run, is <skipped>.
#include "runner.h"

#include <stdio.h>

namespace conform {

// The length of the UTF-8 sequence at s[i], or 0 when it is not one.
static size_t utf8_length(const std::string &s, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++)
        if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
            return 0;
    return n;
}

// Text as XML takes it: escaped, with control bytes and bytes that are not
// UTF-8 (a program's output may have any) shown as '?'.
static std::string xml(const std::string &s)
{
    std::string o;
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        const size_t n = utf8_length(s, i);
        if (n > 1) {
            o += s.substr(i, n);
            i += n;
            continue;
        }
        i++;
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\n': o += "&#10;"; break;
        default: o += n == 1 && static_cast<unsigned char>(c) >= 32 && c != 127 ? c : '?';
        }
    }
    return o;
}

static std::string seconds(double s)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", s);
    return text;
}

static std::string details(const Outcome &o)
{
    std::string text;
    if (!o.sought.empty())
        text += "sought: " + o.sought + "\n";
    text += "came: " + o.came + "\n";
    if (!o.left.empty())
        text += "left running, now killed: " + o.left + "\n";
    return text + "log: " + o.log;
}

static std::string failure_message(const Outcome &o)
{
    return o.sought.empty() ? o.came : "sought " + o.sought + "; came " + o.came;
}

static std::string skipped(const std::string &type, const std::string &message)
{
    return "<skipped type=\"" + xml(type) + "\" message=\"" + xml(type + ": " + message) + "\"/>";
}

static std::string testcase(const AreaResult &a, const CaseResult &r)
{
    const Outcome &o = r.outcome;
    std::string text = "    <testcase classname=\"conform." + xml(a.area->key) + "\" name=\"" + xml(r.c->behaviour) +
                       "\" time=\"" + seconds(o.seconds) + "\">";
    switch (o.verdict) {
    case Verdict::Passed:
        break;
    case Verdict::Failed:
        if (a.counted)
            text += "<failure type=\"FAIL\" message=\"" + xml(failure_message(o)) + "\">" + xml(details(o)) +
                    "</failure>";
        else
            text += skipped(a.area->weight == Weight::Departure ? "differs, not counted" : "failed, not counted",
                            failure_message(o)) +
                    "<system-out>" + xml(details(o)) + "</system-out>";
        break;
    case Verdict::Unjudged: text += skipped("unjudged", o.reason); break;
    case Verdict::NotApplicable: text += skipped("n/a", o.reason); break;
    case Verdict::NotRun: text += skipped("not run", o.reason); break;
    }
    return text + "</testcase>\n";
}

struct Counts {
    size_t tests = 0, failures = 0, skips = 0;
    double time = 0;
};

static Counts counts_of(const AreaResult &a)
{
    Counts n;
    for (const CaseResult &r : a.cases) {
        n.tests++;
        n.time += r.outcome.seconds;
        if (r.outcome.verdict == Verdict::Failed && a.counted)
            n.failures++;
        else if (r.outcome.verdict != Verdict::Passed)
            n.skips++;
    }
    return n;
}

static std::string property(const std::string &name, const std::string &value)
{
    return "      <property name=\"" + xml(name) + "\" value=\"" + xml(value) + "\"/>\n";
}

static std::string counted_text(const AreaResult &a)
{
    if (a.counted)
        return "yes";
    return a.area->weight == Weight::Departure ? "no: where qox departs on purpose from the plain reading"
                                               : "no: qox's own launcher, reported apart";
}

static std::string testsuite(const AreaResult &a)
{
    const Counts n = counts_of(a);
    std::string text = "  <testsuite name=\"" + xml(a.area->key) + "\" tests=\"" + std::to_string(n.tests) +
                       "\" failures=\"" + std::to_string(n.failures) + "\" errors=\"0\" skipped=\"" +
                       std::to_string(n.skips) + "\" time=\"" + seconds(n.time) + "\">\n    <properties>\n" +
                       property("title", a.area->title) + property("counted", counted_text(a));
    if (!a.stopped.empty())
        text += property("stopped", a.stopped);
    text += "    </properties>\n";
    for (const CaseResult &r : a.cases)
        text += testcase(a, r);
    return text + "  </testsuite>\n";
}

// The run itself, when it could not finish: one error, so that a CI tool
// does not take the cases that ran for the whole.
static std::string trouble_suite(const Report &r)
{
    const std::string why =
        r.trouble.empty() ? "the run did not finish (it is still going, or was ended from outside)" : r.trouble;
    return "  <testsuite name=\"the run\" tests=\"1\" failures=\"0\" errors=\"1\" time=\"0\">\n"
           "    <testcase classname=\"conform\" name=\"the run of every case\">"
           "<error type=\"did not finish\" message=\"" +
           xml(why) + "\"/></testcase>\n  </testsuite>\n";
}

std::string junit_report(const Report &r)
{
    Counts all;
    std::string suites;
    for (const AreaResult &a : r.areas) {
        const Counts n = counts_of(a);
        all.tests += n.tests;
        all.failures += n.failures;
        all.time += n.time;
        suites += testsuite(a);
    }
    if (!r.finished)
        suites += trouble_suite(r);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"conform: " + xml(r.programs) +
           "\" tests=\"" + std::to_string(all.tests + !r.finished) + "\" failures=\"" + std::to_string(all.failures) +
           "\" errors=\"" + std::to_string(!r.finished) + "\" time=\"" + seconds(all.time) + "\">\n" + suites +
           "</testsuites>\n";
}

}  // namespace conform
