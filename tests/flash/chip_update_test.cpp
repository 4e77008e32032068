#include "flash/chip_update.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "flash/chip_catalogue.h"
#include "flash/programming.h"
#include "flash/update_state.h"
#include "sim/model/chip_models.h"
#include "support/console_text.h"
#include "support/engine_fixture.h"
#include "support/test_name.h"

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

void PrintTo(const ChecksumCase& c, std::ostream* os) {
    *os << c.name;
}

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
    kvxtest::case_name<&ChecksumCase::name>);

TEST(FixRomChecksumAlreadyZero, LeavesTheImageUnchanged) {
    std::vector<std::uint8_t> image = patterned_image(0x10000, 0x40);
    image[0x7FFF] = static_cast<std::uint8_t>(image[0x7FFF] - byte_sum(image, 0x8000));
    const std::vector<std::uint8_t> original = image;

    fix_rom_checksum(image);

    EXPECT_EQ(image, original);
}

using kvxtest::RomScript;
using Texts = std::vector<std::pair<ReportKind, std::string>>;

using kvxtest::SIZE;

std::string mismatch_line(unsigned expected, unsigned found, std::uint32_t location) {
    char text[96];
    std::snprintf(text, sizeof text, "orig data=%xH, ROM data=%xH, loc=%xH\n", expected, found,
                  location);
    return text;
}

Texts abort_lines(unsigned expected, unsigned found, std::uint32_t location) {
    return {{ReportKind::REPORT_TEXT, "\nAbort ...\n"},
            {ReportKind::REPORT_TEXT, mismatch_line(expected, found, location)},
            {ReportKind::REPORT_TEXT, "The flash ROM data is either not readable or incorrect\n"},
            {ReportKind::REPORT_TEXT, "\nPlease try it again\n"}};
}

class VerifyRom : public kvxtest::EngineTest {};

TEST_F(VerifyRom, ReadsEveryByteOnceAndReachesHundredAtTheLast) {
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario("SST 39SF010A"));
    const std::vector<std::uint8_t> image = kvxtest::varied_image(SIZE);
    sim.set_rom(image);

    EXPECT_TRUE(verify_rom(0, image));

    RomScript script;
    EXPECT_TRUE(
        kvxtest::same_requests(expect_verification(script, SIZE).accesses(), rom_requests()));
    const std::vector<int> progress = reports_.values(ReportKind::REPORT_VERIFY_PROGRESS);
    ASSERT_EQ(progress.size(), SIZE);
    for (std::uint32_t loc = 0; loc < SIZE; ++loc) {
        ASSERT_EQ(progress[loc], static_cast<int>((loc * 100ull + 100) / SIZE)) << "at " << loc;
    }
    EXPECT_EQ(progress[SIZE - 2], 99);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_EQ(reports_.texts(), (Texts{{ReportKind::REPORT_VERIFY_BEGIN, "\nVerifing ....\n"}}));
    EXPECT_EQ(update_state.status, FlashStatus::FLASH_OK);
}

// The first differing byte ends verification with four lines; nothing after
// it is read. Hex digits are lower case, each value followed by H.
TEST_F(VerifyRom, FirstDifferenceAbortsWithFourLines) {
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario("SST 39SF010A"));
    std::vector<std::uint8_t> image = kvxtest::varied_image(SIZE);
    constexpr std::uint32_t LOC = 0xBEEF;
    image[LOC] = 0xAB;
    std::vector<std::uint8_t> rom = image;
    rom[LOC] = 0x0C;
    rom[LOC + 1] ^= 0xFF;  // a later difference is never looked at
    sim.set_rom(rom);

    EXPECT_FALSE(verify_rom(0, image));

    RomScript script;
    EXPECT_TRUE(kvxtest::same_requests(script.read_back(0, LOC + 1).accesses(), rom_requests()));
    Texts texts = {{ReportKind::REPORT_VERIFY_BEGIN, "\nVerifing ....\n"}};
    const Texts abort = abort_lines(0xab, 0xc, LOC);
    texts.insert(texts.end(), abort.begin(), abort.end());
    EXPECT_EQ(reports_.texts(), texts);
    EXPECT_EQ(mismatch_line(0xab, 0xc, LOC), "orig data=abH, ROM data=cH, loc=beefH\n");
    EXPECT_EQ(update_state.status, FlashStatus::FLASH_ERR_VERIFY);
    EXPECT_EQ(update_state.failed_offset, LOC);
    EXPECT_EQ(reports_.values(ReportKind::REPORT_VERIFY_PROGRESS).size(), LOC);
}

// A byte that cannot be read is not verified, even where the image holds
// the 0 that a failed read hands back (a short image's zero fill): the read
// ends verification at that address.
TEST_F(VerifyRom, UnreadableByteEndsVerificationThere) {
    constexpr std::uint32_t LOC = 0x8000;
    nlohmann::json scenario = kvxtest::chip_scenario("SST 39SF010A");
    scenario["faults"] = {{{"type", "fail_read"}, {"controller", 0}, {"address", LOC}}};
    kvxtest::SimSandbox& sim = start(scenario);
    std::vector<std::uint8_t> image = kvxtest::varied_image(SIZE);
    image[LOC] = 0x00;
    std::vector<std::uint8_t> rom = image;
    rom[LOC] = 0xFF;  // a data write that never reached the chip
    sim.set_rom(rom);

    EXPECT_FALSE(verify_rom(0, image));

    RomScript script;
    EXPECT_TRUE(kvxtest::same_requests(script.read_back(0, LOC + 1).accesses(), rom_requests()));
    EXPECT_EQ(reports_.texts(),
              (Texts{{ReportKind::REPORT_VERIFY_BEGIN, "\nVerifing ....\n"},
                     {ReportKind::REPORT_TEXT, "Read EPROM 1 byte(s) at 0x8000 ERROR! \n"},
                     {ReportKind::REPORT_TEXT,
                      "The flash ROM could not be read at 0x8000; it is not verified\n"}}));
    EXPECT_EQ(update_state.status, FlashStatus::FLASH_ERR_VERIFY);
    EXPECT_EQ(update_state.failed_offset, LOC);
    EXPECT_EQ(reports_.values(ReportKind::REPORT_VERIFY_PROGRESS).size(), LOC);
}

class RunChipUpdate : public kvxtest::EngineTest {
protected:
    // The image in the update state, as the flash entry leaves it.
    void load(std::vector<std::uint8_t>& image) {
        update_state.image = image.data();
        update_state.image_size = static_cast<std::uint32_t>(image.size());
    }
    void TearDown() override {
        update_state.image = nullptr;
        kvxtest::EngineTest::TearDown();
    }
};

// The whole sequence on a page-write chip: checksum fixed in memory over the
// ROM length only, the chip identified at its row, programmed, verified.
TEST_F(RunChipUpdate, ChecksumIdentifyProgramVerify) {
    constexpr std::uint32_t PAGE = 256;
    // The tool's rows are the datasheet models' rows, in the same order (the
    // catalogue's own test holds them to that).
    const FlashChipEntry& chip = flash_chip_catalogue[kvxtest::model_row("ATMEL AT29C040A")];
    ASSERT_EQ(chip.method, ProgramMethod::PROGRAM_PAGED_256);
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario(chip.name));
    std::vector<std::uint8_t> image = kvxtest::varied_image(SIZE);
    image[2] = 0x40;  // 32 KiB of option ROM
    std::vector<std::uint8_t> fixed = image;
    fix_rom_checksum(fixed);
    load(image);

    EXPECT_TRUE(run_chip_update(0));

    EXPECT_EQ(image, fixed) << "the update works on the fixed image";
    const std::vector<std::uint8_t> rom = sim.rom();
    EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), rom.begin()));

    RomScript script = kvxtest::probes_through(chip.name);
    expect_paged_programming(script, fixed, PAGE, 1);
    expect_verification(script, SIZE);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), rom_requests()));

    const Texts texts = {{ReportKind::REPORT_TEXT, "Flash Id: 0xA41F\n"},
                         {ReportKind::REPORT_TEXT, "EPROM Vendor: ATMEL AT29C040A\n"},
                         {ReportKind::REPORT_PROGRAM_BEGIN, "Flashing ....\n"},
                         {ReportKind::REPORT_VERIFY_BEGIN, "\nVerifing ....\n"},
                         {ReportKind::REPORT_VERIFY_END, "Passed !\n"}};
    EXPECT_EQ(reports_.texts(), texts);
    // Programming ends with its own report, before verification begins.
    const auto& all = reports_.reports();
    const auto end = std::find_if(all.begin(), all.end(), [](const kvxtest::RecordedReport& r) {
        return r.kind == static_cast<unsigned>(ReportKind::REPORT_PROGRAM_END);
    });
    ASSERT_NE(end, all.end());
    EXPECT_EQ(end->value, 0);
    EXPECT_EQ(end->text, "");
    ASSERT_NE(end + 1, all.end());
    EXPECT_EQ((end + 1)->kind, static_cast<unsigned>(ReportKind::REPORT_VERIFY_BEGIN));
    EXPECT_EQ(update_state.status, FlashStatus::FLASH_OK);
}

TEST_F(RunChipUpdate, UnsupportedChipStopsAfterTheProbes) {
    nlohmann::json scenario = kvxtest::chip_scenario("SST 39SF010A");
    scenario["controllers"][0]["chip_id"] = 0xBEEF;
    kvxtest::SimSandbox& sim = start(scenario);
    const std::vector<std::uint8_t> before = sim.rom();
    std::vector<std::uint8_t> image = kvxtest::varied_image(SIZE);
    load(image);

    EXPECT_FALSE(run_chip_update(0));

    EXPECT_EQ(update_state.status, FlashStatus::FLASH_ERR_UNSUPPORTED_CHIP);
    EXPECT_EQ(reports_.texts(), (Texts{{ReportKind::REPORT_TEXT, "No Support EPROM found\n"}}));
    RomScript probes;
    kvxtest::expect_identification(probes, kvxsim::chip_catalogue().size());
    probes.reads(0, 2);
    kvxtest::expect_identification(probes, kvxsim::chip_catalogue().size());
    EXPECT_TRUE(kvxtest::same_requests(probes.accesses(), rom_requests()))
        << "the probes of every row, two reads for a busy chip's toggle bit, the probes of "
           "every row once more and nothing else";
    EXPECT_EQ(sim.rom(), before);
}

struct OversizeCase {
    const char* name;
    const char* chip;
    std::uint32_t image_size;
};

void PrintTo(const OversizeCase& c, std::ostream* os) {
    *os << c.name;
}

class ImageLargerThanTheChip : public RunChipUpdate,
                               public testing::WithParamInterface<OversizeCase> {};

// Found once the chip is named, before its method sends a single cycle:
// the ROM stays as it was, with a BIOS, instead of being erased and then
// written past its end. The AMD-command chip is refused before its
// protection check too.
TEST_P(ImageLargerThanTheChip, IsRefusedBeforeTheMethod) {
    const OversizeCase& c = GetParam();
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario(c.chip));
    const std::vector<std::uint8_t> before = kvxtest::varied_image(sim.rom().size(), 5);
    sim.set_rom(before);
    std::vector<std::uint8_t> image = kvxtest::varied_image(c.image_size);
    load(image);

    EXPECT_FALSE(run_chip_update(0));

    EXPECT_EQ(update_state.status, FlashStatus::FLASH_ERR_BAD_IMAGE);
    const FlashChipEntry& chip = flash_chip_catalogue[kvxtest::model_row(c.chip)];
    char id[32];
    std::snprintf(id, sizeof id, "Flash Id: 0x%04X\n", static_cast<unsigned>(chip.id));
    char refusal[128];
    std::snprintf(refusal, sizeof refusal,
                  "The BIOS image (%u bytes) is larger than the flash chip (%u bytes)\n",
                  static_cast<unsigned>(c.image_size), static_cast<unsigned>(sim.rom().size()));
    const Texts texts = {{ReportKind::REPORT_TEXT, id},
                         {ReportKind::REPORT_TEXT, std::string("EPROM Vendor: ") + c.chip + "\n"},
                         {ReportKind::REPORT_TEXT, refusal}};
    EXPECT_EQ(reports_.texts(), texts);
    EXPECT_TRUE(kvxtest::same_requests(kvxtest::probes_through(c.chip).accesses(), rom_requests()))
        << "identification and nothing after it";
    EXPECT_EQ(sim.rom(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Chips, ImageLargerThanTheChip,
    testing::Values(OversizeCase{"ByteProgram128KByOneKiB", "SST 39SF010A", 129 * 1024},
                    OversizeCase{"Page256KByOneKiB", "WINBOND W29C020C", 257 * 1024},
                    OversizeCase{"Amd512KByOneKiB", "AMD29F040", 513 * 1024},
                    OversizeCase{"Amd128KTwice", "AM29LV001BB", 256 * 1024}),
    kvxtest::case_name<&OversizeCase::name>);

// The boundary: an image of exactly the chip's size is the chip's whole
// array, programmed and verified as any other.
TEST_F(RunChipUpdate, ImageOfExactlyTheChipsSizeIsFlashed) {
    constexpr std::uint32_t CHIP_SIZE = 128 * 1024;
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario("SST 29EE010"));
    std::vector<std::uint8_t> image = kvxtest::varied_image(CHIP_SIZE);
    image[2] = 0;
    load(image);

    EXPECT_TRUE(run_chip_update(0));

    EXPECT_EQ(update_state.status, FlashStatus::FLASH_OK);
    EXPECT_EQ(sim.rom(), image);
}

// A method that fails ends the sequence with its status: no end of
// programming, no verification.
TEST_F(RunChipUpdate, FailedProgrammingSkipsVerification) {
    nlohmann::json scenario = kvxtest::chip_scenario("AMD29F010");
    scenario["controllers"][0]["protected_sectors"] = {0x4000};
    start(scenario);
    std::vector<std::uint8_t> image = kvxtest::varied_image(SIZE);
    load(image);

    EXPECT_FALSE(run_chip_update(0));

    EXPECT_EQ(update_state.status, FlashStatus::FLASH_ERR_PROTECTED);
    const Texts texts = {{ReportKind::REPORT_TEXT, "Flash Id: 0x2001\n"},
                         {ReportKind::REPORT_TEXT, "EPROM Vendor: AMD29F010\n"},
                         {ReportKind::REPORT_TEXT, "The flash sector is protected!\n"}};
    EXPECT_EQ(reports_.texts(), texts);
    EXPECT_TRUE(reports_.values(ReportKind::REPORT_PROGRAM_END).empty());
    EXPECT_TRUE(reports_.values(ReportKind::REPORT_VERIFY_BEGIN).empty());
}

// A page that never reads back right: 16 retries, the method goes on, and
// verification then stops at the wrong byte.
TEST_F(RunChipUpdate, PageRetriesEndInVerificationFailure) {
    constexpr std::uint32_t BAD = 0x1234;
    nlohmann::json scenario = kvxtest::chip_scenario("SST 29EE010");
    scenario["faults"] = {{{"type", "bad_page"}, {"address", BAD}}};
    start(scenario);
    std::vector<std::uint8_t> image = kvxtest::varied_image(SIZE);
    image[2] = 0;  // no checksum adjustment, the image is programmed as it is
    load(image);

    EXPECT_FALSE(run_chip_update(0));

    EXPECT_EQ(update_state.status, FlashStatus::FLASH_ERR_VERIFY);
    EXPECT_EQ(update_state.failed_offset, BAD);
    Texts texts = {{ReportKind::REPORT_TEXT, "Flash Id: 0x07BF\n"},
                   {ReportKind::REPORT_TEXT, "EPROM Vendor: SST 29EE010\n"},
                   {ReportKind::REPORT_PROGRAM_BEGIN, "Flashing ....\n"}};
    for (int attempt = 0; attempt < PAGE_WRITE_ATTEMPTS; ++attempt) {
        texts.emplace_back(ReportKind::REPORT_TEXT, kvxtest::console_retry(attempt));
    }
    texts.emplace_back(ReportKind::REPORT_VERIFY_BEGIN, "\nVerifing ....\n");
    const Texts abort = abort_lines(image[BAD], image[BAD] ^ 0x01u, BAD);
    texts.insert(texts.end(), abort.begin(), abort.end());
    EXPECT_EQ(reports_.texts(), texts);
}

}  // namespace
