// The simulated driver's trace: a line per request, and notes of the
// node's opens and closes, which go out with the next request.
#include "sim/machine/driver_outcome.h"

#include "driver/driver_request.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace kvxsim {

namespace {

std::string format(const char* fmt, auto... args) {
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, fmt, args...);
    return buffer;
}

// A ROM request's direction, by its value on the wire.
const char* direction_text(std::uint32_t direction) {
    static_assert(ROM_IO_READ == 0 && ROM_IO_WRITE == 1);
    static constexpr const char* NAMES[] = {"read", "write"};
    return direction < std::size(NAMES) ? NAMES[direction] : "invalid";
}

const char* result_text(int error) {
    return error == 0 ? "ok" : error == EIO ? "EIO" : "EINVAL";
}

}  // namespace

void SimDriver::node_opened(int fd, bool overlapping) {
    if (!trace_.enabled())
        return;
    trace_.note(format("open fd=%d%s", fd, overlapping ? " overlapping" : ""));
}

void SimDriver::node_closed(int fd) {
    if (trace_.enabled())
        trace_.note(format("close fd=%d", fd));
}

void SimDriver::flush_trace() {
    trace_.flush();
}

std::string SimDriver::trace_line(unsigned index, const Outcome& o) {
    const kvx_request& r = o.request;
    std::string line = format("request %u", index);
    if (r.has_code)
        line += format(" code=0x%04" PRIX32, r.code);
    if (r.controller >= 0)
        line += format(" controller=%d", r.controller);
    if (r.rom_io && r.controller >= 0) {
        line += format(" address=0x%" PRIX32 " direction=%s length=%" PRIu32, r.address,
                       direction_text(r.direction), r.length);
    }
    if (!o.data.empty())
        line += " data=" + hex_bytes(o.data);
    line += std::string(" result=") + result_text(o.error);
    if (!o.reason.empty())
        line += " reason=" + o.reason;
    return line;
}

}  // namespace kvxsim
