// --json with every mode and every way a run ends, as a script runs it:
// the built kvxflash under the simulated driver, once without --json and
// once with it on the same machine. With it, standard output is one JSON
// document on one line, valid against the shipped schema, that says what
// the run did; standard error and the exit status are what they were
// (the modes that answer on standard output move that text to standard
// error), and the driver sees the same requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/version.h"
#include "sim/model/chip_models.h"
#include "support/json_document.h"
#include "support/option_rom_images.h"
#include "support/sim_fixture.h"
#include "support/test_name.h"

// Named inside, as the e2e files are built as one unit.
namespace {
namespace json_runs {

using kvxtest::HumanText;
using kvxtest::SimSandbox;

constexpr std::uint32_t FOREIGN_PCI_ID = 0x4A221D0F;

// Another kvxflash's hold on the driver: the lock it takes on the node.
class HeldLock {
public:
    explicit HeldLock(const std::string& node) : fd_(::open(node.c_str(), O_RDWR | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0) << node;
        EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << node;
    }
    ~HeldLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

// A controller of the default chip; of another PCI device when given one.
nlohmann::json controller(std::uint32_t pci_id = kvxtest::PCI_ID) {
    return {{"chip", "SST 39SF010A"}, {"pci_id", pci_id}};
}

const nlohmann::json SST_CHIP = {
    {"name", "SST 39SF010A"}, {"id", "b5bf"}, {"size", 131072}, {"method", "byte-jedec"}};
const nlohmann::json OUR_PCI = {{"vendor", "1d0f"}, {"device", "4a21"}};

const std::string USAGE = "Usage: kvxflash [-b backup-file] [bios-file]";

// A request well inside the byte programming of controller 0 (a 64 KiB
// image costs about 330000 requests to program).
constexpr unsigned WHILE_PROGRAMMING = 50000;

struct ModeCase {
    const char* name;
    nlohmann::json scenario;
    // "{image}" is the sample image's path, "{backup}" the backup's.
    std::vector<std::string> args;
    std::size_t json_at;  // where --json goes among them
    HumanText text;
    int exit_status;
    // Fields of the document (see expect_fields), where "{image}" and
    // "{backup}" stand for the paths, "{backup.size}" and "{backup.sha256}"
    // for what the backup file holds after the run.
    nlohmann::json document;
    bool flashed = false;        // controller 0 holds the image, the others an old ROM
    bool backup_exists = false;  // a file is where the backup goes
    bool lock_held = false;      // another kvxflash holds the driver
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

const nlohmann::json NO_CONTROLLERS = nlohmann::json::array();

const ModeCase MODE_CASES[] = {
    {"Update",
     {{"controllers", {controller()}}},
     {"{image}"},
     0,
     HumanText::OnStandardError,
     0,
     {{"mode", "update"},
      {"error", nullptr},
      {"backup", nullptr},
      {"controllers",
       {{{"index", 0},
         {"pci", OUR_PCI},
         {"chip", SST_CHIP},
         {"result", "passed"},
         {"status", "ok"},
         {"reason", nullptr},
         {"failed_offset", nullptr}}}}}},
    {"UpdateWithBackup",
     {{"controllers", {controller()}}},
     {"-b", "{backup}", "{image}"},
     2,
     HumanText::OnStandardError,
     0,
     {{"mode", "update"},
      {"error", nullptr},
      {"backup", {{"file", "{backup}"}, {"size", "{backup.size}"}, {"sha256", "{backup.sha256}"}}},
      {"controllers", {{{"index", 0}, {"result", "passed"}, {"status", "ok"}}}}}},
    // A byte that never programs ends the run at controller 0; controller
    // 1 is never tried, and the document says so.
    {"FailedProgramming",
     {{"controllers", {controller(), controller()}},
      {"faults", {{{"type", "stuck_bit"}, {"controller", 0}, {"address", "0x10"}}}}},
     {"{image}"},
     0,
     HumanText::OnStandardError,
     255,
     {{"mode", "update"},
      {"error", nullptr},
      {"controllers",
       {{{"index", 0},
         {"pci", OUR_PCI},
         {"chip", SST_CHIP},
         {"result", "failed"},
         {"status", "program"},
         {"reason", "programming failed at offset 0x10"},
         {"failed_offset", 0x10}},
        {{"index", 1},
         {"pci", nullptr},
         {"chip", nullptr},
         {"result", "not_tried"},
         {"status", nullptr},
         {"reason", nullptr},
         {"failed_offset", nullptr}}}}}},
    {"FailedVerification",
     {{"controllers", {controller()}},
      {"faults", {{{"type", "bad_page"}, {"controller", 0}, {"address", "0x1234"}}}}},
     {"{image}"},
     0,
     HumanText::OnStandardError,
     255,
     {{"controllers",
       {{{"result", "failed"},
         {"status", "verify"},
         {"reason",
          "the ROM read back does not hold the image: offset 0x1234 differs or cannot be read"},
         {"failed_offset", 0x1234}}}}}},
    // The protection check before the erase stops at the flag it read:
    // offset 2 of the sector at 0x8000, set; of the one at 0x4000, not
    // readable. Nothing is erased.
    {"ProtectedSector",
     {{"controllers", {{{"chip", "AMD29F010"}, {"protected_sectors", {0x8000}}}}}},
     {"{image}"},
     0,
     HumanText::OnStandardError,
     255,
     {{"controllers",
       {{{"chip", {{"name", "AMD29F010"}}},
         {"result", "failed"},
         {"status", "protected"},
         {"reason", "a flash sector is protected"},
         {"failed_offset", 0x8002}}}}}},
    {"UnreadableProtectionFlag",
     {{"controllers", {{{"chip", "AMD29F010"}}}},
      {"faults", {{{"type", "fail_read"}, {"controller", 0}, {"address", "0x4002"}}}}},
     {"{image}"},
     0,
     HumanText::OnStandardError,
     255,
     {{"controllers",
       {{{"result", "failed"},
         {"status", "rom_read"},
         {"reason", "the ROM cannot be read"},
         {"failed_offset", 0x4002}}}}}},
    // A signal while controller 0 is written is held to its end; the run
    // ends by it before controller 1.
    {"SignalDuringAnUpdate",
     {{"controllers", {controller(), controller()}},
      {"events", {{{"request", WHILE_PROGRAMMING}, {"signal", "SIGTERM"}}}}},
     {"{image}"},
     0,
     HumanText::OnStandardError,
     128 + SIGTERM,
     {{"mode", "update"},
      {"exit_status", 128 + SIGTERM},
      {"error",
       {{"code", "interrupted"},
        {"message",
         "Interrupted: controller 0 was finished first; no further controller is flashed."}}},
      {"backup", nullptr},
      {"controllers",
       {{{"index", 0}, {"result", "passed"}, {"status", "ok"}},
        {{"index", 1}, {"result", "not_tried"}, {"status", nullptr}}}}}},
    {"Check",
     {{"controllers", {controller(), controller(FOREIGN_PCI_ID)}}},
     {"--check", "{image}"},
     0,
     HumanText::OnStandardError,
     255,
     {{"mode", "check"},
      {"error", nullptr},
      {"controllers",
       {{{"index", 0},
         {"pci", OUR_PCI},
         {"chip", SST_CHIP},
         {"verdict", "would_flash"},
         {"status", "ok"},
         {"reason", nullptr}},
        {{"index", 1},
         {"pci", {{"vendor", "1d0f"}, {"device", "4a22"}}},
         {"chip", nullptr},
         {"verdict", "refused"},
         {"status", "no_adapter"},
         {"reason", "the image is for PCI 1D0F:4A21"}}}}}},
    // The old ROM of controller 1 starts with its index.
    {"Verify",
     {{"controllers", {controller(), controller()}}},
     {"--verify", "{image}"},
     1,
     HumanText::OnStandardError,
     255,
     {{"mode", "verify"},
      {"error", nullptr},
      {"controllers",
       {{{"index", 0},
         {"pci", OUR_PCI},
         {"result", "equal"},
         {"status", "ok"},
         {"reason", nullptr},
         {"first_difference", nullptr}},
        {{"index", 1},
         {"result", "differs"},
         {"status", "verify"},
         {"reason", "differs at offset 0x0 (image 0x55, ROM 0x01)"},
         {"first_difference", {{"offset", 0}, {"image", 0x55}, {"rom", 0x01}}}}}}},
     true},
    {"Info",
     {{"controllers", {controller()}}},
     {"--info", "{image}"},
     0,
     HumanText::MovedFromStdout,
     0,
     {{"mode", "info"},
      {"error", nullptr},
      {"controllers",
       {{{"index", 0},
         {"chip", SST_CHIP},
         {"read", true},
         {"holds", {{{"file", "{image}"}, {"result", "equal"}, {"holds", true}}}}}}}},
     true},
    {"Backup",
     {{"controllers", {controller(), controller()}}},
     {"--backup", "{backup}"},
     0,
     HumanText::OnStandardError,
     0,
     {{"mode", "backup"},
      {"error", nullptr},
      {"backup", {{"file", "{backup}"}, {"size", "{backup.size}"}, {"sha256", "{backup.sha256}"}}},
      {"controllers", NO_CONTROLLERS}}},
    // Request 40 is among the backup's reads.
    {"SignalDuringABackup",
     {{"controllers", {controller()}}, {"events", {{{"request", 40}, {"signal", "SIGINT"}}}}},
     {"--backup", "{backup}"},
     0,
     HumanText::OnStandardError,
     128 + SIGINT,
     {{"mode", "backup"},
      {"error",
       {{"code", "interrupted"},
        {"message", "Interrupted: the backup {backup} was incomplete and has been removed."}}},
      {"backup", nullptr},
      {"controllers", NO_CONTROLLERS}}},
    {"BackupOverAFile",
     {{"controllers", {controller()}}},
     {"--backup", "{backup}"},
     2,
     HumanText::OnStandardError,
     255,
     {{"mode", "backup"},
      {"error",
       {{"code", "backup_failed"},
        {"message",
         "no backup was made in {backup}: the file cannot be created (a backup never replaces "
         "a file)"}}},
      {"backup", nullptr},
      {"controllers", NO_CONTROLLERS}},
     false,
     true},
    {"ListChips",
     {{"controllers", {controller()}}},
     {"--list-chips"},
     0,
     HumanText::MovedFromStdout,
     0,
     {{"mode", "list_chips"}, {"error", nullptr}, {"controllers", NO_CONTROLLERS}}},
    {"Help",
     {{"controllers", {controller()}}},
     {"--help"},
     1,
     HumanText::MovedFromStdout,
     0,
     {{"mode", "help"}, {"error", nullptr}, {"controllers", NO_CONTROLLERS}}},
    {"Version",
     {{"controllers", {controller()}}},
     {"--version"},
     0,
     HumanText::MovedFromStdout,
     0,
     {{"schema", 1},
      {"tool", {{"name", "kvxflash"}, {"version", KVXFLASH_VERSION}}},
      {"mode", "version"},
      {"error", nullptr},
      {"controllers", NO_CONTROLLERS}}},
    // The option getopt refuses comes first: the scan goes on to --json.
    {"UnknownOption",
     {{"controllers", {controller()}}},
     {"--bogus", "{image}"},
     1,
     HumanText::OnStandardError,
     255,
     {{"mode", nullptr},
      {"error", {{"code", "usage"}, {"message", USAGE}}},
      {"controllers", NO_CONTROLLERS}}},
    {"TwoModes",
     {{"controllers", {controller()}}},
     {"--check", "{image}", "--verify", "{image}"},
     4,
     HumanText::OnStandardError,
     255,
     {{"mode", nullptr},
      {"error", {{"code", "usage"}, {"message", USAGE}}},
      {"controllers", NO_CONTROLLERS}}},
    {"NoDriver",
     {{"driver_dirs", nlohmann::json::array()}},
     {"--check", "{image}"},
     0,
     HumanText::OnStandardError,
     255,
     {{"mode", "check"},
      {"error", {{"code", "no_driver"}, {"message", "No supported controller found."}}},
      {"controllers", NO_CONTROLLERS}}},
    {"LockHeld",
     {{"controllers", {controller()}}},
     {"-b", "{backup}", "{image}"},
     0,
     HumanText::OnStandardError,
     255,
     {{"mode", "update"},
      {"error",
       {{"code", "locked"},
        {"message",
         "Another kvxflash is running on this driver; try again when it has finished."}}},
      {"backup", nullptr},
      {"controllers", NO_CONTROLLERS}},
     false,
     false,
     true},
};

class JsonDocument : public testing::TestWithParam<ModeCase> {};

TEST_P(JsonDocument, SaysWhatTheRunDidAndChangesNothingElse) {
    const ModeCase& c = GetParam();
    SimSandbox sim(c.scenario);
    sim.set_tracing(false);
    const std::vector<std::uint8_t> image = kvxtest::sample_rom();
    const std::string image_path = sim.path("new.rom");
    const std::string backup = sim.path("saved.rom");
    const int controllers =
        static_cast<int>(c.scenario.value("controllers", NO_CONTROLLERS).size());
    // Both runs start from this machine.
    const auto prepare = [&] {
        for (int i = 0; i < controllers; ++i) {
            std::vector<std::uint8_t> rom = kvxtest::old_rom(sim.rom(i).size());
            rom[0] = static_cast<std::uint8_t>(i);
            sim.set_rom(rom, i);
        }
        if (c.flashed) {
            sim.set_rom(kvxtest::as_flashed(image), 0);
        }
        sim.write_file("new.rom", image);
        std::filesystem::remove(backup);
        if (c.backup_exists) {
            sim.write_text("saved.rom", "kept\n");
        }
    };
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
        arg = arg == "{image}" ? image_path : arg == "{backup}" ? backup : arg;
    }
    std::optional<HeldLock> lock;
    if (c.lock_held) {
        lock.emplace(sim.path("proc/scsi/kvx514/0"));  // the node of the default driver directory
    }

    const kvxtest::JsonRuns runs =
        kvxtest::run_without_and_with_json(sim, args, c.json_at, prepare);

    EXPECT_EQ(runs.plain.exit_status, c.exit_status);
    const nlohmann::json document = kvxtest::expect_json_contract(runs, c.text);
    EXPECT_EQ(kvxtest::schema_problems({runs.json.out}), "");
    EXPECT_EQ(runs.json_summary, runs.plain_summary);
    std::map<std::string, nlohmann::json> values{{"{image}", image_path}, {"{backup}", backup}};
    if (std::filesystem::exists(backup)) {
        values["{backup.size}"] = std::filesystem::file_size(backup);
        values["{backup.sha256}"] = kvxtest::sha256sum(backup);
    }
    kvxtest::expect_fields(document, kvxtest::with_values(c.document, values));
    // No backup in the document is no backup file: none, or the one that was there.
    if (document.contains("backup") && document["backup"].is_null()) {
        const std::vector<std::uint8_t> left = SimSandbox::read_file(backup);
        EXPECT_EQ(std::string(left.begin(), left.end()), c.backup_exists ? "kept\n" : "");
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, JsonDocument, testing::ValuesIn(MODE_CASES),
                         kvxtest::case_name<&ModeCase::name>);

std::string upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// The list's document names the chips its text lists, in its order, as
// the simulator's datasheet models know them: ID, protocol, method, size
// and the sector map, from address 0 up to the chip's size.
TEST(JsonDocument, ChipListIsTheCatalogue) {
    SimSandbox sim;
    const kvxtest::JsonRuns runs = kvxtest::run_without_and_with_json(sim, {"--list-chips"});

    const nlohmann::json document = kvxtest::one_document(runs);
    const auto models = kvxsim::chip_catalogue();
    ASSERT_EQ(document["chips"].size(), models.size()) << document;
    std::string text;
    for (std::size_t row = 0; row < models.size(); ++row) {
        const nlohmann::json& chip = document["chips"][row];
        const kvxsim::ChipModel& model = models[row];
        SCOPED_TRACE(model.name);
        text += "0x" + upper(chip["id"].get<std::string>()) + " " +
                chip["name"].get<std::string>() + " " + chip["protocol"].get<std::string>() + " " +
                chip["method"].get<std::string>() + "\n";
        nlohmann::json sectors = nlohmann::json::array();
        std::uint32_t offset = 0;
        for (const std::uint32_t size : model.sectors) {
            sectors.push_back({{"offset", offset}, {"size", size}});
            offset += size;
        }
        char id[8];
        std::snprintf(id, sizeof id, "%04x", static_cast<unsigned>(model.id));
        EXPECT_EQ(chip, (nlohmann::json{{"id", id},
                                        {"name", model.name},
                                        {"protocol", kvxsim::protocol_name(model.protocol)},
                                        {"method", kvxsim::family_name(model)},
                                        {"size", model.size},
                                        {"sectors", sectors}}));
    }
    EXPECT_EQ(text, runs.plain.out);
}

// Standard error that cannot be written is passed over, as ever: with
// --json, where the text of --info, the list, help and version goes there,
// the status is what it is without it, and the document says so.
TEST(JsonDocument, StandardErrorThatCannotBeWrittenChangesNoStatus) {
    SimSandbox sim;
    for (const char* mode : {"--help", "--version", "--list-chips", "--info"}) {
        SCOPED_TRACE(mode);
        kvxtest::JsonRuns runs;
        for (const bool json : {false, true}) {
            std::string line = "exec";
            for (const std::string& word :
                 sim.tool_command(json ? std::vector<std::string>{"--json", mode}
                                       : std::vector<std::string>{mode})) {
                line += " '" + word + "'";
            }
            (json ? runs.json : runs.plain) =
                kvxtest::run_natively({"/bin/sh", "-c", line + " 2>/dev/full"});
        }
        EXPECT_EQ(runs.plain.exit_status, 0);
        const nlohmann::json document = kvxtest::one_document(runs);
        EXPECT_EQ(document["exit_status"], 0);
        EXPECT_EQ(document["error"], nullptr);
    }
}

}  // namespace json_runs
}  // namespace
