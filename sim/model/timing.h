// What a chip's busy time is measured in, chosen by the scenario (or the
// launcher's --timing) and named the same way in the summary.
#pragma once

#include <optional>
#include <string_view>

namespace kvxsim {

enum class Timing {
    Counted,    // busy for a fixed number of status reads: deterministic tests
    Real,       // busy for the datasheet time on the wall clock: realistic demos
    Datasheet,  // busy for the datasheet time on a simulated clock: the real
                // chips' behaviour, deterministic and without waiting
};

// "counted", "real" or "datasheet".
std::string_view timing_name(Timing timing);
// The timing of one of those names; nothing for any other text.
std::optional<Timing> parse_timing(std::string_view name);

}  // namespace kvxsim
