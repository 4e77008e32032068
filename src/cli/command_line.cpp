#include "cli/command_line.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "cli/update_run.h"
#include "driver/request_channel.h"

namespace {

constexpr const char* BANNER = "Zentrel RAID Controller Flash Update Utility v2.5.6.220\n\n";
constexpr const char* USAGE = "Usage: kvxflash [-b backup-file] [bios-file]\n";
constexpr const char* NO_CONTROLLER = "No supported controller found.\n";

// Oldest driver interface that speaks the request set this tool uses.
constexpr std::uint32_t MIN_DRIVER_VERSION = 0x02000000U;

int usage() {
    std::fputs(USAGE, stderr);
    return -1;
}

int no_controller() {
    std::fputs(NO_CONTROLLER, stderr);
    return -1;
}

}  // namespace

int kvxflash_main(int argc, char** argv) {
    std::fputs(BANNER, stderr);

    // 0 rather than 1: glibc then starts a fresh scan (and rereads
    // POSIXLY_CORRECT), so the entry can be called more than once.
    optind = 0;
    const char* backup_path = nullptr;
    for (int option = getopt(argc, argv, "b:"); option != -1; option = getopt(argc, argv, "b:")) {
        if (option != 'b') {
            return usage();  // getopt has already printed its diagnostic
        }
        backup_path = optarg;
    }
    if (argc - optind != 1) {
        return usage();
    }
    const char* image_path = argv[optind];

    // A failed query reads as all bits set and passes; the count query that
    // follows fails as well and gives the verdict.
    if (query_driver_version() < MIN_DRIVER_VERSION) {
        return no_controller();
    }
    const std::int32_t controller_count = query_controller_count();
    if (controller_count <= 0) {
        return no_controller();
    }
    return run_update(backup_path, image_path, controller_count);
}
