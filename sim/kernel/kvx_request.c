// SPDX-License-Identifier: GPL-2.0
/*
 * Request records written to the driver's node: decoded and checked by the
 * decoder the simulator's driver uses too (sim/request/), then performed on
 * the modelled controllers. The record is seven machine words of the
 * writing process: 28 bytes from a 32-bit process on this 64-bit kernel, 56
 * bytes from a 64-bit one. Its buffer fields are addresses in that process.
 */
#include <linux/compat.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/moduleparam.h>
#include <linux/sched/signal.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "kvx_answer.h"
#include "kvx_decode.h"
#include "kvx_driver.h"

struct kvx_driver kvx_driver;

static long fail_read = -1;
module_param(fail_read, long, 0444);
MODULE_PARM_DESC(fail_read,
		 "ROM address whose reads by the tool fail with EIO on every controller (-1: none, the default)");

static int copy_in(void *context, void *to, u64 address, size_t length)
{
	return copy_from_user(to, u64_to_user_ptr(address), length) ? -EFAULT : 0;
}

static u32 window_size(void *context, int index)
{
	return kvx_driver.controllers[index].chip.model->size;
}

static u32 pci_id(void *context, int index)
{
	return kvx_driver.pci_id;
}

static u64 elapsed_ns(void *context)
{
	return ktime_get_ns() - kvx_driver.started_ns;
}

static int put_output(const struct kvx_request *r, const void *bytes, size_t length)
{
	return copy_to_user(u64_to_user_ptr(r->out_buffer), bytes, length) ? -EFAULT : 0;
}

static int perform_rom_io(const struct kvx_request *r)
{
	struct kvx_chip *chip = &kvx_driver.controllers[r->controller].chip;
	u32 i;

	/* Every byte is one bus cycle, at the time it reaches the chip. */
	if (r->direction == KVX_ROM_IO_WRITE) {
		for (i = 0; i < r->length; ++i)
			kvx_chip_write(chip, r->address + i, r->data[i], ktime_get_ns());
		return 0;
	}
	for (i = 0; i < r->length; ++i)
		kvx_driver.scratch[i] = kvx_chip_read(chip, r->address + i, ktime_get_ns());
	return put_output(r, kvx_driver.scratch, r->length);
}

static int perform(const struct kvx_request *r, const struct kvx_request_host *host)
{
	u8 answer[KVX_CONTROLLER_INFO_SIZE];

	if (r->code == KVX_ROM_IO)
		return perform_rom_io(r);
	return put_output(r, answer, kvx_answer(r, host, answer));
}

/* The request faults the parameters ask for, on a request that decoded cleanly. */
static int injected(const struct kvx_request *r)
{
	if (fail_read >= 0 && kvx_request_reads(r, (u64)fail_read))
		return -EIO;
	return 0;
}

/* Whether the request just counted is the one the armed stop waits for; it then disarms. */
static bool kill_due(void)
{
	struct kvx_kill *k = &kvx_driver.kill;

	if (!k->counter)
		return false;
	k->seen = *k->counter - k->start;
	if (k->seen < k->at)
		return false;
	k->counter = NULL;
	k->killed = task_tgid_vnr(current);
	return true;
}

ssize_t kvx_handle_request(const char __user *record, size_t length)
{
	const struct kvx_request_host host = {
		.copy_in = copy_in,
		.controller_count = kvx_driver.controller_count,
		.window_size = window_size,
		.pci_id = pci_id,
		.elapsed_ns = elapsed_ns,
		.version = kvx_driver.version,
		.reported_count = kvx_driver.controller_count,
		.scratch = kvx_driver.scratch,
	};
	/* The caller's words: a 32-bit process's on this kernel, or its own. */
	const unsigned int word_size = in_compat_syscall() ? 4 : sizeof(long);
	struct kvx_request r;
	bool due;
	int err;

	mutex_lock(&kvx_driver.lock);
	err = kvx_decode_request(&r, &host, (u64)(__force unsigned long)record, length, word_size,
				 NULL, 0);
	if (!err)
		err = injected(&r);
	if (!err)
		err = perform(&r, &host);
	kvx_count_request(&kvx_driver.counters, &r, err, &host);
	due = kill_due();
	mutex_unlock(&kvx_driver.lock);
	/*
	 * A stop at an exact request: this one has reached the chip, and the
	 * signal is taken on the way back to user space, before any other.
	 */
	if (due)
		send_sig(SIGKILL, current, 1);
	return err ? err : (ssize_t)length;
}
