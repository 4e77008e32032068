#include "flash/update_state.h"

namespace {

// No descriptor is open at rest: -1 rather than 0, which is standard input
// and would be closed by any cleanup that trusted the field.
constexpr UpdateState IDLE_STATE{
    .controller = 0,
    .image_file = -1,
    .image = nullptr,
    .image_size = 0,
    .sink = nullptr,
    .status = FlashStatus::FLASH_OK,
    .failed_offset = 0,
};

}  // namespace

UpdateState update_state = IDLE_STATE;
std::uint32_t default_image_size = INITIAL_IMAGE_SIZE;

void reset_update_state() {
    update_state = IDLE_STATE;
}
