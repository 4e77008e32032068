// Inside libkvxsim.so: the simulator of this process, set up from the
// environment at first use and let go at kvxsim_reload() and at exit. Its
// simulated clock is in preload_clock.h.
#pragma once

#include "sim/machine/scenario.h"
#include "sim/machine/sim_driver.h"

namespace kvxsim {

// The scenario (KVXSIM_SCENARIO, or the default one), read at first use.
// One that cannot be read ends the program with "kvxsim: <reason>" and
// status 2: nothing sensible can be simulated then.
const Scenario& sandbox_scenario();

// The driver, created at first use with KVXSIM_TRACE and KVXSIM_SUMMARY;
// ROM files that cannot be mapped end the program the same way.
SimDriver& sandbox_driver();
// The driver if it has been created, else null.
SimDriver* existing_driver();

// Lets the driver go (its chips complete what they hold, its summary is
// written) and the scenario with it; both are set up again at next use.
void drop_driver();
// Forgets the simulated clock; it is decided again at the next clock call
// or node open.
void drop_clock();

}  // namespace kvxsim
