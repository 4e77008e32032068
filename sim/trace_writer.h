// Writes the simulator's trace: one line per event, each written with a
// single write() as it happens, so that a run that crashes still leaves
// everything up to the crash. The format is described in sim/README.md and
// read back by trace_reader.h.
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

    // Appends to `path` (several processes may share one trace).
    bool open(const std::string& path, std::string& error);
    bool enabled() const { return fd_ >= 0; }
    void line(const std::string& text) const;

private:
    int fd_ = -1;
};

std::string hex_bytes(std::span<const std::uint8_t> bytes);

}  // namespace kvxsim
