#include "flash/inspection.h"

#include <algorithm>
#include <array>
#include <span>

#include "driver/rom_access.h"
#include "flash/backup.h"
#include "flash/chip_catalogue.h"
#include "flash/chip_update.h"
#include "flash/programming.h"
#include "flash/update_state.h"

namespace {

// The work functions are plain routines run inside the image's lifetime;
// they leave what they found here.
ChipCheck chip_found;
RomComparison rom_found;

void identify_and_check_protection(std::int32_t controller) {
    chip_found.identified = true;
    const ChipIdentity identity = identify_chip(controller);
    chip_found.chip_row = identity.row;
    chip_found.chip_busy = identity.still_busy;
    chip_found.id_answers = identity.answers;
    if (chip_found.chip_row < 0) {
        update_state.status = FlashStatus::FLASH_ERR_UNSUPPORTED_CHIP;
        return;
    }
    const FlashChipEntry& chip =
        flash_chip_catalogue[static_cast<std::size_t>(chip_found.chip_row)];
    chip_found.size = {update_state.image_size, chip.size};
    if (!chip_holds_image(chip, update_state.image_size)) {
        update_state.status = FlashStatus::FLASH_ERR_BAD_IMAGE;
        return;
    }
    if (chip.method != ProgramMethod::PROGRAM_BYTES_AMD) {
        return;
    }
    // A flag that could not be read refuses a flash as a set one does.
    switch (amd_sector_protection(controller, chip, update_state.image_size).found) {
    case SectorProtection::PROTECTED:
        update_state.status = FlashStatus::FLASH_ERR_PROTECTED;
        break;
    case SectorProtection::UNREADABLE:
        update_state.status = FlashStatus::FLASH_ERR_ROM_READ;
        break;
    case SectorProtection::NONE:
        break;
    }
}

// An image that fits the smallest chip fits every chip, and the ROM is
// compared without a word to the chip, as it always was. A larger one may
// not fit this chip: reading it back past the chip's end would only fail,
// so the chip is identified first, as a flash would.
bool image_fits_chip(std::int32_t controller, std::uint32_t image_size) {
    if (image_size <= smallest_chip_size()) {
        return true;
    }
    const int row = identify_flash_chip(controller);
    if (row < 0) {
        return true;  // an unknown chip: its ROM is compared as it is
    }
    const FlashChipEntry& chip = flash_chip_catalogue[static_cast<std::size_t>(row)];
    rom_found.size = {image_size, chip.size};
    return chip_holds_image(chip, image_size);
}

void compare_with_image(std::int32_t controller) {
    if (!image_fits_chip(controller, update_state.image_size)) {
        update_state.status = FlashStatus::FLASH_ERR_VERIFY;
        return;
    }
    const std::span<std::uint8_t> image(update_state.image, update_state.image_size);
    fix_rom_checksum(image);
    std::array<std::uint8_t, BACKUP_CHUNK_SIZE> chunk{};
    for (std::uint32_t offset = 0; offset < image.size(); offset += BACKUP_CHUNK_SIZE) {
        const auto length = std::min<std::size_t>(chunk.size(), image.size() - offset);
        const std::span<std::uint8_t> rom(chunk.data(), length);
        if (const FlashStatus status = rom_read(controller, offset, rom);
            status != FlashStatus::FLASH_OK) {
            update_state.status = status;
            return;
        }
        const auto expected = image.subspan(offset, length);
        const auto [at_image, at_rom] = std::ranges::mismatch(expected, rom);
        if (at_image != expected.end()) {
            update_state.status = FlashStatus::FLASH_ERR_VERIFY;
            rom_found.offset = offset + static_cast<std::uint32_t>(at_image - expected.begin());
            rom_found.image_byte = *at_image;
            rom_found.rom_byte = *at_rom;
            break;
        }
    }
}

}  // namespace

// Identities are matched before any ROM request, so the ROM failures of a
// whole call are those of its work.
ChipCheck check_controller(std::int32_t controller, const char* image_path, ReportSink sink) {
    chip_found = ChipCheck{};
    const std::uint32_t failures_before = rom_failed_requests();
    chip_found.status = with_controller_image(controller, image_path, sink, chip_found.match,
                                              identify_and_check_protection);
    chip_found.rom_failures = rom_failed_requests() - failures_before;
    return chip_found;
}

RomComparison compare_controller(std::int32_t controller, const char* image_path, ReportSink sink) {
    rom_found = RomComparison{};
    const std::uint32_t failures_before = rom_failed_requests();
    rom_found.status =
        with_controller_image(controller, image_path, sink, rom_found.match, compare_with_image);
    rom_found.rom_failures = rom_failed_requests() - failures_before;
    return rom_found;
}
