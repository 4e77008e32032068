// The tool's modes, one row each: the update, and the looks and the backup
// beside it. The long options, the help text and the dispatch are all made
// from these rows, so a new mode is a new row and the function it runs.
#pragma once

#include <getopt.h>

#include <cstdint>
#include <span>
#include <string>

// What a mode's run is handed from its command line and the driver checks.
struct ModeCall {
    std::span<char* const> operands;  // the words after the options
    const char* option_argument;      // its long option's argument, if it takes one
    const char* short_backup;         // -b's file, which only the update accepts
    std::int32_t controller_count;    // 0 for a mode that does not need the driver

    const char* image() const { return operands.empty() ? nullptr : operands.front(); }
};

// A mode that takes as many words as it is given, none included.
inline constexpr int ANY_OPERANDS = -1;

struct ModeRow {
    // The long option that chooses it; none for the update, which runs
    // when no mode is named.
    const char* long_option;
    // The mode's name in the --json document.
    const char* json_name;
    int option_argument;  // getopt_long's no_argument or required_argument
    bool accepts_short_backup;
    int operands;  // how many words must follow the options, or ANY_OPERANDS
    // The help's synopsis, after "kvxflash "; a mode whose synopsis is its
    // bare option shares the last synopsis line with the others alike.
    const char* synopsis;
    // The help's option column, and the description beside it, whose lines
    // are indented under the first.
    const char* help_option;
    const char* help;
    // Whether it talks to the driver: the instance lock, the version and
    // the controller count come first, and a refusal ends the run there.
    bool needs_driver;
    // Whether it writes: to a chip, or a backup file of a ROM.
    bool writes;
    int (*run)(const ModeCall& call);
};

// The rows in the order of the help; the first is the update.
extern const std::span<const ModeRow> mode_table;

// getopt_long's value for a row's long option, beyond any character.
constexpr int FIRST_MODE_OPTION = 0x100;

// getopt_long's value for --json, which any mode takes: its report then
// goes to standard output as one JSON document.
constexpr int JSON_OPTION = 0xFF;

// getopt_long's long options, one per row that has one, then --json, ended
// by the null entry; each row's value is FIRST_MODE_OPTION plus its index.
extern const std::span<const option> mode_long_options;

// What --help prints.
std::string help_text();
