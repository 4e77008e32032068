// Loading a BIOS image file, checking it belongs to the controller, and
// handing it to the chip update. Nothing touches the ROM before the image
// has passed every check.
#include "flash/image_flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "driver/request_channel.h"
#include "flash/chip_catalogue.h"
#include "flash/chip_update.h"
#include "flash/option_rom.h"
#include "flash/update_state.h"
#include "flash/write_log.h"

namespace {

constexpr std::size_t HEADER_SIZE = 4;
constexpr std::uint32_t PCI_IDENTITY_OFFSET = 4;
constexpr std::uint32_t SIZE_GRANULE = 1024;

std::uint16_t read_le16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

std::uint32_t read_le32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void fail(FlashStatus status) {
    update_state.status = status;
}

void fail_bad_image() {
    fail(FlashStatus::FLASH_ERR_BAD_IMAGE);
    report(ReportKind::REPORT_TEXT, 0, "Invalid BIOS image\n");
}

void fail_too_large() {
    fail(FlashStatus::FLASH_ERR_NO_MEMORY);
    report(ReportKind::REPORT_TEXT, 0, "BIOS file is too large (out of memory)\n");
}

void fail_read(long long total, long long file_size) {
    fail(FlashStatus::FLASH_ERR_READ_IMAGE);
    report(ReportKind::REPORT_TEXT, 0, "Error reading file (%d/%d)\n", static_cast<int>(total),
           static_cast<int>(file_size));
}

void close_image_file() {
    if (update_state.image_file >= 0) {
        close(update_state.image_file);
        update_state.image_file = -1;
    }
}

void release_image() {
    delete[] update_state.image;
    update_state.image = nullptr;
}

// The file's size by path, in 64 bits whatever the build (its stat has a
// 64-bit size), so that a file of gigabytes is seen as large as it is.
bool look_up_file_size(const char* path, std::uint64_t* size) {
    struct stat info {};
    if (stat(path, &info) != 0 || info.st_size < 0) {
        return false;
    }
    *size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

// No chip holds such an image; refused before a buffer is sized from it or
// the process-wide size raised, so that the file is not read into memory.
bool fits_some_chip(std::uint64_t file_size, ImageMatch& match) {
    const std::uint32_t largest = largest_chip_size();
    if (file_size <= largest) {
        return true;
    }
    match.size_fault = ImageSizeFault::LARGER_THAN_ANY_CHIP;
    match.file_size = file_size;
    match.size_limit = largest;
    fail(FlashStatus::FLASH_ERR_BAD_IMAGE);
    report(ReportKind::REPORT_TEXT, 0,
           "The BIOS image (%llu bytes) is larger than the largest supported flash chip (%u "
           "bytes)\n",
           static_cast<unsigned long long>(file_size), static_cast<unsigned>(largest));
    return false;
}

// An option ROM whose file ends before the length its header declares has
// lost its end: the zero fill would stand in for its code, and the checksum
// fix would make the sum right again. A length of 0 declares nothing.
bool holds_its_rom_length(std::uint64_t file_size, ImageMatch& match) {
    const std::uint32_t length = declared_rom_length({update_state.image, update_state.image_size});
    if (file_size >= length) {
        return true;
    }
    match.size_fault = ImageSizeFault::SHORTER_THAN_HEADER;
    match.file_size = file_size;
    match.size_limit = length;
    fail(FlashStatus::FLASH_ERR_BAD_IMAGE);
    report(ReportKind::REPORT_TEXT, 0,
           "The BIOS image (%u bytes) is shorter than the ROM length in its header (%u bytes)\n",
           static_cast<unsigned>(file_size), static_cast<unsigned>(length));
    return false;
}

// Reads the rest of the file after its header into a buffer of image_size
// bytes, zero-padded. False once the failure has been recorded.
bool load_image(const std::uint8_t (&header)[HEADER_SIZE], std::uint64_t file_size) {
    const std::uint32_t size = update_state.image_size;
    if (size < HEADER_SIZE) {
        // Only a file that shrank below its header since it was read gets
        // here; the sizes disagree, so it is a read failure.
        fail_read(HEADER_SIZE, static_cast<long long>(file_size));
        return false;
    }
    update_state.image = new (std::nothrow) std::uint8_t[size];
    if (update_state.image == nullptr) {
        fail_too_large();
        return false;
    }
    std::memcpy(update_state.image, header, HEADER_SIZE);
    const ssize_t got =
        read(update_state.image_file, update_state.image + HEADER_SIZE, size - HEADER_SIZE);
    // A failed read has delivered nothing beyond the header.
    const std::uint64_t total = HEADER_SIZE + static_cast<std::uint64_t>(got > 0 ? got : 0);
    if (total != file_size) {
        fail_read(static_cast<long long>(total), static_cast<long long>(file_size));
        return false;
    }
    std::memset(update_state.image + total, 0, static_cast<std::size_t>(size - total));
    return true;
}

// The controller identity recorded in the image's PCI data structure.
bool image_pci_identity(std::uint32_t* id) {
    const std::uint8_t* image = update_state.image;
    if (update_state.image_size < PCI_DATA_POINTER_OFFSET + 2) {
        return false;
    }
    const std::uint32_t p =
        std::uint32_t{read_le16(image + PCI_DATA_POINTER_OFFSET)} + PCI_IDENTITY_OFFSET;
    if (p + 4 > update_state.image_size) {
        return false;
    }
    *id = read_le32(image + p);
    return true;
}

// The open file read and checked for what it is, alone: the image in the
// update state, sized and padded as a flash writes it. False once the
// failure has recorded its status and printed its message.
bool load_checked_image(const char* image_path, ImageMatch& match, std::uint64_t& file_size) {
    report(ReportKind::REPORT_LOADING, 0, "Loading file...\n");

    std::uint8_t header[HEADER_SIZE] = {};
    if (read(update_state.image_file, header, HEADER_SIZE) != static_cast<ssize_t>(HEADER_SIZE) ||
        read_le16(header) != OPTION_ROM_SIGNATURE) {
        fail_bad_image();
        return false;
    }

    if (!look_up_file_size(image_path, &file_size)) {
        fail_read(static_cast<long long>(HEADER_SIZE), -1);
        return false;
    }
    if (!fits_some_chip(file_size, match)) {
        return false;
    }
    if (file_size > default_image_size) {
        default_image_size = static_cast<std::uint32_t>((file_size + SIZE_GRANULE - 1) &
                                                        ~std::uint64_t{SIZE_GRANULE - 1});
    }
    update_state.image_size = default_image_size;

    if (!load_image(header, file_size)) {
        return false;
    }
    report(ReportKind::REPORT_TEXT, 0, "BIOS code loaded\n");
    close_image_file();

    if (!image_pci_identity(&match.image_pci_id)) {
        fail_bad_image();
        return false;
    }
    return holds_its_rom_length(file_size, match);
}

// Everything between opening the file and cleaning up; each failure has
// recorded its status and printed its message when this returns.
void load_check_and_run(std::int32_t controller, const char* image_path, ImageMatch& match,
                        ImageWork work) {
    std::uint64_t file_size = 0;
    if (!load_checked_image(image_path, match, file_size)) {
        return;
    }
    // "Vender" is kept: administrators' scripts match the text as it is.
    report(ReportKind::REPORT_TEXT, 0, "Vender ID in BIOS image is %08lX\n",
           static_cast<unsigned long>(match.image_pci_id));

    match.controller_read = query_controller_pci_id(controller, &match.controller_pci_id) == 0;
    if (!match.controller_read || match.controller_pci_id != match.image_pci_id) {
        fail(FlashStatus::FLASH_ERR_NO_ADAPTER);
        // "\n\r", not "\r\n", for the same scripts.
        report(ReportKind::REPORT_TEXT, 0, "No supporting host adapter is found.\n\r");
        return;
    }
    note_write_image(controller, image_path, match.controller_pci_id,
                     {update_state.image, static_cast<std::size_t>(file_size)});
    work(controller);
}

void update_chip(std::int32_t controller) {
    run_chip_update(controller);
}

// Opens the image for one operation and installs its sink; false once the
// failure has been said. No sink is installed before that: the message goes
// straight to standard error.
bool open_image_file(const char* image_path, ReportSink sink, std::int32_t controller) {
    const int fd = open(image_path, O_RDONLY);
    if (fd < 0) {
        report(ReportKind::REPORT_TEXT, 0, "Failed to open file: %s\n", image_path);
        return false;
    }
    update_state.image_file = fd;
    update_state.sink = sink;
    update_state.controller = controller;
    return true;
}

FlashStatus end_image_operation() {
    release_image();
    close_image_file();
    return update_state.status;
}

}  // namespace

ImageMatch last_flash_match;

FlashStatus flash_controller_bios(std::int32_t controller, const char* image_path,
                                  ReportSink sink) {
    last_chip_found = ChipIdentity{};
    return with_controller_image(controller, image_path, sink, last_flash_match, update_chip);
}

FlashStatus with_controller_image(std::int32_t controller, const char* image_path, ReportSink sink,
                                  ImageMatch& match, ImageWork work) {
    match = ImageMatch{};
    if (query_controller_info(controller) != 0) {
        return FlashStatus::FLASH_ERR_CONTROLLER;
    }
    reset_update_state();
    if (!open_image_file(image_path, sink, controller)) {
        return FlashStatus::FLASH_ERR_OPEN_IMAGE;
    }
    load_check_and_run(controller, image_path, match, work);
    return end_image_operation();
}

FlashStatus with_image_file(const char* image_path, ReportSink sink, ImageMatch& match,
                            void (*work)()) {
    match = ImageMatch{};
    reset_update_state();
    if (!open_image_file(image_path, sink, -1)) {
        return FlashStatus::FLASH_ERR_OPEN_IMAGE;
    }
    std::uint64_t file_size = 0;
    if (load_checked_image(image_path, match, file_size)) {
        work();
    }
    return end_image_operation();
}
