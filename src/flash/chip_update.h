// Checksum, identify, program and verify one controller's chip from the
// image held in the update state.
#pragma once

#include <cstdint>
#include <span>

#include "flash/chip_catalogue.h"

void fix_rom_checksum(std::span<std::uint8_t> image);

// An image's size against the identified chip's, where it was compared.
struct SizeComparison {
    std::uint32_t image = 0;
    std::uint32_t chip = 0;
    bool too_large() const { return image > chip; }
};

// An image larger than the chip's array cannot be written; the chip must be
// left untouched rather than erased and found too small.
bool chip_holds_image(const FlashChipEntry& chip, std::uint32_t image_size);
// What identification found of a controller's chip.
struct ChipIdentity {
    int row = -1;             // catalogue row, -1 when none answered
    bool still_busy = false;  // busy, and not finished within the wait
    IdAnswers answers;        // what the last pass over the rows read
};

// Every row in order. When none answers, the two reads of the busy check
// and, for a busy chip, the wait; then, unless the chip never finished,
// every row once more: a chip that was still finishing what a stopped run
// had started while the first pass asked it answers the second.
ChipIdentity identify_chip(std::int32_t controller);

// What the last run_chip_update identified (row -1 before it and when
// none answered), for the run's account of each controller.
extern ChipIdentity last_chip_found;

bool run_chip_update(std::int32_t controller);
// Reads the ROM back byte by byte against the image; the first byte that
// differs, or that cannot be read, ends it with FLASH_ERR_VERIFY and its
// address in `failed_offset`.
bool verify_rom(std::int32_t controller, std::span<const std::uint8_t> image);
