// make mutants: puts the one-spot faults of faults.txt, one at a time, into
// a copy of the source tree and runs the tests named for each; every fault
// must make at least one of them fail.
//
//   qox-mutants [--source DIR] [--list FILE] [--only REGEX] [--jobs N] [--keep]
//
// --only runs the faults whose names the expression matches; --jobs is the
// build and ctest parallelism (default: the CPUs this process may use);
// --keep leaves the copy and the logs in /tmp. Without --keep a run that
// catches everything leaves nothing behind, and any other run keeps its logs.
//
// The copy is configured and built once (warnings are not errors there: a
// fault may well cause one), and the named tests of all faults run once on
// it unchanged, for a fault is caught only by a test that passes without it.
// Then, per fault: substitute, rebuild, ctest -R, restore. A fault whose
// text is not found exactly once, whose build fails or whose regular
// expression names no test is an error of the list, not a catch.
//
// A fault that a black-box case can see names a behaviour instead of tests:
// it runs through qox-conform, the runner of make conform, against the
// copy's two programs given by path (--alrm, --ctrl), as anyone's programs
// are; the baseline runs all those behaviours once on the unchanged copy,
// and a fault is caught when its behaviour fails. Such a fault's "pair"
// says whose programs it is in: qox (the copy's bin/, the default) or the
// second pair (the copy's tests/second/, written apart from qox for make
// conform), and the baseline runs once per pair named. Exit status
// 0 only when every fault is caught, 1 when one is not, 2 when the run could
// not be made.
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Fault {
    std::string name, file, find, replace, tests, behaviour, why;
    std::string pair = "qox";   // for a behaviour: whose programs run
    int line = 0;   // where its block starts in the list
};

// The pairs of programs a behaviour fault can run through qox-conform, and
// where in the copy's build each one is.
struct Pair {
    const char *key, *alrm, *ctrl;
};
const Pair PAIRS[] = {
    {"qox", "bin/qox-alrm", "bin/qox-ctrl"},
    {"second", "tests/second/qox-alrm", "tests/second/qox-ctrl"},
};

const Pair *pair_of(const std::string &key)
{
    for (const Pair &p : PAIRS)
        if (key == p.key)
            return &p;
    return nullptr;
}

enum class Outcome { Caught, Missed, NotFound, BuildFailed, NoTests };

struct Result {
    Outcome outcome = Outcome::Missed;
    std::string by;   // the first test that failed
    double seconds = 0;
};

struct Options {
    fs::path source = ".";
    fs::path list;
    std::string only;
    int jobs = 0;
    bool keep = false;
};

fs::path work_dir;   // set once the copy exists

// Ends the run with status 2. The copy goes; its logs stay when they tell
// more than the message.
[[noreturn]] void die(const std::string &what, bool keep_logs = false)
{
    std::cerr << "mutants: " << what << "\n";
    if (!work_dir.empty()) {
        std::error_code ignored;
        fs::remove_all(keep_logs ? work_dir / "src" : work_dir, ignored);
        if (keep_logs)
            std::cerr << "mutants: logs kept in " << (work_dir / "logs").string() << "\n";
    }
    exit(2);
}

std::string unescape(const std::string &value, const std::string &where)
{
    std::string out;
    for (size_t i = 0; i < value.size(); i++) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size())
            die(where + ": a lone backslash at the end");
        switch (value[i]) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 's': out += ' '; break;
        case '\\': out += '\\'; break;
        default: die(where + ": unknown escape \\" + std::string(1, value[i]));
        }
    }
    return out;
}

std::string rtrim(std::string s)
{
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.pop_back();
    return s;
}

std::vector<Fault> read_list(const fs::path &path)
{
    std::ifstream in(path);
    if (!in)
        die("cannot read " + path.string() + ": " + strerror(errno));
    std::vector<Fault> faults;
    Fault current;
    bool open = false;
    int number = 0;
    auto close_block = [&] {
        if (!open)
            return;
        const std::string where = path.string() + ":" + std::to_string(current.line);
        if (current.name.empty() || current.file.empty() || current.find.empty() ||
            current.tests.empty() == current.behaviour.empty())
            die(where + ": a fault needs name, file, find, and tests or behaviour (one of the two)");
        if (!pair_of(current.pair))
            die(where + ": pair is qox or second, not " + current.pair);
        if (current.pair != "qox" && current.behaviour.empty())
            die(where + ": pair names the programs of a behaviour; tests run on the copy's own build");
        for (const Fault &f : faults)
            if (f.name == current.name)
                die(where + ": the name " + current.name + " is taken");
        faults.push_back(current);
        current = Fault{};
        open = false;
    };
    for (std::string line; std::getline(in, line);) {
        number++;
        line = rtrim(line);
        if (!line.empty() && line[0] == '#')
            continue;
        if (line.empty()) {
            close_block();
            continue;
        }
        const std::string where = path.string() + ":" + std::to_string(number);
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            die(where + ": expected key: value");
        const std::string key = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ')
            value.erase(0, 1);
        if (!open) {
            current.line = number;
            open = true;
        }
        std::string *field = key == "name"      ? &current.name
                             : key == "file"    ? &current.file
                             : key == "find"    ? &current.find
                             : key == "replace" ? &current.replace
                             : key == "tests"   ? &current.tests
                             : key == "behaviour" ? &current.behaviour
                             : key == "why"     ? &current.why
                             : key == "pair"    ? &current.pair
                                                : nullptr;
        if (!field)
            die(where + ": unknown key " + key);
        *field = key == "find" || key == "replace" ? unescape(value, where) : value;
    }
    close_block();
    return faults;
}

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        die("cannot read " + path.string() + ": " + strerror(errno));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        die("cannot write " + path.string() + ": " + strerror(errno));
}

size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

std::string shell_quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command with its output into log; true when it exits 0.
bool run(const std::string &command, const fs::path &log)
{
    const std::string line = "(" + command + ") >" + shell_quoted(log.string()) + " 2>&1";
    const int status = system(line.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int cpus_of_this_process()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 2;
    return CPU_COUNT(&set);
}

// Build folders (any folder holding a CMakeCache.txt) and the repository
// stay behind.
void copy_sources(const fs::path &from, const fs::path &to)
{
    fs::create_directories(to);
    for (const fs::directory_entry &e : fs::directory_iterator(from)) {
        const std::string name = e.path().filename().string();
        if (name == ".git" || name.rfind("build", 0) == 0)
            continue;
        if (e.is_directory() && fs::exists(e.path() / "CMakeCache.txt"))
            continue;
        fs::copy(e.path(), to / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}

// The tests that failed, from ctest's summary.
std::string first_failed(const fs::path &log)
{
    std::ifstream in(log);
    bool listing = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("The following tests FAILED") != std::string::npos) {
            listing = true;
            continue;
        }
        static const std::regex row(R"(\s*\d+ - (\S+).*)");
        std::smatch m;
        if (listing && std::regex_match(line, m, row))
            return m[1];
    }
    return "";
}

int test_count(const fs::path &build, const std::string &regex, const fs::path &log)
{
    if (!run("cd " + shell_quoted(build.string()) + " && ctest -N -R " + shell_quoted(regex), log))
        return -1;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        static const std::regex total(R"(Total Tests: (\d+))");
        std::smatch m;
        if (std::regex_search(line, m, total))
            return std::stoi(m[1]);
    }
    return -1;
}

const char *outcome_text(Outcome o)
{
    switch (o) {
    case Outcome::Caught: return "yes";
    case Outcome::Missed: return "NO";
    case Outcome::NotFound: return "ERROR: text not found once";
    case Outcome::BuildFailed: return "ERROR: does not build";
    case Outcome::NoTests: return "ERROR: names no test, or qox-conform could not run";
    }
    return "?";
}

// What runs for a fault: its tests, or the runner on one of the pairs.
std::string tests_column(const Fault &f)
{
    if (!f.tests.empty())
        return f.tests;
    return f.pair == "qox" ? "conform" : "conform (" + f.pair + ")";
}

void print_table(const std::vector<Fault> &faults, const std::vector<Result> &results)
{
    size_t wname = 5, wtests = 5, wcaught = 6;
    for (size_t i = 0; i < faults.size(); i++) {
        wname = std::max(wname, faults[i].name.size());
        wtests = std::max(wtests, tests_column(faults[i]).size());
        wcaught = std::max(wcaught, strlen(outcome_text(results[i].outcome)));
    }
    auto pad = [](const std::string &s, size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); };
    std::cout << "\n" << pad("fault", wname) << "  " << pad("tests", wtests) << "  " << pad("caught", wcaught)
              << "  time      first failing test\n";
    for (size_t i = 0; i < faults.size(); i++) {
        char secs[32];
        snprintf(secs, sizeof secs, "%6.1f s", results[i].seconds);
        std::cout << pad(faults[i].name, wname) << "  " << pad(tests_column(faults[i]), wtests) << "  "
                  << pad(outcome_text(results[i].outcome), wcaught) << "  " << secs << "  " << results[i].by << "\n";
    }
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Options parse_options(int argc, char *argv[])
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--source")
            o.source = value();
        else if (a == "--list")
            o.list = value();
        else if (a == "--only")
            o.only = value();
        else if (a == "--jobs")
            o.jobs = std::stoi(value());
        else if (a == "--keep")
            o.keep = true;
        else
            die("unknown argument " + a + " (--source DIR --list FILE --only REGEX --jobs N --keep)");
    }
    o.source = fs::absolute(o.source);
    if (o.list.empty())
        o.list = o.source / "tests/mutants/faults.txt";
    if (o.jobs <= 0)
        o.jobs = cpus_of_this_process();
    return o;
}

// The copy of the tree, its build folder, its logs and how to drive them.
struct Copy {
    fs::path work, tree, build, logs;
    std::string jobs;

    bool build_all(const fs::path &log) const
    {
        return run("cmake --build " + shell_quoted(build.string()) + " --parallel " + jobs, log);
    }
    // The run of make conform on the copy's programs of one pair, for the
    // behaviours named: 0 when they pass, 1 when one fails, 2 when it
    // cannot run.
    int conform_status(const Pair &pair, const std::vector<std::string> &behaviours, const fs::path &log) const
    {
        std::string command = shell_quoted((build / "tests/qox-conform").string()) + " --quiet --tests " +
                              shell_quoted((build / "tests").string()) + " --alrm " +
                              shell_quoted((build / pair.alrm).string()) + " --ctrl " +
                              shell_quoted((build / pair.ctrl).string()) + " --out " +
                              shell_quoted((logs / "conform").string());
        for (const std::string &b : behaviours)
            command += " --behaviour " + shell_quoted(b);
        const std::string line = "(" + command + ") >" + shell_quoted(log.string()) + " 2>&1";
        const int status = system(line.c_str());
        return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    }
    // True when every test that the expression names passes.
    bool tests_pass(const std::string &regex, const std::string &extra, const fs::path &log) const
    {
        return run("cd " + shell_quoted(build.string()) + " && ctest --no-tests=error --output-on-failure " + extra +
                       " --parallel " + jobs + " -R " + shell_quoted(regex),
                   log);
    }
};

std::vector<Fault> choose(const std::vector<Fault> &faults, const std::string &only)
{
    if (only.empty())
        return faults;
    const std::regex pattern(only);
    std::vector<Fault> chosen;
    for (const Fault &f : faults)
        if (std::regex_search(f.name, pattern))
            chosen.push_back(f);
    return chosen;
}

Copy make_copy(const Options &o)
{
    char tmpl[] = "/tmp/qox-mutants.XXXXXX";
    if (!mkdtemp(tmpl))
        die(std::string("mkdtemp: ") + strerror(errno));
    Copy c{tmpl, fs::path(tmpl) / "src", fs::path(tmpl) / "src" / "build", fs::path(tmpl) / "logs", std::to_string(o.jobs)};
    work_dir = c.work;
    fs::create_directories(c.logs);
    copy_sources(o.source, c.tree);
    return c;
}

// Every text must be there exactly once before anything is built.
void check_texts(const Copy &c, const std::vector<Fault> &faults, const fs::path &list)
{
    bool fits = true;
    for (const Fault &f : faults) {
        const fs::path file = c.tree / f.file;
        const size_t n = fs::exists(file) ? occurrences(read_file(file), f.find) : 0;
        if (n != 1) {
            std::cerr << "mutants: " << f.name << ": the text to find occurs " << n << " times in " << f.file << "\n";
            fits = false;
        }
    }
    if (!fits)
        die("the list does not fit the sources (" + list.string() + ")");
}

void configure_and_build(const Copy &c)
{
    std::cout << "mutants: configure and build the copy (-DQOX_WERROR=OFF)" << std::endl;
    if (!run("cmake -S " + shell_quoted(c.tree.string()) + " -B " + shell_quoted(c.build.string()) +
                 " --log-level=WARNING -DQOX_WERROR=OFF",
             c.logs / "configure.log") ||
        !c.build_all(c.logs / "build.log"))
        die("the unchanged copy does not build: see configure.log and build.log", true);
}

// Marks the faults whose expression names no test, and runs all the named
// tests once on the unchanged copy: a test that fails there proves nothing.
void run_baseline(const Copy &c, const std::vector<Fault> &faults, std::vector<Result> &results)
{
    std::string all_tests;
    std::vector<std::vector<std::string>> behaviours(std::size(PAIRS));
    for (size_t i = 0; i < faults.size(); i++) {
        if (!faults[i].behaviour.empty()) {
            behaviours[static_cast<size_t>(pair_of(faults[i].pair) - PAIRS)].push_back(faults[i].behaviour);
            continue;
        }
        if (test_count(c.build, faults[i].tests, c.logs / "count.log") <= 0)
            results[i].outcome = Outcome::NoTests;
        // CMake's expressions allow few groups; an alternation needs none.
        all_tests += (all_tests.empty() ? "" : "|") + faults[i].tests;
    }
    if (!all_tests.empty()) {
        std::cout << "mutants: the named tests on the unchanged copy" << std::endl;
        const fs::path log = c.logs / "baseline.log";
        if (!c.tests_pass(all_tests, "", log))
            die("the named tests fail without any fault (first: " + first_failed(log) + "); see baseline.log", true);
    }
    for (size_t p = 0; p < std::size(PAIRS); p++) {
        if (behaviours[p].empty())
            continue;
        const std::string pair = PAIRS[p].key;
        const std::string log = "baseline." + (pair == "qox" ? std::string() : pair + ".") + "conform.log";
        std::cout << "mutants: the named behaviours on the unchanged copy (" << pair << "), through qox-conform"
                  << std::endl;
        const int status = c.conform_status(PAIRS[p], behaviours[p], c.logs / log);
        if (status != 0)
            die(status == 1 ? "the named behaviours fail without any fault (" + pair + "); see " + log
                            : "qox-conform could not run (" + pair + "); see " + log,
                true);
    }
}

// The first behaviour that failed, from qox-conform's report.
std::string first_failed_behaviour(const fs::path &log)
{
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("  FAIL ", 0) == 0 || line.rfind("  not run ", 0) == 0)
            return rtrim(line.substr(2));
    return "";
}

// Substitutes, rebuilds, runs the fault's tests (stopping at the first that
// fails) and puts the file back as it was.
Result try_fault(const Copy &c, const Fault &f)
{
    Result r;
    const auto t0 = std::chrono::steady_clock::now();
    const fs::path file = c.tree / f.file;
    const std::string original = read_file(file);
    std::string changed = original;
    changed.replace(changed.find(f.find), f.find.size(), f.replace);
    write_file(file, changed);
    if (!c.build_all(c.logs / (f.name + ".build.log"))) {
        r.outcome = Outcome::BuildFailed;
    } else {
        const fs::path log = c.logs / (f.name + ".test.log");
        if (!f.behaviour.empty()) {
            const int status = c.conform_status(*pair_of(f.pair), {f.behaviour}, log);
            r.outcome = status == 0 ? Outcome::Missed : status == 1 ? Outcome::Caught : Outcome::NoTests;
            if (status == 1)
                r.by = first_failed_behaviour(c.logs / "conform" / "report.txt");
        } else {
            const bool passed = c.tests_pass(f.tests, "--stop-on-failure", log);
            r.outcome = passed ? Outcome::Missed : Outcome::Caught;
            if (!passed)
                r.by = first_failed(log);
        }
    }
    write_file(file, original);
    r.seconds = seconds_since(t0);
    return r;
}

}  // namespace

int main(int argc, char *argv[])
{
    const auto started = std::chrono::steady_clock::now();
    const Options o = parse_options(argc, argv);
    const std::vector<Fault> faults = choose(read_list(o.list), o.only);
    if (faults.empty())
        die("no fault to run");

    const Copy c = make_copy(o);
    std::cout << "mutants: " << faults.size() << " faults, " << c.jobs << " jobs, in " << c.work.string() << std::endl;
    check_texts(c, faults, o.list);
    configure_and_build(c);
    std::vector<Result> results(faults.size());
    run_baseline(c, faults, results);

    for (size_t i = 0; i < faults.size(); i++) {
        if (results[i].outcome != Outcome::NoTests)
            results[i] = try_fault(c, faults[i]);
        std::cout << faults[i].name << ": " << outcome_text(results[i].outcome) << " ("
                  << static_cast<int>(results[i].seconds) << " s)" << std::endl;
    }

    print_table(faults, results);
    size_t caught = 0;
    for (const Result &r : results)
        caught += r.outcome == Outcome::Caught;
    char total[64];
    snprintf(total, sizeof total, "%.0f", seconds_since(started));
    std::cout << "\n" << caught << " of " << faults.size() << " faults caught in " << total << " s" << std::endl;
    const bool all = caught == faults.size();
    if (o.keep) {
        std::cout << "copy and logs kept in " << c.work.string() << std::endl;
    } else if (!all) {
        fs::remove_all(c.tree);
        std::cout << "logs kept in " << c.logs.string() << std::endl;
    } else {
        fs::remove_all(c.work);
    }
    return all ? 0 : 1;
}
