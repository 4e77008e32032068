/* SPDX-License-Identifier: GPL-2.0 */
/*
 * One flash chip on a simulated controller's ROM bus, in plain C so that
 * both simulator hosts run the same code: the kernel module, and the
 * LD_PRELOAD library through its C++ owner (sim/model/flash_chip.h). A
 * command state machine over the chip's array; every ROM byte the driver
 * moves is one bus cycle here. Its busy times run either on a clock the
 * host hands in at every call (the kernel's monotonic clock, the wall
 * clock or the simulator's virtual one), or for a number of status reads
 * (counted timing: deterministic tests, where the clock is ignored).
 */
#ifndef KVX_CHIP_H
#define KVX_CHIP_H

#ifdef __KERNEL__
#include <linux/types.h>
#elif defined(__cplusplus)
#include <cstddef>
#include <cstdint>
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* How the chip is put into its ID mode. */
enum kvx_id_protocol {
	KVX_ID_STANDARD, /* AA,55,90 at 5555/2AAA */
	KVX_ID_WINBOND, /* six-cycle entry AA,55,80,AA,55,60 */
	KVX_ID_AMD, /* autoselect at 555/2AA, A10..A0 decoded */
};

/* How the chip's array is written. */
enum kvx_program_family {
	KVX_PROGRAM_PAGE, /* AA,55,A0 then a page of data */
	KVX_PROGRAM_JEDEC_BYTE, /* AA,55,A0 then one byte, after a chip erase */
	KVX_PROGRAM_AMD_BYTE, /* the same at 555/2AA, with sector protection */
};

struct kvx_chip_model {
	u16 id; /* manufacturer in the low byte, device in the high byte */
	const char *name;
	enum kvx_id_protocol protocol;
	enum kvx_program_family family;
	u32 size; /* bytes in the array: the ROM window */
	u32 page_size; /* page-write chips only */
	/* Typical datasheet times. */
	u32 program_us; /* byte program */
	u32 page_write_us; /* page write cycle */
	u32 byte_load_us; /* a page load ends this long after its last byte */
	u32 chip_erase_us;
	/*
	 * AMD-command chips: sector sizes in KiB from address 0 upwards,
	 * summing to `size` (autoselect reports protection per sector). The
	 * others have none (NULL, 0).
	 */
	const u16 *sector_kib;
	u32 sector_count;
};

/* No chip has more sectors, so any set of them can be protected. */
#define KVX_MAX_SECTORS 16

/* The catalogue, in the order of chip_table.def beside this file. */
extern const struct kvx_chip_model kvx_chip_catalogue[];
extern const size_t kvx_chip_catalogue_size;
/* The row of that exact name, or NULL. */
const struct kvx_chip_model *kvx_find_chip(const char *name);

#define KVX_MAX_PAGE 512

enum kvx_chip_mode {
	KVX_MODE_READ,
	KVX_MODE_ID,
	KVX_MODE_PROGRAM_DATA, /* AA,55,A0 seen: the next write is the data */
	KVX_MODE_PAGE_LOAD,
	KVX_MODE_BUSY,
};

enum kvx_operation { KVX_OP_PROGRAM, KVX_OP_PAGE, KVX_OP_ERASE };

/* Grouped by meaning rather than packed: one per chip. */
struct kvx_chip { /* NOLINT(clang-analyzer-optin.performance.Padding) */
	const struct kvx_chip_model *model;
	u8 *array; /* model->size bytes, owned by the host */

	/*
	 * How the chip behaves beyond its datasheet: kvx_chip_init sets the
	 * defaults, the host may change them before the first bus cycle.
	 */
	bool counted; /* busy for the status reads below, not for a time */
	u32 program_busy_reads; /* byte program and page write (default 1) */
	u32 erase_busy_reads; /* chip erase (default 3) */
	u32 chip_erase_us; /* the datasheet's by default */
	u16 id; /* what ID mode reports: the datasheet's by default */
	/* Faults; the address lists are the host's and must outlive the chip. */
	const u32 *stuck; /* programming these bytes never completes */
	u32 stuck_count;
	const u32 *corrupt; /* these bytes are stored with bit 0 flipped */
	u32 corrupt_count;
	bool erase_hangs; /* a chip erase never completes */
	u16 protected_mask; /* bit n set: sector n of the model's map is protected */

	enum kvx_chip_mode mode;
	bool id_mode; /* the mode to return to after a sequence */
	int cycle; /* position inside a command sequence */
	u8 toggle; /* DQ6 of the last status read */

	/* The operation the chip is busy with. */
	enum kvx_operation operation;
	bool busy_forever;
	/*
	 * An erase under way before the driver started: no write of this run
	 * can have moved on from it, so none ends it, even counted.
	 */
	bool busy_inherited;
	u32 reads_left; /* counted timing */
	u64 deadline_ns; /* timed */
	u8 dq7; /* bit 7 of the status while busy */
	u32 busy_address;
	u8 busy_value;

	/* Page load buffer. */
	u32 page_base;
	u32 page_loaded_count;
	bool page_loaded[KVX_MAX_PAGE];
	u8 page_data[KVX_MAX_PAGE];
	u8 last_loaded;
	u64 last_load_ns;
};

/*
 * A chip in read mode over `array`, as after power-on: timed, busy for one
 * status read per program and three per erase should it be made counted,
 * the datasheet's erase time and ID, no fault, no sector protected.
 */
void kvx_chip_init(struct kvx_chip *chip, const struct kvx_chip_model *model, u8 *array);

/*
 * Protects the sector holding `address`: autoselect reads 1 at offset 2 of
 * it (A6, A1, A0 decoded), a chip erase keeps it, and a byte programmed
 * there goes through its busy time and changes nothing. AMD-command chips
 * only: ignored for the others, and for an address outside the array.
 * Protection lasts until kvx_chip_init.
 */
void kvx_chip_protect(struct kvx_chip *chip, u32 address);
bool kvx_chip_sector_protected(const struct kvx_chip *chip, u32 address);

/*
 * Puts the chip in the middle of a chip erase, as a run stopped during its
 * erase leaves it: busy (DQ7 0, DQ6 toggling at every read) and deaf to
 * every write, counted timing's included, until `duration_us` after
 * `now_ns` (timed) or `erase_busy_reads` status reads (counted), or for
 * ever when `forever`; then the array is erased as a chip erase does
 * (protected sectors kept) and the chip is in read mode. Any family,
 * page-write chips included.
 */
void kvx_chip_start_erase(struct kvx_chip *chip, u64 now_ns, u32 duration_us, bool forever);

/*
 * One bus cycle each, at time `now_ns` (monotonic, never going back;
 * ignored under counted timing).
 */
u8 kvx_chip_read(struct kvx_chip *chip, u32 address, u64 now_ns);
void kvx_chip_write(struct kvx_chip *chip, u32 address, u8 value, u64 now_ns);

/*
 * Lets the chip's own timers run up to `now_ns` without a bus cycle: a page
 * load whose time is out is written, an operation whose time has passed
 * completes. Called before the array is looked at from outside; nothing
 * under counted timing.
 */
void kvx_chip_settle(struct kvx_chip *chip, u64 now_ns);

/*
 * The driver has gone away: a page load still waiting for its next byte is
 * written and any operation under way completes, as the chip's timers
 * would see to, except one that never ends.
 */
void kvx_chip_finish(struct kvx_chip *chip);

#ifdef __cplusplus
}
#endif

#endif /* KVX_CHIP_H */
