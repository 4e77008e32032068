// The three programming procedures. Every command cycle, data byte and
// status read below is one driver request, so their order and number are the
// protocol the chip sees: nothing may be added, dropped or reordered.
#include "flash/programming.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "driver/rom_access.h"
#include "flash/chip_catalogue.h"
#include "flash/command_addresses.h"
#include "flash/update_state.h"
#include "report/report.h"

namespace {

// A page write must settle before the next command; the chips need at
// least this long between the last data byte and a status read.
constexpr useconds_t PAGE_LOAD_PAUSE_US = 10;

// Autoselect places each sector's protection flag at offset 2 of the sector.
constexpr std::uint32_t PROTECTION_FLAG_OFFSET = 2;
// The flags read first, on a 16 KiB grid over the first 64 KiB.
constexpr std::uint32_t PROTECTION_FLAG_ADDRESSES[] = {0x0002, 0x4002, 0x8002, 0xC002};

struct CommandSet {
    std::uint32_t first;
    std::uint32_t second;
};

constexpr CommandSet JEDEC_COMMANDS{JEDEC_CMD1, JEDEC_CMD2};
constexpr CommandSet AMD_COMMANDS{AMD_CMD1, AMD_CMD2};

// The unlock pair followed by one command byte.
void send_command(std::int32_t controller, CommandSet commands, std::uint8_t command) {
    rom_write_byte(controller, commands.first, 0xAA);
    rom_write_byte(controller, commands.second, 0x55);
    rom_write_byte(controller, commands.first, command);
}

void send_chip_erase(std::int32_t controller, CommandSet commands) {
    send_command(controller, commands, 0x80);
    send_command(controller, commands, 0x10);
}

// Percentages are whole numbers rounded down. The product is taken in 64
// bits so that it cannot wrap for any 32-bit image size; for every size
// where the 32-bit product fits, the value is the same.
int percent(std::uint64_t done, std::uint64_t total) {
    return static_cast<int>(done * 100 / total);
}

void record_program_failure(std::uint32_t offset) {
    update_state.status = FlashStatus::FLASH_ERR_PROGRAM;
    update_state.failed_offset = offset;
    report(ReportKind::REPORT_TEXT, 0, "Failed at offset 0x%x\n", offset);
}

// Nanoseconds on the monotonic clock, which no change of the system time
// moves; 0 if it cannot be read.
std::uint64_t monotonic_ns() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// A clock that cannot be read counts as time passed, so the poll still ends.
bool erase_time_passed(std::uint64_t erase_sent_ns) {
    const std::uint64_t now = monotonic_ns();
    return now == 0 || now - erase_sent_ns >= ERASE_TIMEOUT_NS;
}

// Reads address 0 until `ready` accepts a byte. A count of reads alone is
// no time-out: on a current host 100000 requests pass in half a second,
// while a chip erase takes seconds, and giving up early would report a
// healthy chip as failed after it has already been erased. A poll therefore
// gives up only once the reads are made and the slowest catalogue erase has
// had its time since `since_ns`. The clock is first read when the count is
// reached, so a poll that ends within it sends exactly what a count-only
// poll would.
template <typename Ready>
bool poll_for_as_long_as_an_erase(std::int32_t controller, std::uint64_t since_ns, Ready ready) {
    for (std::uint32_t reads = 0;;) {
        if (ready(rom_read_byte(controller, 0))) {
            return true;
        }
        if (reads < DATA_POLLING_LIMIT) {
            ++reads;
        }
        if (reads == DATA_POLLING_LIMIT && erase_time_passed(since_ns)) {
            return false;
        }
    }
}

// Polls DQ7 at address 0 after a chip erase, whose time counts from the
// last cycle of the erase command.
bool wait_erase_polling(std::int32_t controller, std::uint64_t erase_sent_ns) {
    return poll_for_as_long_as_an_erase(controller, erase_sent_ns,
                                        [](std::uint8_t status) { return (status & 0x80) != 0; });
}

// The toggle bit, DQ6, flips at every read while a chip erases or writes.
constexpr std::uint8_t TOGGLE_BIT = 0x40;

void record_erase_failure() {
    update_state.status = FlashStatus::FLASH_ERR_ERASE;
    // "Failed to erasing" is kept: administrators' scripts match the text as it is.
    report(ReportKind::REPORT_TEXT, 0, "Failed to erasing\n");
}

// Byte programming shared by the JEDEC and AMD dialects, highest address
// first; each byte is watched with data polling before the next.
bool program_each_byte(std::int32_t controller, std::span<const std::uint8_t> image,
                       CommandSet commands) {
    const auto size = static_cast<std::uint32_t>(image.size());
    for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint32_t offset = size - 1 - i;
        send_command(controller, commands, 0xA0);
        rom_write_block(controller, offset, image.subspan(offset, 1));
        if (!wait_data_polling(controller, offset, image[offset])) {
            record_program_failure(offset);
            return false;
        }
        report_value(ReportKind::REPORT_PROGRAM_PROGRESS, percent(std::uint64_t{i} + 1, size));
    }
    return true;
}

// One attempt at a page: the load, DQ7 polling at the last byte loaded
// (the one a whole page write answers for) and the read-back. False when
// the poll ends without a match or the page reads back different.
bool write_page(std::int32_t controller, std::span<const std::uint8_t> page, std::uint32_t addr) {
    load_page(controller, page, addr);
    const auto last = static_cast<std::uint32_t>(addr + page.size() - 1);
    return wait_data_polling(controller, last, page.back()) &&
           rom_compare_block(controller, addr, page);
}

// The protection flag at `address`, in autoselect mode. A failed read gives
// 0, which would pass for a clear flag: it is told apart.
SectorProtection read_protection_flag(std::int32_t controller, std::uint32_t address) {
    std::uint8_t flag = 0;
    if (rom_read(controller, address, std::span(&flag, 1)) != FlashStatus::FLASH_OK) {
        return SectorProtection::UNREADABLE;
    }
    return flag != 0 ? SectorProtection::PROTECTED : SectorProtection::NONE;
}

// Reads the protection flag at `address`; true when the check ends there,
// with `check` saying why: the flag is set, or it could not be read.
bool flag_decides(std::int32_t controller, std::uint32_t address, ProtectionCheck& check) {
    const SectorProtection found = read_protection_flag(controller, address);
    if (found == SectorProtection::NONE) {
        return false;
    }
    check = {.found = found, .address = address};
    return true;
}

// Offset 2 of each sector of `chip` that holds a byte below `image_size`,
// rising, without the fixed grid addresses read before them, up to the
// first flag that decides.
bool sector_flag_decides(std::int32_t controller, const FlashChipEntry& chip,
                         std::uint32_t image_size, ProtectionCheck& check) {
    std::uint32_t start = 0;
    for (const std::uint16_t kib : chip.sectors_kib) {
        // cppcheck-suppress unsignedLessThanZero ; start grows past 0 as sectors are passed
        if (start >= image_size) {
            break;
        }
        const std::uint32_t flag = start + PROTECTION_FLAG_OFFSET;
        if (std::ranges::find(PROTECTION_FLAG_ADDRESSES, flag) ==
                std::end(PROTECTION_FLAG_ADDRESSES) &&
            flag_decides(controller, flag, check)) {
            return true;
        }
        start += std::uint32_t{kib} * 1024;
    }
    return false;
}

}  // namespace

// Autoselect, read the sector flags until one decides, always leave
// autoselect again. The flags of the 16 KiB grid come first, as they always
// have; they miss the small boot sectors and every sector above 64 KiB, so
// every other sector under the image is read as well: a protected sector
// found only once the chip is erased would leave it without a BIOS.
ProtectionCheck amd_sector_protection(std::int32_t controller, const FlashChipEntry& chip,
                                      std::uint32_t image_size) {
    send_command(controller, AMD_COMMANDS, 0x90);
    ProtectionCheck check;
    bool decided = false;
    for (const std::uint32_t address : PROTECTION_FLAG_ADDRESSES) {
        decided = flag_decides(controller, address, check);
        if (decided) {
            break;
        }
    }
    if (!decided) {
        sector_flag_decides(controller, chip, image_size, check);
    }
    rom_write_byte(controller, AMD_CMD1, 0xF0);
    return check;
}

std::vector<SectorFlag> amd_sector_flags(std::int32_t controller, const FlashChipEntry& chip) {
    send_command(controller, AMD_COMMANDS, 0x90);
    std::vector<SectorFlag> flags;
    std::uint32_t start = 0;
    for (const std::uint16_t kib : chip.sectors_kib) {
        flags.push_back(
            {.start = start,
             .state = read_protection_flag(controller, start + PROTECTION_FLAG_OFFSET)});
        start += std::uint32_t{kib} * 1024;
    }
    rom_write_byte(controller, AMD_CMD1, 0xF0);
    return flags;
}

BusyChip wait_out_busy_chip(std::int32_t controller) {
    std::uint8_t previous = rom_read_byte(controller, 0);
    std::uint8_t current = rom_read_byte(controller, 0);
    if (((current ^ previous) & TOGGLE_BIT) == 0) {
        return BusyChip::READY;
    }
    report(ReportKind::REPORT_TEXT, 0, "%s", BUSY_CHIP_TEXT);
    previous = current;
    const bool finished =
        poll_for_as_long_as_an_erase(controller, monotonic_ns(), [&](std::uint8_t status) {
            const bool settled = ((status ^ previous) & TOGGLE_BIT) == 0;
            previous = status;
            return settled;
        });
    return finished ? BusyChip::FINISHED : BusyChip::NOT_FINISHED;
}

bool wait_for_busy_chip(std::int32_t controller) {
    return wait_out_busy_chip(controller) == BusyChip::FINISHED;
}

bool wait_data_polling(std::int32_t controller, std::uint32_t address, std::uint8_t expected) {
    // DQ7 shows the complement of the written bit until the internal write
    // or erase has finished.
    for (std::uint32_t reads = 0; reads < DATA_POLLING_LIMIT; ++reads) {
        if (((rom_read_byte(controller, address) ^ expected) & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

bool wait_toggle_ready(std::int32_t controller, std::uint32_t address) {
    // DQ6 flips at every status read while the chip writes, whatever the
    // data; two reads in a row that agree on it come from a ready chip.
    std::uint8_t previous = rom_read_byte(controller, address);
    for (std::uint32_t reads = 1; reads < DATA_POLLING_LIMIT; ++reads) {
        const std::uint8_t current = rom_read_byte(controller, address);
        if (((current ^ previous) & TOGGLE_BIT) == 0) {
            return true;
        }
        previous = current;
    }
    return false;
}

void load_page(std::int32_t controller, std::span<const std::uint8_t> data, std::uint32_t address) {
    send_command(controller, JEDEC_COMMANDS, 0xA0);
    rom_write_block(controller, address, data);
    usleep(PAGE_LOAD_PAUSE_US);
}

bool program_paged(std::int32_t controller, std::span<const std::uint8_t> image,
                   std::uint32_t page_size) {
    report(ReportKind::REPORT_PROGRAM_BEGIN, 0, "Flashing ....\n");

    // A single-byte page write at address 0 first: it switches the chip's
    // software data protection on before the real pages go in. It is a
    // write cycle of its own: a page sent before it has ended is ignored.
    constexpr std::uint8_t blank[] = {0xFF};
    load_page(controller, blank, 0);
    if (!wait_data_polling(controller, 0, blank[0])) {
        record_program_failure(0);
        return false;
    }

    const auto size = static_cast<std::uint32_t>(image.size());
    if (page_size == 0) {
        return true;
    }
    for (std::uint32_t done = 0; done < size; done += page_size) {
        // Pages from the top down; for a size that is a multiple of the page
        // (always the case, sizes are multiples of 1024) this is size - page - done.
        const std::uint32_t addr =
            size + page_size - ((size + page_size - 1) % page_size) - page_size - done - 1;
        // Only a size that is not a multiple of the page could make the top
        // page run past the image; never read beyond it.
        const auto page = image.subspan(addr, std::min(page_size, size - addr));

        for (int attempt = 0; attempt < PAGE_WRITE_ATTEMPTS; ++attempt) {
            if (write_page(controller, page, addr)) {
                break;
            }
            // A failed attempt most often means the load was split: the
            // process was held up longer than the chip's byte-load window,
            // the chip started writing the bytes it had and ignores the
            // rest until it is done. Anything sent before then is lost, so
            // the next attempt waits for the chip; only a chip that never
            // becomes ready fails the method.
            if (!wait_toggle_ready(controller, addr)) {
                record_program_failure(addr);
                return false;
            }
            // The wording is kept: administrators' scripts match the text as it is.
            report(ReportKind::REPORT_TEXT, 0, "Update %d time failed, retry again.\n", attempt);
        }
        // After the last attempt a page that still differs is left for
        // verification to report.
        report_value(ReportKind::REPORT_PROGRAM_PROGRESS, percent(size - addr, size));
    }
    return true;
}

bool program_bytes_jedec(std::int32_t controller, const FlashChipEntry& /*chip*/,
                         std::span<const std::uint8_t> image) {
    report(ReportKind::REPORT_ERASING, 0, "Erasing....\n");
    send_chip_erase(controller, JEDEC_COMMANDS);
    if (!wait_erase_polling(controller, monotonic_ns())) {
        record_erase_failure();
        return false;
    }
    report(ReportKind::REPORT_PROGRAM_BEGIN, 0, "Flashing....\n");
    return program_each_byte(controller, image, JEDEC_COMMANDS);
}

bool program_bytes_amd(std::int32_t controller, const FlashChipEntry& chip,
                       std::span<const std::uint8_t> image) {
    const ProtectionCheck protection =
        amd_sector_protection(controller, chip, static_cast<std::uint32_t>(image.size()));
    // Either way the check stopped at a flag, which the run's account names.
    if (protection.found == SectorProtection::PROTECTED) {
        update_state.status = FlashStatus::FLASH_ERR_PROTECTED;
        update_state.failed_offset = protection.address;
        report(ReportKind::REPORT_TEXT, 0, "The flash sector is protected!\n");
        return false;
    }
    // A flag that could not be read may be a protected sector's: an erase
    // then may leave part of the chip unwritable, its BIOS gone.
    if (protection.found == SectorProtection::UNREADABLE) {
        update_state.status = FlashStatus::FLASH_ERR_ROM_READ;
        update_state.failed_offset = protection.address;
        report(ReportKind::REPORT_TEXT, 0,
               "The sector protection could not be read at 0x%x; nothing was erased\n",
               protection.address);
        return false;
    }
    report(ReportKind::REPORT_ERASING, 0, "Erasing....\n");
    send_chip_erase(controller, AMD_COMMANDS);
    const std::uint64_t erase_sent_ns = monotonic_ns();
    // The first poll may see the erase start late; only the second decides.
    // Both count their time from the erase command.
    wait_erase_polling(controller, erase_sent_ns);
    if (!wait_erase_polling(controller, erase_sent_ns)) {
        record_erase_failure();
        return false;
    }
    report(ReportKind::REPORT_PROGRAM_BEGIN, 0, "Flashing....\n");
    return program_each_byte(controller, image, AMD_COMMANDS);
}

bool program_paged_128(std::int32_t controller, const FlashChipEntry& /*chip*/,
                       std::span<const std::uint8_t> image) {
    return program_paged(controller, image, 128);
}

bool program_paged_256(std::int32_t controller, const FlashChipEntry& /*chip*/,
                       std::span<const std::uint8_t> image) {
    return program_paged(controller, image, 256);
}

bool program_paged_512(std::int32_t controller, const FlashChipEntry& /*chip*/,
                       std::span<const std::uint8_t> image) {
    return program_paged(controller, image, 512);
}
