// The three programming procedures for the supported chip families. Each
// writes the whole image from the top down and leaves the read-back to
// verification; on failure it records the status (and failed offset).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

struct FlashChipEntry;

inline constexpr std::uint32_t DATA_POLLING_LIMIT = 100000;
// An erase poll fails only after this long as well: the slowest chip erase
// in the catalogue is eight sectors of at most 15 s each.
inline constexpr std::uint64_t ERASE_TIMEOUT_NS = 120'000'000'000ULL;
inline constexpr int PAGE_WRITE_ATTEMPTS = 16;

bool wait_data_polling(std::int32_t controller, std::uint32_t address, std::uint8_t expected);
// Reads `address` until DQ6, which toggles while the chip is busy, reads
// the same twice in a row; false after DATA_POLLING_LIMIT reads in all.
bool wait_toggle_ready(std::int32_t controller, std::uint32_t address);
void load_page(std::int32_t controller, std::span<const std::uint8_t> data, std::uint32_t address);
bool program_paged(std::int32_t controller, std::span<const std::uint8_t> image,
                   std::uint32_t page_size);

// The catalogue's methods, each given its own row.
bool program_paged_128(std::int32_t controller, const FlashChipEntry& chip,
                       std::span<const std::uint8_t> image);
bool program_paged_256(std::int32_t controller, const FlashChipEntry& chip,
                       std::span<const std::uint8_t> image);
bool program_paged_512(std::int32_t controller, const FlashChipEntry& chip,
                       std::span<const std::uint8_t> image);
bool program_bytes_jedec(std::int32_t controller, const FlashChipEntry& chip,
                         std::span<const std::uint8_t> image);
bool program_bytes_amd(std::int32_t controller, const FlashChipEntry& chip,
                       std::span<const std::uint8_t> image);

// What the AMD-command method's protection check found: the first flag
// that is set, or that could not be read, ends it.
enum class SectorProtection { NONE, PROTECTED, UNREADABLE };
struct ProtectionCheck {
    SectorProtection found = SectorProtection::NONE;
    std::uint32_t address = 0;  // the flag's, unless NONE
};

// The AMD-command method's first step on its own: autoselect; the
// protection flags at 0x0002, 0x4002, 0x8002 and 0xC002, then at offset 2 of
// every other sector of `chip` under the first `image_size` bytes, up to
// the first one set or unreadable; reset.
ProtectionCheck amd_sector_protection(std::int32_t controller, const FlashChipEntry& chip,
                                      std::uint32_t image_size);

// The protection flag of each sector of an AMD-command chip, read without
// stopping at a set one: autoselect, offset 2 of every sector of `chip`
// from address 0 up, reset. A flag whose read failed is UNREADABLE; the
// reads that follow it are still made, so that the chip always gets its
// reset and the list covers every sector.
struct SectorFlag {
    std::uint32_t start = 0;  // the sector's first address
    SectorProtection state = SectorProtection::NONE;
};
std::vector<SectorFlag> amd_sector_flags(std::int32_t controller, const FlashChipEntry& chip);

// Said once, when a chip is found busy, before it is waited for.
inline constexpr char BUSY_CHIP_TEXT[] = "The flash chip is busy; waiting for it to finish\n";

// What the two reads at address 0 found, and how the wait after them ended.
enum class BusyChip {
    READY,         // DQ6 the same in both: the chip was not busy
    FINISHED,      // busy, and two reads in a row agreed within the wait
    NOT_FINISHED,  // busy for the whole wait
};

// A chip may still be busy with an erase or a write a stopped run left
// behind: two reads at address 0 whose DQ6 differs. Then, after saying so,
// waits for two reads in a row that agree, for as long as a chip erase may
// take.
BusyChip wait_out_busy_chip(std::int32_t controller);

// A chip that answers no ID protocol may be such a busy one. True when it
// was busy and has finished, so that identification is worth trying again.
bool wait_for_busy_chip(std::int32_t controller);
