#include "cli/modes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "flash/backup.h"
#include "flash/chip_catalogue.h"
#include "flash/inspection.h"
#include "flash/programming.h"
#include "flash/rom_contents.h"
#include "flash/write_log.h"

namespace {

// The engine's own narrative (loading, the vendor line) would bury the one
// line per controller these modes promise, so their sink keeps the texts
// of the controller at hand instead: the last ones are the messages of ROM
// requests that failed. Only the busy chip's notice is said as it comes:
// the wait after it may last minutes.
std::vector<std::string> kept_texts;

void keeping_sink(unsigned kind, int, const char* text) {
    if (static_cast<ReportKind>(kind) == ReportKind::REPORT_TEXT && text[0] != '\0') {
        if (std::strcmp(text, BUSY_CHIP_TEXT) == 0) {
            std::fputs(text, stderr);
        }
        kept_texts.emplace_back(text);
    }
}

// The first of the last `count` texts kept, without its line ends.
std::string first_of_last_texts(std::uint32_t count) {
    if (count == 0 || count > kept_texts.size()) {
        return {};
    }
    std::string text = kept_texts[kept_texts.size() - count];
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::string pci_text(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(id & 0xFFFFU),
                  static_cast<unsigned>(id >> 16));
    return text;
}

std::string controller_pci(const ImageMatch& match) {
    return match.controller_read ? "PCI " + pci_text(match.controller_pci_id)
                                 : std::string("PCI identity unknown");
}

// The image refused for what it is, in the words of the flash's message.
std::string image_refusal(const ImageMatch& match) {
    char text[128];
    switch (match.size_fault) {
    case ImageSizeFault::LARGER_THAN_ANY_CHIP:
        std::snprintf(text, sizeof text,
                      "the BIOS image (%llu bytes) is larger than the largest supported flash "
                      "chip (%u bytes)",
                      static_cast<unsigned long long>(match.file_size),
                      static_cast<unsigned>(match.size_limit));
        return text;
    case ImageSizeFault::SHORTER_THAN_HEADER:
        std::snprintf(text, sizeof text,
                      "the BIOS image (%u bytes) is shorter than the ROM length in its header "
                      "(%u bytes)",
                      static_cast<unsigned>(match.file_size),
                      static_cast<unsigned>(match.size_limit));
        return text;
    case ImageSizeFault::NONE:
        break;
    }
    return "invalid BIOS image";
}

// Why the image cannot go to (or be compared with) a controller, in the
// terms of the step that refused it.
std::string refusal(FlashStatus status, const ImageMatch& match, std::uint32_t rom_failures) {
    std::string why;
    switch (status) {
    case FlashStatus::FLASH_ERR_CONTROLLER:
        why = "the driver refuses this controller";
        break;
    case FlashStatus::FLASH_ERR_OPEN_IMAGE:
        why = "the image file cannot be opened";
        break;
    case FlashStatus::FLASH_ERR_BAD_IMAGE:
        why = image_refusal(match);
        break;
    case FlashStatus::FLASH_ERR_NO_MEMORY:
        why = "the image file is too large";
        break;
    case FlashStatus::FLASH_ERR_READ_IMAGE:
        why = "the image file cannot be read";
        break;
    case FlashStatus::FLASH_ERR_NO_ADAPTER:
        why = match.controller_read ? "the image is for PCI " + pci_text(match.image_pci_id)
                                    : std::string("the driver does not tell the PCI identity");
        break;
    case FlashStatus::FLASH_ERR_UNSUPPORTED_CHIP:
        why = "no supported flash chip found";
        break;
    case FlashStatus::FLASH_ERR_PROTECTED:
        why = "a flash sector is protected";
        break;
    case FlashStatus::FLASH_ERR_ROM_READ:
        why = "the ROM cannot be read";
        break;
    default:
        why = "status " + std::to_string(static_cast<int>(status));
        break;
    }
    // A ROM request that failed on the way explains what followed.
    if (const std::string rom_error = first_of_last_texts(rom_failures); !rom_error.empty()) {
        why += " (" + rom_error + ")";
    }
    return why;
}

std::string size_text(const SizeComparison& size) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "the BIOS image (%u bytes) is larger than the flash chip (%u bytes)",
                  static_cast<unsigned>(size.image), static_cast<unsigned>(size.chip));
    return text;
}

// A flash stops before the chip for these; the check, taking its steps,
// never asks the chip either.
std::string not_examined(const ChipCheck& check) {
    switch (check.status) {
    case FlashStatus::FLASH_ERR_CONTROLLER:
        return "flash chip not examined (the driver refuses the controller)";
    case FlashStatus::FLASH_ERR_NO_ADAPTER:
        return check.match.controller_read
                   ? "flash chip not examined (the image is for another device)"
                   : "flash chip not examined (the controller's PCI identity is unknown)";
    default:
        break;
    }
    return "flash chip not examined (the image was refused first)";
}

// What each ID protocol read: a chip the catalogue lacks answers an ID of
// its own; a chip that cannot be reached gives the same word to all three
// (0x0000 from failed reads, 0xFFFF from a bus nothing drives).
std::string id_words(const IdAnswers& answers) {
    char text[80];
    std::snprintf(text, sizeof text, "ID words: standard 0x%04X, winbond 0x%04X, amd 0x%04X",
                  static_cast<unsigned>(answers.standard), static_cast<unsigned>(answers.winbond),
                  static_cast<unsigned>(answers.amd));
    return text;
}

std::string chip_text(const ChipCheck& check) {
    if (!check.identified) {
        return not_examined(check);
    }
    if (check.chip_busy) {
        return "flash chip busy";
    }
    if (check.chip_row < 0) {
        return "unknown flash chip (" + id_words(check.id_answers) + ")";
    }
    const FlashChipEntry& chip = flash_chip_catalogue[static_cast<std::size_t>(check.chip_row)];
    char id[16];
    std::snprintf(id, sizeof id, "0x%04X", static_cast<unsigned>(chip.id));
    return std::string(chip.name) + " (" + id + ")";
}

// The words of the chip list, which the simulator's list matches.
const char* protocol_name(IdProtocol protocol) {
    switch (protocol) {
    case IdProtocol::ID_WINBOND:
        return "winbond";
    case IdProtocol::ID_AMD:
        return "amd";
    case IdProtocol::ID_STANDARD:
        break;
    }
    return "standard";
}

const char* method_name(ProgramMethod method) {
    switch (method) {
    case ProgramMethod::PROGRAM_PAGED_128:
        return "page128";
    case ProgramMethod::PROGRAM_PAGED_256:
        return "page256";
    case ProgramMethod::PROGRAM_PAGED_512:
        return "page512";
    case ProgramMethod::PROGRAM_BYTES_AMD:
        return "byte-amd";
    case ProgramMethod::PROGRAM_BYTES_JEDEC:
        break;
    }
    return "byte-jedec";
}

// Why a chip busy for the whole wait is neither flashed nor read.
constexpr const char* CHIP_NEVER_FINISHED = "the flash chip did not finish its erase or write";

// What --info finds of one controller, gathered before a word of it is
// printed: the reads, what their bytes hold, and each image held against
// them.
struct ImageHeld {
    const char* path;
    RomComparison comparison;
};

struct ControllerInfo {
    ControllerContents contents;
    RomContents held;
    std::string rom_digest;     // of every byte read
    std::string images_digest;  // of the bytes the images cover
    std::vector<ImageHeld> images;
    std::string failure;  // why the controller could not be read, if it could not
};

ControllerInfo gather_info(std::int32_t controller, std::span<char* const> image_paths) {
    ControllerInfo info;
    kept_texts.clear();
    info.contents = read_controller_contents(controller, keeping_sink);
    const ControllerContents& contents = info.contents;
    if (contents.refused) {
        info.failure = "the driver refuses this controller";
        return info;
    }
    if (contents.chip.still_busy) {
        info.failure = CHIP_NEVER_FINISHED;
        return info;
    }
    if (!contents.rom_complete) {
        char at[32];
        std::snprintf(at, sizeof at, "0x%X", static_cast<unsigned>(contents.rom.size()));
        info.failure = std::string("the ROM cannot be read at ") + at;
        if (const std::string rom_error = first_of_last_texts(1); !rom_error.empty()) {
            info.failure += " (" + rom_error + ")";
        }
        return info;
    }
    info.held = read_rom_contents(contents.rom);
    info.rom_digest = sha256_text(contents.rom);
    info.images_digest = sha256_text(std::span(contents.rom).first(info.held.images_end));
    for (char* const path : image_paths) {
        kept_texts.clear();
        info.images.push_back({path, compare_image_with_rom(path, contents, keeping_sink)});
    }
    return info;
}

std::string hex_text(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

std::string chip_line(const ControllerContents& contents) {
    if (contents.chip.row < 0) {
        return "not identified (" + id_words(contents.chip.answers) + ")";
    }
    const FlashChipEntry& chip = flash_chip_catalogue[static_cast<std::size_t>(contents.chip.row)];
    char text[160];
    std::snprintf(text, sizeof text, "%s, ID 0x%04X, %u bytes, %s", chip.name,
                  static_cast<unsigned>(chip.id), static_cast<unsigned>(chip.size),
                  method_name(chip.method));
    return text;
}

std::string sectors_line(const std::vector<SectorFlag>& sectors) {
    std::string protected_ones;
    std::string unreadable;
    for (const SectorFlag& sector : sectors) {
        std::string& list =
            sector.state == SectorProtection::PROTECTED ? protected_ones : unreadable;
        if (sector.state != SectorProtection::NONE) {
            list += (list.empty() ? "" : ", ") + hex_text(sector.start);
        }
    }
    std::string line = protected_ones.empty() ? "none" : protected_ones;
    if (!unreadable.empty()) {
        line += " (flags unreadable: " + unreadable + ")";
    }
    return line;
}

const char* code_type_name(std::uint8_t code_type) {
    switch (code_type) {
    case CODE_TYPE_X86:
        return "x86";
    case CODE_TYPE_OPEN_FIRMWARE:
        return "Open Firmware";
    case CODE_TYPE_EFI:
        return "EFI";
    default:
        break;
    }
    return "other";
}

std::string image_line(const RomImage& image) {
    char text[192];
    std::snprintf(text, sizeof text,
                  "offset 0x%X, %s (%u), %u bytes, PCI %04X:%04X, revision 0x%04X, %s",
                  static_cast<unsigned>(image.offset), code_type_name(image.code_type),
                  static_cast<unsigned>(image.code_type), static_cast<unsigned>(image.length),
                  static_cast<unsigned>(image.vendor), static_cast<unsigned>(image.device),
                  static_cast<unsigned>(image.revision), image.last ? "last" : "not last");
    std::string line = text;
    switch (image.checksum) {
    case ImageChecksum::RIGHT:
        line += ", checksum right";
        break;
    case ImageChecksum::WRONG:
        line += ", checksum wrong";
        break;
    case ImageChecksum::NO_LENGTH:
        line += ", checksum not summed (no ROM length in its header)";
        break;
    case ImageChecksum::NOT_X86:
        break;
    }
    return line;
}

std::string chain_end_text(ChainEnd end) {
    switch (end) {
    case ChainEnd::NO_SIGNATURE:
        return "no image signature";
    case ChainEnd::NO_PCI_DATA:
        return "no PCI data structure";
    case ChainEnd::ZERO_LENGTH:
        return "an image length of 0";
    case ChainEnd::PAST_THE_END:
        return "an image running past the end of the ROM";
    case ChainEnd::LAST_IMAGE:
        break;
    }
    return "";
}

std::string holds_line(const RomComparison& rom, bool chip_known) {
    if (rom.status == FlashStatus::FLASH_OK) {
        return "yes";
    }
    if (rom.size.too_large() && chip_known) {
        return "no, " + size_text(rom.size);
    }
    if (rom.size.too_large()) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "the BIOS image (%u bytes) is larger than the %u bytes read",
                      static_cast<unsigned>(rom.size.image), static_cast<unsigned>(rom.size.chip));
        return std::string("no, ") + text;
    }
    if (rom.status == FlashStatus::FLASH_ERR_VERIFY) {
        char text[96];
        std::snprintf(text, sizeof text, "no, differs at offset 0x%X (image 0x%02X, ROM 0x%02X)",
                      static_cast<unsigned>(rom.offset), static_cast<unsigned>(rom.image_byte),
                      static_cast<unsigned>(rom.rom_byte));
        return text;
    }
    return "not compared: " + refusal(rom.status, rom.match, 0);
}

void print_info(std::int32_t controller, const ControllerInfo& info) {
    const ControllerContents& contents = info.contents;
    std::printf("Controller %d:\n", static_cast<int>(controller));
    if (contents.refused) {
        std::printf("  not read: %s\n", info.failure.c_str());
        return;
    }
    std::printf("  PCI: %s\n", contents.pci_read ? pci_text(contents.pci_id).c_str()
                                                 : "unknown (the driver does not tell it)");
    if (contents.chip.still_busy) {
        std::printf("  chip: busy\n  not read: %s\n", info.failure.c_str());
        return;
    }
    std::printf("  chip: %s\n", chip_line(contents).c_str());
    if (contents.chip.row >= 0 &&
        flash_chip_catalogue[static_cast<std::size_t>(contents.chip.row)].method ==
            ProgramMethod::PROGRAM_BYTES_AMD) {
        std::printf("  protected sectors: %s\n", sectors_line(contents.sectors).c_str());
    }
    if (!contents.rom_complete) {
        std::printf("  not read: %s\n", info.failure.c_str());
        return;
    }
    const RomContents& held = info.held;
    std::printf("  option ROM: %s\n", held.option_rom ? "yes" : "no");
    for (std::size_t i = 0; i < held.images.size(); ++i) {
        std::printf("  image %zu: %s\n", i, image_line(held.images[i]).c_str());
    }
    if (held.end != ChainEnd::LAST_IMAGE) {
        std::printf("  images end at 0x%X: %s\n", static_cast<unsigned>(held.end_offset),
                    chain_end_text(held.end).c_str());
    }
    if (held.erased_from) {
        std::printf("  erased from: 0x%X\n", static_cast<unsigned>(*held.erased_from));
    } else {
        std::printf("  erased from: nowhere\n");
    }
    std::printf("  ROM SHA-256: %s (%zu bytes)\n", info.rom_digest.c_str(), contents.rom.size());
    if (held.images_end > 0) {
        std::printf("  images SHA-256: %s (%u bytes)\n", info.images_digest.c_str(),
                    static_cast<unsigned>(held.images_end));
    }
    for (const ImageHeld& image : info.images) {
        std::printf("  holds %s: %s\n", image.path,
                    holds_line(image.comparison, contents.chip.row >= 0).c_str());
    }
}

}  // namespace

int run_info(std::span<char* const> image_paths, std::int32_t controller_count) {
    int result = 0;
    for (std::int32_t controller = 0; controller < controller_count; ++controller) {
        const ControllerInfo info = gather_info(controller, image_paths);
        print_info(controller, info);
        if (!info.failure.empty()) {
            std::fprintf(stderr, "Controller %d: not read: %s\n", static_cast<int>(controller),
                         info.failure.c_str());
            result = -1;
        } else if (!image_paths.empty() &&
                   std::ranges::none_of(info.images, [](const ImageHeld& image) {
                       return image.comparison.status == FlashStatus::FLASH_OK;
                   })) {
            result = -1;
        }
    }
    return std::fflush(stdout) == 0 ? result : -1;
}

int run_check(const char* image_path, std::int32_t controller_count) {
    int result = 0;
    for (std::int32_t controller = 0; controller < controller_count; ++controller) {
        kept_texts.clear();
        const ChipCheck check = check_controller(controller, image_path, keeping_sink);
        std::string verdict = "would be flashed";
        if (check.size.too_large()) {
            verdict = "would not be flashed: " + size_text(check.size);
        } else if (check.chip_busy) {
            // What the flash would meet: the same wait, then no chip to name.
            verdict = std::string("would not be flashed: ") + CHIP_NEVER_FINISHED;
        } else if (check.status != FlashStatus::FLASH_OK) {
            verdict =
                "would not be flashed: " + refusal(check.status, check.match, check.rom_failures);
        }
        std::fprintf(stderr, "Controller %d: %s, %s: %s\n", static_cast<int>(controller),
                     controller_pci(check.match).c_str(), chip_text(check).c_str(),
                     verdict.c_str());
        if (check.status != FlashStatus::FLASH_OK) {
            result = -1;
        }
    }
    return result;
}

int run_verify(const char* image_path, std::int32_t controller_count) {
    int result = 0;
    for (std::int32_t controller = 0; controller < controller_count; ++controller) {
        kept_texts.clear();
        const RomComparison rom = compare_controller(controller, image_path, keeping_sink);
        if (rom.status == FlashStatus::FLASH_OK) {
            std::fprintf(stderr, "Controller %d: equal to the image\n",
                         static_cast<int>(controller));
            continue;
        }
        result = -1;
        if (rom.size.too_large()) {
            std::fprintf(stderr, "Controller %d: differs: %s\n", static_cast<int>(controller),
                         size_text(rom.size).c_str());
        } else if (rom.status == FlashStatus::FLASH_ERR_VERIFY) {
            std::fprintf(
                stderr, "Controller %d: differs at offset 0x%X (image 0x%02X, ROM 0x%02X)\n",
                static_cast<int>(controller), static_cast<unsigned>(rom.offset),
                static_cast<unsigned>(rom.image_byte), static_cast<unsigned>(rom.rom_byte));
        } else {
            std::fprintf(stderr, "Controller %d: not compared: %s\n", static_cast<int>(controller),
                         refusal(rom.status, rom.match, rom.rom_failures).c_str());
        }
    }
    return result;
}

int run_backup_only(const char* backup_path) {
    return backup_controller_bios(0, backup_path) == FlashStatus::FLASH_OK ? 0 : -1;
}

int list_chips() {
    for (const FlashChipEntry& chip : flash_chip_catalogue) {
        std::printf("0x%04X %s %s %s\n", static_cast<unsigned>(chip.id), chip.name,
                    protocol_name(chip.protocol), method_name(chip.method));
    }
    return std::fflush(stdout) == 0 ? 0 : -1;
}
