// A power cut at any point of an update, then the update run again: the
// built kvxflash killed with SIGKILL at an exact request (the simulated
// chip's state dies with the process, as a chip's does with the power; the
// ROM file keeps every byte written until then), then a plain run on the
// same machine, which must flash and verify the image as on a fresh chip.
// The cut points are placed by the request counts of each phase of a
// whole run (identification, protection check, erase, the opening page
// write, programming), built from the chips' command sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/model/chip_models.h"
#include "support/console_text.h"
#include "support/flash_sequences.h"
#include "support/sim_fixture.h"
#include "support/sweep_stride.h"
#include "support/test_name.h"

namespace {
namespace power_cut {

using kvxsim::ChipModel;
using kvxsim::ProgramFamily;
using kvxtest::RomAccess;
using kvxtest::RomScript;
using kvxtest::SimSandbox;

constexpr std::uint32_t PROGRAM_BUSY_READS = 1;
constexpr std::uint32_t ERASE_BUSY_READS = 3;
// VERSION, COUNT, INFO 0 and PCI_ID 0 come before the first ROM request.
constexpr unsigned CONTROLLER_QUERIES = 4;
constexpr int KILLED = 128 + SIGKILL;
// A killed run's requests are compared whole up to this many; a longer
// run is only held to its last request (reading back a trace of a few
// hundred thousand requests costs more than the run).
constexpr unsigned COMPARED_WHOLE_UP_TO = 20'000;

// Where the power goes, by phase.
enum class Cut {
    IdFirstCycle,        // the first command cycle of the first ID probe
    IdMiddle,            // half-way through the probes of the catalogue
    IdOwnRead,           // the chip's own ID read: the chip is in its ID mode
    Autoselect,          // the first protection flag read, in autoselect
    EraseHalfSent,       // three of the six cycles of the chip erase
    Erasing,             // the erase's last cycle: the chip is erasing
    EraseDone,           // the erase poll's last read: the chip is blank
    OpeningLoad,         // the one-byte page write at 0, loaded, not yet written
    OpeningWritten,      // its poll's last read: the first page is blank
    FirstProgramCycle,   // the first cycle of the first byte or page
    TopWriteUnderway,    // the top byte being programmed, or the top page half loaded
    MidProgramming,      // half of the programming phase's requests sent
    LastProgramRequest,  // the last request before verification
};

const char* cut_name(Cut cut) {
    switch (cut) {
    case Cut::IdFirstCycle:
        return "IdFirstCycle";
    case Cut::IdMiddle:
        return "IdMiddle";
    case Cut::IdOwnRead:
        return "IdOwnRead";
    case Cut::Autoselect:
        return "Autoselect";
    case Cut::EraseHalfSent:
        return "EraseHalfSent";
    case Cut::Erasing:
        return "Erasing";
    case Cut::EraseDone:
        return "EraseDone";
    case Cut::OpeningLoad:
        return "OpeningLoad";
    case Cut::OpeningWritten:
        return "OpeningWritten";
    case Cut::FirstProgramCycle:
        return "FirstProgramCycle";
    case Cut::TopWriteUnderway:
        return "TopWriteUnderway";
    case Cut::MidProgramming:
        return "MidProgramming";
    case Cut::LastProgramRequest:
        return "LastProgramRequest";
    }
    return "?";
}

// One chip of each programming method, late in the catalogue where there
// is a choice, so that identification has many probes to cut into.
constexpr const char* CHIPS[] = {"SST 29EE010", "ATMEL AT29C040A", "ATMEL AT29C040", "SST 39SF010A",
                                 "AMD29F010"};

struct CutCase {
    const char* chip;
    Cut cut;
    std::size_t position;  // in the whole table, for KVX_SWEEP_STRIDE
};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.chip << ", " << cut_name(c.cut);
}

bool erases(const ChipModel& chip) {
    return chip.family != ProgramFamily::Page;
}

std::vector<Cut> cuts_of(const ChipModel& chip) {
    std::vector<Cut> cuts{Cut::IdFirstCycle, Cut::IdMiddle, Cut::IdOwnRead};
    if (chip.family == ProgramFamily::AmdByte) {
        cuts.push_back(Cut::Autoselect);
    }
    if (erases(chip)) {
        cuts.insert(cuts.end(), {Cut::EraseHalfSent, Cut::Erasing, Cut::EraseDone});
    } else {
        cuts.insert(cuts.end(), {Cut::OpeningLoad, Cut::OpeningWritten});
    }
    cuts.insert(cuts.end(), {Cut::FirstProgramCycle, Cut::TopWriteUnderway, Cut::MidProgramming,
                             Cut::LastProgramRequest});
    return cuts;
}

std::vector<CutCase> all_cuts() {
    std::vector<CutCase> cases;
    for (const char* name : CHIPS) {
        for (const Cut cut : cuts_of(*kvxsim::find_chip(name))) {
            cases.push_back({name, cut, cases.size()});
        }
    }
    return cases;
}

// The ROM requests of a whole update of `image`, with where each phase
// ends (counts of requests from the first ROM request).
struct Phases {
    std::vector<RomAccess> requests;
    std::size_t identification = 0;  // through the last ID probe
    std::size_t own_read = 0;        // through the chip's own ID read
    std::size_t protection = 0;      // through the protection check's reset
    std::size_t opening = 0;         // through the erase, or the opening page write
    std::size_t programming = 0;     // through the last byte or page
};

Phases phases_of(const ChipModel& chip, const std::vector<std::uint8_t>& image) {
    Phases p;
    RomScript script;
    kvxtest::expect_identification(script, kvxtest::model_row(chip.name) + 1);
    const auto& sent = script.accesses();
    p.identification = sent.size();
    p.own_read = static_cast<std::size_t>(
        std::find_if(sent.rbegin(), sent.rend(), [](const RomAccess& a) { return !a.write; })
            .base() -
        sent.begin());
    p.protection = p.identification;
    switch (chip.family) {
    case ProgramFamily::Page: {
        // The paged stream with and without its opening one-byte write.
        RomScript pages;
        kvxtest::expect_paged_programming(pages, image, chip.page_size, PROGRAM_BUSY_READS, false);
        kvxtest::expect_paged_programming(script, image, chip.page_size, PROGRAM_BUSY_READS);
        p.opening = sent.size() - pages.accesses().size();
        break;
    }
    case ProgramFamily::JedecByte:
        kvxtest::expect_jedec_erase(script, ERASE_BUSY_READS);
        p.opening = sent.size();
        kvxtest::expect_byte_loop(script, image, false, PROGRAM_BUSY_READS);
        break;
    case ProgramFamily::AmdByte: {
        const std::vector<std::uint32_t> flags =
            kvxtest::protection_flags(chip.name, static_cast<std::uint32_t>(image.size()));
        kvxtest::expect_protection_check(script, static_cast<std::uint32_t>(flags.size()), flags);
        p.protection = sent.size();
        kvxtest::expect_amd_erase(script, ERASE_BUSY_READS);
        p.opening = sent.size();
        kvxtest::expect_byte_loop(script, image, true, PROGRAM_BUSY_READS);
        break;
    }
    }
    p.programming = sent.size();
    kvxtest::expect_verification(script, image.size());
    p.requests = sent;
    return p;
}

// How many ROM requests are sent when the power goes at `cut`.
std::size_t rom_requests_at(Cut cut, const ChipModel& chip, const Phases& p) {
    constexpr std::size_t COMMAND = 3;  // AA, 55 and the command byte
    switch (cut) {
    case Cut::IdFirstCycle:
        return 1;
    case Cut::IdMiddle:
        return p.identification / 2;
    case Cut::IdOwnRead:
        return p.own_read;
    case Cut::Autoselect:
        return p.identification + COMMAND + 1;
    case Cut::EraseHalfSent:
        return p.protection + COMMAND;
    case Cut::Erasing:
        return p.protection + 2 * COMMAND;
    case Cut::EraseDone:
    case Cut::OpeningWritten:
        return p.opening;
    case Cut::OpeningLoad:
        return p.identification + COMMAND + 1;
    case Cut::FirstProgramCycle:
        return p.opening + 1;
    case Cut::TopWriteUnderway:
        return p.opening + COMMAND + (erases(chip) ? 1 : chip.page_size / 2);
    case Cut::MidProgramming:
        return p.opening + (p.programming - p.opening) / 2;
    case Cut::LastProgramRequest:
        return p.programming;
    }
    return 0;
}

class PowerCut : public testing::TestWithParam<CutCase> {};

// The run killed at the cut stops exactly there; the next run flashes and
// verifies the image whatever the first left in the chip.
TEST_P(PowerCut, NextRunFlashesTheImage) {
    const CutCase& c = GetParam();
    if (c.position % kvxtest::sweep_stride() != 0) {
        GTEST_SKIP() << "KVX_SWEEP_STRIDE leaves this cut out";
    }
    const ChipModel& chip = *kvxsim::find_chip(c.chip);
    const std::vector<std::uint8_t> image = kvxtest::sample_rom();
    const Phases phases = phases_of(chip, image);
    const std::size_t sent = rom_requests_at(c.cut, chip, phases);
    ASSERT_GT(sent, 0u);
    ASSERT_LE(sent, phases.programming);
    const auto request = static_cast<unsigned>(CONTROLLER_QUERIES + sent);

    SimSandbox sim({{"controllers",
                     {{{"chip", chip.name},
                       {"program_busy_reads", PROGRAM_BUSY_READS},
                       {"erase_busy_reads", ERASE_BUSY_READS}}}},
                    {"events", {{{"request", request}, {"signal", "SIGKILL"}}}}});
    const std::vector<std::uint8_t> before = kvxtest::old_rom(sim.rom().size());
    sim.set_rom(before);
    const std::string image_path = sim.write_file("new.rom", image);

    const kvxtest::RunResult cut = sim.run_tool({image_path});

    EXPECT_EQ(cut.exit_status, KILLED);
    const std::optional<kvxsim::TraceRecord> last = sim.last_request();
    ASSERT_TRUE(last.has_value()) << "the killed run left no request";
    EXPECT_EQ(last->index, request);
    const RomAccess expected_last = phases.requests[sent - 1];
    const RomAccess sent_last{last->write, last->address, last->length,
                              last->write && !last->data.empty() ? last->data[0] : std::uint8_t{0}};
    EXPECT_EQ(kvxtest::describe(sent_last), kvxtest::describe(expected_last));
    if (request <= COMPARED_WHOLE_UP_TO) {
        const std::vector<RomAccess> prefix(phases.requests.begin(),
                                            phases.requests.begin() + static_cast<long>(sent));
        EXPECT_TRUE(kvxtest::same_requests(prefix, kvxtest::rom_accesses(sim.trace())));
    }

    sim.set_events(nlohmann::json::array());
    sim.set_tracing(false);
    const kvxtest::RunResult again = sim.run_tool({image_path});

    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(again.err,
              kvxtest::BANNER + kvxtest::console_flashed(std::string(chip.name), chip.id,
                                                         !erases(chip), kvxtest::PCI_ID));
    // An erase clears what lies beyond the image, a page write keeps it.
    std::vector<std::uint8_t> flashed = before;
    if (erases(chip)) {
        std::fill(flashed.begin(), flashed.end(), 0xFF);
    }
    std::copy(image.begin(), image.end(), flashed.begin());
    EXPECT_EQ(sim.rom(), flashed);
}

INSTANTIATE_TEST_SUITE_P(Methods, PowerCut, testing::ValuesIn(all_cuts()),
                         [](const testing::TestParamInfo<CutCase>& info) {
                             return kvxtest::test_name(info.param.chip) + "_" +
                                    cut_name(info.param.cut);
                         });

}  // namespace power_cut
}  // namespace
