/*
 * Turns trace text into a Trace and renders its records in a compact form. parse_trace splits the
 * text into lines, counts open and close lines itself and passes each remaining non-empty line to
 * parse_request, which fills a TraceRecord from its key=value words. A line that parse_request
 * refuses is kept in malformed_lines instead of stopping the parse. The summaries are built
 * afterwards from the parsed records alone.
 */
#include "sim/trace/trace_reader.h"

#include "driver/driver_request.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kvxsim {
namespace {

// Appends to out and may leave some bytes there when it fails, so the caller has to discard the
// record. Only upper-case digits are accepted, as hex_bytes writes them.
bool parse_hex(std::string_view text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned byte = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = text[i + k];
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
            // The high digit comes first: for "BF", 11 * 16 + 15 gives 191, which is 0xBF.
            byte = byte * 16 + digit;
        }
        out.push_back(static_cast<std::uint8_t>(byte));
    }
    return true;
}

std::uint32_t number(std::string_view text) {
    // Base 0 lets the prefix choose: "0x80" and "128" both give 128. The copy into a string
    // supplies the terminating null that strtoul needs and a view does not promise.
    return static_cast<std::uint32_t>(std::strtoul(std::string(text).c_str(), nullptr, 0));
}

bool parse_request(std::string_view line, TraceRecord& r) {
    // The reason is cut off before the line is split at white space, since it may contain spaces
    // itself. It therefore has to be the last item on the line; the 8 skips the length of "
    // reason=".
    const std::size_t reason = line.find(" reason=");
    if (reason != std::string_view::npos) {
        r.reason = std::string(line.substr(reason + 8));
        line = line.substr(0, reason);
    }
    std::istringstream in{std::string(line)};
    std::string word;
    in >> word >> r.index;
    // The stream test also catches a missing or non-numeric index.
    if (word != "request" || !in)
        return false;
    while (in >> word) {
        const std::size_t eq = word.find('=');
        if (eq == std::string::npos)
            return false;
        const std::string_view key = std::string_view(word).substr(0, eq);
        const std::string_view value = std::string_view(word).substr(eq + 1);
        if (key == "code") {
            r.has_code = true;
            r.code = number(value);
        } else if (key == "controller") {
            r.controller = static_cast<int>(std::strtol(std::string(value).c_str(), nullptr, 10));
        } else if (key == "address") {
            // The presence of an address is what marks a ROM transfer. A ROM request without one
            // keeps rom_io false, and summary() then shows it by its code number.
            r.rom_io = true;
            r.address = number(value);
        } else if (key == "direction") {
            r.write = value == "write";
        } else if (key == "length") {
            r.length = number(value);
        } else if (key == "data") {
            if (!parse_hex(value, r.data))
                return false;
        } else if (key == "result") {
            r.result = std::string(value);
        } else {
            // An unknown key refuses the whole line, so a new key in the trace format must be
            // added here too.
            return false;
        }
    }
    // A result is required, so a line cut off before it counts as malformed.
    return !r.result.empty();
}

// The name of a request that is not a ROM transfer; empty for a code the
// driver does not know, and for a ROM request whose header was unreadable.
std::string_view request_name(std::uint32_t code) {
    switch (static_cast<DriverCode>(code)) {
    case DriverCode::DRV_GET_VERSION:
        return "VERSION";
    case DriverCode::DRV_GET_CONTROLLER_COUNT:
        return "COUNT";
    case DriverCode::DRV_GET_CONTROLLER_INFO:
        return "INFO";
    case DriverCode::DRV_GET_PCI_ID:
        return "PCI_ID";
    case DriverCode::DRV_ROM_IO:
        break;
    }
    return {};
}

}  // namespace

std::string TraceRecord::summary() const {
    std::string text;
    char head[48];
    // The ROM test comes first because request_name gives no name for a ROM request. After it, a
    // record without a code must be caught before code is used, as its 0 would be only the
    // default.
    if (rom_io) {
        std::snprintf(head, sizeof head, "%s %04X", write ? "W" : "R", address);
        text = head;
        if (!data.empty()) {
            text += ' ';
            for (std::uint8_t b : data) {
                std::snprintf(head, sizeof head, "%02X", b);
                text += head;
            }
        }
    } else if (!has_code) {
        text = "RECORD";
    } else if (const std::string_view name = request_name(code); !name.empty()) {
        text = name;
        if (controller >= 0)
            text += " " + std::to_string(controller);
    } else {
        std::snprintf(head, sizeof head, "CODE 0x%04X", code);
        text = head;
    }
    if (!ok())
        text += " " + result;
    return text;
}

std::vector<std::string> Trace::summaries() const {
    std::vector<std::string> out;
    for (const TraceRecord& r : requests)
        out.push_back(r.summary());
    return out;
}

std::vector<std::string> Trace::rom_summaries() const {
    std::vector<std::string> out;
    for (const TraceRecord& r : requests) {
        if (r.rom_io)
            out.push_back(r.summary());
    }
    return out;
}

Trace parse_trace(std::string_view text) {
    Trace trace;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // Steps over the newline. After a last line without one, start becomes size + 1, which
        // ends the loop.
        start = end + 1;
        if (line.empty())
            continue;
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.rfind("open ", 0) == 0) {
            ++trace.opens;
            if (line.find(" overlapping") != std::string_view::npos)
                ++trace.overlapping_opens;
        } else if (line.rfind("close ", 0) == 0) {
            ++trace.closes;
        } else {
            // A fresh record for each line keeps fields of a refused line out of the next one.
            TraceRecord r;
            if (parse_request(line, r)) {
                trace.requests.push_back(std::move(r));
            } else {
                trace.malformed_lines.emplace_back(line);
            }
        }
    }
    return trace;
}

Trace read_trace(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // If the file did not open, this inserts nothing and only sets the fail state of text, so an
    // empty string is parsed.
    text << in.rdbuf();
    return parse_trace(text.str());
}

}  // namespace kvxsim
