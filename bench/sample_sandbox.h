// The folder a benchmark run flashes in: a simulator sandbox set up from a
// scenario, with the scenario file and the 64 KiB sample image beside it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace kvxbench {

inline constexpr std::uint32_t SAMPLE_IMAGE_SIZE = 0x10000;

struct SampleSandbox {
    std::string root;           // a new folder under /tmp; empty until made
    std::string scenario_path;  // root/scenario.json
    std::string image_path;     // root/image.rom
};

// Sets `sandbox` up for `scenario`. False, with the reason on stderr, when
// it cannot be; a folder already made is then in `root`, for the caller to
// remove.
bool make_sample_sandbox(const nlohmann::json& scenario, SampleSandbox& sandbox);

}  // namespace kvxbench
