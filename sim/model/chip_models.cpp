#include "sim/model/chip_models.h"

#include <array>
#include <string>

namespace kvxsim {
namespace {

constexpr std::uint32_t KiB = 1024;

// Sector maps of the AMD-command parts, from address 0 upwards.
constexpr std::array<std::uint32_t, 5> amic_top_boot{64 * KiB, 32 * KiB, 8 * KiB, 8 * KiB,
                                                     16 * KiB};
constexpr std::array<std::uint32_t, 8> uniform_16k{16 * KiB, 16 * KiB, 16 * KiB, 16 * KiB,
                                                   16 * KiB, 16 * KiB, 16 * KiB, 16 * KiB};
constexpr std::array<std::uint32_t, 8> uniform_64k{64 * KiB, 64 * KiB, 64 * KiB, 64 * KiB,
                                                   64 * KiB, 64 * KiB, 64 * KiB, 64 * KiB};
constexpr std::array<std::uint32_t, 10> lv001_top_boot{16 * KiB, 16 * KiB, 16 * KiB, 16 * KiB,
                                                       16 * KiB, 16 * KiB, 16 * KiB, 4 * KiB,
                                                       4 * KiB,  8 * KiB};
constexpr std::array<std::uint32_t, 10> lv001_bottom_boot{8 * KiB,  4 * KiB,  4 * KiB,  16 * KiB,
                                                          16 * KiB, 16 * KiB, 16 * KiB, 16 * KiB,
                                                          16 * KiB, 16 * KiB};

using P = IdProtocol;
using F = ProgramFamily;

constexpr ChipModel page(std::uint16_t id, std::string_view name, P protocol, std::uint32_t size,
                         std::uint32_t page_size, std::uint32_t write_us, std::uint32_t load_us) {
    return ChipModel{id, name, protocol, F::Page, size,  page_size,
                     {}, 0,    write_us, load_us, 50'000};
}

constexpr ChipModel jedec(std::uint16_t id, std::string_view name, std::uint32_t size,
                          std::uint32_t program_us, std::uint32_t erase_us) {
    return ChipModel{id, name, P::Standard, F::JedecByte, size, 0, {}, program_us, 0, 0, erase_us};
}

constexpr ChipModel amd(std::uint16_t id, std::string_view name, std::uint32_t size,
                        std::span<const std::uint32_t> sectors, std::uint32_t program_us,
                        std::uint32_t erase_us) {
    return ChipModel{id, name, P::Amd, F::AmdByte, size, 0, sectors, program_us, 0, 0, erase_us};
}

const std::array<ChipModel, 34> catalogue{{
    page(0xD51F, "ATMEL AT29C010A", P::Standard, 128 * KiB, 128, 10'000, 150),
    page(0xC1DA, "WINBOND W29EE011/W29C011A", P::Winbond, 128 * KiB, 128, 5'000, 200),
    page(0x45DA, "WINBOND W29C020C", P::Winbond, 256 * KiB, 128, 5'000, 200),
    page(0x46DA, "WINBOND W29C040", P::Winbond, 512 * KiB, 256, 5'000, 200),
    jedec(0x31DA, "WINBOND W39L010", 128 * KiB, 40, 100'000),
    jedec(0xB5DA, "WINBOND W39L020", 256 * KiB, 40, 100'000),
    jedec(0xB6DA, "WINBOND W39L040", 512 * KiB, 40, 100'000),
    jedec(0xD6DA, "WINBOND W39L040A", 512 * KiB, 40, 100'000),
    jedec(0x171F, "ATMEL AT49F010", 128 * KiB, 30, 10'000'000),
    jedec(0x071F, "ATMEL AT49F002(N)", 256 * KiB, 30, 10'000'000),
    jedec(0x081F, "ATMEL AT49F002(N)T", 256 * KiB, 30, 10'000'000),
    jedec(0x051F, "ATMEL AT49F001", 128 * KiB, 30, 10'000'000),
    page(0x5B1F, "ATMEL AT29C040", P::Standard, 512 * KiB, 512, 10'000, 150),
    page(0xA41F, "ATMEL AT29C040A", P::Standard, 512 * KiB, 256, 10'000, 150),
    page(0x3B1F, "ATMEL AT29LV040", P::Standard, 512 * KiB, 512, 20'000, 150),
    page(0xC41F, "ATMEL AT29LV040A", P::Standard, 512 * KiB, 256, 20'000, 150),
    jedec(0xD4BF, "SST 39SF010", 128 * KiB, 20, 70'000),
    jedec(0xB5BF, "SST 39SF010A", 128 * KiB, 14, 70'000),
    jedec(0xB6BF, "SST 39SF020A", 256 * KiB, 14, 70'000),
    jedec(0xB7BF, "SST 39SF040", 512 * KiB, 14, 70'000),
    jedec(0xD5BF, "SST 39VF010", 128 * KiB, 14, 70'000),
    jedec(0xD6BF, "SST 39VF020", 256 * KiB, 14, 70'000),
    jedec(0xD7BF, "SST 39VF040", 512 * KiB, 14, 70'000),
    page(0x10BF, "SST 29EE020", P::Standard, 256 * KiB, 128, 5'000, 100),
    page(0x12BF, "SST 29LE020", P::Standard, 256 * KiB, 128, 5'000, 100),
    page(0x07BF, "SST 29EE010", P::Standard, 128 * KiB, 128, 5'000, 100),
    page(0x08BF, "SST 29LE010", P::Standard, 128 * KiB, 128, 5'000, 100),
    jedec(0x0140, "MOSEL F29C51001T", 128 * KiB, 10, 1'000'000),
    amd(0xA137, "AMIC A29001/A290011", 128 * KiB, amic_top_boot, 9, 1'500'000),
    amd(0x2001, "AMD29F010", 128 * KiB, uniform_16k, 14, 1'000'000),
    amd(0xA401, "AMD29F040", 512 * KiB, uniform_64k, 14, 8'000'000),
    amd(0x4F01, "AM29LV040", 512 * KiB, uniform_64k, 9, 8'000'000),
    amd(0xED01, "AM29LV001BT", 128 * KiB, lv001_top_boot, 9, 1'000'000),
    amd(0x6D01, "AM29LV001BB", 128 * KiB, lv001_bottom_boot, 9, 1'000'000),
}};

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
