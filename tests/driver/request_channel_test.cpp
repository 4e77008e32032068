/*
 * Checks the records sent to the driver and the way the node is opened for them. One group of
 * tests puts a plain file in the node's place and reads the raw DriverRequest back from it. The
 * other runs against the simulated driver and looks at its trace of requests, opens and closes.
 * Both depend on the global driver_node_path, which the first request fills in and later requests
 * reuse, even after a failed search.
 */
#include "driver/request_channel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/node_discovery.h"
#include "node_file_fixture.h"
#include "sim_fixture.h"
#include "test_name.h"

namespace {

namespace fs = std::filesystem;

using RecordCapture = kvxtest::NodeFileTest;

TEST_F(RecordCapture, RecordCarriesMagicCodeBuffersAndSizes) {
    std::uint32_t input = 7;
    std::uint8_t output[12] = {};
    ASSERT_EQ(
        send_driver_request(DriverCode::DRV_ROM_IO, &input, sizeof input, output, sizeof output),
        0);
    const DriverRequest record = last_record();
    EXPECT_EQ(record.magic, 0x1A2B3C4DU);
    EXPECT_EQ(record.code, 0xFF66U);
    // The record holds addresses, not contents. They can be compared because the same process
    // wrote the record.
    EXPECT_EQ(record.in_buffer, &input);
    EXPECT_EQ(record.in_size, 4U);
    EXPECT_EQ(record.out_buffer, output);
    EXPECT_EQ(record.out_size, 12U);
    EXPECT_EQ(record.bytes_returned, nullptr);
    // Seven fields of pointer size without padding, which is 56 bytes where a pointer has 8.
    EXPECT_EQ(sizeof record, 7 * sizeof(void*));
}

struct QueryCase {
    const char* label;
    std::function<void()> call;
    std::uintptr_t code;
    std::uintptr_t in_size;
    std::uintptr_t out_size;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.label;
}

const QueryCase QUERY_CASES[] = {
    {"version", [] { query_driver_version(); }, 0xFF00, 0, 4},
    {"count", [] { query_controller_count(); }, 0xFF01, 0, 4},
    {"info", [] { query_controller_info(2); }, 0xFF02, 4, 76},
    {"pci_id",
     [] {
         std::uint32_t id = 0;
         query_controller_pci_id(2, &id);
     },
     0xFF67, 4, 4},
};

class QueryRecords : public RecordCapture, public testing::WithParamInterface<QueryCase> {};

TEST_P(QueryRecords, EachQueryIsOneRecordWithItsLayout) {
    const QueryCase& c = GetParam();
    // The return value is ignored: a plain file accepts the record, but nothing fills in the
    // output buffer.
    c.call();
    const DriverRequest record = last_record();
    EXPECT_EQ(record.magic, DRIVER_REQUEST_MAGIC);
    EXPECT_EQ(record.code, c.code);
    EXPECT_EQ(record.in_size, c.in_size);
    EXPECT_EQ(record.in_buffer == nullptr, c.in_size == 0);
    EXPECT_EQ(record.out_size, c.out_size);
    // The buffer may belong to a call that has already returned, so its address is only compared
    // with null and not followed.
    EXPECT_NE(record.out_buffer, nullptr);
    EXPECT_EQ(record.bytes_returned, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, QueryRecords, testing::ValuesIn(QUERY_CASES),
                         kvxtest::case_name<&QueryCase::label>);

TEST_F(RecordCapture, FailedQueriesReturnMinusOneAndLeaveTheOutputAlone) {
    use_node((directory_.path() / "missing" / "node").string());
    // The version is unsigned, so the -1 of a failed request shows up as 0xFFFFFFFF.
    EXPECT_EQ(query_driver_version(), 0xFFFFFFFFU);
    EXPECT_EQ(query_controller_count(), -1);
    EXPECT_EQ(query_controller_info(0), -1);
    // A recognizable non-zero value reveals any write to the output, including one that clears it.
    std::uint32_t id = 0x12345678;
    EXPECT_EQ(query_controller_pci_id(0, &id), -1);
    EXPECT_EQ(id, 0x12345678U);
}

TEST_F(RecordCapture, NodeThatCannotBeOpenedOrWrittenFails) {
    // The missing file and the directory fail at the open. /dev/full does open, but a write to it
    // fails for lack of space, which covers the other step.
    for (const std::string& node :
         {directory_.file("missing"), directory_.path().string(), std::string("/dev/full")}) {
        use_node(node);
        EXPECT_EQ(send_driver_request(DriverCode::DRV_GET_VERSION, nullptr, 0, nullptr, 0), -1)
            << node;
    }
}

TEST_F(RecordCapture, ShortWriteIsAFailure) {
    // A file size limit below the record's size makes the one write call
    // come up short; the channel must not count that as a sent command.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing at the limit raises SIGXFSZ, whose default action would end the test process. When
    // it is ignored, the write returns an error instead.
    const sighandler_t saved_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Half of a 56-byte record is 28 bytes. The hard limit stays as it was, so the soft limit can
    // be raised again afterwards without privileges.
    limited.rlim_cur = sizeof(DriverRequest) / 2;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const int result = send_driver_request(DriverCode::DRV_GET_VERSION, nullptr, 0, nullptr, 0);
    // Limit and handler are restored before the result is checked, so that a failing check cannot
    // leave the process limited.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, saved_handler);
    EXPECT_EQ(result, -1);
    // The half record in the file proves that the write took place and was short, rather than
    // refused outright.
    EXPECT_EQ(node_bytes().size(), sizeof(DriverRequest) / 2);
}

// ---------------------------------------------------------------------------
// Against the simulated driver.

TEST(RequestChannelOnDriver, EveryRequestOpensAndClosesTheNodeOnce) {
    kvxtest::SimSandbox sim(
        nlohmann::json{{"controllers", {{{"pci_id", "1D0F:4A21"}}, nlohmann::json::object()}}});
    sim.activate();
    EXPECT_EQ(query_driver_version(), 0x02010000U);
    EXPECT_EQ(query_controller_count(), 2);
    EXPECT_EQ(query_controller_info(1), 0);
    // With two controllers the valid indices are 0 and 1, so index 2 reaches the driver and is
    // refused there.
    EXPECT_EQ(query_controller_info(2), -1);
    std::uint32_t id = 0;
    EXPECT_EQ(query_controller_pci_id(0, &id), 0);
    // The first half of "1D0F:4A21" is the low 16 bits of the value and the second half the high
    // 16 bits.
    EXPECT_EQ(id, 0x4A211D0FU);

    const kvxsim::Trace trace = sim.trace();
    EXPECT_EQ(trace.summaries(), (std::vector<std::string>{"VERSION", "COUNT", "INFO 1",
                                                           "INFO 2 EINVAL", "PCI_ID 0"}));
    EXPECT_EQ(trace.opens, 5);
    EXPECT_EQ(trace.closes, 5);
    EXPECT_EQ(trace.overlapping_opens, 0);
}

TEST(RequestChannelOnDriver, NodeIsResolvedAtTheFirstRequestAndKept) {
    kvxtest::SimSandbox sim(nlohmann::json{
        {"driver_dirs",
         {{{"name", "kvx514"}, {"entries", {"0"}}}, {{"name", "kvx510"}, {"entries", {"0"}}}}}});
    sim.activate();
    EXPECT_STREQ(driver_node_path, "");
    EXPECT_EQ(query_controller_count(), 1);
    EXPECT_STREQ(driver_node_path, "/proc/scsi/kvx514/0");

    // The driver's entry goes away: the run does not look for another one.
    fs::remove_all(sim.path("proc/scsi/kvx514"));
    // kvx510 still holds a usable entry, so a second search would have succeeded. The failure
    // shows that the stored path was used.
    EXPECT_EQ(query_controller_count(), -1);
    EXPECT_STREQ(driver_node_path, "/proc/scsi/kvx514/0");
    EXPECT_EQ(sim.trace().summaries(), (std::vector<std::string>{"COUNT"}));
}

TEST(RequestChannelOnDriver, FailedResolutionIsNotRetriedByLaterRequests) {
    kvxtest::SimSandbox sim(nlohmann::json{{"driver_dirs", nlohmann::json::array()}});
    sim.activate();
    EXPECT_EQ(query_driver_version(), 0xFFFFFFFFU);
    // This path is no node, but because it is not empty the next request tries to open it instead
    // of searching.
    EXPECT_STREQ(driver_node_path, "/proc/scsi/kvx510/");

    // A driver that appears later is not found by this run.
    fs::create_directories(sim.path("proc/scsi/kvx514"));
    std::ofstream(sim.path("proc/scsi/kvx514/0")).flush();
    EXPECT_EQ(query_controller_count(), -1);
    EXPECT_STREQ(driver_node_path, "/proc/scsi/kvx510/");
    const kvxsim::Trace trace = sim.trace();
    EXPECT_TRUE(trace.requests.empty());
    EXPECT_EQ(trace.opens, 0);
}

TEST(RequestChannelOnDriver, RejectedCommandIsAFailure) {
    kvxtest::SimSandbox sim(
        nlohmann::json{{"faults", {{{"type", "fail_code"}, {"code", "0xFF01"}}}}});
    sim.activate();
    EXPECT_EQ(query_controller_count(), -1);
    // The fault applies to one code, and a request after the failed one works normally.
    EXPECT_EQ(query_driver_version(), 0x02010000U);
    EXPECT_EQ(sim.trace().summaries(), (std::vector<std::string>{"COUNT EIO", "VERSION"}));
}

}  // namespace
