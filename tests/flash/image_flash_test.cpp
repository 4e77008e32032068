// The flash entry on the simulator: loading and checking the image file,
// the controller checks, and the whole update of every catalogue chip.
#include "flash/image_flash.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "driver/node_discovery.h"
#include "flash/chip_catalogue.h"
#include "flash/chip_update.h"
#include "flash/update_state.h"
#include "sim/preload/kvxsim.h"
#include "support/engine_fixture.h"
#include "support/test_name.h"
#include "support/trace_outline.h"

namespace {

using kvxtest::probes_through;
using kvxtest::RomScript;
using Texts = std::vector<std::pair<ReportKind, std::string>>;

using kvxtest::SIZE;
constexpr std::uint32_t PCI_ID = 0x4A211D0F;  // the simulated controller's identity
const char* const VENDOR_LINE = "Vender ID in BIOS image is 4A211D0F\n";

// An option ROM for the simulated controller whose checksum is off, so that
// the update must fix it.
std::vector<std::uint8_t> unfixed_rom(std::uint32_t size, std::uint32_t pci_id = PCI_ID) {
    std::vector<std::uint8_t> rom = kvxtest::sample_rom(pci_id, size);
    rom[0x50] ^= 0x5A;
    return rom;
}

std::vector<std::uint8_t> with_checksum_fixed(std::vector<std::uint8_t> image) {
    fix_rom_checksum(image);
    return image;
}

Texts loading_texts() {
    return {{ReportKind::REPORT_LOADING, "Loading file...\n"},
            {ReportKind::REPORT_TEXT, "BIOS code loaded\n"},
            {ReportKind::REPORT_TEXT, VENDOR_LINE}};
}

class FlashControllerBios : public kvxtest::EngineTest {
protected:
    FlashStatus flash(const std::string& path, std::int32_t controller = 0) {
        return flash_controller_bios(controller, path.c_str(), &kvxtest::ReportRecorder::sink);
    }

    // The driver requests other than ROM accesses, in order.
    std::vector<std::string> queries() const {
        return kvxtest::outline(sim_->trace(), kvxtest::RomTraffic::Hidden);
    }
};

// The whole operation on a page-write chip, request by request: the
// controller check, the identity query, then identification, programming
// of the checksum-fixed image and verification.
TEST_F(FlashControllerBios, LoadsChecksAndFlashesWithExactRequests) {
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario("SST 29EE010"));
    std::vector<std::uint8_t> file = unfixed_rom(SIZE);
    file[2] = 0x40;  // 32 KiB of option ROM in a 64 KiB file
    const std::vector<std::uint8_t> fixed = with_checksum_fixed(file);
    ASSERT_NE(fixed, file);
    const std::string path = sim.write_file("image.rom", file);

    EXPECT_EQ(flash(path), FlashStatus::FLASH_OK);

    EXPECT_EQ(queries(), (std::vector<std::string>{"INFO 0", "PCI_ID 0"}));
    RomScript script = probes_through("SST 29EE010");
    expect_paged_programming(script, fixed, 128, 1);
    expect_verification(script, SIZE);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), rom_requests()));
    const std::vector<std::uint8_t> rom = sim.rom();
    EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), rom.begin()));
    EXPECT_EQ(kvxtest::SimSandbox::read_file(path), file) << "the file itself is not touched";

    Texts texts = loading_texts();
    texts.insert(texts.end(), {{ReportKind::REPORT_TEXT, "Flash Id: 0x07BF\n"},
                               {ReportKind::REPORT_TEXT, "EPROM Vendor: SST 29EE010\n"},
                               {ReportKind::REPORT_PROGRAM_BEGIN, "Flashing ....\n"},
                               {ReportKind::REPORT_VERIFY_BEGIN, "\nVerifing ....\n"},
                               {ReportKind::REPORT_VERIFY_END, "Passed !\n"}});
    EXPECT_EQ(reports_.texts(), texts);
    EXPECT_EQ(update_state.sink, &kvxtest::ReportRecorder::sink) << "the sink stays installed";
    EXPECT_EQ(update_state.image, nullptr) << "the buffer is released";
    EXPECT_EQ(update_state.image_file, -1) << "the file is closed";
}

// Half the default size: the buffer keeps 65536 bytes, the upper half zero,
// and all of it is programmed and verified.
TEST_F(FlashControllerBios, ShortFileIsPaddedWithZerosToTheDefaultSize) {
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario("ATMEL AT29C040A"));
    const std::vector<std::uint8_t> file = kvxtest::sample_rom(PCI_ID, SIZE / 2);
    const std::string path = sim.write_file("half.rom", file);

    EXPECT_EQ(flash(path), FlashStatus::FLASH_OK);

    std::vector<std::uint8_t> padded = file;
    padded.resize(SIZE, 0x00);
    RomScript script = probes_through("ATMEL AT29C040A");
    expect_paged_programming(script, padded, 256, 1);
    expect_verification(script, SIZE);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), rom_requests()));
    const std::vector<std::uint8_t> rom = sim.rom();
    EXPECT_TRUE(std::equal(padded.begin(), padded.end(), rom.begin()));
    EXPECT_EQ(default_image_size, SIZE);
}

// One byte above the default: the size becomes the next multiple of 1024,
// stays raised for the rest of the run, and the last 1023 bytes are zeros.
TEST_F(FlashControllerBios, LargerFileRaisesTheSizeToTheNextKilobyte) {
    constexpr std::uint32_t RAISED = SIZE + 1024;
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario("SST 29EE010"));
    std::vector<std::uint8_t> file = kvxtest::sample_rom(PCI_ID, SIZE);
    file.push_back(0xE7);
    const std::string path = sim.write_file("big.rom", file);

    EXPECT_EQ(flash(path), FlashStatus::FLASH_OK);

    EXPECT_EQ(default_image_size, RAISED);
    std::vector<std::uint8_t> padded = with_checksum_fixed(file);
    padded.resize(RAISED, 0x00);
    RomScript script = probes_through("SST 29EE010");
    expect_paged_programming(script, padded, 128, 1);
    expect_verification(script, RAISED);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), rom_requests()));
    const std::vector<std::uint8_t> rom = sim.rom();
    EXPECT_TRUE(std::equal(padded.begin(), padded.end(), rom.begin()));
    EXPECT_EQ(reports_.values(ReportKind::REPORT_VERIFY_PROGRESS).back(), 100);
}

struct ImageErrorCase {
    const char* name;
    std::vector<std::uint8_t> file;
    FlashStatus status;
    Texts texts;
};

void PrintTo(const ImageErrorCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::uint8_t> rom_with_pci_pointer(std::uint16_t pointer) {
    std::vector<std::uint8_t> rom = kvxtest::sample_rom(PCI_ID, SIZE);
    rom[0x18] = static_cast<std::uint8_t>(pointer);
    rom[0x19] = static_cast<std::uint8_t>(pointer >> 8);
    return rom;
}

std::vector<std::uint8_t> truncated(std::vector<std::uint8_t> file, std::size_t size) {
    file.resize(size);
    return file;
}

std::vector<ImageErrorCase> image_error_cases() {
    const Texts invalid_early = {{ReportKind::REPORT_LOADING, "Loading file...\n"},
                                 {ReportKind::REPORT_TEXT, "Invalid BIOS image\n"}};
    const Texts invalid_late = {{ReportKind::REPORT_LOADING, "Loading file...\n"},
                                {ReportKind::REPORT_TEXT, "BIOS code loaded\n"},
                                {ReportKind::REPORT_TEXT, "Invalid BIOS image\n"}};
    std::vector<std::uint8_t> at_the_end = rom_with_pci_pointer(0xFFF8);
    const std::uint8_t last_word[] = {0x78, 0x56, 0x34, 0x12};
    std::copy(std::begin(last_word), std::end(last_word), at_the_end.end() - 4);
    return {
        {"ThreeBytes", {0x55, 0xAA, 0x80}, FlashStatus::FLASH_ERR_BAD_IMAGE, invalid_early},
        {"EmptyFile", {}, FlashStatus::FLASH_ERR_BAD_IMAGE, invalid_early},
        {"WrongSignature",
         {0x55, 0x00, 0x80, 0xCB, 0, 0},
         FlashStatus::FLASH_ERR_BAD_IMAGE,
         invalid_early},
        {"SwappedSignature",
         {0xAA, 0x55, 0x80, 0xCB, 0, 0},
         FlashStatus::FLASH_ERR_BAD_IMAGE,
         invalid_early},
        // The identity's 4 bytes must lie inside the buffer: ending exactly
        // at its end is accepted (and then names another device), one byte
        // further is not.
        {"PciPointerPastTheBuffer", rom_with_pci_pointer(0xFFF9), FlashStatus::FLASH_ERR_BAD_IMAGE,
         invalid_late},
        {"PciPointerFarPastTheBuffer", rom_with_pci_pointer(0xFFFF),
         FlashStatus::FLASH_ERR_BAD_IMAGE, invalid_late},
        {"PciPointerAtTheVeryEnd",
         at_the_end,
         FlashStatus::FLASH_ERR_NO_ADAPTER,
         {{ReportKind::REPORT_LOADING, "Loading file...\n"},
          {ReportKind::REPORT_TEXT, "BIOS code loaded\n"},
          {ReportKind::REPORT_TEXT, "Vender ID in BIOS image is 12345678\n"},
          {ReportKind::REPORT_TEXT, "No supporting host adapter is found.\n\r"}}},
        // The declared length is checked after the PCI data pointer and
        // before the identity: the vendor line is not printed.
        {"ShorterThanItsHeader",
         truncated(kvxtest::sample_rom(PCI_ID, SIZE), 1000),
         FlashStatus::FLASH_ERR_BAD_IMAGE,
         {{ReportKind::REPORT_LOADING, "Loading file...\n"},
          {ReportKind::REPORT_TEXT, "BIOS code loaded\n"},
          {ReportKind::REPORT_TEXT,
           "The BIOS image (1000 bytes) is shorter than the ROM length in its header (65536 "
           "bytes)\n"}}},
        {"ShorterThanItsHeaderWithPciPointerPastTheBuffer",
         truncated(rom_with_pci_pointer(0xFFF9), 1000), FlashStatus::FLASH_ERR_BAD_IMAGE,
         invalid_late},
        {"OtherDevice",
         kvxtest::sample_rom(0x4A221D0F, SIZE),
         FlashStatus::FLASH_ERR_NO_ADAPTER,
         {{ReportKind::REPORT_LOADING, "Loading file...\n"},
          {ReportKind::REPORT_TEXT, "BIOS code loaded\n"},
          {ReportKind::REPORT_TEXT, "Vender ID in BIOS image is 4A221D0F\n"},
          {ReportKind::REPORT_TEXT, "No supporting host adapter is found.\n\r"}}},
    };
}

class ImageError : public FlashControllerBios,
                   public testing::WithParamInterface<ImageErrorCase> {};

// Every image error ends the operation before the ROM is touched.
TEST_P(ImageError, FailsWithItsMessageBeforeTouchingTheRom) {
    const ImageErrorCase& c = GetParam();
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario("SST 39SF010A"));
    const std::vector<std::uint8_t> before = sim.rom();
    const std::string path = sim.write_file("image.rom", c.file);

    EXPECT_EQ(flash(path), c.status);

    EXPECT_EQ(update_state.status, c.status);
    EXPECT_EQ(reports_.texts(), c.texts);
    EXPECT_TRUE(rom_requests().empty());
    EXPECT_EQ(sim.rom(), before);
    EXPECT_EQ(update_state.image, nullptr);
    EXPECT_EQ(update_state.image_file, -1);
    EXPECT_EQ(default_image_size, SIZE);
}

INSTANTIATE_TEST_SUITE_P(Images, ImageError, testing::ValuesIn(image_error_cases()),
                         kvxtest::case_name<&ImageErrorCase::name>);

TEST_F(FlashControllerBios, FailedIdentityQueryIsNoAdapter) {
    nlohmann::json scenario = kvxtest::chip_scenario("SST 39SF010A");
    scenario["faults"] = {{{"type", "fail_code"}, {"code", "DRV_GET_PCI_ID"}}};
    kvxtest::SimSandbox& sim = start(scenario);
    const std::string path = sim.write_file("image.rom", kvxtest::sample_rom());

    EXPECT_EQ(flash(path), FlashStatus::FLASH_ERR_NO_ADAPTER);

    Texts texts = loading_texts();
    texts.emplace_back(ReportKind::REPORT_TEXT, "No supporting host adapter is found.\n\r");
    EXPECT_EQ(reports_.texts(), texts);
    EXPECT_EQ(queries(), (std::vector<std::string>{"INFO 0", "PCI_ID 0 EIO"}));
    EXPECT_TRUE(rom_requests().empty());
}

// Where the image file stood, and whether a buffer had been allocated, when
// the engine said the file fits no chip.
struct WhenRefused {
    off_t file_offset = -1;
    bool buffer_allocated = true;
};
WhenRefused when_refused;

void sink_noting_the_file(unsigned kind, int value, const char* text) {
    if (std::string_view(text).find("largest supported flash chip") != std::string_view::npos) {
        when_refused = {lseek(update_state.image_file, 0, SEEK_CUR), update_state.image != nullptr};
    }
    kvxtest::ReportRecorder::sink(kind, value, text);
}

struct HugeFileCase {
    const char* name;
    std::uint64_t size;
};

void PrintTo(const HugeFileCase& c, std::ostream* os) {
    *os << c.name;
}

// Sizes whose 32-bit forms go wrong: negative as an int, wrapped to 0.
const HugeFileCase HUGE_FILES[] = {
    {"OneByteOverTheLargestChip", 512 * 1024 + 1},
    {"TwoGiB", 0x80000000ULL},
    {"FourGiB", 0x100000000ULL},
};

class FileLargerThanAnyChip : public FlashControllerBios,
                              public testing::WithParamInterface<HugeFileCase> {};

// Refused with the file's true size as soon as it is known: only the
// header has been read, no buffer allocated, the process-wide size left
// as it was, the ROM not asked.
TEST_P(FileLargerThanAnyChip, IsRefusedBeforeItIsRead) {
    const HugeFileCase& c = GetParam();
    ASSERT_EQ(largest_chip_size(), 512u * 1024);
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario("SST 39SF010A"));
    const std::string path = sim.write_file("huge.rom", kvxtest::sample_rom());
    std::error_code error;
    std::filesystem::resize_file(path, c.size, error);  // sparse: no disk space used
    if (error) {
        GTEST_SKIP() << "no sparse file of " << c.size << " bytes here: " << error.message();
    }
    when_refused = {};

    EXPECT_EQ(flash_controller_bios(0, path.c_str(), sink_noting_the_file),
              FlashStatus::FLASH_ERR_BAD_IMAGE);

    const Texts texts = {{ReportKind::REPORT_LOADING, "Loading file...\n"},
                         {ReportKind::REPORT_TEXT,
                          "The BIOS image (" + std::to_string(c.size) +
                              " bytes) is larger than the largest supported flash chip (524288 "
                              "bytes)\n"}};
    EXPECT_EQ(reports_.texts(), texts);
    EXPECT_EQ(when_refused.file_offset, 4) << "read beyond the header";
    EXPECT_FALSE(when_refused.buffer_allocated);
    EXPECT_EQ(update_state.status, FlashStatus::FLASH_ERR_BAD_IMAGE);
    EXPECT_EQ(default_image_size, SIZE);
    EXPECT_EQ(queries(), (std::vector<std::string>{"INFO 0"}));
    EXPECT_TRUE(rom_requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileLargerThanAnyChip, testing::ValuesIn(HUGE_FILES),
                         kvxtest::case_name<&HugeFileCase::name>);

// Opening fails before the sink is installed: the message goes to standard
// error, the sink hears nothing and the status is returned, not stored.
TEST_F(FlashControllerBios, MissingFileReportsOnStandardError) {
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario("SST 39SF010A"));
    const std::string path = sim.path("no-such.rom");

    testing::internal::CaptureStderr();
    const FlashStatus status = flash(path);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, FlashStatus::FLASH_ERR_OPEN_IMAGE);
    EXPECT_EQ(err, "Failed to open file: " + path + "\n\n");
    EXPECT_TRUE(reports_.reports().empty());
    EXPECT_EQ(update_state.status, FlashStatus::FLASH_OK);
    EXPECT_EQ(update_state.sink, nullptr);
    EXPECT_EQ(queries(), (std::vector<std::string>{"INFO 0"}));
}

// A controller the driver does not know: nothing printed, nothing changed.
TEST_F(FlashControllerBios, InvalidControllerReturnsAtOnceWithoutOutput) {
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario("SST 39SF010A"));
    const std::string path = sim.write_file("image.rom", kvxtest::sample_rom());
    update_state.status = FlashStatus::FLASH_ERR_VERIFY;
    update_state.failed_offset = 0x1234;

    testing::internal::CaptureStderr();
    const FlashStatus status = flash(path, 1);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, FlashStatus::FLASH_ERR_CONTROLLER);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(reports_.reports().empty());
    EXPECT_EQ(update_state.status, FlashStatus::FLASH_ERR_VERIFY);
    EXPECT_EQ(update_state.failed_offset, 0x1234u);
    EXPECT_EQ(queries(), (std::vector<std::string>{"INFO 1 EINVAL"}));
}

// Every chip of the catalogue, identified, flashed with its own method and
// verified from a 64 KiB image. The exact requests of each method and
// protocol are proven elsewhere; here the trace is switched off to keep a
// run per row affordable.
class EveryChip : public FlashControllerBios, public testing::WithParamInterface<std::size_t> {};

TEST_P(EveryChip, IsFlashedAndVerified) {
    const FlashChipEntry& chip = flash_chip_catalogue[GetParam()];
    kvxtest::SimSandbox& sim = start(kvxtest::chip_scenario(chip.name));
    unsetenv("KVXSIM_TRACE");
    kvxsim_reload();
    forget_driver_node();
    const std::vector<std::uint8_t> file = unfixed_rom(SIZE);
    const std::string path = sim.write_file("image.rom", file);

    EXPECT_EQ(flash(path), FlashStatus::FLASH_OK);

    const std::vector<std::uint8_t> fixed = with_checksum_fixed(file);
    const std::vector<std::uint8_t> rom = sim.rom();
    ASSERT_GE(rom.size(), SIZE);
    EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), rom.begin()));
    char id_line[32];
    std::snprintf(id_line, sizeof id_line, "Flash Id: 0x%04X\n", static_cast<unsigned>(chip.id));
    Texts texts = loading_texts();
    texts.emplace_back(ReportKind::REPORT_TEXT, id_line);
    texts.emplace_back(ReportKind::REPORT_TEXT, std::string("EPROM Vendor: ") + chip.name + "\n");
    if (chip.method == ProgramMethod::PROGRAM_BYTES_JEDEC ||
        chip.method == ProgramMethod::PROGRAM_BYTES_AMD) {
        texts.emplace_back(ReportKind::REPORT_ERASING, "Erasing....\n");
        texts.emplace_back(ReportKind::REPORT_PROGRAM_BEGIN, "Flashing....\n");
    } else {
        texts.emplace_back(ReportKind::REPORT_PROGRAM_BEGIN, "Flashing ....\n");
    }
    texts.emplace_back(ReportKind::REPORT_VERIFY_BEGIN, "\nVerifing ....\n");
    texts.emplace_back(ReportKind::REPORT_VERIFY_END, "Passed !\n");
    EXPECT_EQ(reports_.texts(), texts);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, EveryChip,
                         testing::Range<std::size_t>(0, flash_chip_catalogue.size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return "Row" + std::to_string(info.param) + "_" +
                                    kvxtest::test_name(flash_chip_catalogue[info.param].name);
                         });

}  // namespace
