/*
 * The wire format spoken to the controller's kernel driver, in plain C: the
 * tool (driver_request.h gives it C++ names), the simulator's request
 * decoder (sim/request/) and the simulated kernel module all take their
 * values from here, so that none of them can drift from what the tool
 * writes.
 */
#ifndef KVX_DRIVER_WIRE_H
#define KVX_DRIVER_WIRE_H

#if defined(__KERNEL__)
#include <linux/types.h>
#elif defined(__cplusplus)
#include <cstdint>
#else
#include <stdint.h>
#endif

#define KVX_REQUEST_MAGIC 0x1A2B3C4Du

/* Control codes understood by the driver. */
#define KVX_GET_VERSION 0xFF00u
#define KVX_GET_CONTROLLER_COUNT 0xFF01u
#define KVX_GET_CONTROLLER_INFO 0xFF02u
#define KVX_ROM_IO 0xFF66u
#define KVX_GET_PCI_ID 0xFF67u

/*
 * The request record: seven machine words of the writing process, in this
 * order (28 bytes from a 32-bit process, 56 from a 64-bit one). The buffer
 * words are addresses in that process, which the driver reads and writes
 * while it handles the write() of the record.
 */
#define KVX_RECORD_MAGIC 0
#define KVX_RECORD_CODE 1
#define KVX_RECORD_IN_BUFFER 2
#define KVX_RECORD_IN_SIZE 3
#define KVX_RECORD_OUT_BUFFER 4
#define KVX_RECORD_OUT_SIZE 5
#define KVX_RECORD_BYTES_RETURNED 6 /* always null from the tool */
#define KVX_RECORD_WORDS 7

/* Leading part of every ROM_IO input; for a write the data follows. */
struct kvx_rom_io_header {
    uint32_t controller;
    uint32_t address;
    uint32_t direction; /* KVX_ROM_IO_READ or KVX_ROM_IO_WRITE */
    uint32_t length;
};

#define KVX_ROM_IO_HEADER_SIZE 16u
#define KVX_ROM_IO_READ 0u
#define KVX_ROM_IO_WRITE 1u

/*
 * A write's input: the header, the data and one to four spare bytes. In the
 * type of `length`: widen it first where it is not bounded.
 */
#define KVX_ROM_WRITE_INPUT_SIZE(length) (4 * ((length) / 4 + 5))

/*
 * The controller description DRV_GET_CONTROLLER_INFO returns: its index,
 * PCI identity and ROM window size as 32-bit words, then a model string.
 */
#define KVX_CONTROLLER_INFO_SIZE 76u
#define KVX_CONTROLLER_INFO_WORDS 3

#endif /* KVX_DRIVER_WIRE_H */
