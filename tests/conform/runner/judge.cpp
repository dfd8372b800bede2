// What a case's run came to: its verdict and, for a failure, what it sought
// and what came, in the case's own notes or else from GoogleTest's output.
#include "runner.h"

#include "harness.h"

#include <string.h>
#include <sys/wait.h>

#include <set>

namespace conform {

static bool starts(const std::string &s, const std::string &head)
{
    return s.rfind(head, 0) == 0;
}

std::string one_line(const std::string &text, size_t limit)
{
    std::string t;
    for (char c : text)
        t += static_cast<unsigned char>(c) < 32 || c == 127 ? ' ' : c;
    if (t.size() > limit)
        t = t.substr(0, limit) + "...";
    return t;
}

// The private temp path of the case, as the case's own notes show it.
static std::string shorten(std::string text, const std::string &tmp)
{
    for (size_t at = text.find(tmp); !tmp.empty() && at != std::string::npos; at = text.find(tmp, at))
        text.replace(at, tmp.size(), "$TMPDIR");
    return text;
}

struct Notes {
    std::string start;   // why the start failed, if it did
    std::vector<std::string> unjudged;
    std::string sought, came;   // the first pair
};

static Notes read_notes(const std::string &text)
{
    Notes n;
    bool paired = false;
    for (const std::string &l : qt::lines_of(text)) {
        if (starts(l, "start ") && n.start.empty())
            n.start = l.substr(6);
        else if (starts(l, "unjudged "))
            n.unjudged.push_back(l.substr(9));
        else if (starts(l, "sought ") && !paired)
            n.sought = l.substr(7);
        else if (starts(l, "came ") && !paired && !n.sought.empty()) {
            n.came = l.substr(5);
            paired = true;
        }
    }
    if (!paired)
        n.sought.clear();
    return n;
}

// Empty when the shim confirms that every call it aimed at was hit; else why not.
static std::string shim_unconfirmed(const std::string &hits)
{
    std::set<std::string> aimed, hit;
    bool loaded = false;
    for (const std::string &l : qt::lines_of(hits)) {
        if (starts(l, "loaded "))
            loaded = true;
        else if (starts(l, "aim "))
            aimed.insert(l.substr(4));
        else if (starts(l, "hit "))
            hit.insert(l.substr(4));
    }
    if (!loaded)
        return "the fault shim was never loaded into the program (not dynamically linked against libc?)";
    std::string missed;
    for (const std::string &a : aimed)
        if (!hit.count(a))
            missed += (missed.empty() ? "" : ", ") + a;
    if (!missed.empty())
        return "the program never made the call the shim fails (" + missed + "): it may make other calls";
    return "";
}

// GoogleTest prints the reason of a skip on the line after "Skipped".
static std::string skip_reason(const std::string &output)
{
    const std::vector<std::string> all = qt::lines_of(output);
    for (size_t i = 0; i + 1 < all.size(); i++)
        if (all[i].find(": Skipped") != std::string::npos)
            return trim(all[i + 1]);
    return "skipped";
}

// The lines of the first failure, between "FILE:LINE: Failure" and the next
// failure or the case's end.
static std::vector<std::string> first_failure_lines(const std::string &output)
{
    std::vector<std::string> block;
    bool in = false;
    for (const std::string &l : qt::lines_of(output)) {
        const bool head = l.size() > 9 && l.compare(l.size() - 9, 9, ": Failure") == 0;
        if (in && (head || starts(l, "[  FAILED  ]") || starts(l, "[       OK ]")))
            break;
        if (in)
            block.push_back(l);
        in = in || head;
    }
    return block;
}

// A GoogleTest failure made readable, where the case noted nothing.
struct Failure {
    std::string sought, came;
};

// One value of "Expected equality of these values:": the expression, and
// what it was when GoogleTest says so.
struct Value {
    std::string expression, which;
};

// A value as the reader wants it: what it was; "nothing" for a byte read
// that got none (-1).
static std::string shown(const Value &v)
{
    const std::string value = v.which.empty() ? v.expression : v.which;
    if (value == "-1" && v.expression.find("read_byte") != std::string::npos)
        return "nothing (no byte came)";
    return value;
}

// What the case added to the failure, after GoogleTest's lines: one line
// is the case's own words; more are what it showed (a log), of which the
// last few tell most.
struct Message {
    std::string words, shown;
};

static Message message_of(const std::vector<std::string> &rest)
{
    std::vector<std::string> kept;
    for (const std::string &l : rest)
        if (!trim(l).empty())
            kept.push_back(trim(l));
    if (kept.size() == 1)
        return {kept[0], ""};
    std::string tail;
    for (size_t i = kept.size() > 4 ? kept.size() - 4 : 0; i < kept.size(); i++)
        tail += (tail.empty() ? "" : " / ") + kept[i];
    return {"", tail};
}

static Failure equality(const std::vector<std::string> &b, size_t &i)
{
    std::vector<Value> values;
    for (i = 1; i < b.size(); i++) {
        if (starts(b[i], "    Which is: ") && !values.empty())
            values.back().which = b[i].substr(14);
        else if (starts(b[i], "  ") && !starts(b[i], "   "))
            values.push_back({b[i].substr(2), ""});
        else
            break;
    }
    // Strings of many lines come with a diff of them, which says no more.
    if (i < b.size() && b[i] == "With diff:") {
        i++;
        while (i < b.size() && (b[i].empty() || strchr("@-+ ", b[i][0])))
            i++;
    }
    if (values.size() != 2)
        return {};
    // The sought value is the one written out in the check: it needs no
    // "Which is:".
    const bool swap = !values[0].which.empty() && values[1].which.empty();
    return {shown(values[swap ? 1 : 0]), shown(values[swap ? 0 : 1])};
}

// A check of a truth: "Value of: EXPR", "  Actual: false", "Expected: true".
static Failure truth(const std::vector<std::string> &b, size_t &i)
{
    std::string actual = "false", expected = "true";
    for (i = 1; i < b.size(); i++) {
        if (starts(b[i], "  Actual: "))
            actual = b[i].substr(10);
        else if (starts(b[i], "Expected: "))
            expected = b[i].substr(10);
        else if (!starts(b[i], "Which is: "))
            break;
    }
    return {b[0].substr(10) + " to be " + expected, actual};
}

static Failure first_failure(const std::string &output, const std::string &tmp)
{
    const std::vector<std::string> b = first_failure_lines(output);
    if (b.empty())
        return {};
    Failure f;
    size_t i = 1;
    bool words_sought = true;   // the case's words say what was sought
    if (b[0] == "Expected equality of these values:") {
        f = equality(b, i);
    } else if (starts(b[0], "Value of: ")) {
        f = truth(b, i);
        words_sought = false;
    } else if (starts(b[0], "Expected: (") && b[0].find("), actual: ") != std::string::npos) {
        const size_t at = b[0].find(", actual: ");
        f = {b[0].substr(10, at - 10), b[0].substr(at + 10)};
    } else if (b[0] != "Failed") {
        i = 0;   // something else (an exception, say): its own words
    }
    const Message m = message_of(std::vector<std::string>(b.begin() + static_cast<long>(i), b.end()));
    const std::string said = m.words.empty() ? m.shown : m.words;
    if (f.came.empty())
        f.came = said;
    else if (!m.words.empty() && words_sought)
        f.sought = m.words + ": " + f.sought;
    else if (!said.empty())
        f.came += std::string("; ") + (m.words.empty() ? "it showed: " : "") + said;
    return {one_line(shorten(f.sought, tmp)), one_line(shorten(f.came, tmp))};
}

static std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += (s.empty() ? "" : "; ") + x;
    return s;
}

static Outcome failure_of(const CaseRun &run, const Notes &n)
{
    Outcome o;
    o.verdict = Verdict::Failed;
    o.start_failed = !n.start.empty();
    if (!n.came.empty()) {
        o.sought = one_line(n.sought);
        o.came = one_line(n.came);
    } else if (o.start_failed) {
        o.came = one_line("did not start: " + n.start);
    } else {
        const Failure f = first_failure(run.output, run.tmp);
        o.sought = f.sought;
        o.came = f.came;
    }
    if (o.came.empty())
        o.came = "the test program ended with " + qt::status_text(run.status) +
                 " and no failure of its own (see the log)";
    return o;
}

Outcome judge(const Case &c, const CaseRun &run)
{
    const Notes n = read_notes(run.notes);
    Outcome o;
    bool ran = false;   // the case ran to its own end
    if (!run.kept) {
        o.verdict = Verdict::Failed;
        o.came = run.keeper_trouble.empty() ? "the keeper left no result" : run.keeper_trouble;
    } else if (run.timed_out) {
        o = failure_of(run, n);
        o.came = "the case did not end within " + std::to_string(run.bound_s) + " s and was killed" +
                 (n.came.empty() ? "" : " (" + o.came + ")");
    } else if (run.output.find("[ RUN      ] " + c.name + "\n") == std::string::npos) {
        o.verdict = Verdict::Failed;
        o.came = run.output.find("Running 0 tests") != std::string::npos
                     ? "the test program has no case " + c.name + " (an error of the list)"
                     : one_line("the test program could not run: " + run.output);
    } else if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) {
        const bool skipped = run.output.find("[  SKIPPED ] " + c.name) != std::string::npos;
        o.verdict = skipped ? Verdict::NotApplicable : Verdict::Passed;
        o.reason = skipped ? skip_reason(run.output) : "";
        ran = !skipped;
    } else {
        o = failure_of(run, n);
        ran = true;
    }
    // A shim case whose fault never struck tells nothing of the program;
    // but a start that failed stays a failed start, and ends its area.
    if (c.shim && ran && !o.start_failed) {
        const std::string why = shim_unconfirmed(run.hits);
        if (!why.empty()) {
            o = Outcome{};
            o.verdict = Verdict::NotApplicable;
            o.reason = why;
        }
    }
    if (o.verdict == Verdict::Passed && !n.unjudged.empty()) {
        o.verdict = Verdict::Unjudged;
        o.reason = n.unjudged.front();
    }
    if (!run.left.empty()) {
        o.left = one_line(shorten(joined(run.left), run.tmp));
        if (o.verdict != Verdict::Failed) {
            o.verdict = Verdict::Failed;
            o.sought = "nothing left running once the case had ended";
            o.came = "left running, now killed: " + o.left;
        }
    }
    o.log = run.log;
    o.seconds = run.seconds;
    return o;
}

}  // namespace conform
