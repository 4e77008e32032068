/*
 * Lays out a temporary directory as a simulated machine and lets tests drive it in two ways: as a
 * child process, or inside the test process itself. The constructor fixes the scenario, trace,
 * summary and ROM paths; a child run receives them in a SimEnvironment, while activation puts them
 * in this process's environment and reloads the simulated driver. Results come back through those
 * files, so the trace readers flush the in-process driver's pending lines before reading. Free
 * functions at the end run programs without the simulator and generate deterministic ROM contents.
 */
#include "sim_fixture.h"

#include "sim/launcher/child_process.h"
#include "sim/launcher/sample_rom.h"
#include "sim/launcher/sandbox.h"
#include "sim/machine/scenario.h"
#include "sim/preload/kvxsim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

// The tool's node path is process-wide; tests that link the tool's code
// must let it resolve again in each sandbox. Weak, so that test programs
// without the tool's driver code link too.
void forget_driver_node() __attribute__((weak));

namespace kvxtest {
namespace {

namespace fs = std::filesystem;

// A weak function that was not linked has a null address, so the test must come before the call.
void reset_tool_node() {
    if (forget_driver_node)
        forget_driver_node();
}

}  // namespace

// Each early return leaves valid_ false and rom_paths_ empty, so valid() turns true only once the
// whole layout exists.
SimSandbox::SimSandbox(const nlohmann::json& scenario) : scenario_(scenario) {
    if (!directory_.valid())
        return;
    root_ = directory_.path().string();
    scenario_path_ = root_ + "/scenario.json";
    trace_path_ = root_ + "/trace.log";
    summary_path_ = root_ + "/summary.txt";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before anything opens it.
    std::ofstream(scenario_path_) << scenario.dump(2) << "\n";
    std::string error;
    const auto parsed = kvxsim::parse_scenario(scenario, error);
    if (!parsed) {
        ADD_FAILURE() << "scenario rejected: " << error;
        return;
    }
    if (!kvxsim::prepare_sandbox(root_, *parsed, error)) {
        ADD_FAILURE() << "sandbox: " << error;
        return;
    }
    // Pushed in controller order, so the index in rom_paths_ is the controller number.
    for (std::size_t i = 0; i < parsed->controllers.size(); ++i) {
        rom_paths_.push_back(kvxsim::rom_path(*parsed, root_, i));
    }
    clear_trace();
    valid_ = true;
}

// Deactivates only if the environment still points at this root; another sandbox activated since
// then is left alone. This body runs before directory_ is destroyed, so the driver has let go of
// the paths by then.
SimSandbox::~SimSandbox() {
    if (const char* active = std::getenv("KVXSIM_ROOT"); active != nullptr && active == root_)
        deactivate();
}

// A negative or too large number gives an empty path, which rom() turns into an empty vector and
// set_rom() into a test failure.
std::string SimSandbox::rom_path(int controller) const {
    return controller >= 0 && static_cast<std::size_t>(controller) < rom_paths_.size()
               ? rom_paths_[static_cast<std::size_t>(controller)]
               : std::string();
}

std::vector<std::uint8_t> SimSandbox::rom(int controller) const {
    return read_file(rom_path(controller));
}

void SimSandbox::set_rom(std::span<const std::uint8_t> bytes, int controller) const {
    // Opening for both reading and writing neither truncates nor creates the file, which is what
    // keeps the bytes after the written range.
    std::fstream file(rom_path(controller), std::ios::in | std::ios::out | std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (!file)
        ADD_FAILURE() << "cannot write ROM of controller " << controller;
}

std::string SimSandbox::write_file(const std::string& name,
                                   std::span<const std::uint8_t> bytes) const {
    const std::string file = path(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        ADD_FAILURE() << "cannot write " << file;
    return file;
}

std::string SimSandbox::write_text(const std::string& name, const std::string& text) const {
    return write_file(name,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A file that cannot be opened gives an empty vector, just like an empty file.
std::vector<std::uint8_t> SimSandbox::read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

kvxsim::Trace SimSandbox::trace() const {
    kvxsim_flush_trace();  // lines an in-process driver still holds
    return kvxsim::read_trace(trace_path_);
}

void SimSandbox::clear_trace() const {
    kvxsim_flush_trace();  // so that they do not land in the next trace
    std::ofstream(trace_path_, std::ios::trunc);
}

std::optional<kvxsim::TraceRecord> SimSandbox::last_request() const {
    kvxsim_flush_trace();
    // A request's line is well under this; the tail may start inside a line,
    // which the reader then does not take for a request.
    constexpr std::streamoff TAIL = 4096;
    std::ifstream in(trace_path_, std::ios::binary | std::ios::ate);
    // Opening at the end makes tellg() the file size. A missing file counts as size 0, and the
    // result is then nullopt.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    in.seekg(std::max<std::streamoff>(0, size - TAIL));
    std::string tail{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // With 5000 bytes the read starts at 904, probably inside a line, so everything up to the
    // first newline goes. At 4096 bytes or fewer it starts at 0 and the first line is whole, so it
    // stays.
    if (size > TAIL) {
        tail.erase(0, tail.find('\n') + 1);  // the partial first line
    }
    kvxsim::Trace trace = kvxsim::parse_trace(tail);
    if (trace.requests.empty()) {
        return std::nullopt;
    }
    return trace.requests.back();
}

std::optional<kvxsim::RunSummary> SimSandbox::summary() const {
    return kvxsim::read_summary_file(summary_path_);
}

RunResult SimSandbox::run(const std::vector<std::string>& argv) const {
    // Old trace and summary go before the start, so a program that never reaches the driver cannot
    // appear to have the previous run's results. The trace is emptied even with tracing off.
    clear_trace();
    std::error_code ignored;
    fs::remove(summary_path_, ignored);
    const kvxsim::SimEnvironment env{library_path(),  root_,
                                     scenario_path_,  tracing_ ? trace_path_ : "",
                                     KVXSIM_EMULATOR, summary_path_};
    kvxsim::ChildResult child = kvxsim::run_under_sim(env, argv, true);
    return RunResult{child.status, std::move(child.out), std::move(child.err)};
}

RunResult SimSandbox::run_tool_inheriting_streams(const std::vector<std::string>& args) const {
    clear_trace();
    const kvxsim::SimEnvironment env{
        library_path(), root_, scenario_path_, tracing_ ? trace_path_ : "", KVXSIM_EMULATOR, ""};
    std::vector<std::string> argv{tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunResult{kvxsim::run_under_sim(env, argv, false).status, {}, {}};
}

// Only builds the command line: nothing is run and no trace is cleared.
std::vector<std::string> SimSandbox::tool_command(const std::vector<std::string>& args,
                                                  const std::string& trace,
                                                  const std::string& scenario) const {
    const kvxsim::SimEnvironment env{
        library_path(), root_,           scenario.empty() ? scenario_path_ : scenario,
        trace,          KVXSIM_EMULATOR, ""};
    std::vector<std::string> argv{tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvxsim::command_under_sim(env, argv);
}

void SimSandbox::set_events(const nlohmann::json& events) const {
    // Works on a copy, so a later call replaces these events instead of adding to them.
    nlohmann::json scenario = scenario_;
    scenario["events"] = events;
    std::string error;
    if (!kvxsim::parse_scenario(scenario, error))
        ADD_FAILURE() << "events rejected: " << error;
    std::ofstream(scenario_path_) << scenario.dump(2) << "\n";
}

RunResult SimSandbox::run_tool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{tool_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

void SimSandbox::activate() const {
    ::setenv("KVXSIM_ROOT", root_.c_str(), 1);
    ::setenv("KVXSIM_SCENARIO", scenario_path_.c_str(), 1);
    // Unsetting matters when an earlier activation had tracing on, as its variable would otherwise
    // survive.
    if (tracing_) {
        ::setenv("KVXSIM_TRACE", trace_path_.c_str(), 1);
    } else {
        ::unsetenv("KVXSIM_TRACE");
    }
    ::setenv("KVXSIM_SUMMARY", summary_path_.c_str(), 1);
    // Must follow the environment changes, so that the fresh driver starts from the new paths.
    kvxsim_reload();
    reset_tool_node();
}

void SimSandbox::deactivate() const {
    ::unsetenv("KVXSIM_ROOT");
    ::unsetenv("KVXSIM_SCENARIO");
    ::unsetenv("KVXSIM_TRACE");
    ::unsetenv("KVXSIM_SUMMARY");
    kvxsim_reload();
    reset_tool_node();
}

RunResult run_natively(const std::vector<std::string>& argv) {
    kvxsim::ChildResult child = kvxsim::run_program("", argv, true);
    return RunResult{child.status, std::move(child.out), std::move(child.err)};
}

RunResult run_program(const std::vector<std::string>& argv) {
    kvxsim::ChildResult child = kvxsim::run_program(KVXSIM_EMULATOR, argv, true);
    return RunResult{child.status, std::move(child.out), std::move(child.err)};
}

std::vector<std::uint8_t> old_rom(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The low byte of i * 13 repeats every 256 bytes; i >> 10 makes neighbouring KiB differ.
        // Offset 0 gives A5, offset 1 gives A8, offset 1024 gives A4.
        bytes[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 13) ^ (i >> 10));
    }
    return bytes;
}

std::vector<std::uint8_t> sample_rom(std::uint32_t pci_id, std::uint32_t size) {
    return kvxsim::make_sample_rom(pci_id, size);
}

std::vector<std::uint8_t> sample_image(std::uint32_t size) {
    constexpr std::uint32_t BLOCK = 65536;
    const std::vector<std::uint8_t> first = sample_rom(PCI_ID, BLOCK);
    std::vector<std::uint8_t> image(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        // Offset 65541 is byte 5 of block 1, so it holds first[5] + 1, wrapping from FF to 00.
        // Block 0 adds nothing and stays a valid ROM; blocks would repeat only after 256 of them.
        image[i] = static_cast<std::uint8_t>(first[i % BLOCK] + i / BLOCK);
    }
    return image;
}

const char* emulator() {
    return KVXSIM_EMULATOR;
}
const char* tool_path() {
    return KVX_TOOL_PATH;
}
const char* launcher_path() {
    return KVXSIM_LAUNCHER;
}
const char* library_path() {
    return KVXSIM_LIBRARY;
}

}  // namespace kvxtest
