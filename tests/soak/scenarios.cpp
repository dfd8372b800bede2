/*
 * Turns a start value into one scenario: a single generator picks the family and then shapes the
 * run, and whatever goes wrong ends up in the report.
 */
#include "scenarios.h"

#include <stdexcept>
#include <string>

namespace soak {

const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::Pair: return "pair";
    case Kind::ControlPeer: return "qox-ctrl vs test peer";
    case Kind::AlarmPeer: return "qox-alrm vs test peer";
    }
    return "?";
}

void run_scenario(uint64_t start, Report &report)
{
    Rng rng(start);
    // Must stay the first draw, or old start values would replay as other scenarios.
    const int kind = rng.range(0, KIND_COUNT - 1);
    try {
        if (kind == 0)
            pair_scenario(rng, report);
        else if (kind == 1)
            control_peer_scenario(rng, report);
        else
            alarm_peer_scenario(rng, report);
    } catch (const std::exception &e) {
        // Caught here so that the worker goes on to its next scenario.
        report.fail(std::string("soak error: ") + e.what());
    }
}

}  // namespace soak
