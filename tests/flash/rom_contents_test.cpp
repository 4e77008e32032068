// The ROM's images read from bytes nobody vouches for: the chain followed
// from one PCI data structure to the next, and every pointer and length
// that leads outside the bytes, or nowhere, ends it without a read past
// them (the sanitizer builds would see one).
#include "flash/rom_contents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// An image at `at` of `blocks` 512-byte units, its PCI data structure at
// `at + 0x20` (the pointer can be set otherwise).
void put_image(Bytes& rom, std::size_t at, std::uint16_t blocks, std::uint8_t code_type,
               bool last) {
    rom[at] = 0x55;
    rom[at + 1] = 0xAA;
    rom[at + 2] = static_cast<std::uint8_t>(blocks);
    rom[at + 0x18] = 0x20;
    rom[at + 0x19] = 0x00;
    const std::size_t pci = at + 0x20;
    rom[pci] = 'P';
    rom[pci + 1] = 'C';
    rom[pci + 2] = 'I';
    rom[pci + 3] = 'R';
    rom[pci + 4] = 0x0F;
    rom[pci + 5] = 0x1D;
    rom[pci + 6] = 0x21;
    rom[pci + 7] = 0x4A;
    rom[pci + 0x10] = static_cast<std::uint8_t>(blocks);
    rom[pci + 0x11] = static_cast<std::uint8_t>(blocks >> 8);
    rom[pci + 0x14] = code_type;
    rom[pci + 0x15] = last ? 0x80 : 0x00;
}

struct ChainCase {
    const char* name;
    void (*damage)(Bytes& rom);  // on two images of 1 KiB in 4 KiB, the first not last
    bool option_rom;
    std::size_t images;
    ChainEnd end;
    std::uint32_t end_offset;
    std::uint32_t images_end;
    // The second image's structure is the last byte other than 0xFF
    // (0x435); it counts for the erased rest only inside an image.
    std::optional<std::uint32_t> erased_from;
};

const ChainCase CHAIN_CASES[] = {
    {"TwoImages", [](Bytes&) {}, true, 2, ChainEnd::LAST_IMAGE, 0, 0x800, 0x800},
    {"NextImageMissing", [](Bytes& rom) { rom[0x400] = 0; }, true, 1, ChainEnd::NO_SIGNATURE, 0x400,
     0x400, 0x436},
    {"PointerPastTheEnd",
     [](Bytes& rom) {
         rom[0x418] = 0xF0;
         rom[0x419] = 0xFF;
     },
     true, 1, ChainEnd::NO_PCI_DATA, 0x400, 0x400, 0x436},
    // The structure's first bytes inside, its fields past the last byte.
    {"StructureCutByTheEnd",
     [](Bytes& rom) {
         rom[0x418] = 0xFC;
         rom[0x419] = 0x0B;
         rom[0xFFC] = 'P';
         rom[0xFFD] = 'C';
         rom[0xFFE] = 'I';
         rom[0xFFF] = 'R';
     },
     true, 1, ChainEnd::NO_PCI_DATA, 0x400, 0x400, std::nullopt},
    {"ZeroLength",
     [](Bytes& rom) {
         rom[0x430] = 0;
         rom[0x431] = 0;
     },
     true, 1, ChainEnd::ZERO_LENGTH, 0x400, 0x400, 0x436},
    {"LengthPastTheEnd", [](Bytes& rom) { rom[0x431] = 0xFF; }, true, 1, ChainEnd::PAST_THE_END,
     0x400, 0x400, 0x436},
    // A ROM whose first image is broken holds no option ROM, and says why.
    {"FirstImageWithoutPciData", [](Bytes& rom) { rom[0x20] = 'X'; }, false, 0,
     ChainEnd::NO_PCI_DATA, 0, 0, 0x436},
    {"NoSignatureAtAll", [](Bytes& rom) { rom[0] = 0; }, false, 0, ChainEnd::LAST_IMAGE, 0, 0,
     0x436},
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.name;
}

class RomChain : public testing::TestWithParam<ChainCase> {};

TEST_P(RomChain, EndsWhereTheBytesStopMakingSense) {
    const ChainCase& c = GetParam();
    Bytes rom(0x1000, 0xFF);
    put_image(rom, 0, 2, CODE_TYPE_X86, false);
    put_image(rom, 0x400, 2, CODE_TYPE_EFI, true);
    c.damage(rom);
    // Exactly the bytes there are, so that a read past them is one past
    // the allocation.
    const RomContents held = read_rom_contents(rom);
    EXPECT_EQ(held.option_rom, c.option_rom);
    EXPECT_EQ(held.images.size(), c.images);
    EXPECT_EQ(held.end, c.end);
    EXPECT_EQ(held.end_offset, c.end_offset);
    EXPECT_EQ(held.images_end, c.images_end);
    EXPECT_EQ(held.erased_from, c.erased_from);
}

INSTANTIATE_TEST_SUITE_P(Roms, RomChain, testing::ValuesIn(CHAIN_CASES),
                         [](const testing::TestParamInfo<ChainCase>& info) {
                             return std::string(info.param.name);
                         });

// A chain can only move forwards, by at least 512 bytes an image: images
// of one block each, never marked last, fill the ROM and stop at its end.
TEST(RomChain, ImagesNeverMarkedLastStopAtTheEnd) {
    Bytes rom(0x2000, 0);
    for (std::size_t at = 0; at < rom.size(); at += 0x200) {
        put_image(rom, at, 1, 0x07, false);
    }
    const RomContents held = read_rom_contents(rom);
    EXPECT_EQ(held.images.size(), 16u);
    EXPECT_EQ(held.end, ChainEnd::NO_SIGNATURE);
    EXPECT_EQ(held.end_offset, 0x2000u);
    EXPECT_EQ(held.images_end, 0x2000u);
    EXPECT_EQ(held.images.back().code_type, 0x07);
}

// An x86 image is summed over its header's length; other code is not.
TEST(RomChain, OnlyX86ImagesAreSummed) {
    Bytes rom(0x800, 0xFF);
    put_image(rom, 0, 2, CODE_TYPE_X86, false);
    put_image(rom, 0x400, 2, CODE_TYPE_EFI, true);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 0x3FF; ++i) {
        sum = static_cast<std::uint8_t>(sum + rom[i]);
    }
    rom[0x3FF] = static_cast<std::uint8_t>(-sum);
    EXPECT_EQ(read_rom_contents(rom).images[0].checksum, ImageChecksum::RIGHT);
    EXPECT_EQ(read_rom_contents(rom).images[1].checksum, ImageChecksum::NOT_X86);
    rom[0x100] ^= 1;
    EXPECT_EQ(read_rom_contents(rom).images[0].checksum, ImageChecksum::WRONG);
    rom[2] = 0;
    EXPECT_EQ(read_rom_contents(rom).images[0].checksum, ImageChecksum::NO_LENGTH);
    rom[2] = 4;  // past the image's own length
    EXPECT_EQ(read_rom_contents(rom).images[0].checksum, ImageChecksum::NO_LENGTH);
}

}  // namespace
