// The single way the engine talks to the user: through the installed sink,
// or straight to standard error when none is installed.
#pragma once

#include <cstddef>

enum class ReportKind : unsigned {
    REPORT_TEXT = 0,
    REPORT_LOADING = 1,
    REPORT_ERASING = 2,
    REPORT_PROGRAM_BEGIN = 3,
    REPORT_PROGRAM_PROGRESS = 4,
    REPORT_PROGRAM_END = 5,
    REPORT_VERIFY_BEGIN = 6,
    REPORT_VERIFY_PROGRESS = 7,
    REPORT_VERIFY_END = 8,
};

// Receives (kind, value, text); text is never null, possibly empty.
using ReportSink = void (*)(unsigned kind, int value, const char* text);

inline constexpr std::size_t REPORT_BUFFER_SIZE = 256;

// printf-style; text longer than the buffer is cut to 255 characters.
void report(ReportKind kind, int value, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A report without text (progress values, phase ends). With no sink
// installed it produces nothing.
void report_value(ReportKind kind, int value);
