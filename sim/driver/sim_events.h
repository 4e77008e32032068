// Outside events at exact points of a simulated run: a signal sent to the
// program, or a command (a second instance, say) run to its end while the
// program waits for its driver request. Triggered by the request count,
// never by a clock, so a test sees the same run every time.
#pragma once

#include "sim/driver/scenario.h"

#include <string>

namespace kvxsim {

// The number of a signal named as in "SIGINT" (or "INT"); 0 if unknown.
int signal_number(const std::string& name);

// Carries out the events of `request`, in the scenario's order.
void fire_events(const std::vector<SimEvent>& events, unsigned request);

}  // namespace kvxsim
