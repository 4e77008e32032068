// Reading traces back: every line kind, the compact summaries tests compare,
// and lines the reader does not understand.
#include "sim/trace/trace_reader.h"

#include <gtest/gtest.h>

namespace {

TEST(TraceReader, ParsesEveryLineKind) {
    const kvxsim::Trace t = kvxsim::parse_trace(
        "open fd=3\n"
        "request 1 code=0xFF00 data=00000102 result=ok\n"
        "close fd=3\n"
        "open fd=3\n"
        "open fd=4 overlapping\n"
        "request 2 code=0xFF66 controller=0 address=0x5555 direction=write length=1 data=AA "
        "result=ok\n"
        "request 3 code=0xFF66 controller=1 address=0x0 direction=read length=2 data=BFB5 "
        "result=ok\n"
        "request 4 code=0xFF66 controller=0 address=0x200 direction=read length=512 result=EIO "
        "reason=injected fault\n"
        "request 5 code=0xFF67 controller=2 result=EINVAL reason=no controller 2\n"
        "request 6 result=EINVAL reason=record is 20 bytes, expected 56\n"
        "request 7 code=0x1234 result=EINVAL reason=unknown code\n"
        "request 8 code=0xFF02 controller=0 data=00 result=ok\n"
        "close fd=4\n"
        "garbage\n"
        "request 9 code=0xFF00 data=0G result=ok\n");
    // The overlapping open counts as an open too, and the second fd 3 is left open, so there is
    // one close fewer.
    EXPECT_EQ(t.opens, 3);
    EXPECT_EQ(t.closes, 2);
    EXPECT_EQ(t.overlapping_opens, 1);
    // G is not a hexadecimal digit, so request 9 is kept here word for word and gives no request,
    // while request 8 before it still does.
    EXPECT_EQ(t.malformed_lines,
              (std::vector<std::string>{"garbage", "request 9 code=0xFF00 data=0G result=ok"}));
    // A result other than ok takes the place of the data, ROM addresses are written with four
    // digits, and the contents of version and info answers are left out.
    EXPECT_EQ(t.summaries(),
              (std::vector<std::string>{"VERSION", "W 5555 AA", "R 0000 BFB5", "R 0200 EIO",
                                        "PCI_ID 2 EINVAL", "RECORD EINVAL", "CODE 0x1234 EINVAL",
                                        "INFO 0"}));
    EXPECT_EQ(t.rom_summaries(),
              (std::vector<std::string>{"W 5555 AA", "R 0000 BFB5", "R 0200 EIO"}));
    // Requests lie in file order from 0, so entry 2 is the line numbered 3.
    const kvxsim::TraceRecord& read = t.requests[2];
    EXPECT_EQ(read.index, 3u);
    EXPECT_EQ(read.controller, 1);
    EXPECT_FALSE(read.write);
    EXPECT_EQ(read.length, 2u);
    EXPECT_EQ(read.data, (std::vector<std::uint8_t>{0xBF, 0xB5}));
    // The reason is the rest of the line, spaces and commas included, so it has to be the last
    // field.
    EXPECT_EQ(t.requests[3].reason, "injected fault");
    EXPECT_EQ(t.requests[5].reason, "record is 20 bytes, expected 56");
}

// A ROM request rejected before its header was read has no address: the
// summary names it by its code, as any request without a name of its own.
TEST(TraceReader, RomRequestWithoutItsHeaderIsNamedByItsCode) {
    const kvxsim::Trace t =
        kvxsim::parse_trace("request 1 code=0xFF66 result=EINVAL reason=ROM input of 0 bytes\n");
    EXPECT_EQ(t.summaries(), std::vector<std::string>{"CODE 0xFF66 EINVAL"});
}

TEST(TraceReader, MissingFileIsAnEmptyTrace) {
    // A trace that was never written reads like one without requests, so a caller that must tell
    // them apart has to check the file itself.
    const kvxsim::Trace t = kvxsim::read_trace("/nonexistent/trace.log");
    EXPECT_TRUE(t.requests.empty());
    EXPECT_EQ(t.opens, 0);
}

TEST(TraceReader, LastLineWithoutNewlineIsRead) {
    const kvxsim::Trace t = kvxsim::parse_trace("request 1 code=0xFF01 data=01000000 result=ok");
    // Fatal on failure, as the next line indexes the entry.
    ASSERT_EQ(t.requests.size(), 1u);
    EXPECT_EQ(t.requests[0].summary(), "COUNT");
}

}  // namespace
