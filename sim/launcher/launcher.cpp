// kvxsim: runs a program against the simulated driver.
//
//   kvxsim [options] -- COMMAND [ARGS...]
//   kvxsim --list-chips
//   kvxsim sample-rom [--pci-id VVVV:DDDD] [--size BYTES] OUT
//
// It builds a sandbox from the options and an optional scenario file, runs
// the command with libkvxsim.so preloaded, removes the sandbox and returns
// the command's exit status. Bad use exits with status 2.
#include "sim/launcher/child_process.h"
#include "sim/launcher/sample_rom.h"
#include "sim/launcher/sandbox.h"
#include "sim/machine/scenario.h"
#include "sim/model/chip_models.h"
#include "sim/model/timing.h"

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#ifndef KVXSIM_EMULATOR
#define KVXSIM_EMULATOR ""
#endif

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int BAD_USE = 2;

const char USAGE[] =
    "usage: kvxsim [options] -- COMMAND [ARGS...]\n"
    "       kvxsim --list-chips\n"
    "       kvxsim sample-rom [--pci-id VVVV:DDDD] [--size BYTES] OUT\n"
    "options:\n"
    "  --chip NAME          flash chip of every controller (default \"SST 39SF010A\")\n"
    "  --controllers N      number of controllers (default 1)\n"
    "  --pci-id VVVV:DDDD   PCI vendor and device of every controller (default 1D0F:4A21)\n"
    "  --rom FILE           ROM file of controller 0 (kept after the run)\n"
    "  --trace FILE         write the driver request trace to FILE\n"
    "  --summary FILE       write the run's figures to FILE at its end: requests by\n"
    "                       kind, ROM reads and writes, time on the chips' clock\n"
    "  --scenario FILE      JSON scenario (see the simulator's README)\n"
    "  --timing MODE        how long a chip stays busy:\n"
    "                         counted    a fixed number of status reads (default)\n"
    "                         datasheet  the chips' datasheet times, on a simulated\n"
    "                                    clock that each request moves on by 5 us;\n"
    "                                    the program's clocks and sleeps follow it\n"
    "                                    and nothing waits: deterministic and fast,\n"
    "                                    and --summary tells the time on hardware\n"
    "                         real       the datasheet times on the wall clock,\n"
    "                                    each request at least 5 us: a live demo\n"
    "  --keep               keep the sandbox directory\n"
    "  --library FILE       the preload library (default: next to kvxsim)\n";

int bad_use(const std::string& message) {
    std::fprintf(stderr, "kvxsim: %s\n%s", message.c_str(), USAGE);
    return BAD_USE;
}

void list_chips(std::FILE* out, const char* indent) {
    for (const kvxsim::ChipModel& chip : kvxsim::chip_catalogue()) {
        std::fprintf(out, "%s0x%04X %s %s %s\n", indent, chip.id, std::string(chip.name).c_str(),
                     std::string(kvxsim::protocol_name(chip.protocol)).c_str(),
                     kvxsim::family_name(chip).c_str());
    }
}

std::optional<std::uint32_t> parse_pci_id(const std::string& text) {
    return kvxsim::parse_pci_id_text(text);
}

std::optional<unsigned long> parse_count(const std::string& text) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || text[0] == '-')
        return std::nullopt;
    return v;
}

int sample_rom(int argc, char** argv) {
    std::uint32_t pci_id = kvxsim::DEFAULT_PCI_ID;
    unsigned long size = 65536;
    std::string out;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--pci-id" || arg == "--size") && i + 1 >= argc)
            return bad_use(arg + " needs a value");
        if (arg == "--pci-id") {
            const auto id = parse_pci_id(argv[++i]);
            if (!id)
                return bad_use("--pci-id wants VVVV:DDDD in hex, not \"" + std::string(argv[i]) +
                               "\"");
            pci_id = *id;
        } else if (arg == "--size") {
            const auto v = parse_count(argv[++i]);
            if (!v || *v == 0 || *v % 512 != 0 || *v > kvxsim::SAMPLE_ROM_MAX_SIZE) {
                return bad_use("--size wants a multiple of 512 up to " +
                               std::to_string(kvxsim::SAMPLE_ROM_MAX_SIZE) + ", not \"" + argv[i] +
                               "\"");
            }
            size = *v;
        } else if (arg.rfind("--", 0) == 0 || !out.empty()) {
            return bad_use("sample-rom: unexpected argument \"" + arg + "\"");
        } else {
            out = arg;
        }
    }
    if (out.empty())
        return bad_use("sample-rom needs an output file");
    const auto rom = kvxsim::make_sample_rom(pci_id, static_cast<std::uint32_t>(size));
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(rom.data()), static_cast<std::streamsize>(rom.size()));
    if (!file.flush()) {
        std::fprintf(stderr, "kvxsim: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

std::string default_library() {
    if (const char* env = std::getenv("KVXSIM_LIBRARY"); env != nullptr && env[0] != '\0')
        return env;
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "libkvxsim.so";
    self[n] = '\0';
    return (fs::path(self).parent_path() / "libkvxsim.so").string();
}

struct Options {
    std::optional<std::string> chip, rom, trace, summary, scenario, timing;
    std::optional<unsigned long> controllers;
    std::optional<std::uint32_t> pci_id;
    bool keep = false;
    std::string library;
    std::vector<std::string> command;
};

// Parses the run options; returns a status to exit with on bad use.
std::optional<int> parse_options(int argc, char** argv, Options& o) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--keep") {
            o.keep = true;
            continue;
        }
        const bool takes_value = arg == "--chip" || arg == "--controllers" || arg == "--pci-id" ||
                                 arg == "--rom" || arg == "--trace" || arg == "--summary" ||
                                 arg == "--scenario" || arg == "--timing" || arg == "--library";
        if (!takes_value)
            return bad_use("unknown option \"" + arg + "\"");
        if (i + 1 >= argc)
            return bad_use(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--chip") {
            if (kvxsim::find_chip(value) == nullptr) {
                std::fprintf(stderr, "kvxsim: unknown chip \"%s\"; the chips are:\n",
                             value.c_str());
                list_chips(stderr, "  ");
                return BAD_USE;
            }
            o.chip = value;
        } else if (arg == "--controllers") {
            o.controllers = parse_count(value);
            if (!o.controllers || *o.controllers > 64)
                return bad_use("--controllers wants a number from 0 to 64");
        } else if (arg == "--pci-id") {
            o.pci_id = parse_pci_id(value);
            if (!o.pci_id)
                return bad_use("--pci-id wants VVVV:DDDD in hex, not \"" + value + "\"");
        } else if (arg == "--rom") {
            o.rom = fs::absolute(value).string();
        } else if (arg == "--trace") {
            o.trace = fs::absolute(value).string();
        } else if (arg == "--summary") {
            o.summary = fs::absolute(value).string();
        } else if (arg == "--scenario") {
            o.scenario = value;
        } else if (arg == "--timing") {
            if (!kvxsim::parse_timing(value))
                return bad_use("--timing wants \"counted\", \"datasheet\" or \"real\"");
            o.timing = value;
        } else {
            o.library = value;
        }
    }
    for (; i < argc; ++i)
        o.command.emplace_back(argv[i]);
    if (o.command.empty())
        return bad_use("no command to run (put it after --)");
    if (o.library.empty())
        o.library = default_library();
    return std::nullopt;
}

// The scenario file with the command-line options applied over it.
std::optional<json> build_scenario(const Options& o, std::string& error) {
    json j = json::object();
    if (o.scenario) {
        std::ifstream in(*o.scenario);
        if (!in) {
            error = *o.scenario + ": cannot be read";
            return std::nullopt;
        }
        j = json::parse(in, nullptr, false);
        if (j.is_discarded()) {
            error = *o.scenario + ": not valid JSON";
            return std::nullopt;
        }
        if (!j.is_object()) {
            error = *o.scenario + ": scenario: must be an object";
            return std::nullopt;
        }
    }
    if (!j.contains("controllers") || !j["controllers"].is_array()) {
        if (!j.contains("controllers"))
            j["controllers"] = json::array({json::object()});
    }
    json& controllers = j["controllers"];
    if (o.controllers && controllers.is_array()) {
        const json model = controllers.empty() ? json::object() : controllers.back();
        while (controllers.size() < *o.controllers)
            controllers.push_back(model);
        while (controllers.size() > *o.controllers)
            controllers.erase(controllers.size() - 1);
    }
    if (controllers.is_array()) {
        for (json& c : controllers) {
            if (!c.is_object())
                continue;
            if (o.chip)
                c["chip"] = *o.chip;
            if (o.pci_id)
                c["pci_id"] = *o.pci_id;
        }
        if (o.rom && !controllers.empty() && controllers[0].is_object())
            controllers[0]["rom"] = *o.rom;
    }
    if (o.timing)
        j["timing"] = *o.timing;
    return j;
}

int run(int argc, char** argv) {
    Options o;
    if (auto status = parse_options(argc, argv, o))
        return *status;
    std::string error;
    const auto j = build_scenario(o, error);
    if (!j)
        return bad_use(error);
    const auto scenario = kvxsim::parse_scenario(*j, error);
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
    if (!kvxsim::prepare_sandbox(root, *scenario, error)) {
        std::fprintf(stderr, "kvxsim: %s\n", error.c_str());
        fs::remove_all(root);
        return 1;
    }
    if (o.trace)
        std::ofstream(*o.trace, std::ios::trunc);
    if (o.summary) {
        // Only a run that reached the driver leaves one.
        std::error_code ignored;
        fs::remove(*o.summary, ignored);
    }

    const kvxsim::SimEnvironment env{o.library,       root,
                                     scenario_path,   o.trace.value_or(""),
                                     KVXSIM_EMULATOR, o.summary.value_or("")};
    const kvxsim::ChildResult result = kvxsim::run_under_sim(env, o.command, false);
    if (o.keep) {
        std::fprintf(stderr, "kvxsim: sandbox kept in %s\n", root.c_str());
    } else {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    return result.status;
}

}  // namespace

int main(int argc, char** argv) {
    // Only running out of memory or a broken file system can throw below;
    // report it rather than dying without a word.
    try {
        if (argc >= 2 && std::strcmp(argv[1], "--list-chips") == 0) {
            if (argc != 2)
                return bad_use("--list-chips takes no arguments");
            list_chips(stdout, "");
            return 0;
        }
        if (argc >= 2 && std::strcmp(argv[1], "sample-rom") == 0)
            return sample_rom(argc, argv);
        if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvxsim: %s\n", e.what());
        return 1;
    }
}
