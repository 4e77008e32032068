// An image file against the length its own header declares and against the
// largest chip: one that ends before its declared ROM length has lost its
// end and is refused after the PCI data pointer check; one larger than any
// supported chip is refused as soon as its size is known, without reading
// it. The update, --check and --verify alike, with their exact words, exit
// status, requests and the ROM left as it was; images at the bounds go on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "sim/model/chip_models.h"
#include "support/console_text.h"
#include "support/flash_sequences.h"
#include "support/sim_fixture.h"
#include "support/test_name.h"
#include "support/trace_outline.h"

namespace {
namespace image_length {

using kvxtest::SimSandbox;

// A page-write chip: the images that pass are flashed in few requests.
constexpr const char* CHIP = "SST 29EE010";
constexpr std::uint32_t DECLARED = 0x10000;  // the sample ROM's header: 128 blocks of 512
constexpr std::uint32_t BLOCK = 512;
constexpr int TOOL_FAILED = 255;
// A refused run sends a handful of requests; one that went on is stopped.
constexpr unsigned REFUSED_RUN_GUARD = 50'000;
const std::string FAILED = "failed to flash BIOS\n";
const std::string NOT_EXAMINED =
    "PCI identity unknown, flash chip not examined (the image was refused first)";

std::uint32_t largest_chip() {
    std::uint32_t largest = 0;
    for (const kvxsim::ChipModel& chip : kvxsim::chip_catalogue()) {
        largest = std::max(largest, chip.size);
    }
    return largest;
}

std::vector<std::uint8_t> cut(std::vector<std::uint8_t> image, std::size_t size) {
    image.resize(size);
    return image;
}

std::vector<std::uint8_t> without_length(std::vector<std::uint8_t> image) {
    image[2] = 0;
    return image;
}

std::string shorter(std::uint64_t file_size, bool capital) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "%che BIOS image (%llu bytes) is shorter than the ROM length in its header (%u "
                  "bytes)",
                  capital ? 'T' : 't', static_cast<unsigned long long>(file_size),
                  static_cast<unsigned>(DECLARED));
    return text;
}

std::string larger_than_any(std::uint64_t file_size, bool capital) {
    return kvxtest::image_larger_than_any_chip(file_size, largest_chip(), capital);
}

std::string larger_than_chip(std::uint32_t image_size, bool capital) {
    return kvxtest::image_larger_than_chip(image_size, kvxsim::find_chip(CHIP)->size, capital);
}

enum class Outcome {
    ShorterThanItsHeader,  // refused after "BIOS code loaded"
    LargerThanAnyChip,     // refused right after "Loading file..."
    LargerThanTheChip,     // refused once the chip is identified
    Flashed,
};

struct ImageCase {
    const char* name;
    std::vector<std::uint8_t> file;
    std::uint64_t sparse_size;  // the file extended to this size, holes all; 0: as it is
    Outcome outcome;
};

void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}

std::uint64_t file_size(const ImageCase& c) {
    return c.sparse_size != 0 ? c.sparse_size : c.file.size();
}

std::vector<ImageCase> image_cases() {
    const std::vector<std::uint8_t> whole = kvxtest::sample_rom(kvxtest::PCI_ID, DECLARED);
    const std::uint32_t largest = largest_chip();
    return {
        {"OneByteShort", cut(whole, DECLARED - 1), 0, Outcome::ShorterThanItsHeader},
        {"OneBlockShort", cut(whole, DECLARED - BLOCK), 0, Outcome::ShorterThanItsHeader},
        {"CutTo1000Bytes", cut(whole, 1000), 0, Outcome::ShorterThanItsHeader},
        {"ExactlyItsDeclaredLength", whole, 0, Outcome::Flashed},
        // Half the buffer declared and given; the zero fill comes after it.
        {"DeclaredHalfTheBuffer", kvxtest::sample_rom(kvxtest::PCI_ID, DECLARED / 2), 0,
         Outcome::Flashed},
        // A length of 0 declares nothing to hold the file to.
        {"LengthByteZero", without_length(cut(whole, 1000)), 0, Outcome::Flashed},
        {"AsLargeAsTheLargestChip", kvxtest::sample_image(largest), 0, Outcome::LargerThanTheChip},
        {"OneByteLargerThanTheLargestChip", cut(kvxtest::sample_image(largest), largest + 1), 0,
         Outcome::LargerThanAnyChip},
        // Past 2 and 4 GiB, where sizes in 32 bits go negative or wrap.
        {"SparseFileOfFiveGiB", whole, 0x140000000ULL, Outcome::LargerThanAnyChip},
    };
}

class ImageLength : public testing::TestWithParam<ImageCase> {
protected:
    void SetUp() override {
        const ImageCase& c = GetParam();
        sim_ = std::make_unique<SimSandbox>(nlohmann::json{
            {"controllers",
             {{{"chip", CHIP}, {"program_busy_reads", 1}, {"erase_busy_reads", 3}}}}});
        before_ = kvxtest::old_rom(sim_->rom().size());
        sim_->set_rom(before_);
        path_ = sim_->write_file("new.rom", c.file);
        if (c.sparse_size != 0) {
            std::error_code error;
            std::filesystem::resize_file(path_, c.sparse_size, error);
            if (error) {
                GTEST_SKIP() << "no sparse file of " << c.sparse_size
                             << " bytes here: " << error.message();
            }
        }
    }

    // The ROM after a flash of the file: the image padded to the default
    // size, its checksum corrected over its declared length.
    std::vector<std::uint8_t> flashed() const {
        std::vector<std::uint8_t> image = GetParam().file;
        image.resize(kvxtest::IMAGE_SIZE, 0);
        if (const std::size_t length = image[2] * std::size_t{BLOCK}; length != 0) {
            std::uint8_t sum = 0;
            for (std::size_t i = 0; i < length; ++i) {
                sum = static_cast<std::uint8_t>(sum + image[i]);
            }
            image[length - 1] = static_cast<std::uint8_t>(image[length - 1] - sum);
        }
        std::vector<std::uint8_t> rom = before_;
        std::copy(image.begin(), image.end(), rom.begin());
        return rom;
    }

    std::unique_ptr<SimSandbox> sim_;
    std::vector<std::uint8_t> before_;
    std::string path_;
};

// The requests of a run refused before the chip: the driver's version and
// count, the controller's check, nothing of the ROM (nor the PCI identity:
// the image is refused before it is compared).
const std::vector<std::string> REFUSED_BEFORE_THE_CHIP = {"VERSION", "COUNT", "INFO 0"};

// The requests of a run that went as far as the chip: the controller's
// queries, then the ID probes up to the chip's row and, for `compared`
// bytes, the reads of --verify.
testing::AssertionResult asked_the_chip(const kvxsim::Trace& trace, std::uint32_t compared = 0) {
    const std::vector<std::string> queries = kvxtest::outline(trace, kvxtest::RomTraffic::Hidden);
    const std::vector<std::string> expected = {"VERSION", "COUNT", "INFO 0", "PCI_ID 0"};
    if (queries != expected) {
        return testing::AssertionFailure() << "queries: " << testing::PrintToString(queries);
    }
    kvxtest::RomScript script;
    if (compared == 0) {
        kvxtest::expect_identification(script, kvxtest::model_row(CHIP) + 1);
    }
    for (std::uint32_t offset = 0; offset < compared; offset += BLOCK) {
        script.read(offset, BLOCK);
    }
    return kvxtest::same_requests(script.accesses(), kvxtest::rom_accesses(trace));
}

TEST_P(ImageLength, UpdateCheckAndVerifyJudgeTheFileAlike) {
    const ImageCase& c = GetParam();
    const std::string controller = kvxtest::BANNER + "Controller 0: ";
    const kvxsim::ChipModel& chip = *kvxsim::find_chip(CHIP);
    const std::string name(chip.name);
    char id[16];
    std::snprintf(id, sizeof id, "0x%04X", static_cast<unsigned>(chip.id));
    const std::string chip_text = "PCI 1D0F:4A21, " + name + " (" + id + ")";
    sim_->set_events({{{"request", REFUSED_RUN_GUARD}, {"signal", "SIGKILL"}}});
    if (c.outcome == Outcome::Flashed) {
        sim_->set_events(nlohmann::json::array());
        sim_->set_tracing(false);
    }

    const kvxtest::RunResult update = sim_->run_tool({path_});

    switch (c.outcome) {
    case Outcome::ShorterThanItsHeader:
        EXPECT_EQ(update.err, kvxtest::BANNER + "Loading file...\nBIOS code loaded\n" +
                                  shorter(file_size(c), true) + "\n" + FAILED);
        EXPECT_EQ(kvxtest::outline(sim_->trace()), REFUSED_BEFORE_THE_CHIP);
        break;
    case Outcome::LargerThanAnyChip:
        EXPECT_EQ(update.err, kvxtest::BANNER + "Loading file...\n" +
                                  larger_than_any(file_size(c), true) + "\n" + FAILED);
        EXPECT_EQ(kvxtest::outline(sim_->trace()), REFUSED_BEFORE_THE_CHIP);
        break;
    case Outcome::LargerThanTheChip:
        EXPECT_EQ(update.err, kvxtest::BANNER +
                                  kvxtest::console_identified(name, chip.id, kvxtest::PCI_ID) +
                                  larger_than_chip(largest_chip(), true) + "\n" + FAILED);
        EXPECT_TRUE(asked_the_chip(sim_->trace()));
        break;
    case Outcome::Flashed:
        EXPECT_EQ(update.err,
                  kvxtest::BANNER + kvxtest::console_flashed(name, chip.id, true, kvxtest::PCI_ID));
        break;
    }
    EXPECT_EQ(update.exit_status, c.outcome == Outcome::Flashed ? 0 : TOOL_FAILED);
    const std::vector<std::uint8_t> rom = c.outcome == Outcome::Flashed ? flashed() : before_;
    EXPECT_EQ(sim_->rom(), rom);
    sim_->set_tracing(true);

    const kvxtest::RunResult check = sim_->run_tool({"--check", path_});
    const kvxsim::Trace checked = sim_->trace();
    const kvxtest::RunResult verify = sim_->run_tool({"--verify", path_});
    const kvxsim::Trace compared = sim_->trace();

    switch (c.outcome) {
    case Outcome::ShorterThanItsHeader:
        EXPECT_EQ(check.err, controller + NOT_EXAMINED +
                                 ": would not be flashed: " + shorter(file_size(c), false) + "\n");
        EXPECT_EQ(verify.err, controller + "not compared: " + shorter(file_size(c), false) + "\n");
        EXPECT_EQ(kvxtest::outline(checked), REFUSED_BEFORE_THE_CHIP);
        EXPECT_EQ(kvxtest::outline(compared), REFUSED_BEFORE_THE_CHIP);
        break;
    case Outcome::LargerThanAnyChip:
        EXPECT_EQ(check.err, controller + NOT_EXAMINED + ": would not be flashed: " +
                                 larger_than_any(file_size(c), false) + "\n");
        EXPECT_EQ(verify.err,
                  controller + "not compared: " + larger_than_any(file_size(c), false) + "\n");
        EXPECT_EQ(kvxtest::outline(checked), REFUSED_BEFORE_THE_CHIP);
        EXPECT_EQ(kvxtest::outline(compared), REFUSED_BEFORE_THE_CHIP);
        break;
    case Outcome::LargerThanTheChip:
        EXPECT_EQ(check.err, controller + chip_text + ": would not be flashed: " +
                                 larger_than_chip(largest_chip(), false) + "\n");
        EXPECT_EQ(verify.err,
                  controller + "differs: " + larger_than_chip(largest_chip(), false) + "\n");
        // --verify identifies the chip of an image above the smallest chip.
        EXPECT_TRUE(asked_the_chip(checked));
        EXPECT_TRUE(asked_the_chip(compared));
        break;
    case Outcome::Flashed:
        EXPECT_EQ(check.err, controller + chip_text + ": would be flashed\n");
        EXPECT_EQ(verify.err, controller + "equal to the image\n");
        EXPECT_TRUE(asked_the_chip(checked));
        EXPECT_TRUE(asked_the_chip(compared, kvxtest::IMAGE_SIZE));
        break;
    }
    const int status = c.outcome == Outcome::Flashed ? 0 : TOOL_FAILED;
    EXPECT_EQ(check.exit_status, status);
    EXPECT_EQ(verify.exit_status, status);
    EXPECT_EQ(sim_->rom(), rom);
}

INSTANTIATE_TEST_SUITE_P(Files, ImageLength, testing::ValuesIn(image_cases()),
                         kvxtest::case_name<&ImageCase::name>);

}  // namespace image_length
}  // namespace
