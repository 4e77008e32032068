#include "cli/command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "cli/json_output.h"
#include "cli/mode_table.h"
#include "cli/version.h"
#include "driver/instance_lock.h"
#include "driver/node_discovery.h"
#include "driver/request_channel.h"
#include "flash/write_log.h"

namespace {

constexpr const char* BANNER =
    "Zentrel RAID Controller Flash Update Utility v" KVXFLASH_VERSION "\n\n";
constexpr const char* USAGE = "Usage: kvxflash [-b backup-file] [bios-file]\n";
constexpr const char* NO_CONTROLLER = "No supported controller found.\n";
constexpr const char* ANOTHER_INSTANCE =
    "Another kvxflash is running on this driver; try again when it has finished.\n";

// Oldest driver interface that speaks the request set this tool uses.
constexpr std::uint32_t MIN_DRIVER_VERSION = 0x02000000U;

struct CommandLine {
    const ModeRow* mode = &mode_table.front();  // the update until an option names another
    bool two_modes = false;
    const char* option_argument = nullptr;  // the mode's long option's argument
    const char* short_backup = nullptr;     // -b's file
    std::span<char* const> operands;
};

// False on an option getopt_long rejected (it has printed its diagnostic).
// The scan goes on past it, silently, for a --json further on: a refused
// command line still gets its document.
bool parse(int argc, char** argv, CommandLine& line) {
    // 0 rather than 1: glibc then starts a fresh scan (and rereads
    // POSIXLY_CORRECT), so the entry can be called more than once.
    optind = 0;
    opterr = 1;
    bool accepted = true;
    const option* long_options = mode_long_options.data();
    for (int option = getopt_long(argc, argv, "b:", long_options, nullptr); option != -1;
         option = getopt_long(argc, argv, "b:", long_options, nullptr)) {
        if (option == JSON_OPTION) {
            request_json_document();
            continue;
        }
        if (!accepted) {
            continue;
        }
        if (option == 'b') {
            line.short_backup = optarg;
            continue;
        }
        if (option < FIRST_MODE_OPTION) {
            accepted = false;
            opterr = 0;
            continue;
        }
        // The long options' values are their rows'.
        const ModeRow* mode = &mode_table[static_cast<std::size_t>(option - FIRST_MODE_OPTION)];
        line.two_modes = line.two_modes || (line.mode != &mode_table.front() && line.mode != mode);
        line.mode = mode;
        if (mode->option_argument != no_argument) {
            line.option_argument = optarg;
        }
    }
    opterr = 1;
    line.operands = std::span<char* const>(argv + optind, static_cast<std::size_t>(argc - optind));
    return accepted;
}

// Whether the words after the options fit the mode, and -b is only used
// where the mode takes it.
bool well_formed(const CommandLine& line) {
    if (line.two_modes || (line.short_backup != nullptr && !line.mode->accepts_short_backup)) {
        return false;
    }
    return line.mode->operands == ANY_OPERANDS ||
           line.operands.size() == static_cast<std::size_t>(line.mode->operands);
}

int usage() {
    std::fputs(USAGE, stderr);
    json_set_mode(nullptr);
    json_set_error("usage", USAGE);
    return -1;
}

void print_no_controller() {
    std::fputs(NO_CONTROLLER, stderr);
    json_set_error("no_driver", NO_CONTROLLER);
}

// Resolves the driver node ahead of the first request, which then finds it
// resolved (or, after a failed resolution, fails as it would have), and
// takes the one-instance lock on the driver's node. With no node there
// is nothing to lock: UNAVAILABLE, and the requests fail on their own.
InstanceLock lock_resolved_driver() {
    if (driver_node_path[0] == '\0' && locate_driver_node() != 0) {
        return InstanceLock::UNAVAILABLE;
    }
    return lock_driver_instance();
}

// The driver's checks shared by every mode that talks to it: one run per
// driver, a recent enough interface, at least one controller. Returns the
// controller count, or 0 once the refusal has been printed.
std::int32_t usable_controllers() {
    // Only another run's lock turns this one away: a lock that cannot be
    // taken leaves the run unprotected rather than refused.
    if (lock_resolved_driver() == InstanceLock::BUSY) {
        std::fputs(ANOTHER_INSTANCE, stderr);
        json_set_error("locked", ANOTHER_INSTANCE);
        log_refused_busy_driver();
        return 0;
    }
    // A failed query reads as all bits set and passes; the count query that
    // follows fails as well and gives the verdict.
    if (query_driver_version() < MIN_DRIVER_VERSION) {
        print_no_controller();
        return 0;
    }
    const std::int32_t controller_count = query_controller_count();
    if (controller_count <= 0) {
        print_no_controller();
        return 0;
    }
    return controller_count;
}

// A mode that talks to the driver runs once the driver's checks have
// passed. The modes that write leave their trace in the system log; the
// looks (check, verify) leave none.
int run_with_driver(const CommandLine& line, ModeCall& call) {
    if (line.mode->writes) {
        start_write_log();
    }
    call.controller_count = usable_controllers();
    if (call.controller_count <= 0) {
        return -1;
    }
    return line.mode->run(call);
}

}  // namespace

int kvxflash_main(int argc, char** argv) {
    // Progress written to a pipe whose reader has gone (tee killed first),
    // or to a log that has reached the file size limit (prlimit --fsize),
    // must not end the process in the middle of a chip write; failed
    // writes to standard error are passed over.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::fputs(BANNER, stderr);

    CommandLine line;
    if (!parse(argc, argv, line) || !well_formed(line)) {
        return finish_json_document(usage());
    }
    json_set_mode(line.mode->json_name);
    ModeCall call{.operands = line.operands,
                  .option_argument = line.option_argument,
                  .short_backup = line.short_backup,
                  .controller_count = 0};
    return finish_json_document(line.mode->needs_driver ? run_with_driver(line, call)
                                                        : line.mode->run(call));
}
