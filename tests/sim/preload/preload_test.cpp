// The preload path: a separate client program, run with libkvxsim.so
// preloaded, reaches the redirected paths through POSIX calls, stdio, C++
// streams and std::filesystem, and drives every catalogue chip through the
// driver node. Also the in-process use by programs linked to the library.
#include "chip_model_print.h"
#include "driver/driver_request.h"
#include "sim/model/chip_models.h"
#include "sim/preload/kvxsim.h"
#include "sim_fixture.h"
#include "version_request.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Puts the client's own path in front of the arguments and runs it in the sandbox. Each call is a
// new process, so descriptors do not carry over from one call to the next.
kvxtest::RunResult client(const kvxtest::SimSandbox& sim, std::vector<std::string> args) {
    args.insert(args.begin(), KVXSIM_CLIENT);
    return sim.run(args);
}

// The entries are deliberately unsorted: the listings must return them in scenario order (b, a,
// c), which a sorted listing would fail.
const json TWO_DIRECTORIES = {{"kvxcfg", "mydrv\n"},
                              {"driver_dirs",
                               {{{"name", "mydrv"}, {"entries", {"b", "a", "c"}}},
                                {{"name", "kvx514"}, {"entries", {"0"}}}}}};

struct AccessCase {
    std::vector<std::string> args;
    std::string out;
};

TEST(Redirection, EveryWayOfReachingTheDriverPathsLeadsIntoTheSandbox) {
    const AccessCase cases[] = {
        {{"read-posix", "/etc/kvxcfg"}, "mydrv\n"},
        {{"read-stdio", "/etc/kvxcfg"}, "mydrv\n"},
        {{"read-stream", "/etc/kvxcfg"}, "mydrv\n"},
        {{"list-dirent", "/proc/scsi/mydrv/"}, "b\na\nc\n"},
        {{"list-fs", "/proc/scsi/mydrv"}, "b\na\nc\n"},
        {{"list-dirent", "/proc/scsi/kvx514"}, "0\n"},
        {{"stat", "/proc/scsi/mydrv/a"}, "yes\n"},
        {{"lstat", "/proc/scsi/mydrv/a"}, "yes\n"},
        {{"exists", "/proc/scsi/mydrv/c"}, "yes\n"},
        {{"access", "/proc/scsi/kvx514/0"}, "yes\n"},
        {{"stat", "/proc/scsi"}, "yes\n"},
        {{"exists", "/etc/kvxcfg"}, "yes\n"},
        {{"stat", "/proc/scsi/kvx510"}, "no\n"},
        {{"exists", "/proc/scsi/mydrv/d"}, "no\n"},
    };
    // One sandbox can serve all cases, since each of them only reads, lists or probes.
    kvxtest::SimSandbox sim(TWO_DIRECTORIES);
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const kvxtest::RunResult r = client(sim, c.args);
        EXPECT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(Redirection, NoConfigurationFileInTheScenarioMeansNone) {
    kvxtest::SimSandbox sim;
    EXPECT_EQ(client(sim, {"exists", "/etc/kvxcfg"}).out, "no\n");
    // The client exits with 1 when its stream cannot open the file, which sets a missing file
    // apart from an empty one.
    EXPECT_EQ(client(sim, {"read-stream", "/etc/kvxcfg"}).exit_status, 1);
}

TEST(Requests, EachQueryAnsweredThroughTheNode) {
    kvxtest::SimSandbox sim({{"controllers", {{{"pci_id", "1D0F:4A21"}}}}});
    const kvxtest::RunResult r =
        client(sim, {"requests", "/proc/scsi/kvx514/0", "v", "c", "p:0", "i:0", "p:1"});
    // The client prints answers as bytes in memory order, so numbers appear low byte first: a
    // count of 1 is 01000000, and 1D0F:4A21 becomes 0F1D then 214A. With a single controller,
    // index 1 is out of range and gives EINVAL.
    EXPECT_EQ(r.out,
              "v 00000102\n"
              "c 01000000\n"
              "p:0 0F1D214A\n"
              "i:0 00000000\n"
              "p:1 fail Invalid argument\n");
    const kvxsim::Trace trace = sim.trace();
    EXPECT_EQ(trace.summaries(), (std::vector<std::string>{"VERSION", "COUNT", "PCI_ID 0", "INFO 0",
                                                           "PCI_ID 1 EINVAL"}));
    // The client opens and closes the node for each request, so five steps make five pairs, the
    // refused one included.
    EXPECT_EQ(trace.opens, 5);
    EXPECT_EQ(trace.closes, 5);
    EXPECT_EQ(trace.overlapping_opens, 0);
}

TEST(Requests, NodeOpenedRelativeToItsDirectory) {
    kvxtest::SimSandbox sim;
    EXPECT_EQ(client(sim, {"request-at", "/proc/scsi/kvx514", "0"}).out, "ok 02010000\n");
    // The client also opens the directory to have a base for openat, but only the node itself
    // counts as an open.
    EXPECT_EQ(sim.trace().opens, 1);
}

TEST(Requests, OverlappingOpensAreCounted) {
    kvxtest::SimSandbox sim;
    EXPECT_EQ(client(sim, {"overlap", "/proc/scsi/kvx514/0"}).exit_status, 0);
    const kvxsim::Trace trace = sim.trace();
    EXPECT_EQ(trace.opens, 2);
    EXPECT_EQ(trace.closes, 2);
    EXPECT_EQ(trace.overlapping_opens, 1);
}

// The node is kept open between requests for speed; the program must not
// be able to tell, except by a faster run.
TEST(Requests, ClosedNodeBehavesAsClosed) {
    kvxtest::SimSandbox sim;
    // The last argument is the real file behind the node, which the client unlinks to check that a
    // kept descriptor does not outlive it.
    const kvxtest::RunResult r =
        client(sim, {"closed-node", "/proc/scsi/kvx514/0", sim.path("proc/scsi/kvx514/0")});
    EXPECT_EQ(r.out,
              "version 02010000\n"
              "close ok\n"
              "write after close: Bad file descriptor\n"
              "close after close: Bad file descriptor\n"
              "reopened as the same number, version 02010000\n"
              "dup2 ok\n"
              "write to the new file: ok\n"
              "version 02010000\n"
              "unlink ok\n"
              "open after unlink: No such file or directory\n");
    const kvxsim::Trace trace = sim.trace();
    EXPECT_EQ(trace.summaries(), (std::vector<std::string>{"VERSION", "VERSION", "VERSION"}));
    // Only the three successful opens of the node count, each with one close. The second close of
    // a closed number, the close of /dev/null under the old number and the open after the unlink
    // add nothing.
    EXPECT_EQ(trace.opens, 3);
    EXPECT_EQ(trace.closes, 3);
}

TEST(Requests, WriteOfTheWrongSizeIsRejected) {
    kvxtest::SimSandbox sim;
    // Five bytes are not a whole DriverRequest, so the write fails with EINVAL, yet the attempt
    // still shows in the trace.
    EXPECT_EQ(client(sim, {"short-write", "/proc/scsi/kvx514/0"}).out, "-1 Invalid argument\n");
    EXPECT_EQ(sim.trace().summaries(), std::vector<std::string>{"RECORD EINVAL"});
    EXPECT_EQ(sim.read_file(sim.path("proc/scsi/kvx514/0")).size(), 0u)
        << "nothing reaches the node file";
}

// Every chip of the catalogue, through the node: its ID entry, chip erase
// and programming one byte, in the command set its datasheet gives.
class ChipThroughPreload : public testing::TestWithParam<kvxsim::ChipModel> {};

TEST_P(ChipThroughPreload, IdentifiesErasesAndPrograms) {
    const kvxsim::ChipModel& chip = GetParam();
    kvxtest::SimSandbox sim(
        {{"controllers", {{{"chip", std::string(chip.name)}, {"rom_fill", "0x5A"}}}}});
    const bool amd = chip.protocol == kvxsim::IdProtocol::Amd;
    const std::string first = amd ? "555" : "5555";
    const std::string second = amd ? "2AA" : "2AAA";
    // A command is three writes: AA and 55 to the two unlock addresses, then the command byte to
    // the first. For a chip that is not Amd, command("90") gives w:5555:AA, w:2AAA:55, w:5555:90.
    auto command = [&](const char* cmd) {
        return std::vector<std::string>{"w:" + first + ":AA", "w:" + second + ":55",
                                        "w:" + first + ":" + cmd};
    };
    std::vector<std::string> args{"requests", "/proc/scsi/kvx514/0"};
    auto add = [&](const std::vector<std::string>& steps) {
        args.insert(args.end(), steps.begin(), steps.end());
    };
    // Winbond chips enter ID mode by six writes, 80 and then 60; the others need only the three
    // writes of 90.
    if (chip.protocol == kvxsim::IdProtocol::Winbond)
        add(command("80"));
    add(command(chip.protocol == kvxsim::IdProtocol::Winbond ? "60" : "90"));
    add({"r:0:2"});
    // F0 leaves ID mode, so the next read must show the fill byte 5A again.
    add(command("F0"));
    add({"r:0:2"});
    // Chip erase takes two commands, 80 and then 10. Of the four reads that follow, three return
    // status and the fourth the erased byte.
    add(command("80"));
    add(command("10"));
    add({"r:0:1", "r:0:1", "r:0:1", "r:0:1"});
    add(command("A0"));
    // The write after A0 carries the data: 42 to address 0x100. Addresses in steps are
    // hexadecimal, lengths decimal. The first read afterwards is not compared, the second must
    // return the byte.
    add({"w:100:42", "r:100:1", "r:100:1"});
    const kvxtest::RunResult r = client(sim, args);

    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    char id[16];
    // The ID is read as two bytes from address 0, low byte first: an id of 0x1234 would be
    // expected as 3412.
    std::snprintf(id, sizeof id, "%02X%02X", chip.id & 0xFF, chip.id >> 8);
    const std::vector<std::string> reads{"r:0:2 " + std::string(id), "r:0:2 5A5A"};
    std::vector<std::string> got_reads;
    for (const std::string& line : lines) {
        // The writes print lines too, so only the reads are kept. Their order is fixed: 0 is the
        // ID, 1 the array, 2 to 5 follow the erase, 6 and 7 the programming.
        if (line.rfind("r:", 0) == 0)
            got_reads.push_back(line);
    }
    ASSERT_EQ(got_reads.size(), 8u) << r.out << r.err;
    EXPECT_EQ(got_reads[0], reads[0]) << "ID mode";
    EXPECT_EQ(got_reads[1], reads[1]) << "array after the exit";
    EXPECT_EQ(got_reads[5], "r:0:1 FF") << "erased after three status reads";
    EXPECT_EQ(got_reads[7], "r:100:1 42");
    const std::vector<std::uint8_t> rom = sim.rom(0);
    ASSERT_EQ(rom.size(), chip.size);
    EXPECT_EQ(rom[0x100], 0x42);
    // The neighbour of the programmed byte and the last byte of the chip show that programming
    // touched one byte and that the erase reached the end.
    EXPECT_EQ(rom[0x101], 0xFF);
    EXPECT_EQ(rom[chip.size - 1], 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, ChipThroughPreload, kvxtest::every_chip_model(),
                         kvxtest::chip_case_name);

// Chip faults set up in the scenario reach the chip behind the node.
TEST(ScenarioFaults, ReachTheChipBehindTheNode) {
    const std::vector<std::string> erase{"w:5555:AA", "w:2AAA:55", "w:5555:80",
                                         "w:5555:AA", "w:2AAA:55", "w:5555:10"};
    const std::vector<std::string> program{"w:5555:AA", "w:2AAA:55", "w:5555:A0", "w:100:42"};
    // The bad page ends on a wrong byte, 43 instead of 42. In the other two cases bit 7 stays the
    // inverse of the wanted data: 42 has it clear, so 80 is read; an erased byte has it set, so 00
    // is read.
    const struct {
        const char* label;
        json fault;
        std::vector<std::string> steps;
        std::string last_line;
    } cases[] = {
        {"bad page", {{"type", "bad_page"}, {"address", "0x100"}}, program, "r:100:1 43"},
        {"stuck bit", {{"type", "stuck_bit"}, {"address", 256}}, program, "r:100:1 80"},
        {"erase hang", {{"type", "erase_hang"}}, erase, "r:100:1 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        kvxtest::SimSandbox sim({{"faults", {c.fault}}});
        std::vector<std::string> args{"requests", "/proc/scsi/kvx514/0"};
        args.insert(args.end(), c.steps.begin(), c.steps.end());
        // The count must stay even, because bit 6 flips on each status read: after an odd number
        // the stuck bit case would end on C0 instead of 80.
        for (int i = 0; i < 8; ++i)
            args.emplace_back("r:100:1");
        const kvxtest::RunResult r = client(sim, args);
        // The search starts before the final newline, so it finds the one that ends the line
        // before. The result keeps its own newline, hence the one added to the expected text.
        const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
        // Still status after eight reads (DQ6 toggled an even number of times).
        EXPECT_EQ(last, c.last_line + "\n") << r.out;
    }
}

TEST(ScenarioFaults, MissingOrEmptyDriverDirectories) {
    // Directories named in the scenario replace the default ones, so kvx514 is absent. The empty
    // list is spelled json::array(), as empty braces would not make an array.
    kvxtest::SimSandbox sim({{"driver_dirs", {{{"name", "kvx510"}, {"entries", json::array()}}}}});
    EXPECT_EQ(client(sim, {"exists", "/proc/scsi/kvx514"}).out, "no\n");
    EXPECT_EQ(client(sim, {"list-fs", "/proc/scsi/kvx510"}).out, "");
    // The client also prints nothing when a listing fails, so this check is what proves the
    // directory is there and empty.
    EXPECT_EQ(client(sim, {"exists", "/proc/scsi/kvx510"}).out, "yes\n");
}

// --- in-process ------------------------------------------------------------

TEST(InProcess, ActivatedSandboxServesThisProcessAndDeactivationPassesThrough) {
    kvxtest::SimSandbox sim({{"kvxcfg", "inproc\n"}});
    sim.activate();
    std::ifstream config("/etc/kvxcfg");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), "inproc\n");
    const int fd = ::open("/proc/scsi/kvx514/0", O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint32_t version = 0;
    // The request carries the address of version, so the answer arrives there during the write and
    // no read follows.
    const DriverRequest r = version_request(version);
    EXPECT_EQ(::write(fd, &r, sizeof r), static_cast<ssize_t>(sizeof r));
    EXPECT_EQ(version, 0x02010000u);
    ::close(fd);
    EXPECT_EQ(sim.trace().summaries(), std::vector<std::string>{"VERSION"});

    sim.deactivate();
    struct stat st {};
    // This path names the sandbox by its real location and works without redirection. It shows
    // that deactivating ends the redirection but leaves the files in place.
    EXPECT_NE(::stat((sim.root() + "/proc/scsi/kvx514/0").c_str(), &st), -1)
        << "sandbox still there";
    EXPECT_EQ(::access("/proc/scsi/kvx514/0", F_OK), -1) << "no longer redirected";
}

TEST(InProcess, OrdinaryFilesStayOrdinary) {
    kvxtest::SimSandbox sim;
    sim.activate();
    // The file lies inside the sandbox but is no driver node, so its bytes must reach the disk and
    // the trace must stay empty.
    const std::string path = sim.path("plain.txt");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "hello", 5), 5);
    ::close(fd);
    EXPECT_EQ(sim.read_file(path).size(), 5u);
    EXPECT_TRUE(sim.trace().requests.empty());
    EXPECT_EQ(sim.trace().opens, 0);
}

}  // namespace
