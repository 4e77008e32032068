// Checksum, identify, program and verify one controller's chip from the
// image held in the update state.
#pragma once

#include <cstdint>
#include <span>

void fix_rom_checksum(std::span<std::uint8_t> image);
bool run_chip_update(std::int32_t controller);
bool verify_rom(std::int32_t controller, std::span<const std::uint8_t> image);
