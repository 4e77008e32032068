// Lays out a sandbox directory for a scenario: what the preload library
// shows the program in place of /etc/kvxcfg and /proc/scsi, plus the ROM
// files of the controllers.
#pragma once

#include "sim/machine/scenario.h"

#include <string>

namespace kvxsim {

// Creates, below `root` (which must exist):
//   etc/kvxcfg                   the configured text, when there is one
//   proc/scsi/<dir>/<entry>      empty files, one per driver node
//   rom/<index>.bin              each ROM file not named by the scenario
// ROM files that exist already keep their content (shorter ones are padded
// to the chip's size). Returns false with `error` set on failure.
bool prepare_sandbox(const std::string& root, const Scenario& scenario, std::string& error);

}  // namespace kvxsim
