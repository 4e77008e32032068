// kvxsim: runs a program against the simulated driver.
//
//   kvxsim [options] -- COMMAND [ARGS...]
//   kvxsim --list-chips
//   kvxsim sample-rom [--pci-id VVVV:DDDD] [--size BYTES] OUT
//
// It builds a sandbox from the options and an optional scenario file, runs
// the command with libkvxsim.so preloaded as one job with it, waits for it
// whatever the terminal sends the job, removes the sandbox and ends as the
// command ended (its exit status or its signal). Bad use exits with status 2.
#include "sim/launcher/chip_list.h"
#include "sim/launcher/launcher_commands.h"
#include "sim/launcher/launcher_options.h"

#include <cstdio>
#include <cstring>
#include <exception>

using kvxsim::launcher::bad_use;

int main(int argc, char** argv) {
    // Only running out of memory or a broken file system can throw below;
    // report it rather than dying without a word.
    try {
        if (argc >= 2 && std::strcmp(argv[1], "--list-chips") == 0) {
            if (argc != 2)
                return bad_use("--list-chips takes no arguments");
            kvxsim::launcher::list_chips(stdout, "");
            return 0;
        }
        if (argc >= 2 && std::strcmp(argv[1], "sample-rom") == 0)
            return kvxsim::launcher::sample_rom(argc, argv);
        if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
            std::fputs(kvxsim::launcher::help().c_str(), stdout);
            return 0;
        }
        return kvxsim::launcher::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvxsim: %s\n", e.what());
        return 1;
    }
}
