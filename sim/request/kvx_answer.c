// SPDX-License-Identifier: GPL-2.0
/* The answers and the counting both simulated drivers share (see kvx_answer.h). */
#ifdef __KERNEL__
#include <linux/kernel.h>
#include <linux/string.h>
#else
#include <stdio.h>
#include <string.h>
#endif

#include "kvx_answer.h"

static size_t put_word(uint8_t *out, uint32_t word)
{
	memcpy(out, &word, sizeof(word));
	return sizeof(word);
}

size_t kvx_answer(const struct kvx_request *r, const struct kvx_request_host *host, uint8_t *out)
{
	const int c = r->controller;

	switch (r->code) {
	case KVX_GET_VERSION:
		return put_word(out, host->version);
	case KVX_GET_CONTROLLER_COUNT:
		return put_word(out, (uint32_t)host->reported_count);
	case KVX_GET_CONTROLLER_INFO: {
		/* A plausible description: index, PCI identity, ROM window, model string. */
		const uint32_t words[KVX_CONTROLLER_INFO_WORDS] = {
			(uint32_t)c, host->pci_id(host->context, c),
			host->window_size(host->context, c)
		};

		memset(out, 0, KVX_CONTROLLER_INFO_SIZE);
		memcpy(out, words, sizeof(words));
		snprintf((char *)out + sizeof(words), KVX_CONTROLLER_INFO_SIZE - sizeof(words),
			 "KVX simulated controller %d", c);
		return KVX_CONTROLLER_INFO_SIZE;
	}
	case KVX_GET_PCI_ID:
		return put_word(out, host->pci_id(host->context, c));
	default:
		return 0;
	}
}

/* Where a request of each code is counted; ROM_IO is counted by direction. */
static uint64_t *code_counter(struct kvx_counters *c, uint32_t code)
{
	switch (code) {
	case KVX_GET_VERSION:
		return &c->version;
	case KVX_GET_CONTROLLER_COUNT:
		return &c->count;
	case KVX_GET_CONTROLLER_INFO:
		return &c->info;
	case KVX_GET_PCI_ID:
		return &c->pci_id;
	default:
		return NULL;
	}
}

void kvx_count_request(struct kvx_counters *c, const struct kvx_request *r, int err,
		       const struct kvx_request_host *host)
{
	uint64_t *counter;

	++c->requests;
	if (err)
		++c->failed;
	if (!r->has_code)
		return;
	counter = code_counter(c, r->code);
	if (counter) {
		++*counter;
		return;
	}
	if (r->code != KVX_ROM_IO)
		return;
	/* Before its header is read a ROM request counts as a read (direction 0). */
	if (r->direction == KVX_ROM_IO_WRITE) {
		++c->rom_writes;
		c->rom_bytes_written += err ? 0 : r->length;
		c->reads_since_write = 0;
		c->last_write_ns = host->elapsed_ns(host->context);
	} else if (r->direction == KVX_ROM_IO_READ) {
		++c->rom_reads;
		c->rom_bytes_read += err ? 0 : r->length;
		++c->reads_since_write;
	}
}
