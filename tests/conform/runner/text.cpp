// The report for a reader: one line per behaviour, grouped by area, with
// what was sought and what came under each failure, and the case's log.
#include "runner.h"

#include <stdio.h>

namespace conform {

// Looks only at the cases recorded so far; those of a.total with no record yet are in no tally.
static int tally(const AreaResult &a, Verdict v)
{
    int n = 0;
    for (const CaseResult &r : a.cases)
        n += r.outcome.verdict == v;
    return n;
}

// An uncounted area's failures must not look like the counted ones.
static const char *failed_word(const AreaResult &a)
{
    if (a.counted)
        return "FAIL";
    return a.area->weight == Weight::Departure ? "differs" : "fail";
}

// The longest word, "unjudged", has 8 letters and just fills the column case_text gives it; a
// longer one would push the behaviour out of line.
static const char *word(const AreaResult &a, Verdict v)
{
    switch (v) {
    case Verdict::Passed: return "pass";
    case Verdict::Failed: return failed_word(a);
    case Verdict::Unjudged: return "unjudged";
    case Verdict::NotApplicable: return "n/a";
    case Verdict::NotRun: return "not run";
    }
    return "?";
}

// A case recorded as not run fails its area just as a failed one does, while unjudged and not
// applicable cases don't.
bool area_failed(const AreaResult &a)
{
    return tally(a, Verdict::Failed) + tally(a, Verdict::NotRun) > 0;
}

int counted_failures(const Report &r)
{
    int n = 0;
    for (const AreaResult &a : r.areas)
        n += a.counted && area_failed(a);
    return n;
}

// An unfinished run gives 2 even if counted areas have already failed, so 1 means a finished run
// with failures.
int exit_status(const Report &r)
{
    if (!r.finished)
        return 2;
    return counted_failures(r) == 0 ? 0 : 1;
}

std::string area_head(const AreaResult &a)
{
    return std::string("\n== ") + a.area->title + "\n";
}

// The text starts at column 21: 11 blanks, then the label padded to 10. runner_test.cpp cuts the
// log's path out at that offset, so the widths must change together.
static std::string detail(const char *label, const std::string &text)
{
    char head[32];
    snprintf(head, sizeof head, "           %-10s", label);
    return head + text + "\n";
}

std::string case_text(const AreaResult &a, const CaseResult &r)
{
    const Outcome &o = r.outcome;
    char head[32];
    // Two blanks, the word in 8 and one more blank make 11 columns, so the behaviour lines up with
    // the labels that detail() indents.
    snprintf(head, sizeof head, "  %-8s ", word(a, o.verdict));
    std::string text = head + r.c->behaviour;
    if (o.verdict != Verdict::NotRun) {
        char took[32];
        snprintf(took, sizeof took, "  (%.1f s)", o.seconds);
        text += took;
    }
    text += "\n";
    if (o.verdict == Verdict::Failed) {
        // What was sought may be unknown, as for a failed start; the "came:" line is written
        // regardless.
        if (!o.sought.empty())
            text += detail("sought:", o.sought);
        text += detail("came:", o.came);
    } else if (o.verdict == Verdict::Unjudged || o.verdict == Verdict::NotApplicable) {
        text += detail("why:", o.reason);
    }
    // Skipped when came already names the same processes, so a case that failed for what it left
    // running doesn't list them twice.
    if (!o.left.empty() && o.came.find(o.left) == std::string::npos)
        text += detail("left:", "running when the case ended, now killed: " + o.left);
    if (o.verdict != Verdict::Passed && o.verdict != Verdict::NotRun)
        text += detail("log:", o.log);
    return text;
}

std::string area_summary(const AreaResult &a)
{
    std::string text = "  -- " + std::to_string(tally(a, Verdict::Passed)) + " passed, " +
                       std::to_string(tally(a, Verdict::Failed)) +
                       (a.area->weight == Weight::Departure && !a.counted ? " differ, " : " failed, ") +
                       std::to_string(tally(a, Verdict::Unjudged)) + " unjudged, " +
                       std::to_string(tally(a, Verdict::NotApplicable)) + " not applicable, " +
                       std::to_string(tally(a, Verdict::NotRun)) + " not run" + (a.counted ? "" : " (not counted)") +
                       "\n";
    // A stated reason for stopping replaces the count. Otherwise, with 1 of 3 cases recorded, the
    // line says "2 more not run"; the comparison also keeps the unsigned subtraction from
    // wrapping.
    if (!a.stopped.empty())
        text += "  -- " + a.stopped + "\n";
    else if (a.cases.size() < a.total)
        text += "  -- " + std::to_string(a.total - a.cases.size()) + " more not run: the run did not finish\n";
    return text;
}

std::string report_end(const Report &r)
{
    std::string text = "\n== areas\n";
    for (const AreaResult &a : r.areas) {
        char line[160];
        if (a.counted)
            snprintf(line, sizeof line, "  %-11s %s\n", a.area->key, area_failed(a) ? "FAILED" : "passed");
        else
            snprintf(line, sizeof line, "  %-11s reported, not counted: %d passed, %d %s\n", a.area->key,
                     tally(a, Verdict::Passed), tally(a, Verdict::Failed),
                     a.area->weight == Weight::Departure ? "differ" : "failed");
        text += line;
    }
    // Returns before any verdict on the areas, so a partial report can't claim that they passed.
    // With no trouble recorded, the run may still be under way.
    if (!r.finished)
        return text + "conform: the run did not finish" +
               (r.trouble.empty() ? " (it is still going, or was ended from outside)" : ": " + r.trouble) + "\n";
    const int failed = counted_failures(r);
    return text + (failed == 0 ? "conform: every counted area passed\n"
                               : "conform: " + std::to_string(failed) + " counted area(s) failed\n");
}

// Works on a report at any stage, since areas not yet begun are simply absent and report_end()
// says whether the run finished.
std::string text_report(const Report &r)
{
    std::string text = "Conformance of " + r.programs + "\n";
    for (const AreaResult &a : r.areas) {
        text += area_head(a);
        for (const CaseResult &c : a.cases)
            text += case_text(a, c);
        text += area_summary(a);
    }
    return text + report_end(r);
}

}  // namespace conform
