// The built kvxflash against chips that take the time their datasheets
// give (erases of up to ten seconds, page writes of up to 20 ms), on the
// simulator's clock: every request takes 5 us of simulated time, as one
// through a kernel driver does, and the tool's own clock and pauses follow
// that clock. What would take minutes on hardware runs in the CPU time of
// its requests, the same way every time. These runs are far too long to
// trace; the simulator's summary gives their figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "chip_model_print.h"
#include "sim/machine/sim_driver.h"
#include "sim/model/chip_models.h"
#include "support/console_text.h"
#include "support/flash_sequences.h"
#include "support/sim_fixture.h"
#include "support/sweep_stride.h"
#include "support/test_name.h"
#include "support/trace_outline.h"

namespace {

using kvxsim::ChipModel;
using kvxsim::ProgramFamily;
using kvxsim::RunSummary;
using kvxtest::SimSandbox;

constexpr std::uint64_t NS_PER_US = 1'000;
constexpr std::uint64_t NS_PER_SECOND = 1'000'000'000;
constexpr std::uint64_t REQUEST_NS = kvxsim::SimDriver::REAL_REQUEST_NS;
// The tool gives up on an erase only after this many status reads and this
// long since the erase command.
constexpr std::uint64_t ERASE_POLL_READS = 100'000;  // and any other poll's
constexpr std::uint64_t ERASE_GIVE_UP_NS = 120 * NS_PER_SECOND;
constexpr int TOOL_FAILED = 255;

bool erases(const ChipModel& chip) {
    return chip.family != ProgramFamily::Page;
}

// Standard error up to the chip's name.
std::string identified(const ChipModel& chip) {
    char id[32];
    std::snprintf(id, sizeof id, "Flash Id: 0x%04X\n", static_cast<unsigned>(chip.id));
    return kvxtest::BANNER + kvxtest::console_loaded(kvxtest::PCI_ID) + id +
           "EPROM Vendor: " + std::string(chip.name) + "\n";
}

// The whole of standard error for a flash that passes: no retry, no pause.
std::string passed(const ChipModel& chip) {
    return kvxtest::BANNER + kvxtest::console_flashed(std::string(chip.name), chip.id,
                                                      !erases(chip), kvxtest::PCI_ID);
}

// The least simulated time the chip's datasheet allows for programming
// the image: every page write (and the opening one-byte write), or the
// chip erase and every byte program.
std::uint64_t datasheet_minimum_ns(const ChipModel& chip, std::uint64_t erase_us) {
    if (!erases(chip)) {
        const std::uint64_t writes = kvxtest::IMAGE_SIZE / chip.page_size + 1;
        return writes * chip.page_write_us * NS_PER_US;
    }
    return (erase_us + std::uint64_t{kvxtest::IMAGE_SIZE} * chip.program_us) * NS_PER_US;
}

class DatasheetTiming : public testing::Test {
protected:
    // One controller with `controller`'s settings, its ROM holding an
    // older BIOS, under datasheet timing, untraced.
    SimSandbox& start(const nlohmann::json& controller,
                      const nlohmann::json& faults = nlohmann::json::array()) {
        sim_ = std::make_unique<SimSandbox>(nlohmann::json{
            {"timing", "datasheet"}, {"controllers", {controller}}, {"faults", faults}});
        sim_->set_tracing(false);
        before_ = kvxtest::old_rom(sim_->rom().size());
        sim_->set_rom(before_);
        return *sim_;
    }

    // Runs the tool with the sample image (whose bytes already sum to 0,
    // so it is programmed as it is).
    kvxtest::RunResult flash() {
        image_ = kvxtest::sample_rom();
        return sim_->run_tool({sim_->write_file("new.rom", image_)});
    }

    // An erase clears what lies beyond the image, a page write keeps it.
    std::vector<std::uint8_t> flashed_rom(const ChipModel& chip) const {
        std::vector<std::uint8_t> rom = before_;
        if (erases(chip))
            std::fill(rom.begin(), rom.end(), 0xFF);
        std::copy(image_.begin(), image_.end(), rom.begin());
        return rom;
    }

    // The run's figures; every request answered, and under datasheet
    // timing (a run that fell back to counted timing proves nothing).
    RunSummary figures() const {
        const std::optional<RunSummary> summary = sim_->summary();
        if (!summary) {
            ADD_FAILURE() << "the run left no summary";
            return {};
        }
        EXPECT_EQ(summary->timing, kvxsim::Timing::Datasheet);
        EXPECT_EQ(summary->failed, 0u);
        return *summary;
    }

    std::unique_ptr<SimSandbox> sim_;
    std::vector<std::uint8_t> before_;
    std::vector<std::uint8_t> image_;
};

// --- every chip ------------------------------------------------------------

class EveryCatalogueChip : public DatasheetTiming, public testing::WithParamInterface<ChipModel> {};

// The image goes in at the first attempt on each chip, however long its
// erase or page write takes, and the run takes at least the time the
// datasheet asks for.
TEST_P(EveryCatalogueChip, FlashesTheImageWithoutARetry) {
    const ChipModel& chip = GetParam();
    start({{"chip", chip.name}});

    const kvxtest::RunResult r = flash();

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, passed(chip));
    EXPECT_EQ(sim_->rom(), flashed_rom(chip));
    EXPECT_GE(figures().elapsed_ns, datasheet_minimum_ns(chip, chip.chip_erase_us));
}

INSTANTIATE_TEST_SUITE_P(Catalogue, EveryCatalogueChip, kvxtest::every_chip_model(),
                         kvxtest::chip_case_name);

// --- long and endless erases -----------------------------------------------

class LongChipErase : public DatasheetTiming, public testing::WithParamInterface<const char*> {};

// Eleven seconds of erase are 2.2 million status reads, twenty times the
// read count the tool's erase poll once ended at.
TEST_P(LongChipErase, ElevenSecondsOfEraseEndInAFlashedChip) {
    const ChipModel& chip = *kvxsim::find_chip(GetParam());
    constexpr std::uint64_t ERASE_US = 11'000'000;
    start({{"chip", chip.name}, {"chip_erase_us", ERASE_US}});

    const kvxtest::RunResult r = flash();

    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, passed(chip));
    EXPECT_EQ(sim_->rom(), flashed_rom(chip));
    EXPECT_GE(figures().elapsed_ns, datasheet_minimum_ns(chip, ERASE_US));
}

INSTANTIATE_TEST_SUITE_P(Methods, LongChipErase, testing::Values("ATMEL AT49F010", "AMD29F040"),
                         kvxtest::chip_name_case);

// A chip whose erase never ends is given up only once the tool has made its
// 100000 status reads and two minutes have passed since the erase command,
// at the first read after that: about 24 million reads of 5 us. Nothing is
// programmed; the chip keeps what it had.
TEST_F(DatasheetTiming, HungEraseFailsOnlyAfterTwoMinutes) {
    const ChipModel& chip = *kvxsim::find_chip("SST 39SF010A");
    start({{"chip", chip.name}}, {{{"type", "erase_hang"}, {"controller", 0}}});

    const kvxtest::RunResult r = flash();

    EXPECT_EQ(r.exit_status, TOOL_FAILED);
    EXPECT_EQ(r.err, identified(chip) + "Erasing....\nFailed to erasing\nfailed to flash BIOS\n");
    EXPECT_EQ(sim_->rom(), before_);
    const RunSummary s = figures();
    // The erase command's last cycle is the last write; every read after it
    // is the erase poll.
    const std::uint64_t polled_ns = s.elapsed_ns - s.last_write_ns;
    EXPECT_GE(s.reads_since_write, ERASE_POLL_READS);
    EXPECT_GE(polled_ns, ERASE_GIVE_UP_NS);
    EXPECT_LE(polled_ns, ERASE_GIVE_UP_NS + 2 * REQUEST_NS) << "polled on after the time was up";
}

// --- stalls ----------------------------------------------------------------
//
// Every machine holds a process up now and then for longer than a page-write
// chip's byte-load window (100 to 200 us): the chip then writes the part of
// the page it has, as on hardware, and ignores the rest while it is busy.
// These runs stall the tool at exact requests on the simulated clock.

nlohmann::json stall_at(std::uint64_t request, std::uint32_t stall_us) {
    return {{"request", request}, {"stall_us", stall_us}};
}

// Standard error split into the retry lines, in order, and the rest.
struct Retries {
    std::vector<std::string> lines;
    std::string rest;
};

// A retry line is "Update " and the attempt's digits before the suffix;
// the banner's "Update Utility" is not one.
Retries split_retries(const std::string& err) {
    const std::string_view prefix = kvxtest::RETRY_PREFIX;
    const std::string_view suffix = kvxtest::RETRY_SUFFIX;
    Retries r;
    std::size_t from = 0;
    for (std::size_t end = err.find(suffix); end != std::string::npos;
         end = err.find(suffix, end + 1)) {
        std::size_t digits = end;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(err[digits - 1])) != 0)
            --digits;
        if (digits == end || digits < prefix.size() + from ||
            err.compare(digits - prefix.size(), prefix.size(), prefix) != 0)
            continue;
        const std::size_t start = digits - prefix.size();
        r.rest += err.substr(from, start - from);
        r.lines.push_back(err.substr(start, end + suffix.size() - start));
        from = end + suffix.size();
    }
    r.rest += err.substr(from);
    return r;
}

// A retry belongs to the programming phase, before verification begins.
bool retries_while_programming(const std::string& err) {
    const std::size_t programming = err.find("Flashing ....\n");
    const std::size_t verifying = err.find("Verifing ....\n");
    for (std::size_t at = err.find(kvxtest::RETRY_SUFFIX); at != std::string::npos;
         at = err.find(kvxtest::RETRY_SUFFIX, at + 1)) {
        if (programming == std::string::npos || at < programming || at > verifying)
            return false;
    }
    return true;
}

// The number of the `nth` (1-based) request writing `value` to `address`.
std::uint64_t nth_write(const kvxsim::Trace& trace, std::uint32_t address, std::uint8_t value,
                        int nth) {
    for (const kvxsim::TraceRecord& r : trace.requests) {
        if (r.rom_io && r.write && r.address == address && r.data.size() == 1 &&
            r.data[0] == value && --nth == 0)
            return r.index;
    }
    ADD_FAILURE() << "no such write at 0x" << std::hex << address;
    return 0;
}

enum class StallAt {
    MidPageLastBitClear,  // inside a page load whose last byte has bit 7 clear
    MidPageLastBitSet,    // the same, the last byte with bit 7 set
    BeforeFirstDataByte,  // between the A0 command cycle and the page's data
    LongerThanTheWrite,   // inside a page load, for longer than the page write
    DuringTheRetry,       // inside a split page, and again inside its retry
    OpeningLoad,          // inside the one-byte load that opens programming
};

struct StallCase {
    const char* label;
    const char* chip;
    StallAt at;
    std::vector<std::string> retries;  // expected retry lines
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.chip << ", " << c.label;
}

class PageStall : public DatasheetTiming, public testing::WithParamInterface<StallCase> {
protected:
    // The run's first requests with `events`, up to well past the page at
    // `addr` (the tool is killed there): the trace shows where each byte went.
    kvxsim::Trace beginning(nlohmann::json events, std::uint32_t addr) {
        const ChipModel& chip = *kvxsim::find_chip(GetParam().chip);
        const std::uint64_t pages = (kvxtest::IMAGE_SIZE - addr) / chip.page_size + 1;
        // A page costs its load, its read-back and the polls of its write,
        // one status read per request time while the write lasts.
        const std::uint64_t polls = chip.page_write_us * NS_PER_US / REQUEST_NS;
        const std::uint64_t per_page = 2 * (polls + 2 * std::uint64_t{chip.page_size} + 10);
        events.push_back({{"request", 20'000 + pages * per_page}, {"signal", "KILL"}});
        sim_->set_events(events);
        sim_->set_tracing(true);
        sim_->run_tool({image_path_});
        kvxsim::Trace trace = sim_->trace();
        sim_->set_tracing(false);
        sim_->set_rom(before_);
        return trace;
    }

    // A page near the top whose last byte's bit 7 is `bit7`, and a byte
    // in its middle to stall before; the byte loaded last before the stall
    // has bit 7 clear, so that DQ7 during the partial write reads 1.
    std::pair<std::uint32_t, std::uint32_t> split_point(std::uint32_t page, bool bit7) const {
        for (std::uint32_t top = kvxtest::IMAGE_SIZE; top >= page; top -= page) {
            const std::uint32_t addr = top - page;
            if (((image_[top - 1] & 0x80) != 0) != bit7)
                continue;
            for (std::uint32_t k = page / 4; k < 3 * page / 4; ++k) {
                if ((image_[addr + k - 1] & 0x80) == 0)
                    return {addr, addr + k};
            }
        }
        ADD_FAILURE() << "the sample image has no such page";
        return {0, 0};
    }

    nlohmann::json plan(const ChipModel& chip, StallAt at) {
        constexpr std::uint32_t SPLIT_US = 1'000;  // past every byte-load window
        const std::uint32_t page = chip.page_size;
        const auto [addr, split] = split_point(page, at != StallAt::MidPageLastBitClear);
        const kvxsim::Trace plain = beginning(nlohmann::json::array(), addr);
        switch (at) {
        case StallAt::MidPageLastBitClear:
        case StallAt::MidPageLastBitSet:
            return {stall_at(nth_write(plain, split, image_[split], 1), SPLIT_US)};
        case StallAt::BeforeFirstDataByte:
            return {stall_at(nth_write(plain, addr, image_[addr], 1), SPLIT_US)};
        case StallAt::LongerThanTheWrite:
            return {stall_at(nth_write(plain, split, image_[split], 1), 3 * chip.page_write_us)};
        case StallAt::DuringTheRetry: {
            nlohmann::json events = {stall_at(nth_write(plain, split, image_[split], 1), SPLIT_US)};
            const kvxsim::Trace split_once = beginning(events, addr);
            const std::uint32_t again = addr + page / 8 + 1;
            events.push_back(stall_at(nth_write(split_once, again, image_[again], 2), SPLIT_US));
            return events;
        }
        case StallAt::OpeningLoad:
            return {stall_at(nth_write(plain, 0, 0xFF, 1), SPLIT_US)};
        }
        return nlohmann::json::array();
    }

    void SetUp() override {
        const ChipModel& chip = *kvxsim::find_chip(GetParam().chip);
        start({{"chip", chip.name}});
        image_ = kvxtest::sample_rom();
        image_path_ = sim_->write_file("new.rom", image_);
    }

    std::string image_path_;
};

// Whatever the stall splits, the page is written again on a ready chip and
// the run ends with the image in the ROM; a stall that splits nothing
// changes nothing but the time.
TEST_P(PageStall, EndsWithTheImageInTheRom) {
    const StallCase& c = GetParam();
    const ChipModel& chip = *kvxsim::find_chip(c.chip);
    sim_->set_events(plan(chip, c.at));

    const kvxtest::RunResult r = sim_->run_tool({image_path_});

    EXPECT_EQ(r.exit_status, 0);
    const Retries retries = split_retries(r.err);
    EXPECT_EQ(retries.rest, passed(chip));
    EXPECT_EQ(retries.lines, c.retries);
    EXPECT_TRUE(retries_while_programming(r.err)) << r.err;
    EXPECT_EQ(sim_->rom(), flashed_rom(chip));
}

std::vector<StallCase> stall_cases() {
    const std::vector<std::string> none;
    const std::vector<std::string> once = {kvxtest::console_retry(0)};
    const std::vector<std::string> twice = {kvxtest::console_retry(0), kvxtest::console_retry(1)};
    std::vector<StallCase> cases;
    for (const char* chip : {"SST 29EE010", "ATMEL AT29C040A", "ATMEL AT29C040"}) {
        cases.push_back({"MidPageLastBitClear", chip, StallAt::MidPageLastBitClear, once});
        cases.push_back({"MidPageLastBitSet", chip, StallAt::MidPageLastBitSet, once});
        cases.push_back({"BeforeFirstDataByte", chip, StallAt::BeforeFirstDataByte, none});
        cases.push_back({"LongerThanTheWrite", chip, StallAt::LongerThanTheWrite, once});
        cases.push_back({"DuringTheRetry", chip, StallAt::DuringTheRetry, twice});
        cases.push_back({"OpeningLoad", chip, StallAt::OpeningLoad, none});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(PageSizes, PageStall, testing::ValuesIn(stall_cases()),
                         [](const testing::TestParamInfo<StallCase>& info) {
                             const ChipModel& chip = *kvxsim::find_chip(info.param.chip);
                             return "Page" + std::to_string(chip.page_size) + "_" +
                                    info.param.label;
                         });

// --- a whole flash with stalls throughout -----------------------------------

// Under emulation or the sanitizers KVX_SWEEP_STRIDE keeps every Nth chip
// of the sweeps.
bool kept_by_stride(std::size_t position) {
    return position % kvxtest::sweep_stride() == 0;
}

// A 300 us stall every thousand requests or so, over more requests than
// any of these flashes sends. The gaps vary (500 to 1499 requests, the same
// every run): a stall at a fixed period can lock onto the retries of a
// page, since a retry starts a fixed time after the split, and hit every
// attempt at the same byte; a machine's stalls keep no such step.
nlohmann::json stalls_throughout() {
    constexpr std::uint64_t UNTIL = 2'000'000;
    nlohmann::json events = nlohmann::json::array();
    std::uint32_t seed = 2026;
    for (std::uint64_t request = 1000; request < UNTIL;) {
        events.push_back(stall_at(request, 300));
        seed = seed * 1'103'515'245U + 12'345U;
        request += 500 + (seed >> 16) % 1000;
    }
    return events;
}

class StalledFlash : public DatasheetTiming, public testing::WithParamInterface<ChipModel> {
protected:
    bool skipped() const { return !kept_by_stride(kvxtest::model_row(GetParam().name)); }
};

// Page-write chips: stalls split pages all through the run, and every
// split page is written again until it reads back right.
TEST_P(StalledFlash, EndsWithTheImageInTheRom) {
    const ChipModel& chip = GetParam();
    if (skipped())
        GTEST_SKIP() << "KVX_SWEEP_STRIDE leaves this chip out";
    start({{"chip", chip.name}});
    sim_->set_events(stalls_throughout());

    const kvxtest::RunResult r = flash();

    EXPECT_EQ(r.exit_status, 0);
    const Retries retries = split_retries(r.err);
    EXPECT_EQ(retries.rest, passed(chip));
    EXPECT_TRUE(retries_while_programming(r.err)) << r.err;
    EXPECT_EQ(sim_->rom(), flashed_rom(chip));
    if (erases(chip)) {
        // Byte programs cannot be split: a stall only shortens a poll.
        EXPECT_TRUE(retries.lines.empty());
    } else {
        EXPECT_FALSE(retries.lines.empty()) << "no stall split a page: the sweep proves nothing";
    }
}

INSTANTIATE_TEST_SUITE_P(Catalogue, StalledFlash, kvxtest::every_chip_model(),
                         kvxtest::chip_case_name);

// The request stream of a run without its repeated status reads: a stall
// on the simulated clock shortens a poll (the chip has had the time), and
// changes nothing else.
std::vector<std::string> without_repeated_reads(const kvxsim::Trace& trace) {
    return kvxtest::outline(trace, kvxtest::RomTraffic::PollsOnce);
}

constexpr const char* DIALECTS[] = {"SST 39SF010A", "AMD29F010"};

class StalledBytePrograms : public DatasheetTiming,
                            public testing::WithParamInterface<const char*> {};

// One chip of each byte-program dialect, traced: the stalls of the sweep
// leave the tool's requests as they are, but for shorter polls.
TEST_P(StalledBytePrograms, SendTheRequestsOfAnUnstalledRun) {
    const ChipModel& chip = *kvxsim::find_chip(GetParam());
    if (!kept_by_stride(GetParam() == DIALECTS[0] ? 0 : 1))
        GTEST_SKIP() << "KVX_SWEEP_STRIDE leaves this dialect out";
    start({{"chip", chip.name}});
    sim_->set_tracing(true);
    const kvxtest::RunResult plain = flash();
    const std::vector<std::string> unstalled = without_repeated_reads(sim_->trace());
    sim_->set_rom(before_);
    sim_->set_events(stalls_throughout());

    const kvxtest::RunResult r = flash();

    EXPECT_EQ(plain.err, passed(chip));
    EXPECT_EQ(r.err, passed(chip));
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(sim_->rom(), flashed_rom(chip));
    EXPECT_TRUE(without_repeated_reads(sim_->trace()) == unstalled)
        << "the stalled run sent other requests";
}

INSTANTIATE_TEST_SUITE_P(Dialects, StalledBytePrograms, testing::ValuesIn(DIALECTS),
                         kvxtest::chip_name_case);

// --- a page write that never ends --------------------------------------------

class HungPageWrite : public DatasheetTiming, public testing::WithParamInterface<const char*> {};

// A chip that stays busy after a page load is not a stall: the poll at the
// page's last byte runs out, the chip never stops toggling, and the page
// fails at its first byte with no retry, after exactly those reads.
TEST_P(HungPageWrite, FailsAtThePageAfterThePollAndTheToggleWait) {
    const ChipModel& chip = *kvxsim::find_chip(GetParam());
    const std::uint32_t page = kvxtest::IMAGE_SIZE - chip.page_size;
    start({{"chip", chip.name}}, {{{"type", "stuck_bit"}, {"address", page + 3}}});

    const kvxtest::RunResult r = flash();

    char failed[48];
    std::snprintf(failed, sizeof failed, "Failed at offset 0x%x\n", page);
    EXPECT_EQ(r.exit_status, TOOL_FAILED);
    EXPECT_EQ(r.err, identified(chip) + "Flashing ....\n\n" + kvxtest::RULER + failed +
                         "failed to flash BIOS\n");
    // The poll's reads and the toggle wait's, after the page's last byte.
    EXPECT_EQ(figures().reads_since_write, 2 * ERASE_POLL_READS);
}

INSTANTIATE_TEST_SUITE_P(PageSizes, HungPageWrite,
                         testing::Values("SST 29EE010", "ATMEL AT29C040A", "ATMEL AT29C040"),
                         kvxtest::chip_name_case);

}  // namespace
