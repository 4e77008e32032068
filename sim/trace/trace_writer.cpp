/*
 * Gathers trace lines in memory and appends them to a file in batches. note() only adds to the
 * held text, while line() adds and flushes, so earlier notes go out ahead of it in the same write.
 * Without an open file, text is dropped.
 */
#include "sim/trace/trace_writer.h"

#include "sim/trace/private_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace kvxsim {

TraceWriter::~TraceWriter() {
    flush();
    if (fd_ >= 0)
        ::close(fd_);
}

bool TraceWriter::open(const std::string& path, std::string& error) {
    fd_ = open_private_file(path, O_APPEND, "trace file", error);
    return fd_ >= 0;
}

bool create_trace_file(const std::string& path, std::string& error) {
    // Opened just for the effect of O_TRUNC and O_CREAT; no descriptor is kept.
    const int fd = open_private_file(path, O_TRUNC, "trace file", error);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

void TraceWriter::note(const std::string& text) {
    if (fd_ < 0)
        return;
    held_ += text;
    held_ += '\n';
}

void TraceWriter::line(const std::string& text) {
    note(text);
    flush();
}

void TraceWriter::flush() {
    if (fd_ < 0 || held_.empty())
        return;
    // O_APPEND and one write per batch of whole lines keep lines whole
    // across processes.
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = ::write(fd_, held_.data(), held_.size());
    // Callers see the errno they had before, even when the write failed.
    errno = saved;
    held_.clear();
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // High half first: 0xAF becomes "AF".
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace kvxsim
