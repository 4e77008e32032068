// Simulated time for the datasheet timing mode. The chips' busy times are
// datasheet times, but nobody waits for them: every driver request moves
// this clock on by the time a request takes on real hardware, and the
// program's sleeps move it on by the time asked for, at once. A flash that
// takes minutes on hardware then costs only the CPU time of its requests,
// and runs the same, to the nanosecond, every time.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>

namespace kvxsim {

class VirtualClock {
public:
    // Reads one of the system's clocks in nanoseconds; nothing when the
    // system has no such clock.
    using RealReader = std::optional<std::int64_t> (*)(clockid_t id);

    // Every clock starts from its real reading at this moment, so absolute
    // values (the date, the uptime) stay plausible.
    explicit VirtualClock(RealReader read_real);

    // Time simulated since the start.
    std::uint64_t elapsed_ns() const { return elapsed_; }
    void advance(std::uint64_t ns) { elapsed_ += ns; }

    // The reading of `id`: its start value plus the time simulated since.
    // Nothing for an id that is not one of the system's fixed clocks, or one
    // this system cannot read: those are the real clock's business.
    std::optional<std::int64_t> now(clockid_t id) const;
    // CLOCK_MONOTONIC, the chips' time base, read at every bus cycle.
    std::uint64_t monotonic_ns() const { return monotonic_start_ + elapsed_; }

    // Whether a sleep on `id` is simulated; the kernel answers for the
    // others (it refuses to sleep on a thread's CPU time, for one).
    bool can_sleep_on(clockid_t id) const;
    // Sleeps: the clock moves on to the end of the sleep at once. A
    // deadline already passed leaves the clock where it is.
    void sleep_for(std::uint64_t ns) { advance(ns); }
    void sleep_until(clockid_t id, std::int64_t deadline_ns);

private:
    // CLOCK_REALTIME (0) to CLOCK_TAI (11): the ids the kernel defines.
    static constexpr int FIXED_CLOCKS = 12;

    std::array<std::optional<std::int64_t>, FIXED_CLOCKS> start_{};
    std::uint64_t monotonic_start_ = 0;
    std::uint64_t elapsed_ = 0;
};

}  // namespace kvxsim
