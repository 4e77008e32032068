// Backup of controller 0 (when asked), then the image to every controller.
#pragma once

#include <cstdint>

// Returns the tool's exit status: 0, or -1 at the first failure.
int run_update(const char* backup_path, const char* image_path, std::int32_t controller_count);
