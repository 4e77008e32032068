/*
 * Maps timing modes to their names and back. Parsing compares against the naming function's own
 * results, so the spellings exist only in its switch.
 */
#include "sim/model/timing.h"

#include <array>

namespace kvxsim {
namespace {

// A mode left out here would still print its name, but parsing that name would find nothing.
constexpr std::array<Timing, 3> TIMINGS{Timing::Counted, Timing::Real, Timing::Datasheet};

}  // namespace

std::string_view timing_name(Timing timing) {
    switch (timing) {
    case Timing::Counted:
        return "counted";
    case Timing::Real:
        return "real";
    case Timing::Datasheet:
        return "datasheet";
    }
    return "?";
}

std::optional<Timing> parse_timing(std::string_view name) {
    for (const Timing timing : TIMINGS) {
        if (timing_name(timing) == name)
            return timing;
    }
    return std::nullopt;
}

}  // namespace kvxsim
