/*
 * Turns a RunSummary into lines of text and back, and stores that text in a file. One table of
 * names and member pointers drives both directions, so writer and parser agree on names and order.
 * The timing line stands outside the table because its value is a word rather than a number.
 */
#include "sim/trace/run_summary.h"

#include "sim/trace/private_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

namespace kvxsim {
namespace {

using Field = std::pair<const char*, std::uint64_t RunSummary::*>;

// Row order is line order in the file, and parse_summary accepts no other.
const std::array<Field, 13> FIELDS{{
    {"requests", &RunSummary::requests},
    {"version", &RunSummary::version},
    {"count", &RunSummary::count},
    {"info", &RunSummary::info},
    {"pci_id", &RunSummary::pci_id},
    {"rom_reads", &RunSummary::rom_reads},
    {"rom_writes", &RunSummary::rom_writes},
    {"rom_bytes_read", &RunSummary::rom_bytes_read},
    {"rom_bytes_written", &RunSummary::rom_bytes_written},
    {"failed", &RunSummary::failed},
    {"reads_since_write", &RunSummary::reads_since_write},
    {"elapsed_ns", &RunSummary::elapsed_ns},
    {"last_write_ns", &RunSummary::last_write_ns},
}};

}  // namespace

std::string format_summary(const RunSummary& summary) {
    std::string out = "timing " + std::string(timing_name(summary.timing)) + "\n";
    for (const auto& [name, member] : FIELDS)
        out += std::string(name) + " " + std::to_string(summary.*member) + "\n";
    return out;
}

std::optional<RunSummary> parse_summary(const std::string& text) {
    std::istringstream in(text);
    RunSummary summary;
    std::string name;
    std::string timing;
    if (!(in >> name >> timing) || name != "timing")
        return std::nullopt;
    const std::optional<Timing> known = parse_timing(timing);
    if (!known)
        return std::nullopt;
    summary.timing = *known;
    for (const auto& [expected, member] : FIELDS) {
        // The number is extracted before the name is compared, but a wrong name still refuses the
        // whole text. Anything after the last field is not looked at.
        if (!(in >> name >> summary.*member) || name != expected)
            return std::nullopt;
    }
    return summary;
}

std::optional<RunSummary> read_summary_file(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    return parse_summary(std::string(std::istreambuf_iterator<char>(in), {}));
}

bool write_summary_file(const std::string& path, const RunSummary& summary, std::string& error) {
    const int fd = open_private_file(path, O_TRUNC, "summary file", error);
    if (fd < 0)
        return false;
    const std::string text = format_summary(summary);
    std::size_t done = 0;
    // write() may take only part of the text: if 200 of 300 bytes go out, done becomes 200 and the
    // next call sends the last 100.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so it gets its own wording, and stopping here keeps the
        // loop from spinning.
        if (n <= 0) {
            error = path + ": cannot write summary file: " +
                    (n < 0 ? std::strerror(errno) : "nothing written");
            ::close(fd);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // close() can still report a delayed write error, so success waits for it.
    if (::close(fd) != 0) {
        error = path + ": cannot write summary file: " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace kvxsim
