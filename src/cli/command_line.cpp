#include "cli/command_line.h"

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "cli/update_run.h"
#include "driver/instance_lock.h"
#include "driver/node_discovery.h"
#include "driver/request_channel.h"

namespace {

constexpr const char* BANNER = "Zentrel RAID Controller Flash Update Utility v2.5.6.220\n\n";
constexpr const char* USAGE = "Usage: kvxflash [-b backup-file] [bios-file]\n";
constexpr const char* NO_CONTROLLER = "No supported controller found.\n";
constexpr const char* ANOTHER_INSTANCE =
    "Another kvxflash is running on this driver; try again when it has finished.\n";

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

// Resolves the driver node ahead of the first request, which then finds it
// resolved (or, after a failed resolution, fails as it would have), and
// takes the one-instance lock on the driver. False when another run holds it.
bool claim_driver() {
    if (driver_node_path[0] == '\0' && locate_driver_node() != 0) {
        return true;
    }
    return lock_driver_instance() != InstanceLock::BUSY;
}

}  // namespace

int kvxflash_main(int argc, char** argv) {
    // Progress written to a pipe whose reader has gone (tee killed first)
    // must not end the process in the middle of a chip write; failed
    // writes to standard error are passed over.
    std::signal(SIGPIPE, SIG_IGN);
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

    if (!claim_driver()) {
        std::fputs(ANOTHER_INSTANCE, stderr);
        return -1;
    }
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
