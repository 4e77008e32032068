// One flash of the 64 KiB sample image by the built kvxflash on a simulated
// controller, in a sandbox of its own: what the benchmarks measure.
#pragma once

#include <optional>
#include <string>

#include "sim/model/chip_models.h"
#include "sim/trace/run_summary.h"

namespace kvxbench {

struct FlashOutcome {
    int status = -1;  // the tool's exit status; -1 if it never ran
    std::string err;  // everything it wrote to standard error
    std::optional<kvxsim::RunSummary> summary;
    double host_seconds = 0;  // wall-clock time of the run
};

// `timing` is a scenario timing name: "datasheet", "real" or "counted".
FlashOutcome flash_sample(const kvxsim::ChipModel& chip, const std::string& timing);

}  // namespace kvxbench
