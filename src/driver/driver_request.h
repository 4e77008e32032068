// The wire format spoken to the controller's kernel driver, under the C++
// names the tool uses. The values are driver_wire.h's, which the simulated
// drivers under sim/ decode with: they must decode exactly what the tool
// writes.
#pragma once

#include "driver/driver_wire.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uintptr_t DRIVER_REQUEST_MAGIC = KVX_REQUEST_MAGIC;

// Control codes understood by the driver.
enum class DriverCode : std::uint32_t {
    DRV_GET_VERSION = KVX_GET_VERSION,
    DRV_GET_CONTROLLER_COUNT = KVX_GET_CONTROLLER_COUNT,
    DRV_GET_CONTROLLER_INFO = KVX_GET_CONTROLLER_INFO,
    DRV_ROM_IO = KVX_ROM_IO,
    DRV_GET_PCI_ID = KVX_GET_PCI_ID,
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

static_assert(sizeof(DriverRequest) == KVX_RECORD_WORDS * sizeof(void*),
              "the driver expects exactly seven machine words");
static_assert(offsetof(DriverRequest, magic) == KVX_RECORD_MAGIC * sizeof(void*) &&
                  offsetof(DriverRequest, code) == KVX_RECORD_CODE * sizeof(void*) &&
                  offsetof(DriverRequest, in_buffer) == KVX_RECORD_IN_BUFFER * sizeof(void*) &&
                  offsetof(DriverRequest, in_size) == KVX_RECORD_IN_SIZE * sizeof(void*) &&
                  offsetof(DriverRequest, out_buffer) == KVX_RECORD_OUT_BUFFER * sizeof(void*) &&
                  offsetof(DriverRequest, out_size) == KVX_RECORD_OUT_SIZE * sizeof(void*) &&
                  offsetof(DriverRequest, bytes_returned) ==
                      KVX_RECORD_BYTES_RETURNED * sizeof(void*),
              "the record's words are in the driver's order");

// Leading part of every DRV_ROM_IO input; for a write the data follows.
struct RomIoHeader {
    std::uint32_t controller;
    std::uint32_t address;
    std::uint32_t direction;  // ROM_IO_READ or ROM_IO_WRITE
    std::uint32_t length;
};

static_assert(sizeof(RomIoHeader) == KVX_ROM_IO_HEADER_SIZE && sizeof(RomIoHeader) == 16,
              "RomIoHeader is four 32-bit words");
static_assert(sizeof(kvx_rom_io_header) == sizeof(RomIoHeader) &&
                  offsetof(RomIoHeader, controller) == offsetof(kvx_rom_io_header, controller) &&
                  offsetof(RomIoHeader, address) == offsetof(kvx_rom_io_header, address) &&
                  offsetof(RomIoHeader, direction) == offsetof(kvx_rom_io_header, direction) &&
                  offsetof(RomIoHeader, length) == offsetof(kvx_rom_io_header, length),
              "RomIoHeader is the driver's header");

inline constexpr std::uint32_t ROM_IO_READ = KVX_ROM_IO_READ;
inline constexpr std::uint32_t ROM_IO_WRITE = KVX_ROM_IO_WRITE;

// Size of the 32-bit controller description returned by DRV_GET_CONTROLLER_INFO.
inline constexpr std::uint32_t CONTROLLER_INFO_SIZE = KVX_CONTROLLER_INFO_SIZE;

// A write carries the header, the data and one to four spare bytes.
constexpr std::uint32_t rom_write_input_size(std::uint32_t length) {
    return KVX_ROM_WRITE_INPUT_SIZE(length);
}
