// The records the built kvxflash leaves in the system log, read from the
// sandbox's log socket as `kvxsim --syslog` writes them: the exact records
// of a flash that passed, one that failed, the refusals, the backups, a run
// killed while it wrote and one interrupted by a held signal, none from the
// modes that only look; and a run whose log is missing or full, which must
// show the same console and exit status as one whose log takes it all.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/launcher/syslog_receiver.h"
#include "support/sim_fixture.h"
#include "support/test_name.h"

namespace {
namespace system_log {

using kvxtest::SimSandbox;
using Records = std::vector<std::string>;

const std::string MAY_HOLD_NO_BIOS = "; the controller may hold no valid BIOS";
const std::string PCI = "PCI 1D0F:4A21";
// The runs that program use a page-write chip: a 64 KiB image costs it
// some 130000 requests to program and verify, a third of a byte-program
// chip's.
const nlohmann::json PAGED = {{"chip", "SST 29EE010"}};
const std::string PAGED_CHIP = "chip 0x07BF \"SST 29EE010\"";
// Well inside its programming (about 66000 requests after the 150 or so of
// the identification).
constexpr unsigned WHILE_PROGRAMMING = 20000;
// The runs that need a start record but no programming: a protected
// sector, found before the first erase.
const nlohmann::json PROTECTED = {{"chip", "AMD29F010"}, {"protected_sectors", {"0x4000"}}};
const std::string AMD_CHIP = "chip 0x2001 \"AMD29F010\"";
const std::string PROTECTED_REFUSAL =
    "controller 0: write refused: protected (a flash sector is protected); the ROM is unchanged";

nlohmann::json machine(const nlohmann::json& controller, const nlohmann::json& more = {}) {
    nlohmann::json scenario = {{"controllers", {controller}}};
    if (more.is_object()) {
        scenario.update(more);
    }
    return scenario;
}

// "user.notice Jan  3 02:47:15 kvxflash[4242]: text" as
// "user.notice kvxflash[PID]: text": the time and the process id vary. A
// line of another shape is kept as it is, to show in the failure.
std::string masked_line(const std::string& line) {
    constexpr std::size_t STAMP = 16;  // "Jan  3 02:47:15 "
    const std::size_t space = line.find(' ');
    if (space == std::string::npos || line.compare(space + 1 + STAMP, 9, "kvxflash[") != 0) {
        return line;
    }
    const std::size_t pid = space + 1 + STAMP + 9;
    const std::size_t end = line.find("]: ", pid);
    if (end == std::string::npos || end == pid ||
        line.find_first_not_of("0123456789", pid) != end) {
        return line;
    }
    return line.substr(0, space) + " kvxflash[PID]: " + line.substr(end + 3);
}

Records masked(const std::vector<std::string>& lines) {
    Records out;
    for (const std::string& line : lines) {
        out.push_back(masked_line(line));
    }
    return out;
}

std::string notice(const std::string& text) {
    return "user.notice kvxflash[PID]: " + text;
}
std::string warning(const std::string& text) {
    return "user.warning kvxflash[PID]: " + text;
}
std::string error(const std::string& text) {
    return "user.err kvxflash[PID]: " + text;
}

// sha256sum's answer, independent of the tool's own digests.
std::string sha256_of(const std::string& path) {
    // From standard input: it escapes an odd file name in its answer.
    const kvxtest::RunResult r =
        kvxtest::run_natively({"sh", "-c", "sha256sum < \"$1\"", "sh", path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out.substr(0, 64);
}

std::string quoted(const std::string& path) {
    return "\"" + std::filesystem::weakly_canonical(path).string() + "\"";
}

std::string started(const std::string& chip, const std::string& image, std::size_t size) {
    return notice("controller 0: write started: " + PCI + ", " + chip + ", image " + quoted(image) +
                  ", " + std::to_string(size) + " bytes, SHA-256 " + sha256_of(image));
}

std::string backup_saved(const std::string& path) {
    return notice("controller 0: backup saved: " + quoted(path) + ", 65536 bytes, SHA-256 " +
                  sha256_of(path));
}

// A signal held while the chip was written ends the run after the pass,
// and says so in the log as well.
TEST(SystemLog, FlashWithBackupRecordsTheBackupTheStartThePassAndTheSignal) {
    SimSandbox sim(
        machine(PAGED, {{"events", {{{"request", WHILE_PROGRAMMING}, {"signal", "SIGTERM"}}}}}));
    sim.set_tracing(false);
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    const std::string backup = sim.path("old.rom");
    kvxsim::SyslogReceiver log(sim.root());
    ASSERT_TRUE(log.valid()) << log.error();

    const kvxtest::RunResult r = sim.run_tool({"-b", backup, image});
    ASSERT_EQ(r.exit_status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(masked(log.take()),
              (Records{backup_saved(backup), started(PAGED_CHIP, image, 65536),
                       notice("controller 0: write passed and verified"),
                       error("run interrupted by SIGTERM after controller 0 was finished; no "
                             "further controller is flashed")}));
}

// The digest and size are the file's, before the checksum is fixed in
// memory and the buffer padded: what sha256sum says of the file.
TEST(SystemLog, StartRecordsTheImageFileAsItIs) {
    SimSandbox sim(machine(PROTECTED));
    sim.set_tracing(false);
    std::vector<std::uint8_t> bytes = kvxtest::sample_rom(kvxtest::PCI_ID, 32768);
    bytes[100] ^= 0x5A;  // the checksum is wrong now, the tool fixes it in memory
    const std::string image = sim.write_file("odd name\n\"x\".rom", bytes);
    kvxsim::SyslogReceiver log(sim.root());

    ASSERT_EQ(sim.run_tool({image}).exit_status, 255);
    const std::string escaped =
        "\"" + std::filesystem::weakly_canonical(sim.path("odd name\\x0a\\\"x\\\".rom")).string() +
        "\"";
    EXPECT_EQ(masked(log.take()),
              (Records{notice("controller 0: write started: " + PCI + ", " + AMD_CHIP + ", image " +
                              escaped + ", 32768 bytes, SHA-256 " + sha256_of(image)),
                       warning(PROTECTED_REFUSAL)}));
}

struct WriteFailure {
    const char* name;
    nlohmann::json fault;
    std::string end;
};

void PrintTo(const WriteFailure& c, std::ostream* os) {
    *os << c.name;
}

class FailedWrite : public testing::TestWithParam<WriteFailure> {};

// An error with the status's name and, where it has one, the offset.
TEST_P(FailedWrite, RecordsTheStartThenTheError) {
    SimSandbox sim(machine(PAGED, {{"faults", {GetParam().fault}}}));
    sim.set_tracing(false);
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    kvxsim::SyslogReceiver log(sim.root());

    ASSERT_EQ(sim.run_tool({image}).exit_status, 255);
    EXPECT_EQ(masked(log.take()), (Records{started(PAGED_CHIP, image, 65536),
                                           error(GetParam().end + MAY_HOLD_NO_BIOS)}));
}

INSTANTIATE_TEST_SUITE_P(
    SystemLog, FailedWrite,
    // A stuck byte in the first page fails the page write at 0, which
    // opens the programming; a byte stored wrong fails its verification.
    testing::Values(WriteFailure{"StuckBit",
                                 {{"type", "stuck_bit"}, {"controller", 0}, {"address", "0x10"}},
                                 "controller 0: write failed: program at offset 0x0"},
                    WriteFailure{"BadByte",
                                 {{"type", "bad_page"}, {"controller", 0}, {"address", "0x1234"}},
                                 "controller 0: write failed: verify at offset 0x1234"}),
    kvxtest::case_name<&WriteFailure::name>);

struct Refusal {
    const char* name;
    nlohmann::json controller;
    std::uint32_t image_pci_id;
    std::uint32_t image_size;
    bool window_opened;  // the protection check comes after the start record
    std::string chip;
    std::string record;
    nlohmann::json faults = nullptr;
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class RefusedWrite : public testing::TestWithParam<Refusal> {};

// A warning, and the ROM as it was.
TEST_P(RefusedWrite, RecordsAWarningAndLeavesTheRom) {
    const Refusal& c = GetParam();
    nlohmann::json scenario = {{"controllers", {c.controller}}};
    if (!c.faults.is_null()) {
        scenario["faults"] = c.faults;
    }
    SimSandbox sim(scenario);
    sim.set_tracing(false);
    const std::string image =
        sim.write_file("new.rom", c.image_size == 65536 ? kvxtest::sample_rom(c.image_pci_id)
                                                        : kvxtest::sample_image(c.image_size));
    const std::vector<std::uint8_t> before = sim.rom();
    kvxsim::SyslogReceiver log(sim.root());

    ASSERT_EQ(sim.run_tool({image}).exit_status, 255);
    Records expected;
    if (c.window_opened) {
        expected.push_back(started(c.chip, image, c.image_size));
    }
    expected.push_back(warning(c.record));
    EXPECT_EQ(masked(log.take()), expected);
    EXPECT_EQ(sim.rom(), before);
}

INSTANTIATE_TEST_SUITE_P(
    SystemLog, RefusedWrite,
    testing::Values(
        Refusal{"ImageForAnotherDevice", nlohmann::json::object(), 0x22221111, 65536, false, "",
                "controller 0: write refused: no_adapter (the image is not for this "
                "controller); the ROM is unchanged"},
        Refusal{"UnknownChip",
                {{"chip_id", "0x1234"}},
                kvxtest::PCI_ID,
                65536,
                false,
                "",
                "controller 0: write refused: unsupported_chip (the flash chip is not "
                "supported); the ROM is unchanged"},
        Refusal{"ImageLargerThanChip", nlohmann::json::object(), kvxtest::PCI_ID, 256 * 1024, false,
                "",
                "controller 0: write refused: bad_image (the image is no valid option ROM, or "
                "larger than the chip); the ROM is unchanged"},
        Refusal{"ProtectedSector", PROTECTED, kvxtest::PCI_ID, 65536, true, AMD_CHIP,
                PROTECTED_REFUSAL},
        // A protection flag that could not be read stops the flash before
        // the erase, as a set one does: nothing was written.
        Refusal{"UnreadableProtectionFlag",
                {{"chip", "AMD29F010"}},
                kvxtest::PCI_ID,
                65536,
                true,
                AMD_CHIP,
                "controller 0: write refused: rom_read (the ROM cannot be read); the ROM is "
                "unchanged",
                {{{"type", "fail_read"}, {"controller", 0}, {"address", "0x4002"}}}}),
    kvxtest::case_name<&Refusal::name>);

// A second kvxflash started while a backup holds the driver is turned away
// and says so in the log; the backup's own record follows.
TEST(SystemLog, RecordsTheRefusalOfASecondInstance) {
    SimSandbox sim;
    sim.set_tracing(false);
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    const std::string backup = sim.path("old.rom");
    sim.set_events({{{"request", 10}, {"run", sim.tool_command({image})}}});
    kvxsim::SyslogReceiver log(sim.root());

    ASSERT_EQ(sim.run_tool({"--backup", backup}).exit_status, 0);
    EXPECT_EQ(masked(log.take()),
              (Records{warning("write refused: another kvxflash is running on this driver"),
                       backup_saved(backup)}));
}

TEST(SystemLog, RecordsAFailedBackupAndNoWrite) {
    SimSandbox sim;
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    const std::string backup = sim.path("no-such-dir/old.rom");
    kvxsim::SyslogReceiver log(sim.root());

    ASSERT_EQ(sim.run_tool({"-b", backup, image}).exit_status, 255);
    EXPECT_EQ(masked(log.take()), (Records{warning("controller 0: backup to \"" + backup +
                                                   "\" failed: create_backup; no controller "
                                                   "was written")}));
}

// The start is recorded before the chip's first command cycle, so a run
// that dies in its write leaves it, and nothing else.
TEST(SystemLog, RunKilledWhileWritingLeavesOnlyTheStart) {
    SimSandbox sim(
        machine(PAGED, {{"events", {{{"request", WHILE_PROGRAMMING}, {"signal", "SIGKILL"}}}}}));
    sim.set_tracing(false);
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    kvxsim::SyslogReceiver log(sim.root());

    ASSERT_EQ(sim.run_tool({image}).exit_status, 128 + SIGKILL);
    EXPECT_EQ(masked(log.take()), (Records{started(PAGED_CHIP, image, 65536)}));
}

TEST(SystemLog, ModesThatWriteNothingRecordNothing) {
    SimSandbox sim;
    sim.set_tracing(false);
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    const std::string other = sim.write_file("other.rom", kvxtest::sample_rom(0x22221111));
    kvxsim::SyslogReceiver log(sim.root());

    for (const std::vector<std::string>& args : {std::vector<std::string>{"--check", image},
                                                 {"--check", other},
                                                 {"--verify", image},
                                                 {"--list-chips"},
                                                 {"--version"}}) {
        sim.run_tool(args);
        EXPECT_EQ(log.take(), Records{}) << args[0];
    }
}

// Fills the socket's queue until one more datagram would make its sender
// wait: a log reader that has stopped reading.
void fill(const std::string& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    while (::send(fd, "<14>filler", 10, 0) == 10) {
    }
    ::close(fd);
}

enum class LogState { Missing, Full };

class UnusableLog : public testing::TestWithParam<LogState> {};

// The same console, exit status and ROM as a run whose every record was
// taken; a full log is never waited for (the run would hang here if it
// were).
TEST_P(UnusableLog, ChangesNothingOfTheRun) {
    const nlohmann::json scenario = machine(PROTECTED);
    SimSandbox logged(scenario);
    logged.set_tracing(false);
    const std::string logged_image = logged.write_file("new.rom", kvxtest::sample_rom());
    kvxsim::SyslogReceiver log(logged.root());
    const kvxtest::RunResult expected = logged.run_tool({logged_image});
    ASSERT_EQ(log.take().size(), 2U);

    SimSandbox sim(scenario);
    sim.set_tracing(false);
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    std::optional<kvxsim::SyslogReceiver> full;
    if (GetParam() == LogState::Full) {
        full.emplace(sim.root());
        fill(sim.path("dev/log"));
    }
    const kvxtest::RunResult r = sim.run_tool({image});
    EXPECT_EQ(r.exit_status, expected.exit_status);
    EXPECT_EQ(r.err, expected.err);
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(sim.rom(), logged.rom());
    if (full) {
        for (const std::string& line : full->take()) {
            EXPECT_EQ(line, "user.info filler");
        }
    }
    // Nothing went to the console instead.
    EXPECT_FALSE(std::filesystem::exists(sim.path("dev/console")));
}

INSTANTIATE_TEST_SUITE_P(SystemLog, UnusableLog, testing::Values(LogState::Missing, LogState::Full),
                         [](const testing::TestParamInfo<LogState>& info) {
                             return info.param == LogState::Missing ? "Missing" : "Full";
                         });

}  // namespace system_log
}  // namespace
