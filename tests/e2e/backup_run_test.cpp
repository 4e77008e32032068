// A backup that fails ends the run before any controller is flashed: the
// built kvxflash under the simulated driver, its exact standard error, exit
// status, the requests it sent and what it left on the disk and the chip.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/console_text.h"
#include "support/sim_fixture.h"
#include "support/test_name.h"
#include "support/trace_outline.h"

namespace {

using kvxtest::SimSandbox;

using kvxtest::BANNER;
const std::string WAIT = "Backup BIOS, Please wait......\n";

struct BackupFailure {
    const char* name;
    nlohmann::json faults;
    std::string backup;        // relative to the sandbox unless absolute
    std::string expected_err;  // after the banner; "@" stands for the backup path
    std::vector<std::string> expected_requests;
    std::optional<std::size_t> file_size;  // bytes of ROM left in the file; none: no file
};

void PrintTo(const BackupFailure& c, std::ostream* os) {
    *os << c.name;
}

const BackupFailure FAILURES[] = {
    {"directory missing",
     nlohmann::json::array(),
     "missing/saved.rom",
     "Creat Backup file @ failed!\n\n",
     {"VERSION", "COUNT", "INFO 0"},
     std::nullopt},
    {"read fails at 0x200",
     {{{"type", "fail_read"}, {"address", 0x200}}},
     "saved.rom",
     WAIT + "Read EPROM 512 byte(s) at 0x200 ERROR! \n\n",
     {"VERSION", "COUNT", "INFO 0", "R 0000+512", "R 0200+512 EIO"},
     512},
    {"disk full",
     nlohmann::json::array(),
     "/dev/full",
     WAIT + "\nWrite file @ error!\n\n",
     {"VERSION", "COUNT", "INFO 0", "R 0000+512"},
     std::nullopt},
    // Controller 0 refused: the backup fails without a message of its own.
    {"controller refused",
     {{{"type", "fail_code"}, {"code", 0xFF02}}},
     "saved.rom",
     "",
     {"VERSION", "COUNT", "INFO 0 EIO"},
     std::nullopt},
};

class FailedBackup : public testing::TestWithParam<BackupFailure> {};

TEST_P(FailedBackup, StopsTheRunBeforeAnyFlash) {
    const BackupFailure& c = GetParam();
    SimSandbox sim({{"controllers", {nlohmann::json::object(), nlohmann::json::object()}},
                    {"faults", c.faults}});
    std::vector<std::uint8_t> old_rom(sim.rom(0).size());
    for (std::size_t i = 0; i < old_rom.size(); ++i) {
        old_rom[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
    }
    sim.set_rom(old_rom, 0);
    const std::vector<std::uint8_t> old_rom_1 = sim.rom(1);
    const std::string backup = c.backup.front() == '/' ? c.backup : sim.path(c.backup);

    const kvxtest::RunResult r =
        sim.run_tool({"-b", backup, sim.write_file("new.rom", kvxtest::sample_rom())});

    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, BANNER + kvxtest::with_path(c.expected_err, backup));
    EXPECT_EQ(kvxtest::outline(sim.trace()), c.expected_requests);
    EXPECT_EQ(sim.rom(0), old_rom);
    EXPECT_EQ(sim.rom(1), old_rom_1);
    if (c.file_size) {
        EXPECT_EQ(
            SimSandbox::read_file(backup),
            std::vector<std::uint8_t>(old_rom.begin(),
                                      old_rom.begin() + static_cast<std::ptrdiff_t>(*c.file_size)));
    } else if (c.backup.front() != '/') {
        EXPECT_FALSE(std::filesystem::exists(backup));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FailedBackup, testing::ValuesIn(FAILURES),
                         kvxtest::case_name<&BackupFailure::name>);

}  // namespace
