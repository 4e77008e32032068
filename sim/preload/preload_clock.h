// Inside libkvxsim.so: the simulated clock the time calls answer from.
#pragma once

#include "sim/model/virtual_clock.h"

namespace kvxsim {

// The process's simulated clock while the sandbox is active (KVXSIM_ROOT
// set) and its scenario asks for datasheet timing; null otherwise, and the
// real clocks answer. It starts at the first clock call or node open, and
// the environment is looked at again only after kvxsim_reload().
VirtualClock* sandbox_clock();

}  // namespace kvxsim
