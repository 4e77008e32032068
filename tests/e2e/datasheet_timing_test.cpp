// The built kvxflash against chips that take the time their datasheets
// give (erases of up to ten seconds, page writes of up to 20 ms), on the
// simulator's clock: every request takes 5 us of simulated time, as one
// through a kernel driver does, and the tool's own clock and pauses follow
// that clock. What would take minutes on hardware runs in the CPU time of
// its requests, the same way every time. These runs are far too long to
// trace; the simulator's summary gives their figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "chip_model_print.h"
#include "sim/driver/sim_driver.h"
#include "sim/model/chip_models.h"
#include "support/console_text.h"
#include "support/sim_fixture.h"

namespace {

using kvxsim::ChipModel;
using kvxsim::ProgramFamily;
using kvxsim::RunSummary;
using kvxtest::SimSandbox;

constexpr std::uint64_t NS_PER_US = 1'000;
constexpr std::uint64_t NS_PER_SECOND = 1'000'000'000;
constexpr std::uint64_t REQUEST_NS = kvxsim::SimDriver::REAL_REQUEST_NS;
// The tool gives up on an erase only after this many status reads and this
// long since the erase command.
constexpr std::uint64_t ERASE_POLL_READS = 100'000;
constexpr std::uint64_t ERASE_GIVE_UP_NS = 120 * NS_PER_SECOND;
constexpr int TOOL_FAILED = 255;

bool erases(const ChipModel& chip) {
    return chip.family != ProgramFamily::Page;
}

// Standard error up to the chip's name.
std::string identified(const ChipModel& chip) {
    char id[32];
    std::snprintf(id, sizeof id, "Flash Id: 0x%04X\n", static_cast<unsigned>(chip.id));
    return kvxtest::BANNER + kvxtest::console_loaded(kvxtest::PCI_ID) + id +
           "EPROM Vendor: " + std::string(chip.name) + "\n";
}

// The whole of standard error for a flash that passes: no retry, no pause.
std::string passed(const ChipModel& chip) {
    return kvxtest::BANNER + kvxtest::console_flashed(std::string(chip.name), chip.id,
                                                      !erases(chip), kvxtest::PCI_ID);
}

// The least simulated time the chip's datasheet allows for programming
// the image: every page write (and the opening one-byte write), or the
// chip erase and every byte program.
std::uint64_t datasheet_minimum_ns(const ChipModel& chip, std::uint64_t erase_us) {
    if (!erases(chip)) {
        const std::uint64_t writes = kvxtest::IMAGE_SIZE / chip.page_size + 1;
        return writes * chip.page_write_us * NS_PER_US;
    }
    return (erase_us + std::uint64_t{kvxtest::IMAGE_SIZE} * chip.program_us) * NS_PER_US;
}

std::string test_name(std::string_view text) {
    std::string name;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0)
            name += c;
    }
    return name;
}

class DatasheetTiming : public testing::Test {
protected:
    // One controller with `controller`'s settings, its ROM holding an
    // older BIOS, under datasheet timing, untraced.
    SimSandbox& start(const nlohmann::json& controller,
                      const nlohmann::json& faults = nlohmann::json::array()) {
        sim_ = std::make_unique<SimSandbox>(nlohmann::json{
            {"timing", "datasheet"}, {"controllers", {controller}}, {"faults", faults}});
        sim_->set_tracing(false);
        before_ = kvxtest::old_rom(sim_->rom().size());
        sim_->set_rom(before_);
        return *sim_;
    }

    // Runs the tool with the sample image (whose bytes already sum to 0,
    // so it is programmed as it is).
    kvxtest::RunResult flash() {
        image_ = kvxtest::sample_rom();
        return sim_->run_tool({sim_->write_file("new.rom", image_)});
    }

    // An erase clears what lies beyond the image, a page write keeps it.
    std::vector<std::uint8_t> flashed_rom(const ChipModel& chip) const {
        std::vector<std::uint8_t> rom = before_;
        if (erases(chip))
            std::fill(rom.begin(), rom.end(), 0xFF);
        std::copy(image_.begin(), image_.end(), rom.begin());
        return rom;
    }

    // The run's figures; every request answered, and under datasheet
    // timing (a run that fell back to counted timing proves nothing).
    RunSummary figures() const {
        const std::optional<RunSummary> summary = sim_->summary();
        if (!summary) {
            ADD_FAILURE() << "the run left no summary";
            return {};
        }
        EXPECT_EQ(summary->timing, kvxsim::Timing::Datasheet);
        EXPECT_EQ(summary->failed, 0u);
        return *summary;
    }

    std::unique_ptr<SimSandbox> sim_;
    std::vector<std::uint8_t> before_;
    std::vector<std::uint8_t> image_;
};

// --- every chip ------------------------------------------------------------

class EveryCatalogueChip : public DatasheetTiming, public testing::WithParamInterface<ChipModel> {};

// The image goes in at the first attempt on each chip, however long its
// erase or page write takes, and the run takes at least the time the
// datasheet asks for.
TEST_P(EveryCatalogueChip, FlashesTheImageWithoutARetry) {
    const ChipModel& chip = GetParam();
    start({{"chip", chip.name}});

    const kvxtest::RunResult r = flash();

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, passed(chip));
    EXPECT_EQ(sim_->rom(), flashed_rom(chip));
    EXPECT_GE(figures().elapsed_ns, datasheet_minimum_ns(chip, chip.chip_erase_us));
}

INSTANTIATE_TEST_SUITE_P(Catalogue, EveryCatalogueChip,
                         testing::ValuesIn(kvxsim::chip_catalogue().begin(),
                                           kvxsim::chip_catalogue().end()),
                         [](const testing::TestParamInfo<ChipModel>& info) {
                             return test_name(info.param.name);
                         });

// --- long and endless erases -----------------------------------------------

class LongChipErase : public DatasheetTiming, public testing::WithParamInterface<const char*> {};

// Eleven seconds of erase are 2.2 million status reads, twenty times the
// read count the tool's erase poll once ended at.
TEST_P(LongChipErase, ElevenSecondsOfEraseEndInAFlashedChip) {
    const ChipModel& chip = *kvxsim::find_chip(GetParam());
    constexpr std::uint64_t ERASE_US = 11'000'000;
    start({{"chip", chip.name}, {"chip_erase_us", ERASE_US}});

    const kvxtest::RunResult r = flash();

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, passed(chip));
    EXPECT_EQ(sim_->rom(), flashed_rom(chip));
    EXPECT_GE(figures().elapsed_ns, datasheet_minimum_ns(chip, ERASE_US));
}

INSTANTIATE_TEST_SUITE_P(Methods, LongChipErase, testing::Values("ATMEL AT49F010", "AMD29F040"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return test_name(info.param);
                         });

// A chip whose erase never ends is given up only once the tool has made its
// 100000 status reads and two minutes have passed since the erase command,
// at the first read after that: about 24 million reads of 5 us. Nothing is
// programmed; the chip keeps what it had.
TEST_F(DatasheetTiming, HungEraseFailsOnlyAfterTwoMinutes) {
    const ChipModel& chip = *kvxsim::find_chip("SST 39SF010A");
    start({{"chip", chip.name}}, {{{"type", "erase_hang"}, {"controller", 0}}});

    const kvxtest::RunResult r = flash();

    EXPECT_EQ(r.exit_status, TOOL_FAILED);
    EXPECT_EQ(r.err, identified(chip) + "Erasing....\nFailed to erasing\nfailed to flash BIOS\n");
    EXPECT_EQ(sim_->rom(), before_);
    const RunSummary s = figures();
    // The erase command's last cycle is the last write; every read after it
    // is the erase poll.
    const std::uint64_t polled_ns = s.elapsed_ns - s.last_write_ns;
    EXPECT_GE(s.reads_since_write, ERASE_POLL_READS);
    EXPECT_GE(polled_ns, ERASE_GIVE_UP_NS);
    EXPECT_LE(polled_ns, ERASE_GIVE_UP_NS + 2 * REQUEST_NS) << "polled on after the time was up";
}

}  // namespace
