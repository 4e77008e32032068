// A report sink that keeps every report, for tests that check what the
// engine tells its front end: the texts in order, the kinds and the
// progress values. Header-only: the support library does not see the
// tool's headers, the test programs do.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "report/report.h"

namespace kvxtest {

struct RecordedReport {
    unsigned kind = 0;
    int value = 0;
    std::string text;

    bool operator==(const RecordedReport&) const = default;
};

class ReportRecorder {
public:
    // The sink appends to the most recently created recorder still alive.
    ReportRecorder() { current() = this; }
    ~ReportRecorder() {
        if (current() == this) {
            current() = nullptr;
        }
    }
    ReportRecorder(const ReportRecorder&) = delete;
    ReportRecorder& operator=(const ReportRecorder&) = delete;

    static void sink(unsigned kind, int value, const char* text) {
        if (current() != nullptr) {
            current()->reports_.push_back({kind, value, text});
        }
    }

    const std::vector<RecordedReport>& reports() const { return reports_; }
    void clear() { reports_.clear(); }

    // The reports that carry text, as (kind, text), in order.
    std::vector<std::pair<ReportKind, std::string>> texts() const {
        std::vector<std::pair<ReportKind, std::string>> out;
        for (const RecordedReport& r : reports_) {
            if (!r.text.empty()) {
                out.emplace_back(static_cast<ReportKind>(r.kind), r.text);
            }
        }
        return out;
    }

    // The values of the reports of one kind, in order.
    std::vector<int> values(ReportKind kind) const {
        std::vector<int> out;
        for (const RecordedReport& r : reports_) {
            if (r.kind == static_cast<unsigned>(kind)) {
                out.push_back(r.value);
            }
        }
        return out;
    }

private:
    static ReportRecorder*& current() {
        static ReportRecorder* recorder = nullptr;
        return recorder;
    }

    std::vector<RecordedReport> reports_;
};

}  // namespace kvxtest
