// The modes for looking before and after an update (--check, --verify,
// --backup, --list-chips, --help, --version), run as an administrator runs
// them: the built kvxflash under the simulated driver, its exact output,
// exit status, the requests it sent and the ROM it left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/flash_sequences.h"
#include "support/option_rom_images.h"
#include "support/sim_fixture.h"
#include "support/test_name.h"
#include "support/trace_outline.h"

namespace {

using kvxtest::BANNER;
using kvxtest::RomScript;
using kvxtest::SimSandbox;

constexpr std::uint32_t FOREIGN_PCI_ID = 0x4A221D0F;

// Old ROM contents, distinct per controller, that no test image equals.
std::vector<std::vector<std::uint8_t>> fill_roms(const SimSandbox& sim, int controllers) {
    std::vector<std::vector<std::uint8_t>> roms;
    for (int c = 0; c < controllers; ++c) {
        roms.push_back(kvxtest::old_rom(sim.rom(c).size()));
        roms.back()[0] = static_cast<std::uint8_t>(c);
        sim.set_rom(roms.back(), c);
    }
    return roms;
}

// How far identification gets on a controller: every row twice is a chip
// that answered none, asked again after the two reads for a busy chip.
enum class Probed { Nothing, ThroughItsChip, EveryRowTwice };

struct CheckCase {
    const char* name;
    nlohmann::json controller;
    std::string line;  // what --check says of it
    Probed probed;
    int flag_reads;  // protection flags read; 0 when no check
    nlohmann::json faults = nullptr;
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

const CheckCase CHECK_CASES[] = {
    {"JedecChipFits",
     {{"chip", "SST 39SF010A"}},
     "PCI 1D0F:4A21, SST 39SF010A (0xB5BF): would be flashed",
     Probed::ThroughItsChip,
     0},
    {"PageChipFits",
     {{"chip", "WINBOND W29C040"}},
     "PCI 1D0F:4A21, WINBOND W29C040 (0x46DA): would be flashed",
     Probed::ThroughItsChip,
     0},
    {"AmdChipFits",
     {{"chip", "AMD29F010"}},
     "PCI 1D0F:4A21, AMD29F010 (0x2001): would be flashed",
     Probed::ThroughItsChip,
     4},
    {"ProtectedSector",
     {{"chip", "AMD29F010"}, {"protected_sectors", {0x8000}}},
     "PCI 1D0F:4A21, AMD29F010 (0x2001): would not be flashed: a flash sector is protected",
     Probed::ThroughItsChip,
     3},
    // The chip gives its ID to its own protocol; to the two others it
    // shows its array, whose first word the old ROM makes 0xA800.
    {"UnknownChip",
     {{"chip", "SST 39SF010A"}, {"chip_id", "0x1234"}},
     "PCI 1D0F:4A21, unknown flash chip (ID words: standard 0x1234, winbond 0xA800, amd "
     "0xA800): would not be flashed: no supported flash chip found",
     Probed::EveryRowTwice,
     0},
    {"ForeignController",
     {{"chip", "SST 39SF010A"}, {"pci_id", FOREIGN_PCI_ID}},
     "PCI 1D0F:4A22, flash chip not examined (the image is for another device): would not be "
     "flashed: the image is for PCI 1D0F:4A21",
     Probed::Nothing,
     0},
    {"ControllerWithoutIdentity",
     {{"chip", "SST 39SF010A"}},
     "PCI identity unknown, flash chip not examined (the controller's PCI identity is unknown): "
     "would not be flashed: the driver does not tell the PCI identity",
     Probed::Nothing,
     0,
     {{{"type", "fail_code"}, {"code", "DRV_GET_PCI_ID"}}}},
};

class CheckMode : public testing::TestWithParam<CheckCase> {};

// One line per controller, the same requests a flash would send up to its
// first write, and the ROM untouched.
TEST_P(CheckMode, DescribesTheControllerWithoutWriting) {
    const CheckCase& c = GetParam();
    nlohmann::json scenario = {{"controllers", {c.controller}}};
    if (!c.faults.is_null()) {
        scenario["faults"] = c.faults;
    }
    SimSandbox sim(scenario);
    const auto roms = fill_roms(sim, 1);
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());

    const kvxtest::RunResult r = sim.run_tool({"--check", image});

    const bool fits = c.line.ends_with("would be flashed");
    EXPECT_EQ(r.exit_status, fits ? 0 : 255);
    EXPECT_EQ(r.err, BANNER + "Controller 0: " + c.line + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sim.rom(0), roms[0]);
    const kvxsim::Trace trace = sim.trace();
    ASSERT_GE(trace.requests.size(), 4u);
    EXPECT_EQ(trace.requests[2].summary(), "INFO 0");
    EXPECT_TRUE(trace.requests[3].summary().starts_with("PCI_ID 0"));
    RomScript script;
    if (c.probed == Probed::ThroughItsChip) {
        kvxtest::expect_identification(
            script, kvxtest::model_row(c.controller["chip"].get<std::string>()) + 1);
    } else if (c.probed == Probed::EveryRowTwice) {
        kvxtest::expect_identification(script, kvxsim::chip_catalogue().size());
        script.reads(0, 2);
        kvxtest::expect_identification(script, kvxsim::chip_catalogue().size());
    }
    if (c.flag_reads > 0) {
        kvxtest::expect_protection_check(script, static_cast<std::uint32_t>(c.flag_reads));
    }
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), kvxtest::rom_accesses(trace)));
}

INSTANTIATE_TEST_SUITE_P(Controllers, CheckMode, testing::ValuesIn(CHECK_CASES),
                         kvxtest::case_name<&CheckCase::name>);

// Unlike a flash, a refusal does not end the run: every controller gets
// its line, and the status says whether all of them would be flashed.
TEST(CheckMode, GoesOnPastARefusal) {
    SimSandbox sim({{"controllers",
                     {{{"chip", "SST 39SF010A"}, {"pci_id", FOREIGN_PCI_ID}},
                      {{"chip", "AMD29F010"}},
                      {{"chip", "SST 29EE010"}}}}});
    const auto roms = fill_roms(sim, 3);
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    sim.set_tracing(false);

    const kvxtest::RunResult r = sim.run_tool({"--check", image});

    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, BANNER +
                         "Controller 0: PCI 1D0F:4A22, flash chip not examined (the image is "
                         "for another device): would not be flashed: the image is for PCI "
                         "1D0F:4A21\n"
                         "Controller 1: PCI 1D0F:4A21, AMD29F010 (0x2001): would be flashed\n"
                         "Controller 2: PCI 1D0F:4A21, SST 29EE010 (0x07BF): would be flashed\n");
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(sim.rom(c), roms[static_cast<std::size_t>(c)]) << "controller " << c;
    }
}

// A ROM request that failed while the chip is identified is named, and the
// ID words show what the failed reads gave, so that a driver fault is not
// taken for an unsupported chip.
TEST(CheckMode, RomFailureIsNamed) {
    SimSandbox sim({{"controllers", {{{"chip", "SST 39SF010A"}}}},
                    {"faults", {{{"type", "fail_read"}, {"address", 0}}}}});
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    sim.set_tracing(false);

    const kvxtest::RunResult r = sim.run_tool({"--check", image});

    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, BANNER +
                         "Controller 0: PCI 1D0F:4A21, unknown flash chip (ID words: standard "
                         "0x0000, winbond 0x0000, amd 0x0000): would not be flashed: no "
                         "supported flash chip found (Read EPROM 2 byte(s) at 0x0 ERROR!)\n");
}

// The requests of a comparison: the controller's queries, then the ROM in
// 512-byte reads, up to the chunk holding the first difference.
std::vector<std::string> compared(int controller, std::uint32_t chunks) {
    std::vector<std::string> out{"INFO " + std::to_string(controller),
                                 "PCI_ID " + std::to_string(controller)};
    for (std::uint32_t i = 0; i < chunks; ++i) {
        char read[32];
        std::snprintf(read, sizeof read, "R %04X+512", i * 512);
        out.emplace_back(read);
    }
    return out;
}

// Equal, one byte off, a foreign controller and an unreadable ROM, in one
// machine: each controller its line, reads only, the ROMs untouched.
TEST(VerifyMode, ComparesEveryControllerByReadingOnly) {
    SimSandbox sim({{"controllers",
                     {{{"chip", "SST 39SF010A"}},
                      {{"chip", "AMD29F010"}},
                      {{"chip", "SST 39SF010A"}, {"pci_id", FOREIGN_PCI_ID}},
                      {{"chip", "SST 29EE010"}}}},
                    {"faults", {{{"type", "fail_read"}, {"controller", 3}, {"address", 0x200}}}}});
    const std::vector<std::uint8_t> image = kvxtest::sample_rom(kvxtest::PCI_ID, 0x8000);
    std::vector<std::uint8_t> written = kvxtest::as_flashed(image);
    sim.set_rom(written, 0);
    sim.set_rom(written, 3);
    written[0x1234] ^= 0x10;
    sim.set_rom(written, 1);
    const std::vector<std::vector<std::uint8_t>> before = {sim.rom(0), sim.rom(1), sim.rom(2),
                                                           sim.rom(3)};
    const std::string image_path = sim.write_file("new.rom", image);

    const kvxtest::RunResult r = sim.run_tool({"--verify", image_path});

    EXPECT_EQ(r.exit_status, 255);
    char differs[96];
    std::snprintf(differs, sizeof differs,
                  "Controller 1: differs at offset 0x1234 (image 0x%02X, ROM 0x%02X)\n",
                  written[0x1234] ^ 0x10, written[0x1234]);
    EXPECT_EQ(r.err, BANNER + "Controller 0: equal to the image\n" + differs +
                         "Controller 2: not compared: the image is for PCI 1D0F:4A21\n"
                         "Controller 3: not compared: the ROM cannot be read (Read EPROM 512 "
                         "byte(s) at 0x200 ERROR!)\n");
    std::vector<std::string> expected{"VERSION", "COUNT"};
    for (const auto& part : {compared(0, 128), compared(1, 10), compared(2, 0), compared(3, 2)}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    expected.back() += " EIO";
    EXPECT_EQ(kvxtest::outline(sim.trace()), expected);
    for (std::size_t c = 0; c < before.size(); ++c) {
        EXPECT_EQ(sim.rom(static_cast<int>(c)), before[c]) << "controller " << c;
    }
}

TEST(VerifyMode, EveryControllerEqualExitsZero) {
    SimSandbox sim({{"controllers", {{{"chip", "SST 39SF010A"}}, {{"chip", "ATMEL AT29C040"}}}}});
    const std::vector<std::uint8_t> image = kvxtest::sample_rom();
    sim.set_rom(kvxtest::as_flashed(image), 0);
    sim.set_rom(kvxtest::as_flashed(image), 1);
    const std::string image_path = sim.write_file("new.rom", image);
    sim.set_tracing(false);

    const kvxtest::RunResult r = sim.run_tool({"--verify", image_path});

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err,
              BANNER + "Controller 0: equal to the image\nController 1: equal to the image\n");
}

// --backup is -b without the flash: the same file, messages and requests.
TEST(BackupMode, SavesControllerZeroAndNothingElse) {
    SimSandbox sim({{"controllers", {{{"chip", "SST 39SF010A"}}, {{"chip", "SST 39SF010A"}}}}});
    const auto roms = fill_roms(sim, 2);
    const std::string backup = sim.path("saved.rom");

    const kvxtest::RunResult r = sim.run_tool({"--backup", backup});

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, BANNER + "Backup BIOS, Please wait......\n\n\nBackup BIOS Success!\n\n\n");
    EXPECT_EQ(SimSandbox::read_file(backup),
              std::vector<std::uint8_t>(roms[0].begin(), roms[0].begin() + kvxtest::IMAGE_SIZE));
    std::vector<std::string> expected{"VERSION", "COUNT", "INFO 0", "R 0000+1", "R 0000+1"};
    for (std::uint32_t offset = 0; offset < kvxtest::IMAGE_SIZE; offset += 512) {
        char read[32];
        std::snprintf(read, sizeof read, "R %04X+512", offset);
        expected.emplace_back(read);
    }
    EXPECT_EQ(kvxtest::outline(sim.trace()), expected);
    EXPECT_EQ(sim.rom(0), roms[0]);
    EXPECT_EQ(sim.rom(1), roms[1]);
}

TEST(BackupMode, FailureExits255WithTheBackupsMessage) {
    SimSandbox sim;
    const std::string backup = sim.path("missing/saved.rom");

    const kvxtest::RunResult r = sim.run_tool({"--backup", backup});

    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, BANNER + "Creat Backup file " + backup + " failed!\n\n");
    EXPECT_EQ(sim.trace().summaries(),
              (std::vector<std::string>{"VERSION", "COUNT", "INFO 0", "R 0000 FF", "R 0000 FF"}));
}

// The informational modes answer on standard output without asking the
// driver anything.
TEST(InformationModes, AnswerWithoutTheDriver) {
    SimSandbox sim;
    // The tool's catalogue and the simulator's datasheet models name the
    // same chips, in the same order, with the same protocols.
    const kvxtest::RunResult chips =
        kvxtest::run_program({kvxtest::launcher_path(), "--list-chips"});
    ASSERT_EQ(chips.exit_status, 0);
    ASSERT_EQ(static_cast<std::size_t>(std::count(chips.out.begin(), chips.out.end(), '\n')),
              kvxsim::chip_catalogue().size());

    struct Case {
        const char* option;
        std::string out;
    };
    const Case cases[] = {
        {"--list-chips", chips.out},
        {"--version", "kvxflash " KVXFLASH_VERSION "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const kvxtest::RunResult r = sim.run_tool({c.option});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, BANNER);
        const kvxsim::Trace trace = sim.trace();
        EXPECT_TRUE(trace.requests.empty());
        EXPECT_EQ(trace.opens, 0);
    }

    const kvxtest::RunResult help = sim.run_tool({"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.out.rfind("Usage: kvxflash [-b backup-file] bios-file\n", 0), 0u);
    for (const char* option : {"-b backup-file", "--check", "--verify", "--backup FILE",
                               "--list-chips", "--help", "--version"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    EXPECT_TRUE(sim.trace().requests.empty());
}

}  // namespace
