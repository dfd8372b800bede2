// The list of cases, behaviours.txt: one case a line, five fields parted by |.
#include "runner.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>

namespace conform {

// The order here is the order of the run and of the report: run_all walks this table and gathers
// the cases of each area, wherever they stand in the list. Results keep pointers to these entries.
const std::vector<Area> AREAS = {
    {"frame-alrm", "start-up and exit of the alarm program", Weight::Counted},
    {"frame-ctrl", "start-up and exit of the control program", Weight::Counted},
    {"alarm", "the alarm program against a test peer", Weight::Counted},
    {"control", "the control program on a terminal against a test peer", Weight::Counted},
    {"together", "both programs together", Weight::Counted},
    {"shim", "failures forced through the fault shim", Weight::Counted},
    {"departures", "where qox departs on purpose from the plain reading (reported, not counted)",
     Weight::Departure},
    {"pair", "qox's own launcher, qox-pair --bin, over the two programs (reported apart, not counted)",
     Weight::Launcher},
};

// Null for an unknown key, which read_list and --only use as their test of an area's name.
const Area *area_of(const std::string &key)
{
    for (const Area &a : AREAS)
        if (key == a.key)
            return &a;
    return nullptr;
}

// A carriage return is cut only at the end, so the last field of a line ended by CRLF comes out
// without it.
std::string trim(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// getline gives no field after a final bar: "a|b|c||" yields four, not five, and read_list refuses
// it.
static std::vector<std::string> fields_of(const std::string &line)
{
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, '|');)
        fields.push_back(trim(field));
    return fields;
}

std::vector<Case> read_list(const fs::path &path)
{
    std::ifstream in(path);
    if (!in)
        throw ListError{"cannot read " + path.string() + ": " + strerror(errno)};
    std::vector<Case> cases;
    std::string text;
    // Skipped lines count too, so the number in an error is the line's place in the file.
    for (int number = 1; std::getline(in, text); number++) {
        if (trim(text).empty() || trim(text)[0] == '#')
            continue;
        const std::vector<std::string> f = fields_of(text);
        const std::string where = path.string() + ":" + std::to_string(number);
        // This comes before the checks below, which index the fields.
        if (f.size() != 5)
            throw ListError{where + ": a line needs five fields parted by |"};
        if (!area_of(f[0]))
            throw ListError{where + ": no area " + f[0]};
        if (!f[3].empty() && f[3] != "shim")
            throw ListError{where + ": the fourth field is empty or shim"};
        cases.push_back({f[0], f[1], f[2], f[4], f[3] == "shim", number});
    }
    return cases;
}

// Keeps the list's order and fails on a text that matches nothing.
std::vector<Case> chosen(const std::vector<Case> &all, const std::vector<std::string> &wanted)
{
    if (wanted.empty())
        return all;
    std::vector<Case> cases;
    for (const Case &c : all)
        for (const std::string &w : wanted)
            if (c.behaviour.find(w) != std::string::npos) {
                cases.push_back(c);
                // A case that matches several texts is taken once.
                break;
            }
    // Searching the chosen cases is enough, since a case that contains any wanted text is among
    // them.
    for (const std::string &w : wanted) {
        bool found = false;
        for (const Case &c : cases)
            found = found || c.behaviour.find(w) != std::string::npos;
        if (!found)
            throw ListError{"no behaviour in the list contains: " + w};
    }
    return cases;
}

}  // namespace conform
