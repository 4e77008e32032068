#include "flash/chip_update.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

namespace {

// An image with a recognisable, non-zero checksum over any length.
std::vector<std::uint8_t> patterned_image(std::size_t size, std::uint8_t length_byte) {
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) {
        image[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    if (size > 2) {
        image[2] = length_byte;
    }
    return image;
}

std::uint8_t byte_sum(const std::vector<std::uint8_t>& image, std::size_t length) {
    return static_cast<std::uint8_t>(
        std::accumulate(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(length), 0u));
}

struct ChecksumCase {
    const char* name;
    std::size_t buffer_size;
    std::uint8_t length_byte;
    std::optional<std::size_t> adjusted;  // index of the byte that changes, if any
};

class FixRomChecksum : public testing::TestWithParam<ChecksumCase> {};

// The sum covers the ROM length only, the last byte of that length takes the
// difference, and nothing else in the buffer moves. A length the buffer
// cannot hold is left alone (the buffer is exactly sized, so a write past
// its end shows under the address sanitizer).
TEST_P(FixRomChecksum, AdjustsOnlyTheLastByteOfTheRomLength) {
    const ChecksumCase& c = GetParam();
    std::vector<std::uint8_t> image = patterned_image(c.buffer_size, c.length_byte);
    const std::vector<std::uint8_t> original = image;

    fix_rom_checksum(image);

    for (std::size_t i = 0; i < image.size(); ++i) {
        if (c.adjusted && i == *c.adjusted) {
            continue;
        }
        ASSERT_EQ(image[i], original[i]) << "byte " << i;
    }
    if (c.adjusted) {
        EXPECT_NE(image[*c.adjusted], original[*c.adjusted]);
        EXPECT_EQ(byte_sum(image, *c.adjusted + 1), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, FixRomChecksum,
    testing::Values(ChecksumCase{"HalfOfTheImage", 0x10000, 0x40, 0x7FFF},
                    ChecksumCase{"WholeImage", 0x10000, 0x80, 0xFFFF},
                    ChecksumCase{"OneUnit", 0x10000, 0x01, 0x1FF},
                    ChecksumCase{"ZeroLength", 0x10000, 0x00, std::nullopt},
                    ChecksumCase{"OneUnitPastTheBuffer", 0x10000, 0x81, std::nullopt},
                    ChecksumCase{"LargestLengthInSmallBuffer", 0x400, 0xFF, std::nullopt},
                    ChecksumCase{"BufferWithoutLengthByte", 2, 0x00, std::nullopt}),
    [](const testing::TestParamInfo<ChecksumCase>& info) { return info.param.name; });

TEST(FixRomChecksumAlreadyZero, LeavesTheImageUnchanged) {
    std::vector<std::uint8_t> image = patterned_image(0x10000, 0x40);
    image[0x7FFF] = static_cast<std::uint8_t>(image[0x7FFF] - byte_sum(image, 0x8000));
    const std::vector<std::uint8_t> original = image;

    fix_rom_checksum(image);

    EXPECT_EQ(image, original);
}

}  // namespace
