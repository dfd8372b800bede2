// The soak's scenarios, one family to a file: the real pair
// (scenario_pair.cpp); qox-ctrl against a test peer playing the alarm side
// (scenario_control_peer.cpp); qox-alrm against a test peer playing the
// control side (scenario_alarm_peer.cpp). Each draws its start order, delays,
// bytes and end from its Rng up front (draws.h), so a start value always
// gives the same plan; it runs the plan on the rig (rig.h) and hands what the
// programs wrote to the oracle (oracle.h).
#pragma once

#include "draws.h"
#include "report.h"

#include <cstdint>

namespace soak {

// One randomised scenario, chosen and shaped entirely by its start value.
void run_scenario(uint64_t start, Report &report);

void pair_scenario(Rng &rng, Report &rep);
void control_peer_scenario(Rng &rng, Report &rep);
void alarm_peer_scenario(Rng &rng, Report &rep);

}  // namespace soak
