/*
 * The one decoder of the driver's request records, in plain C for both
 * simulated drivers: the preload library's (sim/machine/, the caller's memory
 * is its own) and the kernel module's (sim/kernel/, the caller's memory is
 * user space). The host hands in how to read the caller's memory and what
 * its controllers are; the decoder checks the record as strictly as a
 * careful driver would and says why it refused one.
 */
#ifndef KVX_DECODE_H
#define KVX_DECODE_H

#include "driver/driver_wire.h"

#if defined(__KERNEL__)
#include <linux/types.h>
#elif defined(__cplusplus)
#include <cstddef>
#include <cstdint>
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What a simulated driver is to the decoder and to the answers of its requests. */
struct kvx_request_host {
	void *context; /* handed back to every function below */
	/*
	 * Copies `length` bytes at `address` in the caller's memory to `to`:
	 * 0, or nonzero when that memory cannot be read.
	 */
	int (*copy_in)(void *context, void *to, uint64_t address, size_t length);
	int controller_count; /* controllers that take requests */
	/* The ROM window of controller `index`, 0 <= index < controller_count. */
	uint32_t (*window_size)(void *context, int index);
	/* The PCI identity word of controller `index`. */
	uint32_t (*pci_id)(void *context, int index);
	/* Time since the driver started, on the chips' clock. */
	uint64_t (*elapsed_ns)(void *context);
	uint32_t version; /* answer to KVX_GET_VERSION */
	int32_t reported_count; /* answer to KVX_GET_CONTROLLER_COUNT */
	/* A write's data is copied here: room for the largest window. */
	uint8_t *scratch;
};

/* One request, as far as it was decoded. */
struct kvx_request {
	bool has_code; /* the magic is right: `code` is the record's */
	uint32_t code;
	int controller; /* -1 until the input names one, which may not exist */
	bool rom_io; /* KVX_ROM_IO: the header's fields below once it was read */
	uint32_t address;
	uint32_t direction;
	uint32_t length;
	uint64_t in_buffer; /* addresses and sizes from the record */
	uint64_t in_size;
	uint64_t out_buffer;
	uint64_t out_size;
	const uint8_t *data; /* a ROM write's `length` bytes, in the host's scratch */
};

/*
 * Decodes the record of `length` bytes at `record` in the caller's memory,
 * made of words of `word_size` bytes (4 or 8: the caller's). Returns 0 for
 * a request that may be performed, -EINVAL for a malformed one, -EFAULT
 * when the caller's memory cannot be read. Either way `request` holds what
 * was decoded, and when refused, `reason` (unless NULL) why, in words.
 */
int kvx_decode_request(struct kvx_request *request, const struct kvx_request_host *host,
		       uint64_t record, size_t length, unsigned int word_size, char *reason,
		       size_t reason_size);

/* Whether a decoded request is a ROM read whose range covers `address`. */
bool kvx_request_reads(const struct kvx_request *request, uint64_t address);

#ifdef __cplusplus
}
#endif

#endif /* KVX_DECODE_H */
