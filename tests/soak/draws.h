// The soak's random draws. Everything random in a scenario comes from one
// Rng started from the scenario's start value, drawn in a fixed order, so a
// start value always gives the same plan and any failure replays alone.
#pragma once

#include "rig.h"

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

namespace soak {

// splitmix64.
struct Rng {
    uint64_t state;
    explicit Rng(uint64_t start) : state(start) {}
    uint64_t next();
    int range(int lo, int hi);   // lo..hi inclusive
    bool chance(int percent);
};

// Keys from all 256 byte values, "q" left out; the command letters and the
// keys a terminal would act on come more often than chance would bring.
char random_key(Rng &rng);
std::string random_keys(Rng &rng, int n);
// Command bytes for qox-alrm: mostly e d p r, the rest any byte but "b".
char random_command(Rng &rng);
// Any event byte but "i" and "x".
char random_junk_event(Rng &rng);
// n gaps of 0..most ms.
std::vector<int> random_gaps(Rng &rng, size_t n, int most);
// Fisher-Yates, drawing from rng from the back.
void shuffle(Rng &rng, std::string &text);
// Pty with `pty` percent, pipe with `pipe` percent, else a file.
Input random_input(Rng &rng, int pty, int pipe);
// Random pty settings, only flags that leave keys and the status line's bytes alone.
termios random_pty_settings(Rng &rng);

}  // namespace soak
