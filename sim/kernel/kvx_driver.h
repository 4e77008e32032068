/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The simulated controller driver as a kernel module: what the request
 * handler and the module's set-up share.
 */
#ifndef KVX_DRIVER_H
#define KVX_DRIVER_H

#include <linux/mutex.h>
#include <linux/types.h>

#include "kvx_chip.h"

/* What the requests did since the module was loaded (the simulator's summary lines). */
struct kvx_counters {
	u64 requests; /* writes on a node, malformed ones included */
	u64 version;
	u64 count;
	u64 info;
	u64 pci_id;
	u64 rom_reads;
	u64 rom_writes;
	u64 rom_bytes_read;
	u64 rom_bytes_written;
	u64 failed;
	u64 reads_since_write;
	u64 last_write_ns;
};

/*
 * A stop armed through /proc/kvxsim/kill_at: the process whose request
 * takes `counter` to `start + at` is sent SIGKILL once it is handled.
 */
struct kvx_kill {
	const char *name; /* the counter's name in /proc/kvxsim/counters */
	const u64 *counter; /* NULL: disarmed */
	u64 start;
	u64 at;
	u64 seen; /* counted since armed; kept when it fires */
	pid_t killed; /* the last process it killed, 0 for none */
};

struct kvx_controller {
	struct kvx_chip chip; /* its array is the controller's ROM */
};

struct kvx_driver {
	/* One request at a time, as the controller's bus takes them; ROM file access too. */
	struct mutex lock;
	u32 version;
	u32 pci_id;
	int controller_count;
	struct kvx_controller *controllers;
	u8 *scratch; /* a whole ROM window: data of the request being handled */
	u64 started_ns;
	struct kvx_counters counters;
	struct kvx_kill kill;
};

extern struct kvx_driver kvx_driver;

/*
 * One write() of a request record on a node: the record's length when the
 * request was performed, -EINVAL for a malformed record, -EFAULT when the
 * caller's memory cannot be read or written.
 */
ssize_t kvx_handle_request(const char __user *record, size_t length);

#endif /* KVX_DRIVER_H */
