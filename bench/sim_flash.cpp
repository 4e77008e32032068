/*
 * Builds a one-controller sandbox around the given chip, runs the tool in it as a child process
 * and collects exit status, error output, run summary and wall time. The folder is removed on both
 * paths, so whatever the caller needs has to be copied into the outcome first.
 */
#include "sim_flash.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "sample_sandbox.h"
#include "sim/launcher/child_process.h"

namespace kvxbench {

FlashOutcome flash_sample(const kvxsim::ChipModel& chip, const std::string& timing) {
    FlashOutcome outcome;
    SampleSandbox sandbox;
    // The extra pair of braces makes "controllers" an array holding one object.
    const nlohmann::json json = {{"timing", timing}, {"controllers", {{{"chip", chip.name}}}}};
    if (!make_sample_sandbox(json, sandbox)) {
        if (!sandbox.root.empty())
            std::filesystem::remove_all(sandbox.root);
        return outcome;
    }
    const std::string& root = sandbox.root;
    const std::string summary_path = root + "/summary.txt";
    const kvxsim::SimEnvironment env{KVXSIM_LIBRARY,  root,        sandbox.scenario_path, "",
                                     KVXSIM_EMULATOR, summary_path};
    // The clock starts after the sandbox is built, so setup is not counted.
    const auto start = std::chrono::steady_clock::now();
    kvxsim::ChildResult child =
        kvxsim::run_under_sim(env, {KVX_TOOL_PATH, sandbox.image_path}, true);
    outcome.host_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.status = child.status;
    outcome.err = std::move(child.err);
    // Must come before the removal below, which deletes the summary file too.
    outcome.summary = kvxsim::read_summary_file(summary_path);
    std::filesystem::remove_all(root);
    return outcome;
}

}  // namespace kvxbench
