// The launcher's commands: writing a sample option ROM and running a
// program under the simulator. They read their options with
// launcher_options.h, which needs nothing of them.
#pragma once

namespace kvxsim::launcher {

// kvxsim sample-rom [--pci-id VVVV:DDDD] [--size BYTES] OUT
int sample_rom(int argc, char** argv);

// kvxsim [options] -- COMMAND [ARGS...]: the command's exit status; a
// command ended by a signal ends the launcher by the same signal.
int run(int argc, char** argv);

}  // namespace kvxsim::launcher
