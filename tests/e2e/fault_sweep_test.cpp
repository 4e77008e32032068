// The built kvxflash against a driver that fails one request, at every
// position that matters: each of the first 200 requests (driver queries,
// backup, identification, the start of programming) and a spread through
// erase, programming and verification, for each programming method and for
// a run with a backup. Whatever fails, the tool must not crash or hang, must
// say something on standard error, must exit 0 only with the image in the
// ROM and never once a read of verification has failed, and must never call
// a backup complete that is not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/sim_fixture.h"
#include "support/sweep_stride.h"

namespace {

using kvxtest::RunResult;
using kvxtest::SimSandbox;

using kvxtest::IMAGE_SIZE;
using kvxtest::PCI_ID;
constexpr std::uint32_t BACKUP_SIZE = 65536;
constexpr int EXIT_FAILURE_STATUS = 255;

// Every request of the first ones can change the course of a run.
constexpr unsigned EVERY_POSITION_UP_TO = 200;

using kvxtest::BANNER;
const std::string BACKUP_DONE = "Backup BIOS Success!";

struct SweepCase {
    const char* name;
    const char* chip;
    bool backup;
};

// A chip of each method, early in the catalogue where there is a choice, so
// that programming starts within the first 200 requests when it can.
const SweepCase CASES[] = {
    {"PageWrite", "WINBOND W29EE011/W29C011A", false},
    {"JedecByte", "SST 39SF010A", false},
    {"AmdByte", "AMD29F010", false},
    {"Backup", "WINBOND W29EE011/W29C011A", true},
};

struct SweepSlice {
    const SweepCase* sweep;
    unsigned slice;  // which share of the method's positions, from 0
};

void PrintTo(const SweepSlice& s, std::ostream* os) {
    *os << s.sweep->name << " part " << s.slice + 1;
}

using kvxtest::old_rom;

nlohmann::json scenario(const SweepCase& c, unsigned failing_request) {
    nlohmann::json json = {{"controllers",
                            {{{"chip", c.chip},
                              {"pci_id", PCI_ID},
                              {"program_busy_reads", 1},
                              {"erase_busy_reads", 3}}}}};
    if (failing_request != 0) {
        json["faults"] = {{{"type", "fail_request"}, {"request", failing_request}}};
    }
    return json;
}

struct Outcome {
    RunResult run;
    std::vector<std::uint8_t> rom_before;
    std::vector<std::uint8_t> rom_after;
    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> backup;  // empty when no file was left
    bool backup_exists = false;
    std::size_t requests = 0;  // counted only when asked for
};

// One run of the tool with request `failing_request` failing (0: none).
Outcome run_with_fault(const SweepCase& c, unsigned failing_request, bool count_requests = false) {
    SimSandbox sim(scenario(c, failing_request));
    Outcome o;
    o.rom_before = old_rom(sim.rom().size());
    sim.set_rom(o.rom_before);
    o.image = kvxtest::sample_rom(PCI_ID, IMAGE_SIZE);
    const std::string image_path = sim.write_file("new.rom", o.image);
    const std::string backup_path = sim.path("saved.rom");

    std::vector<std::string> args{image_path};
    if (c.backup) {
        args = {"-b", backup_path, image_path};
    }
    sim.set_tracing(count_requests);
    o.run = sim.run_tool(args);
    o.rom_after = sim.rom();
    o.backup_exists = std::filesystem::exists(backup_path);
    if (o.backup_exists) {
        o.backup = SimSandbox::read_file(backup_path);
    }
    if (count_requests) {
        o.requests = sim.trace().requests.size();
    }
    return o;
}

bool rom_holds_image(const Outcome& o) {
    return o.rom_after.size() >= o.image.size() &&
           std::equal(o.image.begin(), o.image.end(), o.rom_after.begin());
}

bool backup_is_complete(const Outcome& o) {
    return o.backup.size() == BACKUP_SIZE &&
           std::equal(o.backup.begin(), o.backup.end(), o.rom_before.begin());
}

// The positions of a method's sweep, and where in them verification starts.
struct SweepPlan {
    std::vector<unsigned> positions;
    unsigned verify_first = 0;  // the request that reads the first byte back
};

// The verdicts on one run; an empty list when the run behaved.
std::vector<std::string> faults_of(const SweepCase& c, unsigned position, const Outcome& o,
                                   unsigned verify_first) {
    std::vector<std::string> found;
    const RunResult& r = o.run;
    if (r.exit_status != 0 && r.exit_status != EXIT_FAILURE_STATUS) {
        found.push_back("exit status " + std::to_string(r.exit_status) + " (crash or signal)");
    }
    if (r.exit_status == 0 && !rom_holds_image(o)) {
        found.push_back("exit status 0 but the ROM does not hold the image");
    }
    // Up to the failing request the run is the fault-free one, so from
    // verify_first on the request that fails is a verification read.
    if (r.exit_status == 0 && position >= verify_first) {
        found.push_back("passed verification with a byte it could not read");
    }
    if (!r.out.empty()) {
        found.push_back("wrote to standard output");
    }
    if (r.err.rfind(BANNER, 0) != 0) {
        found.push_back("standard error does not start with the banner");
    }
    // With a backup, a refused controller 0 ends the run after the banner
    // without a word (the backup has no message for it and the run adds
    // none); the exit status is the only sign. Any other failure is told.
    const bool silent_refusal_of_backup = c.backup && position == 3;
    if (r.exit_status != 0 && r.err.size() <= BANNER.size() && !silent_refusal_of_backup) {
        found.push_back("failed without a message");
    }
    if (r.err.find(BACKUP_DONE) != std::string::npos && !backup_is_complete(o)) {
        found.push_back("backup reported complete but the file is not the ROM");
    }
    if (c.backup && r.exit_status == 0 && !backup_is_complete(o)) {
        found.push_back("run succeeded with an incomplete backup");
    }
    return found;
}

void sweep(const SweepCase& c, const std::vector<unsigned>& positions, unsigned verify_first) {
    for (const unsigned position : positions) {
        const Outcome o = run_with_fault(c, position);
        for (const std::string& fault : faults_of(c, position, o, verify_first)) {
            ADD_FAILURE() << c.name << ", request " << position << " failing: " << fault
                          << "\nexit status " << o.run.exit_status << ", standard error:\n"
                          << o.run.err.substr(0, 2000);
        }
    }
}

// The positions of a method's sweep, from a fault-free run of it: each of
// the first 200 requests, then a spread: the chip erase and its polling
// (byte methods), programming, the last byte programmed and verification.
SweepPlan plan_positions(const SweepCase& c) {
    SimSandbox sim(scenario(c, 0));
    sim.set_rom(old_rom(sim.rom().size()));
    const std::string image_path =
        sim.write_file("new.rom", kvxtest::sample_rom(PCI_ID, IMAGE_SIZE));
    std::vector<std::string> args{image_path};
    if (c.backup) {
        args = {"-b", sim.path("saved.rom"), image_path};
    }
    const RunResult r = sim.run_tool(args);
    EXPECT_EQ(r.exit_status, 0) << "the fault-free run must succeed:\n" << r.err;
    const kvxsim::Trace trace = sim.trace();
    const auto total = static_cast<unsigned>(trace.requests.size());
    if (total < IMAGE_SIZE + EVERY_POSITION_UP_TO) {
        ADD_FAILURE() << "a fault-free run of " << total << " requests is too short";
        return {};
    }

    std::set<unsigned> positions;
    for (unsigned p = 1; p <= EVERY_POSITION_UP_TO; ++p) {
        positions.insert(p);
    }
    const auto add_range = [&](unsigned first, unsigned last, unsigned points) {
        for (unsigned i = 0; i < points; ++i) {
            positions.insert(
                first +
                static_cast<unsigned>(static_cast<std::uint64_t>(last - first) * i / (points - 1)));
        }
    };
    // Verification is the last IMAGE_SIZE single-byte reads of the run.
    const unsigned verify_first = total - IMAGE_SIZE + 1;
    unsigned program_first = EVERY_POSITION_UP_TO + 1;
    for (const kvxsim::TraceRecord& rec : trace.requests) {
        // The last of the six erase cycles: 10 to 5555 or to 555.
        if (rec.rom_io && rec.write && rec.data.size() == 1 && rec.data[0] == 0x10 &&
            (rec.address == 0x5555 || rec.address == 0x555)) {
            add_range(rec.index - 5, rec.index + 5, 11);  // the cycles and the polls after them
            program_first = std::max(program_first, rec.index + 6);
            break;
        }
    }
    add_range(program_first, verify_first - 3, 24);
    positions.insert({verify_first - 2, verify_first - 1});  // the last byte programmed
    add_range(verify_first, total, 8);

    return {{positions.begin(), positions.end()}, verify_first};
}

// Each method's positions are shared out over a few tests, so that CTest
// can run them on several processors.
constexpr unsigned SLICES = 2;

using kvxtest::sweep_stride;

class FaultSweep : public testing::TestWithParam<SweepSlice> {};

TEST_P(FaultSweep, EveryFailedRequestEndsHonestly) {
    const SweepSlice& s = GetParam();
    const SweepPlan plan = plan_positions(*s.sweep);
    const std::vector<unsigned>& planned = plan.positions;
    ASSERT_FALSE(planned.empty());
    const auto early = std::count_if(planned.begin(), planned.end(),
                                     [](unsigned p) { return p <= EVERY_POSITION_UP_TO; });
    const unsigned stride = sweep_stride();
    std::printf("%s: %zu positions, %ld of them among the first %u requests; every %u swept\n",
                s.sweep->name, planned.size(), static_cast<long>(early), EVERY_POSITION_UP_TO,
                stride);
    std::vector<unsigned> mine;
    for (std::size_t i = static_cast<std::size_t>(s.slice) * stride; i < planned.size();
         i += static_cast<std::size_t>(SLICES) * stride) {
        mine.push_back(planned[i]);
    }
    sweep(*s.sweep, mine, plan.verify_first);
}

std::vector<SweepSlice> all_slices() {
    std::vector<SweepSlice> slices;
    for (const SweepCase& c : CASES) {
        for (unsigned slice = 0; slice < SLICES; ++slice) {
            slices.push_back({&c, slice});
        }
    }
    return slices;
}

INSTANTIATE_TEST_SUITE_P(Methods, FaultSweep, testing::ValuesIn(all_slices()),
                         [](const testing::TestParamInfo<SweepSlice>& info) {
                             return std::string(info.param.sweep->name) + "_Part" +
                                    std::to_string(info.param.slice + 1);
                         });

// The sweep is only as good as its fault: a failing request must reach the
// tool. Failing the controller count is the cheapest proof.
TEST(FaultSweepInjection, FailedCountQueryEndsTheRunAtOnce) {
    const Outcome o = run_with_fault(CASES[0], 2, true);
    EXPECT_EQ(o.run.exit_status, EXIT_FAILURE_STATUS);
    EXPECT_EQ(o.run.err, BANNER + "No supported controller found.\n");
    EXPECT_EQ(o.requests, 2U);
    EXPECT_EQ(o.rom_after, o.rom_before);
}

}  // namespace
