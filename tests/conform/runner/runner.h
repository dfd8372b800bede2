// qox-conform, the runner of make conform: the records its parts share.
//
//   list.cpp      the list of cases (behaviours.txt) and the areas
//   run_case.cpp  one case, alone, under the keeper (keeper.cpp)
//   judge.cpp     what the case's outcome was, and what it sought and got
//   text.cpp      the report for a reader (report.txt)
//   junit.cpp     the report for CI tools (report.xml)
//   main.cpp      the arguments, the run of the areas, the reports kept
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace conform {

namespace fs = std::filesystem;

// How an area's failures weigh on the status.
enum class Weight {
    Counted,    // one of the design's areas
    Departure,  // where qox departs on purpose from the plain reading
    Launcher,   // qox's own launcher over the programs
};

struct Area {
    const char *key;
    const char *title;
    Weight weight;
};

extern const std::vector<Area> AREAS;
const Area *area_of(const std::string &key);

struct Case {
    std::string area, program, name, behaviour;
    bool shim = false;   // counts only when the fault shim hit each call it aimed at
    int line = 0;
};

// A list that cannot be read or has a bad line; what names the file and line.
struct ListError {
    std::string what;
};

std::vector<Case> read_list(const fs::path &path);
// The cases whose behaviour contains one of wanted (all, when it is empty);
// a wanted text that matches none is a ListError.
std::vector<Case> chosen(const std::vector<Case> &all, const std::vector<std::string> &wanted);

struct Settings {
    fs::path tests;            // the test programs
    fs::path keeper;           // qox-conform-keeper
    std::string alrm, ctrl;    // the programs under test; empty: the build's
    fs::path work;             // private, removed at the end
    fs::path logs;             // OUT/logs: each case's log, kept
    int case_timeout_s = 120;
};

// What one case's run left behind, before any judging.
struct CaseRun {
    bool kept = false;                // the keeper wrote its result
    std::string keeper_trouble;       // why not, or the keeper's own error
    bool timed_out = false;           // it did not end within bound_s
    int bound_s = 0;
    int status = 0;                   // the case's wait status
    std::vector<std::string> left;    // "PID ARGS" of each process left running
    std::string output;               // GoogleTest's output
    std::string notes;                // what the case noted (QOX_CONFORM_NOTES)
    std::string hits;                 // what the fault shim recorded
    std::string tmp;                  // the case's private TMPDIR
    std::string log;                  // the case's log, as the report names it
    double seconds = 0;
};

CaseRun run_case(const Settings &settings, const Case &c, int index);
// The signal that asked the run to end (SIGINT, SIGTERM, SIGHUP), or 0.
int stop_signal();

enum class Verdict { Passed, Failed, Unjudged, NotApplicable, NotRun };

struct Outcome {
    Verdict verdict = Verdict::NotRun;
    bool start_failed = false;   // the case noted that it could not start
    std::string sought;          // failed: what was sought, when known
    std::string came;            // failed: what came instead
    std::string reason;          // unjudged, not applicable, not run: why
    std::string left;            // processes left running, now killed
    std::string log;
    double seconds = 0;
};

Outcome judge(const Case &c, const CaseRun &run);

// Text without the blanks at either end.
std::string trim(const std::string &s);
// Text fit for one line of the report: no control bytes, at most limit bytes.
std::string one_line(const std::string &text, size_t limit = 400);

struct CaseResult {
    const Case *c;
    Outcome outcome;
};

struct AreaResult {
    const Area *area;
    bool counted = true;            // its failures fail the run
    std::vector<CaseResult> cases;  // those done so far
    size_t total = 0;               // cases in the area
    std::string stopped;            // why the rest was not run
};

struct Report {
    std::string programs;           // the programs under test, in words
    std::vector<AreaResult> areas;  // those begun so far
    bool finished = false;
    std::string trouble;            // why the run itself stopped early
};

bool area_failed(const AreaResult &a);
int counted_failures(const Report &r);   // counted areas that failed
int exit_status(const Report &r);

std::string area_head(const AreaResult &a);
std::string case_text(const AreaResult &a, const CaseResult &r);
std::string area_summary(const AreaResult &a);
std::string report_end(const Report &r);
std::string text_report(const Report &r);
std::string junit_report(const Report &r);

}  // namespace conform
