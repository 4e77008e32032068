// A small but valid PCI option ROM for the simulated controller, for demos
// and tests: signature, length, PCI data structure and checksum.
#pragma once

#include <cstdint>
#include <vector>

namespace kvxsim {

// `size` must be a multiple of 512 between 512 and 255 * 512; `pci_id` has
// the vendor in its low and the device in its high 16 bits.
std::vector<std::uint8_t> make_sample_rom(std::uint32_t pci_id, std::uint32_t size);

inline constexpr std::uint32_t SAMPLE_ROM_MAX_SIZE = 255 * 512;

}  // namespace kvxsim
