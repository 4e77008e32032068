// The ROM backup against the simulated driver, in-process: the requests it
// sends, the bytes and mode of the file, and its console messages, which
// take the no-sink path (each message gets an extra newline).
#include "flash/backup.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "flash/update_state.h"
#include "support/console_text.h"
#include "support/sim_fixture.h"
#include "support/stderr_capture.h"
#include "support/test_name.h"
#include "support/trace_outline.h"

namespace {

using kvxtest::SimSandbox;
using kvxtest::StderrCapture;

const std::string WAIT = "Backup BIOS, Please wait......\n";
const std::string SUCCESS = "\n\nBackup BIOS Success!\n\n\n";

// ROM content distinct at every offset, so a chunk in the wrong place shows.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7 + (i >> 9)) & 0xFF);
    }
    return bytes;
}

std::vector<std::string> reads_of(std::uint32_t size) {
    std::vector<std::string> out{"INFO 0"};
    for (std::uint32_t offset = 0; offset < size; offset += BACKUP_CHUNK_SIZE) {
        char text[32];
        std::snprintf(text, sizeof text, "R %04X+512", offset);
        out.emplace_back(text);
    }
    return out;
}

class BackupTest : public testing::Test {
protected:
    SimSandbox& start(const nlohmann::json& scenario = nlohmann::json::object()) {
        sim_ = std::make_unique<SimSandbox>(scenario);
        rom_before_ = pattern(sim_->rom().size());
        sim_->set_rom(rom_before_);
        sim_->activate();
        reset_update_state();
        return *sim_;
    }

    FlashStatus backup(const std::string& path, std::int32_t controller = 0) {
        StderrCapture capture;
        const FlashStatus status = backup_controller_bios(controller, path.c_str());
        err_ = capture.finish();
        return status;
    }

    void TearDown() override {
        sim_.reset();
        default_image_size = INITIAL_IMAGE_SIZE;
    }

    std::vector<std::uint8_t> rom_prefix(std::size_t size) const {
        return {rom_before_.begin(), rom_before_.begin() + static_cast<std::ptrdiff_t>(size)};
    }

    std::unique_ptr<SimSandbox> sim_;
    std::vector<std::uint8_t> rom_before_;
    std::string err_;
};

TEST_F(BackupTest, SavesTheFirst64KiBIn512ByteReadsIntoAPrivateFile) {
    SimSandbox& sim = start();
    const std::string path = sim.path("backup.rom");
    // With no umask in the way, the file's mode is exactly what the tool asks for.
    const mode_t old_mask = ::umask(0);
    const FlashStatus status = backup(path);
    ::umask(old_mask);

    EXPECT_EQ(status, FlashStatus::FLASH_OK);
    EXPECT_EQ(err_, WAIT + SUCCESS);
    EXPECT_EQ(SimSandbox::read_file(path), rom_prefix(65536));
    EXPECT_EQ(kvxtest::outline(sim.trace()), reads_of(65536));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(sim.rom(), rom_before_) << "a backup only reads";
}

TEST_F(BackupTest, FollowsARaisedImageSize) {
    SimSandbox& sim = start();
    default_image_size = 65536 + 1024;
    const std::string path = sim.path("backup.rom");

    EXPECT_EQ(backup(path), FlashStatus::FLASH_OK);
    EXPECT_EQ(SimSandbox::read_file(path), rom_prefix(65536 + 1024));
    EXPECT_EQ(kvxtest::outline(sim.trace()), reads_of(65536 + 1024));
}

TEST_F(BackupTest, ReplacesTheContentOfAnExistingLongerFile) {
    SimSandbox& sim = start();
    const std::string path = sim.write_file("backup.rom", std::vector<std::uint8_t>(100000, 0x5A));

    EXPECT_EQ(backup(path), FlashStatus::FLASH_OK);
    EXPECT_EQ(SimSandbox::read_file(path), rom_prefix(65536));
}

// A backup that fails: the status and message of the step that failed, the
// requests sent up to it, and what is left on the disk.
struct FailureCase {
    const char* name;
    nlohmann::json scenario;
    std::string path;  // relative to the sandbox unless absolute
    std::int32_t controller;
    FlashStatus status;
    std::string err;  // "@" stands for the backup path
    std::vector<std::string> requests;
    std::optional<std::size_t> file_size;  // ROM bytes left in the file; none: no file
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

const FailureCase FAILURES[] = {
    {"MissingDirectoryIsACreationFailureBeforeAnyRead",
     nlohmann::json::object(),
     "no-such-dir/backup.rom",
     0,
     FlashStatus::FLASH_ERR_CREATE_BACKUP,
     "Creat Backup file @ failed!\n\n",
     {"INFO 0"},
     std::nullopt},
    {"RejectedControllerFailsSilentlyWithoutCreatingTheFile",
     nlohmann::json::object(),
     "backup.rom",
     1,
     FlashStatus::FLASH_ERR_CONTROLLER,
     "",
     {"INFO 1 EINVAL"},
     std::nullopt},
    {"ReadFailureStopsAndLeavesThePartialFile",
     {{"faults", {{{"type", "fail_read"}, {"address", 0x200}}}}},
     "backup.rom",
     0,
     FlashStatus::FLASH_ERR_ROM_READ,
     WAIT + "Read EPROM 512 byte(s) at 0x200 ERROR! \n\n",
     {"INFO 0", "R 0000+512", "R 0200+512 EIO"},
     512},
    // /dev/full opens like any file; every write fails with ENOSPC.
    {"FailedWriteIsReportedAndStopsReading",
     nlohmann::json::object(),
     "/dev/full",
     0,
     FlashStatus::FLASH_ERR_WRITE_BACKUP,
     WAIT + "\nWrite file @ error!\n\n",
     {"INFO 0", "R 0000+512"},
     std::nullopt},
};

class FailedBackup : public BackupTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailedBackup, StopsWithItsStatusAndMessage) {
    const FailureCase& c = GetParam();
    SimSandbox& sim = start(c.scenario);
    const std::string path = c.path.front() == '/' ? c.path : sim.path(c.path);

    EXPECT_EQ(backup(path, c.controller), c.status);
    EXPECT_EQ(err_, kvxtest::with_path(c.err, path));
    EXPECT_EQ(kvxtest::outline(sim.trace()), c.requests);
    if (c.file_size) {
        EXPECT_EQ(SimSandbox::read_file(path), rom_prefix(*c.file_size));
    } else if (c.path.front() != '/') {
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FailedBackup, testing::ValuesIn(FAILURES),
                         kvxtest::case_name<&FailureCase::name>);

// A file size limit that is not a multiple of the chunk makes one write come
// up short rather than fail outright. It falls on the last chunk, where a
// short write taken for a whole one would end in a reported success.
TEST_F(BackupTest, ShortWriteIsReportedAndKeepsWhatWasWritten) {
    SimSandbox& sim = start();
    const std::string path = sim.path("backup.rom");
    constexpr rlim_t LIMIT = 65536 - 24;

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < LIMIT) {
        GTEST_SKIP() << "file size limit already below the test's";
    }
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = LIMIT;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const FlashStatus status = backup(path);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(status, FlashStatus::FLASH_ERR_WRITE_BACKUP);
    EXPECT_EQ(err_, WAIT + "\nWrite file " + path + " error!\n\n");
    EXPECT_EQ(SimSandbox::read_file(path), rom_prefix(LIMIT));
    // The trace is not checked here: the simulator's own trace file is held
    // to the same size limit.
}

}  // namespace
