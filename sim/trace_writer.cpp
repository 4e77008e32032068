/*
 * Writes each trace line straight to the descriptor, holding nothing between calls, so the
 * destructor only has to close it. While fd_ is negative, line() does nothing.
 */
#include "trace_writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kvxsim {

TraceWriter::~TraceWriter() {
    if (fd_ >= 0) ::close(fd_);
}

bool TraceWriter::open(const std::string& path, std::string& error) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) error = path + ": cannot open trace file: " + std::strerror(errno);
    return fd_ >= 0;
}

void TraceWriter::line(const std::string& text) const {
    if (fd_ < 0) return;
    // The newline is joined on first so that one write carries both.
    const std::string out = text + "\n";
    // O_APPEND and one write per line keep lines whole across processes.
    const int saved = errno;
    [[maybe_unused]] const ssize_t n = ::write(fd_, out.data(), out.size());
    errno = saved;
}

// High digit first and in upper case, the only case parse_hex accepts: 0xBF gives "BF".
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

}  // namespace kvxsim
