#include "support/option_rom_images.h"

#include <algorithm>
#include <iterator>

#include "support/sim_fixture.h"

namespace kvxtest {

void fix_checksum(std::vector<std::uint8_t>& image, std::size_t from) {
    const std::size_t length = image[from + 2] * 512U;
    std::uint8_t sum = 0;
    for (std::size_t i = from; i < from + length; ++i) {
        sum = static_cast<std::uint8_t>(sum + image[i]);
    }
    image[from + length - 1] = static_cast<std::uint8_t>(image[from + length - 1] - sum);
}

std::vector<std::uint8_t> as_flashed(std::vector<std::uint8_t> image) {
    image.resize(std::max<std::size_t>(image.size(), IMAGE_SIZE), 0);
    fix_checksum(image);
    return image;
}

std::vector<std::uint8_t> x86_and_efi_images() {
    std::vector<std::uint8_t> rom = sample_rom(PCI_ID, 0x8000);
    rom[0x20 + 0x15] = 0x00;  // the PCI data structure's indicator: not the last image
    fix_checksum(rom);
    std::vector<std::uint8_t> efi(0x4000, 0x3C);
    efi[0] = 0x55;
    efi[1] = 0xAA;
    efi[2] = 0x20;
    efi[0x18] = 0x1C;
    efi[0x19] = 0x00;
    const std::uint8_t pcir[0x18] = {'P',  'C',  'I',  'R',  0x0F, 0x1D, 0x21, 0x4A,
                                     0,    0,    0x18, 0,    0,    0,    0,    0,
                                     0x20, 0x00, 0x02, 0x01, 0x03, 0x80, 0,    0};
    std::copy(std::begin(pcir), std::end(pcir), efi.begin() + 0x1C);
    rom.insert(rom.end(), efi.begin(), efi.end());
    return rom;
}

}  // namespace kvxtest
