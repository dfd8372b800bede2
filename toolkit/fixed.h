// The values every pair is held to, written out here and not taken from the
// programs' headers: the black-box cases judge another pair by them, and a
// wrong value in qox's own headers shows as a failure instead of moving the
// cases with it.
#pragma once

namespace fixed {

constexpr int PERIOD_START_MS = 408;
constexpr int PERIOD_MIN_MS = 10;
constexpr int PERIOD_MAX_MS = 2000;
constexpr int PERIOD_STEP_MS = 10;

// Longest a pipe reader waits for a byte before it looks at quit again.
constexpr int PIPE_WAIT_MS = 500;

}  // namespace fixed
