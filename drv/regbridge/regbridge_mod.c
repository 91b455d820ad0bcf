// SPDX-License-Identifier: GPL-2.0
/* regbridge: FPGA register access over SPI for other kernel modules, the FPGA's interrupt line and
 * the status file "/proc/driver/spi_ll_fpga_hadal". The logic lives in the rb_* core; this file
 * only connects it to the kernel's SPI core, GPIO, interrupts, procfs, memory and log. */
#include <linux/device.h>
#include <linux/gpio.h>
#include <linux/interrupt.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/uaccess.h>
#include <linux/wait.h>

#include "rb_core.h"
#include "regbridge.h"

// The GPIO on which the FPGA signals its interrupt. init_module requests it as an input and maps
// it to rb.irq. If the request fails, this is only logged and the load goes on.
#define RB_GPIO 486
#define RB_GPIO_LABEL "mINT_OPT_FPGA"
#define RB_IRQ_NAME "spi_ll_fpga_hadal"
#define RB_SPI_NAME "hadal_fpga_spi_drv"
#define RB_BANNER "K710m HADAL FPGA SPI Protocol Driver V 1.0\n"
#define DRV "[fpga_hadal_ll_spi_drv]: "

// The FPGA's chip select. It defaults to 0 and, like bus, can only be read through sysfs (mode
// 0444).
static unsigned char cs;
module_param(cs, byte, 0444);
MODULE_PARM_DESC(cs, "SPI chip select of the FPGA");

static short bus = 1;
module_param(bus, short, 0444);
MODULE_PARM_DESC(bus, "SPI bus number of the FPGA's controller");

// All state of the module, in a single instance. It is handed to the core as env, but the kernel
// ops ignore env and read rb directly.
static struct {
	struct rb_dev dev;
	struct spi_device *spi;
	struct proc_dir_entry *proc;
	struct mutex locks[RB_LOCK_COUNT];
	int irq;
	bool gpio_ok;
	/* The interrupt thread while it dispatches, to refuse (un)registration from a handler. */
	struct task_struct *dispatch_task;
	/* Queued messages whose completion (code of this module) has still to run. */
	atomic_t inflight;
	// cleanup_module sleeps here until inflight has dropped to zero.
	wait_queue_head_t idle;
} rb;

/* ---- SPI port: core messages become spi_message/spi_transfer in the request's own block ---- */

struct kport {
	// Lives in each request's own block at msg->port_priv, so no allocation is needed per
	// transfer.
	struct spi_message m;
	struct spi_transfer t[];
};

static size_t kport_priv_size(unsigned int nxfers)
{
	// One spi_transfer is reserved per core descriptor. A burst of 100 bytes, for example, needs
	// one header transfer plus its data transfers.
	return sizeof(struct kport) + nxfers * sizeof(struct spi_transfer);
}

static struct spi_message *kport_fill(struct rb_msg *msg)
{
	struct kport *p = msg->port_priv;
	unsigned int i;

	// The spi_message is rebuilt on every submission. Transfers are appended in descriptor order,
	// so header and data go out as one message.
	spi_message_init(&p->m);
	for (i = 0; i < msg->nxfers; i++) {
		struct spi_transfer *t = &p->t[i];

		// Fields the core does not describe are zeroed so they keep their defaults.
		memset(t, 0, sizeof(*t));
		t->tx_buf = msg->xfers[i].tx_buf;
		t->rx_buf = msg->xfers[i].rx_buf;
		t->len = msg->xfers[i].len;
		t->bits_per_word = msg->xfers[i].bits_per_word;
		t->speed_hz = msg->xfers[i].speed_hz;
		spi_message_add_tail(t, &p->m);
	}
	return &p->m;
}

static int kport_sync(void *env, struct rb_msg *msg)
{
	// This call sleeps. On failure, the core's submit_sync frees the block.
	return spi_sync(rb.spi, kport_fill(msg));
}

static void kport_complete(void *context)
{
	struct rb_msg *msg = context;
	struct kport *p = msg->port_priv;

	// msg->done frees the whole block, port records included, so p and msg must not be used after
	// it. The counter is decremented only afterwards, so that cleanup_module cannot stop waiting
	// while a completion is still running.
	msg->done(msg, p->m.status);
	if (atomic_dec_and_test(&rb.inflight))
		wake_up(&rb.idle);
}

static int kport_async(void *env, struct rb_msg *msg)
{
	struct spi_message *m = kport_fill(msg);
	int rc;

	m->complete = kport_complete;
	m->context = msg;
	// The counter is raised before spi_async because the completion may run before spi_async
	// returns. If submission fails, no completion comes, so the increment is undone here.
	atomic_inc(&rb.inflight);
	rc = spi_async(rb.spi, m);
	if (rc != 0 && atomic_dec_and_test(&rb.inflight))
		wake_up(&rb.idle);
	return rc;
}

static void *k_alloc(void *env, size_t size, bool atomic)
{
	// atomic selects GFP_ATOMIC for the asynchronous single operations, which must not sleep. All
	// other requests may sleep here.
	return kmalloc(size, atomic ? GFP_ATOMIC : GFP_KERNEL);
}

static void k_free(void *env, void *ptr)
{
	kfree(ptr);
}

static void k_log(void *env, enum rb_log_level level, const char *text, bool cont)
{
	// cont continues the previous log line without adding a level.
	if (cont)
		pr_cont("%s", text);
	else if (level == RB_LOG_ERR)
		printk(KERN_ERR "%s", text);
	else if (level == RB_LOG_WARN)
		printk(KERN_WARNING "%s", text);
	else
		printk(KERN_INFO "%s", text);
}

static void k_lock(void *env, enum rb_lock_id id)
{
	// These are mutexes, so lock and unlock may sleep and belong to process context, not to SPI
	// completions.
	mutex_lock(&rb.locks[id]);
}

static void k_unlock(void *env, enum rb_lock_id id)
{
	mutex_unlock(&rb.locks[id]);
}

/* ---- interrupt line ---- */

static irqreturn_t spi_ll_irq_handler(int irq, void *dev_id)
{
	/* Level-triggered: keep the line quiet until the thread has served the FPGA. */
	disable_irq_nosync(irq);
	// The rest of the work is done in handle_irq_thread, which may sleep.
	return IRQ_WAKE_THREAD;
}

static irqreturn_t handle_irq_thread(int irq, void *dev_id)
{
	// The current task is recorded so that k_in_dispatch can spot (un)registration attempts made
	// from inside a handler.
	WRITE_ONCE(rb.dispatch_task, current);
	rb_irq_dispatch(&rb.dev, irq);
	WRITE_ONCE(rb.dispatch_task, NULL);
	// This re-enables the line and balances the disable_irq_nosync done in the hard handler.
	enable_irq(irq);
	return IRQ_HANDLED;
}

static int k_irq_request(void *env)
{
	// rb.irq is still -ENXIO before gpio_to_irq has run, or holds that function's negative error.
	// Either way it is returned as the failure.
	if (rb.irq < 0)
		return rb.irq;
	// &rb is the dev_id, and k_irq_free must pass the same value to free_irq.
	return request_threaded_irq(rb.irq, spi_ll_irq_handler, handle_irq_thread,
				    IRQF_TRIGGER_LOW, RB_IRQ_NAME, &rb);
}

static void k_irq_free(void *env)
{
	free_irq(rb.irq, &rb);
}

static bool k_in_dispatch(void *env)
{
	return READ_ONCE(rb.dispatch_task) == current;
}

// The core reaches the kernel only through this table, which init_module hands over by calling
// rb_dev_init.
static const struct rb_env_ops kernel_ops = {
	.port_priv_size = kport_priv_size,
	.spi_sync = kport_sync,
	.spi_async = kport_async,
	.alloc = k_alloc,
	.free = k_free,
	.log = k_log,
	.lock = k_lock,
	.unlock = k_unlock,
	.irq_request = k_irq_request,
	.irq_free = k_irq_free,
	.in_dispatch = k_in_dispatch,
};

/* ---- exported operations ---- */

int spi_sync_read_reg(u16 addr)
{
	// Every exported operation works on the one rb.dev instance.
	return rb_sync_read_reg(&rb.dev, addr);
}
EXPORT_SYMBOL_GPL(spi_sync_read_reg);

int spi_sync_write_reg(u16 addr, u8 value)
{
	return rb_sync_write_reg(&rb.dev, addr, value);
}
EXPORT_SYMBOL_GPL(spi_sync_write_reg);

int spi_sync_rw_reg(u16 addr, u8 value)
{
	return rb_sync_rw_reg(&rb.dev, addr, value);
}
EXPORT_SYMBOL_GPL(spi_sync_rw_reg);

int spi_sync_read_inc_reg(u16 addr, u8 *dest, u16 count)
{
	return rb_sync_read_inc_reg(&rb.dev, addr, dest, count);
}
EXPORT_SYMBOL_GPL(spi_sync_read_inc_reg);

int spi_sync_write_inc_reg(u16 addr, const u8 *src, u16 count)
{
	return rb_sync_write_inc_reg(&rb.dev, addr, src, count);
}
EXPORT_SYMBOL_GPL(spi_sync_write_inc_reg);

int spi_async_read_reg(u16 addr, spi_ll_value_done_t done)
{
	return rb_async_read_reg(&rb.dev, addr, done);
}
EXPORT_SYMBOL_GPL(spi_async_read_reg);

int spi_async_write_reg(u16 addr, u8 value, spi_ll_req_done_t done)
{
	return rb_async_write_reg(&rb.dev, addr, value, done);
}
EXPORT_SYMBOL_GPL(spi_async_write_reg);

int spi_async_rw_reg(u16 addr, u8 value, spi_ll_value_done_t done)
{
	return rb_async_rw_reg(&rb.dev, addr, value, done);
}
EXPORT_SYMBOL_GPL(spi_async_rw_reg);

int spi_async_read_inc_reg(u16 addr, u16 count, spi_ll_bytes_done_t done)
{
	return rb_async_read_inc_reg(&rb.dev, addr, count, done);
}
EXPORT_SYMBOL_GPL(spi_async_read_inc_reg);

int spi_async_write_inc_reg(u16 addr, const u8 *src, u16 count, spi_ll_req_done_t done)
{
	return rb_async_write_inc_reg(&rb.dev, addr, src, count, done);
}
EXPORT_SYMBOL_GPL(spi_async_write_inc_reg);

int spi_ll_interrupt_register(int source, u8 mask, void *user, irq_handler_t handler,
			      void *reserved, const char *name)
{
	// The reserved argument is not passed on.
	return rb_irq_register(&rb.dev, source, mask, user, handler, name);
}
EXPORT_SYMBOL_GPL(spi_ll_interrupt_register);

int spi_ll_interrupt_unregister(int source, u8 mask, void *reserved, irq_handler_t handler,
				void *reserved2, const char *name)
{
	// Both reserved arguments are ignored. Matching is done on source, mask, handler and name.
	return rb_irq_unregister(&rb.dev, source, mask, handler, name);
}
EXPORT_SYMBOL_GPL(spi_ll_interrupt_unregister);

int spi_ll_fpga_xmd_lock(bool lock, const char *name, int line)
{
	return rb_xmd_lock(&rb.dev, lock, name, line);
}
EXPORT_SYMBOL_GPL(spi_ll_fpga_xmd_lock);

void spi_ll_fpga_pause(bool pause)
{
	rb_fpga_pause(&rb.dev, pause);
}
EXPORT_SYMBOL_GPL(spi_ll_fpga_pause);

/* ---- status file ---- */

static ssize_t spi_ll_proc_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct rb_spi_info info = {
		.master = dev_name(&rb.spi->controller->dev),
		.mode = rb.spi->mode,
		.bus_num = rb.spi->controller->bus_num,
		.max_speed_hz = rb.spi->max_speed_hz,
		.chip_select = rb.spi->chip_select,
	};

	/* The status goes to the kernel log; the reader gets no data. */
	rb_proc_show(&rb.dev, &info);
	// Returning 0 means end of file, so a reader such as cat stops after one call.
	return 0;
}

static ssize_t spi_ll_proc_write(struct file *file, const char __user *ubuf, size_t count,
				 loff_t *ppos)
{
	char *text;

	if (count > RB_PROC_MAX_WRITE) {
		// An oversized write reaches the core with NULL text, and the full count is still reported
		// as consumed.
		rb_proc_command(&rb.dev, NULL, count, NULL);
		return count;
	}
	// One allocation holds the text, its terminator and RB_PROC_SCRATCH bytes of scratch space for
	// the core. With count 5, the text is at 0..4, the terminator at 5 and the scratch from 6.
	text = kmalloc(count + 1 + RB_PROC_SCRATCH, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	if (copy_from_user(text, ubuf, count)) {
		kfree(text);
		return -ENOMEM;
	}
	text[count] = '\0';
	rb_proc_command(&rb.dev, text, count, (u8 *)text + count + 1);
	kfree(text);
	return count;
}

static const struct proc_ops spi_ll_proc_ops = {
	.proc_read = spi_ll_proc_read,
	.proc_write = spi_ll_proc_write,
};

/* ---- load and unload ---- */

static int match_bus_num(struct device *dev, const void *data)
{
	// container_of is valid because every device of this class is embedded in a spi_controller.
	// data points to the short bus number.
	return container_of(dev, struct spi_controller, dev)->bus_num == *(const short *)data;
}

/* The SPI core no longer looks controllers up by bus number for modules. Controllers are devices
 * of one class; a controller that is allocated, never registered, names that class. */
static struct spi_controller *find_controller(short bus_num)
{
	struct spi_controller *probe;
	struct device *parent, *found = NULL;

	// The root device exists only as a parent for the probe controller and is removed again before
	// returning.
	parent = root_device_register("regbridge");
	if (IS_ERR(parent))
		return NULL;
	probe = spi_alloc_master(parent, 0);
	if (probe) {
		// class_find_device returns the device with a reference held, and init_module drops it
		// after spi_new_device.
		found = class_find_device(probe->dev.class, NULL, &bus_num, match_bus_num);
		spi_master_put(probe);
	}
	root_device_unregister(parent);
	return found ? container_of(found, struct spi_controller, dev) : NULL;
}

int __init init_module(void)
{
	struct spi_board_info info = {
		.modalias = RB_SPI_NAME,
		.max_speed_hz = RB_SPEED_HZ,
		.bus_num = bus,
		.chip_select = cs,
		.mode = SPI_MODE_0,
	};
	struct spi_controller *ctlr;

	printk(KERN_INFO RB_BANNER);
	// Locks, the wait queue and the core are set up before any device exists. rb.irq starts as
	// -ENXIO so that an early irq_request fails cleanly.
	mutex_init(&rb.locks[RB_LOCK_REG]);
	mutex_init(&rb.locks[RB_LOCK_LIST]);
	mutex_init(&rb.locks[RB_LOCK_XMD]);
	init_waitqueue_head(&rb.idle);
	atomic_set(&rb.inflight, 0);
	rb.irq = -ENXIO;
	rb_dev_init(&rb.dev, &kernel_ops, &rb);

	ctlr = find_controller(bus);
	if (!ctlr) {
		pr_err(DRV "no SPI controller on bus %d\n", bus);
		return -ENODEV;
	}
	rb.spi = spi_new_device(ctlr, &info);
	put_device(&ctlr->dev);
	if (!rb.spi) {
		pr_err(DRV "cannot create the SPI device on bus %d, chip select %d\n", bus, cs);
		return -ENODEV;
	}

	// The status file gets mode 0600, so only its owner can read or write it.
	rb.proc = proc_create(RB_PROC_NAME, 0600, NULL, &spi_ll_proc_ops);
	if (!rb.proc) {
		spi_unregister_device(rb.spi);
		return -ENOMEM;
	}

	if (gpio_request(RB_GPIO, RB_GPIO_LABEL) != 0) {
		printk(KERN_ERR "Request GPIO 486 failed\n");
	} else {
		rb.gpio_ok = true;
		gpio_direction_input(RB_GPIO);
	}
	// gpio_to_irq runs even when the GPIO request failed. A negative result is what k_irq_request
	// later reports.
	rb.irq = gpio_to_irq(RB_GPIO);
	return 0;
}

void __exit cleanup_module(void)
{
	/* Handlers left behind by an unloaded module would be called in freed code. */
	rb_irq_shutdown(&rb.dev);
	if (rb.gpio_ok)
		gpio_free(RB_GPIO);
	proc_remove(rb.proc);
	printk(KERN_INFO "Unloading " RB_BANNER);
	// Queued completions still run this module's code, so the SPI device is unregistered only once
	// all of them have finished.
	wait_event(rb.idle, atomic_read(&rb.inflight) == 0);
	spi_unregister_device(rb.spi);
}

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("FPGA register access over SPI");
