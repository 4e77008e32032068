// The launcher kvxsim as its users call it: listing the chips, writing a
// sample option ROM, running a program in a sandbox built from its options
// or a scenario, returning that program's status, and refusing bad use with
// status 2.
#include "sim/model/chip_models.h"
#include "sim_fixture.h"
#include "temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the launcher as a program and judges it from outside, by its exit status, its two output
// streams and the files it leaves. Tests pass their arguments to launcher(), which puts the
// program's path in front of its own copy of them, so a caller's table stays as it was. Scratch
// supplies the file names handed over as options, and lines() cuts captured output or a log into
// records to compare. Traces, summaries and the chip catalogue are read through the simulator's
// own functions. Where two runs must share a file, both are made in the same test.
kvxtest::RunResult launcher(std::vector<std::string> args) {
    args.insert(args.begin(), kvxtest::launcher_path());
    return kvxtest::run_program(args);
}

// A scratch directory for files the launcher reads or writes.
class Scratch {
public:
    std::string path(const std::string& name) const { return dir_.file(name); }
    std::string write(const std::string& name, const std::string& text) const {
        // The stream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before the path goes back to the caller.
        std::ofstream(path(name)) << text;
        return path(name);
    }

private:
    kvxtest::TempDirectory dir_{"kvxsim-launcher"};
};

// getline() drops the newline and adds no entry after the last one: "a\nb\n" gives two lines and
// an empty text none, so the size can be compared with a number of records. An empty line in
// between is kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// "0x%04X name protocol method"
bool well_formed(const std::string& line) {
    // Eight characters make the fixed positions valid: the ID fills 0 to 5, its space is at 6 and
    // the name starts at 7.
    if (line.size() < 8 || line.compare(0, 2, "0x") != 0 || line[6] != ' ')
        return false;
    for (std::size_t i = 2; i < 6; ++i) {
        // Capital digits only, as %04X prints them: 0xd51f is refused. The casts keep a negative
        // char out of the <cctype> calls, where it would be undefined.
        if (!std::isxdigit(static_cast<unsigned char>(line[i])) ||
            std::islower(static_cast<unsigned char>(line[i]))) {
            return false;
        }
    }
    // Split from the right, since a chip's name may itself hold spaces. In "0xB5BF SST 39SF010A
    // standard byte-jedec" the last space is at 28 and the one before it at 19, which leaves 7 to
    // 18 for the name.
    const std::size_t method = line.rfind(' ');
    const std::size_t protocol = line.rfind(' ', method - 1);
    // A protocol space at 6 or 7 would leave the name empty. A line with a single space, such as
    // "0xB5BF SST", gets past this test, as the second search gives npos; npos + 1 then wraps to
    // 0, the protocol reads as "0xB5BF" and the list below refuses it.
    if (protocol <= 7)
        return false;
    const std::string p = line.substr(protocol + 1, method - protocol - 1);
    const std::string m = line.substr(method + 1);
    return (p == "standard" || p == "winbond" || p == "amd") &&
           (m == "page128" || m == "page256" || m == "page512" || m == "byte-jedec" ||
            m == "byte-amd");
}

TEST(ListChips, OneLinePerCatalogueChip) {
    const kvxtest::RunResult r = launcher({"--list-chips"});
    EXPECT_EQ(r.exit_status, 0);
    const std::vector<std::string> chips = lines(r.out);
    // Fatal, since the rows below index the output by position in the catalogue.
    ASSERT_EQ(chips.size(), kvxsim::chip_catalogue().size());
    for (const std::string& line : chips)
        EXPECT_TRUE(well_formed(line)) << line;
    // A line of each ID protocol, on its chip's row of the catalogue.
    const struct {
        const char* chip;
        const char* line;
    } rows[] = {
        {"ATMEL AT29C010A", "0xD51F ATMEL AT29C010A standard page128"},
        {"WINBOND W29EE011/W29C011A", "0xC1DA WINBOND W29EE011/W29C011A winbond page128"},
        {"SST 39SF010A", "0xB5BF SST 39SF010A standard byte-jedec"},
        {"AM29LV001BB", "0x6D01 AM29LV001BB amd byte-amd"},
    };
    for (const auto& row : rows) {
        const kvxsim::ChipModel* chip = kvxsim::find_chip(row.chip);
        ASSERT_NE(chip, nullptr) << row.chip;
        // The pointer less the start of the catalogue is the chip's row number, so the listing has
        // to keep the catalogue's order as well as its text. This needs find_chip() to point into
        // the catalogue itself, not at a copy.
        EXPECT_EQ(chips[static_cast<std::size_t>(chip - kvxsim::chip_catalogue().data())],
                  row.line);
    }
}

TEST(SampleRom, WritesAValidOptionRom) {
    // The first case takes the defaults, 65536 bytes and ID 1D0F:4A21; the last shows that giving
    // a size alone leaves the ID at its default.
    const struct {
        std::vector<std::string> options;
        std::size_t size;
        std::uint16_t vendor, device;
    } cases[] = {
        {{}, 65536, 0x1D0F, 0x4A21},
        {{"--pci-id", "1234:ABCD", "--size", "32768"}, 32768, 0x1234, 0xABCD},
        {{"--size", "512"}, 512, 0x1D0F, 0x4A21},
    };
    Scratch scratch;
    for (const auto& c : cases) {
        std::vector<std::string> args{"sample-rom"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // The same file for all cases, in falling size: a run that wrote over the old content
        // without truncating it would leave 65536 bytes where 32768 are due.
        args.push_back(scratch.path("out.rom"));
        ASSERT_EQ(launcher(args).exit_status, 0);
        const std::vector<std::uint8_t> rom =
            kvxtest::SimSandbox::read_file(scratch.path("out.rom"));
        ASSERT_EQ(rom.size(), c.size);
        EXPECT_EQ(rom[0], 0x55);
        EXPECT_EQ(rom[1], 0xAA);
        // Byte 2 counts blocks of 512 bytes: 65536 gives 128, 32768 gives 64 and 512 gives 1. A
        // size of 131072 would need 256, more than a byte holds, and BadUse expects it to be
        // refused.
        EXPECT_EQ(rom[2] * 512u, c.size);
        // Bytes 0x18 and 0x19 hold the offset of the PCI data structure, low byte first.
        const std::size_t pcir = rom[0x18] | (std::size_t{rom[0x19]} << 8);
        // The offset comes from the file under test, so it is checked before it serves as an
        // index; the reads below go no further than pcir + 7.
        ASSERT_LT(pcir + 24, rom.size());
        EXPECT_EQ(std::string(rom.begin() + static_cast<long>(pcir),
                              rom.begin() + static_cast<long>(pcir) + 4),
                  "PCIR");
        // Both IDs are stored low byte first: vendor 0x1D0F is 0F 1D in the file.
        EXPECT_EQ(rom[pcir + 4] | (rom[pcir + 5] << 8), c.vendor);
        EXPECT_EQ(rom[pcir + 6] | (rom[pcir + 7] << 8), c.device);
        unsigned sum = 0;
        for (std::uint8_t b : rom)
            sum += b;
        // The bytes of an option ROM, its checksum included, add up to 0 modulo 256. Even 65536
        // bytes of 0xFF sum to 16,711,680, so the unsigned total does not overflow.
        EXPECT_EQ(sum % 256, 0u);
    }
}

TEST(BadUse, ExitsWithStatusTwoAndSaysWhy) {
    Scratch scratch;
    const std::string bad_chip =
        scratch.write("bad_chip.json", R"({"controllers": [{"chip": "NOPE 1"}]})");
    const std::string bad_json = scratch.write("bad_json.json", "{\"controllers\": [");
    const std::string bad_fault =
        scratch.write("bad_fault.json", R"({"faults": [{"type": "fail_read"}]})");
    // The misspelt key is intended: an unknown field has to be refused by name, since ignoring it
    // would quietly run the default controllers.
    const std::string unknown_field = scratch.write("unknown.json", R"({"controlers": []})");
    // Where a command is given it is "true", which by itself would end with 0, so status 2 shows
    // that the launcher refused before running it.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "no command to run"},
        {{
             "--",
         },
         "no command to run"},
        {{"--chip"}, "--chip needs a value"},
        {{"--chip", "NOPE 1", "--", "true"},
         "unknown chip \"NOPE 1\"; the chips are:\n  0xD51F ATMEL AT29C010A"},
        {{"--controllers", "two", "--", "true"}, "--controllers"},
        {{"--pci-id", "1D0F4A21", "--", "true"}, "--pci-id"},
        {{"--timing", "fast", "--", "true"},
         "--timing wants \"counted\", \"datasheet\" or \"real\""},
        {{"--frobnicate", "--", "true"}, "unknown option \"--frobnicate\""},
        {{"--scenario", bad_chip, "--", "true"},
         bad_chip + ": controllers[0].chip: unknown chip \"NOPE 1\""},
        {{"--scenario", bad_json, "--", "true"}, bad_json + ": not valid JSON"},
        {{"--scenario", bad_fault, "--", "true"}, bad_fault + ": faults[0].address: missing"},
        {{"--scenario", unknown_field, "--", "true"},
         unknown_field + ": controlers: unknown field"},
        {{"--scenario", scratch.path("absent.json"), "--", "true"}, "absent.json: cannot be read"},
        {{"--list-chips", "extra"}, "--list-chips takes no arguments"},
        {{"sample-rom"}, "sample-rom needs an output file"},
        {{"sample-rom", "--size", "1000", scratch.path("x.rom")}, "--size wants a multiple of 512"},
        {{"sample-rom", "--size", "131072", scratch.path("x.rom")},
         "--size wants a multiple of 512"},
        {{"sample-rom", "--pci-id", "zz:zz", scratch.path("x.rom")}, "--pci-id"},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const std::string& a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        const kvxtest::RunResult r = launcher(c.args);
        EXPECT_EQ(r.exit_status, 2);
        // A substring is enough: the quoted part is pinned, while the text around it may change.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    // Three refused sample-rom cases name x.rom; none of them may have created it.
    EXPECT_FALSE(fs::exists(scratch.path("x.rom")));
}

TEST(Run, ReturnsTheCommandsStatusAndRemovesTheSandbox) {
    Scratch scratch;
    // Kept apart from scratch and made the TMPDIR of the three runs, so that whatever is found in
    // it at the end was left by them.
    Scratch tmp;
    ::setenv("TMPDIR", tmp.path("").c_str(), 1);
    const kvxtest::RunResult ok = launcher({"--", KVXSIM_CLIENT, "exists", "/proc/scsi/kvx514/0"});
    // The client's own status 1 has to come through unchanged, distinct from the 2 of a launcher
    // refusal.
    const kvxtest::RunResult failed = launcher({"--", KVXSIM_CLIENT, "read-posix", "/etc/kvxcfg"});
    // This name is never created; 127 is also what a shell returns for a command it cannot find.
    const kvxtest::RunResult missing = launcher({"--", scratch.path("no-such-program")});
    ::unsetenv("TMPDIR");
    EXPECT_EQ(ok.exit_status, 0);
    EXPECT_EQ(ok.out, "yes\n");
    EXPECT_EQ(failed.exit_status, 1) << "no configuration file by default";
    EXPECT_EQ(missing.exit_status, 127);
    // Checked after all three runs, so the sandbox has to go when the command fails or cannot be
    // started, too.
    EXPECT_TRUE(fs::is_empty(tmp.path(""))) << "sandbox left behind";
}

TEST(Run, OptionsShapeTheSimulatedMachine) {
    Scratch scratch;
    // JSON has no hexadecimal numbers: 33554432 is 0x02000000, the value the c request answers
    // below.
    const std::string scenario =
        scratch.write("s.json", R"({"kvxcfg": "from-scenario\n", "driver_version": 33554432})");
    const std::string rom = scratch.path("controller0.rom");
    const std::string trace = scratch.path("trace.log");
    // The file and the options add up: the driver version comes from the scenario, the chip, the
    // count and the ID from the command line. The three writes are the AMD unlock cycles and
    // command 90, after which the read at 0 gives the ID bytes 01 20 instead of ROM data.
    const kvxtest::RunResult r = launcher({"--scenario",
                                           scenario,
                                           "--chip",
                                           "AMD29F010",
                                           "--controllers",
                                           "2",
                                           "--pci-id",
                                           "1D0F:4A30",
                                           "--rom",
                                           rom,
                                           "--trace",
                                           trace,
                                           "--",
                                           KVXSIM_CLIENT,
                                           "requests",
                                           "/proc/scsi/kvx514/0",
                                           "v",
                                           "c",
                                           "p:1",
                                           "w:555:AA",
                                           "w:2AA:55",
                                           "w:555:90",
                                           "r:0:2"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // p:1 asks the second controller, so --pci-id holds for it as well. The reply has the low byte
    // of each half first: 1D0F:4A30 becomes 0F 1D 30 4A.
    EXPECT_EQ(r.out,
              "v 00000002\n"
              "c 02000000\n"
              "p:1 0F1D304A\n"
              "w:555:AA\n"
              "w:2AA:55\n"
              "w:555:90\n"
              "r:0:2 0120\n");
    EXPECT_EQ(fs::file_size(rom), 128u * 1024) << "controller 0's ROM kept in the named file";
    // The client was given seven request words, and the trace holds one record for each.
    EXPECT_EQ(kvxsim::read_trace(trace).requests.size(), 7u);

    const kvxtest::RunResult config =
        launcher({"--scenario", scenario, "--", KVXSIM_CLIENT, "read-posix", "/etc/kvxcfg"});
    EXPECT_EQ(config.out, "from-scenario\n");
}

TEST(Run, RomFileKeepsItsContentAcrossRuns) {
    Scratch scratch;
    const std::string rom = scratch.path("rom.bin");
    // The writes are the byte-program sequence AA, 55, A0, followed by the data: 00 at address
    // 0x10.
    const std::vector<std::string> program{
        "--rom",     rom,         "--",        KVXSIM_CLIENT, "requests", "/proc/scsi/kvx514/0",
        "w:5555:AA", "w:2AAA:55", "w:5555:A0", "w:10:00"};
    ASSERT_EQ(launcher(program).exit_status, 0);
    // Reading three bytes from 0xF puts the programmed byte between two untouched neighbours: FF
    // 00 FF. It can come only from the named file, as the second run does no writes.
    const kvxtest::RunResult second =
        launcher({"--rom", rom, "--", KVXSIM_CLIENT, "requests", "/proc/scsi/kvx514/0", "r:F:3"});
    EXPECT_EQ(second.out, "r:F:3 FF00FF\n");
}

// The README's demo: the default chip with its datasheet times, a backup
// first. The chip erase takes tens of milliseconds of real time, longer
// than the tool's status polls would last if requests cost nothing.
TEST(Run, DemoFlashesWithRealChipTimes) {
    Scratch scratch;
    const std::string image = scratch.path("demo.rom");
    const std::string backup = scratch.path("demo-backup.rom");
    ASSERT_EQ(launcher({"sample-rom", image}).exit_status, 0);
    const kvxtest::RunResult r =
        launcher({"--timing", "real", "--", kvxtest::tool_path(), "-b", backup, image});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Backup BIOS Success!"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Passed !"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(backup), 65536u);
}

// The administrator's rehearsal: a chip with a ten-second erase flashed in
// the CPU time of its requests, the time the flash would take on hardware
// in the summary. A run that never reaches the driver leaves none, not the
// previous run's.
TEST(Run, DatasheetTimingReportsTheSimulatedTime) {
    Scratch scratch;
    const std::string image = scratch.path("new.rom");
    const std::string summary = scratch.path("summary.txt");
    ASSERT_EQ(launcher({"sample-rom", image}).exit_status, 0);
    const kvxtest::RunResult r =
        launcher({"--timing", "datasheet", "--chip", "ATMEL AT49F010", "--summary", summary, "--",
                  kvxtest::tool_path(), image});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("Passed !"), std::string::npos) << r.err;
    const std::optional<kvxsim::RunSummary> figures = kvxsim::read_summary_file(summary);
    ASSERT_TRUE(figures);
    EXPECT_EQ(figures->timing, kvxsim::Timing::Datasheet);
    // 10 s is 10,000,000,000 ns, beyond 32 bits. Programming and status reads come on top, hence a
    // lower bound and not an equality.
    EXPECT_GE(figures->elapsed_ns, 10'000'000'000u) << "the chip erase alone takes 10 s";

    // The answer "no" shows that the client did run. The summary of the flash above still exists
    // when this run starts, so its absence afterwards means the launcher removed it.
    EXPECT_EQ(launcher({"--summary", summary, "--", KVXSIM_CLIENT, "exists", "/etc/kvxcfg"}).out,
              "no\n");
    EXPECT_FALSE(fs::exists(summary));
}

// The program's system log in the sandbox: every record, through syslog(3)
// or a socket of its own to /dev/log, one line each in the file, more of
// them than the socket holds unread; without --syslog they go nowhere and
// the program runs on as if the log were missing.
TEST(Run, SyslogWritesTheProgramsRecordsToTheFile) {
    Scratch scratch;
    const std::string log = scratch.path("log.txt");
    // 25 records through syslog(3) and one raw record make the 26 lines expected below.
    const kvxtest::RunResult r = launcher({"--syslog", log, "--", KVXSIM_CLIENT, "syslog", "25"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "raw sent\n");
    std::ifstream in(log);
    const std::vector<std::string> got = lines(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_EQ(got.size(), 26u);
    for (std::size_t i = 0; i < 25; ++i) {
        // "local3.info Mmm dd hh:mm:ss client[PID]: record N"
        const std::string& line = got[i];
        // The prefix takes 12 characters, the time 15 and a space one more, so "client[" starts at
        // 28.
        const std::size_t pid_end = line.find("]: ");
        EXPECT_EQ(line.substr(0, 12), "local3.info ") << line;
        EXPECT_EQ(line.substr(std::min(line.size(), std::size_t{28}), 7), "client[") << line;
        EXPECT_NE(pid_end, std::string::npos) << line;
        // If "]: " is missing, pid_end + 3 wraps round to 2, and min() keeps the start within the
        // line, so a malformed line fails the comparison instead of making substr() throw. Records
        // count from 1 and keep their order: got[0] is "record 1".
        EXPECT_EQ(line.substr(std::min(line.size(), pid_end + 3)),
                  "record " + std::to_string(i + 1));
    }
    // The raw record went to the socket without the time and tag that syslog(3) adds, so the line
    // has neither.
    EXPECT_EQ(got[25], "user.alert raw");

    // syslog(3) returns nothing, so its records vanish without a sign; the raw send does fail,
    // which the client reports while still ending with 0.
    const kvxtest::RunResult unheard = launcher({"--", KVXSIM_CLIENT, "syslog", "3"});
    EXPECT_EQ(unheard.exit_status, 0);
    EXPECT_EQ(unheard.out, "raw not sent\n");
}

}  // namespace
