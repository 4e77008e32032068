/*
 * What both simulated drivers do with a decoded request besides driving a
 * chip: the answers of the four codes that do not reach the ROM bus, and
 * the request counters (the preload library's summary, the module's
 * /proc/kvxsim/counters).
 */
#ifndef KVX_ANSWER_H
#define KVX_ANSWER_H

#include "kvx_decode.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the requests did since the driver started (the summary's lines). */
struct kvx_counters {
	uint64_t requests; /* writes on a node, malformed ones included */
	uint64_t version; /* requests of each code, answered or failed */
	uint64_t count;
	uint64_t info;
	uint64_t pci_id;
	uint64_t rom_reads;
	uint64_t rom_writes;
	uint64_t rom_bytes_read;
	uint64_t rom_bytes_written;
	uint64_t failed; /* answered EIO or EINVAL */
	uint64_t reads_since_write; /* ROM reads after the last ROM write */
	uint64_t last_write_ns; /* when the last ROM write was handled */
};

/*
 * The output of a request decoded without error that does not go to a
 * chip, in `out` (room for KVX_CONTROLLER_INFO_SIZE bytes): returns its
 * length, 0 for KVX_ROM_IO.
 */
size_t kvx_answer(const struct kvx_request *request, const struct kvx_request_host *host,
		  uint8_t *out);

/* Counts a request handled with `err` (0: performed; else why it failed). */
void kvx_count_request(struct kvx_counters *counters, const struct kvx_request *request,
		       int err, const struct kvx_request_host *host);

#ifdef __cplusplus
}
#endif

#endif /* KVX_ANSWER_H */
