// The whole tool, as an administrator runs it: the built kvxflash under the
// simulated driver, its exact standard error, exit status, the ROM and
// backup bytes left behind, and the exact stream of driver requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "support/console_text.h"
#include "support/flash_sequences.h"
#include "support/sim_fixture.h"
#include "support/test_name.h"
#include "support/trace_outline.h"

namespace {

using kvxtest::RomScript;
using kvxtest::SimSandbox;

using kvxtest::PCI_ID;
constexpr std::uint32_t OTHER_PCI_ID = 0x4A221D0F;
using kvxtest::IMAGE_SIZE;
constexpr std::uint32_t PROGRAM_BUSY_READS = 1;
constexpr std::uint32_t ERASE_BUSY_READS = 3;

using kvxtest::BANNER;
const std::string BACKUP_OK =
    "Backup BIOS, Please wait......\n"
    "\n\n"
    "Backup BIOS Success!\n\n\n";

enum class Family { Page, JedecByte, AmdByte };

struct Chip {
    const char* name;  // its catalogue row decides how many ID probes come first
    std::uint16_t id;
    Family family;
    std::uint32_t page = 0;
};

const Chip W29EE011{"WINBOND W29EE011/W29C011A", 0xC1DA, Family::Page, 128};
const Chip AT29C040{"ATMEL AT29C040", 0x5B1F, Family::Page, 512};
const Chip AT29C040A{"ATMEL AT29C040A", 0xA41F, Family::Page, 256};
const Chip SST39SF010A{"SST 39SF010A", 0xB5BF, Family::JedecByte};
const Chip AMD29F010{"AMD29F010", 0x2001, Family::AmdByte};

std::string loaded(std::uint32_t image_pci_id) {
    return kvxtest::console_loaded(image_pci_id);
}

// The console transcript of one controller flashed and verified.
std::string flashed(const Chip& chip) {
    return kvxtest::console_flashed(chip.name, chip.id, chip.family == Family::Page, PCI_ID);
}

// The ROM requests of one controller's successful update of `image`.
RomScript& expect_update(RomScript& script, const Chip& chip, std::span<const std::uint8_t> image) {
    kvxtest::expect_identification(script, kvxtest::model_row(chip.name) + 1);
    switch (chip.family) {
    case Family::Page:
        kvxtest::expect_paged_programming(script, image, chip.page, PROGRAM_BUSY_READS);
        break;
    case Family::JedecByte:
        kvxtest::expect_jedec_programming(script, image, PROGRAM_BUSY_READS, ERASE_BUSY_READS);
        break;
    case Family::AmdByte:
        kvxtest::expect_amd_programming(script, chip.name, image, PROGRAM_BUSY_READS,
                                        ERASE_BUSY_READS);
        break;
    }
    return kvxtest::expect_verification(script, image.size());
}

// The backup's two reads at 0, which find the chip ready, then its chunks.
RomScript& expect_backup(RomScript& script, std::uint32_t size) {
    script.reads(0, 2);
    for (std::uint32_t offset = 0; offset < size; offset += 512) {
        script.read(offset, 512);
    }
    return script;
}

nlohmann::json controller(const Chip& chip, std::uint32_t pci_id = PCI_ID) {
    return {{"chip", chip.name},
            {"pci_id", pci_id},
            {"program_busy_reads", PROGRAM_BUSY_READS},
            {"erase_busy_reads", ERASE_BUSY_READS}};
}

using kvxtest::old_rom;

// The controller-level requests in order, with the position of the ROM
// traffic marked, e.g. VERSION, COUNT, INFO 0, PCI_ID 0, ROM 0, INFO 1, ...
std::vector<std::string> controller_outline(const kvxsim::Trace& trace) {
    return kvxtest::outline(trace, kvxtest::RomTraffic::PerController);
}

class FlashRunTest : public testing::Test {
protected:
    SimSandbox& start(const nlohmann::json& controllers,
                      const nlohmann::json& faults = nlohmann::json::array()) {
        sim_ = std::make_unique<SimSandbox>(
            nlohmann::json{{"controllers", controllers}, {"faults", faults}});
        for (std::size_t i = 0; i < controllers.size(); ++i) {
            const int index = static_cast<int>(i);
            roms_before_.push_back(old_rom(sim_->rom(index).size()));
            sim_->set_rom(roms_before_.back(), index);
        }
        return *sim_;
    }

    // The ROM expected after `image` was programmed over the old content:
    // a chip erase clears what lies beyond the image, a page write keeps it.
    std::vector<std::uint8_t> rom_after(int index, const Chip& chip,
                                        std::span<const std::uint8_t> image) const {
        std::vector<std::uint8_t> rom = roms_before_[static_cast<std::size_t>(index)];
        if (chip.family != Family::Page) {
            std::fill(rom.begin(), rom.end(), 0xFF);
        }
        std::copy(image.begin(), image.end(), rom.begin());
        return rom;
    }

    std::unique_ptr<SimSandbox> sim_;
    std::vector<std::vector<std::uint8_t>> roms_before_;
};

struct FamilyCase {
    const Chip* chip;
    bool with_backup;
};

void PrintTo(const FamilyCase& c, std::ostream* os) {
    *os << c.chip->name << (c.with_backup ? " with a backup" : "");
}

class FamilyRunTest : public FlashRunTest, public testing::WithParamInterface<FamilyCase> {};

// One controller of each programming method (and each ID protocol), with an
// image whose checksum is off by one: the chip gets the corrected byte at
// the end of the ROM length, the file is left as it was.
TEST_P(FamilyRunTest, FlashesAndVerifies) {
    const FamilyCase& c = GetParam();
    SimSandbox& sim = start(nlohmann::json::array({controller(*c.chip)}));
    std::vector<std::uint8_t> file = kvxtest::sample_rom(PCI_ID, IMAGE_SIZE);
    file[0x1000] = static_cast<std::uint8_t>(file[0x1000] + 1);
    const std::string image_path = sim.write_file("new.rom", file);
    std::vector<std::uint8_t> programmed = file;
    programmed.back() = static_cast<std::uint8_t>(programmed.back() - 1);

    std::vector<std::string> args{image_path};
    if (c.with_backup) {
        args = {"-b", sim.path("saved.rom"), image_path};
    }
    const kvxtest::RunResult r = sim.run_tool(args);

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, BANNER + (c.with_backup ? BACKUP_OK : "") + flashed(*c.chip));
    EXPECT_EQ(sim.rom(), rom_after(0, *c.chip, programmed));
    EXPECT_EQ(SimSandbox::read_file(image_path), file);

    const kvxsim::Trace trace = sim.trace();
    const std::vector<std::string> with_backup{"VERSION", "COUNT",    "INFO 0", "ROM 0",
                                               "INFO 0",  "PCI_ID 0", "ROM 0"};
    const std::vector<std::string> without{"VERSION", "COUNT", "INFO 0", "PCI_ID 0", "ROM 0"};
    EXPECT_EQ(controller_outline(trace), c.with_backup ? with_backup : without);
    RomScript script;
    if (c.with_backup) {
        expect_backup(script, IMAGE_SIZE);
        EXPECT_EQ(SimSandbox::read_file(sim.path("saved.rom")),
                  std::vector<std::uint8_t>(roms_before_[0].begin(),
                                            roms_before_[0].begin() + IMAGE_SIZE));
    }
    expect_update(script, *c.chip, programmed);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), kvxtest::rom_accesses(trace)));
    // Every request opens the node and closes it again; only the lock's
    // descriptor on it stays open, to the end of the run.
    EXPECT_EQ(trace.opens, trace.closes + 1);
}

INSTANTIATE_TEST_SUITE_P(Chips, FamilyRunTest,
                         testing::Values(FamilyCase{&W29EE011, false}, FamilyCase{&AT29C040A, true},
                                         FamilyCase{&AT29C040, true},
                                         FamilyCase{&SST39SF010A, true},
                                         FamilyCase{&AMD29F010, true}),
                         [](const testing::TestParamInfo<FamilyCase>& info) {
                             return kvxtest::test_name(info.param.chip->name) +
                                    (info.param.with_backup ? "_WithBackup" : "");
                         });

// The first controller is rewritten; the second, of another type, is
// refused before its chip is touched, and the run ends there: the third is
// never addressed.
TEST_F(FlashRunTest, StopsAtTheFirstControllerTheImageDoesNotFit) {
    SimSandbox& sim = start(nlohmann::json::array(
        {controller(AT29C040), controller(AT29C040, OTHER_PCI_ID), controller(AT29C040)}));
    const std::vector<std::uint8_t> image = kvxtest::sample_rom(PCI_ID, IMAGE_SIZE);
    const kvxtest::RunResult r = sim.run_tool({sim.write_file("new.rom", image)});

    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, BANNER + flashed(AT29C040) + loaded(PCI_ID) +
                         "No supporting host adapter is found.\n\r"
                         "failed to flash BIOS\n");
    EXPECT_EQ(sim.rom(0), rom_after(0, AT29C040, image));
    EXPECT_EQ(sim.rom(1), roms_before_[1]);
    EXPECT_EQ(sim.rom(2), roms_before_[2]);

    const kvxsim::Trace trace = sim.trace();
    EXPECT_EQ(controller_outline(trace),
              (std::vector<std::string>{"VERSION", "COUNT", "INFO 0", "PCI_ID 0", "ROM 0", "INFO 1",
                                        "PCI_ID 1"}));
    RomScript script;
    expect_update(script, AT29C040, image);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), kvxtest::rom_accesses(trace)));
}

// A file one byte over 64 KiB is programmed and verified at 65 KiB on every
// controller, zero-filled after its last byte; the backup, taken before any
// image is loaded, stays at 64 KiB.
TEST_F(FlashRunTest, LargeImageIsProgrammedAtItsRoundedSizeOnEveryController) {
    SimSandbox& sim = start(nlohmann::json::array({controller(AT29C040), controller(AT29C040)}));
    std::vector<std::uint8_t> file = kvxtest::sample_rom(PCI_ID, IMAGE_SIZE);
    file.push_back(0x5A);
    std::vector<std::uint8_t> programmed = file;
    programmed.resize(IMAGE_SIZE + 1024, 0x00);
    const std::string backup = sim.path("saved.rom");
    const kvxtest::RunResult r = sim.run_tool({"-b", backup, sim.write_file("big.rom", file)});

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, BANNER + BACKUP_OK + flashed(AT29C040) + flashed(AT29C040));
    EXPECT_EQ(
        SimSandbox::read_file(backup),
        std::vector<std::uint8_t>(roms_before_[0].begin(), roms_before_[0].begin() + IMAGE_SIZE));
    EXPECT_EQ(sim.rom(0), rom_after(0, AT29C040, programmed));
    EXPECT_EQ(sim.rom(1), rom_after(1, AT29C040, programmed));

    const kvxsim::Trace trace = sim.trace();
    EXPECT_EQ(controller_outline(trace),
              (std::vector<std::string>{"VERSION", "COUNT", "INFO 0", "ROM 0", "INFO 0", "PCI_ID 0",
                                        "ROM 0", "INFO 1", "PCI_ID 1", "ROM 1"}));
    RomScript script;
    expect_backup(script, IMAGE_SIZE);
    expect_update(script, AT29C040, programmed);
    expect_update(script, AT29C040, programmed);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), kvxtest::rom_accesses(trace)));
}

// A data write that fails on a page-write chip leaves that byte erased
// (FF); the reads of it fail too, and a failed read hands back 0, the very
// byte a short image's zero fill asks for. The page's read-back takes it
// for written, as it always has; verification must not: it ends at the
// byte it could not read, and the run fails.
TEST_F(FlashRunTest, ByteThatCannotBeReadBackIsNeverVerified) {
    constexpr std::uint32_t LOST = 0x8000;
    const std::vector<std::uint8_t> file = kvxtest::sample_rom(PCI_ID, 2048);
    std::vector<std::uint8_t> programmed = file;
    programmed.resize(IMAGE_SIZE, 0x00);
    RomScript to_program;
    kvxtest::expect_identification(to_program, kvxtest::model_row(W29EE011.name) + 1);
    kvxtest::expect_paged_programming(to_program, programmed, W29EE011.page, PROGRAM_BUSY_READS);
    const std::vector<kvxtest::RomAccess> programming = to_program.accesses();
    const auto data_write =
        std::find(programming.begin(), programming.end(), kvxtest::RomAccess{true, LOST, 1, 0x00});
    ASSERT_NE(data_write, programming.end());
    // VERSION, COUNT, INFO 0 and PCI_ID 0 come before the ROM requests.
    const auto failing_write = static_cast<unsigned>(4 + (data_write - programming.begin()) + 1);
    SimSandbox& sim = start(nlohmann::json::array({controller(W29EE011)}),
                            {{{"type", "fail_request"}, {"request", failing_write}},
                             {{"type", "fail_read"}, {"controller", 0}, {"address", LOST}}});

    const kvxtest::RunResult r = sim.run_tool({sim.write_file("new.rom", file)});

    EXPECT_EQ(r.exit_status, 255);
    // Each bar is half drawn (25 of its 50 marks) when the byte at 0x8000,
    // half way through the image, comes up.
    const std::string half_bar(25, '>');
    EXPECT_EQ(r.err, BANNER + kvxtest::console_identified(W29EE011.name, W29EE011.id, PCI_ID) +
                         "Flashing ....\n\n" + kvxtest::RULER + half_bar +
                         "Write EPROM 1 byte(s) at 0x8000 ERROR! \n"
                         "Read EPROM 1 byte(s) at 0x8000 ERROR! \n" +
                         half_bar + "\n\nVerifing ....\n\n" + kvxtest::RULER + half_bar +
                         "Read EPROM 1 byte(s) at 0x8000 ERROR! \n"
                         "The flash ROM could not be read at 0x8000; it is not verified\n"
                         "failed to flash BIOS\n");
    std::vector<std::uint8_t> rom = rom_after(0, W29EE011, programmed);
    rom[LOST] = 0xFF;
    EXPECT_EQ(sim.rom(), rom);

    const kvxsim::Trace trace = sim.trace();
    RomScript script = to_program;
    kvxtest::expect_verification(script, LOST + 1);
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), kvxtest::rom_accesses(trace)));
    // The write, the page's read-back and verification's read of 0x8000.
    std::vector<std::string> failed;
    for (const kvxsim::TraceRecord& record : trace.requests) {
        if (!record.ok()) {
            failed.push_back(record.summary());
        }
    }
    EXPECT_EQ(failed, (std::vector<std::string>{"W 8000 00 EIO", "R 8000 EIO", "R 8000 EIO"}));
}

}  // namespace
