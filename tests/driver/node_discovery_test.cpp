/*
 * Tests the search for the driver's node in three layers: the name check on a plain buffer, the
 * entry search in one real directory, and the whole search inside a sandbox with a configuration
 * file and driver directories. The layers share the global driver_node_path, which serves as the
 * buffer for the configured name, as the path under construction and as the result. A path left by
 * one search would be visible to the next, so the directory tests call forget_driver_node() before
 * and after.
 */
#include "driver/node_discovery.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "temp_directory.h"
#include "test_name.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// The name check, on its own.

struct NameCase {
    const char* label;
    const char* text;
    int result;
    const char* terminated;  // the text after a successful check
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.label;
}

// Leading spaces are skipped but stay in the text. After them a space, carriage return or newline
// ends the name, and what follows is not examined, so "mydrv *" passes while "my*drv" fails. A tab
// has no such role and counts as a bad character wherever it is met. At least one accepted
// character must come before the end.
const NameCase NAME_CASES[] = {
    {"plain", "mydrv", 0, "mydrv"},
    {"leading spaces and newline", "  mydrv\n", 0, "  mydrv"},
    {"space ends the name", "mydrv and more words\n", 0, "mydrv"},
    {"carriage return ends the name", "mydrv\r\n", 0, "mydrv"},
    {"space decides before a bad character", "mydrv *\n", 0, "mydrv"},
    {"every accepted character", "aZ09/.-_\n", 0, "aZ09/.-_"},
    {"star", "my*drv\n", -1, nullptr},
    {"tab inside", "my\tdrv\n", -1, nullptr},
    {"tab is not a leading space", "\tmydrv\n", -1, nullptr},
    {"trailing tab", "mydrv\t\n", -1, nullptr},
    {"non-ASCII byte", "drv\xc3\xa9\n", -1, nullptr},
    {"empty", "", -1, nullptr},
    {"newline only", "\n", -1, nullptr},
    {"spaces then newline", "   \n", -1, nullptr},
    {"spaces only", "   ", -1, nullptr},
    {"carriage return only", "\r", -1, nullptr},
};

class CheckDriverName : public testing::TestWithParam<NameCase> {};

TEST_P(CheckDriverName, AcceptsOrRejects) {
    const NameCase& c = GetParam();
    std::string text = c.text;
    // The check cuts the name by writing a terminator into its argument, so it gets a writable
    // copy rather than the literal. The added zero makes the closing terminator an ordinary
    // element of that copy.
    text.push_back('\0');
    EXPECT_EQ(check_driver_name(text.data()), c.result);
    // A rejected text has no expected form, so its buffer is not examined.
    if (c.result == 0) {
        EXPECT_STREQ(text.c_str(), c.terminated);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CheckDriverName, testing::ValuesIn(NAME_CASES),
                         kvxtest::case_name<&NameCase::label>);

// ---------------------------------------------------------------------------
// The entry search in one directory, on real directories.

class FindFirstNode : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running without a scratch directory.
        ASSERT_TRUE(scratch_.valid());
        forget_driver_node();
    }
    void TearDown() override { forget_driver_node(); }

    // The directory as the tool names it: with its trailing slash.
    std::string make_directory(const std::string& name, const std::vector<std::string>& entries) {
        const fs::path directory = root_ / name;
        fs::create_directories(directory);
        for (const std::string& entry : entries) {
            // The temporary stream creates the entry, writes one byte and closes it at the end of
            // the statement.
            std::ofstream(directory / entry).put('\n');
        }
        return directory.string() + "/";
    }

    // Names come back in raw readdir order, unsorted, because that is the order the search is
    // expected to follow.
    static std::vector<std::string> listing(const std::string& directory) {
        std::vector<std::string> names;
        DIR* dir = opendir(directory.c_str());
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(dir);
        return names;
    }

    kvxtest::TempDirectory scratch_{"kvx-node"};
    // Bound from scratch_, so it must stay declared after it: members are initialized in
    // declaration order.
    const fs::path& root_ = scratch_.path();
};

TEST_F(FindFirstNode, TakesTheFirstEntryInListingOrder) {
    const std::string directory = make_directory("drv", {"7", "0", "12", "3"});
    // Which entry comes first is up to the file system, so the expected one is taken from the
    // directory itself instead of assuming "7" or "0".
    const std::vector<std::string> order = listing(directory);
    ASSERT_EQ(order.size(), 4U);
    EXPECT_EQ(find_first_node(directory.c_str()), 0);
    EXPECT_EQ(std::string(driver_node_path), directory + order.front());
}

TEST_F(FindFirstNode, EmptyOrMissingDirectoryFailsLeavingTheDirectory) {
    for (const std::string& directory :
         {make_directory("empty", {}), (root_ / "absent").string() + "/"}) {
        // Without this the second directory would start from the path the first one left behind.
        forget_driver_node();
        EXPECT_EQ(find_first_node(directory.c_str()), -1) << directory;
        EXPECT_EQ(std::string(driver_node_path), directory);
    }
}

TEST_F(FindFirstNode, PassesOverAnEntryTooLongForTheNodePath) {
    // A directory path of about 200 characters leaves no room for a
    // 100-character entry name, but enough for a short one.
    const std::string padding(200 - root_.string().size(), 'd');
    const std::string long_entry(100, 'e');
    // The root, a slash, the padding, one digit and the trailing slash make 203 characters
    // whatever the root's length, as long as that is below 200. Adding the 100-character entry
    // gives 303, beyond the 255 available, while "h0" gives 205.
    const std::string only_long = make_directory(padding + "1", {long_entry});
    EXPECT_EQ(find_first_node(only_long.c_str()), -1);
    EXPECT_EQ(std::string(driver_node_path), only_long);

    // The long entry may be listed before or after "h0". The result is the same, since an entry
    // that does not fit is skipped and does not end the search.
    const std::string mixed = make_directory(padding + "2", {long_entry, "h0"});
    EXPECT_EQ(find_first_node(mixed.c_str()), 0);
    EXPECT_EQ(std::string(driver_node_path), mixed + "h0");
}

TEST_F(FindFirstNode, EntryThatJustFitsIsTaken) {
    const std::string directory = make_directory("fit", {});
    // One byte of the buffer is kept for the terminator, and the directory already includes its
    // trailing slash, so this entry fills the rest exactly.
    const std::string entry(DRIVER_NODE_PATH_SIZE - 1 - directory.size(), 'x');
    std::ofstream(directory + entry).put('\n');
    EXPECT_EQ(find_first_node(directory.c_str()), 0);
    EXPECT_EQ(std::string(driver_node_path), directory + entry);
    EXPECT_EQ(std::string(driver_node_path).size(), DRIVER_NODE_PATH_SIZE - 1);
}

// ---------------------------------------------------------------------------
// The whole search, against a sandboxed /etc/kvxcfg and /proc/scsi.

// A sandbox holding the given configuration text (none: no file) and
// driver directories, active in this process.
class LocateDriverNode : public testing::Test {
protected:
    // Must run before the search, since it creates the sandbox and makes it active. A null config
    // leaves the file out, whereas an empty string creates an empty one.
    void lay_out(const char* config,
                 const std::vector<std::pair<std::string, std::vector<std::string>>>& dirs) {
        // The key is set even when there are no directories, because a scenario without it still
        // gets a working driver node.
        nlohmann::json scenario = {{"driver_dirs", nlohmann::json::array()}};
        if (config != nullptr) {
            scenario["kvxcfg"] = config;
        }
        for (const auto& [name, entries] : dirs) {
            scenario["driver_dirs"].push_back({{"name", name}, {"entries", entries}});
        }
        sim_ = std::make_unique<kvxtest::SimSandbox>(scenario);
        ASSERT_TRUE(sim_->valid());
        sim_->activate();
    }

    std::unique_ptr<kvxtest::SimSandbox> sim_;
};

struct LocateCase {
    const char* label;
    const char* config;  // null: no configuration file
    std::vector<std::pair<std::string, std::vector<std::string>>> directories;
    const char* node;  // expected node path; null: the search fails
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LocateCase& c, std::ostream* os) {
    *os << c.label;
}

// The configured name is tried first, then kvx514, kvx51x2 and kvx510. A rejected name, a missing
// directory and an empty directory each lead on to the next candidate. Many cases add a kvx514
// entry as a decoy, so the resulting path shows whether the configured name was used. For "my*drv"
// the directory does exist, which means that only the name check can turn it down.
const LocateCase LOCATE_CASES[] = {
    {"configured_name_with_leading_spaces",
     "  mydrv\n",
     {{"mydrv", {"host3"}}, {"kvx514", {"0"}}},
     "/proc/scsi/mydrv/host3"},
    {"space_ends_configured_name",
     "mydrv more words\n",
     {{"mydrv", {"host3"}}, {"kvx514", {"0"}}},
     "/proc/scsi/mydrv/host3"},
    {"only_first_line_read",
     "mydrv\nkvx514\n",
     {{"mydrv", {"h"}}, {"kvx514", {"0"}}},
     "/proc/scsi/mydrv/h"},
    {"name_without_newline", "mydrv", {{"mydrv", {"h"}}, {"kvx514", {"0"}}}, "/proc/scsi/mydrv/h"},
    {"star_rejected", "my*drv\n", {{"my*drv", {"h"}}, {"kvx514", {"0"}}}, "/proc/scsi/kvx514/0"},
    {"tab_rejected", "mydrv\t\n", {{"mydrv", {"h"}}, {"kvx514", {"0"}}}, "/proc/scsi/kvx514/0"},
    {"empty_first_line_rejected",
     "\nmydrv\n",
     {{"mydrv", {"h"}}, {"kvx514", {"0"}}},
     "/proc/scsi/kvx514/0"},
    {"spaces_only_rejected", "    \n", {{"kvx514", {"0"}}}, "/proc/scsi/kvx514/0"},
    {"empty_file", "", {{"kvx514", {"0"}}}, "/proc/scsi/kvx514/0"},
    {"configured_directory_empty",
     "mydrv\n",
     {{"mydrv", {}}, {"kvx51x2", {"1"}}},
     "/proc/scsi/kvx51x2/1"},
    {"configured_directory_missing", "mydrv\n", {{"kvx510", {"2"}}}, "/proc/scsi/kvx510/2"},
    {"no_config_last_builtin", nullptr, {{"kvx510", {"0"}}}, "/proc/scsi/kvx510/0"},
    {"builtin_order",
     nullptr,
     {{"kvx510", {"0"}}, {"kvx51x2", {"5"}}, {"kvx514", {}}},
     "/proc/scsi/kvx51x2/5"},
    {"first_builtin_preferred",
     nullptr,
     {{"kvx510", {"0"}}, {"kvx514", {"9"}}},
     "/proc/scsi/kvx514/9"},
    {"configured_name_preferred",
     "kvx510\n",
     {{"kvx510", {"0"}}, {"kvx514", {"9"}}},
     "/proc/scsi/kvx510/0"},
    {"first_in_listing_not_lowest", nullptr, {{"kvx514", {"7", "0", "3"}}}, "/proc/scsi/kvx514/7"},
    {"nothing_present", nullptr, {}, nullptr},
    {"empty_directories_only", "mydrv\n", {{"mydrv", {}}, {"kvx514", {}}, {"kvx510", {}}}, nullptr},
};

// Adds the parameter to the sandbox fixture through the interface class, because LocateDriverNode
// already derives from testing::Test and also serves the plain tests below.
class LocateTable : public LocateDriverNode, public testing::WithParamInterface<LocateCase> {};

TEST_P(LocateTable, FindsTheExpectedNode) {
    const LocateCase& c = GetParam();
    lay_out(c.config, c.directories);
    if (c.node != nullptr) {
        EXPECT_EQ(locate_driver_node(), 0);
        EXPECT_EQ(std::string(driver_node_path), c.node);
    } else {
        EXPECT_EQ(locate_driver_node(), -1);
        // The last directory tried stays behind, so that the next request
        // fails at its open instead of searching again.
        EXPECT_EQ(std::string(driver_node_path), "/proc/scsi/kvx510/");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LocateTable, testing::ValuesIn(LOCATE_CASES),
                         kvxtest::case_name<&LocateCase::label>);

TEST_F(LocateDriverNode, NameTooLongForTheNodePathIsRejectedNotCut) {
    // "/proc/scsi/" + 250 characters + "/" does not fit 255. A search that
    // cut the path short would land in the directory named by its first
    // 244 characters.
    const std::string name(250, 'n');
    // The prefix "/proc/scsi/" has 11 characters, and 11 + 244 = 255, so this decoy is where a cut
    // path would end. The 250-character name is within the reader's limit of 254, so it is the
    // path length that rules it out.
    lay_out((name + "\n").c_str(), {{name.substr(0, 244), {"wrong"}}, {"kvx514", {"0"}}});
    EXPECT_EQ(locate_driver_node(), 0);
    EXPECT_EQ(std::string(driver_node_path), "/proc/scsi/kvx514/0");
}

TEST_F(LocateDriverNode, LongestConfiguredNameThatFitsIsUsed) {
    // "/proc/scsi/" + name + "/" + "0" fills the 255 characters exactly.
    const std::string name(DRIVER_NODE_PATH_SIZE - 1 - 13, 'm');
    // The 13 stands for the 11 characters of "/proc/scsi/", the slash and the "0". That leaves 255
    // - 13 = 242 for the name.
    lay_out((name + "\n").c_str(), {{name, {"0"}}});
    EXPECT_EQ(locate_driver_node(), 0);
    EXPECT_EQ(std::string(driver_node_path), "/proc/scsi/" + name + "/0");
}

TEST_F(LocateDriverNode, ConfigurationReaderShiftsTheNameToTheFront) {
    lay_out("   mydrv trailing\n", {});
    // No driver directory is needed, as this step only reads the file and leaves the bare name in
    // driver_node_path. The name check alone would keep the three leading spaces.
    EXPECT_EQ(read_driver_name_config(), 0);
    EXPECT_STREQ(driver_node_path, "mydrv");
}

TEST_F(LocateDriverNode, ConfigurationReaderReadsAtMost254Characters) {
    // The 255th character of a long line is left unread: it would be the
    // '*' that makes the line unacceptable.
    lay_out((std::string(254, 'a') + "*\n").c_str(), {});
    // The name is accepted although no newline was read. It is already too long to become a node
    // path, but this step does not judge that.
    EXPECT_EQ(read_driver_name_config(), 0);
    EXPECT_EQ(std::string(driver_node_path), std::string(254, 'a'));
}

}  // namespace
