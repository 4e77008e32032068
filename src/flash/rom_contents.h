// What a ROM's bytes hold: the option ROM images chained by their PCI data
// structures, and where the erased rest begins. The bytes come from a chip
// whose content nobody vouches for, so every pointer and length is checked
// against the bytes there are before it is followed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The code types of the PCI data structure that have names.
inline constexpr std::uint8_t CODE_TYPE_X86 = 0;
inline constexpr std::uint8_t CODE_TYPE_OPEN_FIRMWARE = 1;
inline constexpr std::uint8_t CODE_TYPE_EFI = 3;

enum class ImageChecksum {
    NOT_X86,  // only x86 code is summed
    RIGHT,    // the bytes of the header's length sum to 0
    WRONG,
    NO_LENGTH  // the header's length is 0 or runs past the image
};

struct RomImage {
    std::uint32_t offset = 0;
    std::uint8_t code_type = 0;
    std::uint32_t length = 0;  // the PCI data structure's image length, in bytes
    std::uint16_t vendor = 0;
    std::uint16_t device = 0;
    std::uint16_t revision = 0;
    bool last = false;  // bit 7 of the indicator
    ImageChecksum checksum = ImageChecksum::NOT_X86;
};

// Why the chain of images ended before an image marked last.
enum class ChainEnd {
    LAST_IMAGE,    // an image marked last, or no option ROM at all
    NO_SIGNATURE,  // no 55 AA where the next image should begin
    NO_PCI_DATA,   // the pointer leads past the ROM, or to no "PCIR"
    ZERO_LENGTH,   // an image length of 0
    PAST_THE_END,  // an image length running past the ROM
};

struct RomContents {
    bool option_rom = false;  // an image begins at offset 0
    std::vector<RomImage> images;
    ChainEnd end = ChainEnd::LAST_IMAGE;
    std::uint32_t end_offset = 0;  // where the chain ended, for an early end
    std::uint32_t images_end = 0;  // the bytes the images cover: [0, images_end)
    // From here to the end every byte is 0xFF, none of it inside an image.
    std::optional<std::uint32_t> erased_from;
};

RomContents read_rom_contents(std::span<const std::uint8_t> rom);
