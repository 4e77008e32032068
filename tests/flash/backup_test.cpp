// The ROM backup against the simulated driver, in-process: the requests it
// sends, the status it returns, the bytes and mode of the file, and its
// console messages, which take the no-sink path (each message gets an extra
// newline). What the built tool leaves on the disk for each kind of path,
// and signals, are in tests/e2e/backup_run_test.cpp.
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

// The controller's check, the two reads at 0 that find the chip ready, and
// the chunks.
std::vector<std::string> reads_of(std::uint32_t size) {
    std::vector<std::string> out{"INFO 0", "R 0000+1", "R 0000+1"};
    for (std::uint32_t offset = 0; offset < size; offset += BACKUP_CHUNK_SIZE) {
        char text[32];
        std::snprintf(text, sizeof text, "R %04X+512", offset);
        out.emplace_back(text);
    }
    return out;
}

class BackupTest : public testing::Test {
protected:
    SimSandbox& start(const nlohmann::json& scenario = nlohmann::json::object(),
                      bool tracing = true) {
        sim_ = std::make_unique<SimSandbox>(scenario);
        rom_before_ = pattern(sim_->rom().size());
        sim_->set_rom(rom_before_);
        sim_->set_tracing(tracing);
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

// The file may be the last good backup or the image about to be flashed:
// it is refused after the chip has been found ready, before a chunk is read.
TEST_F(BackupTest, AnExistingFileIsRefusedAndKeepsItsBytes) {
    SimSandbox& sim = start();
    const std::vector<std::uint8_t> old_backup(100000, 0x5A);
    const std::string path = sim.write_file("backup.rom", old_backup);

    EXPECT_EQ(backup(path), FlashStatus::FLASH_ERR_CREATE_BACKUP);
    EXPECT_EQ(err_, "Creat Backup file " + path + " failed!\n\n" + path +
                        " exists already: a backup never replaces a file\n\n");
    EXPECT_EQ(kvxtest::outline(sim.trace()), reads_of(0));
    EXPECT_EQ(SimSandbox::read_file(path), old_backup);
}

// A chip erasing for ever (a stalled machine makes the wait's two minutes
// pass at its first read) is never saved: no file, and the status of a ROM
// that cannot be read.
TEST_F(BackupTest, ChipThatNeverFinishesIsNotSaved) {
    // INFO 0 is request 1, the two reads at 0 requests 2 and 3.
    SimSandbox& sim = start({{"timing", "datasheet"},
                             {"controllers", {{{"busy_at_start", "forever"}}}},
                             {"events", {{{"request", 4}, {"stall_us", 125'000'000}}}}},
                            false);
    const std::string path = sim.path("backup.rom");

    EXPECT_EQ(backup(path), FlashStatus::FLASH_ERR_ROM_READ);
    EXPECT_EQ(err_,
              "The flash chip is busy; waiting for it to finish\n\n"
              "The flash chip did not finish; no backup was taken\n\n");
    EXPECT_FALSE(std::filesystem::exists(path));
    sim.deactivate();
    const std::optional<kvxsim::RunSummary> summary = sim.summary();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->rom_writes, 0u);
    EXPECT_GE(summary->rom_reads, 100'000u);
    EXPECT_EQ(summary->rom_bytes_read, summary->rom_reads) << "a chunk was read";
}

// A backup that fails: the status and message of the step that failed, the
// requests sent up to it, and what is left on the disk.
struct FailureCase {
    const char* name;
    nlohmann::json scenario;
    std::string path;  // relative to the sandbox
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
     {"INFO 0", "R 0000+1", "R 0000+1"},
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
     {"INFO 0", "R 0000+1", "R 0000+1", "R 0000+512", "R 0200+512 EIO"},
     512},
};

class FailedBackup : public BackupTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(FailedBackup, StopsWithItsStatusAndMessage) {
    const FailureCase& c = GetParam();
    SimSandbox& sim = start(c.scenario);
    const std::string path = sim.path(c.path);

    EXPECT_EQ(backup(path, c.controller), c.status);
    EXPECT_EQ(err_, kvxtest::with_path(c.err, path));
    EXPECT_EQ(kvxtest::outline(sim.trace()), c.requests);
    if (c.file_size) {
        EXPECT_EQ(SimSandbox::read_file(path), rom_prefix(*c.file_size));
    } else {
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FailedBackup, testing::ValuesIn(FAILURES),
                         kvxtest::case_name<&FailureCase::name>);

// A file size limit stands in for a full disk. One that is not a multiple
// of the chunk makes the last write come up short rather than fail
// outright, where a short write taken for a whole one would end in a
// reported success; one at the first chunk's end makes the second write
// fail, after which nothing more is read. The requests are counted in the
// run's summary, written once the limit is lifted: the simulator's trace
// is held to the same limit.
struct WriteLimitCase {
    const char* name;
    std::uint32_t limit;
    std::uint32_t chunks_read;
};

void PrintTo(const WriteLimitCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr WriteLimitCase WRITE_LIMITS[] = {
    {"ShortLastWriteKeepsWhatWasWritten", 65536 - 24, 128},
    {"FailedWriteStopsTheReads", 512, 2},
};

class FullDisk : public BackupTest, public testing::WithParamInterface<WriteLimitCase> {};

TEST_P(FullDisk, IsAFailedBackup) {
    const WriteLimitCase& c = GetParam();
    SimSandbox& sim = start(nlohmann::json::object(), false);
    const std::string path = sim.path("backup.rom");

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < c.limit) {
        GTEST_SKIP() << "file size limit already below the test's";
    }
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const FlashStatus status = backup(path);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(status, FlashStatus::FLASH_ERR_WRITE_BACKUP);
    EXPECT_EQ(err_, WAIT + "\nWrite file " + path + " error!\n\n");
    EXPECT_EQ(SimSandbox::read_file(path), rom_prefix(c.limit));
    sim.deactivate();
    const std::optional<kvxsim::RunSummary> summary = sim.summary();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->rom_reads, 2 + c.chunks_read);
    EXPECT_EQ(summary->rom_bytes_read, 2 + c.chunks_read * BACKUP_CHUNK_SIZE);
}

INSTANTIATE_TEST_SUITE_P(Table, FullDisk, testing::ValuesIn(WRITE_LIMITS),
                         kvxtest::case_name<&WriteLimitCase::name>);

}  // namespace
