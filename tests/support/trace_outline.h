// Request streams in a form a test compares as a whole: every request as
// its summary (see kvxsim::TraceRecord::summary), the ROM requests cut down
// to what the test is about.
#pragma once

#include <string>
#include <vector>

namespace kvxsim {
struct Trace;
}

namespace kvxtest {

enum class RomTraffic {
    Each,           // "R 0200+512", "W 5555+1": direction, address, length; no data
    PerController,  // one "ROM 0" for each run of controller 0's ROM requests
    Hidden,         // left out: the controller-level requests only
    // Writes in full ("W 5555 AA"), reads as where they read ("R 0200+1"),
    // each run of reads at one place once: what a run sends, whatever the
    // length of its polls.
    PollsOnce,
};

// The requests in order; a failed one ends in " EIO" or " EINVAL", as its
// summary does, which also breaks a run of ROM requests.
std::vector<std::string> outline(const kvxsim::Trace& trace, RomTraffic rom = RomTraffic::Each);

}  // namespace kvxtest
