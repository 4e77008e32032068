// Sector protection of the AMD-command chips, as an administrator meets
// it: a protected sector anywhere under the image (the small boot sectors
// and the sectors above 64 KiB included) is found by --check and refuses
// the update before any erase cycle, the ROM untouched; a protected sector
// above the image is no obstacle, and the chip erase keeps it. The exact
// flag reads are the datasheets' sector maps, written out in the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/model/chip_models.h"
#include "support/console_text.h"
#include "support/flash_sequences.h"
#include "support/sim_fixture.h"
#include "support/test_name.h"

namespace {
namespace sector_protection {

using kvxsim::ChipModel;
using kvxtest::RomScript;
using kvxtest::SimSandbox;

constexpr std::uint32_t KIB = 1024;
// Files of 64 KiB and less are programmed as a 64 KiB image; larger ones
// at their size rounded up to 1 KiB.
constexpr std::uint32_t SMALLEST_IMAGE = 64 * KIB;
constexpr std::uint32_t IMAGE_127_5K = 130560;  // programmed as 128 KiB
constexpr std::uint32_t WHOLE_CHIP = 0;         // an image of the chip's size
constexpr int TOOL_FAILED = 255;
// VERSION, COUNT, INFO 0 and PCI_ID 0 come before the first ROM request.
constexpr unsigned CONTROLLER_QUERIES = 4;
// A refused run sends a few hundred requests; one that went on to erase
// and program is stopped here rather than left to run its course.
constexpr unsigned REFUSED_RUN_GUARD = 50'000;

// The flags up to 64 KiB, read first and in this order whatever the map.
constexpr std::uint32_t B0 = 0x0002, B1 = 0x4002, B2 = 0x8002, B3 = 0xC002;

struct ProtectionCase {
    const char* name;
    const char* chip;
    std::uint32_t protected_address;
    std::uint32_t file_size;  // WHOLE_CHIP: the chip's size
    bool refused;
    std::vector<std::uint32_t> flag_reads;  // addresses read in autoselect, in order
};

void PrintTo(const ProtectionCase& c, std::ostream* os) {
    *os << c.chip << ", " << c.name;
}

// Sector maps (KiB from address 0): AMIC 64, 32, 8, 8, 16; AMD29F010 16 x8;
// AMD29F040 and AM29LV040 64 x8; AM29LV001BT 16 x7, 4, 4, 8; AM29LV001BB
// 8, 4, 4, 16 x7.
const ProtectionCase CASES[] = {
    {"FirstSector", "AMIC A29001/A290011", 0x00000, SMALLEST_IMAGE, true, {B0}},
    {"LastSectorUnder64K", "AMIC A29001/A290011", 0x0FFFF, SMALLEST_IMAGE, true, {B0}},
    {"BootSector",
     "AMIC A29001/A290011",
     0x1A000,
     WHOLE_CHIP,
     true,
     {B0, B1, B2, B3, 0x10002, 0x18002, 0x1A002}},
    {"LastSectorWholeChip",
     "AMIC A29001/A290011",
     0x1FFFF,
     WHOLE_CHIP,
     true,
     {B0, B1, B2, B3, 0x10002, 0x18002, 0x1A002, 0x1C002}},
    {"AboveImage", "AMIC A29001/A290011", 0x18000, SMALLEST_IMAGE, false, {B0, B1, B2, B3}},

    {"FirstSector", "AMD29F010", 0x00000, SMALLEST_IMAGE, true, {B0}},
    {"LastSectorUnder64K", "AMD29F010", 0x0C000, SMALLEST_IMAGE, true, {B0, B1, B2, B3}},
    {"LastSectorWholeChip",
     "AMD29F010",
     0x1C000,
     WHOLE_CHIP,
     true,
     {B0, B1, B2, B3, 0x10002, 0x14002, 0x18002, 0x1C002}},
    {"AboveImage", "AMD29F010", 0x10000, SMALLEST_IMAGE, false, {B0, B1, B2, B3}},

    {"FirstSector", "AMD29F040", 0x00000, SMALLEST_IMAGE, true, {B0}},
    {"SecondSectorUnder127_5K",
     "AMD29F040",
     0x10000,
     IMAGE_127_5K,
     true,
     {B0, B1, B2, B3, 0x10002}},
    {"LastSectorWholeChip",
     "AMD29F040",
     0x70000,
     WHOLE_CHIP,
     true,
     {B0, B1, B2, B3, 0x10002, 0x20002, 0x30002, 0x40002, 0x50002, 0x60002, 0x70002}},
    {"AboveImage127_5K", "AMD29F040", 0x20000, IMAGE_127_5K, false, {B0, B1, B2, B3, 0x10002}},

    {"LastSectorUnder64K", "AM29LV040", 0x0FFFF, SMALLEST_IMAGE, true, {B0}},
    {"LastSectorWholeChip",
     "AM29LV040",
     0x7FFFF,
     WHOLE_CHIP,
     true,
     {B0, B1, B2, B3, 0x10002, 0x20002, 0x30002, 0x40002, 0x50002, 0x60002, 0x70002}},
    {"AboveImage", "AM29LV040", 0x70000, SMALLEST_IMAGE, false, {B0, B1, B2, B3}},

    {"FirstSector", "AM29LV001BT", 0x00000, SMALLEST_IMAGE, true, {B0}},
    {"LastSectorUnder64K", "AM29LV001BT", 0x0C000, SMALLEST_IMAGE, true, {B0, B1, B2, B3}},
    {"BootSector",
     "AM29LV001BT",
     0x1D000,
     WHOLE_CHIP,
     true,
     {B0, B1, B2, B3, 0x10002, 0x14002, 0x18002, 0x1C002, 0x1D002}},
    {"LastSectorWholeChip",
     "AM29LV001BT",
     0x1E000,
     WHOLE_CHIP,
     true,
     {B0, B1, B2, B3, 0x10002, 0x14002, 0x18002, 0x1C002, 0x1D002, 0x1E002}},
    {"AboveImage", "AM29LV001BT", 0x1C000, SMALLEST_IMAGE, false, {B0, B1, B2, B3}},

    {"FirstSector", "AM29LV001BB", 0x00000, SMALLEST_IMAGE, true, {B0}},
    {"BootSector", "AM29LV001BB", 0x02000, SMALLEST_IMAGE, true, {B0, B1, B2, B3, 0x2002}},
    {"SecondBootSector",
     "AM29LV001BB",
     0x03FFF,
     SMALLEST_IMAGE,
     true,
     {B0, B1, B2, B3, 0x2002, 0x3002}},
    {"LastSectorUnder64K", "AM29LV001BB", 0x0C000, SMALLEST_IMAGE, true, {B0, B1, B2, B3}},
    {"LastSectorWholeChip",
     "AM29LV001BB",
     0x1C000,
     WHOLE_CHIP,
     true,
     {B0, B1, B2, B3, 0x2002, 0x3002, 0x10002, 0x14002, 0x18002, 0x1C002}},
    {"AboveImage", "AM29LV001BB", 0x10000, SMALLEST_IMAGE, false, {B0, B1, B2, B3, 0x2002, 0x3002}},
};

std::uint32_t image_size_of(std::uint32_t file_size) {
    return file_size <= SMALLEST_IMAGE ? SMALLEST_IMAGE : (file_size + KIB - 1) / KIB * KIB;
}

// The first address and the size of the sector holding `address`.
std::pair<std::uint32_t, std::uint32_t> sector_of(const ChipModel& chip, std::uint32_t address) {
    std::uint32_t start = 0;
    for (const std::uint32_t size : chip.sectors) {
        if (address < start + size) {
            return {start, size};
        }
        start += size;
    }
    ADD_FAILURE() << "no sector of " << chip.name << " holds " << address;
    return {0, 0};
}

std::string chip_line(const ChipModel& chip, const std::string& verdict) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%04X", static_cast<unsigned>(chip.id));
    return kvxtest::BANNER + "Controller 0: PCI 1D0F:4A21, " + std::string(chip.name) + " (" + id +
           "): " + verdict + "\n";
}

class SectorProtection : public testing::TestWithParam<ProtectionCase> {
protected:
    void SetUp() override {
        const ProtectionCase& c = GetParam();
        chip_ = kvxsim::find_chip(c.chip);
        ASSERT_NE(chip_, nullptr);
        sim_ = std::make_unique<SimSandbox>(
            nlohmann::json{{"controllers",
                            {{{"chip", c.chip},
                              {"protected_sectors", {c.protected_address}},
                              {"program_busy_reads", 1},
                              {"erase_busy_reads", 3}}}}});
        before_ = kvxtest::old_rom(sim_->rom().size());
        sim_->set_rom(before_);
        const std::uint32_t file_size = c.file_size == WHOLE_CHIP ? chip_->size : c.file_size;
        file_ =
            file_size == SMALLEST_IMAGE ? kvxtest::sample_rom() : kvxtest::sample_image(file_size);
        image_path_ = sim_->write_file("new.rom", file_);
    }

    // Identification up to the chip's row, then autoselect, the flag reads
    // and the reset: all a refused update sends, and all --check sends.
    std::vector<kvxtest::RomAccess> checked() const {
        RomScript script;
        kvxtest::expect_identification(script, kvxtest::model_row(chip_->name) + 1);
        const std::vector<std::uint32_t>& flags = GetParam().flag_reads;
        kvxtest::expect_protection_check(script, static_cast<std::uint32_t>(flags.size()), flags);
        return script.accesses();
    }

    // The ROM after an update that passed: the erase clears every sector
    // but the protected one, the image goes in at its programmed size
    // (the file zero-filled).
    std::vector<std::uint8_t> flashed_rom() const {
        std::vector<std::uint8_t> rom(before_.size(), 0xFF);
        const auto [start, size] = sector_of(*chip_, GetParam().protected_address);
        std::copy_n(before_.begin() + start, size, rom.begin() + start);
        std::vector<std::uint8_t> image = file_;
        image.resize(image_size_of(static_cast<std::uint32_t>(file_.size())), 0x00);
        std::copy(image.begin(), image.end(), rom.begin());
        return rom;
    }

    const ChipModel* chip_ = nullptr;
    std::unique_ptr<SimSandbox> sim_;
    std::vector<std::uint8_t> before_;
    std::vector<std::uint8_t> file_;
    std::string image_path_;
};

TEST_P(SectorProtection, CheckReadsTheFlagsUnderTheImage) {
    const ProtectionCase& c = GetParam();

    const kvxtest::RunResult r = sim_->run_tool({"--check", image_path_});

    EXPECT_EQ(r.exit_status, c.refused ? TOOL_FAILED : 0);
    EXPECT_EQ(r.err,
              chip_line(*chip_, c.refused ? "would not be flashed: a flash sector is protected"
                                          : "would be flashed"));
    EXPECT_TRUE(kvxtest::same_requests(checked(), kvxtest::rom_accesses(sim_->trace())));
    EXPECT_EQ(sim_->rom(), before_);
}

TEST_P(SectorProtection, UpdateRefusedBeforeAnyEraseOrPassesAboveTheImage) {
    const ProtectionCase& c = GetParam();
    if (c.refused) {
        sim_->set_events({{{"request", REFUSED_RUN_GUARD}, {"signal", "SIGKILL"}}});
        const kvxtest::RunResult r = sim_->run_tool({image_path_});

        EXPECT_EQ(r.exit_status, TOOL_FAILED);
        EXPECT_EQ(r.err, kvxtest::BANNER +
                             kvxtest::console_identified(std::string(chip_->name), chip_->id,
                                                         kvxtest::PCI_ID) +
                             "The flash sector is protected!\nfailed to flash BIOS\n");
        EXPECT_TRUE(kvxtest::same_requests(checked(), kvxtest::rom_accesses(sim_->trace())));
        EXPECT_EQ(sim_->rom(), before_);
        return;
    }
    // The update's requests up to its first erase cycle (the run is cut
    // there: a whole flash is too long to trace), then the whole update.
    std::vector<kvxtest::RomAccess> to_erase = checked();
    to_erase.push_back({true, 0x555, 1, 0xAA});
    sim_->set_events({{{"request", CONTROLLER_QUERIES + static_cast<unsigned>(to_erase.size())},
                       {"signal", "SIGKILL"}}});
    EXPECT_EQ(sim_->run_tool({image_path_}).exit_status, 128 + SIGKILL);
    EXPECT_TRUE(kvxtest::same_requests(to_erase, kvxtest::rom_accesses(sim_->trace())));
    EXPECT_EQ(sim_->rom(), before_);

    sim_->set_events(nlohmann::json::array());
    sim_->set_tracing(false);
    const kvxtest::RunResult r = sim_->run_tool({image_path_});

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, kvxtest::BANNER + kvxtest::console_flashed(std::string(chip_->name), chip_->id,
                                                                false, kvxtest::PCI_ID));
    EXPECT_EQ(sim_->rom(), flashed_rom());
}

INSTANTIATE_TEST_SUITE_P(AmdChips, SectorProtection, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<ProtectionCase>& info) {
                             return kvxtest::test_name(info.param.chip) + "_" + info.param.name;
                         });

// A protection flag that cannot be read may be a protected sector's: the
// update is refused as for a set flag, after the reset, with the ROM
// untouched, and --check says the same of it.
struct UnreadableFlagCase {
    const char* name;
    const char* chip;
    std::uint32_t flag;                     // whose read fails
    std::vector<std::uint32_t> flag_reads;  // in autoselect, in order
};

void PrintTo(const UnreadableFlagCase& c, std::ostream* os) {
    *os << c.chip << ", " << c.name;
}

const UnreadableFlagCase UNREADABLE_FLAGS[] = {
    {"Grid", "AMD29F010", B1, {B0, B1}},
    {"BootSector", "AM29LV001BB", 0x2002, {B0, B1, B2, B3, 0x2002}},
};

class UnreadableFlag : public testing::TestWithParam<UnreadableFlagCase> {};

TEST_P(UnreadableFlag, RefusesTheUpdateAndTheCheck) {
    const UnreadableFlagCase& c = GetParam();
    const ChipModel* chip = kvxsim::find_chip(c.chip);
    ASSERT_NE(chip, nullptr);
    SimSandbox sim(nlohmann::json{
        {"controllers", {{{"chip", c.chip}, {"program_busy_reads", 1}, {"erase_busy_reads", 3}}}},
        {"faults", {{{"type", "fail_read"}, {"controller", 0}, {"address", c.flag}}}}});
    const std::vector<std::uint8_t> before = kvxtest::old_rom(sim.rom().size());
    sim.set_rom(before);
    const std::string image_path = sim.write_file("new.rom", kvxtest::sample_rom());
    RomScript script;
    kvxtest::expect_identification(script, kvxtest::model_row(chip->name) + 1);
    kvxtest::expect_protection_check(script, static_cast<std::uint32_t>(c.flag_reads.size()),
                                     c.flag_reads);
    char read_error[64];
    std::snprintf(read_error, sizeof read_error, "Read EPROM 1 byte(s) at 0x%x ERROR! \n",
                  static_cast<unsigned>(c.flag));
    char refusal[96];
    std::snprintf(refusal, sizeof refusal,
                  "The sector protection could not be read at 0x%x; nothing was erased\n",
                  static_cast<unsigned>(c.flag));
    sim.set_events({{{"request", REFUSED_RUN_GUARD}, {"signal", "SIGKILL"}}});

    const kvxtest::RunResult update = sim.run_tool({image_path});

    EXPECT_EQ(update.exit_status, TOOL_FAILED);
    EXPECT_EQ(update.err,
              kvxtest::BANNER +
                  kvxtest::console_identified(std::string(chip->name), chip->id, kvxtest::PCI_ID) +
                  read_error + refusal + "failed to flash BIOS\n");
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), kvxtest::rom_accesses(sim.trace())));
    EXPECT_EQ(sim.rom(), before);

    const kvxtest::RunResult check = sim.run_tool({"--check", image_path});

    std::string why = read_error;
    why.erase(why.find_last_not_of(" \n") + 1);
    EXPECT_EQ(check.exit_status, TOOL_FAILED);
    EXPECT_EQ(check.err,
              chip_line(*chip, "would not be flashed: the ROM cannot be read (" + why + ")"));
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), kvxtest::rom_accesses(sim.trace())));
    EXPECT_EQ(sim.rom(), before);
}

INSTANTIATE_TEST_SUITE_P(AmdChips, UnreadableFlag, testing::ValuesIn(UNREADABLE_FLAGS),
                         [](const testing::TestParamInfo<UnreadableFlagCase>& info) {
                             return kvxtest::test_name(info.param.chip) + "_" + info.param.name;
                         });

}  // namespace sector_protection
}  // namespace
