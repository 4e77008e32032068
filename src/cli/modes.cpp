#include "cli/modes.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash/backup.h"
#include "flash/chip_catalogue.h"
#include "flash/inspection.h"
#include "flash/programming.h"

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
std::string unknown_chip(const IdAnswers& answers) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "unknown flash chip (ID words: standard 0x%04X, winbond 0x%04X, amd 0x%04X)",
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
        return unknown_chip(check.id_answers);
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

}  // namespace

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
            verdict = "would not be flashed: the flash chip did not finish its erase or write";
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
