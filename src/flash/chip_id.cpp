// Software-ID protocols. Each routine enters the chip's ID mode, reads the
// manufacturer and device bytes in one word and leaves ID mode again, so a
// chip is back in array-read mode whichever protocol it answered.
#include "flash/chip_id.h"

#include <unistd.h>

#include "driver/rom_access.h"
#include "flash/command_addresses.h"

namespace {

// Entering and leaving ID mode takes the chips up to 10 microseconds.
constexpr useconds_t ID_MODE_PAUSE_US = 10;
// The six-cycle chips are given a short pause after leaving ID mode instead.
constexpr int EXIT_PAUSE_ITERATIONS = 1000;

void jedec_command(std::int32_t controller, std::uint8_t command) {
    rom_write_byte(controller, JEDEC_CMD1, 0xAA);
    rom_write_byte(controller, JEDEC_CMD2, 0x55);
    rom_write_byte(controller, JEDEC_CMD1, command);
}

// A pause of a fixed number of empty iterations. Each iteration stores to a
// volatile counter so that the compiler keeps the loop: the chips rely on
// the delay.
void busy_pause() {
    volatile int counter = 0;
    for (int i = 0; i < EXIT_PAUSE_ITERATIONS; ++i) {
        counter = i;
    }
    static_cast<void>(counter);
}

}  // namespace

std::uint16_t read_id_standard(std::int32_t controller) {
    jedec_command(controller, 0x90);
    usleep(ID_MODE_PAUSE_US);
    const std::uint16_t id = rom_read_word(controller, 0);
    jedec_command(controller, 0xF0);
    usleep(ID_MODE_PAUSE_US);
    return id;
}

std::uint16_t read_id_winbond(std::int32_t controller) {
    jedec_command(controller, 0x80);
    jedec_command(controller, 0x60);
    usleep(ID_MODE_PAUSE_US);
    const std::uint16_t id = rom_read_word(controller, 0);
    jedec_command(controller, 0xF0);
    busy_pause();
    return id;
}

std::uint16_t read_id_amd(std::int32_t controller) {
    rom_write_byte(controller, AMD_CMD1, 0xAA);
    rom_write_byte(controller, AMD_CMD2, 0x55);
    rom_write_byte(controller, AMD_CMD1, 0x90);
    const std::uint16_t id = rom_read_word(controller, 0);
    rom_write_byte(controller, AMD_CMD1, 0xF0);
    return id;
}
