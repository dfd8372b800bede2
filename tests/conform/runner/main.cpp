// make conform: the black-box cases of the suite, run against any pair of
// programs, with a report a reader can act on.
//
//   qox-conform --tests DIR [--alrm PATH] [--ctrl PATH] [--list FILE]
//               [--out DIR] [--only AREA] [--behaviour TEXT]... [--quiet]
//
// DIR is the build's tests/ folder (the test programs); PATH is one
// executable each (a script with #! will do); a program left out is the one
// the build made. Each case of the list (behaviours.txt) runs alone, under a
// keeper of its own (keeper.cpp), in a private TMPDIR, with the programs
// named in QOX_ALRM_PROGRAM and QOX_CTRL_PROGRAM, its notes (toolkit/bounds.h)
// in QOX_CONFORM_NOTES and the fault shim's record in QOX_FAULT_HITS. A case
// whose start fails ends its area: the rest is listed as not run.
//
// Writes OUT/report.txt (also to standard output), OUT/report.xml (JUnit)
// and each case's log in OUT/logs/, the reports again after every case, so
// that what has run is there however the run ends. Exit status: 0 when
// every counted case passed, 1 when one did not, 2 when the run could not be
// made or did not finish (a bad list, a missing test program, a signal).
//
// --behaviour runs only the cases whose behaviour contains TEXT (make
// mutants names each fault's behaviour so); then every case run counts, the
// departures' and the launcher's too, and a TEXT that matches none is an
// error.
#include "runner.h"

#include "harness.h"
#include "reaper.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

namespace conform {
namespace {

volatile sig_atomic_t stop_signal_taken;

void note_stop_signal(int sig)
{
    stop_signal_taken = sig;
}

struct Options {
    Settings settings;
    fs::path list = QOX_CONFORM_LIST;
    fs::path out = "conform";
    std::string only;
    std::vector<std::string> wanted;
    bool quiet = false;
};

[[noreturn]] void die(const std::string &what)
{
    std::cerr << "conform: " << what << "\n";
    exit(2);
}

Options read_options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--tests") o.settings.tests = value();
        else if (a == "--alrm") o.settings.alrm = value();
        else if (a == "--ctrl") o.settings.ctrl = value();
        else if (a == "--list") o.list = value();
        else if (a == "--out") o.out = value();
        else if (a == "--only") o.only = value();
        else if (a == "--behaviour") o.wanted.push_back(value());
        else if (a == "--quiet") o.quiet = true;
        else die("unknown argument " + a + " (see the head of tests/conform/runner/main.cpp)");
    }
    if (o.settings.tests.empty())
        die("--tests DIR is needed");
    if (!o.only.empty() && !area_of(o.only))
        die("--only: no area " + o.only);
    for (std::string *p : {&o.settings.alrm, &o.settings.ctrl}) {
        if (p->empty())
            continue;
        std::error_code ec;
        const fs::path abs = fs::absolute(*p, ec);
        if (access(abs.c_str(), X_OK) != 0)
            die(*p + " is not an executable file: " + strerror(errno));
        *p = abs.string();
    }
    o.settings.keeper = QOX_CONFORM_KEEPER;
    return o;
}

std::vector<Case> cases_to_run(const Options &o)
{
    std::vector<Case> cases;
    try {
        cases = chosen(read_list(o.list), o.wanted);
    } catch (const ListError &e) {
        die(e.what + " (" + o.list.string() + ")");
    }
    for (const Case &c : cases)
        if (access((o.settings.tests / c.program).c_str(), X_OK) != 0)
            die("no test program " + (o.settings.tests / c.program).string() + " (build the suite first)");
    return cases;
}

// Written whole and put in place in one step, so that a reader (or a run
// that ends mid-way) never sees half a report.
void write_in_place(const fs::path &path, const std::string &text)
{
    const fs::path next = path.string() + ".next";
    qt::write_whole_file(next.string(), text);
    if (rename(next.c_str(), path.c_str()) != 0)
        qt::throw_errno("rename(" + next.string() + ")");
}

void keep(const Report &r, const fs::path &out)
{
    write_in_place(out / "report.txt", text_report(r));
    write_in_place(out / "report.xml", junit_report(r));
}

std::string start_why(const Outcome &o)
{
    if (!o.sought.empty())
        return "sought " + o.sought + "; came " + o.came;
    const std::string head = "did not start: ";
    return o.came.rfind(head, 0) == 0 ? o.came.substr(head.size()) : o.came;
}

void run_area(const Settings &s, const std::vector<const Case *> &cases, AreaResult &a, Report &r,
              const Options &o, int &index)
{
    auto say = [&](const std::string &text) {
        if (!o.quiet)
            std::cout << text << std::flush;
    };
    say(area_head(a));
    for (const Case *c : cases) {
        Outcome outcome;
        if (!a.stopped.empty()) {
            outcome.reason = a.stopped;
        } else {
            outcome = judge(*c, run_case(s, *c, index++));
            if (stop_signal_taken)
                throw std::runtime_error("ended by signal " + std::to_string(stop_signal_taken) + " (" +
                                         strsignal(stop_signal_taken) + ")");
            if (outcome.start_failed)
                a.stopped = "the area stopped at its failed start: " + start_why(outcome);
        }
        a.cases.push_back({c, outcome});
        say(case_text(a, a.cases.back()));
        keep(r, o.out);
    }
    say(area_summary(a));
}

void run_all(const Options &o, const std::vector<Case> &cases, Report &r)
{
    int index = 0;
    for (const Area &area : AREAS) {
        if (!o.only.empty() && o.only != area.key)
            continue;
        std::vector<const Case *> in_area;
        for (const Case &c : cases)
            if (c.area == area.key)
                in_area.push_back(&c);
        if (in_area.empty())
            continue;
        AreaResult a;
        a.area = &area;
        a.counted = area.weight == Weight::Counted || !o.wanted.empty();
        a.total = in_area.size();
        r.areas.push_back(a);
        run_area(o.settings, in_area, r.areas.back(), r, o, index);
    }
    r.finished = true;
}

}  // namespace

int stop_signal()
{
    return stop_signal_taken;
}

}  // namespace conform

int main(int argc, char **argv)
{
    using namespace conform;
    Options o = read_options(argc, argv);
    const std::vector<Case> cases = cases_to_run(o);
    qt::ignore_sigpipe();
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, note_stop_signal);
    try {
        // What a case leaves and its keeper does not end comes back here.
        qt::become_subreaper();
        const char *tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qox-conform-XXXXXX";
        if (!mkdtemp(pattern.data()))
            qt::throw_errno("mkdtemp(" + pattern + ")");
        o.settings.work = pattern;
        o.settings.logs = o.out / "logs";
        fs::create_directories(o.out);
        fs::remove_all(o.settings.logs);
        fs::create_directories(o.settings.logs);
    } catch (const std::exception &e) {
        die(e.what());
    }

    Report r;
    r.programs = "qox-alrm " + (o.settings.alrm.empty() ? "(the build's)" : o.settings.alrm) + " and qox-ctrl " +
                 (o.settings.ctrl.empty() ? "(the build's)" : o.settings.ctrl);
    if (!o.quiet)
        std::cout << "Conformance of " << r.programs << "\n" << std::flush;
    try {
        keep(r, o.out);
        run_all(o, cases, r);
    } catch (const std::exception &e) {
        r.trouble = e.what();
    }
    std::error_code ignored;
    fs::remove_all(o.settings.work, ignored);
    if (!o.quiet)
        std::cout << report_end(r);
    try {
        keep(r, o.out);
    } catch (const std::exception &e) {
        std::cerr << "conform: " << e.what() << "\n";
        return 2;
    }
    std::cout << "conform: report in " << (o.out / "report.txt").string() << ", JUnit XML in "
              << (o.out / "report.xml").string() << ", each case's log in " << o.settings.logs.string() << "/\n";
    return exit_status(r);
}
