// flash_bench [repetitions]
//
// For each programming method, flashes a 64 KiB image through
// flash_controller_bios on a simulated chip of that family and sends the
// very same driver requests again from a minimal loop (prepared records, one
// open/write/close of the node each: what any implementation must do at the
// least, with the short pauses the chips' protocols ask for: as many, and as
// long, as the tool made). Both run untraced, alternately, and the best of
// the repetitions is kept. Prints requests, pauses, nanoseconds per request
// for the tool and for the floor, the tool's own share (the difference) and
// the ratio tool / floor.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/driver_request.h"
#include "driver/node_discovery.h"
#include "flash/image_flash.h"
#include "sample_sandbox.h"
#include "sim/preload/kvxsim.h"
#include "sim/trace/trace_reader.h"

// The engine's pauses (after a page load, in and out of ID mode) come here
// first: counted, then slept as asked. Every pause costs about the same
// wherever it falls, so the floor makes the same ones after its requests.
namespace {
std::vector<useconds_t> pauses;
}  // namespace

extern "C" int usleep(useconds_t microseconds) {
    static auto* real = reinterpret_cast<int (*)(useconds_t)>(dlsym(RTLD_NEXT, "usleep"));
    pauses.push_back(microseconds);
    return real(microseconds);
}

namespace {

struct MethodCase {
    const char* method;
    const char* chip;
};

const MethodCase CASES[] = {
    {"paged 128", "SST 29EE010"},    {"paged 256", "ATMEL AT29C040A"},
    {"paged 512", "ATMEL AT29C040"}, {"byte JEDEC", "SST 39SF010A"},
    {"byte AMD", "AMD29F010"},
};

void quiet_sink(unsigned, int, const char*) {}

// A sandbox with one controller carrying `chip`, and the image file.
struct Machine : kvxbench::SampleSandbox {
    std::string trace_path;

    bool build(const char* chip) {
        const nlohmann::json json = {{"controllers", {{{"chip", chip}}}}};
        if (!kvxbench::make_sample_sandbox(json, *this))
            return false;
        trace_path = root + "/trace.log";
        return true;
    }

    // Points this process at the machine, with a fresh driver and chip.
    void activate(bool traced) const {
        setenv("KVXSIM_ROOT", root.c_str(), 1);
        setenv("KVXSIM_SCENARIO", scenario_path.c_str(), 1);
        if (traced) {
            const std::ofstream emptied(trace_path, std::ios::trunc);
            setenv("KVXSIM_TRACE", trace_path.c_str(), 1);
        } else {
            unsetenv("KVXSIM_TRACE");
        }
        kvxsim_reload();
        forget_driver_node();
    }

    ~Machine() {
        unsetenv("KVXSIM_ROOT");
        unsetenv("KVXSIM_SCENARIO");
        unsetenv("KVXSIM_TRACE");
        kvxsim_reload();
        if (!root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
};

// One request of the replay, its record pointing into its own buffers.
struct Replayed {
    DriverRequest record{};
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
};

void put32(std::vector<std::uint8_t>& buffer, std::size_t at, std::uint32_t value) {
    std::memcpy(buffer.data() + at, &value, sizeof value);
}

// Rebuilds the requests of a trace as records ready to write.
std::vector<Replayed> replay_of(const kvxsim::Trace& trace) {
    std::vector<Replayed> replay(trace.requests.size());
    for (std::size_t i = 0; i < replay.size(); ++i) {
        const kvxsim::TraceRecord& t = trace.requests[i];
        Replayed& r = replay[i];
        const auto controller = static_cast<std::uint32_t>(t.controller);
        if (t.rom_io) {
            r.in.assign(t.write ? rom_write_input_size(t.length) : sizeof(RomIoHeader), 0);
            put32(r.in, 0, controller);
            put32(r.in, 4, t.address);
            put32(r.in, 8, t.write ? ROM_IO_WRITE : ROM_IO_READ);
            put32(r.in, 12, t.length);
            if (t.write) {
                std::copy(t.data.begin(), t.data.end(), r.in.begin() + sizeof(RomIoHeader));
            } else {
                r.out.assign(t.length, 0);
            }
        } else {
            r.in.assign(4, 0);
            put32(r.in, 0, controller);
            r.out.assign(t.code == static_cast<std::uint32_t>(DriverCode::DRV_GET_CONTROLLER_INFO)
                             ? CONTROLLER_INFO_SIZE
                             : 4,
                         0);
        }
        r.record.magic = DRIVER_REQUEST_MAGIC;
        r.record.code = t.code;
        r.record.in_buffer = r.in.data();
        r.record.in_size = r.in.size();
        r.record.out_buffer = r.out.empty() ? nullptr : r.out.data();
        r.record.out_size = r.out.size();
    }
    return replay;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double time_tool(const Machine& machine) {
    machine.activate(false);
    pauses.clear();
    const auto start = std::chrono::steady_clock::now();
    const FlashStatus status = flash_controller_bios(0, machine.image_path.c_str(), quiet_sink);
    const double elapsed = seconds_since(start);
    if (status != FlashStatus::FLASH_OK) {
        std::fprintf(stderr, "flash failed with status %d\n", static_cast<int>(status));
        std::exit(1);
    }
    return elapsed;
}

// The floor: the same records and the tool's pauses, nothing else.
double time_floor(const Machine& machine, const std::string& node, std::vector<Replayed>& replay) {
    machine.activate(false);
    const std::vector<useconds_t> tool_pauses = pauses;
    const auto start = std::chrono::steady_clock::now();
    for (Replayed& r : replay) {
        const int fd = open(node.c_str(), O_RDWR);
        const ssize_t written = write(fd, &r.record, sizeof r.record);
        close(fd);
        if (written != static_cast<ssize_t>(sizeof r.record)) {
            std::fprintf(stderr, "floor request failed\n");
            std::exit(1);
        }
    }
    for (const useconds_t pause : tool_pauses) {
        usleep(pause);
    }
    pauses = tool_pauses;  // the floor's own pauses were counted too: keep the tool's
    return seconds_since(start);
}

int run(int repetitions) {
    std::printf("%-11s %-16s %9s %7s %12s %12s %11s %7s\n", "method", "chip", "requests", "pauses",
                "tool ns/req", "floor ns/req", "own ns/req", "ratio");
    for (const MethodCase& c : CASES) {
        Machine machine;
        if (!machine.build(c.chip)) {
            return 1;
        }
        // A traced run gives the requests to replay and the node they go to.
        machine.activate(true);
        if (flash_controller_bios(0, machine.image_path.c_str(), quiet_sink) !=
            FlashStatus::FLASH_OK) {
            std::fprintf(stderr, "%s: traced flash failed\n", c.chip);
            return 1;
        }
        const std::string node = driver_node_path;
        std::vector<Replayed> replay = replay_of(kvxsim::read_trace(machine.trace_path));

        double tool = 1e30;
        double floor = 1e30;
        for (int i = 0; i < repetitions; ++i) {
            tool = std::min(tool, time_tool(machine));
            floor = std::min(floor, time_floor(machine, node, replay));
        }
        const double n = static_cast<double>(replay.size());
        std::printf("%-11s %-16s %9zu %7zu %12.0f %12.0f %11.0f %7.3f\n", c.method, c.chip,
                    replay.size(), pauses.size(), tool / n * 1e9, floor / n * 1e9,
                    (tool - floor) / n * 1e9, tool / floor);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long requested = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 3;
    try {
        return run(static_cast<int>(std::clamp(requested, 1L, 1000L)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "flash_bench: %s\n", e.what());
        return 1;
    }
}
