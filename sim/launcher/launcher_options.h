// The launcher's run options: reading them from the command line, its usage
// text, and laying them over the scenario file.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvxsim::launcher {

// The exit status of bad use.
inline constexpr int BAD_USE = 2;

struct Options {
    std::optional<std::string> chip, rom, trace, summary, scenario, timing, syslog;
    std::optional<unsigned long> controllers;
    std::optional<std::uint32_t> pci_id;
    bool keep = false;
    std::string library;
    std::vector<std::string> command;
};

// The usage text, every option's line from the table of options.
const std::string& usage();

// The usage text and how the command runs, for --help.
const std::string& help();

// Reports bad use with the usage text; returns BAD_USE.
int bad_use(const std::string& message);

// A count such as "3" or "0x10"; none for anything else.
std::optional<unsigned long> parse_count(const std::string& text);

// Parses the run options; returns a status to exit with on bad use.
std::optional<int> parse_options(int argc, char** argv, Options& o);

// The scenario file with the command-line options applied over it.
std::optional<nlohmann::json> build_scenario(const Options& o, std::string& error);

}  // namespace kvxsim::launcher
