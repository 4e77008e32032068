// Option ROM contents for the tests that read what a ROM holds: an image
// as an update writes it, and a ROM of two chained images.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvxtest {

// Makes the bytes of the x86 image at `from` (its header's length) sum to
// 0 by its last byte, as the tool corrects an image before writing it.
void fix_checksum(std::vector<std::uint8_t>& image, std::size_t from = 0);

// The image as an update writes it: zero fill to the 64 KiB image size,
// checksum fixed.
std::vector<std::uint8_t> as_flashed(std::vector<std::uint8_t> image);

// An x86 image of 32 KiB not marked last, then a 16 KiB EFI image
// (revision 0x0102, marked last), both for the simulated controller.
std::vector<std::uint8_t> x86_and_efi_images();

}  // namespace kvxtest
