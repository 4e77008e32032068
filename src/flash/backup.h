// Saving a controller's current ROM to a file before it is overwritten.
#pragma once

#include <cstdint>

#include "report/flash_status.h"

inline constexpr std::uint32_t BACKUP_CHUNK_SIZE = 512;

FlashStatus backup_controller_bios(std::int32_t controller, const char* backup_path);
