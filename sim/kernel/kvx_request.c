// SPDX-License-Identifier: GPL-2.0
/*
 * Request records written to the driver's node: decoded and checked exactly
 * as the simulator's driver does (sim/machine/sim_driver.cpp), then performed on the
 * modelled controllers. The record is seven machine words of the writing
 * process: 28 bytes from a 32-bit process on this 64-bit kernel, 56 bytes
 * from a 64-bit one. Its buffer fields are addresses in that process.
 */
#include <linux/compat.h>
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/sched/signal.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "kvx_driver.h"

#define KVX_REQUEST_MAGIC 0x1A2B3C4Du
#define KVX_GET_VERSION 0xFF00u
#define KVX_GET_CONTROLLER_COUNT 0xFF01u
#define KVX_GET_CONTROLLER_INFO 0xFF02u
#define KVX_ROM_IO 0xFF66u
#define KVX_GET_PCI_ID 0xFF67u

#define KVX_ROM_IO_READ 0u
#define KVX_ROM_IO_WRITE 1u
#define KVX_CONTROLLER_INFO_SIZE 76u
#define KVX_RECORD_WORDS 7

/* The record widened to 64 bits, whatever the caller's word size. */
struct kvx_record {
	u64 magic;
	u64 code;
	u64 in_buffer;
	u64 in_size;
	u64 out_buffer;
	u64 out_size;
	/* The seventh word, bytes_returned, is never written: the tool passes null. */
};

/* Leading part of every ROM_IO input; a write's data follows it. */
struct kvx_rom_io_header {
	u32 controller;
	u32 address;
	u32 direction;
	u32 length;
};

/* Everything known about one request, for its counters. */
struct kvx_outcome {
	struct kvx_record record;
	bool has_code;
	u32 code;
	int controller;
	struct kvx_rom_io_header rom;
};

struct kvx_driver kvx_driver;

static int read_record(const char __user *buffer, size_t length, struct kvx_record *r)
{
	u64 words[KVX_RECORD_WORDS];
	int i;

	if (in_compat_syscall()) {
		u32 narrow[KVX_RECORD_WORDS];

		if (length != sizeof(narrow))
			return -EINVAL;
		if (copy_from_user(narrow, buffer, sizeof(narrow)))
			return -EFAULT;
		for (i = 0; i < KVX_RECORD_WORDS; ++i)
			words[i] = narrow[i];
	} else {
		unsigned long native[KVX_RECORD_WORDS];

		if (length != sizeof(native))
			return -EINVAL;
		if (copy_from_user(native, buffer, sizeof(native)))
			return -EFAULT;
		for (i = 0; i < KVX_RECORD_WORDS; ++i)
			words[i] = native[i];
	}
	r->magic = words[0];
	r->code = words[1];
	r->in_buffer = words[2];
	r->in_size = words[3];
	r->out_buffer = words[4];
	r->out_size = words[5];
	return 0;
}

/* Fixed layouts: exact sizes, and a null buffer exactly where a size is 0. */
static int check_layout(const struct kvx_record *r, u64 in_size, u64 out_size)
{
	if (r->in_size != in_size || (in_size == 0) != (r->in_buffer == 0))
		return -EINVAL;
	if (r->out_size != out_size || (out_size == 0) != (r->out_buffer == 0))
		return -EINVAL;
	return 0;
}

static int set_controller(struct kvx_outcome *o, s32 index)
{
	o->controller = index;
	if (index < 0 || index >= kvx_driver.controller_count)
		return -EINVAL;
	return 0;
}

/* The controller of a request whose input is the index alone. */
static int controller_index(struct kvx_outcome *o)
{
	s32 index;

	if (copy_from_user(&index, u64_to_user_ptr(o->record.in_buffer), sizeof(index)))
		return -EFAULT;
	return set_controller(o, index);
}

/* A write carries the header, the data and one to four spare bytes. */
static u64 rom_write_input_size(u32 length)
{
	return 4 * ((u64)length / 4 + 5);
}

static int decode_rom_io(struct kvx_outcome *o)
{
	const struct kvx_record *r = &o->record;
	struct kvx_rom_io_header *h = &o->rom;
	u64 window;
	int err;

	if (r->in_buffer == 0 || r->in_size < sizeof(*h))
		return -EINVAL;
	if (copy_from_user(h, u64_to_user_ptr(r->in_buffer), sizeof(*h)))
		return -EFAULT;
	/* From the header just copied: the caller's memory is read once. */
	err = set_controller(o, (s32)h->controller);
	if (err)
		return err;
	/* The window check comes first: it also bounds the length used to size the input. */
	window = kvx_driver.controllers[o->controller].chip.model->size;
	if (h->length == 0 || (u64)h->address + h->length > window)
		return -EINVAL;
	if (h->direction == KVX_ROM_IO_WRITE) {
		err = check_layout(r, rom_write_input_size(h->length), 0);
		if (err)
			return err;
		if (copy_from_user(kvx_driver.scratch,
				   u64_to_user_ptr(r->in_buffer + sizeof(*h)), h->length))
			return -EFAULT;
		return 0;
	}
	if (h->direction == KVX_ROM_IO_READ)
		return check_layout(r, sizeof(*h), h->length);
	return -EINVAL;
}

static int decode(const char __user *buffer, size_t length, struct kvx_outcome *o)
{
	const struct kvx_record *r = &o->record;
	int err = read_record(buffer, length, &o->record);

	if (err)
		return err;
	if (r->magic != KVX_REQUEST_MAGIC)
		return -EINVAL;
	o->code = (u32)r->code;
	o->has_code = true;
	if (r->code > 0xFFFFFFFFu)
		return -EINVAL;
	switch (o->code) {
	case KVX_GET_VERSION:
	case KVX_GET_CONTROLLER_COUNT:
		return check_layout(r, 0, 4);
	case KVX_GET_CONTROLLER_INFO:
		err = check_layout(r, 4, KVX_CONTROLLER_INFO_SIZE);
		return err ? err : controller_index(o);
	case KVX_GET_PCI_ID:
		err = check_layout(r, 4, 4);
		return err ? err : controller_index(o);
	case KVX_ROM_IO:
		return decode_rom_io(o);
	default:
		return -EINVAL;
	}
}

static int put_output(const struct kvx_outcome *o, const void *bytes, size_t length)
{
	return copy_to_user(u64_to_user_ptr(o->record.out_buffer), bytes, length) ? -EFAULT : 0;
}

static int perform_rom_io(const struct kvx_outcome *o)
{
	struct kvx_chip *chip = &kvx_driver.controllers[o->controller].chip;
	const struct kvx_rom_io_header *h = &o->rom;
	u32 i;

	/* Every byte is one bus cycle, at the time it reaches the chip. */
	if (h->direction == KVX_ROM_IO_WRITE) {
		for (i = 0; i < h->length; ++i)
			kvx_chip_write(chip, h->address + i, kvx_driver.scratch[i], ktime_get_ns());
		return 0;
	}
	for (i = 0; i < h->length; ++i)
		kvx_driver.scratch[i] = kvx_chip_read(chip, h->address + i, ktime_get_ns());
	return put_output(o, kvx_driver.scratch, h->length);
}

static int perform(const struct kvx_outcome *o)
{
	switch (o->code) {
	case KVX_GET_VERSION:
		return put_output(o, &kvx_driver.version, 4);
	case KVX_GET_CONTROLLER_COUNT: {
		const s32 count = kvx_driver.controller_count;

		return put_output(o, &count, 4);
	}
	case KVX_GET_CONTROLLER_INFO: {
		/* A plausible description: index, PCI identity, ROM window size and a model string. */
		u8 info[KVX_CONTROLLER_INFO_SIZE] = { 0 };
		const u32 words[3] = { (u32)o->controller, kvx_driver.pci_id,
				       kvx_driver.controllers[o->controller].chip.model->size };

		memcpy(info, words, sizeof(words));
		snprintf((char *)info + sizeof(words), sizeof(info) - sizeof(words),
			 "KVX simulated controller %d", o->controller);
		return put_output(o, info, sizeof(info));
	}
	case KVX_GET_PCI_ID:
		return put_output(o, &kvx_driver.pci_id, 4);
	default:
		return perform_rom_io(o);
	}
}

static void count(const struct kvx_outcome *o, int err)
{
	struct kvx_counters *c = &kvx_driver.counters;

	++c->requests;
	if (err)
		++c->failed;
	if (!o->has_code)
		return;
	switch (o->code) {
	case KVX_GET_VERSION:
		++c->version;
		break;
	case KVX_GET_CONTROLLER_COUNT:
		++c->count;
		break;
	case KVX_GET_CONTROLLER_INFO:
		++c->info;
		break;
	case KVX_GET_PCI_ID:
		++c->pci_id;
		break;
	case KVX_ROM_IO:
		if (o->rom.direction == KVX_ROM_IO_WRITE) {
			++c->rom_writes;
			c->rom_bytes_written += err ? 0 : o->rom.length;
			c->reads_since_write = 0;
			c->last_write_ns = ktime_get_ns() - kvx_driver.started_ns;
		} else if (o->rom.direction == KVX_ROM_IO_READ) {
			++c->rom_reads;
			c->rom_bytes_read += err ? 0 : o->rom.length;
			++c->reads_since_write;
		}
		break;
	}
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
	struct kvx_outcome o = { .controller = -1 };
	bool due;
	int err;

	mutex_lock(&kvx_driver.lock);
	err = decode(record, length, &o);
	if (!err)
		err = perform(&o);
	count(&o, err);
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
