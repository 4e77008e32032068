#include "report/report.h"

#include <cstdarg>
#include <cstdio>

#include "flash/update_state.h"

namespace {

void deliver(ReportKind kind, int value, const char* text, bool has_text) {
    if (update_state.sink != nullptr) {
        update_state.sink(static_cast<unsigned>(kind), value, text);
    } else if (has_text) {
        // Without a front end every message stands on a line of its own.
        std::fprintf(stderr, "%s\n", text);
    }
}

}  // namespace

void report(ReportKind kind, int value, const char* format, ...) {
    char text[REPORT_BUFFER_SIZE] = "";
    if (format != nullptr) {
        std::va_list args;
        va_start(args, format);
        // vsnprintf cuts an overlong text to the buffer and always terminates it.
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    deliver(kind, value, text, format != nullptr);
}

void report_value(ReportKind kind, int value) {
    deliver(kind, value, "", false);
}
