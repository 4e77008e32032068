// In-process fixture for the flash engine's tests: a simulated machine this
// process talks to, a fresh update state with a recording sink, and the
// process-wide image size put back afterwards. Header-only, as it uses the
// tool's headers (visible to the test programs, not to the support library).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flash/update_state.h"
#include "flash/write_window.h"
#include "support/flash_sequences.h"
#include "support/report_recorder.h"
#include "support/sim_fixture.h"

namespace kvxtest {

// The image and ROM size of most engine tests: the tool's default image size.
inline constexpr std::uint32_t SIZE = 0x10000;

// The ID probes identification sends up to and including the named chip's
// row, each with its row's protocol.
inline RomScript probes_through(std::string_view chip_name) {
    RomScript script;
    expect_identification(script, model_row(chip_name) + 1);
    return script;
}

// One controller with the named chip; busy times counted in status reads.
inline nlohmann::json chip_scenario(const std::string& chip, std::uint32_t program_busy_reads = 1,
                                    std::uint32_t erase_busy_reads = 3) {
    return {{"controllers",
             {{{"chip", chip},
               {"program_busy_reads", program_busy_reads},
               {"erase_busy_reads", erase_busy_reads}}}}};
}

// A 64 KiB-or-other image whose bytes vary in every bit, bit 7 included,
// so that data polling sees both polarities.
inline std::vector<std::uint8_t> varied_image(std::size_t size, std::uint32_t seed = 1) {
    std::vector<std::uint8_t> image(size);
    std::uint32_t x = seed;
    for (std::uint8_t& byte : image) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(x >> 16);
    }
    return image;
}

class EngineTest : public testing::Test {
protected:
    // Builds and activates the machine (tracing its requests unless told
    // otherwise); the update state is reset and the recorder installed as
    // its sink.
    SimSandbox& start(const nlohmann::json& scenario, bool traced = true) {
        sim_.emplace(scenario);
        sim_->set_tracing(traced);
        sim_->activate();
        reset_update_state();
        update_state.sink = &ReportRecorder::sink;
        return *sim_;
    }

    void TearDown() override {
        // The engine leaves the write window for the update run to close;
        // closed here, so that the tests after this one in the same process
        // get their signals as before.
        close_write_window();
        sim_.reset();
        reset_update_state();
        default_image_size = INITIAL_IMAGE_SIZE;
    }

    std::vector<RomAccess> rom_requests() const { return rom_accesses(sim_->trace()); }

    std::optional<SimSandbox> sim_;
    ReportRecorder reports_;
};

}  // namespace kvxtest
