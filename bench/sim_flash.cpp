#include "sim_flash.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sim/driver/scenario.h"
#include "sim/launcher/child_process.h"
#include "sim/launcher/sample_rom.h"
#include "sim/launcher/sandbox.h"

namespace kvxbench {

constexpr std::uint32_t IMAGE_SIZE = 0x10000;

FlashOutcome flash_sample(const kvxsim::ChipModel& chip, const std::string& timing) {
    FlashOutcome outcome;
    char pattern[] = "/tmp/kvxbench.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return outcome;
    const std::string root = pattern;
    const std::string scenario_path = root + "/scenario.json";
    const std::string summary_path = root + "/summary.txt";
    const std::string image_path = root + "/image.rom";
    const nlohmann::json json = {{"timing", timing}, {"controllers", {{{"chip", chip.name}}}}};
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
    kvxsim::ChildResult child = kvxsim::run_under_sim(env, {KVX_TOOL_PATH, image_path}, true);
    outcome.host_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.status = child.status;
    outcome.err = std::move(child.err);
    outcome.summary = kvxsim::read_summary_file(summary_path);
    std::filesystem::remove_all(root);
    return outcome;
}

}  // namespace kvxbench
