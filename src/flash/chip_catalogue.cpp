// The supported chips in the order they are tried. The order matters: a chip
// that answers several ID protocols is bound to the first row whose routine
// and ID match, and each row tried costs a full ID sequence on the chip.
#include "flash/chip_catalogue.h"

#include <algorithm>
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
    bool (*program)(std::int32_t controller, const FlashChipEntry& chip,
                    std::span<const std::uint8_t> image);
};

constexpr IdRoutine S{IdProtocol::ID_STANDARD, read_id_standard};
constexpr IdRoutine W{IdProtocol::ID_WINBOND, read_id_winbond};
constexpr IdRoutine A{IdProtocol::ID_AMD, read_id_amd};
constexpr ProgramRoutine P128{ProgramMethod::PROGRAM_PAGED_128, program_paged_128};
constexpr ProgramRoutine P256{ProgramMethod::PROGRAM_PAGED_256, program_paged_256};
constexpr ProgramRoutine P512{ProgramMethod::PROGRAM_PAGED_512, program_paged_512};
constexpr ProgramRoutine JB{ProgramMethod::PROGRAM_BYTES_JEDEC, program_bytes_jedec};
constexpr ProgramRoutine AB{ProgramMethod::PROGRAM_BYTES_AMD, program_bytes_amd};

// Sector layouts of the AMD-command parts, in KiB from address 0, as their
// datasheets give them; each adds up to the chip's size.
constexpr std::uint16_t AMIC_TOP_BOOT[] = {64, 32, 8, 8, 16};
constexpr std::uint16_t UNIFORM_16K[] = {16, 16, 16, 16, 16, 16, 16, 16};
constexpr std::uint16_t UNIFORM_64K[] = {64, 64, 64, 64, 64, 64, 64, 64};
constexpr std::uint16_t LV001_TOP_BOOT[] = {16, 16, 16, 16, 16, 16, 16, 4, 4, 8};
constexpr std::uint16_t LV001_BOTTOM_BOOT[] = {8, 4, 4, 16, 16, 16, 16, 16, 16, 16};

constexpr std::uint32_t KIB = 1024;

constexpr FlashChipEntry chip(std::uint16_t id, const char* name, IdRoutine id_routine,
                              ProgramRoutine program_routine, std::uint32_t size_kib,
                              std::span<const std::uint16_t> sectors_kib = {}) {
    return {id,
            name,
            id_routine.read_id,
            program_routine.program,
            id_routine.protocol,
            program_routine.method,
            size_kib * KIB,
            sectors_kib};
}

// Sizes in KiB.
constexpr auto ROWS = std::to_array<FlashChipEntry>({
    chip(0xD51F, "ATMEL AT29C010A", S, P128, 128),
    chip(0xC1DA, "WINBOND W29EE011/W29C011A", W, P128, 128),
    chip(0x45DA, "WINBOND W29C020C", W, P128, 256),
    chip(0x46DA, "WINBOND W29C040", W, P256, 512),
    chip(0x31DA, "WINBOND W39L010", S, JB, 128),
    chip(0xB5DA, "WINBOND W39L020", S, JB, 256),
    chip(0xB6DA, "WINBOND W39L040", S, JB, 512),
    chip(0xD6DA, "WINBOND W39L040A", S, JB, 512),
    chip(0x171F, "ATMEL AT49F010", S, JB, 128),
    chip(0x071F, "ATMEL AT49F002(N)", S, JB, 256),
    chip(0x081F, "ATMEL AT49F002(N)T", S, JB, 256),
    chip(0x051F, "ATMEL AT49F001", S, JB, 128),
    chip(0x5B1F, "ATMEL AT29C040", S, P512, 512),
    chip(0xA41F, "ATMEL AT29C040A", S, P256, 512),
    chip(0x3B1F, "ATMEL AT29LV040", S, P512, 512),
    chip(0xC41F, "ATMEL AT29LV040A", S, P256, 512),
    chip(0xD4BF, "SST 39SF010", S, JB, 128),
    chip(0xB5BF, "SST 39SF010A", S, JB, 128),
    chip(0xB6BF, "SST 39SF020A", S, JB, 256),
    chip(0xB7BF, "SST 39SF040", S, JB, 512),
    chip(0xD5BF, "SST 39VF010", S, JB, 128),
    chip(0xD6BF, "SST 39VF020", S, JB, 256),
    chip(0xD7BF, "SST 39VF040", S, JB, 512),
    chip(0x10BF, "SST 29EE020", S, P128, 256),
    chip(0x12BF, "SST 29LE020", S, P128, 256),
    chip(0x07BF, "SST 29EE010", S, P128, 128),
    chip(0x08BF, "SST 29LE010", S, P128, 128),
    chip(0x0140, "MOSEL F29C51001T", S, JB, 128),
    chip(0xA137, "AMIC A29001/A290011", A, AB, 128, AMIC_TOP_BOOT),
    chip(0x2001, "AMD29F010", A, AB, 128, UNIFORM_16K),
    chip(0xA401, "AMD29F040", A, AB, 512, UNIFORM_64K),
    chip(0x4F01, "AM29LV040", A, AB, 512, UNIFORM_64K),
    chip(0xED01, "AM29LV001BT", A, AB, 128, LV001_TOP_BOOT),
    chip(0x6D01, "AM29LV001BB", A, AB, 128, LV001_BOTTOM_BOOT),
});

// An AMD-command row without a sector map, or with one that does not add
// up to its chip, would leave part of the chip unchecked for protection.
constexpr bool sectors_cover_their_chips() {
    for (const FlashChipEntry& row : ROWS) {
        if ((row.method == ProgramMethod::PROGRAM_BYTES_AMD) == row.sectors_kib.empty()) {
            return false;
        }
        std::uint32_t total = 0;
        for (const std::uint16_t kib : row.sectors_kib) {
            total += kib * KIB;
        }
        if (!row.sectors_kib.empty() && total != row.size) {
            return false;
        }
    }
    return true;
}
static_assert(sectors_cover_their_chips());

}  // namespace

constinit const std::span<const FlashChipEntry> flash_chip_catalogue = ROWS;

namespace {

void keep_answer(IdAnswers& answers, IdProtocol protocol, std::uint16_t word) {
    switch (protocol) {
    case IdProtocol::ID_STANDARD:
        answers.standard = word;
        break;
    case IdProtocol::ID_WINBOND:
        answers.winbond = word;
        break;
    case IdProtocol::ID_AMD:
        answers.amd = word;
        break;
    }
}

}  // namespace

int identify_flash_chip(std::int32_t controller, IdAnswers* answers) {
    IdAnswers read;
    // Every row runs its own ID sequence, even when the previous row used
    // the same protocol: the rows decide what the chip sees.
    for (std::size_t row = 0; row < flash_chip_catalogue.size(); ++row) {
        const FlashChipEntry& entry = flash_chip_catalogue[row];
        const std::uint16_t word = entry.read_id(controller);
        keep_answer(read, entry.protocol, word);
        if (word == entry.id) {
            if (answers != nullptr) {
                *answers = read;
            }
            return static_cast<int>(row);
        }
    }
    if (answers != nullptr) {
        *answers = read;
    }
    return -1;
}

std::uint32_t smallest_chip_size() {
    std::uint32_t smallest = flash_chip_catalogue.front().size;
    for (const FlashChipEntry& entry : flash_chip_catalogue) {
        smallest = std::min(smallest, entry.size);
    }
    return smallest;
}

std::uint32_t largest_chip_size() {
    std::uint32_t largest = 0;
    for (const FlashChipEntry& entry : flash_chip_catalogue) {
        largest = std::max(largest, entry.size);
    }
    return largest;
}
