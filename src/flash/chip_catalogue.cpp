// The supported chips in the order they are tried. The order matters: a chip
// that answers several ID protocols is bound to the first row whose routine
// and ID match, and each row tried costs a full ID sequence on the chip.
#include "flash/chip_catalogue.h"

#include <array>

#include "flash/chip_id.h"
#include "flash/programming.h"

namespace {

// A routine with the name the row gives it.
struct IdRoutine {
    IdProtocol protocol;
    std::uint16_t (*read_id)(std::int32_t controller);
};
struct ProgramRoutine {
    ProgramMethod method;
    bool (*program)(std::int32_t controller, std::span<const std::uint8_t> image);
};

constexpr IdRoutine S{IdProtocol::ID_STANDARD, read_id_standard};
constexpr IdRoutine W{IdProtocol::ID_WINBOND, read_id_winbond};
constexpr IdRoutine A{IdProtocol::ID_AMD, read_id_amd};
constexpr ProgramRoutine P128{ProgramMethod::PROGRAM_PAGED_128, program_paged_128};
constexpr ProgramRoutine P256{ProgramMethod::PROGRAM_PAGED_256, program_paged_256};
constexpr ProgramRoutine P512{ProgramMethod::PROGRAM_PAGED_512, program_paged_512};
constexpr ProgramRoutine JB{ProgramMethod::PROGRAM_BYTES_JEDEC, program_bytes_jedec};
constexpr ProgramRoutine AB{ProgramMethod::PROGRAM_BYTES_AMD, program_bytes_amd};

constexpr FlashChipEntry chip(std::uint16_t id, const char* name, IdRoutine id_routine,
                              ProgramRoutine program_routine) {
    return {id,
            name,
            id_routine.read_id,
            program_routine.program,
            id_routine.protocol,
            program_routine.method};
}

constexpr auto ROWS = std::to_array<FlashChipEntry>({
    chip(0xD51F, "ATMEL AT29C010A", S, P128),   chip(0xC1DA, "WINBOND W29EE011/W29C011A", W, P128),
    chip(0x45DA, "WINBOND W29C020C", W, P128),  chip(0x46DA, "WINBOND W29C040", W, P256),
    chip(0x31DA, "WINBOND W39L010", S, JB),     chip(0xB5DA, "WINBOND W39L020", S, JB),
    chip(0xB6DA, "WINBOND W39L040", S, JB),     chip(0xD6DA, "WINBOND W39L040A", S, JB),
    chip(0x171F, "ATMEL AT49F010", S, JB),      chip(0x071F, "ATMEL AT49F002(N)", S, JB),
    chip(0x081F, "ATMEL AT49F002(N)T", S, JB),  chip(0x051F, "ATMEL AT49F001", S, JB),
    chip(0x5B1F, "ATMEL AT29C040", S, P512),    chip(0xA41F, "ATMEL AT29C040A", S, P256),
    chip(0x3B1F, "ATMEL AT29LV040", S, P512),   chip(0xC41F, "ATMEL AT29LV040A", S, P256),
    chip(0xD4BF, "SST 39SF010", S, JB),         chip(0xB5BF, "SST 39SF010A", S, JB),
    chip(0xB6BF, "SST 39SF020A", S, JB),        chip(0xB7BF, "SST 39SF040", S, JB),
    chip(0xD5BF, "SST 39VF010", S, JB),         chip(0xD6BF, "SST 39VF020", S, JB),
    chip(0xD7BF, "SST 39VF040", S, JB),         chip(0x10BF, "SST 29EE020", S, P128),
    chip(0x12BF, "SST 29LE020", S, P128),       chip(0x07BF, "SST 29EE010", S, P128),
    chip(0x08BF, "SST 29LE010", S, P128),       chip(0x0140, "MOSEL F29C51001T", S, JB),
    chip(0xA137, "AMIC A29001/A290011", A, AB), chip(0x2001, "AMD29F010", A, AB),
    chip(0xA401, "AMD29F040", A, AB),           chip(0x4F01, "AM29LV040", A, AB),
    chip(0xED01, "AM29LV001BT", A, AB),         chip(0x6D01, "AM29LV001BB", A, AB),
});

}  // namespace

constinit const std::span<const FlashChipEntry> flash_chip_catalogue = ROWS;

int identify_flash_chip(std::int32_t controller) {
    // Every row runs its own ID sequence, even when the previous row used
    // the same protocol: the rows decide what the chip sees.
    for (std::size_t row = 0; row < flash_chip_catalogue.size(); ++row) {
        const FlashChipEntry& entry = flash_chip_catalogue[row];
        if (entry.read_id(controller) == entry.id) {
            return static_cast<int>(row);
        }
    }
    return -1;
}
