// Process-wide state of the flash operation in progress (one thread).
#pragma once

#include <cstdint>

#include "report/flash_status.h"
#include "report/report.h"

struct UpdateState {
    std::int32_t controller;
    int image_file;            // descriptor of the open image, -1 when none
    std::uint8_t* image;       // owned from allocation to the end of the operation
    std::uint32_t image_size;  // multiple of 1024
    ReportSink sink;
    FlashStatus status;
    std::uint32_t failed_offset;
};

extern UpdateState update_state;

// Size of the image buffer and of a backup; raised by a larger image file,
// never lowered during a run.
inline constexpr std::uint32_t INITIAL_IMAGE_SIZE = 0x10000;
extern std::uint32_t default_image_size;

// Every field zero, no sink, no open image file.
void reset_update_state();
