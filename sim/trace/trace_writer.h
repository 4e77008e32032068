// Writes the simulator's trace: one line per event. A request's line goes
// out at once, with a single write() that also carries the open and close
// lines held since the previous one, so that a run that crashes still
// leaves every request up to the crash, at one system call per request.
// The format is described in sim/README.md and read back by
// trace_reader.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kvxsim {

class TraceWriter {
public:
    TraceWriter() = default;
    TraceWriter(const TraceWriter&) = delete;
    TraceWriter& operator=(const TraceWriter&) = delete;
    ~TraceWriter();

    // Appends to `path` (several processes may share one trace), creating
    // it if need be (see private_file.h).
    bool open(const std::string& path, std::string& error);
    bool enabled() const { return fd_ >= 0; }
    // A line held until the next request line or flush().
    void note(const std::string& text);
    // A line written now, after any held ones.
    void line(const std::string& text);
    void flush();

private:
    int fd_ = -1;
    std::string held_;
};

// Empties the trace at `path` for a new run, or creates it; the same
// checks as TraceWriter::open.
bool create_trace_file(const std::string& path, std::string& error);

std::string hex_bytes(std::span<const std::uint8_t> bytes);

}  // namespace kvxsim
