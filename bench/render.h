// The renderers: the table as aligned text, Markdown and CSV, samples as
// data files, and plots drawn by gnuplot where it is installed.
#pragma once

#include "table.h"

#include <string>
#include <vector>

namespace qb {

std::string number(double v);
std::string with_unit(double v, const std::string &unit);

// The main table; csv gives plain numbers and the unit in the figure's cell.
Cells report_cells(const Report &report, bool csv);

std::string render_text(const Cells &cells);
// align: one letter per column, l or r.
std::string render_markdown(const Cells &cells, const std::string &align);
std::string render_csv(const Cells &cells);

// One sample a line, sorted, with the share of samples at or below it and
// the share at or above it.
void write_samples(const std::string &path, std::vector<double> values);

// Draws `png` with gnuplot from a script of which this is all but the first
// lines (terminal, tried as pngcairo then png, and output); the script is
// kept in data/ beside the png. False, with a progress line, when gnuplot is
// missing or fails.
bool plot(const std::string &png, const std::string &script_body, const std::string &size);

}  // namespace qb
