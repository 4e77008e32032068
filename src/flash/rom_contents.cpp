#include "flash/rom_contents.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "flash/option_rom.h"

namespace {

// The PCI data structure's fields, from its start.
constexpr std::uint32_t PCI_VENDOR = 4;
constexpr std::uint32_t PCI_DEVICE = 6;
constexpr std::uint32_t PCI_IMAGE_LENGTH = 0x10;
constexpr std::uint32_t PCI_REVISION = 0x12;
constexpr std::uint32_t PCI_CODE_TYPE = 0x14;
constexpr std::uint32_t PCI_INDICATOR = 0x15;
constexpr std::uint32_t PCI_DATA_MINIMUM = 0x18;
constexpr std::uint8_t LAST_IMAGE_BIT = 0x80;
constexpr char PCI_DATA_SIGNATURE[] = "PCIR";

std::uint16_t le16(std::span<const std::uint8_t> rom, std::uint32_t at) {
    return static_cast<std::uint16_t>(rom[at] | rom[at + 1] << 8);
}

// Whether [at, at + length) lies inside the ROM, in 64 bits so that no sum
// of a pointer and a length can wrap.
bool inside(std::span<const std::uint8_t> rom, std::uint64_t at, std::uint64_t length) {
    return at + length <= rom.size();
}

ImageChecksum x86_checksum(std::span<const std::uint8_t> image) {
    const std::optional<std::uint8_t> sum = declared_length_sum(image);
    if (!sum) {
        return ImageChecksum::NO_LENGTH;
    }
    return *sum == 0 ? ImageChecksum::RIGHT : ImageChecksum::WRONG;
}

// The image at `offset`, or why there is none. Each image found moves the
// offset on by a length of at least 512 bytes, so the chain can neither
// stand still nor loop.
ChainEnd image_at(std::span<const std::uint8_t> rom, std::uint32_t offset, RomImage& image) {
    if (!inside(rom, offset, PCI_DATA_POINTER_OFFSET + 2) ||
        le16(rom, offset) != OPTION_ROM_SIGNATURE) {
        return ChainEnd::NO_SIGNATURE;
    }
    const std::uint64_t data = std::uint64_t{offset} + le16(rom, offset + PCI_DATA_POINTER_OFFSET);
    if (!inside(rom, data, PCI_DATA_MINIMUM) ||
        !std::ranges::equal(rom.subspan(static_cast<std::size_t>(data), 4),
                            std::string_view(PCI_DATA_SIGNATURE))) {
        return ChainEnd::NO_PCI_DATA;
    }
    const auto pci = static_cast<std::uint32_t>(data);
    image.offset = offset;
    image.vendor = le16(rom, pci + PCI_VENDOR);
    image.device = le16(rom, pci + PCI_DEVICE);
    image.length = std::uint32_t{le16(rom, pci + PCI_IMAGE_LENGTH)} * ROM_LENGTH_UNIT;
    image.revision = le16(rom, pci + PCI_REVISION);
    image.code_type = rom[pci + PCI_CODE_TYPE];
    image.last = (rom[pci + PCI_INDICATOR] & LAST_IMAGE_BIT) != 0;
    if (image.length == 0) {
        return ChainEnd::ZERO_LENGTH;
    }
    if (!inside(rom, offset, image.length)) {
        return ChainEnd::PAST_THE_END;
    }
    image.checksum = image.code_type == CODE_TYPE_X86
                         ? x86_checksum(rom.subspan(offset, image.length))
                         : ImageChecksum::NOT_X86;
    return ChainEnd::LAST_IMAGE;
}

}  // namespace

RomContents read_rom_contents(std::span<const std::uint8_t> rom) {
    RomContents contents;
    std::uint32_t offset = 0;
    for (;;) {
        RomImage image;
        const ChainEnd end = image_at(rom, offset, image);
        if (end != ChainEnd::LAST_IMAGE) {
            // No image at 0 is a ROM without an option ROM, not a broken chain.
            if (offset != 0) {
                contents.end = end;
                contents.end_offset = offset;
            }
            break;
        }
        contents.option_rom = true;
        contents.images.push_back(image);
        offset += image.length;
        contents.images_end = offset;
        if (image.last) {
            break;
        }
    }
    // A chain broken at its first image is still a broken option ROM.
    if (offset == 0 && rom.size() >= 2 && le16(rom, 0) == OPTION_ROM_SIGNATURE) {
        RomImage ignored;
        contents.end = image_at(rom, 0, ignored);
    }
    const auto erased =
        std::find_if(rom.rbegin(), rom.rend(), [](std::uint8_t byte) { return byte != 0xFF; });
    const auto from = std::max<std::uint32_t>(static_cast<std::uint32_t>(rom.rend() - erased),
                                              contents.images_end);
    if (from < rom.size()) {
        contents.erased_from = from;
    }
    return contents;
}
