// Laying out a sandbox from a scenario.
#include "sim/launcher/sandbox.h"
#include "temp_directory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch directory to use as the sandbox root. prepare() turns a JSON
// scenario into files below it and text() reads one back by its path relative to the root.
class Sandbox : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test writes below an
    // invalid root.
    void SetUp() override { ASSERT_TRUE(scratch_.valid()); }

    bool prepare(const nlohmann::json& j) {
        std::string error;
        auto s = kvxsim::parse_scenario(j, error);
        EXPECT_TRUE(s) << error;
        // The && keeps *s from being read when parsing failed; the parse error is already recorded
        // by then.
        return s && kvxsim::prepare_sandbox(root_.string(), *s, error);
    }
    std::string text(const fs::path& p) const {
        // A file that cannot be opened reads as an empty string, so comparisons need non-empty
        // expected text to prove that a file exists.
        std::ifstream in(root_ / p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    kvxtest::TempDirectory scratch_{"kvxsim-sandbox"};
    // Refers into scratch_, so it must stay declared after it: members are initialised in
    // declaration order.
    const fs::path& root_ = scratch_.path();
};

TEST_F(Sandbox, LaysOutConfigurationDirectoriesAndRoms) {
    ASSERT_TRUE(prepare(
        {{"kvxcfg", "mydrv\nsecond line\n"},
         {"driver_dirs",
          {{{"name", "mydrv"}, {"entries", {"3", "1"}}},
           {{"name", "vendor/nested"}, {"entries", {"0"}}},
           {{"name", "kvx510"}, {"entries", nlohmann::json::array()}}}},
         {"controllers", {{{"chip", "AMD29F040"}, {"rom_fill", 0}}, nlohmann::json::object()}}}));
    EXPECT_EQ(text("etc/kvxcfg"), "mydrv\nsecond line\n");
    EXPECT_TRUE(fs::is_regular_file(root_ / "proc/scsi/mydrv/3"));
    EXPECT_TRUE(fs::is_regular_file(root_ / "proc/scsi/mydrv/1"));
    EXPECT_TRUE(fs::is_regular_file(root_ / "proc/scsi/vendor/nested/0"));
    EXPECT_TRUE(fs::is_empty(root_ / "proc/scsi/kvx510"));
    // A given driver_dirs list replaces the default kvx514 directory instead of adding to it.
    EXPECT_FALSE(fs::exists(root_ / "proc/scsi/kvx514"));
    EXPECT_EQ(text("rom/0.bin"), std::string(512 * 1024, '\0'));
    // The second controller is an empty object and so gets the defaults: a 128 KiB chip filled
    // with 0xFF.
    EXPECT_EQ(text("rom/1.bin"), std::string(128 * 1024, '\xFF'));
}

TEST_F(Sandbox, NoConfigurationFileUnlessGiven) {
    ASSERT_TRUE(prepare(nlohmann::json::object()));
    EXPECT_FALSE(fs::exists(root_ / "etc/kvxcfg"));
    EXPECT_TRUE(fs::is_regular_file(root_ / "proc/scsi/kvx514/0"));
}

TEST_F(Sandbox, ExistingRomKeepsItsBytesAndIsPaddedToTheChip) {
    const fs::path short_rom = root_ / "short.bin";
    const fs::path long_rom = root_ / "long.bin";
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // prepare() looks at them.
    std::ofstream(short_rom, std::ios::binary) << "ABC";
    std::ofstream(long_rom, std::ios::binary) << std::string(200 * 1024, 'L');
    ASSERT_TRUE(
        prepare({{"controllers", {{{"rom", short_rom.string()}}, {{"rom", long_rom.string()}}}}}));
    const std::string padded = text("short.bin");
    ASSERT_EQ(padded.size(), 128u * 1024);
    EXPECT_EQ(padded.substr(0, 4), "ABC\xFF");
    EXPECT_EQ(fs::file_size(long_rom), 200u * 1024) << "never truncated";
}

}  // namespace
