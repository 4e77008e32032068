// The launcher's run options as a table: each option's name, its argument,
// its help, how its value is taken and where it goes in the scenario.
#include "sim/launcher/launcher_options.h"
#include "sim/launcher/chip_list.h"
#include "sim/machine/scenario.h"
#include "sim/model/chip_models.h"
#include "sim/model/timing.h"

#include <nlohmann/json.hpp>

#include <unistd.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace kvxsim::launcher {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Where an option goes in the scenario's JSON. The list of controllers is
// shaped first, so that the options after it reach every controller.
enum class Overlay {
    None,             // the run's own, not the scenario's
    ControllerList,   // the "controllers" array
    EachController,   // every controller in it
    FirstController,  // controller 0
    TopLevel,         // the scenario itself
};

// One row of the options table. A row with Overlay::None has a null `apply`, as its value never
// enters the scenario; a row with any other overlay must have one, because apply_options calls it
// unchecked.
struct LauncherOption {
    std::string_view name;
    std::string_view argument;  // its value in the usage; empty: it takes none
    std::string_view help;      // lines after the first are indented under it
    // Takes the option's value; a status to exit with on bad use.
    std::optional<int> (*take)(const std::string& value, Options& o);
    Overlay overlay;
    // Lays the option, if it was given, over its place in the scenario.
    void (*apply)(const Options& o, json& place);
};

std::optional<int> take_chip(const std::string& value, Options& o) {
    // The name is checked while the command line is read, so a typing error brings the list of
    // valid names and not a later complaint about the scenario.
    if (find_chip(value) == nullptr) {
        std::fprintf(stderr, "kvxsim: unknown chip \"%s\"; the chips are:\n", value.c_str());
        list_chips(stderr, "  ");
        return BAD_USE;
    }
    o.chip = value;
    return std::nullopt;
}

std::optional<int> take_controllers(const std::string& value, Options& o) {
    o.controllers = parse_count(value);
    // The bound also catches numbers too large for the type, which parse_count returns as the
    // largest unsigned long. Zero is allowed and empties the list.
    if (!o.controllers || *o.controllers > 64)
        return bad_use("--controllers wants a number from 0 to 64");
    return std::nullopt;
}

std::optional<int> take_pci_id(const std::string& value, Options& o) {
    o.pci_id = parse_pci_id_text(value);
    if (!o.pci_id)
        return bad_use("--pci-id wants VVVV:DDDD in hex, not \"" + value + "\"");
    return std::nullopt;
}

std::optional<int> take_timing(const std::string& value, Options& o) {
    if (!parse_timing(value))
        return bad_use("--timing wants \"counted\", \"datasheet\" or \"real\"");
    o.timing = value;
    return std::nullopt;
}

// The copies of the last controller, or of an empty one, that make up the
// number asked for; or the last ones dropped.
void apply_controllers(const Options& o, json& controllers) {
    if (!o.controllers)
        return;
    // A copy and not a reference, since push_back may move the array's elements. With one
    // controller in the file and "--controllers 3", two copies of it are added; with three in the
    // file and "--controllers 1", the last two go.
    const json model = controllers.empty() ? json::object() : controllers.back();
    while (controllers.size() < *o.controllers)
        controllers.push_back(model);
    while (controllers.size() > *o.controllers)
        controllers.erase(controllers.size() - 1);
}

const LauncherOption OPTIONS[] = {
    {"--chip", "NAME", "flash chip of every controller (default \"SST 39SF010A\")", take_chip,
     Overlay::EachController,
     [](const Options& o, json& controller) {
         if (o.chip)
             controller["chip"] = *o.chip;
     }},
    {"--controllers", "N", "number of controllers (default 1)", take_controllers,
     Overlay::ControllerList, apply_controllers},
    {"--pci-id", "VVVV:DDDD", "PCI vendor and device of every controller (default 1D0F:4A21)",
     take_pci_id, Overlay::EachController,
     [](const Options& o, json& controller) {
         if (o.pci_id)
             controller["pci_id"] = *o.pci_id;
     }},
    {"--rom", "FILE", "ROM file of controller 0 (kept after the run)",
     [](const std::string& value, Options& o) -> std::optional<int> {
         o.rom = fs::absolute(value).string();
         return std::nullopt;
     },
     Overlay::FirstController,
     [](const Options& o, json& controller) {
         if (o.rom)
             controller["rom"] = *o.rom;
     }},
    {"--trace", "FILE", "write the driver request trace to FILE",
     [](const std::string& value, Options& o) -> std::optional<int> {
         o.trace = fs::absolute(value).string();
         return std::nullopt;
     },
     Overlay::None, nullptr},
    {"--summary", "FILE",
     "write the run's figures to FILE at its end: requests by\n"
     "kind, ROM reads and writes, time on the chips' clock",
     [](const std::string& value, Options& o) -> std::optional<int> {
         o.summary = fs::absolute(value).string();
         return std::nullopt;
     },
     Overlay::None, nullptr},
    {"--syslog", "FILE",
     "write the program's system log records to FILE, one\n"
     "line each (without it they go nowhere)",
     [](const std::string& value, Options& o) -> std::optional<int> {
         o.syslog = fs::absolute(value).string();
         return std::nullopt;
     },
     Overlay::None, nullptr},
    {"--scenario", "FILE", "JSON scenario (see the simulator's README)",
     [](const std::string& value, Options& o) -> std::optional<int> {
         o.scenario = value;
         return std::nullopt;
     },
     Overlay::None, nullptr},
    {"--timing", "MODE",
     "how long a chip stays busy:\n"
     "  counted    a fixed number of status reads (default)\n"
     "  datasheet  the chips' datasheet times, on a simulated\n"
     "             clock that each request moves on by 5 us;\n"
     "             the program's clocks and sleeps follow it\n"
     "             and nothing waits: deterministic and fast,\n"
     "             and --summary tells the time on hardware\n"
     "  real       the datasheet times on the wall clock,\n"
     "             each request at least 5 us: a live demo",
     take_timing, Overlay::TopLevel,
     [](const Options& o, json& scenario) {
         if (o.timing)
             scenario["timing"] = *o.timing;
     }},
    {"--keep", "", "keep the sandbox directory",
     [](const std::string&, Options& o) -> std::optional<int> {
         o.keep = true;
         return std::nullopt;
     },
     Overlay::None, nullptr},
    {"--library", "FILE", "the preload library (default: next to kvxsim)",
     [](const std::string& value, Options& o) -> std::optional<int> {
         o.library = value;
         return std::nullopt;
     },
     Overlay::None, nullptr},
};

// Only the whole name matches, so "--chip=NAME" is unknown and the value has to be a word of its
// own. The pointer refers to the static table and stays valid.
const LauncherOption* find_option(const std::string& name) {
    for (const LauncherOption& option : OPTIONS) {
        if (option.name == name)
            return &option;
    }
    return nullptr;
}

// Runs each row of one overlay on `place`. It must not be called with Overlay::None, whose rows
// have no function to call. Options that were not given change nothing, as each `apply` tests its
// own field first.
void apply_options(Overlay overlay, const Options& o, json& place) {
    for (const LauncherOption& option : OPTIONS) {
        if (option.overlay == overlay)
            option.apply(o, place);
    }
}

// How the command runs, after the options in the help.
constexpr const char* COMMAND_JOB =
    "\n"
    "The command runs with kvxsim as one job: Ctrl-C, Ctrl-\\, Ctrl-Z and a\n"
    "hang-up of the terminal reach the command itself, and kvxsim waits for it;\n"
    "SIGINT, SIGTERM, SIGHUP or SIGTSTP sent to kvxsim alone is passed on to it.\n"
    "kvxsim stops when the command stops and continues it when continued. When\n"
    "the command has ended, kvxsim removes the sandbox (unless --keep) and ends\n"
    "as the command did: with its exit status, or by the same signal.\n";

std::string make_usage() {
    // The help starts in this column; the lines after an option's first
    // line are indented to it.
    constexpr std::size_t HELP_COLUMN = 23;
    std::string text =
        "usage: kvxsim [options] -- COMMAND [ARGS...]\n"
        "       kvxsim --list-chips\n"
        "       kvxsim sample-rom [--pci-id VVVV:DDDD] [--size BYTES] OUT\n"
        "options:\n";
    for (const LauncherOption& option : OPTIONS) {
        std::string line = "  " + std::string(option.name);
        if (!option.argument.empty())
            line += " " + std::string(option.argument);
        // Pads the name and argument to the help column: "  --keep" is 8 characters and gets 15
        // spaces. resize would also cut a longer text, so name and argument together must stay
        // short enough to leave a space before the help.
        line.resize(HELP_COLUMN, ' ');
        text += line;
        for (const char c : option.help) {
            text += c;
            if (c == '\n')
                text.append(HELP_COLUMN, ' ');
        }
        text += '\n';
    }
    return text;
}

std::string default_library() {
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("KVXSIM_LIBRARY"); env != nullptr && env[0] != '\0')
        return env;
    char self[PATH_MAX];
    // readlink adds no terminator, so one byte is held back for the zero written below.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // Without the path of the running program the bare name is returned, which leaves finding the
    // library to the dynamic loader's search.
    if (n <= 0)
        return "libkvxsim.so";
    self[n] = '\0';
    return (fs::path(self).parent_path() / "libkvxsim.so").string();
}

}  // namespace

const std::string& usage() {
    // Built on the first call and kept, so the returned reference stays valid for the rest of the
    // run.
    static const std::string text = make_usage();
    return text;
}

const std::string& help() {
    static const std::string text = usage() + COMMAND_JOB;
    return text;
}

int bad_use(const std::string& message) {
    std::fprintf(stderr, "kvxsim: %s\n%s", message.c_str(), usage().c_str());
    return BAD_USE;
}

std::optional<unsigned long> parse_count(const std::string& text) {
    char* end = nullptr;
    // Base 0 takes the base from the prefix: "16" and "0x10" both give 16, while "010" is octal
    // and gives 8.
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // `end` must have reached the terminator, so "12k" is refused. The minus sign needs its own
    // test because strtoul accepts it and wraps: "-1" would become the largest unsigned long.
    if (text.empty() || *end != '\0' || text[0] == '-')
        return std::nullopt;
    return v;
}

// Reads options up to "--" and takes everything after it as the command, untouched. A plain word
// before "--" is an unknown option, so the command cannot start without the separator. When an
// option is repeated, the later value replaces the earlier one.
std::optional<int> parse_options(int argc, char** argv, Options& o) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        const LauncherOption* option = find_option(arg);
        if (option == nullptr)
            return bad_use("unknown option \"" + arg + "\"");
        if (option->argument.empty()) {
            if (auto status = option->take("", o))
                return status;
            continue;
        }
        if (i + 1 >= argc)
            return bad_use(arg + " needs a value");
        // The next word is taken as the value whatever it looks like, so "--rom --keep" names a
        // file called "--keep".
        if (auto status = option->take(argv[++i], o))
            return status;
    }
    for (; i < argc; ++i)
        o.command.emplace_back(argv[i]);
    if (o.command.empty())
        return bad_use("no command to run (put it after --)");
    // Filled in last, so the default is looked up only when --library gave nothing.
    if (o.library.empty())
        o.library = default_library();
    return std::nullopt;
}

// Starts from the scenario file, or from an empty object without one, and lays the given options
// over it, so the command line wins over the file. Only the outer shape is checked here; on
// failure `error` names the file and the result is empty.
std::optional<json> build_scenario(const Options& o, std::string& error) {
    json j = json::object();
    if (o.scenario) {
        std::ifstream in(*o.scenario);
        if (!in) {
            error = *o.scenario + ": cannot be read";
            return std::nullopt;
        }
        // With the last argument false the parser does not throw but returns a discarded value,
        // which is tested next.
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
    // A scenario that says nothing of controllers gets one with no settings, which gives the
    // options for controllers something to write to. An empty list in the file is kept as it is.
    if (!j.contains("controllers"))
        j["controllers"] = json::array({json::object()});
    // A list that is not one is left to the scenario's reader to refuse.
    json& controllers = j["controllers"];
    if (controllers.is_array()) {
        // The list gets its final length first; in the opposite order, controllers added by
        // --controllers could miss settings meant for all.
        apply_options(Overlay::ControllerList, o, controllers);
        for (json& c : controllers) {
            // Setting a key on a string or a number would throw, so such an entry is left
            // unchanged.
            if (c.is_object())
                apply_options(Overlay::EachController, o, c);
        }
        // With "--controllers 0" there is no controller 0, and --rom then has nowhere to go.
        if (!controllers.empty() && controllers[0].is_object())
            apply_options(Overlay::FirstController, o, controllers[0]);
    }
    apply_options(Overlay::TopLevel, o, j);
    return j;
}

}  // namespace kvxsim::launcher
