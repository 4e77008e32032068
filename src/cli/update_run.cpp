// The run after the driver check: an optional backup of controller 0, taken
// before anything is written, then the same image to every controller in
// the driver's order, stopping at the first one that fails so that no
// further controller is put at risk.
#include "cli/update_run.h"

#include <cstdio>

#include "cli/console_sink.h"
#include "flash/backup.h"
#include "flash/image_flash.h"

int run_update(const char* backup_path, const char* image_path, std::int32_t controller_count) {
    // The backup prints its own failure message (none for a rejected
    // controller index), so nothing is added here.
    if (backup_path != nullptr && backup_controller_bios(0, backup_path) != FlashStatus::FLASH_OK) {
        return -1;
    }
    for (std::int32_t controller = 0; controller < controller_count; ++controller) {
        progress_mark = 0;
        if (flash_controller_bios(controller, image_path, console_report_sink) !=
            FlashStatus::FLASH_OK) {
            std::fputs("failed to flash BIOS\n", stderr);
            return -1;
        }
    }
    return 0;
}
