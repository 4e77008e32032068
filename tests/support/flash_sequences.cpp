/*
 * Builds the exact list of ROM requests a flash run is expected to send and finds where a traced
 * run first departs from it. The RomScript methods append single accesses and chip commands in
 * call order, and the expect functions chain them into identification, protection check, erase,
 * programming and verification, so a test must call these in the order the engine works. Poll
 * lengths are computed from busy read counts, which have to equal those the simulated chip is set
 * up with. A trace is turned into the same access type before the two lists are compared.
 */
#include "support/flash_sequences.h"

#include <algorithm>
#include <cstdio>

#include "sim/trace/trace_reader.h"

namespace kvxtest {
namespace {

constexpr std::uint32_t JEDEC_FIRST = 0x5555;
constexpr std::uint32_t JEDEC_SECOND = 0x2AAA;
constexpr std::uint32_t AMD_FIRST = 0x555;
constexpr std::uint32_t AMD_SECOND = 0x2AA;

// Offset 2 of each 16 KiB block is where autoselect shows protection.
constexpr std::uint32_t PROTECTION_FLAGS[] = {0x0002, 0x4002, 0x8002, 0xC002};

std::uint8_t bit7(std::uint8_t value) {
    return value & 0x80;
}

}  // namespace

std::string describe(const RomAccess& access) {
    char text[64];
    if (access.write) {
        std::snprintf(text, sizeof text, "write 0x%X<-0x%02X (length %u)", access.address,
                      access.value, access.length);
    } else {
        std::snprintf(text, sizeof text, "read 0x%X length %u", access.address, access.length);
    }
    return text;
}

RomScript& RomScript::write(std::uint32_t address, std::uint8_t value) {
    accesses_.push_back({true, address, 1, value});
    return *this;
}

RomScript& RomScript::read(std::uint32_t address, std::uint32_t length) {
    // A read carries the value 0, as rom_accesses also gives one, so that the two lists can match.
    accesses_.push_back({false, address, length, 0});
    return *this;
}

RomScript& RomScript::reads(std::uint32_t address, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
        read(address);
    }
    return *this;
}

RomScript& RomScript::jedec_command(std::uint8_t command) {
    return write(JEDEC_FIRST, 0xAA).write(JEDEC_SECOND, 0x55).write(JEDEC_FIRST, command);
}

RomScript& RomScript::amd_command(std::uint8_t command) {
    return write(AMD_FIRST, 0xAA).write(AMD_SECOND, 0x55).write(AMD_FIRST, command);
}

// Winbond's way in takes two commands, 0x80 then 0x60, where the others take 0x90. The Amd probe
// leaves with a single write of 0xF0, without the two unlock writes the other protocols repeat.
RomScript& RomScript::id_probe(IdProtocol protocol) {
    switch (protocol) {
    case IdProtocol::Standard:
        return jedec_command(0x90).read(0, 2).jedec_command(0xF0);
    case IdProtocol::Winbond:
        return jedec_command(0x80).jedec_command(0x60).read(0, 2).jedec_command(0xF0);
    case IdProtocol::Amd:
        return amd_command(0x90).read(0, 2).write(AMD_FIRST, 0xF0);
    }
    return *this;
}

RomScript& RomScript::page_load(std::uint32_t address, std::span<const std::uint8_t> data) {
    jedec_command(0xA0);
    for (std::size_t i = 0; i < data.size(); ++i) {
        write(address + static_cast<std::uint32_t>(i), data[i]);
    }
    return *this;
}

RomScript& RomScript::read_back(std::uint32_t address, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        read(address + static_cast<std::uint32_t>(i));
    }
    return *this;
}

// Counts the reads a poll takes to see bit 7 of `expected`. While busy the chip shows bit 7 of
// `busy_dq7`; if that already agrees, the first read ends the poll. With 0xFF expected, 0x00 while
// busy and 3 busy reads, it is 3 + 1 = 4.
std::uint32_t poll_reads(std::uint8_t expected, std::uint8_t busy_dq7, std::uint32_t busy_reads) {
    if (busy_reads == 0 || bit7(expected) == bit7(busy_dq7)) {
        return 1;
    }
    return busy_reads + 1;
}

// `rows` is a count, so probing through the chip of row 2 takes 3. A count past the table fails
// the test but does not stop it, hence the cut before first(), which needs a count in range.
RomScript& expect_identification(RomScript& script, std::size_t rows) {
    const auto models = kvxsim::chip_catalogue();
    if (rows > models.size()) {
        ADD_FAILURE() << rows << " rows probed of " << models.size();
        rows = models.size();
    }
    for (const kvxsim::ChipModel& model : models.first(rows)) {
        script.id_probe(model.protocol);
    }
    return script;
}

std::size_t model_row(std::string_view chip_name) {
    const auto models = kvxsim::chip_catalogue();
    for (std::size_t row = 0; row < models.size(); ++row) {
        if (models[row].name == chip_name) {
            return row;
        }
    }
    ADD_FAILURE() << "no datasheet model named " << chip_name;
    return 0;
}

// `page_data` must not be empty, as its last byte is polled. A last byte of 0x12 shows as 0xED
// while busy; with 2 busy reads that makes 3 reads at the last address, then `compared` bytes are
// read from the page's start.
RomScript& expect_page_attempt(RomScript& script, std::span<const std::uint8_t> page_data,
                               std::uint32_t address, std::uint32_t program_busy_reads,
                               std::size_t compared) {
    script.page_load(address, page_data);
    // The first read ends the load; DQ7 then shows the complement of the
    // last byte loaded until the write cycle is over, and is polled there.
    const auto last = static_cast<std::uint32_t>(address + page_data.size() - 1);
    const auto busy_dq7 = static_cast<std::uint8_t>(~page_data.back());
    script.reads(last, poll_reads(page_data.back(), busy_dq7, program_busy_reads));
    return script.read_back(address, compared);
}

RomScript& expect_paged_programming(RomScript& script, std::span<const std::uint8_t> image,
                                    std::uint32_t page, std::uint32_t program_busy_reads,
                                    bool from_start, std::optional<std::uint32_t> first_page) {
    if (from_start) {
        // A one-byte page write at 0 arms software data protection first,
        // and is polled to its end before the first real page.
        const std::uint8_t blank[] = {0xFF};
        script.page_load(0, blank).reads(0, poll_reads(0xFF, 0x00, program_busy_reads));
    }
    const auto size = static_cast<std::uint32_t>(image.size());
    // Pages go from the highest down to 0: 0x400 bytes in pages of 0x100 give 0x300, 0x200, 0x100,
    // 0. The start must be a multiple of `page`, or the unsigned address would step over 0 and
    // wrap; for the same reason the loop is left before the subtraction.
    for (std::uint32_t addr = first_page.value_or(size - page);; addr -= page) {
        expect_page_attempt(script, image.subspan(addr, page), addr, program_busy_reads, page);
        if (addr == 0) {
            break;
        }
    }
    return script;
}

RomScript& expect_byte_loop(RomScript& script, std::span<const std::uint8_t> image, bool amd,
                            std::uint32_t program_busy_reads, std::uint32_t last, bool poll_last) {
    // The index is compared before it is lowered, so the body sees size - 1 down to `last` itself:
    // 4 bytes with `last` 2 give offsets 3 and 2.
    for (std::size_t i = image.size(); i-- > last;) {
        const auto offset = static_cast<std::uint32_t>(i);
        if (amd) {
            script.amd_command(0xA0);
        } else {
            script.jedec_command(0xA0);
        }
        script.write(offset, image[i]);
        // The script then ends with the data write, with no read after it.
        if (offset == last && !poll_last) {
            break;
        }
        // DQ7 shows the complement of the byte until it is written.
        const auto busy_dq7 = static_cast<std::uint8_t>(~image[i]);
        script.reads(offset, poll_reads(image[i], busy_dq7, program_busy_reads));
    }
    return script;
}

RomScript& expect_jedec_erase(RomScript& script, std::uint32_t erase_busy_reads) {
    script.jedec_command(0x80).jedec_command(0x10);
    // DQ7 reads 0 until the erase is over.
    return script.reads(0, poll_reads(0xFF, 0x00, erase_busy_reads));
}

RomScript& expect_amd_erase(RomScript& script, std::uint32_t erase_busy_reads) {
    script.amd_command(0x80).amd_command(0x10);
    // Two polls back to back: the first waits out the erase, the second
    // sees erased data at once.
    script.reads(0, poll_reads(0xFF, 0x00, erase_busy_reads));
    return script.reads(0, 1);
}

RomScript& expect_jedec_programming(RomScript& script, std::span<const std::uint8_t> image,
                                    std::uint32_t program_busy_reads,
                                    std::uint32_t erase_busy_reads) {
    expect_jedec_erase(script, erase_busy_reads);
    return expect_byte_loop(script, image, false, program_busy_reads);
}

std::vector<std::uint32_t> protection_flags(std::string_view chip_name, std::uint32_t image_size) {
    std::vector<std::uint32_t> flags(std::begin(PROTECTION_FLAGS), std::end(PROTECTION_FLAGS));
    const kvxsim::ChipModel* chip = kvxsim::find_chip(chip_name);
    if (chip == nullptr) {
        ADD_FAILURE() << "no datasheet model named " << chip_name;
        return flags;
    }
    std::uint32_t start = 0;
    // Sectors of 0x4000, 0x2000, 0x2000 and 0x8000 start at 0, 0x4000, 0x6000 and 0x8000; of their
    // flags just 0x6002 is new and goes after the four fixed offsets. A sector that starts past
    // the image ends the walk.
    for (const std::uint32_t size : chip->sectors) {
        if (start >= image_size) {
            break;
        }
        if (std::find(std::begin(PROTECTION_FLAGS), std::end(PROTECTION_FLAGS), start + 2) ==
            std::end(PROTECTION_FLAGS)) {
            flags.push_back(start + 2);
        }
        start += size;
    }
    return flags;
}

RomScript& expect_protection_check(RomScript& script, std::uint32_t flag_reads,
                                   std::span<const std::uint32_t> flags) {
    // An empty list means the four fixed offsets. `flag_reads` may be smaller than the list, which
    // cuts the check short, but must not exceed it, as the index is not checked.
    if (flags.empty()) {
        flags = PROTECTION_FLAGS;
    }
    script.amd_command(0x90);
    for (std::uint32_t i = 0; i < flag_reads; ++i) {
        script.read(flags[i]);
    }
    return script.write(AMD_FIRST, 0xF0);
}

RomScript& expect_amd_programming(RomScript& script, std::string_view chip_name,
                                  std::span<const std::uint8_t> image,
                                  std::uint32_t program_busy_reads,
                                  std::uint32_t erase_busy_reads) {
    const std::vector<std::uint32_t> flags =
        protection_flags(chip_name, static_cast<std::uint32_t>(image.size()));
    expect_protection_check(script, static_cast<std::uint32_t>(flags.size()), flags);
    expect_amd_erase(script, erase_busy_reads);
    return expect_byte_loop(script, image, true, program_busy_reads);
}

RomScript& expect_verification(RomScript& script, std::size_t size) {
    return script.read_back(0, size);
}

std::vector<RomAccess> rom_accesses(const kvxsim::Trace& trace) {
    std::vector<RomAccess> accesses;
    accesses.reserve(trace.requests.size());
    for (const kvxsim::TraceRecord& record : trace.requests) {
        if (!record.rom_io) {
            continue;
        }
        // Just the first byte is kept, and 0 for a write whose data the trace does not hold.
        const std::uint8_t value = record.write && !record.data.empty() ? record.data[0] : 0;
        accesses.push_back({record.write, record.address, record.length, value});
    }
    return accesses;
}

testing::AssertionResult same_requests(const std::vector<RomAccess>& expected,
                                       const std::vector<RomAccess>& actual) {
    // With both ends given, mismatch stops at the end of the shorter list. If 5 requests were
    // expected and the 3 sent agree, the report names request 3, counted from 0, with nothing
    // sent. Success needs both iterators at their ends.
    const auto [e, a] =
        std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
    if (e == expected.end() && a == actual.end()) {
        return testing::AssertionSuccess();
    }
    const auto at = e - expected.begin();
    return testing::AssertionFailure()
           << "request " << at << " of " << expected.size() << " expected / " << actual.size()
           << " sent: expected " << (e == expected.end() ? "nothing" : describe(*e)) << ", sent "
           << (a == actual.end() ? "nothing" : describe(*a));
}

}  // namespace kvxtest
