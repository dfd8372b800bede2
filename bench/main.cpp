// qox-bench: measures qox-alrm and qox-ctrl against a floor made of the same
// system calls without the programs' own code (floor_alrm, floor_ctrl), in
// one run and interleaved, so that the drift of a busy machine falls on both
// alike. Prints one table and writes it as Markdown and CSV under --out,
// with the figures' data and plots.
#include "bench_util.h"
#include "calibration.h"
#include "figures.h"
#include "render.h"
#include "rigs.h"

#include <stdio.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

using namespace qb;

namespace qb {

// The order here is the order in which figures run and in which the usage text lists them,
// whatever order --only gives. The names are what --only accepts; run() also compares against
// "remote" by text, so renaming that entry means changing it there too.
const std::vector<Figure> FIGURES = {
    {"latency", "command -> event, event -> redraw, key -> command; cold and warm", figure_latency},
    {"ticks", "tick error at 10 and 408 ms, events of ideal and CPU per event, with a shell loop", figure_ticks},
    {"idle", "CPU doing nothing, with the peer and after it has gone", figure_idle},
    {"memory", "peak resident set", figure_memory},
    {"startup", "fork to the barrier line", figure_startup},
    {"stop", "key \"q\" to the end of each program", figure_stop},
    {"scale", "real pairs at 10 ms up the ladder: the knee and the cost per event", figure_scale},
    {"2cores", "cold latencies and the knee on two cores", figure_two_cores},
    {"remote", "cold command -> event and event -> redraw over ssh on loopback, against the floor over the same ssh",
     figure_remote},
};

}  // namespace qb

namespace {

void usage(FILE *to)
{
    fprintf(to,
            "usage: qox-bench [--quick | --long] [--only NAME,...] [--timer-slack NS]\n"
            "                 [--floor-twice | --floor-slowed] [--calibrations DIR] [--out DIR]\n"
            "\n"
            "Measures qox-alrm and qox-ctrl against a floor of the same system calls\n"
            "(floor_alrm, floor_ctrl), interleaved in one run, and writes the table as\n"
            "bench.md and bench.csv under DIR (default build/bench), with data and plots.\n"
            "\n"
            "  --quick        about two minutes, fewer samples\n"
            "  --long         the knees judged: a longer ladder, longer blocks and\n"
            "                 more fleets; the other figures as by default\n"
            "  --only LIST    run only these figures:\n");
    // Printed from FIGURES, so a new entry there shows up in the help without a change here.
    for (const Figure &f : FIGURES)
        fprintf(to, "                   %-8s %s\n", f.name, f.what);
    fprintf(to,
            "  --timer-slack NS  give every program started this timer slack (it is\n"
            "                 inherited), to see what a program that set it would do\n"
            "  --floor-twice  run the floor in qox's column too: how far from 1 the\n"
            "                 ratios of two identical programs come, and whether the\n"
            "                 intervals hold them\n"
            "  --floor-slowed run in qox's column the floor spending %d µs of CPU at each\n"
            "                 step of an event, to see the latency, tick and CPU goals\n"
            "                 come out no (the remote figure is left out)\n"
            "                 Both are calibrations, stored under --calibrations.\n"
            "  --calibrations DIR  the calibrations, a file per machine (default\n"
            "                 bench/calibrations); each goal row shows the half-width\n"
            "                 of its interval in the last --floor-twice run stored there\n"
            "  --out DIR      where the table, data and plots go\n",
            FLOOR_SLOWED_US);
}

bool known_figure(const std::string &name)
{
    for (const Figure &f : FIGURES)
        if (name == f.name)
            return true;
    return false;
}

// Fills s from the arguments and returns false after printing to stderr, which main turns into
// exit status 2. An option that takes a value matches only when another argument follows, so a
// trailing "--out" falls through to the usage text. When an option that sets a single value is
// repeated, the last one wins, while --only adds to the list.
bool parse_args(int argc, char **argv, Settings &s)
{
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a == "--quick" || a == "--long") {
            // "--quick" becomes "quick". The result is dereferenced unchecked, so find_preset must
            // know both names accepted here.
            s.preset = *find_preset(a.substr(2));
        } else if (a == "--only" && i + 1 < argc) {
            std::istringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ',')) {
                // Checked while parsing, so that a misspelt name ends the bench before any figure
                // has run.
                if (!known_figure(item)) {
                    fprintf(stderr, "qox-bench: no figure '%s'\n", item.c_str());
                    usage(stderr);
                    return false;
                }
                s.only.push_back(item);
            }
        } else if (a == "--timer-slack" && i + 1 < argc) {
            s.timer_slack_ns = strtol(argv[++i], nullptr, 10);
            // strtol gives 0 for text that is no number, so this bound refuses that as well.
            if (s.timer_slack_ns < 1) {
                fprintf(stderr, "qox-bench: the timer slack must be at least 1 ns\n");
                return false;
            }
        } else if (a == "--floor-twice") {
            s.floor_twice = true;
        } else if (a == "--floor-slowed") {
            s.floor_slowed = true;
        } else if (a == "--calibrations" && i + 1 < argc) {
            s.calibrations = argv[++i];
        } else if (a == "--out" && i + 1 < argc) {
            s.out = argv[++i];
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            exit(0);
        } else {
            usage(stderr);
            return false;
        }
    }
    // Checked after the loop, so the two options are refused together in either order.
    if (s.floor_twice && s.floor_slowed) {
        fprintf(stderr, "qox-bench: --floor-twice and --floor-slowed each take qox's column; give one\n");
        return false;
    }
    return true;
}

// run() calls this before it starts any program, so the load averages describe the machine without
// the bench's own work. They stay 0 if they cannot be read.
std::string machine_line()
{
    utsname u;
    uname(&u);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    char buf[256];
    snprintf(buf, sizeof buf, "%s %s, %ld cores, %s, load %.2f %.2f %.2f at start", u.sysname, u.release,
             sysconf(_SC_NPROCESSORS_ONLN), this_machine().cpu.c_str(), load[0], load[1], load[2]);
    return buf;
}

std::string time_stamp()
{
    const time_t t = time(nullptr);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", localtime(&t));
    return buf;
}

// Every block's load, and a line on how many were marked.
std::string write_loads(const Settings &s, const Report &rep)
{
    // The first row is the heading; the rows pushed below must keep its six columns in the same
    // order.
    Cells cells = {{"figure", "block", "other work, core-s", "other work, share of a core per core",
                    "load average", "marked"}};
    size_t blocks = 0, marked = 0;
    double highest = 0;
    for (const auto &[figure, loads] : rep.loads)
        for (size_t b = 0; b < loads.size(); b++) {
            char other[32], share[32], load[32];
            snprintf(other, sizeof other, "%.3f", loads[b].other_s);
            snprintf(share, sizeof share, "%.4f", loads[b].other_share);
            snprintf(load, sizeof load, "%.2f", loads[b].load1);
            cells.push_back({figure, std::to_string(b), other, share, load, loads[b].marked ? "1" : "0"});
            blocks++;
            // The flag adds 0 or 1, so this counts the marked blocks across all figures.
            marked += loads[b].marked;
            highest = std::max(highest, loads[b].load1);
        }
    // Needs the data directory under s.out, which run() creates before the figures.
    qt::write_whole_file(s.out + "/data/loads.csv", render_csv(cells));
    char line[300];
    snprintf(line, sizeof line,
             "load: %zu of %zu blocks marked, run while other work took more than %.0f %% of a core per core "
             "(data/loads.csv); load average up to %.2f at a block's end\n",
             marked, blocks, MARK_SHARE * 100, highest);
    return line;
}

std::string calibration_line(const Calibration &c)
{
    const Machine m = this_machine();
    // An empty date stands for no stored calibration; the line then names the file that was looked
    // in.
    if (c.date.empty())
        return "A/A ±: no --floor-twice run stored for this machine and preset in " + c.file + "\n";
    return "A/A ±: half-width of each goal row's interval, the floor against itself, in the last calibration on "
           "this machine (" + std::to_string(m.cores) + " cores, " + m.cpu + "), " + c.date + "\n";
}

// Renders one set of cells as text for stdout and as Markdown for the file, while the CSV gets its
// own set from report_cells. The header must end in a newline, since the closing code fence
// follows it directly.
void write_outputs(const Settings &s, const std::string &header, const Report &rep)
{
    const Cells main_text = report_cells(rep, false);
    std::string text = "\n" + header + "\n" + render_text(main_text);
    std::string md = "# qox-bench\n\n```\n" + header + "```\n\n" + render_markdown(main_text, "lrrrrlllrlr");
    for (const Table &t : rep.tables) {
        text += "\n" + t.title + "\n" + render_text(t.cells);
        md += "\n## " + t.title + "\n\n" + render_markdown(t.cells, "llrrrrrrrr");
    }
    text += "\n";
    md += "\n## Notes\n\n";
    for (const std::string &note : rep.notes) {
        text += "- " + note + "\n";
        md += "- " + note + "\n";
    }
    // Printed and flushed before the files are written, so the table is already out if writing
    // them fails.
    fputs(text.c_str(), stdout);
    fflush(stdout);
    qt::write_whole_file(s.out + "/bench.md", md);
    qt::write_whole_file(s.out + "/bench.csv", render_csv(report_cells(rep, true)));
    progress("wrote " + s.out + "/bench.md and bench.csv");
}

// Runs the wanted figures in table order, then stores or looks up calibrations and writes the
// results. Time, machine and load are noted first, before the bench's own work can change them.
int run(const Settings &s)
{
    const std::string started = time_stamp();
    const std::string machine = machine_line();
    const long long run_start = now_ns();
    raise_fd_limit();
    std::filesystem::create_directories(s.out + "/data");
    // Timer slack is inherited by child processes, so it has to be set on the bench before any
    // figure starts a program.
    if (s.timer_slack_ns > 0 && prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(s.timer_slack_ns), 0, 0, 0) != 0)
        throw std::runtime_error("cannot set the timer slack");
    // Read back from the kernel, so the header shows the value in force even when --timer-slack
    // was not given.
    const long slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);

    // These switches change what runs in qox's column, so they must come before the first figure.
    if (s.floor_twice)
        measure_floor_against_itself();
    if (s.floor_slowed)
        measure_slowed_floor();
    Report rep;
    for (const Figure &f : FIGURES)
        if (s.wants(f.name) && !(s.floor_slowed && std::string(f.name) == "remote"))
            f.run(s, rep);
    // With nothing measured, no calibration is stored and no table is written, and the run still
    // counts as a success.
    if (rep.rows.empty())
        return 0;
    // Stored first, so that what this run adds is already there when apply_calibration looks.
    if (s.floor_twice || s.floor_slowed)
        store_calibration(s.calibrations, s.floor_twice ? "floor-twice" : "floor-slowed", s.preset.name, started,
                          rep);
    const Calibration calibration = apply_calibration(s.calibrations, s.preset.name, rep);
    char column[128] = "";
    if (s.floor_twice)
        snprintf(column, sizeof column, ", the floor in both columns (--floor-twice)");
    if (s.floor_slowed)
        snprintf(column, sizeof column, ", the floor slowed by %d µs a step in qox's column (--floor-slowed)",
                 FLOOR_SLOWED_US);
    char header[512];
    snprintf(header, sizeof header,
             "qox-bench, %s run, %s%s\n%s\ntimer slack %ld ns%s, run time %.1f min\n"
             "met: yes when the 95 %% bootstrap interval over the blocks lies within the goal, no when outside, "
             "unclear when it straddles; \"met, unmarked\" from the blocks not marked for load\n",
             s.preset.name.c_str(), started.c_str(),
             column, machine.c_str(), slack,
             s.timer_slack_ns > 0 ? " (set by --timer-slack)" : "", static_cast<double>(now_ns() - run_start) / 60e9);
    // write_loads also writes data/loads.csv, and as part of an argument it does so before
    // write_outputs begins.
    write_outputs(s, std::string(header) + write_loads(s, rep) + calibration_line(calibration), rep);
    return 0;
}

}  // namespace

// Exit status: 0 for a finished run or help, 2 for bad arguments, 130 for an interruption and 1
// for any other error.
int main(int argc, char **argv)
{
    Settings settings;
    if (!parse_args(argc, argv, settings))
        return 2;
    // Installed before run() starts a program, so that a stop request comes back as Interrupted
    // and the stack unwinds instead of the bench just dying.
    install_stop_handlers();
    try {
        // Interrupted is caught ahead of std::exception, so it keeps its own status however it is
        // derived. 130 is the shell's convention for SIGINT, 128 + 2.
        return run(settings);
    } catch (const Interrupted &) {
        fprintf(stderr, "qox-bench: interrupted\n");
        return 130;
    } catch (const std::exception &e) {
        fprintf(stderr, "qox-bench: %s\n", e.what());
        return 1;
    }
}
