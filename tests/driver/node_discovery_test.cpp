#include "driver/node_discovery.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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
    text.push_back('\0');
    EXPECT_EQ(check_driver_name(text.data()), c.result);
    if (c.result == 0) {
        EXPECT_STREQ(text.c_str(), c.terminated);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CheckDriverName, testing::ValuesIn(NAME_CASES),
                         [](const testing::TestParamInfo<NameCase>& info) {
                             std::string name;
                             for (const char* p = info.param.label; *p != '\0'; ++p) {
                                 name.push_back(std::isalnum(static_cast<unsigned char>(*p))
                                                    ? *p
                                                    : '_');
                             }
                             return name;
                         });

// ---------------------------------------------------------------------------
// The entry search in one directory, on real directories.

class FindFirstNode : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kvx-node-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        forget_driver_node();
    }
    void TearDown() override {
        fs::remove_all(root_);
        forget_driver_node();
    }

    // The directory as the tool names it: with its trailing slash.
    std::string make_directory(const std::string& name, const std::vector<std::string>& entries) {
        const fs::path directory = root_ / name;
        fs::create_directories(directory);
        for (const std::string& entry : entries) {
            std::ofstream(directory / entry).put('\n');
        }
        return directory.string() + "/";
    }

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

    fs::path root_;
};

TEST_F(FindFirstNode, TakesTheFirstEntryInListingOrder) {
    const std::string directory = make_directory("drv", {"7", "0", "12", "3"});
    const std::vector<std::string> order = listing(directory);
    ASSERT_EQ(order.size(), 4U);
    EXPECT_EQ(find_first_node(directory.c_str()), 0);
    EXPECT_EQ(std::string(driver_node_path), directory + order.front());
}

TEST_F(FindFirstNode, EmptyOrMissingDirectoryFailsLeavingTheDirectory) {
    for (const std::string& directory :
         {make_directory("empty", {}), (root_ / "absent").string() + "/"}) {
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
    const std::string only_long = make_directory(padding + "1", {long_entry});
    EXPECT_EQ(find_first_node(only_long.c_str()), -1);
    EXPECT_EQ(std::string(driver_node_path), only_long);

    const std::string mixed = make_directory(padding + "2", {long_entry, "h0"});
    EXPECT_EQ(find_first_node(mixed.c_str()), 0);
    EXPECT_EQ(std::string(driver_node_path), mixed + "h0");
}

TEST_F(FindFirstNode, EntryThatJustFitsIsTaken) {
    const std::string directory = make_directory("fit", {});
    const std::string entry(DRIVER_NODE_PATH_SIZE - 1 - directory.size(), 'x');
    std::ofstream(directory + entry).put('\n');
    EXPECT_EQ(find_first_node(directory.c_str()), 0);
    EXPECT_EQ(std::string(driver_node_path), directory + entry);
    EXPECT_EQ(std::string(driver_node_path).size(), DRIVER_NODE_PATH_SIZE - 1);
}

}  // namespace
