// make conform: the black-box cases of the suite, run against any pair of
// programs, with a report a reader can act on.
//
//   qox-conform --tests DIR [--alrm PATH] [--ctrl PATH] [--list FILE]
//               [--out DIR] [--only AREA] [--behaviour TEXT]... [--quiet]
//
// DIR is the build's tests/ folder (the test programs); PATH is one
// executable each (a script with #! will do); a program left out is the one
// the build made. Each case of the list (behaviours.txt) runs alone, in a
// private TMPDIR, with the programs named in QOX_ALRM_PROGRAM and
// QOX_CTRL_PROGRAM, its notes (toolkit/bounds.h) in QOX_CONFORM_NOTES and
// the fault shim's record in QOX_FAULT_HITS. A case whose start fails ends
// its area: the rest is listed as not run, with the reason.
//
// Writes DIR/report.txt (also to standard output) and DIR/report.xml (JUnit).
// Exit status: 0 when every counted case passed, 1 when one did not, 2 when
// the run could not be made (a bad list, a missing test program).
//
// --behaviour runs only the cases whose behaviour contains TEXT (make
// mutants names each fault's behaviour so); then every case run counts, the
// departures' too, and a TEXT that matches none is an error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Reads the case list, narrows it to the wanted cases, then walks the areas in table order and
// runs each case as its own child process. A child leaves behind a wait status, its captured
// output, its notes and the shim's record, and run_case reduces these to one Outcome. main prints
// each Outcome as it comes and also gathers it for both report files. A failed start is passed on
// as a text prefix in the Outcome, which main looks for to stop the area. The limit here is in
// seconds and covers one whole test program run, not one step of it.
constexpr int CASE_TIMEOUT_S = 120;

// The members stand in the order that read_list's braced initializer fills them, so moving one
// means changing that line too. The columns of the list file have another order: there the shim
// mark comes before the behaviour.
struct Case {
    std::string area, program, name, behaviour;
    bool shim = false;
    int line = 0;
};

enum class Verdict { Passed, Failed, Unjudged, NotApplicable, NotRun };

struct Outcome {
    // NotRun is the default, so a case that main passes over needs only its reason, and its time
    // stays 0.
    Verdict verdict = Verdict::NotRun;
    // Read only when the verdict is Failed. run_case may fill it and then change the verdict to
    // NotApplicable; the text is then ignored.
    std::string came;     // for a failure: what came instead
    std::string reason;   // not applicable, not run, unjudged: why
    double seconds = 0;
};

struct Area {
    // The name used in the list's first field and by --only. It is also printed in the closing
    // table, where runner_test.cpp looks for it followed by spaces and FAILED.
    const char *key;
    const char *title;
    bool counted;
};

// The order of this table is the order in which areas run and are reported, whatever order the
// list file has. Within an area the cases keep the list's order.
const Area AREAS[] = {
    {"frame-alrm", "start-up and exit of the alarm program", true},
    {"frame-ctrl", "start-up and exit of the control program", true},
    {"alarm", "the alarm program against a test peer", true},
    {"control", "the control program on a terminal against a test peer", true},
    {"together", "both programs together", true},
    {"shim", "failures forced through the fault shim", true},
    {"pair", "qox-pair --bin over the two programs", true},
    {"departures", "where qox departs on purpose from the plain reading (reported, not counted)", false},
};

// Returns a pointer into AREAS, which lives as long as the program, or nullptr for an unknown key.
const Area *area_of(const std::string &key)
{
    for (const Area &a : AREAS)
        if (key == a.key)
            return &a;
    return nullptr;
}

// Ends the run with status 2 from any depth. It is marked as never returning, so callers such as
// the value lambda in main need no return after it.
[[noreturn]] void die(const std::string &what)
{
    std::cerr << "conform: " << what << "\n";
    exit(2);
}

std::string trim(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    // The carriage return is cut only at the end, so the last field of a list with CRLF line ends
    // compares and prints like any other.
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::vector<Case> read_list(const fs::path &path)
{
    std::ifstream in(path);
    if (!in)
        die("cannot read " + path.string() + ": " + strerror(errno));
    std::vector<Case> cases;
    std::string text;
    // The number counts every line of the file, blank ones and # comments included, so that error
    // messages point at the line an editor shows.
    for (int number = 1; std::getline(in, text); number++) {
        if (trim(text).empty() || trim(text)[0] == '#')
            continue;
        std::vector<std::string> f;
        std::stringstream ss(text);
        // An empty field between two bars is kept: "alarm|p|n||text" gives five fields with the
        // fourth empty. getline yields nothing after a final bar, so "alarm|p|n||" gives four and
        // is refused. A bar inside the behaviour text makes a sixth field and is refused as well.
        for (std::string field; std::getline(ss, field, '|');)
            f.push_back(trim(field));
        const std::string where = path.string() + ":" + std::to_string(number);
        if (f.size() != 5)
            die(where + ": a line needs five fields parted by |");
        if (!area_of(f[0]))
            die(where + ": no area " + f[0]);
        if (!f[3].empty() && f[3] != "shim")
            die(where + ": the fourth field is empty or shim");
        cases.push_back({f[0], f[1], f[2], f[4], f[3] == "shim", number});
    }
    return cases;
}

std::string read_file(const fs::path &path)
{
    // A file that cannot be opened reads as empty text. The callers rely on this: a case that
    // wrote no notes has no notes file, and an entry of /proc can vanish between its listing and
    // this read.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);)
        v.push_back(l);
    return v;
}

// Runs argv with env added, output into out_path, for at most timeout_s.
// Returns the wait status, or -1 on a time-out (the process is then killed).
int run_bounded(const std::vector<std::string> &argv, const std::vector<std::string> &env, const fs::path &out_path,
                int timeout_s)
{
    const pid_t pid = fork();
    if (pid < 0)
        die(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        // The child leads a group of its own, so that a time-out can kill it together with the
        // children that stayed in that group.
        setpgid(0, 0);
        // Output goes to a file and not to a pipe: nobody has to read while the child runs, and a
        // process left behind cannot keep a reader waiting for the end of the output.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_RDONLY);
        if (out < 0 || null < 0)
            _exit(127);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execv does no PATH search, so args[0] must be a path. If it fails, the child leaves by
        // _exit with 127, without flushing stdio buffers inherited from the runner.
        execv(args[0], args.data());
        _exit(127);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        int status = 0;
        // WNOHANG makes this a poll, repeated every 20 ms, because a plain waitpid would have no
        // time limit. The measured time of a case can therefore be up to about one such sleep too
        // long.
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            return status;
        if (std::chrono::steady_clock::now() >= end) {
            kill(-pid, SIGKILL);
            // The second kill covers a child that has not reached its setpgid yet, for which no
            // group of that number exists. The blocking waitpid after it reaps the child, so no
            // zombie stays.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(20 * 1000);
    }
}

// The processes one of whose arguments names dir: what a case left running.
std::vector<pid_t> left_running(const std::string &dir)
{
    std::vector<pid_t> found;
    for (const auto &entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the names made of digits alone are processes; /proc holds other entries too.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The arguments in cmdline are parted by zero bytes. The std::string keeps these, so the
        // search reaches beyond the first argument.
        const std::string args = read_file(entry.path() / "cmdline");
        if (args.find(dir) != std::string::npos) {
            // A zombie whose parent is gone is reaped by init; it holds nothing.
            const std::string stat = read_file(entry.path() / "stat");
            // The state letter stands two places after the bracket that closes the command name.
            // The name may hold brackets itself, hence the search from the end: in "41 (a) b) Z 1"
            // the last bracket leads to Z, the first one would lead to b.
            const size_t paren = stat.rfind(')');
            if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z')
                continue;
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// The first failure of a GoogleTest run, on one line.
std::string first_failure(const std::string &output)
{
    const std::vector<std::string> all = lines(output);
    std::string text;
    bool in_failure = false;
    for (const std::string &l : all) {
        if (!in_failure) {
            // The suffix is nine characters long, and something must stand before it. The text
            // starts on the line after this one, so the file name and line number of the failure
            // are left out.
            if (l.size() > 9 && l.compare(l.size() - 9, 9, ": Failure") == 0)
                in_failure = true;
            continue;
        }
        // Ends at the closing FAILED line or at the next failure, so only the first is told. "
        // Expected: 1" and "  Actual: 2" become "Expected: 1 / Actual: 2". Output without a
        // failure line, as after a crash, gives an empty string, for which run_case puts in the
        // wait status.
        if (l.rfind("[  FAILED  ]", 0) == 0 || (l.find(": Failure") != std::string::npos && !text.empty()))
            break;
        const std::string t = trim(l);
        if (t.empty())
            continue;
        if (!text.empty())
            text += " / ";
        text += t;
        if (text.size() > 400)
            break;
    }
    if (text.size() > 400)
        text = text.substr(0, 400) + "...";
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 32)
            c = '?';
    return text;
}

// GoogleTest prints the reason of a skip on the line after "Skipped".
std::string skip_reason(const std::string &output)
{
    const std::vector<std::string> all = lines(output);
    // Written as i + 1 < size so that empty output does not wrap the unsigned size round, and so
    // that the line after the match exists.
    for (size_t i = 0; i + 1 < all.size(); i++)
        if (all[i].find(": Skipped") != std::string::npos)
            return trim(all[i + 1]);
    return "skipped";
}

struct Notes {
    std::string start;                  // why the start failed, if it did
    std::vector<std::string> unjudged;
    std::vector<std::string> bounds;
};

Notes read_notes(const fs::path &path)
{
    Notes n;
    for (const std::string &l : lines(read_file(path))) {
        // The first start note wins; a later one is not stored. Lines with an unknown first word
        // are passed over.
        if (l.rfind("start ", 0) == 0 && n.start.empty())
            n.start = l.substr(6);
        else if (l.rfind("unjudged ", 0) == 0)
            n.unjudged.push_back(l.substr(9));
        else if (l.rfind("bound ", 0) == 0)
            n.bounds.push_back(l.substr(6));
    }
    return n;
}

// Empty when the shim confirms that every call it aimed at was hit; else why not.
std::string shim_unconfirmed(const fs::path &hits_path)
{
    // Sets, because the record may name one call several times. The text after "aim " and after
    // "hit " must be equal to the letter to match.
    std::set<std::string> aimed, hit;
    bool loaded = false;
    for (const std::string &l : lines(read_file(hits_path))) {
        if (l.rfind("loaded ", 0) == 0)
            loaded = true;
        else if (l.rfind("aim ", 0) == 0)
            aimed.insert(l.substr(4));
        else if (l.rfind("hit ", 0) == 0)
            hit.insert(l.substr(4));
    }
    // Asked first, because without a loaded shim there are no aims to miss and the loop below
    // would find everything in order.
    if (!loaded)
        return "the fault shim was never loaded into the program (not dynamically linked against libc?)";
    std::string missed;
    // With A and B aimed at and only A hit, missed is "B". Hits that nobody aimed at are ignored.
    for (const std::string &a : aimed)
        if (!hit.count(a))
            missed += (missed.empty() ? "" : ", ") + a;
    if (!missed.empty())
        return "the program never made the call the shim fails (" + missed + "): it may make other calls";
    return "";
}

struct Run {
    fs::path tests;
    // Empty means that no program was named: run_case then leaves the variable unset by itself,
    // and the report says "(the build's)".
    std::string alrm, ctrl;
    fs::path work;
    bool quiet = false;
};

Outcome run_case(const Run &run, const Case &c, int index)
{
    // The index differs for each case run. The "/tmp" that follows it also keeps the search for
    // leftovers exact: "case1/tmp" is no part of "case10/tmp".
    const fs::path dir = run.work / ("case" + std::to_string(index));
    fs::create_directories(dir / "tmp");
    const fs::path notes = dir / "notes", hits = dir / "hits", output = dir / "output";
    std::vector<std::string> env = {"QOX_CONFORM_NOTES=" + notes.string(), "QOX_FAULT_HITS=" + hits.string(),
                                    "TMPDIR=" + (dir / "tmp").string()};
    if (!run.alrm.empty())
        env.push_back("QOX_ALRM_PROGRAM=" + run.alrm);
    if (!run.ctrl.empty())
        env.push_back("QOX_CTRL_PROGRAM=" + run.ctrl);
    const auto t0 = std::chrono::steady_clock::now();
    const int status = run_bounded({(run.tests / c.program).string(), "--gtest_filter=" + c.name, "--gtest_color=no"},
                                   env, output, CASE_TIMEOUT_S);
    Outcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string out = read_file(output);
    const Notes n = read_notes(notes);

    std::string left;
    // Done before any verdict and before the early return below, so leftovers are killed however
    // the case went. They are found by the private TMPDIR in their arguments, which also catches
    // those that left the child's process group.
    for (pid_t pid : left_running((dir / "tmp").string())) {
        kill(pid, SIGKILL);
        left += (left.empty() ? "" : " ") + std::to_string(pid);
    }

    // GoogleTest ends with 0 when its filter matches nothing, so a misspelt name would otherwise
    // pass. The RUN line proves that the case began. The name is compared literally, so a wildcard
    // in the list fails here. The directory of such a case stays until main removes the whole work
    // folder.
    if (out.find("[ RUN      ] " + c.name + "\n") == std::string::npos && status != -1) {
        o.verdict = Verdict::Failed;
        o.came = "the test program has no case of this name (or could not run): " + first_failure(out);
        return o;
    }
    if (status == -1) {
        o.verdict = Verdict::Failed;
        o.came = "the case did not end within " + std::to_string(CASE_TIMEOUT_S) + " s";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        // A skipped test also exits with 0; only the output tells it from a pass.
        if (out.find("[  SKIPPED ] " + c.name) != std::string::npos) {
            o.verdict = Verdict::NotApplicable;
            o.reason = skip_reason(out);
        } else {
            o.verdict = Verdict::Passed;
        }
    } else {
        o.verdict = Verdict::Failed;
        // The start note goes before the assertion text. Its prefix "did not start: " is a signal
        // to main, which compares it and cuts off its 15 characters, so both places must change
        // together.
        o.came = !n.start.empty() ? "did not start: " + n.start : first_failure(out);
        if (o.came.empty())
            o.came = "the test program ended with wait status " + std::to_string(status);
    }
    if (c.shim) {
        const std::string why = shim_unconfirmed(hits);
        // Without the forced failure neither a pass nor a fail says anything about how the program
        // handles it, so both become not applicable. A failed start changed in this way does not
        // stop the area.
        if (!why.empty() && o.verdict != Verdict::NotApplicable) {
            o.verdict = Verdict::NotApplicable;
            o.reason = why;
        }
    }
    // Only a pass can become unjudged; a failure stays a failure. The first note alone is given as
    // the reason.
    if (o.verdict == Verdict::Passed && !n.unjudged.empty()) {
        o.verdict = Verdict::Unjudged;
        o.reason = n.unjudged.front();
    }
    // Comes last so that a leftover process also overrides unjudged and not applicable. A case
    // that failed already keeps its first message.
    if (!left.empty() && o.verdict != Verdict::Failed) {
        o.verdict = Verdict::Failed;
        o.came = "left running, now killed: " + left;
    }
    std::error_code ignored;
    // The form with an error code does not throw, so a file that cannot be removed does not end
    // the run.
    fs::remove_all(dir, ignored);
    return o;
}

// At most eight characters each, to fit the column main prints them in. runner_test.cpp searches
// the report for "pass" and "FAIL" as spelt here.
const char *word(Verdict v)
{
    switch (v) {
    case Verdict::Passed: return "pass";
    case Verdict::Failed: return "FAIL";
    case Verdict::Unjudged: return "unjudged";
    case Verdict::NotApplicable: return "n/a";
    case Verdict::NotRun: return "not run";
    }
    return "?";
}

std::string xml(const std::string &s)
{
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        // XML 1.0 forbids most control characters even when escaped, so all below 32 become a
        // question mark, line breaks and tabs included.
        default: o += static_cast<unsigned char>(c) < 32 ? '?' : c;
        }
    }
    return o;
}

}  // namespace

int main(int argc, char **argv)
{
    Run run;
    fs::path list, out_dir = "conform";
    std::string only;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // Steps i past the value, so the loop does not read it as an option. Whatever follows is
        // taken, even if it begins with dashes.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--tests") run.tests = value();
        else if (a == "--alrm") run.alrm = value();
        else if (a == "--ctrl") run.ctrl = value();
        else if (a == "--list") list = value();
        else if (a == "--out") out_dir = value();
        else if (a == "--only") only = value();
        else if (a == "--behaviour") wanted.push_back(value());
        else if (a == "--quiet") run.quiet = true;
        else die("unknown argument " + a + " (see the head of tests/conform/conform.cpp)");
    }
    if (run.tests.empty())
        die("--tests DIR is needed");
    if (list.empty())
        list = fs::path(QOX_CONFORM_LIST);
    for (std::string *p : {&run.alrm, &run.ctrl}) {
        if (p->empty())
            continue;
        std::error_code ec;
        // Made absolute because the tests use the path from other places: pair_bin_test.cpp puts
        // it into a symbolic link, and a relative target would be looked up from the link's
        // folder.
        const fs::path abs = fs::absolute(*p, ec);
        if (access(abs.c_str(), X_OK) != 0)
            die(*p + " is not an executable file: " + strerror(errno));
        *p = abs.string();
    }
    std::vector<Case> cases;
    for (const Case &c : read_list(list)) {
        // Without --behaviour every case is chosen; with it, one matching TEXT is enough.
        bool chosen = wanted.empty();
        for (const std::string &w : wanted)
            chosen = chosen || c.behaviour.find(w) != std::string::npos;
        if (chosen)
            cases.push_back(c);
    }
    // Each TEXT must match by itself. With two given and one misspelt, the other's cases would
    // otherwise run and hide the mistake.
    for (const std::string &w : wanted) {
        bool found = false;
        for (const Case &c : cases)
            found = found || c.behaviour.find(w) != std::string::npos;
        if (!found)
            die("no behaviour in " + list.string() + " contains: " + w);
    }
    // Checked for all chosen cases before the first one runs, so an unfinished build ends with
    // status 2 and not with a row of failures. Cases in areas that --only leaves out are checked
    // too.
    for (const Case &c : cases)
        if (access((run.tests / c.program).c_str(), X_OK) != 0)
            die("no test program " + (run.tests / c.program).string() + " (build the suite first)");
    ::signal(SIGPIPE, SIG_IGN);

    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qox-conform-XXXXXX";
    // mkdtemp replaces the six X in place, so pattern holds the real name only after this call.
    if (!mkdtemp(pattern.data()))
        die("mkdtemp(" + pattern + "): " + strerror(errno));
    run.work = pattern;
    fs::create_directories(out_dir);

    std::string full;   // the report as written to report.txt
    // --quiet silences the screen only; report.txt gets the full text either way. The flush shows
    // each case as it ends, even through a pipe.
    auto emit = [&](const std::string &text) {
        full += text;
        if (!run.quiet)
            std::cout << text << std::flush;
    };
    std::ostringstream report;
    std::ostringstream junit;
    report << "Conformance of qox-alrm " << (run.alrm.empty() ? "(the build's)" : run.alrm) << " and qox-ctrl "
           << (run.ctrl.empty() ? "(the build's)" : run.ctrl) << "\n";
    emit(report.str());
    junit << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"conform\">\n";
    // counted_bad counts areas, not cases. index runs on across the areas, which keeps the case
    // folders apart.
    int counted_bad = 0, index = 0;
    std::string totals;
    for (const Area &area : AREAS) {
        if (!only.empty() && only != area.key)
            continue;
        std::vector<const Case *> in_area;
        for (const Case &c : cases)
            if (c.area == area.key)
                in_area.push_back(&c);
        // An area without chosen cases gets no heading, no line in the closing table and no
        // testsuite.
        if (in_area.empty())
            continue;
        emit(std::string("\n== ") + area.title + "\n");
        std::map<Verdict, int> tally;
        std::string stopped;   // why the area stopped
        // Held back because the opening testsuite tag carries totals that are known only after the
        // last case.
        std::ostringstream suite;
        double area_seconds = 0;
        for (const Case *c : in_area) {
            Outcome o;
            if (!stopped.empty()) {
                o.verdict = Verdict::NotRun;
                o.reason = stopped;
            } else {
                o = run_case(run, *c, index++);
                // Only a failed start stops the area; after any other failure the next case still
                // runs.
                if (o.verdict == Verdict::Failed && o.came.rfind("did not start: ", 0) == 0)
                    stopped = "the area stopped at its failed start: " + o.came.substr(15);
            }
            tally[o.verdict]++;
            area_seconds += o.seconds;
            std::ostringstream line;
            char head[32];
            snprintf(head, sizeof head, "  %-8s ", word(o.verdict));
            line << head << c->behaviour;
            if (o.verdict != Verdict::NotRun)
                line << "  (" << static_cast<int>(o.seconds * 10) / 10.0 << " s)";
            line << "\n";
            if (o.verdict == Verdict::Failed)
                line << "           expected: " << c->behaviour << "\n           came:     " << o.came << "\n";
            else if (o.verdict != Verdict::Passed && o.verdict != Verdict::NotRun)
                line << "           why: " << o.reason << "\n";
            emit(line.str());

            suite << "    <testcase classname=\"" << xml(area.key) << "\" name=\"" << xml(c->behaviour)
                  << "\" time=\"" << o.seconds << "\">";
            if (o.verdict == Verdict::Failed)
                suite << "<failure message=\"" << xml(o.came) << "\">" << xml(c->name) << "</failure>";
            else if (o.verdict != Verdict::Passed)
                suite << "<skipped message=\"" << xml(std::string(word(o.verdict)) + ": " + o.reason) << "\"/>";
            suite << "</testcase>\n";
        }
        std::ostringstream summary;
        // Reading a verdict that never came up adds it to the map with 0, so no key needs a check.
        summary << "  -- " << tally[Verdict::Passed] << " passed, " << tally[Verdict::Failed] << " failed, "
                << tally[Verdict::Unjudged] << " unjudged, " << tally[Verdict::NotApplicable] << " not applicable, "
                << tally[Verdict::NotRun] << " not run";
        if (!area.counted)
            summary << " (not counted)";
        summary << "\n";
        if (!stopped.empty())
            summary << "  -- " << stopped << "\n";
        emit(summary.str());
        // Unjudged and not applicable do not fail an area: three passed and one unjudged still
        // count as passed.
        const bool bad = tally[Verdict::Failed] + tally[Verdict::NotRun] > 0;
        const bool counted = area.counted || !wanted.empty();
        if (counted && bad)
            counted_bad++;
        char t[160];
        snprintf(t, sizeof t, "  %-11s %s\n", area.key, !counted ? "reported" : bad ? "FAILED" : "passed");
        totals += t;
        junit << "  <testsuite name=\"" << xml(area.title) << "\" tests=\"" << in_area.size() << "\" failures=\""
              << tally[Verdict::Failed] << "\" skipped=\""
              << tally[Verdict::NotRun] + tally[Verdict::NotApplicable] + tally[Verdict::Unjudged] << "\" time=\""
              << area_seconds << "\">\n"
              << suite.str() << "  </testsuite>\n";
    }
    junit << "</testsuites>\n";
    std::ostringstream end;
    end << "\n== areas\n" << totals << (counted_bad == 0 ? "conform: every counted area passed\n"
                                                          : "conform: " + std::to_string(counted_bad) +
                                                                " counted area(s) failed\n");
    emit(end.str());
    std::error_code ignored;
    fs::remove_all(run.work, ignored);
    // Written only at the end, so a run that dies on the way leaves no half report. The temporary
    // stream is flushed and closed at the end of its statement.
    std::ofstream(out_dir / "report.txt") << full;
    std::ofstream(out_dir / "report.xml") << junit.str();
    // Printed even with --quiet, so the caller learns where the reports are.
    std::cout << "conform: report in " << (out_dir / "report.txt").string() << ", JUnit XML in "
              << (out_dir / "report.xml").string() << "\n";
    return counted_bad == 0 ? 0 : 1;
}
