// Outside events at exact points of a simulated run: a signal sent to the
// program, a command (a second instance, say) run to its end while the
// program waits for its driver request, or a stall of the program before a
// request. Triggered by the request count,
// never by a clock, so a test sees the same run every time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kvxsim {

// Something the simulated driver does to or for the program at a given
// request (a stall before handling it, anything else after): how tests make
// an outside event (a signal, a second program started meanwhile) happen at
// an exact point of a run.
struct SimEvent {
    std::uint32_t request = 0;     // 1-based, counted per process like fail_request
    int signal = 0;                // sent to the program itself, when not 0
    std::vector<std::string> run;  // a command run to its end, when not empty
    // For `run`: variables set (a value) or removed (none) in its environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    // When not 0: the program is held up this long before the request is
    // handled, as a machine stalls a process (timed modes only).
    std::uint32_t stall_us = 0;
};

// The number of a signal named as in "SIGINT" (or "INT"); 0 if unknown.
int signal_number(const std::string& name);

// Sends the signals and runs the commands among `due`, one request's
// events, in the scenario's order; the stalls are the driver's.
void fire_events(std::span<const SimEvent> due);

}  // namespace kvxsim
