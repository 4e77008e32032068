#include "cli/command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "cli/modes.h"
#include "cli/update_run.h"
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
constexpr const char* VERSION = "kvxflash " KVXFLASH_VERSION "\n";
constexpr const char* HELP =
    "Usage: kvxflash [-b backup-file] bios-file\n"
    "       kvxflash --check bios-file\n"
    "       kvxflash --verify bios-file\n"
    "       kvxflash --backup backup-file\n"
    "       kvxflash --list-chips | --help | --version\n"
    "\n"
    "Writes the BIOS image bios-file into the flash ROM of every controller the\n"
    "driver drives, one after another, and reads each back for comparison.\n"
    "\n"
    "  -b backup-file    before anything is written, save the ROM of controller 0\n"
    "                    to backup-file, a new file (it must not exist)\n"
    "  --check           write nothing; for every controller, say whether\n"
    "                    bios-file fits it and its flash chip is supported\n"
    "  --verify          write nothing; for every controller, compare its ROM with\n"
    "                    bios-file as an update would have written it\n"
    "  --backup FILE     save the ROM of controller 0 to FILE, which must not exist,\n"
    "                    and do nothing else\n"
    "  --list-chips      list the supported flash chips: ID, name, ID protocol,\n"
    "                    programming method\n"
    "  --help            show this help\n"
    "  --version         show the version\n"
    "\n"
    "Exit status: 0 on success (--check: every controller would be flashed;\n"
    "--verify: every ROM holds the image), 255 otherwise, 128+n when signal n\n"
    "interrupted an update or a backup. Messages and progress go to standard error.\n";

// Oldest driver interface that speaks the request set this tool uses.
constexpr std::uint32_t MIN_DRIVER_VERSION = 0x02000000U;

enum class Mode { FLASH, CHECK, VERIFY, BACKUP, LIST_CHIPS, HELP, VERSION };

// getopt_long's values for the long options, beyond any character.
enum LongOption : int {
    OPTION_CHECK = 0x100,
    OPTION_VERIFY,
    OPTION_BACKUP,
    OPTION_LIST_CHIPS,
    OPTION_HELP,
    OPTION_VERSION,
};

constexpr option LONG_OPTIONS[] = {
    {"check", no_argument, nullptr, OPTION_CHECK},
    {"verify", no_argument, nullptr, OPTION_VERIFY},
    {"backup", required_argument, nullptr, OPTION_BACKUP},
    {"list-chips", no_argument, nullptr, OPTION_LIST_CHIPS},
    {"help", no_argument, nullptr, OPTION_HELP},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
};

struct CommandLine {
    Mode mode = Mode::FLASH;
    bool two_modes = false;
    const char* backup_path = nullptr;  // -b, or --backup's file
    bool short_backup = false;          // -b was given
    const char* image_path = nullptr;
    int positional = 0;
};

Mode mode_of(int option) {
    switch (option) {
    case OPTION_CHECK:
        return Mode::CHECK;
    case OPTION_VERIFY:
        return Mode::VERIFY;
    case OPTION_BACKUP:
        return Mode::BACKUP;
    case OPTION_LIST_CHIPS:
        return Mode::LIST_CHIPS;
    case OPTION_HELP:
        return Mode::HELP;
    default:
        return Mode::VERSION;
    }
}

// False on an option getopt_long rejected (it has printed its diagnostic).
bool parse(int argc, char** argv, CommandLine& line) {
    // 0 rather than 1: glibc then starts a fresh scan (and rereads
    // POSIXLY_CORRECT), so the entry can be called more than once.
    optind = 0;
    for (int option = getopt_long(argc, argv, "b:", LONG_OPTIONS, nullptr); option != -1;
         option = getopt_long(argc, argv, "b:", LONG_OPTIONS, nullptr)) {
        if (option == 'b') {
            line.backup_path = optarg;
            line.short_backup = true;
            continue;
        }
        if (option < OPTION_CHECK) {
            return false;
        }
        const Mode mode = mode_of(option);
        line.two_modes = line.two_modes || (line.mode != Mode::FLASH && line.mode != mode);
        line.mode = mode;
        if (mode == Mode::BACKUP) {
            line.backup_path = optarg;
        }
    }
    line.positional = argc - optind;
    line.image_path = line.positional > 0 ? argv[optind] : nullptr;
    return true;
}

// Whether the words after the options fit the mode, and -b is only used
// when flashing.
bool well_formed(const CommandLine& line) {
    if (line.two_modes || (line.mode != Mode::FLASH && line.short_backup)) {
        return false;
    }
    switch (line.mode) {
    case Mode::FLASH:
    case Mode::CHECK:
    case Mode::VERIFY:
        return line.positional == 1;
    default:
        return line.positional == 0;
    }
}

int usage() {
    std::fputs(USAGE, stderr);
    return -1;
}

void print_no_controller() {
    std::fputs(NO_CONTROLLER, stderr);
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

int print_to_stdout(const char* text) {
    return std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : -1;
}

int run_with_driver(const CommandLine& line) {
    // The modes that write leave their trace in the system log; the
    // looks (check, verify) leave none.
    if (line.mode == Mode::FLASH || line.mode == Mode::BACKUP) {
        start_write_log();
    }
    const std::int32_t controller_count = usable_controllers();
    if (controller_count <= 0) {
        return -1;
    }
    switch (line.mode) {
    case Mode::CHECK:
        return run_check(line.image_path, controller_count);
    case Mode::VERIFY:
        return run_verify(line.image_path, controller_count);
    case Mode::BACKUP:
        return run_backup_only(line.backup_path);
    default:
        return run_update(line.backup_path, line.image_path, controller_count);
    }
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
        return usage();
    }
    switch (line.mode) {
    case Mode::HELP:
        return print_to_stdout(HELP);
    case Mode::VERSION:
        return print_to_stdout(VERSION);
    case Mode::LIST_CHIPS:
        return list_chips();
    default:
        return run_with_driver(line);
    }
}
