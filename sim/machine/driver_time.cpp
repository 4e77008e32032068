// The simulated driver's time: the scenario's events and the stalls they
// bring, and the clock the chips and the summary run on.
#include "sim/machine/sim_driver.h"

namespace kvxsim {

// The events of request `index`. Requests only count up, so a cursor over
// the events sorted by request finds them without a search: a sweep plans
// thousands of stalls over millions of requests.
std::span<const SimEvent> SimDriver::due_events(unsigned index) {
    const std::vector<SimEvent>& events = scenario_.events;
    while (next_event_ < events.size() && events[next_event_].request < index)
        ++next_event_;
    std::size_t end = next_event_;
    while (end < events.size() && events[end].request == index)
        ++end;
    return std::span(events).subspan(next_event_, end - next_event_);
}

// A stalled program sends nothing for a while, and the chips' clocks run on
// meanwhile: the simulated clock moves on, or the wall clock is waited out.
// Counted timing has no clock, so a stall changes nothing there.
void SimDriver::stall(std::span<const SimEvent> due) {
    for (const SimEvent& event : due) {
        if (event.stall_us == 0)
            continue;
        const std::uint64_t duration = std::uint64_t{event.stall_us} * 1000u;
        if (clock_ != nullptr)
            clock_->advance(duration);
        else if (scenario_.timing == Timing::Real)
            wait_wall_clock(now_(), duration);
    }
}

void SimDriver::wait_wall_clock(std::uint64_t from, std::uint64_t duration) const {
    while (now_() - from < duration) {
        // Microseconds: a sleep would overshoot them many times.
    }
}

// Counted timing has no time to tell; its runs are not slowed by reading
// the wall clock at every write.
std::uint64_t SimDriver::clock_ns() const {
    return scenario_.timing == Timing::Counted ? 0 : now_();
}

}  // namespace kvxsim
