/*
 * Feeds sequences of reports to console_report_sink and compares the complete text it leaves on
 * stderr. render() captures the output of one sequence, so a case is a list of reports plus the
 * expected string. The sink keeps its position in the global progress_mark between calls, which is
 * why the fixture and the table loops set it to 0 first. Later tests chain whole phases and check
 * that an end report puts the mark back to 0.
 */
#include "cli/console_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/report.h"
#include "support/stderr_capture.h"

namespace {

using kvxtest::StderrCapture;

constexpr auto kind(ReportKind k) {
    return static_cast<unsigned>(k);
}

// Fifty signs match the fifty marks of a climb from 1 to 100, which draws one '>' per odd value.
// The sink follows the ruler with a carriage return, so the marks start at the ruler's first
// column.
const std::string RULER(50, '=');

struct Report {
    ReportKind kind;
    int value;
    const char* text;
};

std::string render(const std::vector<Report>& reports) {
    StderrCapture capture;
    for (const Report& r : reports) {
        console_report_sink(kind(r.kind), r.value, r.text);
    }
    return capture.finish();
}

class ConsoleSinkTest : public ::testing::Test {
protected:
    void SetUp() override { progress_mark = 0; }
};

struct ProgressCase {
    const char* name;
    std::vector<int> values;
    std::string expected;
};

TEST_F(ConsoleSinkTest, ProgressMarksCoverTheDistanceAtOddValues) {
    std::vector<int> every_percent;
    for (int v = 1; v <= 100; ++v) {
        every_percent.push_back(v);
    }
    // The byte methods report 0 for the first bytes and climb by one percent.
    std::vector<int> from_zero_with_repeats;
    for (int v = 0; v <= 100; ++v) {
        from_zero_with_repeats.insert(from_zero_with_repeats.end(), 3, v);
    }
    // An odd value draws as many marks as it lies above progress_mark, and odd or even, the value
    // then becomes the new mark. So 0, 99 draws 99 marks, 2, 4, 6, 7 draws 7 - 6 = 1, and 5, 5, 5
    // draws five and then nothing. With 50, 3 the distance is negative and nothing is drawn.
    const std::vector<ProgressCase> cases = {
        {"1 to 100", every_percent, std::string(50, '>')},
        {"0 to 100, each thrice", from_zero_with_repeats, std::string(50, '>')},
        {"zeros then 1", {0, 0, 0, 1}, ">"},
        {"even values only", {2, 4, 6}, ""},
        {"even values then 7", {2, 4, 6, 7}, ">"},
        {"jump from 0 to 99", {0, 99}, std::string(99, '>')},
        {"odd value below the mark", {50, 3}, ""},
        {"repeated odd value", {5, 5, 5}, ">>>>>"},
    };
    for (const ReportKind progress_kind :
         {ReportKind::REPORT_PROGRAM_PROGRESS, ReportKind::REPORT_VERIFY_PROGRESS}) {
        for (const ProgressCase& c : cases) {
            progress_mark = 0;
            std::vector<Report> reports;
            for (int v : c.values) {
                reports.push_back({progress_kind, v, ""});
            }
            EXPECT_EQ(render(reports), c.expected) << c.name << ", kind " << kind(progress_kind);
            // The mark follows even a value that drew nothing: it ends at 3 after 50, 3 and at 6
            // after 2, 4, 6.
            EXPECT_EQ(progress_mark, c.values.back()) << c.name;
        }
    }
}

TEST_F(ConsoleSinkTest, ProgressTextFollowsTheMarks) {
    EXPECT_EQ(render({{ReportKind::REPORT_PROGRAM_PROGRESS, 3, "x"}}), ">>>x");
}

struct RenderCase {
    const char* name;
    std::vector<Report> reports;
    std::string expected;
};

TEST_F(ConsoleSinkTest, RendersEachKind) {
    // A begin report prints its text, a newline, the ruler and a carriage return. An end report
    // prints the newline before its text, which moves off the line of marks. The other kinds here
    // print their text alone.
    const std::vector<RenderCase> cases = {
        {"program begin, paged heading",
         {{ReportKind::REPORT_PROGRAM_BEGIN, 0, "Flashing ....\n"}},
         "Flashing ....\n\n" + RULER + "\r"},
        {"verify begin",
         {{ReportKind::REPORT_VERIFY_BEGIN, 0, "\nVerifing ....\n"}},
         "\nVerifing ....\n\n" + RULER + "\r"},
        {"begin without text", {{ReportKind::REPORT_PROGRAM_BEGIN, 0, ""}}, "\n" + RULER + "\r"},
        {"program end without text", {{ReportKind::REPORT_PROGRAM_END, 0, ""}}, "\n"},
        {"verify end", {{ReportKind::REPORT_VERIFY_END, 0, "Passed !\n"}}, "\nPassed !\n"},
        {"plain text is verbatim",
         {{ReportKind::REPORT_TEXT, 0, "No supporting host adapter is found.\n\r"}},
         "No supporting host adapter is found.\n\r"},
        {"text is not a format", {{ReportKind::REPORT_TEXT, 0, "100%d %s\n"}}, "100%d %s\n"},
        {"loading", {{ReportKind::REPORT_LOADING, 0, "Loading file...\n"}}, "Loading file...\n"},
        {"erasing", {{ReportKind::REPORT_ERASING, 0, "Erasing....\n"}}, "Erasing....\n"},
        {"empty text prints nothing", {{ReportKind::REPORT_TEXT, 7, ""}}, ""},
        {"unknown kind prints its text", {{static_cast<ReportKind>(42), 1, "odd\n"}}, "odd\n"},
    };
    for (const RenderCase& c : cases) {
        progress_mark = 0;
        EXPECT_EQ(render(c.reports), c.expected) << c.name;
    }
}

TEST_F(ConsoleSinkTest, PhaseEndResetsTheMarkSoTheNextPhaseDrawsAFullBar) {
    std::vector<Report> reports{{ReportKind::REPORT_PROGRAM_BEGIN, 0, "Flashing....\n"}};
    for (int v = 0; v <= 100; ++v) {
        reports.push_back({ReportKind::REPORT_PROGRAM_PROGRESS, v, ""});
    }
    reports.push_back({ReportKind::REPORT_PROGRAM_END, 0, ""});
    reports.push_back({ReportKind::REPORT_VERIFY_BEGIN, 0, "\nVerifing ....\n"});
    // Starting at 1 needs the mark at 0. With the mark still at 100, the 1 would draw nothing and
    // become the mark, and the bar would come out at 49 signs instead of 50.
    for (int v = 1; v <= 100; ++v) {
        reports.push_back({ReportKind::REPORT_VERIFY_PROGRESS, v, ""});
    }
    reports.push_back({ReportKind::REPORT_VERIFY_END, 0, "Passed !\n"});

    const std::string bar(50, '>');
    EXPECT_EQ(render(reports), "Flashing....\n\n" + RULER + "\r" + bar + "\n" +
                                   "\nVerifing ....\n\n" + RULER + "\r" + bar + "\n" +
                                   "Passed !\n");
    EXPECT_EQ(progress_mark, 0);
}

TEST_F(ConsoleSinkTest, EndResetsTheMarkEvenWithoutABegin) {
    progress_mark = 77;
    EXPECT_EQ(render({{ReportKind::REPORT_VERIFY_END, 0, ""}}), "\n");
    EXPECT_EQ(progress_mark, 0);
}

}  // namespace
