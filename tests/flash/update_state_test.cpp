#include "flash/update_state.h"

#include <gtest/gtest.h>

namespace {

void ignore_report(unsigned, int, const char*) {}

TEST(UpdateStateTest, ResetLeavesNoDescriptorImageOrSink) {
    std::uint8_t image[4] = {};
    update_state = UpdateState{
        .controller = 3,
        .image_file = 0,
        .image = image,
        .image_size = 4096,
        .sink = ignore_report,
        .status = FlashStatus::FLASH_ERR_VERIFY,
        .failed_offset = 0x1234,
    };
    reset_update_state();
    EXPECT_EQ(update_state.controller, 0);
    // 0 would be standard input, which a cleanup would then close.
    EXPECT_EQ(update_state.image_file, -1);
    EXPECT_EQ(update_state.image, nullptr);
    EXPECT_EQ(update_state.image_size, 0U);
    EXPECT_EQ(update_state.sink, nullptr);
    EXPECT_EQ(update_state.status, FlashStatus::FLASH_OK);
    EXPECT_EQ(update_state.failed_offset, 0U);
}

TEST(UpdateStateTest, ResetKeepsARaisedImageSize) {
    // A larger image raises the size for the controllers after it and for
    // nothing else to lower it again.
    const std::uint32_t saved = default_image_size;
    default_image_size = 0x20000;
    reset_update_state();
    EXPECT_EQ(default_image_size, 0x20000U);
    default_image_size = saved;
}

}  // namespace
