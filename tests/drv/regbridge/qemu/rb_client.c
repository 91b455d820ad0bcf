// SPDX-License-Identifier: GPL-2.0
/* A client of regbridge's exported operations, loaded under qemu on the fake controller: it uses
 * each kind of operation once, takes two FPGA interrupts, and logs "rb_client: all checks
 * passed" or what went wrong. On purpose it leaves one handler registered when it is unloaded,
 * for regbridge's unload to clean up. */
#include <linux/completion.h>
#include <linux/module.h>
#include <linux/string.h>

#include "regbridge.h"

// STATUS_A and STATUS_B are the FPGA source's status pair and STATUS_MA and STATUS_MB the
// measurement-module pair; bit 0x20 of LOCK_CTRL is the window bit that the lock checks read back.
#define REG 4232 /* module 2, register 0x22 */
#define BURST 40
#define LOCK_CTRL 2072
#define STATUS_A 4136
#define STATUS_B 4140
#define STATUS_MA 2368
#define STATUS_MB 2340

// Each asynchronous callback signals its own completion, so init can wait for each result with a
// timeout instead of polling the stored value.
static DECLARE_COMPLETION(value_done);
static DECLARE_COMPLETION(bytes_done);
static DECLARE_COMPLETION(write_done);
static u8 async_value;
static u8 async_bytes[BURST];
// Raised by check() for each failed expectation; the pass line is printed only while it stays
// zero.
static int failures;

static void on_value(u8 value)
{
	async_value = value;
	complete(&value_done);
}

static void on_bytes(u8 *data, u16 count)
{
	// The copy is clamped to BURST so a larger count from the callback cannot run past
	// async_bytes.
	memcpy(async_bytes, data, min_t(u16, count, BURST));
	complete(&bytes_done);
}

// The request pointer is not used; only the completion matters to init.
static void on_write(void *req)
{
	complete(&write_done);
}

static DECLARE_COMPLETION(fpga_irq_done);
static DECLARE_COMPLETION(xmd_irq_done);
static atomic_t fpga_irqs = ATOMIC_INIT(0);
static atomic_t xmd_irqs = ATOMIC_INIT(0);
// Starts at 1, which is neither 0 nor -EBUSY, so the later check fails both when the handler never
// ran and when its unregister was not refused.
static int unregister_from_handler = 1;

// Only its address is used, as the handler of an unregister that must find nothing registered.
static irqreturn_t on_irq(int irq, void *user);

/* Runs in regbridge's interrupt thread: it may sleep and use the synchronous operations. */
static irqreturn_t on_fpga_irq(int irq, void *user)
{
	// Unregistering from inside the dispatch must be refused with -EBUSY, so the record stays for
	// the explicit unregister later in init.
	unregister_from_handler = spi_ll_interrupt_unregister(SPI_LL_SOURCE_FPGA, 0x04, NULL,
							      on_fpga_irq, NULL, "rb_client");
	spi_sync_write_reg(STATUS_A, 0xFF); /* acknowledge: the line goes high */
	atomic_inc(&fpga_irqs);
	complete(&fpga_irq_done);
	return IRQ_HANDLED;
}

static irqreturn_t on_xmd_irq(int irq, void *user)
{
	// 0xFF clears the pending bit in MA only, so bit 0 no longer reads pending in both registers.
	spi_sync_write_reg(STATUS_MA, 0xFF);
	atomic_inc(&xmd_irqs);
	complete(&xmd_irq_done);
	return IRQ_HANDLED;
}

static irqreturn_t on_irq(int irq, void *user)
{
	return IRQ_HANDLED;
}

static void check(bool ok, const char *what)
{
	if (!ok) {
		failures++;
		pr_err("rb_client: FAIL %s\n", what);
	}
}

static int __init rb_client_init(void)
{
	u8 out[BURST], in[BURST];
	int i, rc;

	// Pattern 1, 4, 7, …: every byte is nonzero, so the zeroed `in` cannot match by chance.
	for (i = 0; i < BURST; i++)
		out[i] = (u8)(i * 3 + 1);
	// The sync write returns the value written; the read-write then returns the old 0x5A while
	// storing 0x01.
	check(spi_sync_write_reg(REG, 0x5A) == 0x5A, "sync write");
	check(spi_sync_read_reg(REG) == 0x5A, "sync read");
	check(spi_sync_rw_reg(REG, 0x01) == 0x5A, "sync read-write");
	check(spi_sync_write_inc_reg(100, out, BURST) == 0, "burst write");
	memset(in, 0, sizeof(in));
	check(spi_sync_read_inc_reg(100, in, BURST) == 0 && memcmp(in, out, BURST) == 0,
	      "burst read");
	// A count of 1921 is expected to be refused with 255 rather than sent.
	check(spi_sync_write_inc_reg(0, out, 1921) == 255, "oversized burst refused");

	// The async write of 0x6B replaces the 0x01 left by the read-write, which is the value the
	// async read must return; each wait gives up after HZ, one second.
	check(spi_async_write_reg(REG, 0x6B, on_write) == 0, "async write queued");
	check(wait_for_completion_timeout(&write_done, HZ) > 0, "async write completed");
	check(spi_async_read_reg(REG, on_value) == 0, "async read queued");
	check(wait_for_completion_timeout(&value_done, HZ) > 0 && async_value == 0x6B,
	      "async read value");
	check(spi_async_read_inc_reg(100, BURST, on_bytes) == 0, "async burst queued");
	check(wait_for_completion_timeout(&bytes_done, HZ) > 0 &&
		      memcmp(async_bytes, out, BURST) == 0,
	      "async burst bytes");

	// Two locks, then one unlock: bit 0x20 must stay set until the outer unlock clears it.
	check(spi_ll_fpga_xmd_lock(true, "rb_client", __LINE__) == 0, "lock");
	check(spi_ll_fpga_xmd_lock(true, "rb_client", __LINE__) == 0, "nested lock");
	check(spi_ll_fpga_xmd_lock(false, "rb_client", __LINE__) == 0, "inner unlock");
	check(spi_sync_read_reg(LOCK_CTRL) & 0x20, "window held after the inner unlock");
	check(spi_ll_fpga_xmd_lock(false, "rb_client", __LINE__) == 0, "outer unlock");
	check(!(spi_sync_read_reg(LOCK_CTRL) & 0x20), "window released");

	// -1 is the answer when no handler is registered at all.
	check(spi_ll_interrupt_unregister(SPI_LL_SOURCE_FPGA, 0x01, NULL, on_irq, NULL,
					  "rb_client") == -1,
	      "nothing registered yet");
	rc = spi_ll_interrupt_register(SPI_LL_SOURCE_FPGA, 0x04, NULL, on_fpga_irq, NULL,
				       "rb_client");
	check(rc == 0, "register an FPGA handler");
	/* Bit 2 pending in both status registers asserts the line. */
	spi_sync_write_reg(STATUS_A, 0xFB);
	spi_sync_write_reg(STATUS_B, 0xFB);
	check(wait_for_completion_timeout(&fpga_irq_done, 2 * HZ) > 0, "FPGA interrupt handled");
	check(unregister_from_handler == -EBUSY, "unregistering from the handler refused");
	// Restores B; the handler already restored A, so nothing reads pending afterwards.
	spi_sync_write_reg(STATUS_B, 0xFF);
	check(atomic_read(&fpga_irqs) == 1, "one interrupt, one call");
	// -2 is the answer when handlers exist but none matches; here the mask 0x08 differs.
	check(spi_ll_interrupt_unregister(SPI_LL_SOURCE_FPGA, 0x08, NULL, on_fpga_irq, NULL,
					  "rb_client") == -2,
	      "other mask not found");
	check(spi_ll_interrupt_unregister(SPI_LL_SOURCE_FPGA, 0x04, NULL, on_fpga_irq, NULL,
					  "rb_client") == 0,
	      "unregister the FPGA handler");

	/* A measurement-module interrupt: the thread reads MA and MB under the window lock. */
	rc = spi_ll_interrupt_register(SPI_LL_SOURCE_XMD, 0x01, NULL, on_xmd_irq, NULL,
				       "rb_client_left");
	check(rc == 0, "register a measurement-module handler");
	// 0xFE clears only bit 0, matching the registered mask 0x01.
	spi_sync_write_reg(STATUS_MA, 0xFE);
	spi_sync_write_reg(STATUS_MB, 0xFE);
	check(wait_for_completion_timeout(&xmd_irq_done, 2 * HZ) > 0,
	      "measurement-module interrupt handled");
	spi_sync_write_reg(STATUS_MB, 0xFF);
	check(atomic_read(&xmd_irqs) == 1, "one measurement-module call");
	check(!(spi_sync_read_reg(LOCK_CTRL) & 0x20), "window released after the dispatch");
	// The pause comes while "rb_client_left" is still registered, so regbridge names it in its
	// warning.
	spi_ll_fpga_pause(true);

	if (failures == 0)
		pr_info("rb_client: all checks passed\n");
	// Init returns 0 even after failures; they show only in the log.
	return 0;
}

static void __exit rb_client_exit(void)
{
}

module_init(rb_client_init);
module_exit(rb_client_exit);
MODULE_LICENSE("GPL");
