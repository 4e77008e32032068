// The modes' table: what getopt_long and --help are made of, and what the
// rest of the tool reads from a mode (whether it writes, whether it asks
// the driver).
#include "cli/mode_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The help an administrator reads, byte for byte: the rows make it, and a
// new row must not disturb the lines of the others.
TEST(ModeTable, MakesTheHelpText) {
    EXPECT_EQ(help_text(),
              "Usage: kvxflash [-b backup-file] bios-file\n"
              "       kvxflash --check bios-file\n"
              "       kvxflash --verify bios-file\n"
              "       kvxflash --info [bios-file...]\n"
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
              "  --info            write nothing; for every controller, show on standard output\n"
              "                    its chip, the images its ROM holds, their SHA-256 digests\n"
              "                    and whether the ROM holds each bios-file\n"
              "  --backup FILE     save the ROM of controller 0 to FILE, which must not exist,\n"
              "                    and do nothing else\n"
              "  --list-chips      list the supported flash chips: ID, name, ID protocol,\n"
              "                    programming method\n"
              "  --help            show this help\n"
              "  --version         show the version\n"
              "  --json            with any mode: write one JSON document on standard output\n"
              "                    whatever happens (its fields: kvxflash(8)); the text\n"
              "                    that went there goes to standard error\n"
              "\n"
              "Exit status: 0 on success (--check: every controller would be flashed;\n"
              "--verify: every ROM holds the image; --info: every ROM could be read and,\n"
              "with bios-files given, holds one of them), 255 otherwise, 128+n when signal n\n"
              "interrupted an update or a backup. Messages and progress go to standard error.\n");
}

// getopt_long reads its options up to the null entry and answers with an
// entry's value: every row but the update's is there once, under its own
// name and argument, and its value leads back to it; --json, which goes
// with any mode, comes last, before the null entry.
TEST(ModeTable, LongOptionsLeadBackToTheirRows) {
    ASSERT_GE(mode_long_options.size(), 2U);
    EXPECT_EQ(mode_long_options.back().name, nullptr);
    // The update's row has no option; --json and the null entry are added.
    EXPECT_EQ(mode_long_options.size(), mode_table.size() + 1);
    const option& json = mode_long_options[mode_long_options.size() - 2];
    EXPECT_STREQ(json.name, "json");
    EXPECT_EQ(json.has_arg, no_argument);
    EXPECT_EQ(json.val, JSON_OPTION);
    for (std::size_t row = 1; row < mode_table.size(); ++row) {
        const ModeRow& mode = mode_table[row];
        ASSERT_NE(mode.long_option, nullptr) << "row " << row;
        SCOPED_TRACE(mode.long_option);
        int found = 0;
        for (const option& entry : mode_long_options.first(mode_long_options.size() - 1)) {
            if (std::strcmp(entry.name, mode.long_option) == 0) {
                ++found;
                EXPECT_EQ(entry.has_arg, mode.option_argument);
                EXPECT_EQ(entry.flag, nullptr);
                EXPECT_EQ(entry.val, FIRST_MODE_OPTION + static_cast<int>(row));
            }
        }
        EXPECT_EQ(found, 1);
    }
}

// What other code decides from a mode: the driver's checks before it, and
// whether it writes (to a chip, or a backup file), which is what calls for
// a record of the run. Only the update and the backup write.
struct ModeCase {
    const char* option;  // "" for the update
    int operands;
    bool needs_driver;
    bool writes;
};

const ModeCase MODE_CASES[] = {
    {"", 1, true, true},        {"check", 1, true, false},
    {"verify", 1, true, false}, {"info", ANY_OPERANDS, true, false},
    {"backup", 0, true, true},  {"list-chips", 0, false, false},
    {"help", 0, false, false},  {"version", 0, false, false},
};

TEST(ModeTable, SaysWhichModesAskTheDriverAndWhichWrite) {
    ASSERT_EQ(mode_table.size(), std::size(MODE_CASES));
    for (std::size_t row = 0; row < mode_table.size(); ++row) {
        const ModeRow& mode = mode_table[row];
        const ModeCase& c = MODE_CASES[row];
        SCOPED_TRACE(c.option);
        EXPECT_EQ(std::string(mode.long_option != nullptr ? mode.long_option : ""), c.option);
        EXPECT_EQ(mode.operands, c.operands);
        EXPECT_EQ(mode.needs_driver, c.needs_driver);
        EXPECT_EQ(mode.writes, c.writes);
    }
}

}  // namespace
