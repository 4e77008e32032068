#include "flash/inspection.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "driver/request_channel.h"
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
    rom_found.chip_row = row;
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

ControllerContents contents_found;
std::span<const std::uint8_t> rom_held;

// The chip's bytes, chunk by chunk from address 0; the first failed read
// ends them.
void read_whole_chip(std::int32_t controller, std::uint32_t size) {
    contents_found.rom.assign(size, 0);
    for (std::uint32_t offset = 0; offset < size; offset += BACKUP_CHUNK_SIZE) {
        const auto length = std::min<std::uint32_t>(BACKUP_CHUNK_SIZE, size - offset);
        const std::span<std::uint8_t> chunk(contents_found.rom.data() + offset, length);
        if (rom_read(controller, offset, chunk) != FlashStatus::FLASH_OK) {
            contents_found.rom.resize(offset);
            return;
        }
    }
    contents_found.rom_complete = true;
}

void read_contents(std::int32_t controller) {
    if (query_controller_info(controller) != 0) {
        contents_found.refused = true;
        return;
    }
    contents_found.pci_read = query_controller_pci_id(controller, &contents_found.pci_id) == 0;
    contents_found.chip = identify_chip(controller);
    if (contents_found.chip.still_busy) {
        return;  // its reads would give its status, not its bytes
    }
    if (contents_found.chip.row < 0) {
        read_whole_chip(controller, UNKNOWN_CHIP_READ);
        return;
    }
    const FlashChipEntry& chip =
        flash_chip_catalogue[static_cast<std::size_t>(contents_found.chip.row)];
    if (chip.method == ProgramMethod::PROGRAM_BYTES_AMD) {
        contents_found.sectors = amd_sector_flags(controller, chip);
    }
    read_whole_chip(controller, chip.size);
}

// The image in the update state against the bytes read.
void compare_with_rom() {
    const std::span<std::uint8_t> image(update_state.image, update_state.image_size);
    if (!contents_found.pci_read || contents_found.pci_id != rom_found.match.image_pci_id) {
        update_state.status = FlashStatus::FLASH_ERR_NO_ADAPTER;
        return;
    }
    if (image.size() > rom_held.size()) {
        rom_found.size = {static_cast<std::uint32_t>(image.size()),
                          static_cast<std::uint32_t>(rom_held.size())};
        update_state.status = FlashStatus::FLASH_ERR_VERIFY;
        return;
    }
    fix_rom_checksum(image);
    const auto rom = rom_held.first(image.size());
    const auto [at_image, at_rom] = std::ranges::mismatch(image, rom);
    if (at_image != image.end()) {
        update_state.status = FlashStatus::FLASH_ERR_VERIFY;
        rom_found.offset = static_cast<std::uint32_t>(at_image - image.begin());
        rom_found.image_byte = *at_image;
        rom_found.rom_byte = *at_rom;
    }
}

}  // namespace

ControllerContents read_controller_contents(std::int32_t controller, ReportSink sink) {
    contents_found = ControllerContents{};
    reset_update_state();
    update_state.sink = sink;
    update_state.controller = controller;
    const std::uint32_t failures_before = rom_failed_requests();
    read_contents(controller);
    contents_found.rom_failures = rom_failed_requests() - failures_before;
    reset_update_state();
    return std::move(contents_found);
}

RomComparison compare_image_with_rom(const char* image_path, const ControllerContents& contents,
                                     ReportSink sink) {
    rom_found = RomComparison{};
    // Each image is sized as its own update would size it, whatever image
    // came before it.
    const std::uint32_t size_before = default_image_size;
    contents_found.pci_read = contents.pci_read;
    contents_found.pci_id = contents.pci_id;
    rom_held = contents.rom;
    rom_found.status = with_image_file(image_path, sink, rom_found.match, compare_with_rom);
    rom_found.match.controller_read = contents.pci_read;
    rom_found.match.controller_pci_id = contents.pci_id;
    rom_held = {};
    default_image_size = size_before;
    return rom_found;
}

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
