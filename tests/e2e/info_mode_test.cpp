// --info as an administrator runs it: the built kvxflash under the
// simulated driver, the exact report on standard output for ROMs of every
// kind, the digests held to sha256sum of the simulator's ROM file, and a
// request stream of reads and ID cycles only, the ROM left as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/flash_sequences.h"
#include "support/sim_fixture.h"
#include "support/test_name.h"

// Named inside, as the e2e files are built as one unit.
namespace {
namespace info {

using kvxtest::BANNER;
using kvxtest::RomScript;
using kvxtest::SimSandbox;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t FOREIGN_PCI_ID = 0x4A221D0F;

void fix_checksum(Bytes& image, std::size_t from = 0) {
    const std::size_t length = image[from + 2] * 512u;
    std::uint8_t sum = 0;
    for (std::size_t i = from; i < from + length; ++i) {
        sum = static_cast<std::uint8_t>(sum + image[i]);
    }
    image[from + length - 1] = static_cast<std::uint8_t>(image[from + length - 1] - sum);
}

// The image as a flash writes it: zero fill to the image size, checksum fixed.
Bytes as_flashed(Bytes image) {
    image.resize(std::max<std::size_t>(image.size(), kvxtest::IMAGE_SIZE), 0);
    fix_checksum(image);
    return image;
}

// An x86 image of 32 KiB not marked last, then a 16 KiB EFI image.
Bytes two_images() {
    Bytes rom = kvxtest::sample_rom(kvxtest::PCI_ID, 0x8000);
    rom[0x20 + 0x15] = 0x00;
    fix_checksum(rom);
    Bytes efi(0x4000, 0x3C);
    efi[0] = 0x55;
    efi[1] = 0xAA;
    efi[2] = 0x20;
    efi[0x18] = 0x1C;
    efi[0x19] = 0x00;
    const std::uint8_t pcir[0x18] = {'P',  'C',  'I',  'R',  0x0F, 0x1D, 0x21, 0x4A,
                                     0,    0,    0x18, 0,    0,    0,    0,    0,
                                     0x20, 0x00, 0x02, 0x01, 0x03, 0x80, 0,    0};
    std::copy(std::begin(pcir), std::end(pcir), efi.begin() + 0x1C);
    rom.insert(rom.end(), efi.begin(), efi.end());
    return rom;
}

Bytes holds_sample() {
    return as_flashed(kvxtest::sample_rom());
}

Bytes last_byte_off() {
    Bytes rom = holds_sample();
    rom.back() ^= 0x01;
    return rom;
}

Bytes erased() {
    return {};
}

Bytes no_option_rom() {
    return kvxtest::old_rom(0x20000);
}

Bytes half_image() {
    return as_flashed(kvxtest::sample_rom(kvxtest::PCI_ID, 0x8000));
}

struct InfoCase {
    const char* name;
    nlohmann::json controller;
    Bytes (*rom)();
    std::vector<std::string> images;  // of "sample", "foreign", "half"
    // The report's lines after the PCI identity; {ROM} and {IMAGES} stand
    // for the digests, {held} for the bytes the images cover.
    std::string report;
    int exit_status;
    std::uint32_t read_size = 0x20000;
    std::uint32_t images_size = 0;
    std::vector<std::uint32_t> sector_starts = {};  // AMD-command chips: every sector's
};

void PrintTo(const InfoCase& c, std::ostream* os) {
    *os << c.name;
}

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
     0x20000,
     0x10000},
    {"AnX86AndAnEfiImage",
     {{"chip", "SST 39SF010A"}},
     two_images,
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
     255},
    {"NoOptionRom",
     {{"chip", "SST 39SF010A"}},
     no_option_rom,
     {},
     "  chip: SST 39SF010A, ID 0xB5BF, 131072 bytes, byte-jedec\n"
     "  option ROM: no\n"
     "  erased from: nowhere\n"
     "  ROM SHA-256: {ROM} (131072 bytes)\n",
     0},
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
     0x20000,
     0x8000,
     {0x0, 0x4000, 0x8000, 0xC000, 0x10000, 0x14000, 0x18000, 0x1C000, 0x1D000, 0x1E000}},
};

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// The digest sha256sum gives of a file.
std::string sha256sum(const std::string& path) {
    const kvxtest::RunResult r = kvxtest::run_natively({"sha256sum", path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out.substr(0, 64);
}

class InfoMode : public testing::TestWithParam<InfoCase> {};

TEST_P(InfoMode, ReportsWhatTheRomHoldsByReadingOnly) {
    const InfoCase& c = GetParam();
    SimSandbox sim({{"controllers", {c.controller}}});
    const Bytes rom = c.rom();
    sim.set_rom(rom, 0);
    const Bytes before = sim.rom(0);
    std::vector<std::string> args{"--info"};
    std::string report = c.report;
    for (const std::string& name : c.images) {
        const Bytes image = name == "sample"    ? kvxtest::sample_rom()
                            : name == "foreign" ? kvxtest::sample_rom(FOREIGN_PCI_ID)
                                                : kvxtest::sample_rom(kvxtest::PCI_ID, 0x8000);
        args.push_back(sim.write_file(name + ".rom", image));
        replace_all(report, "{" + name + "}", args.back());
        if (name == "sample") {
            char last[8];
            std::snprintf(last, sizeof last, "%02X", holds_sample().back());
            replace_all(report, "{LAST}", last);
            std::snprintf(last, sizeof last, "%02X", last_byte_off().back());
            replace_all(report, "{LASTROM}", last);
        }
    }
    // The digests of what the simulator holds: its ROM file as it lies, or
    // the part of it the tool could read.
    const std::string rom_file =
        c.read_size == before.size()
            ? sim.rom_path(0)
            : sim.write_file("read.bin", Bytes(before.begin(), before.begin() + c.read_size));
    replace_all(report, "{ROM}", sha256sum(rom_file));
    replace_all(report, "{IMAGES}",
                sha256sum(sim.write_file("images.bin",
                                         Bytes(before.begin(), before.begin() + c.images_size))));

    const kvxtest::RunResult r = sim.run_tool(args);

    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.out, "Controller 0:\n  PCI: 1D0F:4A21\n" + report);
    EXPECT_EQ(r.err, BANNER);
    EXPECT_EQ(sim.rom(0), before);
    const kvxsim::Trace trace = sim.trace();
    ASSERT_GE(trace.requests.size(), 4u);
    EXPECT_EQ(trace.requests[0].summary(), "VERSION");
    EXPECT_EQ(trace.requests[1].summary(), "COUNT");
    EXPECT_EQ(trace.requests[2].summary(), "INFO 0");
    EXPECT_TRUE(trace.requests[3].summary().starts_with("PCI_ID 0"));
    // Only the ID cycles, the autoselect of the flags and the reads.
    RomScript script;
    if (c.controller.contains("chip_id")) {
        kvxtest::expect_identification(script, kvxsim::chip_catalogue().size());
        script.reads(0, 2);
        kvxtest::expect_identification(script, kvxsim::chip_catalogue().size());
    } else {
        kvxtest::expect_identification(
            script, kvxtest::model_row(c.controller["chip"].get<std::string>()) + 1);
    }
    if (!c.sector_starts.empty()) {
        std::vector<std::uint32_t> flags;
        for (const std::uint32_t start : c.sector_starts) {
            flags.push_back(start + 2);
        }
        kvxtest::expect_protection_check(script, static_cast<std::uint32_t>(flags.size()), flags);
    }
    for (std::uint32_t offset = 0; offset < c.read_size; offset += 512) {
        script.read(offset, 512);
    }
    EXPECT_TRUE(kvxtest::same_requests(script.accesses(), kvxtest::rom_accesses(trace)));
}

INSTANTIATE_TEST_SUITE_P(Roms, InfoMode, testing::ValuesIn(INFO_CASES),
                         kvxtest::case_name<&InfoCase::name>);

// A controller that cannot be read is said so on standard error, the run
// goes on to the next one, and the status is 255.
TEST(InfoMode, AnUnreadableRomFailsTheRunButNotTheOthers) {
    SimSandbox sim({{"controllers", {{{"chip", "SST 39SF010A"}}, {{"chip", "AMD29F010"}}}},
                    {"faults", {{{"type", "fail_read"}, {"controller", 0}, {"address", 0x200}}}}});
    sim.set_rom(holds_sample(), 1);
    const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
    sim.set_tracing(false);

    const kvxtest::RunResult r = sim.run_tool({"--info", image});

    EXPECT_EQ(r.exit_status, 255);
    const std::string failure =
        "not read: the ROM cannot be read at 0x200 (Read EPROM 512 byte(s) at 0x200 ERROR!)\n";
    EXPECT_EQ(r.err, BANNER + "Controller 0: " + failure);
    EXPECT_EQ(r.out.substr(0, r.out.find("Controller 1:")),
              "Controller 0:\n  PCI: 1D0F:4A21\n"
              "  chip: SST 39SF010A, ID 0xB5BF, 131072 bytes, byte-jedec\n  " +
                  failure);
    EXPECT_TRUE(r.out.ends_with("  holds " + image + ": yes\n")) << r.out;
}

// What the driver will not tell: a refused controller is not asked
// further, the next one is; a controller whose PCI identity is unknown has
// its chip read, and no image can be held against it.
TEST(InfoMode, SaysWhatTheDriverWouldNotTell) {
    struct Case {
        const char* name;
        nlohmann::json fault;
        std::string first_block;
        std::string err;
    };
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
        sim.set_rom(holds_sample(), 0);
        sim.set_rom(holds_sample(), 1);
        const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
        sim.set_tracing(false);

        const kvxtest::RunResult r = sim.run_tool({"--info", image});

        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.err, BANNER + c.err);
        EXPECT_TRUE(r.out.starts_with(c.first_block)) << r.out;
        const std::string second = r.out.substr(r.out.find("Controller 1:"));
        EXPECT_TRUE(second.ends_with(
            "  holds " + image +
            (c.err.empty() ? ": not compared: the driver does not tell the PCI identity\n"
                           : ": yes\n")))
            << second;
    }
}

}  // namespace info
}  // namespace
