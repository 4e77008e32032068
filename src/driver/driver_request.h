// The wire format spoken to the controller's kernel driver. Shared with the
// simulated driver under sim/, which must decode exactly what the tool writes.
#pragma once

#include <cstdint>

inline constexpr std::uintptr_t DRIVER_REQUEST_MAGIC = 0x1A2B3C4D;

// Control codes understood by the driver.
enum class DriverCode : std::uint32_t {
    DRV_GET_VERSION = 0xFF00,
    DRV_GET_CONTROLLER_COUNT = 0xFF01,
    DRV_GET_CONTROLLER_INFO = 0xFF02,
    DRV_ROM_IO = 0xFF66,
    DRV_GET_PCI_ID = 0xFF67,
};

// Seven native machine words: the driver reads the buffers through these
// addresses in the caller's memory while it handles the write of the record,
// so every field is pointer-sized (28 bytes on i386, 56 on x86_64).
struct DriverRequest {
    std::uintptr_t magic;
    std::uintptr_t code;
    void* in_buffer;
    std::uintptr_t in_size;
    void* out_buffer;
    std::uintptr_t out_size;
    void* bytes_returned;  // always null from this tool
};

static_assert(sizeof(DriverRequest) == 7 * sizeof(void*),
              "the driver expects exactly seven machine words");

// Leading part of every DRV_ROM_IO input; for a write the data follows.
struct RomIoHeader {
    std::uint32_t controller;
    std::uint32_t address;
    std::uint32_t direction;  // ROM_IO_READ or ROM_IO_WRITE
    std::uint32_t length;
};

static_assert(sizeof(RomIoHeader) == 16, "RomIoHeader is four 32-bit words");

inline constexpr std::uint32_t ROM_IO_READ = 0;
inline constexpr std::uint32_t ROM_IO_WRITE = 1;

// Size of the 32-bit controller description returned by DRV_GET_CONTROLLER_INFO.
inline constexpr std::uint32_t CONTROLLER_INFO_SIZE = 76;

// A write carries the header, the data and one to four spare bytes.
constexpr std::uint32_t rom_write_input_size(std::uint32_t length) {
    return 4 * (length / 4 + 5);
}
