/*
 * Runs the modes that look at controllers, take a backup alone or list the chips, and words an
 * update's outcome for the JSON document. For each controller a mode gets a result struct from the
 * engine, prints it for a reader and adds a JSON entry made from the same struct, so both accounts
 * agree. The looks go on to the next controller after a failure and remember it in their return
 * value. They hand keeping_sink to the engine, and kept_texts is cleared before each such call so
 * that a quoted message belongs to that call. An update's entry reads the engine's globals about
 * the last flash instead, and must be built before the next one starts.
 */
#include "cli/modes.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/json_output.h"
#include "flash/backup.h"
#include "flash/chip_catalogue.h"
#include "flash/inspection.h"
#include "flash/programming.h"
#include "flash/rom_contents.h"
#include "flash/update_state.h"
#include "flash/write_log.h"

namespace {

// The engine's own narrative (loading, the vendor line) would bury the one
// line per controller these modes promise, so their sink keeps the texts
// of the controller at hand instead: the last ones are the messages of ROM
// requests that failed. Only the busy chip's notice is said as it comes:
// the wait after it may last minutes.
std::vector<std::string> kept_texts;

// Empty texts are dropped, which matters for the counting in first_of_last_texts(): a blank entry
// would shift the place of the failure messages.
void keeping_sink(unsigned kind, int, const char* text) {
    if (static_cast<ReportKind>(kind) == ReportKind::REPORT_TEXT && text[0] != '\0') {
        // Compares the characters, not the pointers, so the notice is recognised wherever its text
        // is stored. It is kept as well as printed.
        if (std::strcmp(text, BUSY_CHIP_TEXT) == 0) {
            std::fputs(text, stderr);
        }
        kept_texts.emplace_back(text);
    }
}

// The first of the last `count` texts kept, without its line ends.
std::string first_of_last_texts(std::uint32_t count) {
    // A count of 0 would index one past the last text, and a count above the size would wrap
    // around in the unsigned subtraction below.
    if (count == 0 || count > kept_texts.size()) {
        return {};
    }
    // With five texts kept and two failed requests this picks index 3, the first of the two
    // failures: the later one is usually no more than its echo.
    std::string text = kept_texts[kept_texts.size() - count];
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// The vendor is the low half and the device the high one: 0x56781234 becomes "1234:5678". The
// document's json_pci() splits the word the same way, but in lower case.
std::string pci_text(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", static_cast<unsigned>(id & 0xFFFFU),
                  static_cast<unsigned>(id >> 16));
    return text;
}

// controller_pci_id counts only when controller_read is set; without it the text says so instead
// of printing a meaningless number.
std::string controller_pci(const ImageMatch& match) {
    return match.controller_read ? "PCI " + pci_text(match.controller_pci_id)
                                 : std::string("PCI identity unknown");
}

// The image refused for what it is, in the words of the flash's message.
std::string image_refusal(const ImageMatch& match) {
    char text[128];
    // size_limit changes its meaning with the fault: the largest supported chip's size in the
    // first case, the ROM length from the image's header in the second. Without a size fault the
    // general words at the end apply.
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
        // One status covers two situations. If the controller's identity was read, the image is
        // for another device, and its own identity is named; if not, there was nothing to compare
        // it with.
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
        // A status without words of its own still gives a reason that can be looked up, so the
        // result is never empty. run_check() depends on that, as it takes an empty reason for
        // acceptance.
        why = "status " + std::to_string(static_cast<int>(status));
        break;
    }
    // A ROM request that failed on the way explains what followed.
    if (const std::string rom_error = first_of_last_texts(rom_failures); !rom_error.empty()) {
        // Adds the message of the first failed ROM request, for example "no supported flash chip
        // found (...)". Callers that pass 0 for rom_failures get no such addition.
        why += " (" + rom_error + ")";
    }
    return why;
}

// Names size.chip as the chip's size, so it suits only comparisons where the chip is known;
// held_reason() has other words for the rest.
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
    // Reached only when the chip was not identified, so the status tells which earlier step
    // stopped the check. Statuses other than the two named here are put down to the image.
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
    // The order of the tests matters. chip_row and id_answers say something only after the chip
    // was asked, and a busy chip has to be reported as such before a negative row is read as an
    // unknown chip.
    if (!check.identified) {
        return not_examined(check);
    }
    if (check.chip_busy) {
        return "flash chip busy";
    }
    if (check.chip_row < 0) {
        return "unknown flash chip (" + id_words(check.id_answers) + ")";
    }
    // The row is negative when the catalogue has no match, so the conversion to an unsigned index
    // must come after the test above.
    const FlashChipEntry& chip = flash_chip_catalogue[static_cast<std::size_t>(check.chip_row)];
    char id[16];
    std::snprintf(id, sizeof id, "0x%04X", static_cast<unsigned>(chip.id));
    return std::string(chip.name) + " (" + id + ")";
}

// The words of the chip list, which the simulator's list matches.
const char* protocol_name(IdProtocol protocol) {
    // The standard protocol leaves the switch and shares the last return. With no default label, a
    // compiler that checks switches over enumerations can point out a new protocol that has no
    // word yet.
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

// These words go into the chip list, the --info text and the document's "method" fields alike, so
// a change here reaches scripts as well as readers.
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
    // Borrowed from the command line's words, not copied; they must outlive this struct.
    const char* path;
    RomComparison comparison;
};

// An empty `failure` is what makes the other results usable. When it is set, gather_info() has
// returned early, and `held`, the digests and `images` are still in their default state, while
// `contents` holds whatever was read.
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
    // Without this, a message from the previous controller could be quoted as the cause of this
    // one's failure.
    kept_texts.clear();
    info.contents = read_controller_contents(controller, keeping_sink);
    const ControllerContents& contents = info.contents;
    // The three early returns go from the broadest obstacle to the narrowest: no access to the
    // controller, a chip still at work, a read that stopped halfway. Each leaves its reason in
    // `failure`, and print_info() stops at the same three points.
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
        // The bytes read so far give the offset at which reading stopped: 0x8000 bytes in hand
        // mean that the read at 0x8000 failed.
        std::snprintf(at, sizeof at, "0x%X", static_cast<unsigned>(contents.rom.size()));
        info.failure = std::string("the ROM cannot be read at ") + at;
        // Takes the newest text kept as the failed read's message; if there is none, the offset
        // stands alone.
        if (const std::string rom_error = first_of_last_texts(1); !rom_error.empty()) {
            info.failure += " (" + rom_error + ")";
        }
        return info;
    }
    info.held = read_rom_contents(contents.rom);
    info.rom_digest = sha256_text(contents.rom);
    // Digests only the front part of the ROM that the images cover, so the value does not depend
    // on what lies behind them. images_end must not exceed the bytes read. At 0 this is the digest
    // of nothing, which both accounts leave out.
    info.images_digest = sha256_text(std::span(contents.rom).first(info.held.images_end));
    for (char* const path : image_paths) {
        kept_texts.clear();
        // Every image is held against the one set of contents read above, so the answers for
        // several files describe the same state of the ROM.
        info.images.push_back({path, compare_image_with_rom(path, contents, keeping_sink)});
    }
    return info;
}

// No leading zeros, unlike the four-digit IDs: 65536 becomes "0x10000" and 0 becomes "0x0".
std::string hex_text(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return text;
}

std::string chip_line(const ControllerContents& contents) {
    // Unlike chip_text() this needs no test for a refused or busy controller: print_info() has
    // returned before it calls this for one of those.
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
        // The reference is bound for unflagged sectors too, but to no effect, since the test below
        // appends nothing for them.
        std::string& list =
            sector.state == SectorProtection::PROTECTED ? protected_ones : unreadable;
        if (sector.state != SectorProtection::NONE) {
            list += (list.empty() ? "" : ", ") + hex_text(sector.start);
        }
    }
    // A protected sector at 0 and an unreadable flag at 0x10000 give "0x0 (flags unreadable:
    // 0x10000)". If only the second is present the line starts with "none", and the addition keeps
    // that from being read as a full answer.
    std::string line = protected_ones.empty() ? "none" : protected_ones;
    if (!unreadable.empty()) {
        line += " (flags unreadable: " + unreadable + ")";
    }
    return line;
}

// Words for a reader; the document has its own in code_type_key(). "other" is no loss, because
// image_line() prints the number beside the name.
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
    // The checksum is added after the fixed part so that an image that is not x86 can go without a
    // word about it, where the document has null.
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
    // LAST_IMAGE is the regular end of the chain and gives an empty text; print_info() prints the
    // line only for the other ends.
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

// What a comparison of an image with a ROM came to, in the document's terms.
const char* comparison_result(const RomComparison& rom) {
    // These strings are values of the document's "result" field, and holds_line() also compares
    // against "differs", so a rewording has to be made in both places.
    if (rom.status == FlashStatus::FLASH_OK) {
        return "equal";
    }
    // An image too large counts as "differs" although no byte need have been compared: the ROM
    // cannot hold it. Other failures, such as an unreadable file, say nothing about the ROM's
    // contents and become "not_compared".
    return rom.size.too_large() || rom.status == FlashStatus::FLASH_ERR_VERIFY ? "differs"
                                                                               : "not_compared";
}

// Offset 0x1F0 with 0x55 in the image and 0xFF in the ROM gives "differs at offset 0x1F0 (image
// 0x55, ROM 0xFF)". The fields have to come from a comparison that ended in FLASH_ERR_VERIFY.
std::string difference_text(const RomComparison& rom) {
    char text[96];
    std::snprintf(text, sizeof text, "differs at offset 0x%X (image 0x%02X, ROM 0x%02X)",
                  static_cast<unsigned>(rom.offset), static_cast<unsigned>(rom.image_byte),
                  static_cast<unsigned>(rom.rom_byte));
    return text;
}

// The first byte that differs, where the bytes were compared.
JsonValue difference_json(const RomComparison& rom) {
    // The size test is needed beside the status: for an image too large the offset and the two
    // bytes are not the reason, so null goes out even if the status is FLASH_ERR_VERIFY.
    if (rom.status != FlashStatus::FLASH_ERR_VERIFY || rom.size.too_large()) {
        return nullptr;
    }
    return json_difference(rom.offset, rom.image_byte, rom.rom_byte);
}

// Why --info's ROM does not hold an image, or why they were not compared;
// empty when it holds it.
std::string held_reason(const RomComparison& rom, bool chip_known) {
    if (rom.status == FlashStatus::FLASH_OK) {
        return {};
    }
    // With the chip known, size.chip is called its size. Without a catalogue row it is only the
    // number of bytes that were read, and the words below claim no more than that.
    if (rom.size.too_large() && chip_known) {
        return size_text(rom.size);
    }
    if (rom.size.too_large()) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "the BIOS image (%u bytes) is larger than the %u bytes read",
                      static_cast<unsigned>(rom.size.image), static_cast<unsigned>(rom.size.chip));
        return text;
    }
    if (rom.status == FlashStatus::FLASH_ERR_VERIFY) {
        return difference_text(rom);
    }
    // Passes 0 failures because kept_texts no longer belongs to this image: gather_info() has
    // cleared it for each later one by the time the lines are made.
    return refusal(rom.status, rom.match, 0);
}

std::string holds_line(const RomComparison& rom, bool chip_known) {
    const std::string reason = held_reason(rom, chip_known);
    if (reason.empty()) {
        return "yes";
    }
    // The string_view makes this a comparison of characters; two plain pointers would be compared
    // by address. A differing byte gives "no, differs at offset ...", an image that cannot be
    // opened "not compared: the image file cannot be opened".
    return (std::string_view(comparison_result(rom)) == "differs" ? "no, " : "not compared: ") +
           reason;
}

// A negative row, for a chip not identified or not asked, becomes null, so the "chip" member is
// there in either case.
JsonValue chip_json(int row) {
    if (row < 0) {
        return nullptr;
    }
    const FlashChipEntry& chip = flash_chip_catalogue[static_cast<std::size_t>(row)];
    return {{"name", chip.name},
            {"id", json_hex16(chip.id)},
            {"size", chip.size},
            {"method", method_name(chip.method)}};
}

// The same three answers as in id_words(), but as bare lower-case hex digits without 0x, like the
// other IDs in the document.
JsonValue id_words_json(const IdAnswers& answers) {
    return {{"standard", json_hex16(answers.standard)},
            {"winbond", json_hex16(answers.winbond)},
            {"amd", json_hex16(answers.amd)}};
}

// What every mode's entry for a controller starts with.
JsonValue controller_json(std::int32_t controller, bool pci_read, std::uint32_t pci_id,
                          int chip_row) {
    // An unread PCI identity becomes null, not an identity of zeros. The members keep this order
    // in the output, because JsonValue is the ordered kind, and what a mode adds comes after them.
    return {{"index", controller},
            {"pci", pci_read ? json_pci(pci_id) : JsonValue()},
            {"chip", chip_json(chip_row)}};
}

// An empty string stands for "no reason" throughout this code; in the document that is null, and
// the member stays present.
JsonValue text_or_null(const std::string& text) {
    return text.empty() ? JsonValue() : JsonValue(text);
}

// Kept apart from code_type_name() so that the reader's words can change without changing a value
// scripts compare.
const char* code_type_key(std::uint8_t code_type) {
    switch (code_type) {
    case CODE_TYPE_X86:
        return "x86";
    case CODE_TYPE_OPEN_FIRMWARE:
        return "open_firmware";
    case CODE_TYPE_EFI:
        return "efi";
    default:
        break;
    }
    return "other";
}

// null means that no verdict applies because the image is not x86, while "no_length" means an x86
// image that could not be summed.
JsonValue checksum_json(ImageChecksum checksum) {
    switch (checksum) {
    case ImageChecksum::RIGHT:
        return "right";
    case ImageChecksum::WRONG:
        return "wrong";
    case ImageChecksum::NO_LENGTH:
        return "no_length";
    case ImageChecksum::NOT_X86:
        break;
    }
    return nullptr;
}

// Unlike chain_end_text() this has a value for the regular end too, since the document gives a
// reason in each case.
const char* chain_end_key(ChainEnd end) {
    switch (end) {
    case ChainEnd::NO_SIGNATURE:
        return "no_signature";
    case ChainEnd::NO_PCI_DATA:
        return "no_pci_data";
    case ChainEnd::ZERO_LENGTH:
        return "zero_length";
    case ChainEnd::PAST_THE_END:
        return "past_the_end";
    case ChainEnd::LAST_IMAGE:
        break;
    }
    return "last_image";
}

// Vendor and device are put back into the one word json_pci() takes apart: 0x1234 and 0x5678
// become 0x56781234. Widening before the shift keeps a 16-bit device of 0x8000 or more out of an
// int's sign bit.
JsonValue rom_image_json(const RomImage& image) {
    return {{"offset", image.offset},
            {"code_type", code_type_key(image.code_type)},
            {"code_type_value", image.code_type},
            {"length", image.length},
            {"pci", json_pci(image.vendor | (std::uint32_t{image.device} << 16))},
            {"revision", image.revision},
            {"last", image.last},
            {"checksum", checksum_json(image.checksum)}};
}

JsonValue sectors_json(const std::vector<SectorFlag>& sectors, SectorProtection state) {
    // Starts as an array, so that no matching sector gives [] and not null; info_json() uses null
    // for something else.
    JsonValue starts = JsonValue::array();
    for (const SectorFlag& sector : sectors) {
        if (sector.state == state) {
            starts.push_back(sector.start);
        }
    }
    return starts;
}

JsonValue info_json(std::int32_t controller, const ControllerInfo& info) {
    const ControllerContents& contents = info.contents;
    JsonValue entry =
        controller_json(controller, contents.pci_read, contents.pci_id, contents.chip.row);
    // The raw ID words are of use only if the chip was asked, had finished its work and matched no
    // row. In the other cases the member is absent, not null.
    if (!contents.refused && !contents.chip.still_busy && contents.chip.row < 0) {
        entry["id_words"] = id_words_json(contents.chip.answers);
    }
    entry["read"] = info.failure.empty();
    entry["reason"] = text_or_null(info.failure);
    // A controller that was not read gets a short entry: the members below are missing from it, so
    // a script should look at "read" first.
    if (!info.failure.empty()) {
        return entry;
    }
    // Sector protection is reported only for chips programmed by the AMD byte method. For others
    // "protected_sectors" is null, meaning the question does not arise, while [] means that no
    // sector was found protected.
    const bool has_protection =
        contents.chip.row >= 0 &&
        flash_chip_catalogue[static_cast<std::size_t>(contents.chip.row)].method ==
            ProgramMethod::PROGRAM_BYTES_AMD;
    const RomContents& held = info.held;
    entry["protected_sectors"] =
        has_protection ? sectors_json(contents.sectors, SectorProtection::PROTECTED) : JsonValue();
    entry["unreadable_sector_flags"] = sectors_json(contents.sectors, SectorProtection::UNREADABLE);
    entry["option_rom"] = held.option_rom;
    JsonValue images = JsonValue::array();
    for (const RomImage& image : held.images) {
        images.push_back(rom_image_json(image));
    }
    entry["images"] = std::move(images);
    // With a regular end the offset is where the last image stops; otherwise it is where the walk
    // along the chain met what "reason" names.
    entry["images_end"] = {
        {"offset", held.end == ChainEnd::LAST_IMAGE ? held.images_end : held.end_offset},
        {"reason", chain_end_key(held.end)}};
    // Tests whether the optional has a value, not the value itself: an offset of 0, a ROM erased
    // from its start, is written as 0, and null means no erased end.
    entry["erased_from"] = held.erased_from ? JsonValue(*held.erased_from) : JsonValue();
    entry["rom"] = {{"size", contents.rom.size()}, {"sha256", info.rom_digest}};
    entry["images_digest"] =
        held.images_end > 0 ? JsonValue{{"size", held.images_end}, {"sha256", info.images_digest}}
                            : JsonValue();
    JsonValue holds = JsonValue::array();
    for (const ImageHeld& image : info.images) {
        const RomComparison& rom = image.comparison;
        // "holds" is true only for an equal comparison. Its false covers both a ROM that differs
        // and an image that was never compared; "result" tells the two apart.
        holds.push_back({{"file", image.path},
                         {"result", comparison_result(rom)},
                         {"status", json_status(rom.status)},
                         {"holds", rom.status == FlashStatus::FLASH_OK},
                         {"reason", text_or_null(held_reason(rom, contents.chip.row >= 0))},
                         {"first_difference", difference_json(rom)}});
    }
    entry["holds"] = std::move(holds);
    return entry;
}

void print_info(std::int32_t controller, const ControllerInfo& info) {
    const ControllerContents& contents = info.contents;
    std::FILE* const out = human_output();
    std::fprintf(out, "Controller %d:\n", static_cast<int>(controller));
    // A refused controller gets only its reason. The later stops say more, because more was learnt
    // before them: the PCI identity for a busy chip, and the chip and its sectors too when the ROM
    // read broke off.
    if (contents.refused) {
        std::fprintf(out, "  not read: %s\n", info.failure.c_str());
        return;
    }
    // The string from pci_text() is a temporary, but it lives until fprintf has returned, so the
    // pointer taken from it holds.
    std::fprintf(out, "  PCI: %s\n",
                 contents.pci_read ? pci_text(contents.pci_id).c_str()
                                   : "unknown (the driver does not tell it)");
    if (contents.chip.still_busy) {
        std::fprintf(out, "  chip: busy\n  not read: %s\n", info.failure.c_str());
        return;
    }
    std::fprintf(out, "  chip: %s\n", chip_line(contents).c_str());
    if (contents.chip.row >= 0 &&
        flash_chip_catalogue[static_cast<std::size_t>(contents.chip.row)].method ==
            ProgramMethod::PROGRAM_BYTES_AMD) {
        std::fprintf(out, "  protected sectors: %s\n", sectors_line(contents.sectors).c_str());
    }
    if (!contents.rom_complete) {
        std::fprintf(out, "  not read: %s\n", info.failure.c_str());
        return;
    }
    const RomContents& held = info.held;
    std::fprintf(out, "  option ROM: %s\n", held.option_rom ? "yes" : "no");
    // The number is the image's place in the chain, counted from 0, the same as its index in the
    // document's "images".
    for (std::size_t i = 0; i < held.images.size(); ++i) {
        std::fprintf(out, "  image %zu: %s\n", i, image_line(held.images[i]).c_str());
    }
    if (held.end != ChainEnd::LAST_IMAGE) {
        std::fprintf(out, "  images end at 0x%X: %s\n", static_cast<unsigned>(held.end_offset),
                     chain_end_text(held.end).c_str());
    }
    if (held.erased_from) {
        std::fprintf(out, "  erased from: 0x%X\n", static_cast<unsigned>(*held.erased_from));
    } else {
        std::fprintf(out, "  erased from: nowhere\n");
    }
    std::fprintf(out, "  ROM SHA-256: %s (%zu bytes)\n", info.rom_digest.c_str(),
                 contents.rom.size());
    if (held.images_end > 0) {
        std::fprintf(out, "  images SHA-256: %s (%u bytes)\n", info.images_digest.c_str(),
                     static_cast<unsigned>(held.images_end));
    }
    for (const ImageHeld& image : info.images) {
        std::fprintf(out, "  holds %s: %s\n", image.path,
                     holds_line(image.comparison, contents.chip.row >= 0).c_str());
    }
}

// Why an update of a controller failed, in the words of the looks.
std::string update_failure(FlashStatus status) {
    // The engine overwrites these records with each flash, so this must run after the controller's
    // flash and before the next. A status from another controller would be explained with the
    // wrong facts.
    const ImageMatch& match = last_flash_match;
    const ChipIdentity& chip = last_chip_found;
    char text[96];
    switch (status) {
    case FlashStatus::FLASH_OK:
        return {};
    case FlashStatus::FLASH_ERR_PROGRAM:
        std::snprintf(text, sizeof text, "programming failed at offset 0x%X",
                      static_cast<unsigned>(update_state.failed_offset));
        return text;
    case FlashStatus::FLASH_ERR_VERIFY:
        std::snprintf(text, sizeof text,
                      "the ROM read back does not hold the image: offset 0x%X differs or cannot "
                      "be read",
                      static_cast<unsigned>(update_state.failed_offset));
        return text;
    case FlashStatus::FLASH_ERR_ERASE:
        return "the flash chip was not erased";
    case FlashStatus::FLASH_ERR_UNSUPPORTED_CHIP:
        // A chip that never finished ends in the same status as an unknown one; the flag decides
        // between them, as waiting or a power cycle differs from a missing catalogue row.
        if (chip.still_busy) {
            return CHIP_NEVER_FINISHED;
        }
        break;
    case FlashStatus::FLASH_ERR_BAD_IMAGE:
        // A bad image without a size fault of its own, met when a chip had already been found, is
        // one that does not fit that chip. Without a row the general refusal applies.
        if (match.size_fault == ImageSizeFault::NONE && chip.row >= 0) {
            std::snprintf(text, sizeof text,
                          "the BIOS image is larger than the flash chip (%u bytes)",
                          static_cast<unsigned>(
                              flash_chip_catalogue[static_cast<std::size_t>(chip.row)].size));
            return text;
        }
        break;
    default:
        break;
    }
    // No failed requests are passed, since kept_texts is filled only through keeping_sink, which
    // serves the looks and not an update.
    return refusal(status, match, 0);
}

// What a failed backup left: no file under its name, or part of the ROM
// in one the engine has described on standard error.
std::string backup_failure(const char* backup_path, FlashStatus status) {
    const char* why = nullptr;
    switch (status) {
    case FlashStatus::FLASH_ERR_CREATE_BACKUP:
        why = "the file cannot be created (a backup never replaces a file)";
        break;
    case FlashStatus::FLASH_ERR_WRITE_BACKUP:
        why = "the file cannot be written";
        break;
    case FlashStatus::FLASH_ERR_CONTROLLER:
        why = "the driver refuses controller 0";
        break;
    case FlashStatus::FLASH_ERR_ROM_READ:
        why = "the ROM cannot be read";
        break;
    default:
        // Falls back on the status's stable name, so an outcome without words here still says
        // which one it was.
        why = flash_status_name(status);
        break;
    }
    return std::string("no backup was made in ") + backup_path + ": " + why;
}

}  // namespace

JsonValue updated_controller_json(std::int32_t controller, FlashStatus status) {
    const ImageMatch& match = last_flash_match;
    const ChipIdentity& chip = last_chip_found;
    JsonValue entry =
        controller_json(controller, match.controller_read, match.controller_pci_id, chip.row);
    // A busy chip shares this status, but its answers are no ID, so the words are left out for it.
    if (status == FlashStatus::FLASH_ERR_UNSUPPORTED_CHIP && !chip.still_busy) {
        entry["id_words"] = id_words_json(chip.answers);
    }
    // The steps that stop at an offset: a byte or page, or the protection
    // flag that stopped the check before the erase.
    const bool at_offset =
        status == FlashStatus::FLASH_ERR_PROGRAM || status == FlashStatus::FLASH_ERR_VERIFY ||
        status == FlashStatus::FLASH_ERR_PROTECTED || status == FlashStatus::FLASH_ERR_ROM_READ;
    entry["result"] = status == FlashStatus::FLASH_OK ? "passed" : "failed";
    entry["status"] = json_status(status);
    entry["reason"] = text_or_null(update_failure(status));
    // failed_offset means something only for the four statuses gathered above; for the rest null
    // keeps a leftover value from being taken for a place in the ROM.
    entry["failed_offset"] = at_offset ? JsonValue(update_state.failed_offset) : JsonValue();
    return entry;
}

// For a controller the run never got to. It has the members of updated_controller_json(), with
// null where nothing is known, so a script can treat both alike; row -1 gives the null chip.
JsonValue untried_controller_json(std::int32_t controller) {
    JsonValue entry = controller_json(controller, false, 0, -1);
    entry["result"] = "not_tried";
    entry["status"] = nullptr;
    entry["reason"] = nullptr;
    entry["failed_offset"] = nullptr;
    return entry;
}

FlashStatus back_up_for_run(const char* backup_path) {
    // Noted before the backup starts, so that a document written on a signal in the meantime
    // already knows one was under way. Only the pointer is stored: the path must stay valid until
    // the document is written.
    json_note_backup(backup_path);
    const FlashStatus status = backup_controller_bios(0, backup_path);
    // Called after a failure as well, because the text prepared for a signal has to reflect the
    // outcome either way. The error is set after it, and only if none was set before.
    json_backup_done();
    if (status != FlashStatus::FLASH_OK) {
        json_set_error("backup_failed", backup_failure(backup_path, status));
    }
    return status;
}

int run_info(std::span<char* const> image_paths, std::int32_t controller_count) {
    int result = 0;
    for (std::int32_t controller = 0; controller < controller_count; ++controller) {
        // Everything is read and compared before the first line is printed, so the controller's
        // block comes out in one piece, without a pause for ROM reads in the middle.
        const ControllerInfo info = gather_info(controller, image_paths);
        print_info(controller, info);
        json_add_controller(info_json(controller, info));
        // The failure goes to standard error as well, where it is seen even if the report is
        // redirected. With images given, one equal image is enough for success. The test for an
        // empty list is needed because none_of is true for no elements, and plain --info would
        // then fail.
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
    // A report that cannot be flushed turns success into -1, since the report is the answer asked
    // for.
    return std::fflush(human_output()) == 0 ? result : -1;
}

int run_check(const char* image_path, std::int32_t controller_count) {
    int result = 0;
    for (std::int32_t controller = 0; controller < controller_count; ++controller) {
        // refusal() counts back from the end of these texts, so they must be this controller's
        // alone.
        kept_texts.clear();
        const ChipCheck check = check_controller(controller, image_path, keeping_sink);
        std::string reason;
        // The most telling reason wins: the two sizes first, then the endless wait, and the
        // status's general words last. An empty reason after this chain is what the verdict takes
        // as acceptance.
        if (check.size.too_large()) {
            reason = size_text(check.size);
        } else if (check.chip_busy) {
            // What the flash would meet: the same wait, then no chip to name.
            reason = CHIP_NEVER_FINISHED;
        } else if (check.status != FlashStatus::FLASH_OK) {
            reason = refusal(check.status, check.match, check.rom_failures);
        }
        const std::string verdict =
            reason.empty() ? std::string("would be flashed") : "would not be flashed: " + reason;
        std::fprintf(stderr, "Controller %d: %s, %s: %s\n", static_cast<int>(controller),
                     controller_pci(check.match).c_str(), chip_text(check).c_str(),
                     verdict.c_str());
        JsonValue entry = controller_json(controller, check.match.controller_read,
                                          check.match.controller_pci_id, check.chip_row);
        // The same rule as for an update's entry: ID words only from a chip that was asked, was
        // not busy and is in no catalogue row.
        if (check.identified && !check.chip_busy && check.chip_row < 0) {
            entry["id_words"] = id_words_json(check.id_answers);
        }
        entry["verdict"] = reason.empty() ? "would_flash" : "refused";
        entry["status"] = json_status(check.status);
        entry["reason"] = text_or_null(reason);
        json_add_controller(std::move(entry));
        // One refused controller makes the whole check fail, but the loop goes on, so each
        // controller still gets its line and its entry.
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
        // Takes in the whole comparison, the size check included; the branches below only choose
        // the words for it.
        const RomComparison rom = compare_controller(controller, image_path, keeping_sink);
        JsonValue entry = controller_json(controller, rom.match.controller_read,
                                          rom.match.controller_pci_id, rom.chip_row);
        entry["result"] = comparison_result(rom);
        entry["status"] = json_status(rom.status);
        std::string reason;
        // The branches follow the order of comparison_result(), so the printed line and "result"
        // cannot part: equal, too large, a differing byte, not compared.
        if (rom.status == FlashStatus::FLASH_OK) {
            std::fprintf(stderr, "Controller %d: equal to the image\n",
                         static_cast<int>(controller));
        } else if (rom.size.too_large()) {
            reason = size_text(rom.size);
            std::fprintf(stderr, "Controller %d: differs: %s\n", static_cast<int>(controller),
                         reason.c_str());
        } else if (rom.status == FlashStatus::FLASH_ERR_VERIFY) {
            reason = difference_text(rom);
            std::fprintf(stderr, "Controller %d: %s\n", static_cast<int>(controller),
                         reason.c_str());
        } else {
            // Here the failure count is passed on, as kept_texts still holds this comparison's
            // messages: the line can end with the driver's own words in brackets.
            reason = refusal(rom.status, rom.match, rom.rom_failures);
            std::fprintf(stderr, "Controller %d: not compared: %s\n", static_cast<int>(controller),
                         reason.c_str());
        }
        if (rom.status != FlashStatus::FLASH_OK) {
            result = -1;
        }
        // Still empty for an equal ROM, which makes it null in the document.
        entry["reason"] = text_or_null(reason);
        entry["first_difference"] = difference_json(rom);
        json_add_controller(std::move(entry));
    }
    return result;
}

// Turns the engine's status into the 0 or -1 a mode returns; the reason is already in the document
// by then.
int run_backup_only(const char* backup_path) {
    return back_up_for_run(backup_path) == FlashStatus::FLASH_OK ? 0 : -1;
}

int list_chips() {
    std::FILE* const out = human_output();
    JsonValue chips = JsonValue::array();
    for (const FlashChipEntry& chip : flash_chip_catalogue) {
        std::fprintf(out, "0x%04X %s %s %s\n", static_cast<unsigned>(chip.id), chip.name,
                     protocol_name(chip.protocol), method_name(chip.method));
        JsonValue sectors = JsonValue::array();
        // The catalogue gives sector sizes only, so the offsets are summed up: sizes of 16, 8 and
        // 8 KiB start at 0, 16384 and 24576.
        std::uint32_t offset = 0;
        for (const std::uint16_t kib : chip.sectors_kib) {
            // Widened before multiplying so that the product is computed in 32 bits, as the
            // running offset is.
            sectors.push_back({{"offset", offset}, {"size", std::uint32_t{kib} * 1024U}});
            offset += std::uint32_t{kib} * 1024U;
        }
        chips.push_back({{"id", json_hex16(chip.id)},
                         {"name", chip.name},
                         {"protocol", protocol_name(chip.protocol)},
                         {"method", method_name(chip.method)},
                         {"size", chip.size},
                         {"sectors", std::move(sectors)}});
    }
    // Handed over once, complete: a signal during the loop finds no "chips" member rather than
    // part of the list.
    json_set_chips(std::move(chips));
    return std::fflush(out) == 0 ? 0 : -1;
}
