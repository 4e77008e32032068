// Checksum, identify, program, verify: the part of a flash operation that
// touches the chip, working on the image held in the update state.
#include "flash/chip_update.h"

#include <optional>

#include "driver/rom_access.h"
#include "flash/chip_catalogue.h"
#include "flash/option_rom.h"
#include "flash/programming.h"
#include "flash/update_state.h"
#include "flash/write_log.h"
#include "flash/write_window.h"
#include "report/report.h"

namespace {

int percent_through(std::uint32_t location, std::uint32_t size) {
    // (loc * 100 + 100) / size, taken in 64 bits so it cannot wrap.
    return static_cast<int>((std::uint64_t{location} * 100 + 100) / size);
}

void report_mismatch(std::uint8_t expected, std::uint8_t found, std::uint32_t location) {
    update_state.status = FlashStatus::FLASH_ERR_VERIFY;
    update_state.failed_offset = location;
    report(ReportKind::REPORT_TEXT, 0, "\nAbort ...\n");
    report(ReportKind::REPORT_TEXT, 0, "orig data=%xH, ROM data=%xH, loc=%xH\n",
           static_cast<unsigned>(expected), static_cast<unsigned>(found), location);
    report(ReportKind::REPORT_TEXT, 0, "The flash ROM data is either not readable or incorrect\n");
    report(ReportKind::REPORT_TEXT, 0, "\nPlease try it again\n");
}

}  // namespace

void fix_rom_checksum(std::span<std::uint8_t> image) {
    // A length of 0 or one running past the buffer has no last byte to
    // adjust inside the image; the image is then programmed as it is.
    const std::optional<std::uint8_t> sum = declared_length_sum(image);
    if (!sum) {
        return;
    }
    const std::uint32_t length = declared_rom_length(image);
    image[length - 1] = static_cast<std::uint8_t>(image[length - 1] - *sum);
}

bool verify_rom(std::int32_t controller, std::span<const std::uint8_t> image) {
    // "Verifing" is kept: administrators' scripts match the text as it is.
    report(ReportKind::REPORT_VERIFY_BEGIN, 0, "\nVerifing ....\n");
    const auto size = static_cast<std::uint32_t>(image.size());
    for (std::uint32_t loc = 0; loc < size; ++loc) {
        // A failed read hands back 0, which the zero fill of a short image
        // would match: a byte that could not be read is never taken for
        // a verified one.
        std::uint8_t found = 0;
        if (rom_read(controller, loc, std::span(&found, 1)) != FlashStatus::FLASH_OK) {
            update_state.status = FlashStatus::FLASH_ERR_VERIFY;
            update_state.failed_offset = loc;
            report(ReportKind::REPORT_TEXT, 0,
                   "The flash ROM could not be read at 0x%x; it is not verified\n", loc);
            return false;
        }
        if (found != image[loc]) {
            report_mismatch(image[loc], found, loc);
            return false;
        }
        report_value(ReportKind::REPORT_VERIFY_PROGRESS, percent_through(loc, size));
    }
    return true;
}

bool chip_holds_image(const FlashChipEntry& chip, std::uint32_t image_size) {
    return !SizeComparison{.image = image_size, .chip = chip.size}.too_large();
}

ChipIdentity identify_chip(std::int32_t controller) {
    ChipIdentity found;
    found.row = identify_flash_chip(controller, &found.answers);
    if (found.row >= 0) {
        return found;
    }
    // A chip busy with what a stopped run started answers no ID protocol.
    // Even when the two reads find it ready, it may have finished only
    // during the pass, after its own row was asked: it is asked again.
    if (wait_out_busy_chip(controller) == BusyChip::NOT_FINISHED) {
        found.still_busy = true;
        return found;
    }
    found.row = identify_flash_chip(controller, &found.answers);
    return found;
}

ChipIdentity last_chip_found;

bool run_chip_update(std::int32_t controller) {
    const std::span<std::uint8_t> image(update_state.image, update_state.image_size);
    fix_rom_checksum(image);

    last_chip_found = identify_chip(controller);
    const int row = last_chip_found.row;
    if (row < 0) {
        update_state.status = FlashStatus::FLASH_ERR_UNSUPPORTED_CHIP;
        // The wording is kept: administrators' scripts match the text as it is.
        report(ReportKind::REPORT_TEXT, 0, "No Support EPROM found\n");
        return false;
    }
    const FlashChipEntry& chip = flash_chip_catalogue[static_cast<std::size_t>(row)];
    report(ReportKind::REPORT_TEXT, 0, "Flash Id: 0x%04X\n", static_cast<unsigned>(chip.id));
    report(ReportKind::REPORT_TEXT, 0, "EPROM Vendor: %s\n", chip.name);

    // Found out before the erase, not by a write beyond the chip after it.
    if (!chip_holds_image(chip, update_state.image_size)) {
        update_state.status = FlashStatus::FLASH_ERR_BAD_IMAGE;
        report(ReportKind::REPORT_TEXT, 0,
               "The BIOS image (%u bytes) is larger than the flash chip (%u bytes)\n",
               static_cast<unsigned>(update_state.image_size), static_cast<unsigned>(chip.size));
        return false;
    }

    // From the method's first command cycle on, the chip holds no BIOS
    // until it has been programmed; the caller closes the window. The
    // record comes first: a log that stalls it finds the chip untouched.
    log_write_started(controller, chip);
    open_write_window();
    if (!chip.program(controller, chip, image)) {
        return false;
    }
    report_value(ReportKind::REPORT_PROGRAM_END, 0);

    if (!verify_rom(controller, image)) {
        return false;
    }
    report(ReportKind::REPORT_VERIFY_END, 0, "Passed !\n");
    return true;
}
