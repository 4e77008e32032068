#include "driver/rom_access.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "driver/request_channel.h"
#include "report/report.h"

namespace {

// Largest write whose input (header, data, spare bytes) still has a 32-bit size.
constexpr std::size_t MAX_WRITE_LENGTH =
    std::numeric_limits<std::uint32_t>::max() - sizeof(RomIoHeader) - 4;

RomIoHeader rom_io_header(std::int32_t controller, std::uint32_t address, std::uint32_t direction,
                          std::uint32_t length) {
    return RomIoHeader{
        .controller = static_cast<std::uint32_t>(controller),
        .address = address,
        .direction = direction,
        .length = length,
    };
}

// Builds the write input: header, data, then zeroed spare bytes. Null when
// it cannot be allocated.
std::unique_ptr<std::uint8_t[]> write_input(const RomIoHeader& header,
                                            std::span<const std::uint8_t> data,
                                            std::uint32_t input_size) {
    std::unique_ptr<std::uint8_t[]> input(new (std::nothrow) std::uint8_t[input_size]());
    if (input) {
        std::memcpy(input.get(), &header, sizeof header);
        if (!data.empty()) {
            std::memcpy(input.get() + sizeof header, data.data(), data.size());
        }
    }
    return input;
}

std::uint32_t failed_requests = 0;

}  // namespace

std::uint32_t rom_failed_requests() {
    return failed_requests;
}

FlashStatus rom_read(std::int32_t controller, std::uint32_t address,
                     std::span<std::uint8_t> buffer) {
    // Zeros first, so a failed read hands back zeros rather than stale bytes.
    std::ranges::fill(buffer, std::uint8_t{0});
    const auto length = static_cast<std::uint32_t>(buffer.size());
    const RomIoHeader header = rom_io_header(controller, address, ROM_IO_READ, length);
    if (send_driver_request(DriverCode::DRV_ROM_IO, &header, sizeof header, buffer.data(),
                            length) != 0) {
        ++failed_requests;
        // The blank before the line end is kept, here and for writes:
        // administrators' scripts match the text as it is.
        report(ReportKind::REPORT_TEXT, 0, "Read EPROM %d byte(s) at 0x%x ERROR! \n",
               static_cast<int>(length), address);
        return FlashStatus::FLASH_ERR_ROM_READ;
    }
    return FlashStatus::FLASH_OK;
}

FlashStatus rom_write(std::int32_t controller, std::uint32_t address,
                      std::span<const std::uint8_t> data) {
    // An input that cannot be built is a write that did not happen, and is
    // reported as one rather than passed over.
    std::unique_ptr<std::uint8_t[]> input;
    const auto length = static_cast<std::uint32_t>(data.size());
    const std::uint32_t input_size = rom_write_input_size(length);
    if (data.size() <= MAX_WRITE_LENGTH) {
        input =
            write_input(rom_io_header(controller, address, ROM_IO_WRITE, length), data, input_size);
    }
    if (!input ||
        send_driver_request(DriverCode::DRV_ROM_IO, input.get(), input_size, nullptr, 0) != 0) {
        ++failed_requests;
        report(ReportKind::REPORT_TEXT, 0, "Write EPROM %d byte(s) at 0x%x ERROR! \n",
               static_cast<int>(length), address);
        return FlashStatus::FLASH_ERR_PROGRAM;
    }
    return FlashStatus::FLASH_OK;
}

std::uint8_t rom_read_byte(std::int32_t controller, std::uint32_t address) {
    std::uint8_t value = 0;
    rom_read(controller, address, std::span(&value, 1));
    return value;
}

std::uint16_t rom_read_word(std::int32_t controller, std::uint32_t address) {
    std::uint8_t bytes[2] = {0, 0};
    rom_read(controller, address, bytes);
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

FlashStatus rom_write_byte(std::int32_t controller, std::uint32_t address, std::uint8_t value) {
    return rom_write(controller, address, std::span(&value, 1));
}

bool rom_write_block(std::int32_t controller, std::uint32_t address,
                     std::span<const std::uint8_t> data) {
    // Failures are not looked at here: they surface in the chip's status
    // polling or in verification.
    for (std::size_t i = 0; i < data.size(); ++i) {
        rom_write_byte(controller, address + static_cast<std::uint32_t>(i), data[i]);
    }
    return true;
}

bool rom_compare_block(std::int32_t controller, std::uint32_t address,
                       std::span<const std::uint8_t> data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (rom_read_byte(controller, address + static_cast<std::uint32_t>(i)) != data[i]) {
            return false;
        }
    }
    return true;
}
