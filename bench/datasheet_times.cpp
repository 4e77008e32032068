// datasheet_times
//
// What a flash costs on hardware: for each catalogue chip, the built
// kvxflash flashes a 64 KiB sample image under the chip's datasheet timing
// on the simulator's clock (every request 5 us, as through a kernel driver
// on a current machine). Prints, per chip, the driver requests, the
// simulated time of the whole run (identification, erase, programming,
// verification: what an administrator waits for) and the host time the
// simulation took.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "sim/driver/scenario.h"
#include "sim/launcher/child_process.h"
#include "sim/launcher/sample_rom.h"
#include "sim/launcher/sandbox.h"
#include "sim/model/chip_models.h"
#include "sim/trace/run_summary.h"

namespace {

constexpr std::uint32_t IMAGE_SIZE = 0x10000;

struct Outcome {
    int status = -1;
    std::optional<kvxsim::RunSummary> summary;
    double host_seconds = 0;
};

// One flash of the sample image on `chip`, in a sandbox of its own.
Outcome flash_on(const kvxsim::ChipModel& chip) {
    Outcome outcome;
    char pattern[] = "/tmp/kvxtimes.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return outcome;
    const std::string root = pattern;
    const std::string scenario_path = root + "/scenario.json";
    const std::string summary_path = root + "/summary.txt";
    const std::string image_path = root + "/image.rom";
    const nlohmann::json json = {{"timing", "datasheet"}, {"controllers", {{{"chip", chip.name}}}}};
    std::ofstream(scenario_path) << json.dump();
    std::string error;
    const auto scenario = kvxsim::parse_scenario(json, error);
    if (!scenario || !kvxsim::prepare_sandbox(root, *scenario, error)) {
        std::fprintf(stderr, "sandbox: %s\n", error.c_str());
        std::filesystem::remove_all(root);
        return outcome;
    }
    const std::vector<std::uint8_t> image =
        kvxsim::make_sample_rom(kvxsim::DEFAULT_PCI_ID, IMAGE_SIZE);
    std::ofstream(image_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));

    const kvxsim::SimEnvironment env{KVXSIM_LIBRARY,  root,        scenario_path, "",
                                     KVXSIM_EMULATOR, summary_path};
    const auto start = std::chrono::steady_clock::now();
    outcome.status = kvxsim::run_under_sim(env, {KVX_TOOL_PATH, image_path}, true).status;
    outcome.host_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.summary = kvxsim::read_summary_file(summary_path);
    std::filesystem::remove_all(root);
    return outcome;
}

int run() {
    std::printf("| %-26s | %-10s | %9s | %13s | %9s |\n", "chip", "method", "requests",
                "simulated (s)", "host (s)");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(28, '-').c_str(), std::string(12, '-').c_str(),
                std::string(11, '-').c_str(), std::string(15, '-').c_str(),
                std::string(11, '-').c_str());
    int failures = 0;
    for (const kvxsim::ChipModel& chip : kvxsim::chip_catalogue()) {
        const Outcome o = flash_on(chip);
        const std::string name(chip.name);
        if (o.status != 0 || !o.summary) {
            std::printf("| %-26s | %-10s | failed with status %d |\n", name.c_str(),
                        kvxsim::family_name(chip).c_str(), o.status);
            ++failures;
            continue;
        }
        std::printf("| %-26s | %-10s | %9llu | %13.3f | %9.2f |\n", name.c_str(),
                    kvxsim::family_name(chip).c_str(),
                    static_cast<unsigned long long>(o.summary->requests),
                    static_cast<double>(o.summary->elapsed_ns) / 1e9, o.host_seconds);
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "datasheet_times: %s\n", e.what());
        return 1;
    }
}
