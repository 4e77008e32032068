/*
 * Carries out the check, verify, backup and chip-list modes. run_check and run_verify visit the
 * controllers in turn, call the engine with keeping_sink and turn the returned structure into one
 * line on standard error. The sink and refusal() share kept_texts, which has to be cleared before
 * each controller so that one controller's messages cannot explain another's failure. A failing
 * controller does not stop the loop, but it makes the final result -1.
 */
#include "cli/modes.h"

#include <cstdio>
#include <string>
#include <vector>

#include "flash/backup.h"
#include "flash/chip_catalogue.h"
#include "flash/inspection.h"

namespace {

// The engine's own narrative (loading, the vendor line) would bury the one
// line per controller these modes promise, so their sink keeps the texts
// of the controller at hand instead: the last ones are the messages of ROM
// requests that failed.
std::vector<std::string> kept_texts;

// Copies the text, so the pointer need not outlive the call. Empty texts are left out because
// first_of_last_texts counts entries back from the end.
void keeping_sink(unsigned kind, int, const char* text) {
    if (static_cast<ReportKind>(kind) == ReportKind::REPORT_TEXT && text[0] != '\0') {
        kept_texts.emplace_back(text);
    }
}

// The first of the last `count` texts kept, without its line ends.
std::string first_of_last_texts(std::uint32_t count) {
    // A count above the number of kept texts would wrap the unsigned subtraction below into a huge
    // index.
    if (count == 0 || count > kept_texts.size()) {
        return {};
    }
    // With five texts kept and a count of 2 this takes index 3, the earlier of the last two, so
    // the first failure is reported and not a later one.
    std::string text = kept_texts[kept_texts.size() - count];
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The low half is printed first: 0x56781234 becomes "1234:5678".
std::string pci_text(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(id & 0xFFFFU),
                  static_cast<unsigned>(id >> 16));
    return text;
}

std::string controller_pci(const ImageMatch& match) {
    // controller_pci_id is used only when controller_read says it was obtained.
    return match.controller_read ? "PCI " + pci_text(match.controller_pci_id)
                                 : std::string("PCI identity unknown");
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
        why = "invalid BIOS image";
        break;
    case FlashStatus::FLASH_ERR_NO_MEMORY:
        why = "the image file is too large";
        break;
    case FlashStatus::FLASH_ERR_READ_IMAGE:
        why = "the image file cannot be read";
        break;
    case FlashStatus::FLASH_ERR_NO_ADAPTER:
        // One status covers two cases: if the controller's identity was read, the image's own ID
        // is named as the mismatch; otherwise there was nothing to compare it with.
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
        // A status without words of its own is still reported, by its number.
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
    // The fixed words and two ten-digit numbers take 83 bytes with the terminating null, so the
    // text fits.
    char text[96];
    std::snprintf(text, sizeof text,
                  "the BIOS image (%u bytes) is larger than the flash chip (%u bytes)",
                  static_cast<unsigned>(size.image), static_cast<unsigned>(size.chip));
    return text;
}

std::string chip_text(const ChipCheck& check) {
    if (!check.identified) {
        return "flash chip not identified";
    }
    // A negative row means that the chip answered but has no catalogue entry. It must be caught
    // before the cast below, which would turn it into a huge index.
    if (check.chip_row < 0) {
        return "unknown flash chip";
    }
    const FlashChipEntry& chip = flash_chip_catalogue[static_cast<std::size_t>(check.chip_row)];
    char id[16];
    std::snprintf(id, sizeof id, "0x%04X", static_cast<unsigned>(chip.id));
    return std::string(chip.name) + " (" + id + ")";
}

// The words of the chip list, which the simulator's list matches.
const char* protocol_name(IdProtocol protocol) {
    // ID_STANDARD leaves the switch by break, so the function also returns a word for a value
    // outside the enumeration.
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
        // Size is tested before status so that the line can give both byte counts, which refusal()
        // does not have.
        if (check.size.too_large()) {
            verdict = "would not be flashed: " + size_text(check.size);
        } else if (check.status != FlashStatus::FLASH_OK) {
            verdict =
                "would not be flashed: " + refusal(check.status, check.match, check.rom_failures);
        }
        std::fprintf(stderr, "Controller %d: %s, %s: %s\n", static_cast<int>(controller),
                     controller_pci(check.match).c_str(), chip_text(check).c_str(),
                     verdict.c_str());
        // The result follows the status alone; the verdict text plays no part in it.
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
        // Set for everything short of equality, so a ROM that could not be compared fails the run
        // just as a differing one does.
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
    // Controller 0 is the only one saved, however many there are. No sink is passed, so kept_texts
    // plays no part here.
    return backup_controller_bios(0, backup_path) == FlashStatus::FLASH_OK ? 0 : -1;
}

int list_chips() {
    for (const FlashChipEntry& chip : flash_chip_catalogue) {
        // The list is the requested output and goes to standard output, unlike the verdicts above.
        std::printf("0x%04X %s %s %s\n", static_cast<unsigned>(chip.id), chip.name,
                    protocol_name(chip.protocol), method_name(chip.method));
    }
    // Standard output may be buffered, so a write error such as a full disk may show only at the
    // flush.
    return std::fflush(stdout) == 0 ? 0 : -1;
}
