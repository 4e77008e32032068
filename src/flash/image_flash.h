// The engine's entry for writing a BIOS image file to one controller.
#pragma once

#include <cstdint>

#include "report/flash_status.h"
#include "report/report.h"

FlashStatus flash_controller_bios(std::int32_t controller, const char* image_path, ReportSink sink);

// A size that makes the image unfit for any chip.
enum class ImageSizeFault {
    NONE,
    LARGER_THAN_ANY_CHIP,  // file_size > limit, the largest catalogue chip's size
    SHORTER_THAN_HEADER,   // file_size < limit, the ROM length in the image's header
};

// What a flash finds of the image and the controller before it touches the
// chip: the PCI identities it compares, and the size that refused the image.
struct ImageMatch {
    std::uint32_t image_pci_id = 0;  // valid once the controller's was asked for
    bool controller_read = false;    // the driver answered the query
    std::uint32_t controller_pci_id = 0;
    ImageSizeFault size_fault = ImageSizeFault::NONE;
    std::uint64_t file_size = 0;  // valid with a size fault
    std::uint32_t size_limit = 0;
};

// What the last flash_controller_bios found of its image and controller,
// for the run's account of each controller.
extern ImageMatch last_flash_match;

// Works on a controller with the image accepted for it, in the update state.
using ImageWork = void (*)(std::int32_t controller);

// The steps of flash_controller_bios up to and including the identity
// check, with the same requests and messages, then `work` in place of the
// chip update; the status is the first failing step's, or what `work`
// leaves in the update state. `match` tells how far the identities got.
FlashStatus with_controller_image(std::int32_t controller, const char* image_path, ReportSink sink,
                                  ImageMatch& match, ImageWork work);

// The image file alone, loaded and checked as the steps above load it (its
// header, its size against the catalogue and its own length, the PCI
// identity it records, padded and sized as a flash writes it), without a
// request to the driver; then `work` with the image in the update state.
// The status is the failing step's, or what `work` leaves there.
FlashStatus with_image_file(const char* image_path, ReportSink sink, ImageMatch& match,
                            void (*work)());
