#include "sim/model/chip_models.h"

#include <array>
#include <string>

namespace kvxsim {
namespace {

constexpr std::uint32_t KiB = 1024;

// The catalogue itself is shared with the kernel module, which is C:
// sim/model/chip_table.def holds the rows, this file only gives them C++ types.

// The table's sector sizes are in KiB.
template <std::size_t N>
constexpr std::array<std::uint32_t, N> in_bytes(std::array<std::uint32_t, N> kib) {
    for (std::uint32_t& size : kib)
        size *= KiB;
    return kib;
}

#define KVX_SECTOR_MAP(name, ...) \
    constexpr auto name = in_bytes(std::to_array<std::uint32_t>({__VA_ARGS__}));
#include "sim/model/chip_table.def"
#undef KVX_SECTOR_MAP

using P = IdProtocol;
using F = ProgramFamily;

// The row helpers take the table's sizes, in KiB.
constexpr ChipModel page(std::uint16_t id, std::string_view name, P protocol,
                         std::uint32_t size_kib, std::uint32_t page_size, std::uint32_t write_us,
                         std::uint32_t load_us, std::uint32_t erase_us) {
    return ChipModel{id, name, protocol, F::Page, size_kib * KiB, page_size,
                     {}, 0,    write_us, load_us, erase_us};
}

constexpr ChipModel jedec(std::uint16_t id, std::string_view name, std::uint32_t size_kib,
                          std::uint32_t program_us, std::uint32_t erase_us) {
    return ChipModel{id,         name, P::Standard, F::JedecByte, size_kib * KiB, 0, {},
                     program_us, 0,    0,           erase_us};
}

constexpr ChipModel amd(std::uint16_t id, std::string_view name, std::uint32_t size_kib,
                        std::span<const std::uint32_t> sectors, std::uint32_t program_us,
                        std::uint32_t erase_us) {
    return ChipModel{id,      name,       P::Amd, F::AmdByte, size_kib * KiB, 0,
                     sectors, program_us, 0,      0,          erase_us};
}

constexpr IdProtocol STANDARD = IdProtocol::Standard;
constexpr IdProtocol WINBOND = IdProtocol::Winbond;

#define KVX_PAGE_CHIP(...) page(__VA_ARGS__),
#define KVX_JEDEC_CHIP(...) jedec(__VA_ARGS__),
#define KVX_AMD_CHIP(...) amd(__VA_ARGS__),

const ChipModel catalogue[] = {
#include "sim/model/chip_table.def"
};
#undef KVX_PAGE_CHIP
#undef KVX_JEDEC_CHIP
#undef KVX_AMD_CHIP

}  // namespace

std::span<const ChipModel> chip_catalogue() {
    return catalogue;
}

const ChipModel* find_chip(std::string_view name) {
    for (const ChipModel& chip : catalogue) {
        if (chip.name == name)
            return &chip;
    }
    return nullptr;
}

const ChipModel& default_chip() {
    return *find_chip("SST 39SF010A");
}

std::string_view protocol_name(IdProtocol protocol) {
    switch (protocol) {
    case IdProtocol::Standard:
        return "standard";
    case IdProtocol::Winbond:
        return "winbond";
    case IdProtocol::Amd:
        return "amd";
    }
    return "?";
}

std::string family_name(const ChipModel& chip) {
    switch (chip.family) {
    case ProgramFamily::Page:
        return "page" + std::to_string(chip.page_size);
    case ProgramFamily::JedecByte:
        return "byte-jedec";
    case ProgramFamily::AmdByte:
        return "byte-amd";
    }
    return "?";
}

}  // namespace kvxsim
