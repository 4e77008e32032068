// One flash chip on the controller's ROM bus: a command state machine over
// its array, behaving as the chip's datasheet describes. Every ROM byte the
// driver moves is one bus cycle here.
#pragma once

#include "sim/model/chip_models.h"
#include "sim/model/chip_settings.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <span>

namespace kvxsim {

// Monotonic time in nanoseconds: the wall clock under real timing, the
// simulated clock under datasheet timing, and a test's own in its tests.
using NowFunction = std::function<std::uint64_t()>;
std::uint64_t monotonic_ns();

class FlashChip {
public:
    // `array` is the chip's storage (the memory-mapped ROM file); it must
    // hold model.size bytes and outlive the chip. A chip busy at start
    // begins its erase now, at now().
    FlashChip(const ChipModel& model, std::span<std::uint8_t> array, ChipSettings settings,
              NowFunction now = monotonic_ns);

    std::uint8_t read(std::uint32_t address);
    void write(std::uint32_t address, std::uint8_t value);

    // Completes a page load still waiting for its next bus cycle, as the
    // chip's load timer would; called when the driver goes away.
    void finish();

    enum class Mode { Read, Id, ProgramData, PageLoad, Busy };
    Mode mode() const { return mode_; }
    const ChipModel& model() const { return model_; }
    bool sector_protected(std::uint32_t address) const;

private:
    enum class Operation { Program, Page, Erase };
    struct Busy {
        Operation operation = Operation::Program;
        bool forever = false;
        // An erase under way before the driver started: no write of this
        // run can have moved on from it, so none ends it, even counted.
        bool inherited = false;
        std::uint32_t reads_left = 0;
        std::uint64_t deadline = 0;
        std::uint8_t dq7 = 0;  // bit 7 of the status while busy
        std::uint32_t address = 0;
        std::uint8_t value = 0;
    };

    // Busy times follow a clock (real or simulated), not status reads.
    bool timed() const { return settings_.timing != Timing::Counted; }
    std::uint32_t chip_erase_us() const;
    void start_erase(std::uint64_t start, bool forever);
    void settle();
    void command_cycle(std::uint32_t address, std::uint8_t value);
    void sequence_complete(std::uint8_t value);
    void reset();
    bool is_command(std::uint32_t address, std::uint16_t command_address) const;
    void load_page_byte(std::uint32_t address, std::uint8_t value);
    void commit_page(std::uint64_t start);
    void start_busy(Operation operation, std::uint64_t start, std::uint32_t duration_us,
                    std::uint32_t busy_reads, bool forever, std::uint8_t dq7);
    void complete_busy();
    std::uint8_t busy_status();
    std::uint8_t id_byte(std::uint32_t address) const;
    bool is_stuck(std::uint32_t address) const;
    std::uint8_t stored_value(std::uint32_t address, std::uint8_t value) const;

    const ChipModel& model_;
    std::span<std::uint8_t> array_;
    ChipSettings settings_;
    NowFunction now_;

    Mode mode_ = Mode::Read;
    bool id_mode_ = false;  // the mode to return to after a sequence
    int cycle_ = 0;         // position inside a command sequence
    Busy busy_;
    std::uint8_t toggle_ = 0;

    // Page load buffer.
    std::uint32_t page_base_ = 0;
    std::array<std::uint8_t, 512> page_data_{};
    std::bitset<512> page_loaded_;
    std::uint8_t last_loaded_ = 0;
    std::uint64_t last_load_time_ = 0;
};

}  // namespace kvxsim
