#include "sim/launcher/sample_rom.h"

#include <cstring>

namespace kvxsim {
namespace {

constexpr std::size_t PCIR_OFFSET = 0x20;

void put16(std::vector<std::uint8_t>& rom, std::size_t at, std::uint32_t value) {
    rom[at] = static_cast<std::uint8_t>(value & 0xFF);
    rom[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

}  // namespace

std::vector<std::uint8_t> make_sample_rom(std::uint32_t pci_id, std::uint32_t size) {
    std::vector<std::uint8_t> rom(size);
    // A varied body exercises programming better than a constant fill.
    for (std::size_t i = 0; i < rom.size(); ++i)
        rom[i] = static_cast<std::uint8_t>((i * 7 + (i >> 8)) & 0xFF);
    std::memset(rom.data(), 0, 0x60);
    rom[0] = 0x55;
    rom[1] = 0xAA;
    rom[2] = static_cast<std::uint8_t>(size / 512);  // length in 512-byte units
    rom[3] = 0xCB;                                   // entry point: a far return
    put16(rom, 0x18, PCIR_OFFSET);
    std::memcpy(&rom[PCIR_OFFSET], "PCIR", 4);
    put16(rom, PCIR_OFFSET + 4, pci_id & 0xFFFF);  // vendor
    put16(rom, PCIR_OFFSET + 6, pci_id >> 16);     // device
    put16(rom, PCIR_OFFSET + 10, 0x18);            // structure length
    rom[PCIR_OFFSET + 13] = 0x00;                  // class: mass storage, RAID
    rom[PCIR_OFFSET + 14] = 0x04;
    rom[PCIR_OFFSET + 15] = 0x01;
    put16(rom, PCIR_OFFSET + 16, size / 512);  // image length
    rom[PCIR_OFFSET + 21] = 0x80;              // last image
    const char text[] = "KVX simulated controller BIOS";
    std::memcpy(&rom[0x40], text, sizeof text);
    // The bytes of the ROM length sum to zero modulo 256.
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < rom.size(); ++i)
        sum += rom[i];
    rom.back() = static_cast<std::uint8_t>((256 - sum % 256) % 256);
    return rom;
}

}  // namespace kvxsim
