// datasheet_times
//
// What a flash costs on hardware: for each catalogue chip, the built
// kvxflash flashes a 64 KiB sample image under the chip's datasheet timing
// on the simulator's clock (every request 5 us, as through a kernel driver
// on a current machine). Prints, per chip, the driver requests, the
// simulated time of the whole run (identification, erase, programming,
// verification: what an administrator waits for) and the host time the
// simulation took.
#include <cstdio>
#include <exception>
#include <string>

#include "sim/model/chip_models.h"
#include "sim_flash.h"

namespace {

int run() {
    std::printf("| %-26s | %-10s | %9s | %13s | %9s |\n", "chip", "method", "requests",
                "simulated (s)", "host (s)");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(28, '-').c_str(), std::string(12, '-').c_str(),
                std::string(11, '-').c_str(), std::string(15, '-').c_str(),
                std::string(11, '-').c_str());
    int failures = 0;
    for (const kvxsim::ChipModel& chip : kvxsim::chip_catalogue()) {
        const kvxbench::FlashOutcome o = kvxbench::flash_sample(chip, "datasheet");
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
