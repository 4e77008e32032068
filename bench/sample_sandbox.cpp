/*
 * Makes a fresh temporary folder, writes the scenario into it, has the simulator prepare its files
 * there and adds the sample image. The paths go into the caller's struct as soon as the folder
 * exists, so a later failure still tells the caller what to remove.
 */
#include "sample_sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "sim/launcher/sample_rom.h"
#include "sim/launcher/sandbox.h"
#include "sim/machine/scenario.h"

namespace kvxbench {

bool make_sample_sandbox(const nlohmann::json& scenario, SampleSandbox& sandbox) {
    // A writable array, because mkdtemp replaces the six X's in place.
    char pattern[] = "/tmp/kvxbench.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return false;
    sandbox.root = pattern;
    sandbox.scenario_path = sandbox.root + "/scenario.json";
    sandbox.image_path = sandbox.root + "/image.rom";
    std::ofstream(sandbox.scenario_path) << scenario.dump();
    std::string error;
    const auto parsed = kvxsim::parse_scenario(scenario, error);
    if (!parsed || !kvxsim::prepare_sandbox(sandbox.root, *parsed, error)) {
        std::fprintf(stderr, "sandbox: %s\n", error.c_str());
        return false;
    }
    const std::vector<std::uint8_t> image =
        kvxsim::make_sample_rom(kvxsim::DEFAULT_PCI_ID, SAMPLE_IMAGE_SIZE);
    // The temporary stream closes at the end of this statement, so the image is flushed before the
    // caller starts the tool.
    std::ofstream(sandbox.image_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    return true;
}

}  // namespace kvxbench
