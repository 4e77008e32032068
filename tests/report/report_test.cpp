/*
 * Checks where a report goes: to standard error while no sink is set, and to the sink alone once a
 * test puts one in update_state. The fixture resets update_state and empties the shared list
 * before each test; recording_sink then appends what it is given, and the test inspects the list
 * afterwards. State and list are both globals, so the tests depend on that reset to stay
 * independent of each other.
 */
#include "report/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/update_state.h"
#include "stderr_capture.h"

namespace {

struct Received {
    unsigned kind;
    int value;
    std::string text;
};

std::vector<Received> received;

void recording_sink(unsigned kind, int value, const char* text) {
    // The text is copied into a std::string, so it can be compared after report has returned. A
    // report without text must therefore arrive as an empty string, since a null pointer is not
    // valid here.
    received.push_back({kind, value, text});
}

class ReportTest : public testing::Test {
protected:
    void SetUp() override {
        reset_update_state();
        received.clear();
    }
    void TearDown() override { reset_update_state(); }
};

TEST_F(ReportTest, WithoutSinkTextGoesToStandardErrorWithOneMoreNewline) {
    kvxtest::StderrCapture capture;
    report(ReportKind::REPORT_TEXT, 0, "Backup BIOS Success!\n\n");
    report(ReportKind::REPORT_TEXT, 0, "Read EPROM %d byte(s) at 0x%x ERROR! \n", 1, 0x5555U);
    EXPECT_EQ(capture.finish(),
              "Backup BIOS Success!\n\n\n"
              "Read EPROM 1 byte(s) at 0x5555 ERROR! \n\n");
}

TEST_F(ReportTest, WithoutSinkReportsWithoutTextPrintNothing) {
    kvxtest::StderrCapture capture;
    report_value(ReportKind::REPORT_PROGRAM_PROGRESS, 50);
    report_value(ReportKind::REPORT_PROGRAM_END, 0);
    EXPECT_EQ(capture.finish(), "");
}

TEST_F(ReportTest, WithSinkEveryReportReachesItAndNothingIsPrinted) {
    update_state.sink = recording_sink;
    kvxtest::StderrCapture capture;
    report(ReportKind::REPORT_ERASING, 0, "Erasing....\n");
    report_value(ReportKind::REPORT_VERIFY_PROGRESS, 37);
    report(ReportKind::REPORT_TEXT, 0, "Failed at offset 0x%x\n", 0x1fffU);
    EXPECT_EQ(capture.finish(), "");

    ASSERT_EQ(received.size(), 3U);
    // The kinds are compared as plain numbers, so renumbering ReportKind fails here.
    EXPECT_EQ(received[0].kind, 2U);
    EXPECT_EQ(received[0].value, 0);
    EXPECT_EQ(received[0].text, "Erasing....\n");
    EXPECT_EQ(received[1].kind, 7U);
    EXPECT_EQ(received[1].value, 37);
    EXPECT_EQ(received[1].text, "");
    EXPECT_EQ(received[2].kind, 0U);
    EXPECT_EQ(received[2].text, "Failed at offset 0x1fff\n");
}

TEST_F(ReportTest, OverlongTextIsCutTo255Characters) {
    update_state.sink = recording_sink;
    const std::string long_name(300, 'n');
    report(ReportKind::REPORT_TEXT, 0, "Failed to open file: %s\n", long_name.c_str());
    ASSERT_EQ(received.size(), 1U);
    // The prefix takes 21 characters, so 234 of the 300 n's remain and the final newline is lost.
    EXPECT_EQ(received[0].text, ("Failed to open file: " + long_name).substr(0, 255));
}

TEST_F(ReportTest, ArgumentsAreNotReadAsFormats) {
    update_state.sink = recording_sink;
    report(ReportKind::REPORT_TEXT, 0, "Failed to open file: %s\n", "100%s%n.rom");
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].text, "Failed to open file: 100%s%n.rom\n");
}

}  // namespace
