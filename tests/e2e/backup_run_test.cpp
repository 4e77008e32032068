// The backup of controller 0, by the built kvxflash under the simulated
// driver, with -b (then the flash) and with --backup: its exact standard
// error, exit status, the requests it sent and what it left on the disk and
// the chip. A backup never replaces or follows anything at its path, never
// saves a chip's status bytes, and under the backup's name there is either
// a whole backup or nothing; a backup that fails ends the run before any
// flash.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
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
namespace backup_run {

using kvxtest::BANNER;
using kvxtest::SimSandbox;

// Each of the backup's messages takes the no-sink path: one more newline.
const std::string WAIT = "Backup BIOS, Please wait......\n";
const std::string BACKUP_OK = WAIT + "\n\nBackup BIOS Success!\n\n\n";
const std::string BUSY = "The flash chip is busy; waiting for it to finish\n\n";
const std::string FLASHED =
    kvxtest::console_flashed("SST 39SF010A", 0xB5BF, false, kvxtest::PCI_ID);
constexpr int TOOL_FAILED = 255;
constexpr std::uint32_t CHUNKS = kvxtest::IMAGE_SIZE / 512;
// VERSION, COUNT, INFO 0 and the two reads at 0 come before the first chunk.
constexpr unsigned FIRST_CHUNK_REQUEST = 6;

// The requests of a backup of a ready chip up to its `chunks`-th chunk.
std::vector<std::string> backup_requests(std::uint32_t chunks) {
    std::vector<std::string> out{"VERSION", "COUNT", "INFO 0", "R 0000+1", "R 0000+1"};
    for (std::uint32_t chunk = 0; chunk < chunks; ++chunk) {
        char read[32];
        std::snprintf(read, sizeof read, "R %04X+512", static_cast<unsigned>(chunk * 512));
        out.emplace_back(read);
    }
    return out;
}

std::vector<std::uint8_t> first_64k(const std::vector<std::uint8_t>& rom) {
    return {rom.begin(), rom.begin() + kvxtest::IMAGE_SIZE};
}

enum class Mode { FLASH_AFTER, BACKUP_ONLY };

std::vector<std::string> command_line(Mode mode, const std::string& backup,
                                      const std::string& image) {
    if (mode == Mode::FLASH_AFTER) {
        return {"-b", backup, image};
    }
    return {"--backup", backup};
}

// --- backup failures ---------------------------------------------------------

struct BackupFailure {
    const char* name;
    nlohmann::json faults;
    std::string backup;        // relative to the sandbox
    std::string expected_err;  // after the banner; "@" stands for the backup path
    std::vector<std::string> expected_requests;
    std::optional<std::size_t> file_size;  // bytes of ROM left in the file; none: no file
};

void PrintTo(const BackupFailure& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::string> with(std::vector<std::string> requests, const std::string& last) {
    requests.push_back(last);
    return requests;
}

const BackupFailure FAILURES[] = {
    {"directory missing", nlohmann::json::array(), "missing/saved.rom",
     "Creat Backup file @ failed!\n\n", backup_requests(0), std::nullopt},
    {"read fails at 0x200",
     {{{"type", "fail_read"}, {"address", 0x200}}},
     "saved.rom",
     WAIT + "Read EPROM 512 byte(s) at 0x200 ERROR! \n\n",
     with(backup_requests(1), "R 0200+512 EIO"),
     512},
    // Controller 0 refused: the backup fails without a message of its own.
    {"controller refused",
     {{{"type", "fail_code"}, {"code", 0xFF02}}},
     "saved.rom",
     "",
     std::vector<std::string>{"VERSION", "COUNT", "INFO 0 EIO"},
     std::nullopt},
};

class FailedBackup : public testing::TestWithParam<BackupFailure> {};

TEST_P(FailedBackup, StopsTheRunBeforeAnyFlash) {
    const BackupFailure& c = GetParam();
    SimSandbox sim({{"controllers", {nlohmann::json::object(), nlohmann::json::object()}},
                    {"faults", c.faults}});
    const std::vector<std::uint8_t> old_rom = kvxtest::old_rom(sim.rom(0).size());
    sim.set_rom(old_rom, 0);
    const std::vector<std::uint8_t> old_rom_1 = sim.rom(1);
    const std::string backup = sim.path(c.backup);

    const kvxtest::RunResult r =
        sim.run_tool({"-b", backup, sim.write_file("new.rom", kvxtest::sample_rom())});

    EXPECT_EQ(r.exit_status, TOOL_FAILED);
    EXPECT_EQ(r.err, BANNER + kvxtest::with_path(c.expected_err, backup));
    EXPECT_EQ(kvxtest::outline(sim.trace()), c.expected_requests);
    EXPECT_EQ(sim.rom(0), old_rom);
    EXPECT_EQ(sim.rom(1), old_rom_1);
    if (c.file_size) {
        EXPECT_EQ(
            SimSandbox::read_file(backup),
            std::vector<std::uint8_t>(old_rom.begin(),
                                      old_rom.begin() + static_cast<std::ptrdiff_t>(*c.file_size)));
    } else {
        EXPECT_FALSE(std::filesystem::exists(backup));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FailedBackup, testing::ValuesIn(FAILURES),
                         kvxtest::case_name<&BackupFailure::name>);

// A full disk, as a file size limit of two chunks makes it (the shell
// ignores SIGXFSZ for the tool, as a shell with a full log would have to):
// the third chunk cannot be written, and the run ends before any flash.
// The simulator's trace would be held to the same limit, so the chip and
// the file tell what was done.
TEST(FullDiskBackup, StopsTheRunBeforeAnyFlash) {
    SimSandbox sim;
    const std::vector<std::uint8_t> old_rom = kvxtest::old_rom(sim.rom().size());
    sim.set_rom(old_rom);
    const std::string backup = sim.path("saved.rom");
    std::vector<std::string> argv{"/bin/sh", "-c",
                                  "trap '' XFSZ; exec prlimit --fsize=1024 -- \"$@\"", "sh"};
    for (std::string& word :
         sim.tool_command({"-b", backup, sim.write_file("new.rom", kvxtest::sample_rom())})) {
        argv.push_back(std::move(word));
    }

    const kvxtest::RunResult r = kvxtest::run_natively(argv);

    EXPECT_EQ(r.exit_status, TOOL_FAILED);
    EXPECT_EQ(r.err, BANNER + WAIT + "\nWrite file " + backup + " error!\n\n");
    EXPECT_EQ(SimSandbox::read_file(backup),
              std::vector<std::uint8_t>(old_rom.begin(), old_rom.begin() + 1024));
    EXPECT_EQ(sim.rom(), old_rom);
}

// --- what is at the backup's path --------------------------------------------

enum class AtPath { NOTHING, FILE, THE_IMAGE, LINK_TO_FILE, DANGLING_LINK, DIRECTORY };

struct PathCase {
    std::string name;
    AtPath at_path;
    Mode mode;
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<PathCase> path_cases() {
    const std::pair<const char*, AtPath> kinds[] = {
        {"Nothing", AtPath::NOTHING},
        {"AFile", AtPath::FILE},
        {"TheImage", AtPath::THE_IMAGE},
        {"ALinkToAFile", AtPath::LINK_TO_FILE},
        {"ADanglingLink", AtPath::DANGLING_LINK},
        {"ADirectory", AtPath::DIRECTORY},
    };
    std::vector<PathCase> cases;
    for (const Mode mode : {Mode::FLASH_AFTER, Mode::BACKUP_ONLY}) {
        for (const auto& [name, at_path] : kinds) {
            cases.push_back({std::string(name) + (mode == Mode::FLASH_AFTER ? "_b" : "_backup"),
                             at_path, mode});
        }
    }
    return cases;
}

// A directory entry as lstat sees it, a link's target, a file's mode and
// bytes, a directory's entries.
struct Entry {
    std::string kind;  // "none", "file", "link", "directory"
    std::string link;
    mode_t mode = 0;
    std::vector<std::uint8_t> bytes;
    std::size_t entries = 0;
    bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
    *os << e.kind << " " << e.link << " mode " << std::oct << e.mode << std::dec << ", "
        << e.bytes.size() << " bytes, " << e.entries << " entries";
}

Entry entry_at(const std::string& path) {
    Entry e;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        e.kind = "none";
        return e;
    }
    e.mode = info.st_mode & 07777;
    if (S_ISLNK(info.st_mode)) {
        e.kind = "link";
        e.link = std::filesystem::read_symlink(path).string();
    } else if (S_ISDIR(info.st_mode)) {
        e.kind = "directory";
        e.entries = static_cast<std::size_t>(std::distance(
            std::filesystem::directory_iterator(path), std::filesystem::directory_iterator()));
    } else {
        e.kind = "file";
        e.bytes = SimSandbox::read_file(path);
    }
    return e;
}

// The names a case can touch: the backup's, a link's target and the image.
const char* const NAMES[] = {"saved.rom", "kept.rom", "nowhere.rom", "new.rom"};

std::vector<Entry> entries(const SimSandbox& sim) {
    std::vector<Entry> out;
    for (const char* name : NAMES) {
        out.push_back(entry_at(sim.path(name)));
    }
    return out;
}

class BackupPath : public testing::TestWithParam<PathCase> {};

// A backup only ever creates a new file: anything at its path is refused
// after the chip is found ready, before a chunk is read, and is left as it
// was, as is whatever a link there leads to (or would create).
TEST_P(BackupPath, IsANewFileOrRefused) {
    const PathCase& c = GetParam();
    SimSandbox sim;
    const std::vector<std::uint8_t> old_rom = kvxtest::old_rom(sim.rom().size());
    sim.set_rom(old_rom);
    const std::vector<std::uint8_t> image = kvxtest::sample_rom();
    const std::string image_path = sim.write_file("new.rom", image);
    std::string backup = sim.path("saved.rom");
    const std::vector<std::uint8_t> last_backup(4096, 0x3C);
    switch (c.at_path) {
    case AtPath::NOTHING:
        break;
    case AtPath::FILE:
        sim.write_file("saved.rom", last_backup);
        ::chmod(backup.c_str(), 0640);
        break;
    case AtPath::THE_IMAGE:
        backup = image_path;
        break;
    case AtPath::LINK_TO_FILE:
        sim.write_file("kept.rom", last_backup);
        std::filesystem::create_symlink("kept.rom", backup);
        break;
    case AtPath::DANGLING_LINK:
        std::filesystem::create_symlink("nowhere.rom", backup);
        break;
    case AtPath::DIRECTORY:
        std::filesystem::create_directory(backup);
        break;
    }
    const std::vector<Entry> before = entries(sim);
    const bool flashes = c.at_path == AtPath::NOTHING && c.mode == Mode::FLASH_AFTER;
    // A flash is too long to trace here; the flash tests trace one after a
    // backup.
    sim.set_tracing(!flashes);

    const kvxtest::RunResult r = sim.run_tool(command_line(c.mode, backup, image_path));

    if (c.at_path == AtPath::NOTHING) {
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, BANNER + BACKUP_OK + (flashes ? FLASHED : ""));
        const Entry saved = entry_at(backup);
        EXPECT_EQ(saved.kind, "file");
        EXPECT_EQ(saved.mode, 0600u);
        EXPECT_EQ(saved.bytes, first_64k(old_rom));
        std::vector<Entry> after = entries(sim);
        after[0] = before[0];
        EXPECT_EQ(after, before) << "only the backup is new";
        if (!flashes) {
            EXPECT_EQ(kvxtest::outline(sim.trace()), backup_requests(CHUNKS));
        }
        return;
    }
    EXPECT_EQ(r.exit_status, TOOL_FAILED);
    EXPECT_EQ(r.err, BANNER + kvxtest::with_path("Creat Backup file @ failed!\n\n"
                                                 "@ exists already: a backup never replaces a "
                                                 "file\n\n",
                                                 backup));
    EXPECT_EQ(kvxtest::outline(sim.trace()), backup_requests(0)) << "a chunk read or a flash";
    EXPECT_EQ(entries(sim), before);
    EXPECT_EQ(sim.rom(), old_rom);
}

INSTANTIATE_TEST_SUITE_P(Table, BackupPath, testing::ValuesIn(path_cases()),
                         kvxtest::case_name<&PathCase::name>);

// --- a chip still busy -------------------------------------------------------

// The one-byte reads at 0 before the first chunk: the two first differ in
// the toggle bit, every read of the wait differs from the one before it
// but the last, which agrees.
testing::AssertionResult waited_for_the_toggle_bit(const kvxsim::Trace& trace) {
    std::vector<std::uint8_t> reads;
    for (const kvxsim::TraceRecord& record : trace.requests) {
        if (record.rom_io && record.length == 1 && !record.write && record.address == 0 &&
            !record.data.empty()) {
            reads.push_back(record.data[0]);
        } else if (record.rom_io) {
            break;
        }
    }
    if (reads.size() < 3) {
        return testing::AssertionFailure() << reads.size() << " reads at 0, no wait";
    }
    for (std::size_t i = 1; i < reads.size(); ++i) {
        const bool agree = ((reads[i] ^ reads[i - 1]) & 0x40) == 0;
        if (agree != (i + 1 == reads.size())) {
            return testing::AssertionFailure() << "read " << i << " at 0 of " << reads.size()
                                               << (agree ? " agrees" : " differs");
        }
    }
    return testing::AssertionSuccess();
}

struct BusyCase {
    const char* name;
    Mode mode;
};

void PrintTo(const BusyCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr BusyCase BUSY_CASES[] = {
    {"Backup", Mode::BACKUP_ONLY},
    {"BackupThenFlash", Mode::FLASH_AFTER},
};

class BusyChipBackup : public testing::TestWithParam<BusyCase> {};

// A run stopped during its chip erase leaves the chip erasing, answering
// every read with its status bytes (40 00 40 00 ...). The backup waits for
// the erase to end and saves the array it left, erased; the flash after it
// finds the chip ready.
TEST_P(BusyChipBackup, IsTakenOnceTheChipHasFinished) {
    const BusyCase& c = GetParam();
    SimSandbox sim({{"controllers", {{{"busy_at_start", true}, {"erase_busy_reads", 20}}}}});
    const std::vector<std::uint8_t> image = kvxtest::sample_rom();
    const std::string image_path = sim.write_file("new.rom", image);
    sim.set_rom(kvxtest::old_rom(sim.rom().size()));
    const std::string backup = sim.path("saved.rom");
    sim.set_tracing(c.mode == Mode::BACKUP_ONLY);

    const kvxtest::RunResult r = sim.run_tool(command_line(c.mode, backup, image_path));

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(SimSandbox::read_file(backup), std::vector<std::uint8_t>(kvxtest::IMAGE_SIZE, 0xFF));
    std::vector<std::uint8_t> rom(sim.rom().size(), 0xFF);
    if (c.mode == Mode::FLASH_AFTER) {
        EXPECT_EQ(r.err, BANNER + BUSY + BACKUP_OK + FLASHED);
        std::copy(image.begin(), image.end(), rom.begin());
        EXPECT_EQ(sim.rom(), rom);
        return;
    }
    EXPECT_EQ(r.err, BANNER + BUSY + BACKUP_OK);
    EXPECT_EQ(sim.rom(), rom);
    const kvxsim::Trace trace = sim.trace();
    EXPECT_TRUE(waited_for_the_toggle_bit(trace));
    std::vector<std::string> expected = backup_requests(CHUNKS);
    expected.erase(expected.begin() + 4);  // the reads at 0 once
    EXPECT_EQ(kvxtest::outline(trace, kvxtest::RomTraffic::PollsOnce), expected);
}

// An erase that never ends is waited for as an update waits (100000 reads
// and two minutes; a stall of the machine at the wait's first read makes
// the two minutes pass at once): then there is no backup and no flash.
TEST_P(BusyChipBackup, OfAChipThatNeverFinishesIsNotTaken) {
    const BusyCase& c = GetParam();
    SimSandbox sim({{"timing", "datasheet"},
                    {"controllers", {{{"busy_at_start", "forever"}}}},
                    {"events", {{{"request", FIRST_CHUNK_REQUEST}, {"stall_us", 125'000'000}}}}});
    const std::vector<std::uint8_t> old_rom = kvxtest::old_rom(sim.rom().size());
    sim.set_rom(old_rom);
    const std::string backup = sim.path("saved.rom");
    sim.set_tracing(false);

    const kvxtest::RunResult r = sim.run_tool(
        command_line(c.mode, backup, sim.write_file("new.rom", kvxtest::sample_rom())));

    EXPECT_EQ(r.exit_status, TOOL_FAILED);
    EXPECT_EQ(r.err, BANNER + BUSY + "The flash chip did not finish; no backup was taken\n\n");
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_EQ(sim.rom(), old_rom);
    const std::optional<kvxsim::RunSummary> s = sim.summary();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->rom_writes, 0u);
    EXPECT_EQ(s->pci_id, 0u) << "the flash went on";
    EXPECT_GE(s->rom_reads, 100'000u);
    EXPECT_EQ(s->rom_bytes_read, s->rom_reads) << "a chunk was read";
}

INSTANTIATE_TEST_SUITE_P(Table, BusyChipBackup, testing::ValuesIn(BUSY_CASES),
                         kvxtest::case_name<&BusyCase::name>);

// --- signals -------------------------------------------------------------------

enum class Left { NOTHING, WHOLE_BACKUP, ANOTHER_FILE };

struct SignalCase {
    const char* name;
    Mode mode;
    unsigned request;  // the signal is sent once this request is handled
    const char* signal;
    int number;
    bool replace_file;         // the backup's name is given to another file first
    bool busy;                 // the chip is erasing when the run starts
    std::string expected_err;  // after the banner; "@" stands for the backup path
    std::uint32_t chunks_read;
    Left left;
};

void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string REMOVED =
    WAIT + "Interrupted: the backup @ was incomplete and has been removed.\n\n";
const std::string KEPT =
    BACKUP_OK + "Interrupted: the backup @ is complete; nothing is flashed.\n\n";
constexpr unsigned LAST_CHUNK_REQUEST = FIRST_CHUNK_REQUEST + CHUNKS - 1;

const SignalCase SIGNALS[] = {
    {"FirstChunk", Mode::FLASH_AFTER, FIRST_CHUNK_REQUEST, "SIGINT", SIGINT, false, false, REMOVED,
     1, Left::NOTHING},
    {"HalfWay", Mode::BACKUP_ONLY, FIRST_CHUNK_REQUEST + CHUNKS / 2, "SIGTERM", SIGTERM, false,
     false, REMOVED, CHUNKS / 2 + 1, Left::NOTHING},
    {"LastChunkBeforeAFlash", Mode::FLASH_AFTER, LAST_CHUNK_REQUEST, "SIGHUP", SIGHUP, false, false,
     KEPT, CHUNKS, Left::WHOLE_BACKUP},
    {"LastChunk", Mode::BACKUP_ONLY, LAST_CHUNK_REQUEST, "SIGINT", SIGINT, false, false, KEPT,
     CHUNKS, Left::WHOLE_BACKUP},
    // Another file under the name is never removed; what was read stays in
    // the file renamed, and the message says it is not a backup.
    {"FileRenamedMeanwhile", Mode::FLASH_AFTER, FIRST_CHUNK_REQUEST, "SIGINT", SIGINT, true, false,
     WAIT + "Interrupted: the backup @ is incomplete and could not be removed; do not use it.\n\n",
     1, Left::ANOTHER_FILE},
    // Before the file exists nothing is held: the signal acts at once.
    {"WhileWaitingForTheChip", Mode::FLASH_AFTER, FIRST_CHUNK_REQUEST + 2, "SIGINT", SIGINT, false,
     true, BUSY, 0, Left::NOTHING},
};

class SignalInBackup : public testing::TestWithParam<SignalCase> {};

TEST_P(SignalInBackup, LeavesAWholeBackupOrNone) {
    const SignalCase& c = GetParam();
    nlohmann::json controller = nlohmann::json::object();
    if (c.busy) {
        controller = {{"busy_at_start", true}, {"erase_busy_reads", 20}};
    }
    SimSandbox sim({{"controllers", {controller}}});
    const std::vector<std::uint8_t> old_rom = kvxtest::old_rom(sim.rom().size());
    sim.set_rom(old_rom);
    const std::string backup = sim.path("saved.rom");
    const std::string renamed = sim.path("renamed.rom");
    nlohmann::json events = nlohmann::json::array();
    if (c.replace_file) {
        events.push_back(
            {{"request", c.request},
             {"run",
              {"/bin/sh", "-c", "mv \"$1\" \"$2\" && echo other > \"$1\"", "sh", backup, renamed}},
             {"env", {{"LD_PRELOAD", nullptr}}}});
    }
    events.push_back({{"request", c.request}, {"signal", c.signal}});
    sim.set_events(events);

    const kvxtest::RunResult r = sim.run_tool(
        command_line(c.mode, backup, sim.write_file("new.rom", kvxtest::sample_rom())));

    EXPECT_EQ(r.exit_status, 128 + c.number);
    EXPECT_EQ(r.err, BANNER + kvxtest::with_path(c.expected_err, backup));
    const std::vector<std::string> requests = kvxtest::outline(sim.trace());
    if (c.busy) {
        // The three queries, then reads at 0 up to the signal.
        EXPECT_EQ(requests.size(), c.request);
        EXPECT_TRUE(std::all_of(requests.begin() + 3, requests.end(),
                                [](const std::string& r) { return r == "R 0000+1"; }));
    } else {
        EXPECT_EQ(requests, backup_requests(c.chunks_read)) << "read on, or flashed";
        EXPECT_EQ(sim.rom(), old_rom);
    }
    switch (c.left) {
    case Left::NOTHING:
        EXPECT_EQ(entry_at(backup).kind, "none");
        break;
    case Left::WHOLE_BACKUP:
        EXPECT_EQ(SimSandbox::read_file(backup), first_64k(old_rom));
        break;
    case Left::ANOTHER_FILE:
        EXPECT_EQ(SimSandbox::read_file(backup),
                  std::vector<std::uint8_t>({'o', 't', 'h', 'e', 'r', '\n'}));
        EXPECT_EQ(SimSandbox::read_file(renamed),
                  std::vector<std::uint8_t>(old_rom.begin(), old_rom.begin() + 512));
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SignalInBackup, testing::ValuesIn(SIGNALS),
                         kvxtest::case_name<&SignalCase::name>);

}  // namespace backup_run
}  // namespace
