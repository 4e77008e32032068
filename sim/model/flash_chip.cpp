/*
 * Wraps the C chip state machine. The constructor translates the scenario's settings into the C
 * struct, and from then on each read() or write() passes on one bus cycle with its time. The
 * chip's changing state lives in that struct; this class adds the clock and keeps the fault lists
 * alive.
 */
#include "sim/model/flash_chip.h"

#include "sim/chip/kvx_chip.h"

#include <ctime>

namespace kvxsim {

// mode() casts the C value straight to Mode, so a reordering of either enum must stop the build
// here.
static_assert(static_cast<int>(FlashChip::Mode::Read) == KVX_MODE_READ);
static_assert(static_cast<int>(FlashChip::Mode::Id) == KVX_MODE_ID);
static_assert(static_cast<int>(FlashChip::Mode::ProgramData) == KVX_MODE_PROGRAM_DATA);
static_assert(static_cast<int>(FlashChip::Mode::PageLoad) == KVX_MODE_PAGE_LOAD);
static_assert(static_cast<int>(FlashChip::Mode::Busy) == KVX_MODE_BUSY);

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

FlashChip::FlashChip(const ChipModel& model, std::span<std::uint8_t> array, ChipSettings settings,
                     NowFunction now)
    : model_(model),
      settings_(std::move(settings)),
      now_(std::move(now)),
      chip_(std::make_unique<kvx_chip>()) {
    kvx_chip& c = *chip_;
    kvx_chip_init(&c, model.row, array.data());
    c.counted = settings_.timing == Timing::Counted;
    c.program_busy_reads = settings_.program_busy_reads;
    c.erase_busy_reads = settings_.erase_busy_reads;
    // Only a missing override falls back to the datasheet's time; an override of 0 counts as set.
    c.chip_erase_us = settings_.chip_erase_us.value_or(model.chip_erase_us);
    c.id = settings_.faults.id.value_or(model.id);
    const ChipFaults& faults = settings_.faults;
    // These pointers lead into settings_, not the moved-from parameter, so its lists must not
    // change while the chip lives.
    c.stuck = faults.stuck.data();
    c.stuck_count = static_cast<std::uint32_t>(faults.stuck.size());
    c.corrupt = faults.corrupt.data();
    c.corrupt_count = static_cast<std::uint32_t>(faults.corrupt.size());
    c.erase_hangs = faults.erase_hangs;
    for (const std::uint32_t address : faults.protected_sectors)
        kvx_chip_protect(&c, address);
    // Comes last, as the erase uses the duration set above and starts at the present cycle time.
    if (settings_.busy_at_start != BusyAtStart::No) {
        kvx_chip_start_erase(&c, cycle_time(), c.chip_erase_us,
                             settings_.busy_at_start == BusyAtStart::Forever);
    }
}

// Defined here because destroying the unique_ptr needs the complete kvx_chip, which the header
// only declares.
FlashChip::~FlashChip() = default;

std::uint64_t FlashChip::cycle_time() const {
    // Counted chips get 0 for each cycle, and now_ is not called.
    return settings_.timing == Timing::Counted ? 0 : now_();
}

std::uint8_t FlashChip::read(std::uint32_t address) {
    return kvx_chip_read(chip_.get(), address, cycle_time());
}

void FlashChip::write(std::uint32_t address, std::uint8_t value) {
    kvx_chip_write(chip_.get(), address, value, cycle_time());
}

void FlashChip::finish() {
    kvx_chip_finish(chip_.get());
}

FlashChip::Mode FlashChip::mode() const {
    return static_cast<Mode>(chip_->mode);
}

bool FlashChip::sector_protected(std::uint32_t address) const {
    return kvx_chip_sector_protected(chip_.get(), address);
}

}  // namespace kvxsim
