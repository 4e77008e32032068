// The launcher's commands: listing the chips, writing a sample option ROM,
// and running a program under the simulator.
#pragma once

#include <cstdio>

namespace kvxsim::launcher {

// One line per chip of the catalogue: "0xIIII name protocol method".
void list_chips(std::FILE* out, const char* indent);

// kvxsim sample-rom [--pci-id VVVV:DDDD] [--size BYTES] OUT
int sample_rom(int argc, char** argv);

// kvxsim [options] -- COMMAND [ARGS...]: the command's exit status.
int run(int argc, char** argv);

}  // namespace kvxsim::launcher
