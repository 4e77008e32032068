// The fixed fields of a PCI option ROM's header, read by the image's loader,
// the checksum fix and the reader of what a ROM holds alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

inline constexpr std::uint16_t OPTION_ROM_SIGNATURE = 0xAA55;  // bytes 0x55, 0xAA
inline constexpr std::size_t ROM_LENGTH_OFFSET = 2;            // one byte, in units below
inline constexpr std::uint32_t ROM_LENGTH_UNIT = 512;
inline constexpr std::uint32_t PCI_DATA_POINTER_OFFSET = 0x18;  // 16 bits, little-endian

// The ROM length the header declares, in bytes; 0 when it declares none
// (or the bytes are too few to hold the length byte).
inline std::uint32_t declared_rom_length(std::span<const std::uint8_t> image) {
    return image.size() > ROM_LENGTH_OFFSET ? image[ROM_LENGTH_OFFSET] * ROM_LENGTH_UNIT : 0;
}

// The sum modulo 256 of the bytes the declared length covers, which a good
// ROM brings to 0; none when the length is 0 or runs past the bytes given.
inline std::optional<std::uint8_t> declared_length_sum(std::span<const std::uint8_t> image) {
    const std::uint32_t length = declared_rom_length(image);
    if (length == 0 || length > image.size()) {
        return std::nullopt;
    }
    std::uint8_t sum = 0;
    for (const std::uint8_t byte : image.first(length)) {
        sum = static_cast<std::uint8_t>(sum + byte);
    }
    return sum;
}
