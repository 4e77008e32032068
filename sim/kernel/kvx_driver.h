/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The simulated controller driver as a kernel module: what the request
 * handler and the module's set-up share.
 */
#ifndef KVX_DRIVER_H
#define KVX_DRIVER_H

#include <linux/mutex.h>
#include <linux/types.h>

#include "kvx_answer.h" /* struct kvx_counters, the simulator's summary lines */
#include "kvx_chip.h"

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
