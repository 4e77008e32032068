// The simulated kernel driver: decodes each DriverRequest written to its
// node with the decoder it shares with the kernel module (sim/request/),
// injects the scenario's faults and performs it on the modelled
// controllers. Its parts: set-up and performing (sim_driver.cpp), faults
// (driver_faults.cpp), stalls and clocks (driver_time.cpp), trace lines
// (driver_trace.cpp), counting and the summary (driver_summary.cpp).
#pragma once

#include "sim/machine/scenario.h"
#include "sim/model/flash_chip.h"
#include "sim/model/rom_file.h"
#include "sim/model/virtual_clock.h"
#include "sim/request/kvx_answer.h"
#include "sim/trace/run_summary.h"
#include "sim/trace/trace_writer.h"

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kvxsim {

// Where a driver reports to and what it takes its time from.
struct DriverSetup {
    std::string trace_path;    // empty: no trace
    std::string summary_path;  // empty: no summary
    // Real timing's clock.
    NowFunction now = monotonic_ns;
    // Datasheet timing's clock, which every request moves on; required
    // then, and it must outlive the driver.
    VirtualClock* clock = nullptr;
};

class SimDriver {
public:
    // Under real and datasheet timing every request lasts this long, as one
    // through a kernel driver and the controller's bus does on a current
    // machine: at least that on the wall clock, exactly that on the
    // simulated one. The tool polls a chip's status a number of times;
    // without it those polls would pass in no time at all.
    static constexpr std::uint64_t REAL_REQUEST_NS = 5'000;

    // Maps the ROM files (creating missing ones) and opens the trace.
    // Returns null and sets `error` on failure.
    static std::unique_ptr<SimDriver> create(const Scenario& scenario, const std::string& root,
                                             DriverSetup setup, std::string& error);
    ~SimDriver();
    // The decoder's host (host_) points at the driver: it stays where it is made.
    SimDriver(const SimDriver&) = delete;
    SimDriver& operator=(const SimDriver&) = delete;

    // One write() on the node: returns `size` when the request succeeded,
    // otherwise -1 with errno EINVAL (malformed record) or EIO (injected
    // fault). Inputs are read from and outputs written to the caller's
    // memory through the record's pointers.
    ssize_t handle_write(const void* buffer, std::size_t size);

    // Opens and closes are traced with the next request (or flush_trace()).
    void node_opened(int fd, bool overlapping);
    void node_closed(int fd);
    void flush_trace();

    // What happened so far; written to the summary file when the driver
    // goes away.
    RunSummary summary() const;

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
    void set_up_host();
    Outcome decode(const void* buffer, std::size_t size);
    bool injected(const Outcome& outcome, unsigned index) const;
    void perform(Outcome& outcome);
    std::span<const SimEvent> due_events(unsigned index);
    void stall(std::span<const SimEvent> due);
    void wait_wall_clock(std::uint64_t from, std::uint64_t duration) const;
    static std::string trace_line(unsigned index, const Outcome& outcome);
    std::uint64_t clock_ns() const;
    void write_summary() const;

    Scenario scenario_;
    std::vector<Controller> controllers_;
    // What the shared decoder and counters know of this driver.
    kvx_request_host host_{};
    std::vector<std::uint8_t> scratch_;  // a ROM write's data, decoded
    TraceWriter trace_;
    NowFunction now_ = monotonic_ns;
    VirtualClock* clock_ = nullptr;
    std::string summary_path_;
    unsigned requests_ = 0;
    std::size_t next_event_ = 0;
    std::uint64_t started_ns_ = 0;
    kvx_counters counts_{};
};

}  // namespace kvxsim
