/*
 * Exercises the ROM read, write and compare helpers from both ends. With a plain file as the node,
 * the tests look at the record's sizes and buffers; with a node that cannot be opened, they look
 * at the status and the messages. With the simulated driver, they compare its trace with the bytes
 * sent or returned. Messages go to update_state.sink if one is installed and to stderr otherwise,
 * so the fixtures reset that global state before a test starts.
 */
#include "driver/rom_access.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver_request.h"
#include "driver/node_discovery.h"
#include "flash/update_state.h"
#include "node_file_fixture.h"
#include "sim_fixture.h"
#include "stderr_capture.h"

namespace {

// The node replaced by a plain file (each request overwrites the record at
// offset 0), or by a path that cannot be opened to make every request fail.
class RomAccessWithoutDriver : public kvxtest::NodeFileTest {
protected:
    void SetUp() override {
        reset_update_state();
        // This override replaces the base version, so it has to call it for the node file to be
        // set up.
        kvxtest::NodeFileTest::SetUp();
    }
};

TEST_F(RomAccessWithoutDriver, ReadRecordIsHeaderInAndLengthOut) {
    std::array<std::uint8_t, 7> buffer{};
    EXPECT_EQ(rom_read(0, 0x100, buffer), FlashStatus::FLASH_OK);
    const DriverRequest record = last_record();
    EXPECT_EQ(record.code, 0xFF66U);
    EXPECT_EQ(record.in_size, 16U);
    EXPECT_EQ(record.out_buffer, buffer.data());
    EXPECT_EQ(record.out_size, 7U);
}

TEST_F(RomAccessWithoutDriver, WriteInputIsHeaderDataAndOneToFourSpareBytes) {
    // The input is a 16-byte header plus the data area, whose size is (length / 4 + 1) * 4. Length
    // 3 gives 16 + 4 = 20, and length 4 already gives 16 + 8 = 24, because an exact multiple still
    // gets four spare bytes. Length 512 gives 16 + 516 = 532.
    const struct {
        std::size_t length;
        std::uintptr_t in_size;
    } cases[] = {{1, 20}, {2, 20}, {3, 20}, {4, 24}, {5, 24}, {7, 24}, {8, 28}, {512, 532}};
    const std::vector<std::uint8_t> data(512, 0x5A);
    for (const auto& c : cases) {
        EXPECT_EQ(rom_write(0, 0x5555, std::span(data.data(), c.length)), FlashStatus::FLASH_OK);
        const DriverRequest record = last_record();
        EXPECT_EQ(record.code, 0xFF66U) << c.length;
        EXPECT_EQ(record.in_size, c.in_size) << c.length;
        EXPECT_EQ(record.out_buffer, nullptr) << c.length;
        EXPECT_EQ(record.out_size, 0U) << c.length;
    }
}

TEST_F(RomAccessWithoutDriver, FailedReadsReportAndYieldZeros) {
    break_node();
    kvxtest::StderrCapture capture;
    // Non-zero contents show that a failed read clears the buffer rather than leaving it as it
    // was.
    std::array<std::uint8_t, 4> buffer{0xAA, 0xBB, 0xCC, 0xDD};
    EXPECT_EQ(rom_read(0, 0x1F0, buffer), FlashStatus::FLASH_ERR_ROM_READ);
    EXPECT_EQ(buffer, (std::array<std::uint8_t, 4>{}));
    // The byte and word helpers have no status to return. A failed read looks like a stored zero,
    // and the message is the only sign of it.
    EXPECT_EQ(rom_read_byte(0, 0x5555), 0);
    EXPECT_EQ(rom_read_word(0, 0), 0);
    EXPECT_EQ(capture.finish(),
              "Read EPROM 4 byte(s) at 0x1f0 ERROR! \n\n"
              "Read EPROM 1 byte(s) at 0x5555 ERROR! \n\n"
              "Read EPROM 2 byte(s) at 0x0 ERROR! \n\n");
}

TEST_F(RomAccessWithoutDriver, FailedWritesReportWithCountAndAddress) {
    break_node();
    kvxtest::StderrCapture capture;
    const std::array<std::uint8_t, 3> data{1, 2, 3};
    EXPECT_EQ(rom_write(0, 0x2AAA, data), FlashStatus::FLASH_ERR_PROGRAM);
    EXPECT_EQ(rom_write_byte(0, 0xFFFF, 0x55), FlashStatus::FLASH_ERR_PROGRAM);
    // The block helper does not look at the result: each byte reports.
    EXPECT_TRUE(rom_write_block(0, 0x10, std::span(data.data(), 2)));
    // The block write goes on after a failed byte, so both 0x10 and 0x11 are reported.
    EXPECT_EQ(capture.finish(),
              "Write EPROM 3 byte(s) at 0x2aaa ERROR! \n\n"
              "Write EPROM 1 byte(s) at 0xffff ERROR! \n\n"
              "Write EPROM 1 byte(s) at 0x10 ERROR! \n\n"
              "Write EPROM 1 byte(s) at 0x11 ERROR! \n\n");
}

TEST_F(RomAccessWithoutDriver, FailureMessagesGoToTheSinkWhenOneIsInstalled) {
    // The sink is a lambda without captures, so it can reach this vector only because it is
    // static. Being static, the vector also keeps its contents between runs of the test, hence the
    // clear().
    static std::vector<std::string> texts;
    texts.clear();
    update_state.sink = [](unsigned kind, int, const char* text) {
        EXPECT_EQ(kind, 0U);
        texts.emplace_back(text);
    };
    break_node();
    kvxtest::StderrCapture capture;
    rom_read_byte(0, 0x2AAA);
    rom_write_byte(0, 0x5555, 0xAA);
    EXPECT_EQ(capture.finish(), "");
    // The sink gets the text with a single newline. The second one seen in the stderr tests is
    // added when no sink is installed.
    EXPECT_EQ(texts, (std::vector<std::string>{"Read EPROM 1 byte(s) at 0x2aaa ERROR! \n",
                                               "Write EPROM 1 byte(s) at 0x5555 ERROR! \n"}));
    // The sink is global and would otherwise receive the messages of later code.
    reset_update_state();
}

// In a child: with the address space capped, a 1 GiB input buffer cannot
// be had. The data is never read when the allocation fails, so the span may
// claim more than the byte behind it.
[[noreturn, maybe_unused]] void write_under_address_space_cap() {
    static const std::uint8_t byte = 0x11;
    // The cap is 256 MiB, a quarter of the 1 GiB that the write asks for.
    const rlimit cap{256UL << 20, 256UL << 20};
    setrlimit(RLIMIT_AS, &cap);
    const FlashStatus status = rom_write(0, 0x4000, std::span(&byte, 1UL << 30));
    // The status leaves the child as its exit code. _Exit skips exit handlers and static
    // destructors, which should not run in a copy of the test process.
    std::_Exit(static_cast<int>(status));
}

#if defined(__SANITIZE_ADDRESS__)
#define KVX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The __has_feature test has its own nested #if because a preprocessor without that macro could
// not parse it in a combined condition.
#define KVX_UNDER_ASAN 1
#endif
#endif

TEST_F(RomAccessWithoutDriver, WriteWhoseInputCannotBeAllocatedIsReportedAsFailed) {
#if defined(KVX_UNDER_ASAN)
    GTEST_SKIP() << "an address-space limit defeats the sanitizer's own reservations";
#else
    if (sizeof(void*) < 8) {
        GTEST_SKIP() << "needs an address space larger than the limit it sets";
    }
    // The pattern is a regular expression, so the parentheses of the message are escaped. The
    // count is 1 << 30 = 1073741824, and 9 is the status that rom_write returned in the child.
    EXPECT_EXIT(write_under_address_space_cap(), testing::ExitedWithCode(9),
                "Write EPROM 1073741824 byte\\(s\\) at 0x4000 ERROR! \n\n");
#endif
}

// ---------------------------------------------------------------------------
// Against the simulated driver: what it received and what it answered.

class RomAccessOnDriver : public testing::Test {
protected:
    void SetUp() override {
        reset_update_state();
        sim_.activate();
        for (std::size_t i = 0; i < rom_.size(); ++i) {
            // Each of the 64 bytes is its address plus 0x30, from 0x30 to 0x6F. A value therefore
            // tells which address it was read from.
            rom_[i] = static_cast<std::uint8_t>(0x30 + i);
        }
        sim_.set_rom(rom_, 1);
    }

    // The read fault is confined to address 0x5555 on controller 0. The known contents are loaded
    // into controller 1, and the write to 0x5555 there is not affected.
    kvxtest::SimSandbox sim_{kvxtest::SimSandbox(nlohmann::json{
        {"controllers", {nlohmann::json::object(), nlohmann::json::object()}},
        {"faults", {{{"type", "fail_read"}, {"controller", 0U}, {"address", "0x5555"}}}}})};
    std::array<std::uint8_t, 64> rom_{};
};

TEST_F(RomAccessOnDriver, WritesArriveWithHeaderAndDataOneRequestEach) {
    const std::array<std::uint8_t, 4> four{0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(rom_write_byte(1, 0x5555, 0xAA), FlashStatus::FLASH_OK);
    EXPECT_EQ(rom_write(1, 0x100, four), FlashStatus::FLASH_OK);
    // rom_write sends its four bytes in one request, but the block helper sends one request per
    // byte. That makes 1 + 1 + 3 = 5 requests, each with its own open and close.
    EXPECT_TRUE(rom_write_block(0, 0x2A, std::span(four.data(), 3)));

    const kvxsim::Trace trace = sim_.trace();
    EXPECT_EQ(trace.rom_summaries(),
              (std::vector<std::string>{"W 5555 AA", "W 0100 01020304", "W 002A 01", "W 002B 02",
                                        "W 002C 03"}));
    ASSERT_EQ(trace.requests.size(), 5U);
    EXPECT_EQ(trace.requests[0].controller, 1);
    EXPECT_EQ(trace.requests[1].length, 4U);
    EXPECT_EQ(trace.requests[2].controller, 0);
    EXPECT_EQ(trace.opens, 5);
    EXPECT_EQ(trace.closes, 5);
}

TEST_F(RomAccessOnDriver, ReadsReturnTheWindowLowByteFirst) {
    std::array<std::uint8_t, 4> bytes{};
    EXPECT_EQ(rom_read(1, 0x10, bytes), FlashStatus::FLASH_OK);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{0x40, 0x41, 0x42, 0x43}));
    EXPECT_EQ(rom_read_byte(1, 0x3F), 0x6F);
    // Addresses 0x20 and 0x21 hold 0x50 and 0x51. The lower address supplies the low byte, which
    // gives 0x5150.
    EXPECT_EQ(rom_read_word(1, 0x20), 0x5150);
    // One request for a word, not two.
    EXPECT_EQ(sim_.trace().rom_summaries(),
              (std::vector<std::string>{"R 0010 40414243", "R 003F 6F", "R 0020 5051"}));
}

TEST_F(RomAccessOnDriver, CompareStopsReadingAtTheFirstDifference) {
    std::array<std::uint8_t, 8> expected{};
    std::copy_n(rom_.begin() + 8, expected.size(), expected.begin());
    EXPECT_TRUE(rom_compare_block(1, 8, expected));
    EXPECT_EQ(sim_.trace().requests.size(), 8U);

    // The eight reads of the matching compare must go, or they would be listed before those of the
    // next one.
    sim_.clear_trace();
    // Changes the expected byte for address 0x0A from 0x3A to 0x3B. The compare has to read that
    // byte to see the difference, so three reads remain.
    expected[2] ^= 0x01;
    EXPECT_FALSE(rom_compare_block(1, 8, expected));
    EXPECT_EQ(sim_.trace().rom_summaries(),
              (std::vector<std::string>{"R 0008 38", "R 0009 39", "R 000A 3A"}));
}

TEST_F(RomAccessOnDriver, FailedByteReadReportsAndReadsAsZero) {
    kvxtest::StderrCapture capture;
    EXPECT_EQ(rom_read_byte(0, 0x5555), 0);
    EXPECT_EQ(capture.finish(), "Read EPROM 1 byte(s) at 0x5555 ERROR! \n\n");
    // The request did reach the driver and was refused there, unlike the failures with a node that
    // cannot be opened. The caller sees the same zero and the same message.
    EXPECT_EQ(sim_.trace().summaries(), (std::vector<std::string>{"R 5555 EIO"}));
}

}  // namespace
