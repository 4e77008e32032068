// Test fixtures shared by every test program: a sandboxed simulated machine
// (driver directories, /etc/kvxcfg, controllers with their ROM files),
// running the built kvxflash (or any program) against it, and reading back
// the ROM and the driver request trace.
//
// Typical end-to-end use:
//
//   kvxtest::SimSandbox sim({{"controllers", {{{"chip", "AMD29F010"}}}}});
//   const std::string image = sim.write_file("new.rom", kvxtest::sample_rom());
//   const kvxtest::RunResult r = sim.run_tool({image});
//   EXPECT_EQ(r.exit_status, 0);
//   EXPECT_EQ(sim.rom(0), ...);                 // ROM bytes of controller 0
//   EXPECT_EQ(sim.trace().summaries(), ...);    // "VERSION", "W 5555 AA", ...
//
// In-process use, for test programs that call the tool's functions directly
// (every test program is linked to libkvxsim.so):
//
//   kvxtest::SimSandbox sim(scenario);
//   sim.activate();       // the driver paths of this process now lead here
//   EXPECT_EQ(query_driver_version(), 0x02010000u);
//   sim.deactivate();     // or let the destructor do it
//
// The scenario is the simulator's JSON scenario (schema in sim/README.md);
// an empty object gives one controller with the default chip
// ("SST 39SF010A", PCI identity 1D0F:4A21, ROM erased to 0xFF).
#pragma once

#include "cli/version.h"
#include "sim/trace/run_summary.h"
#include "sim/trace/trace_reader.h"
#include "support/temp_directory.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kvxtest {

struct RunResult {
    int exit_status = -1;  // 0..255; 128 + signal if the program was killed
    std::string out;       // everything written to standard output
    std::string err;       // everything written to standard error
};

class SimSandbox {
public:
    // Creates a temporary sandbox laid out for `scenario`. A scenario the
    // simulator rejects fails the current test (ADD_FAILURE) with its error.
    explicit SimSandbox(const nlohmann::json& scenario = nlohmann::json::object());
    // Lets a scenario be written in place: SimSandbox sim({{"timing", "real"}}).
    explicit SimSandbox(nlohmann::json::initializer_list_t scenario)
        : SimSandbox(nlohmann::json(scenario)) {}
    ~SimSandbox();  // deactivates and removes the sandbox
    SimSandbox(const SimSandbox&) = delete;
    SimSandbox& operator=(const SimSandbox&) = delete;

    bool valid() const { return valid_; }
    const std::string& root() const { return root_; }
    std::string path(const std::string& relative) const { return root_ + "/" + relative; }
    const std::string& trace_path() const { return trace_path_; }

    // The ROM window of a controller (its file, the chip's full size).
    std::string rom_path(int controller = 0) const;
    std::vector<std::uint8_t> rom(int controller = 0) const;
    // Overwrites the ROM from address 0 with `bytes`; the rest is kept.
    void set_rom(std::span<const std::uint8_t> bytes, int controller = 0) const;

    // Files for the program under test (images, backups), in the sandbox.
    std::string write_file(const std::string& name, std::span<const std::uint8_t> bytes) const;
    std::string write_text(const std::string& name, const std::string& text) const;
    static std::vector<std::uint8_t> read_file(const std::string& path);

    // The requests traced since the last run started (or clear_trace()).
    kvxsim::Trace trace() const;
    void clear_trace() const;
    // Only the last request traced, read from the end of the file: for a
    // run of hundreds of thousands of requests that only has to show where
    // it stopped.
    std::optional<kvxsim::TraceRecord> last_request() const;
    // Runs (and activations) write the trace unless told otherwise; a run
    // without one is several times faster, for tests that only look at its
    // outcome.
    void set_tracing(bool on) { tracing_ = on; }

    // The figures of the last run (see kvxsim --summary): counts of
    // requests and time on the chips' clock, for runs too long to trace.
    // Nothing if the run never reached the driver.
    std::optional<kvxsim::RunSummary> summary() const;

    // Runs the built kvxflash with `args` under the simulator; clears the
    // trace first. Honours the build's KVXSIM_EMULATOR setting.
    RunResult run_tool(const std::vector<std::string>& args) const;
    // The same for any program (argv[0] is looked up in PATH).
    RunResult run(const std::vector<std::string>& argv) const;
    // run_tool with the standard streams of this test process instead of
    // captured ones (only the exit status is filled in): for a program that
    // must meet a stream the test has prepared, such as a broken pipe.
    RunResult run_tool_inheriting_streams(const std::vector<std::string>& args) const;
    // A self-contained command line running kvxflash with `args` in this
    // sandbox, tracing to `trace` (none when empty), with the scenario file
    // `scenario` (this sandbox's when empty), for a shell or for the
    // simulator's "run" events; run_natively() runs such a line.
    std::vector<std::string> tool_command(const std::vector<std::string>& args,
                                          const std::string& trace = "",
                                          const std::string& scenario = "") const;
    // Replaces the scenario's "events" (which need no change to the
    // sandbox), for events that name paths inside it.
    void set_events(const nlohmann::json& events) const;

    // In-process mode: points this process's driver paths at the sandbox,
    // starts a fresh simulated driver and makes the tool forget its node
    // path, so the next request resolves it in this sandbox.
    void activate() const;
    void deactivate() const;

private:
    TempDirectory directory_;
    std::string root_;
    nlohmann::json scenario_;
    std::string scenario_path_;
    std::string trace_path_;
    std::string summary_path_;
    std::vector<std::string> rom_paths_;
    bool valid_ = false;
    bool tracing_ = true;
};

// Runs `argv` as it stands: no simulator, no emulator.
RunResult run_natively(const std::vector<std::string>& argv);

// Runs a built program without the simulator (through the build's emulator
// when there is one), e.g. the launcher kvxsim itself.
RunResult run_program(const std::vector<std::string>& argv);

// The emulator words the build runs its programs through ("" natively).
const char* emulator();

// The simulated controller's PCI identity (1D0F:4A21), and the tool's
// default image size.
inline constexpr std::uint32_t PCI_ID = 0x4A211D0F;
inline constexpr std::uint32_t IMAGE_SIZE = 65536;

// The first lines the tool writes on every run.
inline const std::string BANNER =
    "Zentrel RAID Controller Flash Update Utility v" KVXFLASH_VERSION "\n\n";

// A valid option ROM for the simulated controller (see kvxsim sample-rom).
std::vector<std::uint8_t> sample_rom(std::uint32_t pci_id = PCI_ID,
                                     std::uint32_t size = IMAGE_SIZE);

// An image of `size` bytes (at least 64 KiB) for the simulated
// controller, also beyond what a sample ROM can be: a 64 KiB sample ROM,
// then copies of it, each 64 KiB block changed so that no two are alike
// (an image written at the wrong 64 KiB would show).
std::vector<std::uint8_t> sample_image(std::uint32_t size);

// ROM content before an update, unlike the images of the tests.
std::vector<std::uint8_t> old_rom(std::size_t size);

// Paths of the built programs.
const char* tool_path();      // kvxflash
const char* launcher_path();  // kvxsim
const char* library_path();   // libkvxsim.so

}  // namespace kvxtest
