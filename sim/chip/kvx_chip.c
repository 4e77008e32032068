// SPDX-License-Identifier: GPL-2.0
/*
 * The flash chip state machine of both simulator hosts (kvx_chip.h): the
 * kernel module and the LD_PRELOAD library. The chips behave as their
 * datasheets describe; the settings and faults in struct kvx_chip add
 * what the simulator's scenarios ask for.
 */
#include "kvx_chip.h"

#ifdef __KERNEL__
#include <linux/string.h>
#else
#include <string.h>
#endif

static const u64 NS_PER_US = 1000;
static const u32 BYTES_PER_KIB = 1024;

void kvx_chip_init(struct kvx_chip *chip, const struct kvx_chip_model *model, u8 *array)
{
	memset(chip, 0, sizeof(*chip));
	chip->model = model;
	chip->array = array;
	chip->program_busy_reads = 1;
	chip->erase_busy_reads = 3;
	chip->chip_erase_us = model->chip_erase_us;
	chip->id = model->id;
	chip->mode = KVX_MODE_READ;
}

/* The index of the sector holding `address`, or -1: no sector map, or past the array. */
static int sector_of(const struct kvx_chip_model *model, u32 address)
{
	u32 start = 0;
	u32 i;

	for (i = 0; i < model->sector_count; ++i) {
		const u32 size = model->sector_kib[i] * BYTES_PER_KIB;

		if (address - start < size)
			return (int)i;
		start += size;
	}
	return -1;
}

bool kvx_chip_sector_protected(const struct kvx_chip *chip, u32 address)
{
	const int sector = sector_of(chip->model, address);

	return sector >= 0 && (chip->protected_mask & (1u << sector));
}

void kvx_chip_protect(struct kvx_chip *chip, u32 address)
{
	const int sector = sector_of(chip->model, address);

	if (chip->model->protocol == KVX_ID_AMD && sector >= 0 && sector < KVX_MAX_SECTORS)
		chip->protected_mask |= (u16)(1u << sector);
}

static bool listed(const u32 *addresses, u32 count, u32 address)
{
	u32 i;

	for (i = 0; i < count; ++i) {
		if (addresses[i] == address)
			return true;
	}
	return false;
}

static bool is_stuck(const struct kvx_chip *chip, u32 address)
{
	return listed(chip->stuck, chip->stuck_count, address);
}

/* What the array keeps of `value` written at `address`. */
static u8 stored_value(const struct kvx_chip *chip, u32 address, u8 value)
{
	return listed(chip->corrupt, chip->corrupt_count, address) ? (u8)(value ^ 0x01) : value;
}

static void reset(struct kvx_chip *chip)
{
	chip->cycle = 0;
	chip->id_mode = false;
	chip->mode = KVX_MODE_READ;
}

static void clear_page(struct kvx_chip *chip)
{
	memset(chip->page_loaded, 0, sizeof(chip->page_loaded));
	chip->page_loaded_count = 0;
}

static void start_busy(struct kvx_chip *chip, enum kvx_operation operation, u64 start_ns,
		       u32 duration_us, u32 busy_reads, bool forever, u8 dq7)
{
	chip->operation = operation;
	chip->busy_forever = forever;
	chip->busy_inherited = false;
	chip->reads_left = busy_reads;
	chip->deadline_ns = start_ns + (u64)duration_us * NS_PER_US;
	chip->dq7 = dq7;
	chip->busy_address = 0;
	chip->busy_value = 0;
	chip->mode = KVX_MODE_BUSY;
}

/* A chip erase: every sector but the protected ones. */
static void erase_array(struct kvx_chip *chip)
{
	const struct kvx_chip_model *model = chip->model;
	u32 start = 0;
	u32 i;

	if (chip->protected_mask == 0) {
		memset(chip->array, 0xFF, model->size);
		return;
	}
	for (i = 0; i < model->sector_count; ++i) {
		const u32 size = model->sector_kib[i] * BYTES_PER_KIB;

		if (!(chip->protected_mask & (1u << i)))
			memset(chip->array + start, 0xFF, size);
		start += size;
	}
}

static void complete_busy(struct kvx_chip *chip)
{
	const struct kvx_chip_model *model = chip->model;
	const u32 base = chip->page_base;
	u32 i;

	switch (chip->operation) {
	case KVX_OP_PROGRAM:
		/* Programming only ever clears bits, and none in a protected sector. */
		if (!kvx_chip_sector_protected(chip, chip->busy_address)) {
			const u8 old = chip->array[chip->busy_address];

			chip->array[chip->busy_address] =
				stored_value(chip, chip->busy_address, old & chip->busy_value);
		}
		break;
	case KVX_OP_PAGE:
		/* The write cycle replaces the whole page; bytes not loaded come out erased. */
		for (i = 0; i < model->page_size; ++i)
			chip->array[base + i] = chip->page_loaded[i] ?
				stored_value(chip, base + i, chip->page_data[i]) : 0xFF;
		clear_page(chip);
		break;
	case KVX_OP_ERASE:
		erase_array(chip);
		break;
	}
	reset(chip);
}

static void commit_page(struct kvx_chip *chip, u64 start_ns)
{
	bool stuck = false;
	u32 i;

	if (chip->page_loaded_count == 0) {
		chip->mode = KVX_MODE_READ;
		return;
	}
	for (i = 0; i < chip->model->page_size && !stuck; ++i)
		stuck = is_stuck(chip, chip->page_base + i);
	/* Data polling during a page write reports the last byte loaded. */
	start_busy(chip, KVX_OP_PAGE, start_ns, chip->model->page_write_us,
		   chip->program_busy_reads, stuck, (u8)(~chip->last_loaded & 0x80));
}

void kvx_chip_settle(struct kvx_chip *chip, u64 now_ns)
{
	if (chip->counted)
		return;
	if (chip->mode == KVX_MODE_PAGE_LOAD && chip->page_loaded_count > 0) {
		const u64 load_end = chip->last_load_ns + (u64)chip->model->byte_load_us * NS_PER_US;

		if (now_ns >= load_end)
			commit_page(chip, load_end);
	}
	if (chip->mode == KVX_MODE_BUSY && !chip->busy_forever && now_ns >= chip->deadline_ns)
		complete_busy(chip);
}

void kvx_chip_start_erase(struct kvx_chip *chip, u64 now_ns, u32 duration_us, bool forever)
{
	reset(chip);
	clear_page(chip);
	start_busy(chip, KVX_OP_ERASE, now_ns, duration_us, chip->erase_busy_reads, forever, 0x00);
	chip->busy_inherited = true;
}

void kvx_chip_finish(struct kvx_chip *chip)
{
	if (chip->mode == KVX_MODE_PAGE_LOAD)
		commit_page(chip, 0);
	if (chip->mode == KVX_MODE_BUSY && !chip->busy_forever)
		complete_busy(chip);
}

static u8 busy_status(struct kvx_chip *chip)
{
	/* DQ7: complement of the data being written (0 during erase); DQ6 toggles at every read. */
	chip->toggle ^= 0x40;
	return (u8)(chip->dq7 | chip->toggle);
}

static u8 id_byte(const struct kvx_chip *chip, u32 address)
{
	const u8 manufacturer = (u8)(chip->id & 0xFF);
	const u8 device = (u8)(chip->id >> 8);

	if (chip->model->protocol == KVX_ID_AMD) {
		/*
		 * Autoselect decodes A0, A1 and A6; the sector address selects
		 * whose protection state appears at offset 2.
		 */
		switch (address & 0x43) {
		case 0:
			return manufacturer;
		case 1:
			return device;
		case 2:
			return kvx_chip_sector_protected(chip, address) ? 0x01 : 0x00;
		default:
			return 0x00;
		}
	}
	/* The software-ID parts decode only A0 in ID mode. */
	return (address & 1) ? device : manufacturer;
}

u8 kvx_chip_read(struct kvx_chip *chip, u32 address, u64 now_ns)
{
	address %= chip->model->size;
	kvx_chip_settle(chip, now_ns);
	/* Reading ends a page load: the chip starts its write cycle. */
	if (chip->mode == KVX_MODE_PAGE_LOAD)
		commit_page(chip, now_ns);
	if (chip->mode == KVX_MODE_BUSY) {
		if (!chip->counted || chip->busy_forever)
			return busy_status(chip);
		if (chip->reads_left > 0) {
			--chip->reads_left;
			return busy_status(chip);
		}
		complete_busy(chip);
	}
	if (chip->mode == KVX_MODE_ID)
		return id_byte(chip, address);
	return chip->array[address];
}

static bool is_command(const struct kvx_chip *chip, u32 address, u32 command_address)
{
	/*
	 * AMD-command parts decode only A10..A0 during command cycles, so they
	 * also accept 5555/2AAA; the others decode A14..A0.
	 */
	const u32 mask = chip->model->protocol == KVX_ID_AMD ? 0x7FF : 0x7FFF;

	return (address & mask) == command_address;
}

static void sequence_complete(struct kvx_chip *chip, u8 value, u64 now_ns)
{
	const struct kvx_chip_model *model = chip->model;
	const int cycle = chip->cycle;

	chip->cycle = 0;
	if (cycle == 2) {
		switch (value) {
		case 0x90:
			/* The six-cycle parts have no three-cycle ID entry. */
			if (model->protocol == KVX_ID_WINBOND)
				break;
			chip->id_mode = true;
			chip->mode = KVX_MODE_ID;
			return;
		case 0x80:
			chip->cycle = 3;
			return;
		case 0xA0:
			if (chip->id_mode)
				return; /* ID mode must be left first */
			if (model->family == KVX_PROGRAM_PAGE) {
				chip->mode = KVX_MODE_PAGE_LOAD;
				clear_page(chip);
			} else {
				chip->mode = KVX_MODE_PROGRAM_DATA;
			}
			return;
		default:
			break; /* F0 and unknown commands: back to read mode */
		}
	} else if (cycle == 5) {
		if (value == 0x10 && !chip->id_mode) {
			start_busy(chip, KVX_OP_ERASE, now_ns, chip->chip_erase_us,
				   chip->erase_busy_reads, chip->erase_hangs, 0x00);
			return;
		}
		if (value == 0x60 && model->protocol == KVX_ID_WINBOND) {
			chip->id_mode = true;
			chip->mode = KVX_MODE_ID;
			return;
		}
		if (value == 0x10)
			return; /* erase ignored in ID mode */
	}
	reset(chip);
}

static void command_cycle(struct kvx_chip *chip, u32 address, u8 value, u64 now_ns)
{
	const bool amd = chip->model->protocol == KVX_ID_AMD;
	const bool at_first = is_command(chip, address, amd ? 0x555 : 0x5555);
	const bool at_second = is_command(chip, address, amd ? 0x2AA : 0x2AAA);

	switch (chip->cycle) {
	case 0:
	case 3:
		if (at_first && value == 0xAA) {
			++chip->cycle;
			return;
		}
		break;
	case 1:
	case 4:
		if (at_second && value == 0x55) {
			++chip->cycle;
			return;
		}
		break;
	default:
		if (at_first) {
			sequence_complete(chip, value, now_ns);
			return;
		}
		break;
	}
	/*
	 * Anything that does not continue a valid sequence (a single F0, a
	 * stray data write) returns the chip to reading its array. Software
	 * data protection: such a write never changes the array.
	 */
	reset(chip);
}

static void load_page_byte(struct kvx_chip *chip, u32 address, u8 value, u64 now_ns)
{
	const u32 page = chip->model->page_size;

	if (chip->page_loaded_count == 0)
		chip->page_base = address - address % page;
	if (address < chip->page_base || address - chip->page_base >= page) {
		/*
		 * Only one page per write cycle: a write elsewhere ends the load
		 * and finds the chip busy with the page just loaded. Counted, the
		 * driver has moved on: the page's time has passed and the write
		 * is a command cycle.
		 */
		commit_page(chip, now_ns);
		if (chip->counted && !chip->busy_forever) {
			complete_busy(chip);
			command_cycle(chip, address, value, now_ns);
		}
		return;
	}
	if (!chip->page_loaded[address - chip->page_base]) {
		chip->page_loaded[address - chip->page_base] = true;
		++chip->page_loaded_count;
	}
	chip->page_data[address - chip->page_base] = value;
	chip->last_loaded = value;
	chip->last_load_ns = now_ns;
}

void kvx_chip_write(struct kvx_chip *chip, u32 address, u8 value, u64 now_ns)
{
	address %= chip->model->size;
	kvx_chip_settle(chip, now_ns);
	if (chip->mode == KVX_MODE_BUSY) {
		/*
		 * A busy chip ignores the bus. Counted, a write means the driver
		 * has moved on and the operation's time has passed.
		 */
		if (!chip->counted || chip->busy_forever || chip->busy_inherited)
			return;
		complete_busy(chip);
	}
	switch (chip->mode) {
	case KVX_MODE_PAGE_LOAD:
		load_page_byte(chip, address, value, now_ns);
		return;
	case KVX_MODE_PROGRAM_DATA:
		start_busy(chip, KVX_OP_PROGRAM, now_ns, chip->model->program_us,
			   chip->program_busy_reads, is_stuck(chip, address), (u8)(~value & 0x80));
		chip->busy_address = address;
		chip->busy_value = value;
		return;
	default:
		command_cycle(chip, address, value, now_ns);
		return;
	}
}
