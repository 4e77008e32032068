/*
 * Keeps one start reading per clock and a single elapsed count shared by them all, so a sleep on
 * one clock moves every other by the same amount.
 */
#include "sim/model/virtual_clock.h"

namespace kvxsim {

VirtualClock::VirtualClock(RealReader read_real) {
    for (int id = 0; id < FIXED_CLOCKS; ++id)
        start_[static_cast<std::size_t>(id)] = read_real(static_cast<clockid_t>(id));
    // Without a monotonic reading the chips' time base starts at 0, while now() still reports that
    // clock as unreadable.
    monotonic_start_ = static_cast<std::uint64_t>(start_[CLOCK_MONOTONIC].value_or(0));
}

std::optional<std::int64_t> VirtualClock::now(clockid_t id) const {
    if (id < 0 || id >= FIXED_CLOCKS)
        return std::nullopt;
    const std::optional<std::int64_t>& start = start_[static_cast<std::size_t>(id)];
    if (!start)
        return std::nullopt;
    return *start + static_cast<std::int64_t>(elapsed_);
}

bool VirtualClock::can_sleep_on(clockid_t id) const {
    // Other ids, such as CLOCK_MONOTONIC_RAW, may have a reading in now() and are still refused
    // here.
    switch (id) {
    case CLOCK_REALTIME:
    case CLOCK_MONOTONIC:
    case CLOCK_BOOTTIME:
    case CLOCK_TAI:
    case CLOCK_PROCESS_CPUTIME_ID:
        return now(id).has_value();
    default:
        return false;
    }
}

void VirtualClock::sleep_until(clockid_t id, std::int64_t deadline_ns) {
    const std::optional<std::int64_t> current = now(id);
    // At 1000 with a deadline of 1500, the clock advances by 500. A passed deadline would give a
    // negative difference, which the cast would turn into a huge step.
    if (current && deadline_ns > *current)
        advance(static_cast<std::uint64_t>(deadline_ns - *current));
}

}  // namespace kvxsim
