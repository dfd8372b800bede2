// One randomised scenario, chosen and shaped entirely by its start value.
#pragma once

#include "rig.h"

#include <cstdint>

namespace soak {

void run_scenario(uint64_t start, Report &report);

}  // namespace soak
