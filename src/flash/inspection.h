// Looking at controllers without writing to them: what a flash would find
// (image, identity, chip, protection), and whether a ROM already holds an
// image. Both take the same steps as a flash up to the identity check, so
// what they say is what a flash would meet; neither sends a program or
// erase command or a data write.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "flash/chip_update.h"
#include "flash/image_flash.h"
#include "flash/programming.h"
#include "report/flash_status.h"
#include "report/report.h"

struct ChipCheck {
    FlashStatus status = FlashStatus::FLASH_OK;  // FLASH_OK: a flash would go ahead
    ImageMatch match;
    bool identified = false;  // identification ran
    int chip_row = -1;        // catalogue row, -1 when no row answered
    bool chip_busy = false;   // busy, and not finished within the wait
    IdAnswers id_answers;     // what the chip answered each ID protocol
    SizeComparison size;      // once a row answered
    // ROM requests that failed after the image was accepted: their messages
    // are the last ones reported.
    std::uint32_t rom_failures = 0;
};

// A flash without its writes: the image loaded and matched, the chip
// identified as a flash does it (every catalogue row in order, a busy chip
// waited for, the rows once more when none answered), the image's
// size held against the chip's and, for an AMD-command chip, the protection
// of every sector under the image checked.
ChipCheck check_controller(std::int32_t controller, const char* image_path, ReportSink sink);

struct RomComparison {
    FlashStatus status = FlashStatus::FLASH_OK;  // FLASH_OK: equal; FLASH_ERR_VERIFY: differs
    ImageMatch match;
    std::uint32_t offset = 0;  // the first difference
    std::uint8_t image_byte = 0;
    std::uint8_t rom_byte = 0;
    // Set when the chip was identified, which happens only for an image
    // larger than the smallest catalogue chip; an image too large for the
    // chip differs without a byte of the ROM read.
    SizeComparison size;
    int chip_row = -1;               // the row that answered, when the chip was identified
    std::uint32_t rom_failures = 0;  // as for ChipCheck
};

// The image as a flash would write it (padded, checksum corrected) against
// the controller's ROM, read in chunks of the backup's size.
RomComparison compare_controller(std::int32_t controller, const char* image_path, ReportSink sink);

// What one controller holds, found by reading only: its identity, its
// chip, the protection of the chip's sectors and the whole chip's bytes.
struct ControllerContents {
    bool refused = false;  // the driver refuses the controller: nothing else was asked
    bool pci_read = false;
    std::uint32_t pci_id = 0;
    ChipIdentity chip;  // row -1: no row answered, or the chip stayed busy
    // Only for an AMD-command chip, the one kind with sector protection.
    std::vector<SectorFlag> sectors;
    // The chip's bytes (64 KiB of a chip no row names), as far as they
    // could be read; complete unless a read failed or the chip stayed busy.
    std::vector<std::uint8_t> rom;
    bool rom_complete = false;
    std::uint32_t rom_failures = 0;  // as for ChipCheck
};

// The controller's queries as a flash makes them, the chip identified as a
// flash does it, every sector flag of an AMD-command chip, then the whole
// chip in reads of the backup's chunk size. No program, erase or data
// write: only the ID and autoselect cycles, each ended by its reset.
ControllerContents read_controller_contents(std::int32_t controller, ReportSink sink);

// How the bytes smaller than the chip read: 64 KiB when no row names the
// chip, which the smallest chip holds.
inline constexpr std::uint32_t UNKNOWN_CHIP_READ = 0x10000;

// Whether ROM bytes already read hold an image file, compared as --verify
// compares: the file loaded as a flash loads it (padded, checksum fixed)
// and held against the controller's identity, with no request to the
// driver. FLASH_OK: held; FLASH_ERR_VERIFY: differs (at `offset`, or the
// image is larger than the bytes there are).
RomComparison compare_image_with_rom(const char* image_path, const ControllerContents& contents,
                                     ReportSink sink);
