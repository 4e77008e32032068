#include "sim/preload/simulator_state.h"

#include "sim/preload/preload_clock.h"
#include "sim/preload/real_libc.h"
#include "sim/preload/redirection.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace kvxsim {
namespace {

// Plain pointers, not objects with destructors: interposed calls may
// arrive before this library's constructors and after its destructors.
Scenario* scenario_state = nullptr;
SimDriver* driver_state = nullptr;
VirtualClock* clock_state = nullptr;
bool clock_decided = false;

[[noreturn]] void broken_sandbox(const std::string& error) {
    // Nothing sensible can be simulated; say so loudly.
    std::fprintf(stderr, "kvxsim: %s\n", error.c_str());
    std::_Exit(2);
}

// The scenario, read on first use; null with `error` set if it cannot be.
const Scenario* load_scenario(std::string& error) {
    if (scenario_state != nullptr)
        return scenario_state;
    std::optional<Scenario> loaded;
    const char* path = std::getenv("KVXSIM_SCENARIO");
    if (path != nullptr && path[0] != '\0') {
        loaded = load_scenario_file(path, error);
    } else {
        loaded = default_scenario();
    }
    if (!loaded)
        return nullptr;
    scenario_state = new Scenario(std::move(*loaded));
    return scenario_state;
}

std::optional<std::int64_t> read_real_clock(clockid_t id) {
    timespec ts{};
    if (REAL(clock_gettime)(id, &ts) != 0)
        return std::nullopt;
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

const Scenario& sandbox_scenario() {
    std::string error;
    const Scenario* s = load_scenario(error);
    if (s == nullptr)
        broken_sandbox(error);
    return *s;
}

SimDriver& sandbox_driver() {
    if (driver_state != nullptr)
        return *driver_state;
    std::string error;
    const char* trace = std::getenv("KVXSIM_TRACE");
    const char* summary = std::getenv("KVXSIM_SUMMARY");
    DriverSetup setup;
    setup.trace_path = trace != nullptr ? trace : "";
    setup.summary_path = summary != nullptr ? summary : "";
    const Scenario& s = sandbox_scenario();
    setup.clock = sandbox_clock();
    driver_state = SimDriver::create(s, sandbox_root(), setup, error).release();
    if (driver_state == nullptr)
        broken_sandbox(error);
    return *driver_state;
}

SimDriver* existing_driver() {
    return driver_state;
}

void drop_driver() {
    delete driver_state;
    driver_state = nullptr;
    delete scenario_state;
    scenario_state = nullptr;
}

void drop_clock() {
    delete clock_state;
    clock_state = nullptr;
    clock_decided = false;
}

// Decided at the first clock call or node open with KVXSIM_ROOT set, and
// again after kvxsim_reload(); a tool polling a chip asks millions of
// times. A scenario that cannot be read leaves the clocks real here; the
// first node open reports it.
VirtualClock* sandbox_clock() {
    if (clock_decided)
        return clock_state;
    if (sandbox_root() == nullptr)
        return nullptr;
    clock_decided = true;
    std::string error;
    const Scenario* s = load_scenario(error);
    if (s != nullptr && s->timing == Timing::Datasheet)
        clock_state = new VirtualClock(read_real_clock);
    return clock_state;
}

}  // namespace kvxsim
