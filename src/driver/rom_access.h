// Byte-level access to a controller's flash ROM window: the one seam through
// which the flash engine reaches the chip. Every call is one or more driver
// requests; nothing is cached or batched.
#pragma once

#include <cstdint>
#include <span>

#include "report/flash_status.h"

// ROM reads and writes of this process that failed, each with its message:
// lets a caller tell which of the messages it received came from the ROM.
std::uint32_t rom_failed_requests();

FlashStatus rom_read(std::int32_t controller, std::uint32_t address,
                     std::span<std::uint8_t> buffer);
FlashStatus rom_write(std::int32_t controller, std::uint32_t address,
                      std::span<const std::uint8_t> data);

std::uint8_t rom_read_byte(std::int32_t controller, std::uint32_t address);
std::uint16_t rom_read_word(std::int32_t controller, std::uint32_t address);
FlashStatus rom_write_byte(std::int32_t controller, std::uint32_t address, std::uint8_t value);
bool rom_write_block(std::int32_t controller, std::uint32_t address,
                     std::span<const std::uint8_t> data);
bool rom_compare_block(std::int32_t controller, std::uint32_t address,
                       std::span<const std::uint8_t> data);
