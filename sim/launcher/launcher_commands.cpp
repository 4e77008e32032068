// The launcher's commands: a sample option ROM, and a run of a program in a
// sandbox built from the options and the scenario.
#include "sim/launcher/launcher_commands.h"
#include "sim/launcher/child_process.h"
#include "sim/launcher/launcher_options.h"
#include "sim/launcher/sample_rom.h"
#include "sim/launcher/sandbox.h"
#include "sim/launcher/signal_relay.h"
#include "sim/launcher/syslog_receiver.h"
#include "sim/machine/scenario.h"
#include "sim/trace/trace_writer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#ifndef KVXSIM_EMULATOR
// Set at build time; when empty, run() starts the command directly with the library preloaded
// instead of through an emulator.
#define KVXSIM_EMULATOR ""
#endif

namespace kvxsim::launcher {

namespace fs = std::filesystem;

int sample_rom(int argc, char** argv) {
    std::uint32_t pci_id = DEFAULT_PCI_ID;
    unsigned long size = 65536;
    std::string out;
    // Starts at 2 because argv[1] is the word "sample-rom" itself.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Checked before either option advances `i`, so that argv[++i] below stays inside the
        // arguments.
        if ((arg == "--pci-id" || arg == "--size") && i + 1 >= argc)
            return bad_use(arg + " needs a value");
        if (arg == "--pci-id") {
            const auto id = parse_pci_id_text(argv[++i]);
            if (!id)
                return bad_use("--pci-id wants VVVV:DDDD in hex, not \"" + std::string(argv[i]) +
                               "\"");
            pci_id = *id;
        } else if (arg == "--size") {
            const auto v = parse_count(argv[++i]);
            // The limit of 255 * 512 = 130560 keeps the length in 512-byte units within the ROM
            // header's single byte. 1024 passes, 1000 is no multiple, and 131072 would need 256
            // units.
            if (!v || *v == 0 || *v % 512 != 0 || *v > SAMPLE_ROM_MAX_SIZE) {
                return bad_use("--size wants a multiple of 512 up to " +
                               std::to_string(SAMPLE_ROM_MAX_SIZE) + ", not \"" + argv[i] + "\"");
            }
            size = *v;
        } else if (arg.rfind("--", 0) == 0 || !out.empty()) {
            // Also refuses a second file name, as `out` is then already filled.
            return bad_use("sample-rom: unexpected argument \"" + arg + "\"");
        } else {
            out = arg;
        }
    }
    if (out.empty())
        return bad_use("sample-rom needs an output file");
    const auto rom = make_sample_rom(pci_id, static_cast<std::uint32_t>(size));
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(rom.data()), static_cast<std::streamsize>(rom.size()));
    // One test covers the open, the write and the flush, since a stream keeps its failed state;
    // flushing makes a full disk show here and not in the destructor, where it would go unnoticed.
    if (!file.flush()) {
        std::fprintf(stderr, "kvxsim: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

int run(int argc, char** argv) {
    Options o;
    if (auto status = parse_options(argc, argv, o))
        return *status;
    std::string error;
    const auto j = build_scenario(o, error);
    if (!j)
        return bad_use(error);
    const auto scenario = parse_scenario(*j, error);
    if (!scenario)
        return bad_use((o.scenario ? *o.scenario + ": " : std::string()) + error);

    const char* tmp = std::getenv("TMPDIR");
    std::string root_template =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kvxsim.XXXXXX";
    if (::mkdtemp(root_template.data()) == nullptr) {
        std::fprintf(stderr, "kvxsim: cannot create a sandbox in %s\n", root_template.c_str());
        return 1;
    }
    const std::string root = root_template;
    const std::string scenario_path = root + "/scenario.json";
    std::ofstream(scenario_path) << j->dump(2) << "\n";
    if (!prepare_sandbox(root, *scenario, error)) {
        std::fprintf(stderr, "kvxsim: %s\n", error.c_str());
        fs::remove_all(root);
        return 1;
    }
    if (o.trace && !create_trace_file(*o.trace, error)) {
        std::fprintf(stderr, "kvxsim: %s\n", error.c_str());
        fs::remove_all(root);
        return 1;
    }
    if (o.summary) {
        // Only a run that reached the driver leaves one.
        std::error_code ignored;
        fs::remove(*o.summary, ignored);
    }

    const SimEnvironment env{o.library,       root,
                             scenario_path,   o.trace.value_or(""),
                             KVXSIM_EMULATOR, o.summary.value_or("")};
    // The command is waited for whatever the terminal sends the job, and
    // the launcher ends as it did, once the sandbox is cleared away.
    std::optional<SyslogToFile> log;
    if (o.syslog && !log.emplace(root, *o.syslog).valid()) {
        std::fprintf(stderr, "kvxsim: %s\n", log->error().c_str());
        log.reset();
        fs::remove_all(root);
        return 1;
    }
    const ChildResult result = run_under_sim_as_job(env, o.command);
    log.reset();
    if (o.keep) {
        std::fprintf(stderr, "kvxsim: sandbox kept in %s\n", root.c_str());
    } else {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    if (result.signal != 0)
        end_by_signal(result.signal);
    return result.status;
}

}  // namespace kvxsim::launcher
