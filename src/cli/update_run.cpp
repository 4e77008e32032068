// The run after the driver check: an optional backup of controller 0, taken
// before anything is written, then the same image to every controller in
// the driver's order, stopping at the first one that fails so that no
// further controller is put at risk.
#include "cli/update_run.h"

#include <cstdio>

#include "cli/console_sink.h"
#include "cli/json_output.h"
#include "cli/modes.h"
#include "flash/backup.h"
#include "flash/image_flash.h"
#include "flash/update_state.h"
#include "flash/write_log.h"
#include "flash/write_window.h"

namespace {

// The controllers the run ends before, for the document.
void note_untried(std::int32_t first, std::int32_t controller_count) {
    for (std::int32_t controller = first; controller < controller_count; ++controller) {
        json_add_controller(untried_controller_json(controller));
    }
}

// A signal that would have ended the run while the controller was being
// written was held until its update and verification were complete; it
// ends the run now, before any further controller is touched.
void end_run_if_interrupted(std::int32_t controller, std::int32_t controller_count) {
    const int signal_number = close_write_window();
    if (signal_number != 0) {
        char text[128];
        std::snprintf(text, sizeof text,
                      "Interrupted: controller %d was finished first; no further controller is "
                      "flashed.\n",
                      static_cast<int>(controller));
        std::fputs(text, stderr);
        keep_interruption_words(text);
        log_run_interrupted(controller, signal_number);
        note_untried(controller + 1, controller_count);
        end_by_signal(signal_number);
    }
}

}  // namespace

int run_update(const char* backup_path, const char* image_path, std::int32_t controller_count) {
    // The backup prints its own failure message (none for a rejected
    // controller index), so nothing is added here.
    if (backup_path != nullptr && back_up_for_run(backup_path) != FlashStatus::FLASH_OK) {
        return -1;
    }
    for (std::int32_t controller = 0; controller < controller_count; ++controller) {
        progress_mark = 0;
        const FlashStatus status =
            flash_controller_bios(controller, image_path, console_report_sink);
        log_flash_result(controller, status, update_state.failed_offset);
        json_add_controller(updated_controller_json(controller, status));
        const bool flashed = status == FlashStatus::FLASH_OK;
        if (!flashed) {
            std::fputs("failed to flash BIOS\n", stderr);
        }
        end_run_if_interrupted(controller, controller_count);
        if (!flashed) {
            note_untried(controller + 1, controller_count);
            return -1;
        }
    }
    return 0;
}
