// What kvxflash writes to standard error for the common outcomes, built
// from its messages, for the end-to-end tests' exact comparisons.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kvxtest {

// `text` with every "@" made `path`: tables of expected messages hold "@"
// where the message names a file or directory made by the test. The search
// resumes after the inserted path, which may hold an "@" of its own.
inline std::string with_path(std::string text, std::string_view path) {
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + path.size())) {
        text.replace(at, 1, path);
    }
    return text;
}

// A progress phase: the ruler, then 50 marks over it.
inline const std::string RULER = std::string(50, '=') + "\r";
inline const std::string FULL_BAR = std::string(50, '>') + "\n";

// The line of a page written again, attempts counted from 0. Its parts
// around the number also serve to find such lines in a whole transcript.
inline constexpr std::string_view RETRY_PREFIX = "Update ";
inline constexpr std::string_view RETRY_SUFFIX = " time failed, retry again.\n";

inline std::string console_retry(int attempt) {
    return std::string(RETRY_PREFIX) + std::to_string(attempt) + std::string(RETRY_SUFFIX);
}

// One controller up to the identity check: the image loaded, its vendor line.
inline std::string console_loaded(std::uint32_t image_pci_id) {
    char vendor[64];
    std::snprintf(vendor, sizeof vendor, "Vender ID in BIOS image is %08X\n", image_pci_id);
    return "Loading file...\nBIOS code loaded\n" + std::string(vendor);
}

// One controller up to its chip identified.
inline std::string console_identified(const std::string& chip_name, std::uint16_t chip_id,
                                      std::uint32_t image_pci_id) {
    char id[32];
    std::snprintf(id, sizeof id, "Flash Id: 0x%04X\n", static_cast<unsigned>(chip_id));
    return console_loaded(image_pci_id) + id + "EPROM Vendor: " + chip_name + "\n";
}

// The rest of a flash that passes, after the chip's name: `paged` chips get
// no erase step.
inline std::string console_programmed(bool paged) {
    std::string out = paged ? "Flashing ....\n" : "Erasing....\nFlashing....\n";
    out += "\n" + RULER + FULL_BAR;
    out += "\nVerifing ....\n\n" + RULER + FULL_BAR + "Passed !\n";
    return out;
}

// One controller flashed and verified.
inline std::string console_flashed(const std::string& chip_name, std::uint16_t chip_id, bool paged,
                                   std::uint32_t image_pci_id) {
    return console_identified(chip_name, chip_id, image_pci_id) + console_programmed(paged);
}

// The size refusals, capitalised as the update prints them or in lower case
// as --check and --verify quote them.
inline std::string image_larger_than_chip(std::uint32_t image_size, std::uint32_t chip_size,
                                          bool capital) {
    char text[128];
    std::snprintf(
        text, sizeof text, "%che BIOS image (%u bytes) is larger than the flash chip (%u bytes)",
        capital ? 'T' : 't', static_cast<unsigned>(image_size), static_cast<unsigned>(chip_size));
    return text;
}

inline std::string image_larger_than_any_chip(std::uint64_t file_size, std::uint32_t largest,
                                              bool capital) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "%che BIOS image (%llu bytes) is larger than the largest supported flash chip "
                  "(%u bytes)",
                  capital ? 'T' : 't', static_cast<unsigned long long>(file_size),
                  static_cast<unsigned>(largest));
    return text;
}

}  // namespace kvxtest
