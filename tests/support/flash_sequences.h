// Expected ROM-window traffic of the flash engine, built from the chips'
// command sequences (JEDEC software data protection, six-cycle ID entry,
// autoselect, chip erase, byte program, page write, DQ7 polling) rather than
// copied from the engine. Tests compare these against the simulator's trace.
//
// Polling counts follow the simulated chips in their counted-time mode: an
// operation started by a write stays busy for a given number of status reads
// (`busy_reads`), and DQ7 of the busy status is the complement of the byte
// being written (of the last byte loaded for a page write, 0 for an erase).
#pragma once

#include <gtest/gtest.h>

#include "sim/model/chip_models.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvxtest {

// One DRV_ROM_IO request as the engine sends it.
struct RomAccess {
    bool write = false;
    std::uint32_t address = 0;
    std::uint32_t length = 1;
    std::uint8_t value = 0;  // the data byte of a one-byte write

    bool operator==(const RomAccess&) const = default;
};

std::string describe(const RomAccess& access);

// The ID entry sequences, as the datasheet models name them.
using IdProtocol = kvxsim::IdProtocol;

class RomScript {
public:
    RomScript& write(std::uint32_t address, std::uint8_t value);
    RomScript& read(std::uint32_t address, std::uint32_t length = 1);
    RomScript& reads(std::uint32_t address, std::uint32_t count);

    // Unlock cycles AA, 55 then `command`, at 5555/2AAA or at 555/2AA.
    RomScript& jedec_command(std::uint8_t command);
    RomScript& amd_command(std::uint8_t command);

    // One ID probe with its entry, the ID word read and its exit.
    RomScript& id_probe(IdProtocol protocol);

    // A page write command with its data bytes.
    RomScript& page_load(std::uint32_t address, std::span<const std::uint8_t> data);
    // Single-byte reads of `length` bytes rising from `address` (a read-back).
    RomScript& read_back(std::uint32_t address, std::size_t length);

    const std::vector<RomAccess>& accesses() const { return accesses_; }

private:
    std::vector<RomAccess> accesses_;
};

// Status reads of a DQ7 poll at `address` for `expected` while the chip is
// busy for `busy_reads` reads with DQ7 = `busy_dq7`: one read if the busy
// status already matches, otherwise the busy reads and the one that sees data.
std::uint32_t poll_reads(std::uint8_t expected, std::uint8_t busy_dq7, std::uint32_t busy_reads);

// Identification probing the first `rows` catalogue rows, each with its
// row's protocol, in the order of the simulator's datasheet models: the
// tool's catalogue holds the same chips in that order (its own test holds
// it to that), so tests that must not lean on the tool's table count rows
// here.
RomScript& expect_identification(RomScript& script, std::size_t rows);
// The row of the named chip in that order.
std::size_t model_row(std::string_view chip_name);

// One attempt at a page: the page write, the DQ7 poll at its last byte
// and the read-back of `compared` bytes (all of them when the page reads
// back right, up to the first wrong one otherwise). The poll count assumes
// the chip stays busy for at most one status read after a page write.
RomScript& expect_page_attempt(RomScript& script, std::span<const std::uint8_t> page_data,
                               std::uint32_t address, std::uint32_t program_busy_reads,
                               std::size_t compared);

// The programming phase of each method for a chip whose every write
// completes after `program_busy_reads` busy reads and whose erase after
// `erase_busy_reads`, every page reading back right at the first attempt.
// The paged method's stream covers the pages from `first_page` down (the
// top page when absent), after the opening one-byte page write and its
// poll when `from_start`.
RomScript& expect_paged_programming(RomScript& script, std::span<const std::uint8_t> image,
                                    std::uint32_t page, std::uint32_t program_busy_reads,
                                    bool from_start = true,
                                    std::optional<std::uint32_t> first_page = std::nullopt);
RomScript& expect_jedec_programming(RomScript& script, std::span<const std::uint8_t> image,
                                    std::uint32_t program_busy_reads,
                                    std::uint32_t erase_busy_reads);
// The AMD-command method on the named chip, none of whose sectors is
// protected: every protection flag under the image is read.
RomScript& expect_amd_programming(RomScript& script, std::string_view chip_name,
                                  std::span<const std::uint8_t> image,
                                  std::uint32_t program_busy_reads, std::uint32_t erase_busy_reads);
// The same with the protection check over the whole image on `chip`'s
// sector map, none of its sectors protected.
RomScript& expect_amd_programming(RomScript& script, const kvxsim::ChipModel& chip,
                                  std::span<const std::uint8_t> image,
                                  std::uint32_t program_busy_reads, std::uint32_t erase_busy_reads);

// The chip erase of either command set with its poll(s), as the byte
// methods issue it.
RomScript& expect_jedec_erase(RomScript& script, std::uint32_t erase_busy_reads);
RomScript& expect_amd_erase(RomScript& script, std::uint32_t erase_busy_reads);

// The protection flags the AMD-command method reads on the named chip
// under an image of `image_size` bytes, none of them set: offset 2 of each
// 16 KiB block of the first 64 KiB, then offset 2 of every other sector of
// the chip's datasheet map that holds a byte of the image, rising.
std::vector<std::uint32_t> protection_flags(std::string_view chip_name, std::uint32_t image_size);

// Autoselect and the reads of the sector protection flags up to the first
// set one (the first `flag_reads` of `flags`; by default the four of the
// first 64 KiB), then the reset.
RomScript& expect_protection_check(RomScript& script, std::uint32_t flag_reads,
                                   std::span<const std::uint32_t> flags = {});

// The protection flags an update of an AMD-command chip reads for an image
// buffer of `image_size` bytes, in order, up to and including the first one
// of a sector holding an address of `protected_addresses`: offset 2 of the
// four 16 KiB blocks of the first 64 KiB, then, all of those clear, offset 2
// of every other sector (from the chip's datasheet map) holding a byte of
// the image, rising.
std::vector<std::uint32_t> protection_flag_reads(
    const kvxsim::ChipModel& chip, std::uint32_t image_size,
    std::span<const std::uint32_t> protected_addresses = {});
// Autoselect, the reads of `flags`, the reset.
RomScript& expect_protection_reads(RomScript& script, std::span<const std::uint32_t> flags);

// The byte-program loop, top address down, for either command set, down
// to and including the byte at `last` (address 0 when absent); the poll of
// `last` itself is left out when `poll_last` is false.
RomScript& expect_byte_loop(RomScript& script, std::span<const std::uint8_t> image, bool amd,
                            std::uint32_t program_busy_reads, std::uint32_t last = 0,
                            bool poll_last = true);

// Verification: one single-byte read per image byte, rising.
RomScript& expect_verification(RomScript& script, std::size_t size);

}  // namespace kvxtest

namespace kvxsim {
struct Trace;
}

namespace kvxtest {

// The ROM requests of a trace, in order, in the form above.
std::vector<RomAccess> rom_accesses(const kvxsim::Trace& trace);

// Success when both streams are equal; otherwise names the first request
// that differs (a full dump of a few hundred thousand requests helps no one).
testing::AssertionResult same_requests(const std::vector<RomAccess>& expected,
                                       const std::vector<RomAccess>& actual);

}  // namespace kvxtest
