// Outside events at exact points of a simulated run: a signal sent to the
// program (or to its process group, or to the parent that runs it), a
// command (a second instance, say) run to its end while the program waits
// for its driver request, or a stall of the program before a request.
// Triggered by the request count, never by a clock, so a test sees the same
// run every time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kvxsim {

// Who a signal event reaches.
enum class SignalTarget {
    Program,  // the program alone
    // Its whole process group, as a terminal's Ctrl-C reaches a job: a
    // launcher that runs the program gets it too, from the program.
    Group,
    // Its parent alone (the launcher that runs it), sent from a process of
    // its own as `kill PID` from another terminal would be, so that the
    // parent can tell it from one the program sent. The program then waits
    // until its parent has passed the signal on (or has ended), so that the
    // signal acts at this request.
    Parent,
};

// Something the simulated driver does to or for the program at a given
// request (a stall before handling it, anything else after): how tests make
// an outside event (a signal, a second program started meanwhile) happen at
// an exact point of a run.
struct SimEvent {
    std::uint32_t request = 0;  // 1-based, counted per process like fail_request
    int signal = 0;             // sent to `to`, when not 0
    SignalTarget to = SignalTarget::Program;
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
