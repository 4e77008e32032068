// The engine's entry for writing a BIOS image file to one controller.
#pragma once

#include <cstdint>

#include "flash/flash_status.h"
#include "flash/report.h"

FlashStatus flash_controller_bios(std::int32_t controller, const char* image_path, ReportSink sink);
