#include "settings.h"

#include <algorithm>

namespace qb {

// A ladder stops after the rung where both kinds have missed, so a long one
// costs only as much as the machine holds; then the step where it first
// missed is halved `halvings` times, and a rung is put in the middle of a
// kind's bracket up to `narrowings` times while its rungs lie more than a
// tenth apart, since the knee is judged where the share of ideal events
// crosses its threshold, interpolated between rungs; the rungs on either
// side of each crossing get `fleets` rounds. Near the crossing fleets of
// the same program differ by several points for as long as they run, and
// with 4 of each the floor against itself came out [0.81, 1.00] on all
// cores and [0.94, 1.36] on two: the knees are judged only in the long run,
// with longer blocks and more fleets, which spends its time on them and
// takes the other figures as the default run does, but for a longer tick
// window: at 12 s the floor against itself once left the tail of the
// 408 ms ticks unclear. On two cores a round runs a fleet of each kind on
// each of several pairs of cores at once, and the rungs there get the
// rounds that give `fleets_2cores` fleets of each kind, never more than
// `fleets`: 8 rounds on one pair of cores had left the floor against
// itself "unclear" there in three long runs, and 8 rounds on seven put it
// at 0.99 [0.986, 1.00], half-width 0.7 %, in the time a run may take.
static const Preset PRESETS[] = {
    // name     blocks cold  warm   tick idle starts stops scale blocks halvings narrowings fleets 2cores knees
    {"quick",   10,    150,  1000,  5,   4,   50,    4,    1,    2,     1,       0,         1,     1,     false,
     {100, 300, 1000, 1300, 1500, 2000}, {30, 100, 200, 300}},
    {"default", 40,    400,  1500,  12,  8,   300,   10,   1,    4,     2,       2,         4,     14,    false,
     {100, 300, 1000, 1300, 1500, 2000}, {30, 100, 200, 300}},
    {"long",    40,    400,  1500,  60,  8,   300,   10,   3,    4,     2,       3,         8,     28,    true,
     {100, 300, 500, 700, 1000, 1300, 1500, 1700, 2000, 2500}, {20, 50, 100, 150, 200, 250, 300, 400}},
};

const Preset *find_preset(const std::string &name)
{
    for (const Preset &p : PRESETS)
        if (p.name == name)
            return &p;
    return nullptr;
}

bool Settings::wants(const std::string &figure) const
{
    return only.empty() || std::find(only.begin(), only.end(), figure) != only.end();
}

}  // namespace qb
