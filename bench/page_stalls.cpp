// page_stalls [RUNS]
//
// Whether page writes survive the stalls of this machine: every page-write
// chip of the catalogue is flashed RUNS times (default 5) by the built
// kvxflash under real timing, where the chip's byte-load window (100 to
// 200 us) runs on the wall clock and any hold-up of the process in the
// middle of a page load splits the page, as on hardware. Prints per chip
// the runs that passed and failed, and the retry lines ("Update n time
// failed, retry again.") they printed: each one a page written again.
// Run it idle and beside a load (e.g. two `yes > /dev/null`).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "sim/model/chip_models.h"
#include "sim_flash.h"

namespace {

int count_retries(const std::string& err) {
    int lines = 0;
    for (std::size_t at = err.find(" time failed, retry again.\n"); at != std::string::npos;
         at = err.find(" time failed, retry again.\n", at + 1))
        ++lines;
    return lines;
}

int run(int runs) {
    std::printf("| %-26s | %-8s | %6s | %6s | %11s | %9s |\n", "chip", "method", "passed", "failed",
                "retry lines", "host (s)");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(28, '-').c_str(), std::string(10, '-').c_str(),
                std::string(8, '-').c_str(), std::string(8, '-').c_str(),
                std::string(13, '-').c_str(), std::string(11, '-').c_str());
    int failures = 0;
    for (const kvxsim::ChipModel& chip : kvxsim::chip_catalogue()) {
        if (chip.family != kvxsim::ProgramFamily::Page)
            continue;
        int passed = 0;
        int retries = 0;
        double seconds = 0;
        for (int i = 0; i < runs; ++i) {
            const kvxbench::FlashOutcome o = kvxbench::flash_sample(chip, "real");
            const bool ok = o.status == 0 && o.err.ends_with("Passed !\n");
            passed += ok ? 1 : 0;
            retries += count_retries(o.err);
            seconds += o.host_seconds;
        }
        failures += runs - passed;
        std::printf("| %-26s | %-8s | %6d | %6d | %11d | %9.1f |\n", std::string(chip.name).c_str(),
                    kvxsim::family_name(chip).c_str(), passed, runs - passed, retries, seconds);
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    if (runs < 1) {
        std::fprintf(stderr, "usage: page_stalls [RUNS]\n");
        return 2;
    }
    try {
        return run(runs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page_stalls: %s\n", e.what());
        return 1;
    }
}
