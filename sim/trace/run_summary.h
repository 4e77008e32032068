// What one program's run did to the simulated driver, in figures: written
// when the driver goes away, for runs far too long to trace (a hung erase
// is tens of millions of status reads). The format is documented in
// README.md.
#pragma once

#include "sim/model/timing.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kvxsim {

struct RunSummary {
    Timing timing = Timing::Counted;
    std::uint64_t requests = 0;  // every write() on a node, malformed ones included
    std::uint64_t version = 0;   // requests of each code, answered or failed
    std::uint64_t count = 0;
    std::uint64_t info = 0;
    std::uint64_t pci_id = 0;
    std::uint64_t rom_reads = 0;
    std::uint64_t rom_writes = 0;
    std::uint64_t rom_bytes_read = 0;
    std::uint64_t rom_bytes_written = 0;
    std::uint64_t failed = 0;             // answered EIO or EINVAL
    std::uint64_t reads_since_write = 0;  // ROM reads after the last ROM write
    // On the chips' clock (simulated under datasheet timing, the wall
    // clock under real timing; always 0 under counted timing, whose busy
    // times are counted in reads), since the driver started.
    std::uint64_t elapsed_ns = 0;
    std::uint64_t last_write_ns = 0;  // when the last ROM write was handled

    bool operator==(const RunSummary&) const = default;
};

// One "name value" line per field, in the order above.
std::string format_summary(const RunSummary& summary);
// Reads what format_summary wrote; nothing if a line is missing or wrong.
std::optional<RunSummary> parse_summary(const std::string& text);
std::optional<RunSummary> read_summary_file(const std::string& path);
// Replaces the file at `path` with format_summary's text (see
// private_file.h); false with `error` set if it could not be written whole.
bool write_summary_file(const std::string& path, const RunSummary& summary, std::string& error);

}  // namespace kvxsim
