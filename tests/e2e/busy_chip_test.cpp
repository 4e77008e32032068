// A chip that a stopped run left busy (in the middle of its chip erase),
// met by the next run: no ID probe can read it, so before calling it
// unsupported the run reads address 0 twice, and if the toggle bit moved
// it says so and waits for two reads that agree; unless the chip never
// finishes, it then identifies the chip again from the first row, also
// when the two reads found it ready (it may have finished during the
// first pass, after its own row). --check takes the same steps. The waits
// are counted in status reads (exact request streams), on the chip's
// datasheet erase time, and for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "sim/model/chip_models.h"
#include "support/console_text.h"
#include "support/flash_sequences.h"
#include "support/sim_fixture.h"
#include "support/sweep_stride.h"
#include "support/test_name.h"

namespace {
namespace busy_chip {

using kvxsim::ChipModel;
using kvxsim::ProgramFamily;
using kvxtest::RomAccess;
using kvxtest::RomScript;
using kvxtest::SimSandbox;

const std::string BUSY = "The flash chip is busy; waiting for it to finish\n";
const std::string NOT_FOUND = "No Support EPROM found\n";
const std::string FAILED = "failed to flash BIOS\n";
constexpr int TOOL_FAILED = 255;
// VERSION, COUNT, INFO 0 and PCI_ID 0 come before the first ROM request.
constexpr unsigned CONTROLLER_QUERIES = 4;
constexpr std::uint32_t PROGRAM_BUSY_READS = 1;
// Status reads of a start-up erase long enough that every ID probe of the
// catalogue (two status reads each) sees the chip busy, and the wait after
// them too.
constexpr std::uint32_t OUTLASTS_IDENTIFICATION = 110;
// One status read per byte of an ID word.
constexpr std::uint32_t READS_PER_PROBE = 2;
constexpr std::uint8_t TOGGLE_BIT = 0x40;
// The wait's bound, as the erase poll's: this many reads and this long.
constexpr std::uint64_t WAIT_READS = 100'000;
constexpr std::uint64_t WAIT_NS = 120'000'000'000;

std::size_t catalogue_rows() {
    return kvxsim::chip_catalogue().size();
}

bool erases(const ChipModel& chip) {
    return chip.family != ProgramFamily::Page;
}

// What an update says once it has found the chip.
std::string chip_lines(const ChipModel& chip) {
    char id[32];
    std::snprintf(id, sizeof id, "Flash Id: 0x%04X\n", static_cast<unsigned>(chip.id));
    return id + ("EPROM Vendor: " + std::string(chip.name) + "\n");
}

// The requests of an update after identification: the method, then the
// verification.
RomScript& expect_method(RomScript& script, const ChipModel& chip,
                         std::span<const std::uint8_t> image, std::uint32_t erase_busy_reads) {
    switch (chip.family) {
    case ProgramFamily::Page:
        kvxtest::expect_paged_programming(script, image, chip.page_size, PROGRAM_BUSY_READS);
        break;
    case ProgramFamily::JedecByte:
        kvxtest::expect_jedec_programming(script, image, PROGRAM_BUSY_READS, erase_busy_reads);
        break;
    case ProgramFamily::AmdByte:
        kvxtest::expect_amd_programming(script, chip.name, image, PROGRAM_BUSY_READS,
                                        erase_busy_reads);
        break;
    }
    return kvxtest::expect_verification(script, image.size());
}

// The ROM requests of a trace with the byte each read returned.
struct SentRequest {
    RomAccess access;
    std::uint8_t data = 0;
};

std::vector<SentRequest> sent_requests(const kvxsim::Trace& trace) {
    std::vector<SentRequest> sent;
    for (const kvxsim::TraceRecord& r : trace.requests) {
        if (r.rom_io) {
            const std::uint8_t first = r.data.empty() ? 0 : r.data[0];
            sent.push_back(
                {{r.write, r.address, r.length, r.write ? first : std::uint8_t{0}}, first});
        }
    }
    return sent;
}

std::vector<RomAccess> accesses_of(const std::vector<SentRequest>& sent, std::size_t from,
                                   std::size_t to) {
    std::vector<RomAccess> out;
    for (std::size_t i = from; i < to && i < sent.size(); ++i) {
        out.push_back(sent[i].access);
    }
    return out;
}

// The one-byte reads at address 0 from `from` on: the two first reads of
// an unidentified chip and the wait's.
std::vector<std::uint8_t> reads_at_zero(const std::vector<SentRequest>& sent, std::size_t from) {
    std::vector<std::uint8_t> values;
    const RomAccess read_zero{false, 0, 1, 0};
    for (std::size_t i = from; i < sent.size() && sent[i].access == read_zero; ++i) {
        values.push_back(sent[i].data);
    }
    return values;
}

// The reads at 0 of a chip that was seen busy: the two first differ in the
// toggle bit, every read of the wait differs from the one before it but
// the last, which agrees: the chip is ready.
testing::AssertionResult waited_for_the_toggle_bit(const std::vector<std::uint8_t>& reads) {
    if (reads.size() < 3) {
        return testing::AssertionFailure() << reads.size() << " reads at 0, no wait";
    }
    for (std::size_t i = 1; i < reads.size(); ++i) {
        const bool agree = ((reads[i] ^ reads[i - 1]) & TOGGLE_BIT) == 0;
        if (agree != (i + 1 == reads.size())) {
            return testing::AssertionFailure() << "read " << i << " at 0 of " << reads.size()
                                               << (agree ? " agrees" : " differs")
                                               << " in the toggle bit with the one before it";
        }
    }
    return testing::AssertionSuccess();
}

// --- counted status reads: exact request streams ---------------------------

enum class Outcome {
    WaitsThenFlashes,       // the message, the wait, a second sweep, identified, flashed
    WaitsThenUnknown,       // the message, the wait, a second sweep, not found
    FoundAtItsRow,          // ready before its own probe: a plain update
    FoundOnTheSecondSweep,  // ready only after its row: two reads that agree, a second sweep
    UnknownAfterTwoSweeps,  // two reads that agree, a second sweep, not found
};

bool waits(Outcome outcome) {
    return outcome == Outcome::WaitsThenFlashes || outcome == Outcome::WaitsThenUnknown;
}

bool sweeps_twice(Outcome outcome) {
    return outcome != Outcome::FoundAtItsRow;
}

bool is_found(Outcome outcome) {
    return outcome == Outcome::WaitsThenFlashes || outcome == Outcome::FoundAtItsRow ||
           outcome == Outcome::FoundOnTheSecondSweep;
}

struct BusyCase {
    const char* name;
    const char* chip;
    bool busy_at_start;
    std::uint32_t erase_busy_reads;  // of the start-up erase and the run's own
    std::optional<std::uint16_t> chip_id;
    Outcome outcome;
};

void PrintTo(const BusyCase& c, std::ostream* os) {
    *os << c.name;
}

// Status reads of the first sweep up to and including the named row.
std::uint32_t probe_reads_through(std::size_t rows) {
    return static_cast<std::uint32_t>(rows) * READS_PER_PROBE;
}

const BusyCase CASES[] = {
    {"JedecChipErasing", "SST 39SF010A", true, OUTLASTS_IDENTIFICATION, std::nullopt,
     Outcome::WaitsThenFlashes},
    {"AmdChipErasing", "AMD29F010", true, OUTLASTS_IDENTIFICATION, std::nullopt,
     Outcome::WaitsThenFlashes},
    {"PageWriteChipErasing", "WINBOND W29EE011/W29C011A", true, OUTLASTS_IDENTIFICATION,
     std::nullopt, Outcome::WaitsThenFlashes},
    // Four status reads: the first two probes see a busy chip, its own
    // row a ready one.
    {"ReadyBeforeItsRow", "AMD29F010", true, 4, std::nullopt, Outcome::FoundAtItsRow},
    // Busy for every probe of the first sweep and no read more: the two
    // reads after it agree.
    {"BusyOnlyDuringTheSweep", "SST 39SF010A", true,
     probe_reads_through(kvxsim::chip_catalogue().size()), std::nullopt,
     Outcome::FoundOnTheSecondSweep},
    // Ready two rows after its own: the last rows of the first sweep see
    // the array, which answers none of them.
    {"ReadyJustAfterItsRow", "AMD29F010", true,
     probe_reads_through(kvxtest::model_row("AMD29F010") + 2), std::nullopt,
     Outcome::FoundOnTheSecondSweep},
    {"UnknownChipAfterTheWait", "SST 39SF010A", true, OUTLASTS_IDENTIFICATION, 0x1234,
     Outcome::WaitsThenUnknown},
    {"UnknownChipReady", "SST 39SF010A", false, 3, 0x1234, Outcome::UnknownAfterTwoSweeps},
};

class BusyAtStart : public testing::TestWithParam<BusyCase> {
protected:
    void SetUp() override {
        const BusyCase& c = GetParam();
        chip_ = kvxsim::find_chip(c.chip);
        ASSERT_NE(chip_, nullptr);
        nlohmann::json controller = {{"chip", c.chip},
                                     {"busy_at_start", c.busy_at_start},
                                     {"program_busy_reads", PROGRAM_BUSY_READS},
                                     {"erase_busy_reads", c.erase_busy_reads}};
        if (c.chip_id) {
            controller["chip_id"] = *c.chip_id;
        }
        sim_ = std::make_unique<SimSandbox>(nlohmann::json{{"controllers", {controller}}});
        before_ = kvxtest::old_rom(sim_->rom().size());
        sim_->set_rom(before_);
        image_ = kvxtest::sample_rom();
        image_path_ = sim_->write_file("new.rom", image_);
    }

    bool found() const { return is_found(GetParam().outcome); }

    // The requests from the chip's identification on, as an update on a
    // ready chip sends them.
    std::vector<RomAccess> identified_update() const {
        RomScript script;
        kvxtest::expect_identification(script, kvxtest::model_row(chip_->name) + 1);
        expect_method(script, *chip_, image_, GetParam().erase_busy_reads);
        return script.accesses();
    }

    // What --check says of the chip after its identification.
    std::string checked_chip() const {
        if (!found()) {
            // The ID the scenario gives the chip answers its own protocol;
            // the other two read the array, erased by the start-up erase.
            const std::uint16_t array =
                GetParam().busy_at_start ? std::uint16_t{0xFFFF}
                                         : static_cast<std::uint16_t>(before_[0] | before_[1] << 8);
            char text[128];
            std::snprintf(text, sizeof text,
                          "unknown flash chip (ID words: standard 0x%04X, winbond 0x%04X, amd "
                          "0x%04X): would not be flashed: no supported flash chip found",
                          static_cast<unsigned>(*GetParam().chip_id), static_cast<unsigned>(array),
                          static_cast<unsigned>(array));
            return text;
        }
        char id[16];
        std::snprintf(id, sizeof id, "0x%04X", static_cast<unsigned>(chip_->id));
        return std::string(chip_->name) + " (" + id + "): would be flashed";
    }

    const ChipModel* chip_ = nullptr;
    std::unique_ptr<SimSandbox> sim_;
    std::vector<std::uint8_t> before_;
    std::vector<std::uint8_t> image_;
    std::string image_path_;
};

// The requests: the sweep of every row, the two reads at 0 and the wait,
// then the sweep again (up to the chip's row when it answers) and, for a
// chip found, the update. A flash is too long to trace whole: the traced
// run is cut well into the update, past every read the wait can make.
TEST_P(BusyAtStart, SendsTheSweepTheWaitAndTheSweepAgain) {
    const BusyCase& c = GetParam();
    RomScript sweep;
    kvxtest::expect_identification(sweep, catalogue_rows());
    const std::size_t swept = sweep.accesses().size();
    const std::vector<RomAccess> update = identified_update();
    const std::size_t cut =
        CONTROLLER_QUERIES + swept + (c.erase_busy_reads + 4) + update.size() / 64;
    sim_->set_events({{{"request", cut}, {"signal", "SIGKILL"}}});

    const kvxtest::RunResult r = sim_->run_tool({image_path_});
    const std::vector<SentRequest> sent = sent_requests(sim_->trace());

    if (!sweeps_twice(c.outcome)) {
        EXPECT_EQ(r.exit_status, 128 + SIGKILL);
        ASSERT_LE(sent.size(), update.size());
        const std::vector<RomAccess> begun(update.begin(),
                                           update.begin() + static_cast<long>(sent.size()));
        EXPECT_TRUE(kvxtest::same_requests(begun, accesses_of(sent, 0, sent.size())));
        return;
    }
    EXPECT_TRUE(kvxtest::same_requests(sweep.accesses(), accesses_of(sent, 0, swept)));
    // The second sweep begins with a write: the reads at 0 before it are
    // the two of the busy check and the wait's.
    const std::vector<std::uint8_t> reads = reads_at_zero(sent, swept);
    if (waits(c.outcome)) {
        EXPECT_TRUE(waited_for_the_toggle_bit(reads));
    } else {
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ((reads[0] ^ reads[1]) & TOGGLE_BIT, 0);
    }
    const std::size_t after = swept + reads.size();
    if (found()) {
        EXPECT_EQ(r.exit_status, 128 + SIGKILL);
        ASSERT_GT(sent.size(), after + update.size() / 128) << "the update did not go on";
        const std::vector<RomAccess> begun(update.begin(),
                                           update.begin() + static_cast<long>(sent.size() - after));
        EXPECT_TRUE(kvxtest::same_requests(begun, accesses_of(sent, after, sent.size())));
    } else {
        EXPECT_EQ(r.exit_status, TOOL_FAILED);
        EXPECT_TRUE(
            kvxtest::same_requests(sweep.accesses(), accesses_of(sent, after, sent.size())));
    }
}

// --check takes the same steps, up to the update's first write (the
// protection check of an AMD-command chip included): the message and the
// wait for a busy chip, the second sweep, and the verdict a flash would
// earn; the chip is never called unknown while it is busy.
TEST_P(BusyAtStart, CheckTakesTheUpdatesSteps) {
    const BusyCase& c = GetParam();

    const kvxtest::RunResult r = sim_->run_tool({"--check", image_path_});

    EXPECT_EQ(r.exit_status, found() ? 0 : TOOL_FAILED);
    EXPECT_EQ(r.err, kvxtest::BANNER + (waits(c.outcome) ? BUSY : "") +
                         "Controller 0: PCI 1D0F:4A21, " + checked_chip() + "\n");
    const std::vector<SentRequest> sent = sent_requests(sim_->trace());
    RomScript expected;
    std::size_t first_sweep = 0;
    if (sweeps_twice(c.outcome)) {
        kvxtest::expect_identification(expected, catalogue_rows());
        first_sweep = expected.accesses().size();
        const std::size_t reads = reads_at_zero(sent, first_sweep).size();
        EXPECT_EQ(reads == 2, !waits(c.outcome)) << reads << " reads at 0";
        expected.reads(0, static_cast<std::uint32_t>(reads));
    }
    kvxtest::expect_identification(
        expected, found() ? kvxtest::model_row(chip_->name) + 1 : catalogue_rows());
    if (found() && chip_->family == ProgramFamily::AmdByte) {
        kvxtest::expect_protection_check(expected, 4);
    }
    EXPECT_TRUE(kvxtest::same_requests(expected.accesses(), accesses_of(sent, 0, sent.size())));
    std::vector<std::uint8_t> rom = before_;
    if (c.busy_at_start) {
        std::fill(rom.begin(), rom.end(), 0xFF);
    }
    EXPECT_EQ(sim_->rom(), rom);
}

// Standard error, exit status and the ROM of the whole run.
TEST_P(BusyAtStart, EndsAsTheChipAllows) {
    const BusyCase& c = GetParam();
    sim_->set_tracing(false);

    const kvxtest::RunResult r = sim_->run_tool({image_path_});

    const std::string start =
        kvxtest::BANNER + kvxtest::console_loaded(kvxtest::PCI_ID) + (waits(c.outcome) ? BUSY : "");
    // The erase under way at start ends with the chip blank.
    std::vector<std::uint8_t> rom = before_;
    if (c.busy_at_start) {
        std::fill(rom.begin(), rom.end(), 0xFF);
    }
    if (found()) {
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, start + chip_lines(*chip_) + kvxtest::console_programmed(!erases(*chip_)));
        std::copy(image_.begin(), image_.end(), rom.begin());
    } else {
        EXPECT_EQ(r.exit_status, TOOL_FAILED);
        EXPECT_EQ(r.err, start + NOT_FOUND + FAILED);
    }
    EXPECT_EQ(sim_->rom(), rom);
}

INSTANTIATE_TEST_SUITE_P(Counted, BusyAtStart, testing::ValuesIn(CASES),
                         kvxtest::case_name<&BusyCase::name>);

// --- the chips' own time -----------------------------------------------------

class BusyAtStartTimed : public testing::Test {
protected:
    SimSandbox& start(const char* chip, const nlohmann::json& busy) {
        sim_ = std::make_unique<SimSandbox>(nlohmann::json{
            {"timing", "datasheet"}, {"controllers", {{{"chip", chip}, {"busy_at_start", busy}}}}});
        sim_->set_tracing(false);
        before_ = kvxtest::old_rom(sim_->rom().size());
        sim_->set_rom(before_);
        return *sim_;
    }

    std::unique_ptr<SimSandbox> sim_;
    std::vector<std::uint8_t> before_;
};

// The datasheet's erase of one second is 200000 status reads of 5 us,
// twice the wait's count of reads: it is waited out all the same, and the
// chip is then flashed.
TEST_F(BusyAtStartTimed, DatasheetEraseIsWaitedOut) {
    const ChipModel& chip = *kvxsim::find_chip("AMD29F010");
    SimSandbox& sim = start("AMD29F010", true);
    const std::vector<std::uint8_t> image = kvxtest::sample_rom();

    const kvxtest::RunResult r = sim.run_tool({sim.write_file("new.rom", image)});

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, kvxtest::BANNER + kvxtest::console_loaded(kvxtest::PCI_ID) + BUSY +
                         chip_lines(chip) + kvxtest::console_programmed(false));
    std::vector<std::uint8_t> flashed(before_.size(), 0xFF);
    std::copy(image.begin(), image.end(), flashed.begin());
    EXPECT_EQ(sim.rom(), flashed);
}

// An erase that never ends is given up once the wait has made its reads
// and two minutes have passed, at the first read after both: not found,
// nothing written but the ID probes' cycles, no second sweep, the chip as
// it was. Two minutes of reads are 24 million requests; a stall of the
// machine inside the wait (an event moving the simulated clock on) makes
// the same bounds cheap, and shows each of them on its own: the time when
// the reads are made first, the reads when the time is up first.
struct EndlessCase {
    const char* name;
    std::uint32_t stall_us;  // at the fourth read at 0, inside the wait; 0: none
};

void PrintTo(const EndlessCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr EndlessCase ENDLESS[] = {
    {"WholeTwoMinutesOfReads", 0},
    {"StalledNearlyTwoMinutes", 119'000'000},
    {"StalledPastTwoMinutes", 125'000'000},
};

class EndlessErase : public BusyAtStartTimed, public testing::WithParamInterface<EndlessCase> {};

TEST_P(EndlessErase, IsGivenUpAfterTheWaitsBound) {
    const EndlessCase& c = GetParam();
    if (c.stall_us == 0 && kvxtest::sweep_stride() > 1) {
        GTEST_SKIP() << "KVX_SWEEP_STRIDE: the stalled cases show the same bounds";
    }
    SimSandbox& sim = start("SST 39SF010A", "forever");
    RomScript sweep;
    kvxtest::expect_identification(sweep, catalogue_rows());
    const auto& probes = sweep.accesses();
    if (c.stall_us != 0) {
        sim.set_events(
            {{{"request", CONTROLLER_QUERIES + probes.size() + 4}, {"stall_us", c.stall_us}}});
    }

    const kvxtest::RunResult r = sim.run_tool({sim.write_file("new.rom", kvxtest::sample_rom())});

    EXPECT_EQ(r.exit_status, TOOL_FAILED);
    EXPECT_EQ(r.err, kvxtest::BANNER + kvxtest::console_loaded(kvxtest::PCI_ID) + BUSY + NOT_FOUND +
                         FAILED);
    EXPECT_EQ(sim.rom(), before_);
    const std::optional<kvxsim::RunSummary> s = sim.summary();
    ASSERT_TRUE(s.has_value());
    const auto writes = static_cast<std::uint64_t>(
        std::count_if(probes.begin(), probes.end(), [](const RomAccess& a) { return a.write; }));
    EXPECT_EQ(s->rom_writes, writes);
    // Every read after the sweep's last write is at 0: the two first and
    // the wait's.
    EXPECT_EQ(s->rom_reads, catalogue_rows() + s->reads_since_write);
    EXPECT_GE(s->reads_since_write, WAIT_READS);
    const std::uint64_t waited_ns = s->elapsed_ns - s->last_write_ns;
    EXPECT_GE(waited_ns, WAIT_NS);
    if (std::uint64_t{c.stall_us} * 1000 < WAIT_NS) {
        EXPECT_LE(waited_ns, WAIT_NS + 1'000'000) << "waited on after the time was up";
    } else {
        // The two first reads, the wait's reads and perhaps one more.
        EXPECT_LE(s->reads_since_write, WAIT_READS + 3) << "read on after the reads were made";
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, EndlessErase, testing::ValuesIn(ENDLESS),
                         kvxtest::case_name<&EndlessCase::name>);

// --check waits as long, and then says the chip is busy, not unknown: the
// sweep, the wait (the stall ends its time at once), no second sweep.
TEST_F(BusyAtStartTimed, CheckCallsAChipThatNeverFinishesBusy) {
    SimSandbox& sim = start("SST 39SF010A", "forever");
    RomScript sweep;
    kvxtest::expect_identification(sweep, catalogue_rows());
    sim.set_events({{{"request", CONTROLLER_QUERIES + sweep.accesses().size() + 4},
                     {"stall_us", ENDLESS[2].stall_us}}});

    const kvxtest::RunResult r =
        sim.run_tool({"--check", sim.write_file("new.rom", kvxtest::sample_rom())});

    EXPECT_EQ(r.exit_status, TOOL_FAILED);
    EXPECT_EQ(r.err, kvxtest::BANNER + BUSY +
                         "Controller 0: PCI 1D0F:4A21, flash chip busy: would not be flashed: the "
                         "flash chip did not finish its erase or write\n");
    EXPECT_EQ(sim.rom(), before_);
    const std::optional<kvxsim::RunSummary> s = sim.summary();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->rom_reads, catalogue_rows() + s->reads_since_write);
    EXPECT_GE(s->reads_since_write, WAIT_READS);
    EXPECT_LE(s->reads_since_write, WAIT_READS + 3);
}

}  // namespace busy_chip
}  // namespace
