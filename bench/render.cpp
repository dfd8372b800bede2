/*
 * Turns a report into a table of strings, lays that table out as aligned text, Markdown or CSV,
 * and writes sample files and plots. report_cells settles wording and rounding and puts the header
 * in row 0; the three table renderers then see nothing but strings, so the cells must be built for
 * the output they go to. Missing numbers travel as NaN until they become "-" for a reader or an
 * empty CSV field. Samples and plots bypass the table and go straight to disk.
 */
#include "render.h"

#include "bench_util.h"

#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>

namespace qb {

// Decimals shrink as the size grows: 3.14159 gives "3.14", 123.456 "123.5", 1234.6 "1235", and a
// whole 7 stays "7". The size is tested before rounding, so 999.96 still prints with one decimal,
// as "1000.0".
std::string number(double v)
{
    if (std::isnan(v))
        return "-";
    char buf[32];
    const double a = std::fabs(v);
    snprintf(buf, sizeof buf, a >= 1000 || a == std::floor(a) ? "%.0f" : a >= 100 ? "%.1f" : "%.2f", v);
    return buf;
}

std::string with_unit(double v, const std::string &unit)
{
    // Tested here as well as in number, or a missing value would come out as a dash followed by
    // its unit.
    if (std::isnan(v))
        return "-";
    return number(v) + (unit.empty() ? "" : " " + unit);
}

// Three decimals whatever the size, 1234.5 giving "1234.500", and an empty field for NaN, so that
// a numeric CSV column holds no dashes.
static std::string exact(double v)
{
    if (std::isnan(v))
        return "";
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

static std::string marked_text(const Row &row)
{
    return row.blocks == 0 ? "-" : std::to_string(row.marked) + "/" + std::to_string(row.blocks);
}

static std::string half_width_text(const Row &row)
{
    if (std::isnan(row.aa_half_width))
        return "-";
    return "±" + number(row.aa_half_width);
}

// A row's cells must match the header of the same mode in number and order, so a new column needs
// an entry in both the header and the row. The CSV form splits the interval into two columns and
// gives the unit one of its own.
Cells report_cells(const Report &report, bool csv)
{
    Cells cells = {{"figure", "qox", "floor", "shell loop", "ratio", "95% interval", "goal", "met", "marked",
                    "met, unmarked", "A/A ±"}};
    if (csv)
        cells[0] = {"figure", "unit", "qox", "floor", "shell loop", "ratio", "interval low", "interval high",
                    "blocks", "goal", "met", "marked", "unmarked low", "unmarked high", "met, unmarked",
                    "A/A half-width"};
    for (const Row &row : report.rows) {
        if (csv)
            cells.push_back({row.figure, row.unit, exact(row.qox), exact(row.floor), exact(row.shell),
                             row.ratio_text(), exact(row.interval.lo), exact(row.interval.hi),
                             std::to_string(row.blocks), row.goal_text, row.verdict(), std::to_string(row.marked),
                             exact(row.unmarked.lo), exact(row.unmarked.hi), row.unmarked_verdict(),
                             exact(row.aa_half_width)});
        else
            cells.push_back({row.figure, with_unit(row.qox, row.unit), with_unit(row.floor, row.unit),
                             with_unit(row.shell, row.unit), row.ratio_text(), row.interval_text(), row.goal_text,
                             row.verdict(), marked_text(row), row.unmarked_verdict(), half_width_text(row)});
    }
    return cells;
}

// Widths count characters, not bytes.
static size_t text_width(const std::string &s)
{
    size_t n = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped: "±5" is three bytes but
    // counts as 2, which keeps the half-width column aligned.
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            n++;
    return n;
}

std::string render_text(const Cells &cells)
{
    // The header sizes the widths, so cells must hold at least that row and no later row may be
    // longer.
    std::vector<size_t> width(cells[0].size(), 0);
    for (const auto &line : cells)
        for (size_t c = 0; c < line.size(); c++)
            width[c] = std::max(width[c], text_width(line[c]));
    std::string out;
    for (size_t l = 0; l < cells.size(); l++) {
        for (size_t c = 0; c < cells[l].size(); c++) {
            const std::string &cell = cells[l][c];
            // The first column is padded on the right, the others on the left behind a two-space
            // gap. The subtraction cannot wrap, since the width is the largest in its column.
            const std::string pad(width[c] - text_width(cell), ' ');
            out += c == 0 ? cell + pad : "  " + pad + cell;
        }
        out += "\n";
        if (l == 0) {
            size_t total = 0;
            for (size_t w : width)
                total += w + 2;
            // The sum counts a gap for the first column too, which has none: widths 6 and 4 add up
            // to 12, and the line is 6 + 2 + 4 = 10 long.
            out += std::string(total - 2, '-') + "\n";
        }
    }
    return out;
}

std::string render_markdown(const Cells &cells, const std::string &align)
{
    std::string out;
    for (size_t l = 0; l < cells.size(); l++) {
        out += "|";
        for (const std::string &cell : cells[l])
            out += " " + cell + " |";
        out += "\n";
        if (l == 0) {
            out += "|";
            // Columns past the end of align get the default marker, so a short or empty string is
            // allowed.
            for (size_t c = 0; c < cells[l].size(); c++)
                out += c < align.size() && align[c] == 'r' ? "---:|" : "---|";
            out += "\n";
        }
    }
    return out;
}

// Quotes a cell that holds a comma, quote or newline, and doubles its inner quotes: the header
// "met, unmarked" needs this for its comma.
static std::string csv_cell(const std::string &s)
{
    if (s.find_first_of(",\"\n") == std::string::npos)
        return s;
    std::string q = "\"";
    for (char c : s)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

std::string render_csv(const Cells &cells)
{
    std::string out;
    for (const auto &line : cells) {
        for (size_t c = 0; c < line.size(); c++)
            out += (c ? "," : "") + csv_cell(line[c]);
        out += "\n";
    }
    return out;
}

// Sorts its own copy, so the caller's order stays. With no samples the loop is skipped, nothing is
// divided by zero, and the file is empty.
void write_samples(const std::string &path, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::string text;
    const double n = static_cast<double>(values.size());
    for (size_t i = 0; i < values.size(); i++) {
        char line[80];
        // The second of four samples gets 2/4 = 0.5 at or below and (4 - 1)/4 = 0.75 at or above.
        // Neither share reaches 0. Equal samples get a line each, with differing shares.
        snprintf(line, sizeof line, "%.3f %.6f %.6f\n", values[i], static_cast<double>(i + 1) / n,
                 (n - static_cast<double>(i)) / n);
        text += line;
    }
    qt::write_whole_file(path, text);
}

bool plot(const std::string &png, const std::string &script_body, const std::string &size)
{
    const std::string gnuplot = find_in_path("gnuplot");
    if (gnuplot.empty()) {
        progress("no gnuplot: " + png + " not drawn (apt-get install gnuplot-nox)");
        return false;
    }
    // The script and gnuplot's messages go beside the data, in data/.
    const size_t slash = png.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : png.substr(0, slash);
    // Drops the slash and a four-character extension: "out/tick.png" has 12 characters and its
    // slash at 3, so 12 - 3 - 5 = 4 leaves "tick". Without a slash, npos + 1 wraps to 0 and the
    // length to size - 4, which is still right.
    const std::string stem = png.substr(slash + 1, png.size() - slash - 5);
    const std::string script_path = dir + "/data/" + stem + ".gp";
    const std::string log_path = dir + "/data/" + stem + ".gnuplot.log";
    // Each attempt rewrites the same script, so the one left on disk names the terminal tried
    // last.
    for (const char *terminal : {"pngcairo", "png"}) {
        qt::write_whole_file(script_path, std::string("set terminal ") + terminal + " size " + size + "\nset output '" + png +
                                    "'\n" + script_body);
        Child child = qt::spawn_to_files({gnuplot, script_path}, with_stdin(qt::Stdin::DevNull), "", log_path);
        // The status is read after the wait has succeeded; a timeout, a death by signal or a
        // nonzero exit moves on to the next terminal.
        if (qt::wait_exit(child, 30000) && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
            return true;
    }
    progress("gnuplot could not draw " + png + " (see " + log_path + ")");
    return false;
}

}  // namespace qb
