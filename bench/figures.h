// The figures, each in its own file with its goals beside its measurement.
// A figure takes its samples, adds its rows and notes to the report and
// writes its data (and plots) under the run's output directory.
#pragma once

#include "bench_util.h"
#include "settings.h"
#include "table.h"

#include <string>
#include <vector>

namespace qb {

struct Figure {
    const char *name;   // as given to --only
    const char *what;
    void (*run)(const Settings &settings, Report &report);
};

// In the order they run.
extern const std::vector<Figure> FIGURES;

void figure_latency(const Settings &settings, Report &report);
void figure_ticks(const Settings &settings, Report &report);
void figure_idle(const Settings &settings, Report &report);
void figure_memory(const Settings &settings, Report &report);
void figure_startup(const Settings &settings, Report &report);
void figure_stop(const Settings &settings, Report &report);
void figure_scale(const Settings &settings, Report &report);
void figure_two_cores(const Settings &settings, Report &report);
void figure_remote(const Settings &settings, Report &report);

// Shared by the latency and two-core figures: the cold latency rows, with
// `label` before each figure's name and `tag` in the data files' names.
void cold_latency_rows(const Settings &settings, int rounds, const std::string &label, const std::string &tag,
                       Report &report);
// Shared by the scale and two-core figures: climbs the ladder and adds the
// knee's rows, its goal judged when the preset judges knees. A round runs a
// fleet of each kind on each of `sets` at once, and the rungs around a
// crossing get `rounds` rounds; `label` names the machine, `tag` the data
// files.
void knee_rows(const Settings &settings, const std::vector<int> &ladder, const CoreSets &sets, size_t rounds,
               const std::string &label, const std::string &tag, Report &report);

}  // namespace qb
