/*
 * Keeps one compile-time row per mode and derives the getopt_long options and the help text from
 * the rows, so that neither can drift from the table. Small adapters give the mode functions the
 * one signature a row can store, each picking out of ModeCall what its function takes. A row's
 * index is the link between the two tables: an option's value is FIRST_MODE_OPTION plus that
 * index, so moving a row renumbers its option. The compiler checks the rows and fills the option
 * array, and a malformed row stops the build.
 */
#include "cli/mode_table.h"

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/json_output.h"
#include "cli/modes.h"
#include "cli/update_run.h"
#include "cli/version.h"

namespace {

// Adjacent literals are joined by the compiler, so KVXFLASH_VERSION has to be a macro that expands
// to a string literal, not a variable.
constexpr const char* VERSION = "kvxflash " KVXFLASH_VERSION "\n";

// The help's paragraphs around the modes' rows.
constexpr const char* HELP_INTRO =
    "Writes the BIOS image bios-file into the flash ROM of every controller the\n"
    "driver drives, one after another, and reads each back for comparison.\n";
constexpr const char* HELP_EXIT =
    "Exit status: 0 on success (--check: every controller would be flashed;\n"
    "--verify: every ROM holds the image; --info: every ROM could be read and,\n"
    "with bios-files given, holds one of them), 255 otherwise, 128+n when signal n\n"
    "interrupted an update or a backup. Messages and progress go to standard error.\n";

// The help's option column: descriptions start here.
constexpr std::size_t HELP_COLUMN = 20;
// With two blanks also kept after the option, HELP_COLUMN leaves 20 - 2 - 2 = 16 characters for a
// row's help_option; "-b backup-file" takes 14.
constexpr std::size_t HELP_INDENT = 2;

// Standard output, unless the document is written there. Standard output
// that cannot be written fails the run: its reader misses the answer. With
// the document the text goes to standard error, whose failed writes are
// passed over as every message's are, and the status stays what it is
// without --json.
int print_to_stdout(const char* text) {
    std::FILE* const out = human_output();
    // The flush belongs to the test: output to a file or pipe is buffered, so fputs can succeed
    // and a full disk show only when the buffer is written out.
    const bool written = std::fputs(text, out) >= 0 && std::fflush(out) == 0;
    return written || out == stderr ? 0 : -1;
}

// The row's operand count of 1 is what lets this adapter rely on image(), which is null when there
// are no operands.
int run_update_mode(const ModeCall& call) {
    return run_update(call.short_backup, call.image(), call.controller_count);
}

int run_check_mode(const ModeCall& call) {
    return run_check(call.image(), call.controller_count);
}

int run_verify_mode(const ModeCall& call) {
    return run_verify(call.image(), call.controller_count);
}

// Hands on the whole span, since the row takes ANY_OPERANDS; an empty one asks for the report
// without comparisons.
int run_info_mode(const ModeCall& call) {
    return run_info(call.operands, call.controller_count);
}

// The path is the long option's own argument, not an operand, and the controller count is left
// aside because only controller 0 is backed up.
int run_backup_mode(const ModeCall& call) {
    return run_backup_only(call.option_argument);
}

int run_list_chips_mode(const ModeCall&) {
    return list_chips();
}

// The temporary string lives until the full expression ends, so its c_str() stays valid throughout
// the call.
int run_help_mode(const ModeCall&) {
    return print_to_stdout(help_text().c_str());
}

int run_version_mode(const ModeCall&) {
    return print_to_stdout(VERSION);
}

// Not a mode: --json goes with any of them. Only its help is a row's.
constexpr ModeRow JSON_ROW{.long_option = "json",
                           .json_name = nullptr,
                           .option_argument = no_argument,
                           .accepts_short_backup = false,
                           .operands = 0,
                           .synopsis = "",
                           .help_option = "--json",
                           .help =
                               "with any mode: write one JSON document on standard output\n"
                               "whatever happens (its fields: kvxflash(8)); the text\n"
                               "that went there goes to standard error",
                           .needs_driver = false,
                           .writes = false,
                           .run = nullptr};

// The array's length is deduced from the rows, and the option array is sized from it in turn. Row
// order is also the order of the help.
constexpr auto ROWS = std::to_array<ModeRow>({
    {.long_option = nullptr,
     .json_name = "update",
     .option_argument = no_argument,
     .accepts_short_backup = true,
     .operands = 1,
     .synopsis = "[-b backup-file] bios-file",
     .help_option = "-b backup-file",
     .help = "before anything is written, save the ROM of controller 0\n"
             "to backup-file, a new file (it must not exist)",
     .needs_driver = true,
     .writes = true,
     .run = run_update_mode},
    {.long_option = "check",
     .json_name = "check",
     .option_argument = no_argument,
     .accepts_short_backup = false,
     .operands = 1,
     .synopsis = "bios-file",
     .help_option = "--check",
     .help = "write nothing; for every controller, say whether\n"
             "bios-file fits it and its flash chip is supported",
     .needs_driver = true,
     .writes = false,
     .run = run_check_mode},
    {.long_option = "verify",
     .json_name = "verify",
     .option_argument = no_argument,
     .accepts_short_backup = false,
     .operands = 1,
     .synopsis = "bios-file",
     .help_option = "--verify",
     .help = "write nothing; for every controller, compare its ROM with\n"
             "bios-file as an update would have written it",
     .needs_driver = true,
     .writes = false,
     .run = run_verify_mode},
    {.long_option = "info",
     .json_name = "info",
     .option_argument = no_argument,
     .accepts_short_backup = false,
     .operands = ANY_OPERANDS,
     .synopsis = "[bios-file...]",
     .help_option = "--info",
     .help = "write nothing; for every controller, show on standard output\n"
             "its chip, the images its ROM holds, their SHA-256 digests\n"
             "and whether the ROM holds each bios-file",
     .needs_driver = true,
     .writes = false,
     .run = run_info_mode},
    {.long_option = "backup",
     .json_name = "backup",
     .option_argument = required_argument,
     .accepts_short_backup = false,
     .operands = 0,
     .synopsis = "backup-file",
     .help_option = "--backup FILE",
     .help = "save the ROM of controller 0 to FILE, which must not exist,\n"
             "and do nothing else",
     .needs_driver = true,
     .writes = true,
     .run = run_backup_mode},
    {.long_option = "list-chips",
     .json_name = "list_chips",
     .option_argument = no_argument,
     .accepts_short_backup = false,
     .operands = 0,
     .synopsis = "",
     .help_option = "--list-chips",
     .help = "list the supported flash chips: ID, name, ID protocol,\n"
             "programming method",
     .needs_driver = false,
     .writes = false,
     .run = run_list_chips_mode},
    {.long_option = "help",
     .json_name = "help",
     .option_argument = no_argument,
     .accepts_short_backup = false,
     .operands = 0,
     .synopsis = "",
     .help_option = "--help",
     .help = "show this help",
     .needs_driver = false,
     .writes = false,
     .run = run_help_mode},
    {.long_option = "version",
     .json_name = "version",
     .option_argument = no_argument,
     .accepts_short_backup = false,
     .operands = 0,
     .synopsis = "",
     .help_option = "--version",
     .help = "show the version",
     .needs_driver = false,
     .writes = false,
     .run = run_version_mode},
});

// The update is the one row no option names, and comes first: the command
// line starts out in it. Every row has its help, and its option fits the
// help's column.
constexpr bool rows_well_made() {
    for (std::size_t row = 0; row < ROWS.size(); ++row) {
        const ModeRow& mode = ROWS[row];
        // The first test compares two truths that must agree: having no long option, and being row
        // 0. A nameless row 3 gives true != false and is rejected, as is a row 0 with a name.
        if ((mode.long_option == nullptr) != (row == 0) || mode.synopsis == nullptr ||
            mode.help_option == nullptr || mode.help == nullptr || mode.help[0] == '\0' ||
            mode.run == nullptr || mode.json_name == nullptr ||
            std::string_view(mode.help_option).size() + HELP_INDENT + 2 > HELP_COLUMN) {
            return false;
        }
    }
    return true;
}
static_assert(rows_well_made());

// Of the eight rows the update has no option, so this gives 7 and LongOptions has 9 entries.
constexpr std::size_t long_option_count() {
    std::size_t count = 0;
    for (const ModeRow& mode : ROWS) {
        count += mode.long_option != nullptr ? 1 : 0;
    }
    return count;
}

// With --json and the null entry that end them.
using LongOptions = std::array<option, long_option_count() + 2>;

// Value-initialisation zeroes the whole array, and the last entry is never assigned: it stays the
// null entry at which getopt_long stops.
constexpr LongOptions make_long_options() {
    LongOptions options{};
    std::size_t at = 0;
    for (std::size_t row = 0; row < ROWS.size(); ++row) {
        if (ROWS[row].long_option != nullptr) {
            // The value uses the row's index, not the position in this array. "check" is row 1 but
            // lands in options[0], and its value is 0x101; using `at` would dispatch to the row
            // before.
            options[at] = {ROWS[row].long_option, ROWS[row].option_argument, nullptr,
                           FIRST_MODE_OPTION + static_cast<int>(row)};
            ++at;
        }
    }
    options[at] = {"json", no_argument, nullptr, JSON_OPTION};
    return options;
}

constexpr LongOptions LONG_OPTIONS = make_long_options();

// "kvxflash", the row's option and its synopsis.
std::string synopsis_of(const ModeRow& mode) {
    // The verify row gives "kvxflash --verify bios-file"; the update, without an option, gives
    // "kvxflash [-b backup-file] bios-file".
    std::string line = "kvxflash";
    if (mode.long_option != nullptr) {
        line += std::string(" --") + mode.long_option;
    }
    if (mode.synopsis[0] != '\0') {
        line += std::string(" ") + mode.synopsis;
    }
    return line;
}

// The row's option in its column, the description beside it, each further
// line of it under the first.
std::string help_of(const ModeRow& mode) {
    std::string text(HELP_INDENT, ' ');
    text += mode.help_option;
    // Pads with blanks up to the column, but would cut a longer option short. rows_well_made()
    // rules that out for the table; JSON_ROW is outside its check and has to fit by itself.
    text.resize(HELP_COLUMN, ' ');
    for (const char* c = mode.help; *c != '\0'; ++c) {
        text += *c;
        // Only line ends inside the text are followed by an indent. A help text must not end in
        // one, or a line of 20 blanks would follow it.
        if (*c == '\n') {
            text.append(HELP_COLUMN, ' ');
        }
    }
    return text + "\n";
}

}  // namespace

// constinit makes the compiler refuse a run-time initialiser, so code that runs during static
// initialisation elsewhere already finds the rows.
constinit const std::span<const ModeRow> mode_table = ROWS;
// The view includes the null entry, so its data() can go to getopt_long, which takes no length.
constinit const std::span<const option> mode_long_options = LONG_OPTIONS;

std::string help_text() {
    // Each mode that takes words gets its synopsis line; the bare ones
    // share the last.
    std::string synopses;
    std::string bare;
    for (const ModeRow& mode : mode_table) {
        // The second condition keeps the update out of the shared line even with an empty
        // synopsis, as it has no option name to list there.
        if (mode.synopsis[0] == '\0' && mode.long_option != nullptr) {
            // Builds "kvxflash --list-chips | --help | --version" from the present rows.
            bare += bare.empty() ? "kvxflash --" : " | --";
            bare += mode.long_option;
        } else {
            // "Usage: " and the blanks are both seven characters wide, which lines up the later
            // synopses under the first.
            synopses += (synopses.empty() ? "Usage: " : "       ") + synopsis_of(mode) + "\n";
        }
    }
    if (!bare.empty()) {
        synopses += (synopses.empty() ? "Usage: " : "       ") + bare + "\n";
    }
    std::string options;
    for (const ModeRow& mode : mode_table) {
        options += help_of(mode);
    }
    options += help_of(JSON_ROW);
    return synopses + "\n" + HELP_INTRO + "\n" + options + "\n" + HELP_EXIT;
}
