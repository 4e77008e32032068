// SPDX-License-Identifier: GPL-2.0
/*
 * Request records decoded for both simulated drivers (see kvx_decode.h).
 * The checks run in the order the preload library's trace has always
 * reported them, and the reasons are its words: the tests read them.
 */
#ifdef __KERNEL__
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/string.h>
#else
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#endif

#include "kvx_decode.h"

/* One decoding: the request filled in, its host, where the reason goes. */
struct decoding {
	struct kvx_request *r;
	const struct kvx_request_host *host;
	char *reason; /* NULL: the host does not want it */
	size_t reason_size;
};

/* Fails the decoding with `err`, saying why unless no reason is wanted. */
__attribute__((format(printf, 3, 4))) static int reject(struct decoding *d, int err,
							 const char *format, ...)
{
	if (d->reason) {
		va_list args;

		va_start(args, format);
		vsnprintf(d->reason, d->reason_size, format, args);
		va_end(args);
	}
	return err;
}

/*
 * An address as the C library's %p shows it: "(nil)" for null, otherwise
 * in hexadecimal after 0x. Formatted by hand, so that the kernel (whose %p
 * hides addresses) and every libc say the same.
 */
static const char *pointer_text(char *text, size_t size, uint64_t address)
{
	if (address == 0)
		snprintf(text, size, "(nil)");
	else
		snprintf(text, size, "0x%llx", (unsigned long long)address);
	return text;
}

static int copy_in(struct decoding *d, void *to, uint64_t address, size_t length)
{
	char at[24];

	if (d->host->copy_in(d->host->context, to, address, length) == 0)
		return 0;
	return reject(d, -EFAULT, "cannot read %zu bytes at %s", length,
		      pointer_text(at, sizeof(at), address));
}

/* The record's words, each widened to 64 bits. */
static int read_record(struct decoding *d, uint64_t record, size_t length,
		       unsigned int word_size)
{
	const size_t expected = (size_t)KVX_RECORD_WORDS * word_size;
	uint8_t bytes[KVX_RECORD_WORDS * sizeof(uint64_t)];
	uint64_t words[KVX_RECORD_WORDS];
	struct kvx_request *r = d->r;
	size_t i;
	int err;

	if ((word_size != 4 && word_size != 8) || length != expected)
		return reject(d, -EINVAL, "record is %zu bytes, expected %zu", length, expected);
	err = copy_in(d, bytes, record, expected);
	if (err)
		return err;
	for (i = 0; i < KVX_RECORD_WORDS; ++i) {
		if (word_size == 4) {
			uint32_t narrow;

			memcpy(&narrow, bytes + 4 * i, sizeof(narrow));
			words[i] = narrow;
		} else {
			memcpy(&words[i], bytes + 8 * i, sizeof(words[i]));
		}
	}
	if (words[KVX_RECORD_MAGIC] != KVX_REQUEST_MAGIC)
		return reject(d, -EINVAL, "bad magic 0x%llX",
			      (unsigned long long)words[KVX_RECORD_MAGIC]);
	r->has_code = true;
	r->code = (uint32_t)words[KVX_RECORD_CODE];
	r->in_buffer = words[KVX_RECORD_IN_BUFFER];
	r->in_size = words[KVX_RECORD_IN_SIZE];
	r->out_buffer = words[KVX_RECORD_OUT_BUFFER];
	r->out_size = words[KVX_RECORD_OUT_SIZE];
	/* The seventh word, bytes_returned, is never written: the tool passes null. */
	if (words[KVX_RECORD_CODE] > 0xFFFFFFFFu)
		return reject(d, -EINVAL, "unknown code");
	return 0;
}

/* Fixed layouts: exact sizes, and a null buffer exactly where a size is 0. */
static int check_layout(struct decoding *d, uint64_t in_size, uint64_t out_size)
{
	const struct kvx_request *r = d->r;
	char at[24];

	if (r->in_size != in_size || (in_size == 0) != (r->in_buffer == 0))
		return reject(d, -EINVAL, "input of %llu bytes at %s, expected %llu",
			      (unsigned long long)r->in_size,
			      pointer_text(at, sizeof(at), r->in_buffer),
			      (unsigned long long)in_size);
	if (r->out_size != out_size || (out_size == 0) != (r->out_buffer == 0))
		return reject(d, -EINVAL, "output of %llu bytes at %s, expected %llu",
			      (unsigned long long)r->out_size,
			      pointer_text(at, sizeof(at), r->out_buffer),
			      (unsigned long long)out_size);
	return 0;
}

static int set_controller(struct decoding *d, int32_t index)
{
	d->r->controller = index;
	if (index < 0 || index >= d->host->controller_count)
		return reject(d, -EINVAL, "no controller %d", index);
	return 0;
}

/* A request whose input is a controller's index alone. */
static int decode_controller(struct decoding *d, uint64_t out_size)
{
	int32_t index;
	int err = check_layout(d, 4, out_size);

	if (err)
		return err;
	err = copy_in(d, &index, d->r->in_buffer, sizeof(index));
	return err ? err : set_controller(d, index);
}

static int decode_rom_io(struct decoding *d)
{
	struct kvx_request *r = d->r;
	struct kvx_rom_io_header h;
	uint64_t window;
	int err;

	r->rom_io = true;
	if (r->in_buffer == 0 || r->in_size < KVX_ROM_IO_HEADER_SIZE)
		return reject(d, -EINVAL, "ROM input of %llu bytes",
			      (unsigned long long)r->in_size);
	err = copy_in(d, &h, r->in_buffer, sizeof(h));
	if (err)
		return err;
	r->address = h.address;
	r->direction = h.direction;
	r->length = h.length;
	/* From the header just copied: the caller's memory is read once. */
	err = set_controller(d, (int32_t)h.controller);
	if (err)
		return err;
	/* The window check comes first: it also bounds the length used to size the input. */
	window = d->host->window_size(d->host->context, r->controller);
	if (h.length == 0 || (uint64_t)h.address + h.length > window)
		return reject(d, -EINVAL, "%u bytes at 0x%X outside the %llu-byte window",
			      h.length, h.address, (unsigned long long)window);
	switch (h.direction) {
	case KVX_ROM_IO_WRITE:
		err = check_layout(d, KVX_ROM_WRITE_INPUT_SIZE((uint64_t)h.length), 0);
		if (err)
			return err;
		err = copy_in(d, d->host->scratch, r->in_buffer + sizeof(h), h.length);
		if (err)
			return err;
		r->data = d->host->scratch;
		return 0;
	case KVX_ROM_IO_READ:
		return check_layout(d, sizeof(h), h.length);
	default:
		return reject(d, -EINVAL, "direction %u", h.direction);
	}
}

int kvx_decode_request(struct kvx_request *request, const struct kvx_request_host *host,
		       uint64_t record, size_t length, unsigned int word_size, char *reason,
		       size_t reason_size)
{
	struct decoding d = { request, host, reason, reason_size };
	int err;

	memset(request, 0, sizeof(*request));
	request->controller = -1;
	if (reason && reason_size)
		reason[0] = 0;
	err = read_record(&d, record, length, word_size);
	if (err)
		return err;
	switch (request->code) {
	case KVX_GET_VERSION:
	case KVX_GET_CONTROLLER_COUNT:
		return check_layout(&d, 0, 4);
	case KVX_GET_CONTROLLER_INFO:
		return decode_controller(&d, KVX_CONTROLLER_INFO_SIZE);
	case KVX_GET_PCI_ID:
		return decode_controller(&d, 4);
	case KVX_ROM_IO:
		return decode_rom_io(&d);
	default:
		return reject(&d, -EINVAL, "unknown code");
	}
}

bool kvx_request_reads(const struct kvx_request *request, uint64_t address)
{
	return request->rom_io && request->direction == KVX_ROM_IO_READ &&
	       address >= request->address && address - request->address < request->length;
}
