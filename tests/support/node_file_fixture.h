// The driver's node replaced by a plain file, for tests of the records the
// tool writes without a driver behind them: each request overwrites the
// file from offset 0, so after a request it holds the record exactly as the
// driver would have received it. Header-only, as it uses the tool's headers
// (visible to the test programs, not to the support library).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/driver_request.h"
#include "driver/node_discovery.h"
#include "support/temp_directory.h"

namespace kvxtest {

class NodeFileTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(directory_.valid());
        std::ofstream(node_path()).flush();
        use_node(node_path());
    }
    void TearDown() override { forget_driver_node(); }

    // Makes `path` the tool's resolved node path.
    static void use_node(const std::string& path) {
        ASSERT_LT(path.size(), DRIVER_NODE_PATH_SIZE);
        std::memcpy(driver_node_path, path.c_str(), path.size() + 1);
    }
    // A node that cannot be opened, so that every request fails.
    void break_node() const { use_node(directory_.file("missing")); }

    std::string node_path() const { return directory_.file("node"); }

    std::vector<char> node_bytes() const {
        std::ifstream in(node_path(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    DriverRequest last_record() const {
        const std::vector<char> bytes = node_bytes();
        DriverRequest record{};
        EXPECT_EQ(bytes.size(), sizeof record);
        std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
        return record;
    }

    TempDirectory directory_{"kvx-node"};
};

}  // namespace kvxtest
