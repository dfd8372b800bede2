/*
 * Keeps the bench's calibration runs in one CSV file per kind of machine and reads the resolution
 * back from it. store_calibration() appends a report's goal rows under a key without sample
 * counts; apply_calibration() finds the file by the same machine name, keeps the half-widths of
 * the last matching run and puts them on the rows whose keys agree. Both sides must go through
 * calibration_file() and row_key(), or nothing matches.
 */
#include "calibration.h"

#include "bench_util.h"
#include "render.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

namespace qb {

Machine this_machine()
{
    Machine m;
    m.cores = sysconf(_SC_NPROCESSORS_ONLN);
    std::istringstream info(qt::read_file_if_there("/proc/cpuinfo").value_or(""));
    for (std::string line; std::getline(info, line);)
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
            m.cpu = line.substr(line.find(':') + 1);
            m.cpu.erase(0, m.cpu.find_first_not_of(' '));
            break;
        }
    // Reached when /proc/cpuinfo is unreadable or has no model name line, as on some
    // architectures.
    if (m.cpu.empty())
        m.cpu = "unknown CPU";
    return m;
}

std::string calibration_file(const std::string &dir, const Machine &machine)
{
    std::string name = std::to_string(machine.cores) + "-cores-";
    // With 8 cores, "Abc(R) 5 @ 3GHz" becomes "8-cores-abc-r-5-3ghz.csv": other characters turn
    // into dashes, then runs of dashes shrink to one.
    for (char c : machine.cpu)
        name += isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(tolower(c)) : '-';
    name = std::regex_replace(name, std::regex("-+"), "-");
    while (!name.empty() && name.back() == '-')
        name.pop_back();
    return dir + "/" + name + ".csv";
}

std::string row_key(const std::string &figure)
{
    std::string key = std::regex_replace(figure, std::regex(" \\(n=[0-9]+\\)"), "");
    return std::regex_replace(key, std::regex("the [0-9]+ rungs"), "the rungs");
}

static const char *const HEADER = "date,kind,preset,cores,cpu,row,verdict,low,high\n";

// Splits one line of the file; fields hold no commas but the row's own,
// which is quoted.
static std::vector<std::string> fields_of(const std::string &line)
{
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        const char c = line[i];
        // Within quotes a doubled quote stands for one: "a ""b"", c",1 splits into a "b", c and 1.
        if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"')
            out.back() += line[++i];
        else if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

void store_calibration(const std::string &dir, const std::string &kind, const std::string &preset,
                       const std::string &date, const Report &report)
{
    const Machine m = this_machine();
    const std::string file = calibration_file(dir, m);
    std::filesystem::create_directories(dir);
    // The header goes in only when there is no file yet; otherwise the new rows follow the old
    // text.
    std::string text = qt::read_file_if_there(file).value_or(HEADER);
    Cells cells;
    for (const Row &row : report.rows)
        if (row.goal != Goal::None)
            cells.push_back({date, kind, preset, std::to_string(m.cores), m.cpu, row_key(row.figure), row.verdict(),
                             std::to_string(row.interval.lo), std::to_string(row.interval.hi)});
    text += render_csv(cells);
    qt::write_whole_file(file, text);
    progress("calibration stored in " + file);
}

Calibration apply_calibration(const std::string &dir, const std::string &preset, Report &report)
{
    Calibration c;
    c.file = calibration_file(dir, this_machine());
    std::istringstream in(qt::read_file_if_there(c.file).value_or(""));
    std::map<std::string, double> half_width;   // of the last run
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> f = fields_of(line);
        // The header line is skipped here too, as its second field is "kind".
        if (f.size() != 9 || f[1] != "floor-twice" || f[2] != preset)
            continue;
        // Rows are in the order they were appended, so a change of date starts a later run.
        // Clearing keeps rows that run lacks from showing an older run's figure.
        if (f[0] != c.date) {
            c.date = f[0];
            half_width.clear();
        }
        // An interval from 0.96 to 1.04 gives 0.04.
        half_width[f[5]] = (strtod(f[8].c_str(), nullptr) - strtod(f[7].c_str(), nullptr)) / 2;
    }
    for (Row &row : report.rows) {
        const auto it = half_width.find(row_key(row.figure));
        if (row.goal != Goal::None && it != half_width.end())
            row.aa_half_width = it->second;
    }
    return c;
}

}  // namespace qb
