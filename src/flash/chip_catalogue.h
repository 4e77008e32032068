// The supported flash chips: one constant table, one row per chip. Adding a
// chip is adding a row.
#pragma once

#include <cstdint>
#include <span>

// The software-ID sequence a row's `read_id` routine sends.
enum class IdProtocol {
    ID_STANDARD,  // read_id_standard: AA,55,90 at 5555/2AAA
    ID_WINBOND,   // read_id_winbond: the six-cycle entry at 5555/2AAA
    ID_AMD,       // read_id_amd: autoselect at 555/2AA
};

// The programming method a row's `program` routine is, by the routine's name.
enum class ProgramMethod {
    PROGRAM_PAGED_128,
    PROGRAM_PAGED_256,
    PROGRAM_PAGED_512,
    PROGRAM_BYTES_JEDEC,
    PROGRAM_BYTES_AMD,  // the only method whose chips have sector protection
};

struct FlashChipEntry {
    std::uint16_t id;  // manufacturer code in the low byte, device code in the high byte
    const char* name;
    std::uint16_t (*read_id)(std::int32_t controller);
    // The method is handed its own row: the AMD-command method checks the
    // protection of the row's sectors.
    bool (*program)(std::int32_t controller, const FlashChipEntry& chip,
                    std::span<const std::uint8_t> image);
    // What the two routines are, for code that describes a chip or plans
    // around its method (the chip list, the protection check) instead of
    // comparing routine addresses. Each row takes a routine and its name
    // from one token, so the two cannot disagree.
    IdProtocol protocol;
    ProgramMethod method;
    // The chip's array in bytes: the most an image may hold.
    std::uint32_t size;
    // Sector sizes in KiB from address 0 up, as the datasheet lists them;
    // only the AMD-command chips, whose protection is per sector, have them.
    std::span<const std::uint16_t> sectors_kib;
};

// The rows in the order they are tried.
extern const std::span<const FlashChipEntry> flash_chip_catalogue;

// The ID word each protocol read in one pass over the rows (the last row
// tried with it): what an unknown chip answered, for telling a chip the
// catalogue lacks from a read that gave nothing.
struct IdAnswers {
    std::uint16_t standard = 0;
    std::uint16_t winbond = 0;
    std::uint16_t amd = 0;
};

// Row index of the first row whose ID routine yields its ID, or -1 (every
// row tried, so every protocol asked). With `answers`, what the rows tried
// read is kept there.
int identify_flash_chip(std::int32_t controller, IdAnswers* answers = nullptr);

// The smallest array in the catalogue: an image no larger fits every chip.
std::uint32_t smallest_chip_size();
// The largest: an image larger than this fits no chip at all.
std::uint32_t largest_chip_size();
