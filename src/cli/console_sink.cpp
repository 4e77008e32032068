// Renders the engine's reports on standard error. Each programming and
// verification phase draws a ruler of 50 '=' and then overwrites it, after a
// carriage return, with one '>' for every two percent of progress.
#include "cli/console_sink.h"

#include <array>
#include <cstddef>
#include <cstdio>

#include "report/report.h"

int progress_mark = 0;

namespace {

constexpr int RULER_WIDTH = 50;

void put_text(const char* text) {
    if (text != nullptr && text[0] != '\0') {
        std::fputs(text, stderr);
    }
}

// Standard error is unbuffered: write a run of marks in one call rather than
// one system call per character.
void put_repeated(char c, int count) {
    std::array<char, 64> run{};
    run.fill(c);
    while (count > 0) {
        const int n = count < static_cast<int>(run.size()) ? count : static_cast<int>(run.size());
        std::fwrite(run.data(), 1, static_cast<std::size_t>(n), stderr);
        count -= n;
    }
}

// Marks are drawn only at odd values but cover the whole distance from the
// previous value, so a phase stepping through every percent ends with 50.
void draw_progress(int value) {
    if (value % 2 != 0) {
        put_repeated('>', value - progress_mark);
    }
    progress_mark = value;
}

}  // namespace

void console_report_sink(unsigned kind, int value, const char* text) {
    switch (static_cast<ReportKind>(kind)) {
    case ReportKind::REPORT_PROGRAM_BEGIN:
    case ReportKind::REPORT_VERIFY_BEGIN:
        put_text(text);
        std::fputc('\n', stderr);
        put_repeated('=', RULER_WIDTH);
        std::fputc('\r', stderr);
        break;
    case ReportKind::REPORT_PROGRAM_PROGRESS:
    case ReportKind::REPORT_VERIFY_PROGRESS:
        draw_progress(value);
        put_text(text);
        break;
    case ReportKind::REPORT_PROGRAM_END:
    case ReportKind::REPORT_VERIFY_END:
        progress_mark = 0;
        std::fputc('\n', stderr);
        put_text(text);
        break;
    default:
        put_text(text);
        break;
    }
}
