// Captures what the code under test writes to standard error (descriptor 2,
// whether through stdio or write()), for tests that compare the console
// output byte for byte. Header-only, like the other in-process helpers.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace kvxtest {

class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        if (file_ != nullptr) {
            saved_ = ::dup(STDERR_FILENO);
            ::dup2(::fileno(file_), STDERR_FILENO);
        }
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() {
        restore();
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }

    // Ends the capture and returns everything written during it.
    std::string finish() {
        restore();
        std::string out;
        if (file_ == nullptr) {
            return out;
        }
        std::rewind(file_);
        for (int c = std::fgetc(file_); c != EOF; c = std::fgetc(file_)) {
            out.push_back(static_cast<char>(c));
        }
        return out;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

    std::FILE* file_;
    int saved_ = -1;
};

}  // namespace kvxtest
