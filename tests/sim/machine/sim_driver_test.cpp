// The simulated driver's request handling: strict validation of every
// record layout, the answers of each code, the injected request faults and
// the trace lines they leave.
#include "sim/machine/sim_driver.h"

#include "driver/driver_request.h"
#include "sim/launcher/sandbox.h"
#include "sim/trace/trace_reader.h"
#include "temp_directory.h"
#include "test_name.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Held at the width of the record's code field, so that tests can also send values outside the
// enumeration, such as VERSION | 0x10000.
constexpr auto VERSION = static_cast<std::uintptr_t>(DriverCode::DRV_GET_VERSION);
constexpr auto COUNT = static_cast<std::uintptr_t>(DriverCode::DRV_GET_CONTROLLER_COUNT);
constexpr auto INFO = static_cast<std::uintptr_t>(DriverCode::DRV_GET_CONTROLLER_INFO);
constexpr auto ROM_IO = static_cast<std::uintptr_t>(DriverCode::DRV_ROM_IO);
constexpr auto PCI_ID = static_cast<std::uintptr_t>(DriverCode::DRV_GET_PCI_ID);

// A simulated driver in a scratch directory of its own. The constructor parses the scenario, lays
// out the sandbox and creates the driver on it; send(), read() and write() then hand it request
// records as a program's write to the device node would, and trace() reads back what it logged. If
// the scenario does not parse, the failure is recorded and there is no driver, so the calls that
// use it need a valid scenario.
class DriverBench {
public:
    // Lets a test write its scenario as nested braces; json makes an object of a list of pairs
    // that start with a string.
    explicit DriverBench(json::initializer_list_t scenario) : DriverBench(json(scenario)) {}
    // The tests of request time pass their own time source and clock here; the others run on the
    // defaults.
    explicit DriverBench(const json& scenario = json::object(),
                         kvxsim::NowFunction now = kvxsim::monotonic_ns,
                         kvxsim::VirtualClock* clock = nullptr) {
        std::string error;
        auto parsed = kvxsim::parse_scenario(scenario, error);
        if (!parsed) {
            ADD_FAILURE() << error;
            return;
        }
        // Has to come before create(), which is given the same root and expects to find the
        // sandbox laid out.
        EXPECT_TRUE(kvxsim::prepare_sandbox(root_, *parsed, error)) << error;
        kvxsim::DriverSetup setup;
        setup.trace_path = trace_path();
        setup.summary_path = summary_path();
        setup.now = std::move(now);
        setup.clock = clock;
        driver_ = kvxsim::SimDriver::create(*parsed, root_, setup, error);
        EXPECT_TRUE(driver_) << error;
    }

    std::string trace_path() const { return root_ + "/trace.log"; }
    std::string summary_path() const { return root_ + "/summary.txt"; }
    // Reads the file anew on each call, so it shows what has been written so far and not the lines
    // the driver still holds back.
    kvxsim::Trace trace() const { return kvxsim::read_trace(trace_path()); }
    kvxsim::SimDriver& driver() { return *driver_; }
    // Destroying the driver is what writes the summary and the last trace lines. driver(), send(),
    // read() and write() must not be used afterwards.
    void release_driver() { driver_.reset(); }

    // The size is passed apart from the record so that a test can claim a length the record does
    // not have.
    ssize_t send(const DriverRequest& r, std::size_t size = sizeof(DriverRequest)) {
        // Cleared so that a test checking errno sees the value set by this call and not one left
        // from earlier.
        errno = 0;
        return driver_->handle_write(&r, size);
    }
    ssize_t send(std::uintptr_t code, void* in, std::uintptr_t in_size, void* out,
                 std::uintptr_t out_size) {
        return send(DriverRequest{DRIVER_REQUEST_MAGIC, code, in, in_size, out, out_size, nullptr});
    }

    // The size of out decides how many bytes are asked for. The header alone is the input, and the
    // data comes back through the output buffer.
    ssize_t read(std::uint32_t address, std::vector<std::uint8_t>& out,
                 std::int32_t controller = 0) {
        RomIoHeader h{static_cast<std::uint32_t>(controller), address, ROM_IO_READ,
                      static_cast<std::uint32_t>(out.size())};
        return send(ROM_IO, &h, sizeof h, out.data(), out.size());
    }
    ssize_t write(std::uint32_t address, const std::vector<std::uint8_t>& data) {
        const auto length = static_cast<std::uint32_t>(data.size());
        // The input is longer than the header and data together. The spare bytes at its end hold
        // 0xEE, so that they would show in the ROM if the driver programmed them.
        std::vector<std::uint8_t> in(rom_write_input_size(length), 0xEE);
        const RomIoHeader h{0, address, ROM_IO_WRITE, length};
        std::memcpy(in.data(), &h, sizeof h);
        std::memcpy(in.data() + sizeof h, data.data(), data.size());
        return send(ROM_IO, in.data(), in.size(), nullptr, 0);
    }

private:
    // The order of these members matters: root_ is made from scratch_, and driver_ is destroyed
    // first, so its last trace lines and its summary are written while the directory still exists.
    kvxtest::TempDirectory scratch_{"kvxsim-driver"};
    std::string root_ = scratch_.path().string();
    std::unique_ptr<kvxsim::SimDriver> driver_;
};

// --- strict validation ---------------------------------------------------

struct Buffers {
    std::int32_t index = 0;
    // A valid read as it stands: controller 0, 4 bytes at 0x100. Each case spoils one thing, so a
    // rejection can be traced to it.
    RomIoHeader header{0, 0x100, ROM_IO_READ, 4};
    std::array<std::uint8_t, 128> in{};
    // Larger than the biggest output a case asks for, 76 bytes, so a write past the stated size is
    // still seen by the check of the fill.
    std::array<std::uint8_t, 128> out{};
};

struct MalformedCase {
    const char* label;
    // A function instead of a finished record, because the record holds pointers into the Buffers
    // of the test that is running.
    std::function<DriverRequest(Buffers&)> record;
    std::size_t size = sizeof(DriverRequest);
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the bytes of
// the struct.
void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.label;
}

// Fills in the right magic and a null last field, so that a case differs from a good record only
// in what it passes or changes afterwards.
DriverRequest request(std::uintptr_t code, void* in, std::uintptr_t in_size, void* out,
                      std::uintptr_t out_size) {
    return {DRIVER_REQUEST_MAGIC, code, in, in_size, out, out_size, nullptr};
}

// Copies the header alone; the data bytes stay zero. The stated length and the real input size are
// separate arguments because the cases are about the two disagreeing. For 4 bytes of data, 16 + 4
// = 20 is still too short, as the spare bytes are required too. A length of 0xFFFFFFFF catches
// size arithmetic that wraps around to a small number.
DriverRequest rom_write_record(Buffers& b, std::uint32_t length, std::uintptr_t in_size) {
    const RomIoHeader h{0, 0x100, ROM_IO_WRITE, length};
    std::memcpy(b.in.data(), &h, sizeof h);
    return request(ROM_IO, b.in.data(), in_size, nullptr, 0);
}

const MalformedCase MALFORMED[] = {
    {"record one byte short",
     [](Buffers& b) { return request(VERSION, nullptr, 0, b.out.data(), 4); },
     sizeof(DriverRequest) - 1},
    {"record one byte long",
     [](Buffers& b) { return request(VERSION, nullptr, 0, b.out.data(), 4); },
     sizeof(DriverRequest) + 1},
    {"wrong magic",
     [](Buffers& b) {
         DriverRequest r = request(VERSION, nullptr, 0, b.out.data(), 4);
         r.magic = 0x1A2B3C4E;
         return r;
     }},
    {"unknown code", [](Buffers& b) { return request(0xFF03, nullptr, 0, b.out.data(), 4); }},
    {"code with high bits",
     [](Buffers& b) { return request(VERSION | 0x10000, nullptr, 0, b.out.data(), 4); }},
    {"version with input",
     [](Buffers& b) { return request(VERSION, &b.index, 4, b.out.data(), 4); }},
    {"version with input buffer but size 0",
     [](Buffers& b) { return request(VERSION, &b.index, 0, b.out.data(), 4); }},
    {"version output 8", [](Buffers& b) { return request(VERSION, nullptr, 0, b.out.data(), 8); }},
    {"version null output", [](Buffers&) { return request(VERSION, nullptr, 0, nullptr, 4); }},
    {"count output 2", [](Buffers& b) { return request(COUNT, nullptr, 0, b.out.data(), 2); }},
    {"info output 75", [](Buffers& b) { return request(INFO, &b.index, 4, b.out.data(), 75); }},
    {"info input 8", [](Buffers& b) { return request(INFO, &b.index, 8, b.out.data(), 76); }},
    {"info null input", [](Buffers& b) { return request(INFO, nullptr, 4, b.out.data(), 76); }},
    {"pci id output 8", [](Buffers& b) { return request(PCI_ID, &b.index, 4, b.out.data(), 8); }},
    {"pci id controller 1 of 1",
     [](Buffers& b) {
         // The bench runs the default machine with one controller, so 1 is the first index out of
         // range.
         b.index = 1;
         return request(PCI_ID, &b.index, 4, b.out.data(), 4);
     }},
    {"info controller -1",
     [](Buffers& b) {
         // The index is signed, so a check against the upper end alone would let this through.
         b.index = -1;
         return request(INFO, &b.index, 4, b.out.data(), 76);
     }},
    {"rom input shorter than the header",
     [](Buffers& b) { return request(ROM_IO, &b.header, 12, b.out.data(), 4); }},
    {"rom read input 20",
     [](Buffers& b) { return request(ROM_IO, &b.header, 20, b.out.data(), 4); }},
    {"rom read output shorter than length",
     [](Buffers& b) { return request(ROM_IO, &b.header, 16, b.out.data(), 3); }},
    {"rom read null output", [](Buffers& b) { return request(ROM_IO, &b.header, 16, nullptr, 4); }},
    {"rom read of length 0",
     [](Buffers& b) {
         // The output is null with size 0, in agreement with the length, which leaves the zero
         // length as the one thing wrong.
         b.header.length = 0;
         return request(ROM_IO, &b.header, 16, nullptr, 0);
     }},
    {"rom read past the window",
     [](Buffers& b) {
         // The chip ends at 0x20000 and the read would end at 0x1FFFE + 4 = 0x20002, two bytes too
         // far. The start address alone is in range.
         b.header.address = 0x1FFFE;  // 128 KiB chip
         return request(ROM_IO, &b.header, 16, b.out.data(), 4);
     }},
    {"rom read controller 1",
     [](Buffers& b) {
         b.header.controller = 1;
         return request(ROM_IO, &b.header, 16, b.out.data(), 4);
     }},
    {"rom direction 2",
     [](Buffers& b) {
         b.header.direction = 2;
         return request(ROM_IO, &b.header, 16, b.out.data(), 4);
     }},
    {"rom write of 1 byte with input 16", [](Buffers& b) { return rom_write_record(b, 1, 16); }},
    {"rom write of 1 byte with input 24", [](Buffers& b) { return rom_write_record(b, 1, 24); }},
    {"rom write of 4 bytes with input 20", [](Buffers& b) { return rom_write_record(b, 4, 20); }},
    {"rom write with an output",
     [](Buffers& b) {
         // One byte of data goes with 20 bytes of input here, so that the output is what the
         // record is rejected for.
         DriverRequest r = rom_write_record(b, 1, 20);
         r.out_buffer = b.out.data();
         r.out_size = 1;
         return r;
     }},
    {"rom write of a huge length", [](Buffers& b) { return rom_write_record(b, 0xFFFFFFFF, 16); }},
};

class Malformed : public testing::TestWithParam<MalformedCase> {};

// Runs once for each entry of MALFORMED, with a fresh bench each time, so that the trace holds the
// one record sent here.
TEST_P(Malformed, IsRejectedWithEinvalTracedAndChangesNothing) {
    DriverBench bench;
    Buffers b;
    // Filled with a value no answer is expected to leave throughout, so that even a partly written
    // output is noticed.
    b.out.fill(0xCC);
    const DriverRequest r = GetParam().record(b);
    EXPECT_EQ(bench.send(r, GetParam().size), -1);
    EXPECT_EQ(errno, EINVAL);
    for (std::uint8_t byte : b.out)
        ASSERT_EQ(byte, 0xCC) << "output touched";
    const kvxsim::Trace trace = bench.trace();
    // A rejected record is still traced as a request, with the error as its result and a reason.
    ASSERT_EQ(trace.requests.size(), 1u);
    EXPECT_EQ(trace.requests[0].result, "EINVAL");
    EXPECT_FALSE(trace.requests[0].reason.empty());
    // This counts trace lines that the reader could not make out, not rejected records: the line
    // for a rejection must itself be well formed.
    EXPECT_TRUE(trace.malformed_lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Records, Malformed, testing::ValuesIn(MALFORMED),
                         kvxtest::case_name<&MalformedCase::label>);

// --- answers --------------------------------------------------------------

TEST(Answers, QueriesFillExactlyTheirOutput) {
    DriverBench bench({{"driver_version", "0x02000000"},
                       {"controllers", {{{"pci_id", "1D0F:4A21"}}, {{"pci_id", "1D0F:4A22"}}}}});
    std::array<std::uint8_t, 80> out{};
    out.fill(0xCC);
    // Success returns the size of the record, as write(2) does when it has taken everything.
    ASSERT_EQ(bench.send(VERSION, nullptr, 0, out.data(), 4),
              static_cast<ssize_t>(sizeof(DriverRequest)));
    // 0x02000000 is stored low byte first as 00 00 00 02. The fifth byte keeps its fill, so
    // exactly four were written.
    EXPECT_EQ((std::vector<std::uint8_t>(out.begin(), out.begin() + 5)),
              (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x02, 0xCC}));
    std::int32_t count = 0;
    ASSERT_GT(bench.send(COUNT, nullptr, 0, &count, 4), 0);
    EXPECT_EQ(count, 2);
    std::int32_t index = 1;
    std::uint32_t id = 0;
    ASSERT_GT(bench.send(PCI_ID, &index, 4, &id, 4), 0);
    // "1D0F:4A22" with its first half in the low 16 bits; index 1 chose the second controller.
    EXPECT_EQ(id, 0x4A221D0Fu);
    out.fill(0xCC);
    ASSERT_GT(bench.send(INFO, &index, 4, out.data(), 76), 0);
    // The answer occupies bytes 0 to 75, so byte 76 is the first that must keep its fill.
    EXPECT_EQ(out[76], 0xCC);
    EXPECT_EQ(out[77], 0xCC);
}

// A false count changes only the answer to the count query. Indexes are checked against the
// controllers that exist, so index 1 is refused even when 3 are reported.
TEST(Answers, ReportedCountMayDifferFromTheModelledControllers) {
    for (const int reported : {0, 3, -1}) {
        DriverBench bench({{"controller_count", reported}});
        // Starts at a value that is not among those reported, so an output left unwritten would
        // show.
        std::int32_t count = 99;
        ASSERT_GT(bench.send(COUNT, nullptr, 0, &count, 4), 0);
        EXPECT_EQ(count, reported);
        std::int32_t index = 1;
        std::uint32_t id = 0;
        EXPECT_EQ(bench.send(PCI_ID, &index, 4, &id, 4), -1) << "only one controller exists";
    }
}

TEST(Answers, RomWriteTakesTheDataNotTheSpareBytesAndReadReturnsIt) {
    DriverBench bench({{"controllers", {{{"chip", "SST 39SF010A"}}}}});
    // An erased chip, then programmed through the request channel.
    for (const auto& [address, value] :
         std::vector<std::pair<std::uint32_t, std::uint8_t>>{{0x5555, 0xAA},
                                                             {0x2AAA, 0x55},
                                                             {0x5555, 0x80},
                                                             {0x5555, 0xAA},
                                                             {0x2AAA, 0x55},
                                                             {0x5555, 0x10}}) {
        // Each command cycle is a request of its own with one byte. The six cycles are the usual
        // chip erase sequence of JEDEC flash parts.
        ASSERT_GT(bench.write(address, {value}), 0);
    }
    // Under counted timing an erase ends after a number of reads and not after a time, and this
    // one read request is enough. Without it the next read would still return status instead of
    // data.
    std::vector<std::uint8_t> status(4);
    ASSERT_GT(bench.read(0, status), 0);  // the erase's status reads
    std::vector<std::uint8_t> erased(2);
    ASSERT_GT(bench.read(0x300, erased), 0);
    EXPECT_EQ(erased, (std::vector<std::uint8_t>{0xFF, 0xFF}));
    for (const auto& [address, value] : std::vector<std::pair<std::uint32_t, std::uint8_t>>{
             {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xA0}}) {
        ASSERT_GT(bench.write(address, {value}), 0);
    }
    // The data cycle that follows the three-cycle program command: it puts 0x12 at 0x300.
    ASSERT_GT(bench.write(0x300, {0x12}), 0);
    std::vector<std::uint8_t> poll(1);
    ASSERT_GT(bench.read(0x300, poll), 0);  // the one busy status read
    std::vector<std::uint8_t> back(3);
    // Starts one byte before the programmed address, so that both neighbours are checked as well.
    ASSERT_GT(bench.read(0x2FF, back), 0);
    EXPECT_EQ(back, (std::vector<std::uint8_t>{0xFF, 0x12, 0xFF}))
        << "0x301 untouched by the spare bytes";
    const kvxsim::Trace trace = bench.trace();
    // Keeps the subtraction below from going under zero.
    ASSERT_GE(trace.requests.size(), 3u);
    EXPECT_EQ(trace.requests.back().summary(), "R 02FF FF12FF");
    // The last three requests are the data write, the poll and the final read, so the write is
    // third from the end. It is traced with its one data byte and without the spare ones.
    EXPECT_EQ(trace.requests[trace.requests.size() - 3].summary(), "W 0300 12");
}

// --- injected faults -------------------------------------------------------

TEST(Faults, NthRequestFailsWithEio) {
    // Requests are counted from 1 and the fault hits that one alone: the first and the third
    // succeed.
    DriverBench bench({{"faults", {{{"type", "fail_request"}, {"request", 2}}}}});
    std::uint32_t v = 0;
    EXPECT_GT(bench.send(VERSION, nullptr, 0, &v, 4), 0);
    // A mark that no version query returns here, to show that the failing request leaves the
    // output alone.
    v = 0xCCCCCCCC;
    EXPECT_EQ(bench.send(VERSION, nullptr, 0, &v, 4), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(v, 0xCCCCCCCCu) << "no output on failure";
    EXPECT_GT(bench.send(VERSION, nullptr, 0, &v, 4), 0);
    EXPECT_EQ(bench.trace().summaries(),
              (std::vector<std::string>{"VERSION", "VERSION EIO", "VERSION"}));
}

// The code may be given by name, as a hexadecimal string or as a number. Requests with the other
// codes must go on working.
TEST(Faults, EveryRequestOfOneCodeFails) {
    const struct {
        json code;
        std::uintptr_t failing;
    } cases[] = {{"DRV_GET_VERSION", VERSION},
                 {"DRV_GET_CONTROLLER_COUNT", COUNT},
                 {"0xFF67", PCI_ID},
                 {0xFF02, INFO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.dump());
        DriverBench bench({{"faults", {{{"type", "fail_code"}, {"code", c.code}}}}});
        std::array<std::uint8_t, 76> out{};
        std::int32_t index = 0;
        for (const auto& [code, in, in_size, out_size] :
             std::vector<std::tuple<std::uintptr_t, void*, std::uintptr_t, std::uintptr_t>>{
                 {VERSION, nullptr, 0, 4},
                 {COUNT, nullptr, 0, 4},
                 {INFO, &index, 4, 76},
                 {PCI_ID, &index, 4, 4}}) {
            // Sent twice, since a fault on a code must not wear off after the first hit as one on
            // a numbered request does.
            for (int repeat = 0; repeat < 2; ++repeat) {
                const ssize_t result = bench.send(code, in, in_size, out.data(), out_size);
                // Checks both directions at once: the chosen code must fail and the others must
                // not.
                EXPECT_EQ(result == -1, code == c.failing) << code;
            }
        }
    }
}

// What counts is whether the range read includes 0x200. One byte at 0x1FF stops just short of it,
// two bytes from there reach it, and a block at 0x400 starts beyond it.
TEST(Faults, RomReadsCoveringTheAddressFail) {
    DriverBench bench({{"faults", {{{"type", "fail_read"}, {"address", "0x200"}}}}});
    std::vector<std::uint8_t> one(1), two(2), block(512);
    EXPECT_GT(bench.read(0x1FF, one), 0);
    EXPECT_EQ(bench.read(0x1FF, two), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(bench.read(0x200, block), -1);
    EXPECT_GT(bench.read(0x400, block), 0);
    EXPECT_GT(bench.write(0x200, {0x00}), 0) << "writes are not affected";
}

// The first request is both malformed and due to fail. EINVAL instead of EIO shows that the record
// is checked before faults are applied.
TEST(Faults, MalformedRecordIsRejectedEvenWhenAFaultWouldApply) {
    DriverBench bench({{"faults", {{{"type", "fail_request"}, {"request", 1}}}}});
    std::uint32_t v = 0;
    EXPECT_EQ(bench.send(VERSION, nullptr, 0, &v, 8), -1);
    EXPECT_EQ(errno, EINVAL);
}

// --- request time ----------------------------------------------------------

// A clock that moves 1 us each time it is read.
std::uint64_t ticks = 0;
std::uint64_t ticking_clock() {
    return ticks += 1'000;
}

// Under real timing a request takes as long as one through a real driver,
// so that the tool's fixed number of status polls covers a real erase time.
TEST(RequestTime, RealTimingMakesEveryRequestLastItsMinimum) {
    for (const char* timing : {"real", "counted"}) {
        SCOPED_TRACE(timing);
        DriverBench bench(json{{"timing", timing}}, ticking_clock);
        std::uint32_t version = 0;
        // ticks is shared and never reset, so only differences mean anything.
        const std::uint64_t before = ticks;
        EXPECT_GT(bench.send(VERSION, nullptr, 0, &version, 4), 0);
        const std::uint64_t spent = ticks - before;
        if (std::string(timing) == "real") {
            EXPECT_GE(spent, kvxsim::SimDriver::REAL_REQUEST_NS);
            // The driver reads the clock until the minimum has passed, and each reading adds 1 us.
            // The margin allows for two readings more than the minimum needs.
            EXPECT_LE(spent, kvxsim::SimDriver::REAL_REQUEST_NS + 2'000);
        } else {
            EXPECT_EQ(spent, 0u) << "counted timing never reads the clock for a query";
        }
    }
}

// Real clocks that read 1000 s for every id the simulation knows.
std::optional<std::int64_t> frozen_real_clock(clockid_t) {
    // As this never moves, any time seen on a VirtualClock built on it comes from the simulation
    // moving it on.
    return 1'000'000'000'000;
}

// Under datasheet timing a request takes exactly 5 us of simulated time and
// the wall clock is never read; the chip's erase runs on the simulated
// clock, so it ends at the read that finds its datasheet time passed.
TEST(RequestTime, DatasheetTimingRunsOnTheSimulatedClock) {
    // Declared before the bench so that it outlives the driver, which holds a pointer to it.
    kvxsim::VirtualClock clock(frozen_real_clock);
    DriverBench bench(json{{"timing", "datasheet"}, {"controllers", {{{"chip_erase_us", 100}}}}},
                      ticking_clock, &clock);
    const std::uint64_t wall_before = ticks;
    std::uint32_t version = 0;
    EXPECT_GT(bench.send(VERSION, nullptr, 0, &version, 4), 0);
    EXPECT_EQ(clock.elapsed_ns(), kvxsim::SimDriver::REAL_REQUEST_NS);

    const std::pair<std::uint32_t, std::uint8_t> erase[] = {{0x5555, 0xAA}, {0x2AAA, 0x55},
                                                            {0x5555, 0x80}, {0x5555, 0xAA},
                                                            {0x2AAA, 0x55}, {0x5555, 0x10}};
    for (const auto& [address, value] : erase)
        EXPECT_GT(bench.write(address, {value}), 0);
    // The last cycle starts the erase at 30 us; reads come at 35, 40, ...
    // and the one at 130 us finds it done.
    int busy = 0;
    // Polls until the erased value 0xFF appears, relying on the busy status never reading as that.
    // A failed read also ends the loop, and the count below would then be wrong.
    for (std::vector<std::uint8_t> status(1); bench.read(0, status) > 0 && status[0] != 0xFF;)
        ++busy;
    // Reads from 35 us up to 125 us in steps of 5 us are busy: (130 - 35) / 5 = 19.
    EXPECT_EQ(busy, 19);
    EXPECT_EQ(ticks, wall_before) << "the wall clock was read";

    const kvxsim::RunSummary s = bench.driver().summary();
    EXPECT_EQ(s.timing, kvxsim::Timing::Datasheet);
    // One version query, 6 writes and 20 reads, of which 19 were busy and one found the erase
    // done.
    EXPECT_EQ(s.requests, 27u);
    EXPECT_EQ(s.rom_writes, 6u);
    EXPECT_EQ(s.rom_reads, 20u);
    EXPECT_EQ(s.reads_since_write, 20u);
    // The time at which the request begins: six requests of 5 us came before the last write.
    EXPECT_EQ(s.last_write_ns, 30'000u);
    // 27 requests of 5 us make 135 us; polling costs time like any other request.
    EXPECT_EQ(s.elapsed_ns, 27 * kvxsim::SimDriver::REAL_REQUEST_NS);
}

// A chip erasing at start runs its erase from the driver's start on the
// simulated clock: the time the clock ran before (the program's sleeps and
// clock calls before its first node open) does not shorten it, and the
// requests meanwhile move it on 5 us each. Its writes are ignored.
TEST(RequestTime, StartUpEraseEndsItsTimeAfterTheDriverStarts) {
    kvxsim::VirtualClock clock(frozen_real_clock);
    // Ten seconds, far longer than the 100 us erase: were the erase timed from the clock's own
    // start, the first read would find it finished.
    clock.advance(10'000'000'000);
    DriverBench bench(json{{"timing", "datasheet"},
                           {"controllers", {{{"busy_at_start", true}, {"chip_erase_us", 100}}}}},
                      ticking_clock, &clock);
    for (const auto& [address, value] :
         {std::pair<std::uint32_t, std::uint8_t>{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}})
        EXPECT_GT(bench.write(address, {value}), 0);
    // Reads at 15, 20, ... us; the one at 100 us finds the erase done.
    int busy = 0;
    for (std::vector<std::uint8_t> status(1); bench.read(0, status) > 0 && status[0] != 0xFF;)
        ++busy;
    // The three writes take the first 15 us, so the busy reads run from 15 to 95 us: (100 - 15) /
    // 5 = 17.
    EXPECT_EQ(busy, 17);
    // Had the sequence ending in 0x90 been obeyed, the chip would now be in its ID mode instead of
    // Read.
    EXPECT_EQ(bench.driver().chip(0).mode(), kvxsim::FlashChip::Mode::Read)
        << "the ID entry sent while erasing was ignored";
}

// --- summary ---------------------------------------------------------------

// The figures reach the summary file when the driver goes away, in a form
// the reader gives back whole.
TEST(Summary, WrittenWhenTheDriverGoesAway) {
    DriverBench bench;
    std::uint32_t version = 0;
    std::vector<std::uint8_t> block(16);
    EXPECT_GT(bench.send(VERSION, nullptr, 0, &version, 4), 0);
    EXPECT_GT(bench.read(0x100, block), 0);
    EXPECT_GT(bench.write(0x5555, {0xAA}), 0);
    EXPECT_GT(bench.read(0x100, block), 0);
    EXPECT_EQ(bench.send(VERSION, nullptr, 0, &version, 8), -1);
    // Taken while the driver still exists, to compare with what is read back from the file later.
    const kvxsim::RunSummary expected = bench.driver().summary();
    const std::string path = bench.summary_path();
    EXPECT_FALSE(kvxsim::read_summary_file(path)) << "written only at the end";
    bench.release_driver();

    const std::optional<kvxsim::RunSummary> written = kvxsim::read_summary_file(path);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, expected);
    EXPECT_EQ(written->timing, kvxsim::Timing::Counted);
    // Two version queries, two reads and one write; the rejected query counts too.
    EXPECT_EQ(written->requests, 5u);
    // The rejected query had a known code, so it counts under that code as well as under failed.
    EXPECT_EQ(written->version, 2u);
    EXPECT_EQ(written->rom_reads, 2u);
    EXPECT_EQ(written->rom_bytes_read, 32u);
    EXPECT_EQ(written->rom_writes, 1u);
    EXPECT_EQ(written->rom_bytes_written, 1u);
    // Only the read after the write counts; the write sets the figure back to zero.
    EXPECT_EQ(written->reads_since_write, 1u);
    EXPECT_EQ(written->failed, 1u);
    EXPECT_EQ(written->elapsed_ns, 0u) << "counted timing has no time";
}

// --- trace -----------------------------------------------------------------

TEST(Trace, RecordsOpensClosesAndOverlaps) {
    DriverBench bench;
    bench.driver().node_opened(3, false);
    // Descriptor 4 opens while 3 is still open, and this is the open that must be counted as
    // overlapping.
    bench.driver().node_opened(4, true);
    bench.driver().node_closed(4);
    bench.driver().node_closed(3);
    // No request is sent in this test, so the held lines would not reach the file without this
    // call.
    bench.driver().flush_trace();
    const kvxsim::Trace trace = bench.trace();
    EXPECT_EQ(trace.opens, 2);
    EXPECT_EQ(trace.closes, 2);
    EXPECT_EQ(trace.overlapping_opens, 1);
}

// Opens and closes travel with the next request's line, so a request never
// reaches the file after a line that followed it, and nothing is lost when
// the driver goes away.
TEST(Trace, OpensAndClosesAreWrittenWithTheNextRequestInOrder) {
    // Cuts each line before " code=", which leaves "request 1" of a request line. Lines without
    // it, such as opens and closes, stay whole because find() then returns npos.
    const auto lines = [](const std::string& path) {
        std::ifstream in(path);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line.substr(0, line.find(" code=")));
        return out;
    };
    std::uint32_t version = 0;
    DriverBench bench;
    bench.driver().node_opened(3, false);
    EXPECT_TRUE(lines(bench.trace_path()).empty()) << "held until the request";
    EXPECT_GT(bench.send(VERSION, nullptr, 0, &version, 4), 0);
    bench.driver().node_closed(3);
    bench.driver().node_opened(3, false);
    // The close and the second open have already happened but are still held, so the file ends
    // with the first request.
    EXPECT_EQ(lines(bench.trace_path()), (std::vector<std::string>{"open fd=3", "request 1"}));
    EXPECT_GT(bench.send(VERSION, nullptr, 0, &version, 4), 0);
    bench.driver().node_closed(3);
    EXPECT_EQ(lines(bench.trace_path()),
              (std::vector<std::string>{"open fd=3", "request 1", "close fd=3", "open fd=3",
                                        "request 2"}));
    // Kept because the file is read once more after the driver is gone.
    const std::string path = bench.trace_path();
    bench.release_driver();
    // The last close has no request after it; destroying the driver writes it out.
    EXPECT_EQ(lines(path), (std::vector<std::string>{"open fd=3", "request 1", "close fd=3",
                                                     "open fd=3", "request 2", "close fd=3"}));
}

}  // namespace
