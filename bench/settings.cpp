#include "settings.h"

#include <algorithm>

namespace qb {

// A ladder stops after the rung where both kinds have missed, so a long one
// costs only as much as the machine holds; then the step where it first
// missed is halved `halvings` times, since the knee is judged where the
// share of ideal events crosses its threshold, interpolated between rungs,
// and the rungs on either side of each crossing get `fleets` fleets.
static const Preset PRESETS[] = {
    // name     blocks cold  warm   tick idle starts stops scale blocks halvings fleets
    {"quick",   10,    150,  1000,  5,   4,   50,    4,    1,    2,     1,       0,
     {100, 300, 1000, 1300, 1500, 2000}, {30, 100, 200, 300}},
    {"default", 40,    400,  1500,  12,  8,   300,   10,   1,    4,     2,       4,
     {100, 300, 1000, 1300, 1500, 2000}, {30, 100, 200, 300}},
    {"long",    40,    2000, 20000, 120, 60,  1000,  40,   5,    4,     3,       8,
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
