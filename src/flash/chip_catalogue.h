// The supported flash chips: one constant table, one row per chip. Adding a
// chip is adding a row.
#pragma once

#include <array>
#include <cstdint>
#include <span>

struct FlashChipEntry {
    std::uint16_t id;  // manufacturer code in the low byte, device code in the high byte
    const char* name;
    std::uint16_t (*read_id)(std::int32_t controller);
    bool (*program)(std::int32_t controller, std::span<const std::uint8_t> image);
};

inline constexpr std::size_t FLASH_CHIP_COUNT = 34;
extern const std::array<FlashChipEntry, FLASH_CHIP_COUNT> flash_chip_catalogue;

// Row index of the first row whose ID routine yields its ID, or -1.
int identify_flash_chip(std::int32_t controller);
