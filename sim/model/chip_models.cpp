/*
 * Builds a C++ view of the C chip catalogue once and answers lookups from it. The first use
 * converts all rows, and later calls share the same constant tables. A model's sector span points
 * into the vectors stored beside the models, and its row pointer into the C table, so callers may
 * hold on to a model without copying it.
 */
#include "sim/model/chip_models.h"

#include "sim/chip/kvx_chip.h"

#include <string>
#include <utility>
#include <vector>

namespace kvxsim {
namespace {

constexpr std::uint32_t KiB = 1024;

// Values not matched by a returning case end as Standard. With no default label, compilers can
// warn when a new enumerator is not handled.
IdProtocol protocol_of(kvx_id_protocol protocol) {
    switch (protocol) {
    case KVX_ID_WINBOND:
        return IdProtocol::Winbond;
    case KVX_ID_AMD:
        return IdProtocol::Amd;
    case KVX_ID_STANDARD:
        break;
    }
    return IdProtocol::Standard;
}

ProgramFamily family_of(kvx_program_family family) {
    switch (family) {
    case KVX_PROGRAM_JEDEC_BYTE:
        return ProgramFamily::JedecByte;
    case KVX_PROGRAM_AMD_BYTE:
        return ProgramFamily::AmdByte;
    case KVX_PROGRAM_PAGE:
        break;
    }
    return ProgramFamily::Page;
}

// The C catalogue's rows with C++ types, made once: its sector sizes are
// in KiB, a ChipModel's in bytes.
struct Catalogue {
    std::vector<std::vector<std::uint32_t>> sectors;
    std::vector<ChipModel> models;

    Catalogue() {
        sectors.reserve(kvx_chip_catalogue_size);
        models.reserve(kvx_chip_catalogue_size);
        for (std::size_t i = 0; i < kvx_chip_catalogue_size; ++i) {
            const kvx_chip_model& row = kvx_chip_catalogue[i];
            // A 64 KiB sector becomes 65,536 bytes; a row without sectors gives an empty map.
            std::vector<std::uint32_t> bytes;
            for (std::uint32_t s = 0; s < row.sector_count; ++s)
                bytes.push_back(std::uint32_t{row.sector_kib[s]} * KiB);
            // A vector moved keeps its elements where they are: the span stays valid.
            const std::span<const std::uint32_t> map = sectors.emplace_back(std::move(bytes));
            // The values follow ChipModel's member order. The timings share one type, so two of
            // them swapped would still compile.
            models.push_back(ChipModel{row.id, row.name, protocol_of(row.protocol),
                                       family_of(row.family), row.size, row.page_size, map,
                                       row.program_us, row.page_write_us, row.byte_load_us,
                                       row.chip_erase_us, &row});
        }
    }
};

const Catalogue& catalogue() {
    // Made on the first call, and by one thread only, even if several arrive together.
    static const Catalogue made;
    return made;
}

}  // namespace

std::span<const ChipModel> chip_catalogue() {
    return catalogue().models;
}

// The match is exact, case and spaces included; null when no row has the name.
const ChipModel* find_chip(std::string_view name) {
    for (const ChipModel& chip : chip_catalogue()) {
        if (chip.name == name)
            return &chip;
    }
    return nullptr;
}

const ChipModel& default_chip() {
    // Dereferenced without a check, so this name has to stay in the catalogue.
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
        // Only page chips carry a number: a page_size of 128 gives "page128".
        return "page" + std::to_string(chip.page_size);
    case ProgramFamily::JedecByte:
        return "byte-jedec";
    case ProgramFamily::AmdByte:
        return "byte-amd";
    }
    return "?";
}

}  // namespace kvxsim
