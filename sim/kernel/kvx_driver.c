// SPDX-License-Identifier: GPL-2.0
/*
 * The simulated controller driver as a kernel module, so that kvxflash can
 * be run against a real kernel: its requests are write()s on a procfs node
 * handled in the kernel, which reads and writes the tool's buffers in its
 * address space, and the chips keep their own time on the kernel's clock
 * whatever happens to the tool.
 *
 *   /proc/scsi/<driver>/<n>  the driver's nodes, one per controller, each
 *                            taking requests for every controller
 *   /proc/kvxsim/rom<n>      controller n's ROM: written before a run to
 *                            load it (a power-on of its chip), read after
 *                            to see what the chip holds
 *   /proc/kvxsim/counters    the requests handled since the module was loaded
 *   /proc/kvxsim/kill_at     a SIGKILL armed for the process making an
 *                            exact request: a run stopped at any point
 *
 * /proc/scsi is made when the kernel has none (it has one only with the
 * SCSI layer's procfs interface built in).
 */
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#include "kvx_driver.h"

#define KVX_MAX_CONTROLLERS 64
#define KVX_MAX_PROTECTED 16
#define KVX_MAX_FAULTS 16

static int controllers = 1;
module_param(controllers, int, 0444);
MODULE_PARM_DESC(controllers, "number of simulated controllers (0 to 64, default 1)");

static char *chip = "SST 39SF010A";
module_param(chip, charp, 0444);
MODULE_PARM_DESC(chip, "catalogue name of every controller's flash chip (default \"SST 39SF010A\")");

static char *pci_id = "1D0F:4A21";
module_param(pci_id, charp, 0444);
MODULE_PARM_DESC(pci_id, "PCI identity of every controller, VVVV:DDDD (default 1D0F:4A21)");

static char *driver = "kvx514";
module_param(driver, charp, 0444);
MODULE_PARM_DESC(driver, "name of the driver's directory under /proc/scsi (default kvx514)");

static uint version = 0x02010000;
module_param(version, uint, 0444);
MODULE_PARM_DESC(version, "driver interface version reported (default 0x02010000)");

static uint protected_sectors[KVX_MAX_PROTECTED];
static int protected_count;
module_param_array(protected_sectors, uint, &protected_count, 0444);
MODULE_PARM_DESC(protected_sectors,
		 "addresses (up to 16) whose sectors are protected on every controller's chip; AMD-command chips only");

static uint stuck_bytes[KVX_MAX_FAULTS];
static int stuck_count;
module_param_array(stuck_bytes, uint, &stuck_count, 0444);
MODULE_PARM_DESC(stuck_bytes,
		 "addresses (up to 16) whose programming never completes on every controller's chip");

static uint corrupt_bytes[KVX_MAX_FAULTS];
static int corrupt_count;
module_param_array(corrupt_bytes, uint, &corrupt_count, 0444);
MODULE_PARM_DESC(corrupt_bytes,
		 "addresses (up to 16) every controller's chip stores with bit 0 flipped");

static bool erase_hangs;
module_param(erase_hangs, bool, 0444);
MODULE_PARM_DESC(erase_hangs, "a chip erase never completes on any controller's chip");

static int busy_at_start_us;
module_param(busy_at_start_us, int, 0444);
MODULE_PARM_DESC(busy_at_start_us,
		 "every chip starts in a chip erase that ends this many us after power-on (0: ready, the default; -1: never ends)");

static struct proc_dir_entry *scsi_dir; /* ours only when the kernel had no /proc/scsi */
static struct proc_dir_entry *driver_dir;
static struct proc_dir_entry *sim_dir;

static ssize_t node_write(struct file *file, const char __user *buffer, size_t length,
			  loff_t *offset)
{
	return kvx_handle_request(buffer, length);
}

static const struct proc_ops node_ops = {
	.proc_write = node_write,
	.proc_lseek = noop_llseek,
};

/* The faults the parameters give every chip, as the simulator's scenario does. */
static void add_chip_faults(struct kvx_chip *chip)
{
	chip->stuck = stuck_bytes;
	chip->stuck_count = (u32)stuck_count;
	chip->corrupt = corrupt_bytes;
	chip->corrupt_count = (u32)corrupt_count;
	chip->erase_hangs = erase_hangs;
}

/*
 * A chip powered up over what its array holds: in read mode, with the
 * faults, the protection and the unfinished erase the parameters give
 * every chip.
 */
static void power_on(struct kvx_chip *chip)
{
	int i;

	kvx_chip_init(chip, chip->model, chip->array);
	add_chip_faults(chip);
	for (i = 0; i < protected_count; ++i)
		kvx_chip_protect(chip, protected_sectors[i]);
	if (busy_at_start_us)
		kvx_chip_start_erase(chip, ktime_get_ns(), (u32)max(busy_at_start_us, 0),
				     busy_at_start_us < 0);
}

/* The ROM files: the array of controller n, as the chip holds it now. */
static struct kvx_controller *rom_controller(struct file *file)
{
	return &kvx_driver.controllers[(long)pde_data(file_inode(file))];
}

static ssize_t rom_read(struct file *file, char __user *buffer, size_t length, loff_t *offset)
{
	struct kvx_controller *c = rom_controller(file);
	const loff_t size = c->chip.model->size;
	ssize_t done;

	if (*offset < 0)
		return -EINVAL;
	if (*offset >= size)
		return 0;
	length = min_t(size_t, length, size - *offset);
	mutex_lock(&kvx_driver.lock);
	/* An operation whose time has passed shows its result. */
	kvx_chip_settle(&c->chip, ktime_get_ns());
	done = copy_to_user(buffer, c->chip.array + *offset, length) ? -EFAULT : (ssize_t)length;
	mutex_unlock(&kvx_driver.lock);
	if (done > 0)
		*offset += done;
	return done;
}

static ssize_t rom_write(struct file *file, const char __user *buffer, size_t length,
			 loff_t *offset)
{
	struct kvx_controller *c = rom_controller(file);
	const loff_t size = c->chip.model->size;
	ssize_t done;

	if (*offset < 0)
		return -EINVAL;
	if (*offset >= size)
		return length ? -ENOSPC : 0;
	length = min_t(size_t, length, size - *offset);
	mutex_lock(&kvx_driver.lock);
	done = copy_from_user(c->chip.array + *offset, buffer, length) ? -EFAULT : (ssize_t)length;
	/* A ROM put in from outside is a chip just powered up. */
	power_on(&c->chip);
	mutex_unlock(&kvx_driver.lock);
	if (done > 0)
		*offset += done;
	return done;
}

static const struct proc_ops rom_ops = {
	.proc_read = rom_read,
	.proc_write = rom_write,
	.proc_lseek = default_llseek,
};

static int counters_show(struct seq_file *m, void *v)
{
	struct kvx_counters c;
	u64 elapsed;

	mutex_lock(&kvx_driver.lock);
	c = kvx_driver.counters;
	elapsed = ktime_get_ns() - kvx_driver.started_ns;
	mutex_unlock(&kvx_driver.lock);
	seq_printf(m, "timing real\nrequests %llu\nversion %llu\ncount %llu\ninfo %llu\n",
		   c.requests, c.version, c.count, c.info);
	seq_printf(m, "pci_id %llu\nrom_reads %llu\nrom_writes %llu\n", c.pci_id, c.rom_reads,
		   c.rom_writes);
	seq_printf(m, "rom_bytes_read %llu\nrom_bytes_written %llu\nfailed %llu\n",
		   c.rom_bytes_read, c.rom_bytes_written, c.failed);
	seq_printf(m, "reads_since_write %llu\nelapsed_ns %llu\nlast_write_ns %llu\n",
		   c.reads_since_write, elapsed, c.last_write_ns);
	return 0;
}

static int counters_open(struct inode *inode, struct file *file)
{
	return single_open(file, counters_show, NULL);
}

static const struct proc_ops counters_ops = {
	.proc_open = counters_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/* The counters a stop can be armed on, by their names in the counters file. */
static const struct {
	const char *name;
	size_t offset;
} kill_counters[] = {
	{ "requests", offsetof(struct kvx_counters, requests) },
	{ "rom_reads", offsetof(struct kvx_counters, rom_reads) },
	{ "rom_writes", offsetof(struct kvx_counters, rom_writes) },
};

static int kill_at_show(struct seq_file *m, void *v)
{
	struct kvx_kill k;

	mutex_lock(&kvx_driver.lock);
	k = kvx_driver.kill;
	mutex_unlock(&kvx_driver.lock);
	seq_printf(m, "counter %s\nat %llu\nseen %llu\nkilled %d\n", k.name,
		   k.counter ? k.at : 0, k.seen, k.killed);
	return 0;
}

static int kill_at_open(struct inode *inode, struct file *file)
{
	return single_open(file, kill_at_show, NULL);
}

static int kill_counter_index(const char *name)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(kill_counters); ++i) {
		if (strcmp(name, kill_counters[i].name) == 0)
			return i;
	}
	return -EINVAL;
}

/* "[COUNTER] N": arms a stop at the N-th request that counter counts from now; 0 disarms. */
static ssize_t kill_at_write(struct file *file, const char __user *buffer, size_t length,
			     loff_t *offset)
{
	struct kvx_kill *k = &kvx_driver.kill;
	char text[32], *number, *space;
	unsigned long long at;
	int index = 0;

	if (length >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, buffer, length))
		return -EFAULT;
	text[length] = 0;
	number = strim(text);
	space = strchr(number, ' ');
	if (space) {
		*space = 0;
		index = kill_counter_index(number);
		number = skip_spaces(space + 1);
	}
	if (index < 0 || kstrtoull(number, 0, &at))
		return -EINVAL;
	mutex_lock(&kvx_driver.lock);
	*k = (struct kvx_kill){ .name = kill_counters[index].name };
	if (at) {
		k->counter = (const u64 *)((const u8 *)&kvx_driver.counters +
					   kill_counters[index].offset);
		k->start = *k->counter;
		k->at = at;
	}
	mutex_unlock(&kvx_driver.lock);
	return length;
}

static const struct proc_ops kill_at_ops = {
	.proc_open = kill_at_open,
	.proc_read = seq_read,
	.proc_write = kill_at_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/* "VVVV:DDDD" as the identity word: vendor in the low half, device in the high half. */
static int parse_pci_id(const char *text, u32 *id)
{
	unsigned int vendor, device;
	char end;

	if (sscanf(text, "%4x:%4x%c", &vendor, &device, &end) != 2 || strlen(text) != 9)
		return -EINVAL;
	*id = vendor | (device << 16);
	return 0;
}

static int make_driver_dir(void)
{
	char path[64];

	if (snprintf(path, sizeof(path), "scsi/%s", driver) >= (int)sizeof(path) ||
	    strchr(driver, '/') || !driver[0])
		return -EINVAL;
	driver_dir = proc_mkdir(path, NULL);
	if (driver_dir)
		return 0;
	/* No /proc/scsi (or a clash, which proc_mkdir reports): make our own. */
	scsi_dir = proc_mkdir("scsi", NULL);
	if (!scsi_dir)
		return -EEXIST;
	driver_dir = proc_mkdir(driver, scsi_dir);
	return driver_dir ? 0 : -ENOMEM;
}

static int make_entries(void)
{
	char name[16];
	long n;

	sim_dir = proc_mkdir("kvxsim", NULL);
	if (!sim_dir)
		return -EEXIST;
	if (!proc_create("counters", 0444, sim_dir, &counters_ops) ||
	    !proc_create("kill_at", 0600, sim_dir, &kill_at_ops))
		return -ENOMEM;
	for (n = 0; n < kvx_driver.controller_count; ++n) {
		struct proc_dir_entry *rom;

		snprintf(name, sizeof(name), "%ld", n);
		if (!proc_create_data(name, 0600, driver_dir, &node_ops, NULL))
			return -ENOMEM;
		snprintf(name, sizeof(name), "rom%ld", n);
		rom = proc_create_data(name, 0600, sim_dir, &rom_ops, (void *)n);
		if (!rom)
			return -ENOMEM;
		proc_set_size(rom, kvx_driver.controllers[n].chip.model->size);
	}
	return 0;
}

static void remove_entries(void)
{
	proc_remove(sim_dir);
	if (scsi_dir)
		proc_remove(scsi_dir);
	else
		proc_remove(driver_dir);
	sim_dir = NULL;
	scsi_dir = NULL;
	driver_dir = NULL;
}

static void free_controllers(void)
{
	int n;

	if (kvx_driver.controllers) {
		for (n = 0; n < kvx_driver.controller_count; ++n)
			vfree(kvx_driver.controllers[n].chip.array);
	}
	kfree(kvx_driver.controllers);
	vfree(kvx_driver.scratch);
	kvx_driver.controllers = NULL;
	kvx_driver.scratch = NULL;
}

static int make_controllers(const struct kvx_chip_model *model)
{
	int n;

	kvx_driver.controllers = kcalloc(max(controllers, 1), sizeof(*kvx_driver.controllers),
					 GFP_KERNEL);
	kvx_driver.scratch = vmalloc(model->size);
	if (!kvx_driver.controllers || !kvx_driver.scratch)
		return -ENOMEM;
	kvx_driver.controller_count = controllers;
	for (n = 0; n < controllers; ++n) {
		struct kvx_controller *c = &kvx_driver.controllers[n];

		u8 *rom = vmalloc(model->size);

		if (!rom)
			return -ENOMEM;
		/* A blank chip until a ROM is loaded. */
		memset(rom, 0xFF, model->size);
		c->chip.model = model;
		c->chip.array = rom;
		power_on(&c->chip);
	}
	return 0;
}

/* A fault's addresses must lie in the chip, where a bus cycle can reach them. */
static int check_fault_addresses(const char *name, const uint *addresses, int count,
				 const struct kvx_chip_model *model)
{
	int i;

	for (i = 0; i < count; ++i) {
		if (addresses[i] >= model->size) {
			pr_err("kvxsim: %s: 0x%x is beyond the %s's %u bytes\n", name, addresses[i],
			       model->name, model->size);
			return -EINVAL;
		}
	}
	return 0;
}

/* What the chip parameters ask must be something the chip can be. */
static int check_chip_parameters(const struct kvx_chip_model *model)
{
	int i;

	if (check_fault_addresses("stuck_bytes", stuck_bytes, stuck_count, model) ||
	    check_fault_addresses("corrupt_bytes", corrupt_bytes, corrupt_count, model))
		return -EINVAL;

	if (busy_at_start_us < -1) {
		pr_err("kvxsim: busy_at_start_us=%d is neither -1, 0 nor a time\n",
		       busy_at_start_us);
		return -EINVAL;
	}
	if (protected_count && model->protocol != KVX_ID_AMD) {
		pr_err("kvxsim: %s has no sector protection (only AMD-command chips have)\n",
		       model->name);
		return -EINVAL;
	}
	for (i = 0; i < protected_count; ++i) {
		if (protected_sectors[i] >= model->size) {
			pr_err("kvxsim: protected_sectors: 0x%x is beyond the %s's %u bytes\n",
			       protected_sectors[i], model->name, model->size);
			return -EINVAL;
		}
	}
	return 0;
}

static int __init kvx_init(void)
{
	const struct kvx_chip_model *model = kvx_find_chip(chip);
	int err;

	if (!model) {
		pr_err("kvxsim: no chip \"%s\" in the catalogue (kvxsim --list-chips)\n", chip);
		return -EINVAL;
	}
	if (controllers < 0 || controllers > KVX_MAX_CONTROLLERS) {
		pr_err("kvxsim: controllers=%d is not between 0 and %d\n", controllers,
		       KVX_MAX_CONTROLLERS);
		return -EINVAL;
	}
	if (parse_pci_id(pci_id, &kvx_driver.pci_id)) {
		pr_err("kvxsim: pci_id=%s is not VVVV:DDDD\n", pci_id);
		return -EINVAL;
	}
	err = check_chip_parameters(model);
	if (err)
		return err;
	mutex_init(&kvx_driver.lock);
	kvx_driver.version = version;
	kvx_driver.started_ns = ktime_get_ns();
	kvx_driver.kill.name = kill_counters[0].name;
	err = make_controllers(model);
	if (!err)
		err = make_driver_dir();
	if (!err)
		err = make_entries();
	if (err) {
		pr_err("kvxsim: cannot set up /proc/scsi/%s and /proc/kvxsim (%d)\n", driver, err);
		remove_entries();
		free_controllers();
		return err;
	}
	pr_info("kvxsim: %d controller(s) with %s, PCI %s, at /proc/scsi/%s\n", controllers,
		model->name, pci_id, driver);
	return 0;
}

static void __exit kvx_exit(void)
{
	remove_entries();
	free_controllers();
}

module_init(kvx_init);
module_exit(kvx_exit);

MODULE_DESCRIPTION("kvxflash's simulated controller driver, with datasheet models of its flash chips");
MODULE_LICENSE("GPL");
