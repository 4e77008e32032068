// --info as an administrator runs it: the built kvxflash under the
// simulated driver, the exact report on standard output for ROMs of every
// kind, the digests held to sha256sum of the simulator's ROM file, and a
// request stream of reads and ID cycles only, the ROM left as it was; and
// the same with --json, its document telling what the report tells.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/flash_sequences.h"
#include "support/json_document.h"
#include "support/option_rom_images.h"
#include "support/sim_fixture.h"
#include "support/test_name.h"

// Named inside, as the e2e files are built as one unit.
namespace {
namespace info {

using kvxtest::BANNER;
using kvxtest::RomScript;
using kvxtest::sha256sum;
using kvxtest::SimSandbox;

using Bytes = std::vector<std::uint8_t>;

// The low 16 bits are the vendor and the high 16 the device, so the report prints this as
// 1D0F:4A22. Only the device differs from the simulated controller's 1D0F:4A21, which is enough
// for the image not to be compared.
constexpr std::uint32_t FOREIGN_PCI_ID = 0x4A221D0F;

// The ROM holds the image in its as_flashed form, while info_args writes the plain sample_rom to
// disk. The "yes" expected of this pair therefore also requires --info to compare against what a
// flash would leave, not against the raw file.
Bytes holds_sample() {
    return kvxtest::as_flashed(kvxtest::sample_rom());
}

// Flipping the lowest bit of the byte at 0xFFFF spoils two things at once: the comparison with the
// file, and the sum over the image, hence "checksum wrong". The image's declared length is
// untouched, so its digest still covers 65536 bytes.
Bytes last_byte_off() {
    Bytes rom = holds_sample();
    rom.back() ^= 0x01;
    return rom;
}

// No bytes at all: set_rom leaves the chip erased beyond what it is given, so the case expects
// 0xFF at offset 0 and "erased from: 0x0".
Bytes erased() {
    return {};
}

// Fills all 0x20000 bytes of the 131072-byte chip, so there is no erased tail and the report says
// "nowhere".
Bytes no_option_rom() {
    return kvxtest::old_rom(0x20000);
}

// The image declares 32 KiB, but its flashed form fills 64 KiB. That is why the 128 KiB chip is
// expected to be erased from 0x10000 and not from 0x8000, and why a read of just 0x10000 bytes
// finds no erased tail.
Bytes half_image() {
    return kvxtest::as_flashed(kvxtest::sample_rom(kvxtest::PCI_ID, 0x8000));
}

// One row drives both parameterised tests: the report is matched as a whole text, the document
// field by field. A change to what --info tells usually needs both edited together.
struct InfoCase {
    const char* name;
    // Passed to the simulator as it stands, and read again by info_requests, which takes the
    // expected probes from its "chip" and "chip_id" keys.
    nlohmann::json controller;
    // A function and not the bytes, so the contents are built inside the running test and not
    // while the static table is initialised.
    Bytes (*rom)();
    std::vector<std::string> images;  // of "sample", "foreign", "half"
    // The report's lines after the PCI identity; {ROM} and {IMAGES} stand
    // for the digests, {held} for the bytes the images cover.
    std::string report;
    // In these rows 255 goes with an image that differs from the ROM. An image for another PCI
    // identity is not compared and leaves the status at 0, as the first row shows.
    int exit_status;
    // Fields of the controller's entry in the --json document (see
    // expect_fields); "{sample}" and the like stand for the images' paths,
    // "{last}" and "{lastrom}" for the sample's last byte flashed and changed.
    nlohmann::json document;
    // How many bytes from offset 0 the tool is expected to read, and so what the {ROM} digest
    // covers. It is the chip's size where the chip is identified and 0x10000 where it is not.
    std::uint32_t read_size = 0x20000;
    // The sum of the image lengths, for example 0x8000 + 0x4000 = 0xC000 for the x86 and EFI pair.
    // 0 means no images: the report then has no digest line for them and the document has null.
    std::uint32_t images_size = 0;
    // Left empty, no protection check is expected in the request stream. When filled it must list
    // the sectors in the order the tool asks for them.
    std::vector<std::uint32_t> sector_starts = {};  // AMD-command chips: every sector's
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InfoCase. Without it a failure would print the struct's raw bytes.
void PrintTo(const InfoCase& c, std::ostream* os) {
    *os << c.name;
}

// The report of each row starts after the PCI line, which the test adds itself. A document may
// name only the fields that matter to its row: the second gives an image nothing but its checksum.
// Holdings appear in the order of the row's images, so "foreign" comes before "sample" in the
// first row, in the report and in the document alike.
const InfoCase INFO_CASES[] = {
    {"HoldsTheSample",
     {{"chip", "SST 39SF010A"}},
     holds_sample,
     {"foreign", "sample"},
     "  chip: SST 39SF010A, ID 0xB5BF, 131072 bytes, byte-jedec\n"
     "  option ROM: yes\n"
     "  image 0: offset 0x0, x86 (0), 65536 bytes, PCI 1D0F:4A21, revision 0x0000, last, "
     "checksum right\n"
     "  erased from: 0x10000\n"
     "  ROM SHA-256: {ROM} (131072 bytes)\n"
     "  images SHA-256: {IMAGES} (65536 bytes)\n"
     "  holds {foreign}: not compared: the image is for PCI 1D0F:4A22\n"
     "  holds {sample}: yes\n",
     0,
     {{"chip",
       {{"name", "SST 39SF010A"}, {"id", "b5bf"}, {"size", 131072}, {"method", "byte-jedec"}}},
      {"protected_sectors", nullptr},
      {"unreadable_sector_flags", nlohmann::json::array()},
      {"option_rom", true},
      {"images",
       {{{"offset", 0},
         {"code_type", "x86"},
         {"code_type_value", 0},
         {"length", 65536},
         {"pci", {{"vendor", "1d0f"}, {"device", "4a21"}}},
         {"revision", 0},
         {"last", true},
         {"checksum", "right"}}}},
      {"images_end", {{"offset", 0x10000}, {"reason", "last_image"}}},
      {"erased_from", 0x10000},
      {"holds",
       {{{"file", "{foreign}"},
         {"result", "not_compared"},
         {"status", "no_adapter"},
         {"holds", false},
         {"reason", "the image is for PCI 1D0F:4A22"},
         {"first_difference", nullptr}},
        {{"file", "{sample}"},
         {"result", "equal"},
         {"status", "ok"},
         {"holds", true},
         {"reason", nullptr},
         {"first_difference", nullptr}}}}},
     0x20000,
     0x10000},
    {"DiffersInItsLastByte",
     {{"chip", "SST 39SF010A"}},
     last_byte_off,
     {"sample"},
     "  chip: SST 39SF010A, ID 0xB5BF, 131072 bytes, byte-jedec\n"
     "  option ROM: yes\n"
     "  image 0: offset 0x0, x86 (0), 65536 bytes, PCI 1D0F:4A21, revision 0x0000, last, "
     "checksum wrong\n"
     "  erased from: 0x10000\n"
     "  ROM SHA-256: {ROM} (131072 bytes)\n"
     "  images SHA-256: {IMAGES} (65536 bytes)\n"
     "  holds {sample}: no, differs at offset 0xFFFF (image 0x{LAST}, ROM 0x{LASTROM})\n",
     255,
     {{"images", {{{"checksum", "wrong"}}}},
      {"holds",
       {{{"file", "{sample}"},
         {"result", "differs"},
         {"status", "verify"},
         {"holds", false},
         {"first_difference", {{"offset", 0xFFFF}, {"image", "{last}"}, {"rom", "{lastrom}"}}}}}}},
     0x20000,
     0x10000},
    {"AnX86AndAnEfiImage",
     {{"chip", "SST 39SF010A"}},
     kvxtest::x86_and_efi_images,
     {"half"},
     "  chip: SST 39SF010A, ID 0xB5BF, 131072 bytes, byte-jedec\n"
     "  option ROM: yes\n"
     "  image 0: offset 0x0, x86 (0), 32768 bytes, PCI 1D0F:4A21, revision 0x0000, not last, "
     "checksum right\n"
     "  image 1: offset 0x8000, EFI (3), 16384 bytes, PCI 1D0F:4A21, revision 0x0102, last\n"
     "  erased from: 0xC000\n"
     "  ROM SHA-256: {ROM} (131072 bytes)\n"
     "  images SHA-256: {IMAGES} (49152 bytes)\n"
     "  holds {half}: no, differs at offset 0x35 (image 0x80, ROM 0x00)\n",
     255,
     {{"option_rom", true},
      {"images",
       {{{"offset", 0},
         {"code_type", "x86"},
         {"code_type_value", 0},
         {"length", 0x8000},
         {"pci", {{"vendor", "1d0f"}, {"device", "4a21"}}},
         {"revision", 0},
         {"last", false},
         {"checksum", "right"}},
        {{"offset", 0x8000},
         {"code_type", "efi"},
         {"code_type_value", 3},
         {"length", 0x4000},
         {"pci", {{"vendor", "1d0f"}, {"device", "4a21"}}},
         {"revision", 0x0102},
         {"last", true},
         {"checksum", nullptr}}}},
      {"images_end", {{"offset", 0xC000}, {"reason", "last_image"}}},
      {"erased_from", 0xC000},
      {"holds",
       {{{"file", "{half}"},
         {"result", "differs"},
         {"holds", false},
         {"reason", "differs at offset 0x35 (image 0x80, ROM 0x00)"},
         {"first_difference", {{"offset", 0x35}, {"image", 0x80}, {"rom", 0x00}}}}}}},
     0x20000,
     0xC000},
    {"ErasedChip",
     {{"chip", "SST 39SF010A"}},
     erased,
     {"sample"},
     "  chip: SST 39SF010A, ID 0xB5BF, 131072 bytes, byte-jedec\n"
     "  option ROM: no\n"
     "  erased from: 0x0\n"
     "  ROM SHA-256: {ROM} (131072 bytes)\n"
     "  holds {sample}: no, differs at offset 0x0 (image 0x55, ROM 0xFF)\n",
     255,
     {{"option_rom", false},
      {"images", nlohmann::json::array()},
      {"images_end", {{"offset", 0}, {"reason", "last_image"}}},
      {"erased_from", 0},
      {"holds",
       {{{"file", "{sample}"},
         {"result", "differs"},
         {"holds", false},
         {"reason", "differs at offset 0x0 (image 0x55, ROM 0xFF)"},
         {"first_difference", {{"offset", 0}, {"image", 0x55}, {"rom", 0xFF}}}}}}}},
    {"NoOptionRom",
     {{"chip", "SST 39SF010A"}},
     no_option_rom,
     {},
     "  chip: SST 39SF010A, ID 0xB5BF, 131072 bytes, byte-jedec\n"
     "  option ROM: no\n"
     "  erased from: nowhere\n"
     "  ROM SHA-256: {ROM} (131072 bytes)\n",
     0,
     {{"option_rom", false},
      {"images", nlohmann::json::array()},
      {"erased_from", nullptr},
      {"holds", nlohmann::json::array()}}},
    // The chip gives its ID to its own protocol; to the two others it
    // shows its array, whose first word the sample makes 0xAA55.
    {"UnknownChip",
     {{"chip", "SST 39SF010A"}, {"chip_id", "0x1234"}},
     half_image,
     {"half"},
     "  chip: not identified (ID words: standard 0x1234, winbond 0xAA55, amd 0xAA55)\n"
     "  option ROM: yes\n"
     "  image 0: offset 0x0, x86 (0), 32768 bytes, PCI 1D0F:4A21, revision 0x0000, last, "
     "checksum right\n"
     "  erased from: nowhere\n"
     "  ROM SHA-256: {ROM} (65536 bytes)\n"
     "  images SHA-256: {IMAGES} (32768 bytes)\n"
     "  holds {half}: yes\n",
     0,
     {{"chip", nullptr},
      {"id_words", {{"standard", "1234"}, {"winbond", "aa55"}, {"amd", "aa55"}}},
      {"protected_sectors", nullptr},
      {"images", {{{"length", 0x8000}, {"last", true}, {"checksum", "right"}}}},
      {"erased_from", nullptr},
      {"holds", {{{"file", "{half}"}, {"result", "equal"}, {"holds", true}}}}},
     0x10000,
     0x8000},
    // A 4 KiB boot sector, which the 16 KiB grid of an update's check misses.
    {"ProtectedBootSector",
     {{"chip", "AM29LV001BT"}, {"protected_sectors", {0x1D000}}},
     half_image,
     {"half"},
     "  chip: AM29LV001BT, ID 0xED01, 131072 bytes, byte-amd\n"
     "  protected sectors: 0x1D000\n"
     "  option ROM: yes\n"
     "  image 0: offset 0x0, x86 (0), 32768 bytes, PCI 1D0F:4A21, revision 0x0000, last, "
     "checksum right\n"
     "  erased from: 0x10000\n"
     "  ROM SHA-256: {ROM} (131072 bytes)\n"
     "  images SHA-256: {IMAGES} (32768 bytes)\n"
     "  holds {half}: yes\n",
     0,
     {{"chip", {{"name", "AM29LV001BT"}, {"id", "ed01"}, {"size", 131072}, {"method", "byte-amd"}}},
      {"protected_sectors", {0x1D000}},
      {"unreadable_sector_flags", nlohmann::json::array()},
      {"holds", {{{"file", "{half}"}, {"result", "equal"}, {"holds", true}}}}},
     0x20000,
     0x8000,
     {0x0, 0x4000, 0x8000, 0xC000, 0x10000, 0x14000, 0x18000, 0x1C000, 0x1D000, 0x1E000}},
};

// The search string must not be empty, or the loop would match at every position. The braces
// belong to each placeholder, which keeps {ROM} from matching inside {LASTROM} and {LAST} from
// matching its beginning.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        // Continues after the inserted text, so a replacement that contains the placeholder itself
        // is not expanded again and the loop ends.
        at += to.size();
    }
}

// The case's images written into the sandbox: --info's command line.
std::vector<std::string> info_args(const SimSandbox& sim, const InfoCase& c) {
    // The option takes index 0, so image i of the case has its path at args[i + 1]. Both
    // parameterised tests rely on that offset when they fill in the paths.
    std::vector<std::string> args{"--info"};
    for (const std::string& name : c.images) {
        // A name other than "sample" or "foreign" gets the 32 KiB image, so a new kind of image
        // needs a branch of its own here.
        const Bytes image = name == "sample"    ? kvxtest::sample_rom()
                            : name == "foreign" ? kvxtest::sample_rom(FOREIGN_PCI_ID)
                                                : kvxtest::sample_rom(kvxtest::PCI_ID, 0x8000);
        args.push_back(sim.write_file(name + ".rom", image));
    }
    return args;
}

// The digests of what the simulator holds: its ROM file as it lies, or
// the part of it the tool could read; and of the bytes the images cover.
struct Digests {
    std::string rom;
    // With images_size 0 this is the digest of an empty file. Neither test uses it then: the
    // report has no {IMAGES} to replace, and the document is held to null.
    std::string images;
};

Digests digests(const SimSandbox& sim, const InfoCase& c, const Bytes& before) {
    // The simulator's own file is hashed when the whole chip was read. Otherwise the leading part
    // is copied out first: the unidentified chip has 0x20000 bytes, of which 0x10000 are read.
    // Both sizes of the case must lie within `before`, as the iterators are not checked.
    const std::string rom_file =
        c.read_size == before.size()
            ? sim.rom_path(0)
            : sim.write_file("read.bin", Bytes(before.begin(), before.begin() + c.read_size));
    return {sha256sum(rom_file),
            sha256sum(sim.write_file("images.bin",
                                     Bytes(before.begin(), before.begin() + c.images_size)))};
}

// Only the ID cycles, the autoselect of the flags and the reads.
RomScript info_requests(const InfoCase& c) {
    RomScript script;
    // An overridden ID stands here for a chip that is not identified, so the probes run through
    // the whole catalogue, and do so twice with reads at offset 0 between the passes. A row that
    // overrides the ID with one from the catalogue would not fit this branch.
    if (c.controller.contains("chip_id")) {
        kvxtest::expect_identification(script, kvxsim::chip_catalogue().size());
        script.reads(0, 2);
        kvxtest::expect_identification(script, kvxsim::chip_catalogue().size());
    } else {
        // Probing stops at the row that matches. Rows count from 0, so the + 1 includes the
        // matching row itself: a chip in row 3 takes four.
        kvxtest::expect_identification(
            script, kvxtest::model_row(c.controller["chip"].get<std::string>()) + 1);
    }
    if (!c.sector_starts.empty()) {
        // A sector's flag is read at its start plus 2, so the sector at 0x1D000 is asked at
        // 0x1D002. The boot sector case lists ten starts and thus expects ten flag reads, between
        // the identification and the reading of the array.
        std::vector<std::uint32_t> flags;
        for (const std::uint32_t start : c.sector_starts) {
            flags.push_back(start + 2);
        }
        kvxtest::expect_protection_check(script, static_cast<std::uint32_t>(flags.size()), flags);
    }
    // Whole blocks of 512 from offset 0 upwards, 256 of them for 0x20000 bytes. read_size has to
    // be a multiple of 512, or the last expected read would run past it.
    for (std::uint32_t offset = 0; offset < c.read_size; offset += 512) {
        script.read(offset, 512);
    }
    return script;
}

// Holds no state, as each test builds its own sandbox. The plain TESTs below share only the name:
// they derive from testing::Test and take no parameter, while the parameterised ones run as
// Roms/InfoMode.
class InfoMode : public testing::TestWithParam<InfoCase> {};

TEST_P(InfoMode, ReportsWhatTheRomHoldsByReadingOnly) {
    const InfoCase& c = GetParam();
    SimSandbox sim({{"controllers", {c.controller}}});
    sim.set_rom(c.rom(), 0);
    // Read back from the simulator and not taken from c.rom(), which may be shorter than the chip.
    // This copy has the erased rest too, as the digests and the final comparison need.
    const Bytes before = sim.rom(0);
    // The image files must be written before the expected report is completed, since its "holds"
    // lines contain their paths.
    const std::vector<std::string> args = info_args(sim, c);
    std::string report = c.report;
    for (std::size_t i = 0; i < c.images.size(); ++i) {
        replace_all(report, "{" + c.images[i] + "}", args[i + 1]);
    }
    char last[8];
    // The image's byte is taken from the flashed form, not from the file, because that is what the
    // report compares. The ROM's byte below differs from it in the lowest bit. In rows without
    // these placeholders the replacements do nothing.
    std::snprintf(last, sizeof last, "%02X", holds_sample().back());
    replace_all(report, "{LAST}", last);
    std::snprintf(last, sizeof last, "%02X", last_byte_off().back());
    replace_all(report, "{LASTROM}", last);
    const Digests digest = digests(sim, c, before);
    replace_all(report, "{ROM}", digest.rom);
    replace_all(report, "{IMAGES}", digest.images);

    const kvxtest::RunResult r = sim.run_tool(args);

    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.out, "Controller 0:\n  PCI: 1D0F:4A21\n" + report);
    // An image that differs is a finding of the report and not an error message: even with status
    // 255 standard error has the banner alone.
    EXPECT_EQ(r.err, BANNER);
    EXPECT_EQ(sim.rom(0), before);
    const kvxsim::Trace trace = sim.trace();
    // Fatal, because the next lines index the first four requests.
    ASSERT_GE(trace.requests.size(), 4u);
    EXPECT_EQ(trace.requests[0].summary(), "VERSION");
    EXPECT_EQ(trace.requests[1].summary(), "COUNT");
    EXPECT_EQ(trace.requests[2].summary(), "INFO 0");
    // Compared by its beginning, as the summary of this request may go on after the controller's
    // number.
    EXPECT_TRUE(trace.requests[3].summary().starts_with("PCI_ID 0"));
    EXPECT_TRUE(kvxtest::same_requests(info_requests(c).accesses(), kvxtest::rom_accesses(trace)));
}

// The same run with --json: the report moves to standard error, and the
// document on standard output tells what it tells, its digests those of
// the simulator's ROM file; the requests are still reads and ID cycles.
TEST_P(InfoMode, DocumentTellsWhatTheReportTells) {
    const InfoCase& c = GetParam();
    SimSandbox sim({{"controllers", {c.controller}}});
    sim.set_rom(c.rom(), 0);
    const Bytes before = sim.rom(0);
    const std::vector<std::string> args = info_args(sim, c);
    // The values are JSON and not text: the last bytes go in as numbers, as the document gives
    // them, and the paths as strings. The keys keep their braces to match the placeholders in the
    // row's document.
    std::map<std::string, nlohmann::json> values{{"{last}", holds_sample().back()},
                                                 {"{lastrom}", last_byte_off().back()}};
    for (std::size_t i = 0; i < c.images.size(); ++i) {
        values["{" + c.images[i] + "}"] = args[i + 1];
    }
    const Digests digest = digests(sim, c, before);

    // Runs the tool on the same sandbox without and with --json, so that the contract check below
    // can hold the two outputs against each other.
    const kvxtest::JsonRuns runs = kvxtest::run_without_and_with_json(sim, args);

    EXPECT_EQ(runs.json.exit_status, c.exit_status);
    const nlohmann::json document =
        kvxtest::expect_json_contract(runs, kvxtest::HumanText::MovedFromStdout);
    EXPECT_EQ(kvxtest::schema_problems({runs.json.out}), "");
    kvxtest::expect_fields(document, {{"mode", "info"}, {"error", nullptr}});
    ASSERT_EQ(document["controllers"].size(), 1u) << document;
    const nlohmann::json& entry = document["controllers"][0];
    kvxtest::expect_fields(entry, {{"index", 0},
                                   {"pci", {{"vendor", "1d0f"}, {"device", "4a21"}}},
                                   {"read", true},
                                   {"reason", nullptr},
                                   {"rom", {{"size", c.read_size}, {"sha256", digest.rom}}}});
    // A default-constructed json is null, which is what the document must have when the ROM has no
    // images, as in the erased chip's row.
    const nlohmann::json images_digest =
        c.images_size == 0 ? nlohmann::json()
                           : nlohmann::json{{"size", c.images_size}, {"sha256", digest.images}};
    EXPECT_EQ(entry["images_digest"], images_digest);
    kvxtest::expect_fields(entry, kvxtest::with_values(c.document, values));
    EXPECT_EQ(sim.rom(0), before);
    // The expected script is that of a single run, the same one the text report is held to, so
    // --json may add no ROM request of its own.
    EXPECT_TRUE(
        kvxtest::same_requests(info_requests(c).accesses(), kvxtest::rom_accesses(sim.trace())));
}

// The case names become part of the test names, so GoogleTest needs them unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Roms, InfoMode, testing::ValuesIn(INFO_CASES),
                         kvxtest::case_name<&InfoCase::name>);

// A controller that cannot be read is said so on standard error, the run
// goes on to the next one, and the status is 255.
TEST(InfoMode, AnUnreadableRomFailsTheRunButNotTheOthers) {
    // The fault lies in the second block of 512 bytes. Controller 0 is therefore identified and
    // its first block read before the failure, which is why its report already has the PCI and
    // chip lines.
    SimSandbox sim({{"controllers", {{{"chip", "SST 39SF010A"}}, {{"chip", "AMD29F010"}}}},
                    {"faults", {{{"type", "fail_read"}, {"controller", 0}, {"address", 0x200}}}}});
    // Only controller 1 gets the sample, as the comparison with the image is reached there alone.
    sim.set_rom(holds_sample(), 1);
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    sim.set_tracing(false);

    const kvxtest::RunResult r = sim.run_tool({"--info", image});

    EXPECT_EQ(r.exit_status, 255);
    // The same sentence is expected twice: on standard error after the controller's number, and on
    // standard output as the indented last line of that controller's report.
    const std::string failure =
        "not read: the ROM cannot be read at 0x200 (Read EPROM 512 byte(s) at 0x200 ERROR!)\n";
    EXPECT_EQ(r.err, BANNER + "Controller 0: " + failure);
    EXPECT_EQ(r.out.substr(0, r.out.find("Controller 1:")),
              "Controller 0:\n  PCI: 1D0F:4A21\n"
              "  chip: SST 39SF010A, ID 0xB5BF, 131072 bytes, byte-jedec\n  " +
                  failure);
    EXPECT_TRUE(r.out.ends_with("  holds " + image + ": yes\n")) << r.out;
}

// With --json the controller that could not be read has an entry of its
// own, saying so and why, and the next one is read as ever. Standard
// error has each controller's report and then what is said of it there.
TEST(InfoMode, DocumentNamesTheControllerThatCouldNotBeRead) {
    SimSandbox sim({{"controllers", {{{"chip", "SST 39SF010A"}}, {{"chip", "AMD29F010"}}}},
                    {"faults", {{{"type", "fail_read"}, {"controller", 0}, {"address", 0x200}}}}});
    sim.set_rom(holds_sample(), 1);
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    sim.set_tracing(false);

    const kvxtest::JsonRuns runs = kvxtest::run_without_and_with_json(sim, {"--info", image});

    EXPECT_EQ(runs.json.exit_status, 255);
    const std::string why =
        "the ROM cannot be read at 0x200 (Read EPROM 512 byte(s) at 0x200 ERROR!)";
    ASSERT_EQ(runs.plain.err, BANNER + "Controller 0: not read: " + why + "\n");
    const std::size_t second = runs.plain.out.find("Controller 1:");
    // Fatal, because substr would throw if the position were npos.
    ASSERT_NE(second, std::string::npos) << runs.plain.out;
    // The plain run's standard output is cut at the second controller and the message put between
    // the halves. This holds the order within the one stream: report of controller 0, its failure,
    // report of controller 1.
    EXPECT_EQ(runs.json.err, BANNER + runs.plain.out.substr(0, second) +
                                 "Controller 0: not read: " + why + "\n" +
                                 runs.plain.out.substr(second));
    const nlohmann::json document = kvxtest::one_document(runs);
    EXPECT_EQ(kvxtest::schema_problems({runs.json.out}), "");
    ASSERT_EQ(document["controllers"].size(), 2u) << document;
    // Compared whole and not with expect_fields, so an entry that was not read must have these
    // fields and no others: no digest, images or holdings of a ROM known only in part.
    EXPECT_EQ(document["controllers"][0],
              (nlohmann::json{{"index", 0},
                              {"pci", {{"vendor", "1d0f"}, {"device", "4a21"}}},
                              {"chip",
                               {{"name", "SST 39SF010A"},
                                {"id", "b5bf"},
                                {"size", 131072},
                                {"method", "byte-jedec"}}},
                              {"read", false},
                              {"reason", why}}));
    // The AMD chip's protected sectors are an empty array, meaning asked and none found, where the
    // SST chip of the first table row has null.
    kvxtest::expect_fields(document["controllers"][1],
                           {{"index", 1},
                            {"chip", {{"name", "AMD29F010"}}},
                            {"read", true},
                            {"reason", nullptr},
                            {"protected_sectors", nlohmann::json::array()},
                            {"holds", {{{"file", image}, {"result", "equal"}, {"holds", true}}}}});
}

// What the driver will not tell: a refused controller is not asked
// further, the next one is; a controller whose PCI identity is unknown has
// its chip read, and no image can be held against it.
TEST(InfoMode, SaysWhatTheDriverWouldNotTell) {
    struct Case {
        const char* name;
        nlohmann::json fault;
        // Only the beginning of standard output is compared, so the second row can stop after the
        // option ROM line.
        std::string first_block;
        // Also tells the two rows apart further down: empty means that the PCI identity is what is
        // missing.
        std::string err;
    };
    // Requests count from 1, so after VERSION and COUNT the third is INFO 0, and its failure
    // touches controller 0 alone. The second fault goes by request code instead and hits the
    // identity request of both controllers.
    const Case cases[] = {
        {"RefusedController",
         {{"type", "fail_request"}, {"request", 3}},
         "Controller 0:\n  not read: the driver refuses this controller\n",
         "Controller 0: not read: the driver refuses this controller\n"},
        {"UnknownPciIdentity",
         {{"type", "fail_code"}, {"code", "DRV_GET_PCI_ID"}},
         "Controller 0:\n  PCI: unknown (the driver does not tell it)\n"
         "  chip: SST 39SF010A, ID 0xB5BF, 131072 bytes, byte-jedec\n"
         "  option ROM: yes\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimSandbox sim({{"controllers", {{{"chip", "SST 39SF010A"}}, {{"chip", "SST 39SF010A"}}}},
                        {"faults", {c.fault}}});
        // Both ROMs hold the sample, so "not compared" can come only from the missing identity and
        // not from different contents.
        sim.set_rom(holds_sample(), 0);
        sim.set_rom(holds_sample(), 1);
        const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
        sim.set_tracing(false);

        const kvxtest::RunResult r = sim.run_tool({"--info", image});

        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.err, BANNER + c.err);
        EXPECT_TRUE(r.out.starts_with(c.first_block)) << r.out;
        const std::string second = r.out.substr(r.out.find("Controller 1:"));
        // With a refused controller 0 the next one still compares its image and says yes. With the
        // identity fault controller 1 lacks its identity as well, so its image is not compared
        // either.
        EXPECT_TRUE(second.ends_with(
            "  holds " + image +
            (c.err.empty() ? ": not compared: the driver does not tell the PCI identity\n"
                           : ": yes\n")))
            << second;
    }
}

}  // namespace info
}  // namespace
