// An image against the size of the chip it is for, one chip of each size
// and each programming method: an image of exactly the chip's size is
// flashed, checked and compared as any other; one larger is refused by the
// update, --check and --verify right after identification (before it, when
// no chip is larger), before any erase or program cycle and without
// reading the ROM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/model/chip_models.h"
#include "support/console_text.h"
#include "support/flash_sequences.h"
#include "support/sim_fixture.h"
#include "support/sweep_stride.h"
#include "support/test_name.h"

namespace {
namespace chip_size {

using kvxsim::ChipModel;
using kvxsim::ProgramFamily;
using kvxtest::RomScript;
using kvxtest::SimSandbox;

constexpr std::uint32_t KIB = 1024;
// --verify identifies the chip only for images above this size, the
// smallest chip's.
constexpr std::uint32_t COMPARED_CHUNK = 512;
constexpr int TOOL_FAILED = 255;
// A refused run sends a few hundred requests; one that went on to program
// (for many minutes on a page-write chip) is stopped here.
constexpr unsigned REFUSED_RUN_GUARD = 50'000;

// 128, 256 and 512 KiB; page128, page256, page512, byte-jedec, byte-amd.
constexpr const char* CHIPS[] = {"ATMEL AT29C010A", "WINBOND W29C020C", "ATMEL AT29C040A",
                                 "ATMEL AT29C040",  "SST 39SF010A",     "SST 39SF020A",
                                 "AMD29F010",       "AMD29F040"};

// An image no larger than the smallest chip is compared without asking
// which chip holds it.
std::uint32_t smallest_chip() {
    std::uint32_t smallest = UINT32_MAX;
    for (const ChipModel& chip : kvxsim::chip_catalogue()) {
        smallest = std::min(smallest, chip.size);
    }
    return smallest;
}

std::uint32_t largest_chip() {
    std::uint32_t largest = 0;
    for (const ChipModel& chip : kvxsim::chip_catalogue()) {
        largest = std::max(largest, chip.size);
    }
    return largest;
}

std::string controller_line(const std::string& text) {
    return kvxtest::BANNER + "Controller 0: " + text + "\n";
}

std::string chip_text(const ChipModel& chip) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%04X", static_cast<unsigned>(chip.id));
    return "PCI 1D0F:4A21, " + std::string(chip.name) + " (" + id + ")";
}

std::string too_large(std::uint32_t image_size, std::uint32_t chip_size, bool capital) {
    return kvxtest::image_larger_than_chip(image_size, chip_size, capital);
}

std::string larger_than_any_chip(std::uint64_t image_size, bool capital) {
    return kvxtest::image_larger_than_any_chip(image_size, largest_chip(), capital);
}

bool erases(const ChipModel& chip) {
    return chip.family != ProgramFamily::Page;
}

// The identification a flash makes, up to the chip's row.
RomScript& identification(RomScript& script, const ChipModel& chip) {
    return kvxtest::expect_identification(script, kvxtest::model_row(chip.name) + 1);
}

class ChipSize : public testing::TestWithParam<const char*> {
protected:
    // One controller with the chip, holding an older BIOS.
    void SetUp() override {
        chip_ = kvxsim::find_chip(GetParam());
        ASSERT_NE(chip_, nullptr);
        sim_ = std::make_unique<SimSandbox>(nlohmann::json{
            {"controllers",
             {{{"chip", chip_->name}, {"program_busy_reads", 1}, {"erase_busy_reads", 3}}}}});
        before_ = kvxtest::old_rom(sim_->rom().size());
        sim_->set_rom(before_);
    }

    std::string image_file(std::uint32_t size) {
        image_ = kvxtest::sample_image(size);
        return sim_->write_file("new.rom", image_);
    }

    const ChipModel* chip_ = nullptr;
    std::unique_ptr<SimSandbox> sim_;
    std::vector<std::uint8_t> before_;
    std::vector<std::uint8_t> image_;
};

// A whole chip's worth of programming, 3.5 million requests on the largest
// byte-program chip: under KVX_SWEEP_STRIDE only every Nth chip.
TEST_P(ChipSize, ImageOfTheChipsSizeIsFlashed) {
    const auto position = static_cast<std::size_t>(
        std::find(std::begin(CHIPS), std::end(CHIPS), GetParam()) - std::begin(CHIPS));
    if (position % kvxtest::sweep_stride() != 0) {
        GTEST_SKIP() << "KVX_SWEEP_STRIDE leaves this chip out";
    }
    const std::string image_path = image_file(chip_->size);
    sim_->set_tracing(false);

    const kvxtest::RunResult r = sim_->run_tool({image_path});

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, kvxtest::BANNER + kvxtest::console_flashed(std::string(chip_->name), chip_->id,
                                                                !erases(*chip_), kvxtest::PCI_ID));
    EXPECT_EQ(sim_->rom(), image_);
}

// With the chip holding the image: --check would flash it (an AMD chip's
// protection flags read over every sector), --verify finds it equal,
// identifying the chip first when the image is larger than the smallest.
TEST_P(ChipSize, ImageOfTheChipsSizeIsCheckedAndCompared) {
    const std::string image_path = image_file(chip_->size);
    sim_->set_rom(image_);

    const kvxtest::RunResult check = sim_->run_tool({"--check", image_path});

    EXPECT_EQ(check.exit_status, 0);
    EXPECT_EQ(check.err, controller_line(chip_text(*chip_) + ": would be flashed"));
    RomScript checked;
    identification(checked, *chip_);
    if (chip_->family == ProgramFamily::AmdByte) {
        const std::vector<std::uint32_t> flags =
            kvxtest::protection_flags(chip_->name, chip_->size);
        kvxtest::expect_protection_check(checked, static_cast<std::uint32_t>(flags.size()), flags);
    }
    EXPECT_TRUE(kvxtest::same_requests(checked.accesses(), kvxtest::rom_accesses(sim_->trace())));

    const kvxtest::RunResult verify = sim_->run_tool({"--verify", image_path});

    EXPECT_EQ(verify.exit_status, 0);
    EXPECT_EQ(verify.err, controller_line("equal to the image"));
    RomScript compared;
    if (chip_->size > smallest_chip()) {
        identification(compared, *chip_);
    }
    for (std::uint32_t offset = 0; offset < chip_->size; offset += COMPARED_CHUNK) {
        compared.read(offset, COMPARED_CHUNK);
    }
    EXPECT_TRUE(kvxtest::same_requests(compared.accesses(), kvxtest::rom_accesses(sim_->trace())));
    EXPECT_EQ(sim_->rom(), image_);
}

// 1 KiB more than the chip holds: identified, then refused with the two
// sizes, by the update, --check and --verify alike; nothing is written but
// the identification's command cycles and no ROM data is read. Above the
// largest chips such an image fits no chip at all: refused as soon as the
// file's size is known, without a request to the ROM.
TEST_P(ChipSize, OneKiBLargerIsRefused) {
    const std::uint32_t image_size = chip_->size + KIB;
    const std::string image_path = image_file(image_size);
    const bool fits_a_larger_chip = chip_->size < largest_chip();
    RomScript identified;
    if (fits_a_larger_chip) {
        identification(identified, *chip_);
    }
    const std::string reason = fits_a_larger_chip ? too_large(image_size, chip_->size, false)
                                                  : larger_than_any_chip(image_size, false);
    sim_->set_events({{{"request", REFUSED_RUN_GUARD}, {"signal", "SIGKILL"}}});

    const kvxtest::RunResult flash = sim_->run_tool({image_path});

    EXPECT_EQ(flash.exit_status, TOOL_FAILED);
    EXPECT_EQ(flash.err, kvxtest::BANNER +
                             (fits_a_larger_chip
                                  ? kvxtest::console_identified(std::string(chip_->name), chip_->id,
                                                                kvxtest::PCI_ID) +
                                        too_large(image_size, chip_->size, true)
                                  : "Loading file...\n" + larger_than_any_chip(image_size, true)) +
                             "\nfailed to flash BIOS\n");
    EXPECT_TRUE(
        kvxtest::same_requests(identified.accesses(), kvxtest::rom_accesses(sim_->trace())));
    EXPECT_EQ(sim_->rom(), before_);

    const kvxtest::RunResult check = sim_->run_tool({"--check", image_path});

    EXPECT_EQ(check.exit_status, TOOL_FAILED);
    EXPECT_EQ(check.err,
              controller_line((fits_a_larger_chip ? chip_text(*chip_)
                                                  : "PCI identity unknown, flash chip not "
                                                    "examined (the image was refused first)") +
                              ": would not be flashed: " + reason));
    EXPECT_TRUE(
        kvxtest::same_requests(identified.accesses(), kvxtest::rom_accesses(sim_->trace())));

    const kvxtest::RunResult verify = sim_->run_tool({"--verify", image_path});

    EXPECT_EQ(verify.exit_status, TOOL_FAILED);
    EXPECT_EQ(verify.err,
              controller_line((fits_a_larger_chip ? "differs: " : "not compared: ") + reason));
    EXPECT_TRUE(
        kvxtest::same_requests(identified.accesses(), kvxtest::rom_accesses(sim_->trace())));
    EXPECT_EQ(sim_->rom(), before_);
}

INSTANTIATE_TEST_SUITE_P(SizesAndMethods, ChipSize, testing::ValuesIn(CHIPS),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return kvxtest::test_name(info.param);
                         });

// A file one byte over the chip is an image 1 KiB over it (sizes above
// 64 KiB are rounded up to 1 KiB), and the message gives that size.
TEST(ChipSizeRounding, OneByteOverIsReportedAtTheRoundedSize) {
    const ChipModel& chip = *kvxsim::find_chip("SST 39SF010A");
    SimSandbox sim({{"events", {{{"request", REFUSED_RUN_GUARD}, {"signal", "SIGKILL"}}}}});
    const std::vector<std::uint8_t> before = sim.rom();
    std::vector<std::uint8_t> file = kvxtest::sample_image(chip.size);
    file.push_back(0x5A);
    const std::string image_path = sim.write_file("big.rom", file);
    sim.set_tracing(false);

    const kvxtest::RunResult flash = sim.run_tool({image_path});
    const kvxtest::RunResult verify = sim.run_tool({"--verify", image_path});

    EXPECT_EQ(flash.exit_status, TOOL_FAILED);
    EXPECT_EQ(flash.err,
              kvxtest::BANNER +
                  kvxtest::console_identified(std::string(chip.name), chip.id, kvxtest::PCI_ID) +
                  too_large(chip.size + KIB, chip.size, true) + "\nfailed to flash BIOS\n");
    EXPECT_EQ(verify.exit_status, TOOL_FAILED);
    EXPECT_EQ(verify.err,
              controller_line("differs: " + too_large(chip.size + KIB, chip.size, false)));
    EXPECT_EQ(sim.rom(), before);
}

}  // namespace chip_size
}  // namespace
