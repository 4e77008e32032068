// The flash chips a simulated controller can carry, with the datasheet facts
// the models need: ID word, command protocol, programming family, array size,
// page and sector layout, and typical timings for the real-time mode.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The row of the C catalogue (sim/chip/kvx_chip.h) a ChipModel views.
struct kvx_chip_model;

namespace kvxsim {

// How the chip is put into its ID mode.
enum class IdProtocol {
    Standard,  // 5555/2AAA software ID entry (AA,55,90)
    Winbond,   // six-cycle entry (AA,55,80,AA,55,60)
    Amd,       // autoselect at 555/2AA, commands decoded on A10..A0
};

// How the chip's array is written.
enum class ProgramFamily {
    Page,       // AA,55,A0 then a page of data, no separate erase
    JedecByte,  // AA,55,A0 then one byte, after a chip erase
    AmdByte,    // the same at 555/2AA, with sector protection
};

struct ChipModel {
    std::uint16_t id;  // manufacturer in the low byte, device in the high byte
    std::string_view name;
    IdProtocol protocol;
    ProgramFamily family;
    std::uint32_t size;       // bytes in the array (the ROM window)
    std::uint32_t page_size;  // page-write chips only
    // Sector sizes from address 0 upwards (AMD-command chips only; they sum
    // to `size`). Autoselect reports protection per sector.
    std::span<const std::uint32_t> sectors;
    // Typical datasheet timings, used when the scenario asks for real time.
    std::uint32_t program_us;     // byte program
    std::uint32_t page_write_us;  // page write cycle
    std::uint32_t byte_load_us;   // page load ends after this long without a write
    std::uint32_t chip_erase_us;
    // The C catalogue's row, which the chips run on.
    const kvx_chip_model* row = nullptr;
};

// The C catalogue (sim/chip/chip_table.def) with C++ types, in its order.
std::span<const ChipModel> chip_catalogue();
const ChipModel* find_chip(std::string_view name);
const ChipModel& default_chip();

std::string_view protocol_name(IdProtocol protocol);
// "page128", "page256", "page512", "byte-jedec" or "byte-amd".
std::string family_name(const ChipModel& chip);

}  // namespace kvxsim
