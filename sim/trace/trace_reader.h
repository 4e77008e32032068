// Reads back the trace that the simulated driver writes (format in
// sim/README.md), for tests that check the exact requests a program sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvxsim {

struct TraceRecord {
    unsigned index = 0;     // 1-based position among the node writes
    bool has_code = false;  // false when the record itself was unreadable
    std::uint32_t code = 0;
    int controller = -1;  // -1 when the request names none
    bool rom_io = false;  // address, write and length are valid
    std::uint32_t address = 0;
    bool write = false;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> data;  // bytes written, or bytes returned
    std::string result;              // "ok", "EIO" (injected) or "EINVAL" (rejected)
    std::string reason;              // why it failed

    bool ok() const { return result == "ok"; }

    // A compact form for comparing request streams in tests:
    //   "W 5555 AA", "R 0000 BFB5", "VERSION", "COUNT", "INFO 0", "PCI_ID 0",
    //   "CODE 0x1234"; a failed request gets " EIO" or " EINVAL" appended.
    // Address in at least four hex digits, data as the hex of every byte.
    std::string summary() const;
};

struct Trace {
    std::vector<TraceRecord> requests;
    int opens = 0;
    int closes = 0;
    int overlapping_opens = 0;  // opens of a node while another node descriptor was open
    std::vector<std::string> malformed_lines;  // lines the reader did not understand

    std::vector<std::string> summaries() const;
    // Only the ROM requests, as summaries.
    std::vector<std::string> rom_summaries() const;
};

Trace parse_trace(std::string_view text);
// A missing file reads as an empty trace.
Trace read_trace(const std::string& path);

}  // namespace kvxsim
