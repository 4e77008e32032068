// The simulated kernel driver: decodes each DriverRequest written to its
// node, validates it as strictly as a careful driver would, injects the
// scenario's faults and performs it on the modelled controllers.
#pragma once

#include "flash_chip.h"
#include "rom_file.h"
#include "scenario.h"
#include "trace_writer.h"

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kvxsim {

class SimDriver {
public:
    // Under real timing every request lasts at least this long, as one
    // through a kernel driver and the controller's bus does. The tool polls
    // a chip's status a fixed number of times; without it those polls would
    // run out long before a real erase time had passed.
    static constexpr std::uint64_t REAL_REQUEST_NS = 5'000;

    // Maps the ROM files (creating missing ones) and opens the trace when
    // `trace_path` is not empty. Returns null and sets `error` on failure.
    static std::unique_ptr<SimDriver> create(const Scenario& scenario, const std::string& root,
                                             const std::string& trace_path, std::string& error,
                                             NowFunction now = monotonic_ns);
    ~SimDriver();

    // One write() on the node: returns `size` when the request succeeded,
    // otherwise -1 with errno EINVAL (malformed record) or EIO (injected
    // fault). Inputs are read from and outputs written to the caller's
    // memory through the record's pointers.
    ssize_t handle_write(const void* buffer, std::size_t size);

    // Opens and closes are traced with the next request (or flush_trace()).
    void node_opened(int fd, bool overlapping);
    void node_closed(int fd);
    void flush_trace();

    const Scenario& scenario() const { return scenario_; }
    FlashChip& chip(std::size_t controller) { return *controllers_[controller].chip; }
    std::size_t controller_count() const { return controllers_.size(); }

private:
    struct Controller {
        RomFile rom;
        std::unique_ptr<FlashChip> chip;
    };
    struct Outcome;

    SimDriver() = default;
    Outcome decode(const void* buffer, std::size_t size);
    bool injected(const Outcome& outcome, unsigned index) const;
    void perform(Outcome& outcome);
    static std::string trace_line(unsigned index, const Outcome& outcome);

    Scenario scenario_;
    std::vector<Controller> controllers_;
    TraceWriter trace_;
    NowFunction now_ = monotonic_ns;
    unsigned requests_ = 0;
};

}  // namespace kvxsim
