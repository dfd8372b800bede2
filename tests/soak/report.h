// What one soak scenario found: its kind, what it was, and every failure.
#pragma once

#include <string>
#include <vector>

namespace soak {

enum class Kind { Pair, ControlPeer, AlarmPeer };
constexpr int KIND_COUNT = 3;
const char *kind_name(Kind kind);

struct Report {
    Kind kind = Kind::Pair;
    std::string description;
    std::vector<std::string> failures;
    int hangs = 0;
    int crashes = 0;
    long lost = 0;          // bytes or events that should have arrived and did not
    int runs_on = 0;        // programs that legitimately ran on and were ended by us
    std::string context;    // how each program ended and what it wrote, for a failed scenario
    void fail(const std::string &what) { failures.push_back(what); }
};

}  // namespace soak
