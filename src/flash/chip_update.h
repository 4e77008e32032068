// Checksum, identify, program and verify one controller's chip from the
// image held in the update state.
#pragma once

#include <cstdint>
#include <span>

struct FlashChipEntry;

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
bool run_chip_update(std::int32_t controller);
// Reads the ROM back byte by byte against the image; the first byte that
// differs, or that cannot be read, ends it with FLASH_ERR_VERIFY and its
// address in `failed_offset`.
bool verify_rom(std::int32_t controller, std::span<const std::uint8_t> image);
