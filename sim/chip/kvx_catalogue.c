// SPDX-License-Identifier: GPL-2.0
/*
 * The chip catalogue, from the table beside this file (chip_table.def):
 * the one list of chips of both simulator hosts, which the C++ side
 * (sim/model/chip_models.h) only views.
 */
#include "kvx_chip.h"

#ifdef __KERNEL__
#include <linux/kernel.h>
#include <linux/string.h>
#else
#include <string.h>
#endif

#define KVX_KIB 1024u
// Works on true arrays only; a pointer would give a wrong count.
#define KVX_COUNT(array_) (sizeof(array_) / sizeof((array_)[0]))

/* The AMD-command parts' sector maps, in KiB, named after the table's. */
#define KVX_SECTOR_MAP(name_, ...)                                             \
	static const u16 kvx_sectors_##name_[] = { __VA_ARGS__ };             \
	_Static_assert(KVX_COUNT(kvx_sectors_##name_) <= KVX_MAX_SECTORS,      \
		       "a protection mask holds one bit per sector");
#include "chip_table.def"
#undef KVX_SECTOR_MAP

// On the second pass over the table each row becomes one initializer. Fields a row doesn't set are
// zero: a page chip has sector_count 0, so sector lookups find nothing and protection never
// applies to it.
#define KVX_PAGE_CHIP(id_, name_, protocol_, size_, page_, write_us_, load_us_, erase_us_) \
	{ .id = (id_), .name = (name_), .protocol = KVX_ID_##protocol_,                   \
	  .family = KVX_PROGRAM_PAGE, .size = (size_) * KVX_KIB, .page_size = (page_),    \
	  .page_write_us = (write_us_), .byte_load_us = (load_us_),                       \
	  .chip_erase_us = (erase_us_) },
#define KVX_JEDEC_CHIP(id_, name_, size_, program_us_, erase_us_)                         \
	{ .id = (id_), .name = (name_), .protocol = KVX_ID_STANDARD,                       \
	  .family = KVX_PROGRAM_JEDEC_BYTE, .size = (size_) * KVX_KIB,                     \
	  .program_us = (program_us_), .chip_erase_us = (erase_us_) },
// `sectors_` names a map from the first pass, which must therefore come earlier. Its entries have
// to add up to `size_`, since an erase with protected sectors walks the map instead of the size:
// eight entries of 16 cover a 128 KiB part.
#define KVX_AMD_CHIP(id_, name_, size_, sectors_, program_us_, erase_us_)                 \
	{ .id = (id_), .name = (name_), .protocol = KVX_ID_AMD,                            \
	  .family = KVX_PROGRAM_AMD_BYTE, .size = (size_) * KVX_KIB,                       \
	  .program_us = (program_us_), .chip_erase_us = (erase_us_),                      \
	  .sector_kib = kvx_sectors_##sectors_,                                            \
	  .sector_count = KVX_COUNT(kvx_sectors_##sectors_) },

const struct kvx_chip_model kvx_chip_catalogue[] = {
#include "chip_table.def"
};

#undef KVX_PAGE_CHIP
#undef KVX_JEDEC_CHIP
#undef KVX_AMD_CHIP

// Taken from the array itself, so a new table row is counted without an edit here.
const size_t kvx_chip_catalogue_size = sizeof(kvx_chip_catalogue) / sizeof(kvx_chip_catalogue[0]);

// Exact, case-sensitive match; with duplicate names the first row wins. The result points into the
// constant catalogue, so callers don't free it, and it is NULL when no row matches.
const struct kvx_chip_model *kvx_find_chip(const char *name)
{
	size_t i;

	for (i = 0; i < kvx_chip_catalogue_size; ++i) {
		if (strcmp(kvx_chip_catalogue[i].name, name) == 0)
			return &kvx_chip_catalogue[i];
	}
	return NULL;
}
