// The catalogue's chips as the launcher lists them: for --list-chips, and
// after an unknown --chip, so that the user sees the names to choose from.
#pragma once

#include <cstdio>

namespace kvxsim::launcher {

// One line per chip of the catalogue: "0xIIII name protocol method".
void list_chips(std::FILE* out, const char* indent);

}  // namespace kvxsim::launcher
