// One flash chip on the controller's ROM bus, for the simulator's driver:
// the C state machine both simulator hosts run (sim/chip/kvx_chip.h), set
// up from the scenario's settings and fed the driver's clock. Every ROM
// byte the driver moves is one bus cycle here.
#pragma once

#include "sim/model/chip_models.h"
#include "sim/model/chip_settings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

struct kvx_chip;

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
    ~FlashChip();
    // The C chip points into the settings' fault lists.
    FlashChip(const FlashChip&) = delete;
    FlashChip& operator=(const FlashChip&) = delete;

    std::uint8_t read(std::uint32_t address);
    void write(std::uint32_t address, std::uint8_t value);

    // Completes a page load still waiting for its next bus cycle, as the
    // chip's load timer would, and an operation under way; called when the
    // driver goes away.
    void finish();

    // In the C chip's order (enum kvx_chip_mode).
    enum class Mode { Read, Id, ProgramData, PageLoad, Busy };
    Mode mode() const;
    const ChipModel& model() const { return model_; }
    bool sector_protected(std::uint32_t address) const;

private:
    // The bus cycle's time; counted timing has no clock.
    std::uint64_t cycle_time() const;

    const ChipModel& model_;
    ChipSettings settings_;
    NowFunction now_;
    std::unique_ptr<kvx_chip> chip_;
};

}  // namespace kvxsim
