#include "sim/model/flash_chip.h"

#include <algorithm>
#include <ctime>

namespace kvxsim {

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

FlashChip::FlashChip(const ChipModel& model, std::span<std::uint8_t> array, ChipSettings settings,
                     NowFunction now)
    : model_(model), array_(array), settings_(std::move(settings)), now_(std::move(now)) {
    if (settings_.busy_at_start != BusyAtStart::No) {
        start_erase(timed() ? now_() : 0, settings_.busy_at_start == BusyAtStart::Forever);
        busy_.inherited = true;
    }
}

bool FlashChip::sector_protected(std::uint32_t address) const {
    if (model_.family != ProgramFamily::AmdByte)
        return false;
    std::uint32_t start = 0;
    for (std::uint32_t size : model_.sectors) {
        if (address >= start && address - start < size) {
            return std::any_of(settings_.faults.protected_sectors.begin(),
                               settings_.faults.protected_sectors.end(),
                               [&](std::uint32_t p) { return p >= start && p - start < size; });
        }
        start += size;
    }
    return false;
}

// Real chips run their timers on their own; in the timed modes we catch up
// with the clock at every bus cycle.
void FlashChip::settle() {
    if (!timed())
        return;
    const std::uint64_t now = now_();
    if (mode_ == Mode::PageLoad && page_loaded_.any()) {
        const std::uint64_t load_end = last_load_time_ + std::uint64_t{model_.byte_load_us} * 1000u;
        if (now >= load_end)
            commit_page(load_end);
    }
    if (mode_ == Mode::Busy && !busy_.forever && now >= busy_.deadline)
        complete_busy();
}

std::uint8_t FlashChip::read(std::uint32_t address) {
    address %= model_.size;
    settle();
    // Reading ends a page load: the chip starts its write cycle.
    if (mode_ == Mode::PageLoad)
        commit_page(timed() ? now_() : 0);
    if (mode_ == Mode::Busy) {
        if (timed() || busy_.forever)
            return busy_status();
        if (busy_.reads_left > 0) {
            --busy_.reads_left;
            return busy_status();
        }
        complete_busy();
    }
    if (mode_ == Mode::Id)
        return id_byte(address);
    return array_[address];
}

void FlashChip::write(std::uint32_t address, std::uint8_t value) {
    address %= model_.size;
    settle();
    if (mode_ == Mode::Busy) {
        // A busy chip ignores the bus. With counted busy time, a write means
        // the driver has moved on and the operation's time has passed.
        if (timed() || busy_.forever || busy_.inherited)
            return;
        complete_busy();
    }
    switch (mode_) {
    case Mode::PageLoad:
        load_page_byte(address, value);
        return;
    case Mode::ProgramData:
        start_busy(Operation::Program, now_(), model_.program_us, settings_.program_busy_reads,
                   is_stuck(address), static_cast<std::uint8_t>(~value & 0x80));
        busy_.address = address;
        busy_.value = value;
        return;
    default:
        command_cycle(address, value);
        return;
    }
}

void FlashChip::finish() {
    if (mode_ == Mode::PageLoad)
        commit_page(0);
    if (mode_ == Mode::Busy && !busy_.forever)
        complete_busy();
}

bool FlashChip::is_command(std::uint32_t address, std::uint16_t command_address) const {
    // AMD-command parts decode only A10..A0 during command cycles, so they
    // also accept 5555/2AAA; the others decode A14..A0.
    const std::uint32_t mask = model_.protocol == IdProtocol::Amd ? 0x7FF : 0x7FFF;
    return (address & mask) == command_address;
}

void FlashChip::reset() {
    cycle_ = 0;
    id_mode_ = false;
    mode_ = Mode::Read;
}

void FlashChip::command_cycle(std::uint32_t address, std::uint8_t value) {
    const bool amd = model_.protocol == IdProtocol::Amd;
    const std::uint16_t first = amd ? 0x555 : 0x5555;
    const std::uint16_t second = amd ? 0x2AA : 0x2AAA;
    const bool at_first = is_command(address, first);
    const bool at_second = is_command(address, second);
    switch (cycle_) {
    case 0:
    case 3:
        if (at_first && value == 0xAA) {
            ++cycle_;
            return;
        }
        break;
    case 1:
    case 4:
        if (at_second && value == 0x55) {
            ++cycle_;
            return;
        }
        break;
    default:
        if (at_first) {
            sequence_complete(value);
            return;
        }
        break;
    }
    // Anything that does not continue a valid sequence (a single F0, a
    // stray data write) returns the chip to reading its array. Software data
    // protection: such a write never changes the array.
    reset();
}

void FlashChip::sequence_complete(std::uint8_t value) {
    const int cycle = cycle_;
    cycle_ = 0;
    if (cycle == 2) {
        switch (value) {
        case 0x90:
            // The six-cycle parts have no three-cycle ID entry.
            if (model_.protocol == IdProtocol::Winbond)
                break;
            id_mode_ = true;
            mode_ = Mode::Id;
            return;
        case 0x80:
            cycle_ = 3;
            return;
        case 0xA0:
            if (id_mode_)
                return;  // ID mode must be left first
            if (model_.family == ProgramFamily::Page) {
                mode_ = Mode::PageLoad;
                page_loaded_.reset();
            } else {
                mode_ = Mode::ProgramData;
            }
            return;
        default:
            break;  // F0 and unknown commands: back to read mode
        }
    } else if (cycle == 5) {
        if (value == 0x10 && !id_mode_) {
            start_erase(now_(), settings_.faults.erase_hangs);
            return;
        }
        if (value == 0x60 && model_.protocol == IdProtocol::Winbond) {
            id_mode_ = true;
            mode_ = Mode::Id;
            return;
        }
        if (value == 0x10)
            return;  // erase ignored in ID mode
    }
    reset();
}

void FlashChip::load_page_byte(std::uint32_t address, std::uint8_t value) {
    const std::uint32_t page = model_.page_size;
    if (page_loaded_.none())
        page_base_ = address - address % page;
    if (address < page_base_ || address - page_base_ >= page) {
        // Only one page per write cycle: a write elsewhere ends the load and
        // finds the chip busy with the page just loaded.
        commit_page(timed() ? now_() : 0);
        if (!timed() && !busy_.forever) {
            complete_busy();
            command_cycle(address, value);
        }
        return;
    }
    page_data_[address - page_base_] = value;
    page_loaded_.set(address - page_base_);
    last_loaded_ = value;
    if (timed())
        last_load_time_ = now_();
}

void FlashChip::commit_page(std::uint64_t start) {
    if (page_loaded_.none()) {
        mode_ = Mode::Read;
        return;
    }
    bool stuck = false;
    for (std::uint32_t i = 0; i < model_.page_size; ++i)
        stuck = stuck || is_stuck(page_base_ + i);
    // Data polling during a page write reports the last byte loaded.
    start_busy(Operation::Page, start, model_.page_write_us, settings_.program_busy_reads, stuck,
               static_cast<std::uint8_t>(~last_loaded_ & 0x80));
}

std::uint32_t FlashChip::chip_erase_us() const {
    return settings_.chip_erase_us.value_or(model_.chip_erase_us);
}

void FlashChip::start_erase(std::uint64_t start, bool forever) {
    start_busy(Operation::Erase, start, chip_erase_us(), settings_.erase_busy_reads, forever, 0x00);
}

void FlashChip::start_busy(Operation operation, std::uint64_t start, std::uint32_t duration_us,
                           std::uint32_t busy_reads, bool forever, std::uint8_t dq7) {
    busy_ = Busy{};
    busy_.operation = operation;
    busy_.forever = forever;
    busy_.reads_left = busy_reads;
    busy_.deadline = start + std::uint64_t{duration_us} * 1000u;
    busy_.dq7 = dq7;
    mode_ = Mode::Busy;
}

void FlashChip::complete_busy() {
    switch (busy_.operation) {
    case Operation::Program:
        if (!sector_protected(busy_.address)) {
            // Programming only ever clears bits.
            const std::uint8_t old = array_[busy_.address];
            array_[busy_.address] = stored_value(busy_.address, old & busy_.value);
        }
        break;
    case Operation::Page:
        // The write cycle replaces the whole page; bytes not loaded
        // come out erased.
        for (std::uint32_t i = 0; i < model_.page_size; ++i) {
            const std::uint32_t address = page_base_ + i;
            array_[address] = page_loaded_[i] ? stored_value(address, page_data_[i]) : 0xFF;
        }
        page_loaded_.reset();
        break;
    case Operation::Erase:
        for (std::uint32_t address = 0; address < model_.size; ++address) {
            if (!sector_protected(address))
                array_[address] = 0xFF;
        }
        break;
    }
    reset();
}

std::uint8_t FlashChip::busy_status() {
    // DQ7: complement of the data being written (0 during erase);
    // DQ6 toggles at every status read.
    toggle_ ^= 0x40;
    return static_cast<std::uint8_t>(busy_.dq7 | toggle_);
}

std::uint8_t FlashChip::id_byte(std::uint32_t address) const {
    const std::uint16_t id = settings_.faults.id.value_or(model_.id);
    const auto manufacturer = static_cast<std::uint8_t>(id & 0xFF);
    const auto device = static_cast<std::uint8_t>(id >> 8);
    if (model_.protocol == IdProtocol::Amd) {
        // Autoselect decodes A0, A1 and A6; the sector address selects
        // whose protection state appears at offset 2.
        switch (address & 0x43) {
        case 0:
            return manufacturer;
        case 1:
            return device;
        case 2:
            return sector_protected(address) ? 0x01 : 0x00;
        default:
            return 0x00;
        }
    }
    // The software-ID parts decode only A0 in ID mode.
    return (address & 1) ? device : manufacturer;
}

bool FlashChip::is_stuck(std::uint32_t address) const {
    const auto& stuck = settings_.faults.stuck;
    return std::find(stuck.begin(), stuck.end(), address) != stuck.end();
}

std::uint8_t FlashChip::stored_value(std::uint32_t address, std::uint8_t value) const {
    const auto& corrupt = settings_.faults.corrupt;
    if (std::find(corrupt.begin(), corrupt.end(), address) != corrupt.end()) {
        return static_cast<std::uint8_t>(value ^ 0x01);
    }
    return value;
}

}  // namespace kvxsim
