// The update run in-process against the simulated driver: what it prints,
// what it returns, and which controllers it addresses when the backup or a
// controller fails. Whole successful runs are proven on the built binary in
// the end-to-end tests.
#include "cli/update_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cli/console_sink.h"
#include "flash/update_state.h"
#include "support/console_text.h"
#include "support/sim_fixture.h"
#include "support/stderr_capture.h"
#include "support/test_name.h"
#include "support/trace_outline.h"

namespace {

using kvxtest::SimSandbox;

constexpr std::uint32_t OTHER_PCI_ID = 0x4A221D0F;

struct RunCase {
    const char* name;
    nlohmann::json scenario;
    const char* backup;  // inside the sandbox; null: no backup
    const char* image;   // inside the sandbox; "new.rom" is a valid image for 1D0F:4A21
    std::int32_t count;
    std::string expected_err;  // "@" stands for the sandbox directory
    std::vector<std::string> expected_requests;
};

// Names the case in test listings instead of dumping its scenario.
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string LOADED =
    "Loading file...\n"
    "BIOS code loaded\n"
    "Vender ID in BIOS image is 4A211D0F\n";

class UpdateRunTest : public testing::Test {
protected:
    void TearDown() override {
        reset_update_state();
        default_image_size = INITIAL_IMAGE_SIZE;
    }
};

const nlohmann::json THREE_OF_ANOTHER_TYPE = {
    {"controllers",
     {{{"pci_id", OTHER_PCI_ID}}, {{"pci_id", OTHER_PCI_ID}}, {{"pci_id", OTHER_PCI_ID}}}}};
const nlohmann::json REFUSED_INFO = {{"faults", {{{"type", "fail_code"}, {"code", 0xFF02}}}}};

const RunCase FAILED_RUNS[] = {
    {"image for another device",
     THREE_OF_ANOTHER_TYPE,
     nullptr,
     "new.rom",
     3,
     LOADED + "No supporting host adapter is found.\n\rfailed to flash BIOS\n",
     {"INFO 0", "PCI_ID 0"}},
    // Reported before a sink is installed, so with the no-sink newline.
    {"image missing",
     THREE_OF_ANOTHER_TYPE,
     nullptr,
     "none.rom",
     3,
     "Failed to open file: @/none.rom\n\nfailed to flash BIOS\n",
     {"INFO 0"}},
    {"controller refused",
     REFUSED_INFO,
     nullptr,
     "new.rom",
     1,
     "failed to flash BIOS\n",
     {"INFO 0 EIO"}},
    {"backup cannot be created",
     THREE_OF_ANOTHER_TYPE,
     "missing/saved.rom",
     "new.rom",
     3,
     "Creat Backup file @/missing/saved.rom failed!\n\n",
     {"INFO 0", "R 0000+1", "R 0000+1"}},
    // The backup's one silent failure: nothing is printed at all.
    {"backup of a refused controller", REFUSED_INFO, "saved.rom", "new.rom", 1, "", {"INFO 0 EIO"}},
};

class FailedRun : public UpdateRunTest, public testing::WithParamInterface<RunCase> {};

TEST_P(FailedRun, EndsTheRunWithoutTouchingLaterControllers) {
    const RunCase& c = GetParam();
    SimSandbox sim(c.scenario);
    const std::vector<std::uint8_t> rom_before = sim.rom(0);
    sim.write_file("new.rom", kvxtest::sample_rom());
    const std::string image = sim.path(c.image);
    const std::optional<std::string> backup =
        c.backup != nullptr ? std::optional(sim.path(c.backup)) : std::nullopt;
    sim.activate();
    reset_update_state();
    progress_mark = 41;

    kvxtest::StderrCapture capture;
    const int result = run_update(backup ? backup->c_str() : nullptr, image.c_str(), c.count);
    const std::string err = capture.finish();

    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, kvxtest::with_path(c.expected_err, sim.root()));
    EXPECT_EQ(kvxtest::outline(sim.trace()), c.expected_requests);
    EXPECT_EQ(sim.rom(0), rom_before);
    if (c.backup == nullptr) {
        EXPECT_EQ(progress_mark, 0) << "the mark is reset before each controller";
    }
    sim.deactivate();
}

INSTANTIATE_TEST_SUITE_P(Table, FailedRun, testing::ValuesIn(FAILED_RUNS),
                         kvxtest::case_name<&RunCase::name>);

}  // namespace
