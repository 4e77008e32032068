// The three programming procedures for the supported chip families. Each
// writes the whole image from the top down and leaves the read-back to
// verification; on failure it records the status (and failed offset).
#pragma once

#include <cstdint>
#include <span>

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
bool program_bytes_jedec(std::int32_t controller, std::span<const std::uint8_t> image);
bool program_bytes_amd(std::int32_t controller, std::span<const std::uint8_t> image);

// The AMD-command method's first step on its own: autoselect, the sector
// protection flags up to the first set one, reset. True when one is set.
bool amd_sector_protected(std::int32_t controller);

// Fixed page sizes for the catalogue's routine references.
bool program_paged_128(std::int32_t controller, std::span<const std::uint8_t> image);
bool program_paged_256(std::int32_t controller, std::span<const std::uint8_t> image);
bool program_paged_512(std::int32_t controller, std::span<const std::uint8_t> image);
