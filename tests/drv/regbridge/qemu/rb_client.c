// SPDX-License-Identifier: GPL-2.0
/* A client of regbridge's exported operations, loaded under qemu on the fake controller: it uses
 * each kind of operation once and logs "rb_client: all checks passed" or what went wrong. */
#include <linux/completion.h>
#include <linux/module.h>
#include <linux/string.h>

#include "regbridge.h"

#define REG 4232 /* module 2, register 0x22 */
#define BURST 40
#define LOCK_CTRL 2072

static DECLARE_COMPLETION(value_done);
static DECLARE_COMPLETION(bytes_done);
static DECLARE_COMPLETION(write_done);
static u8 async_value;
static u8 async_bytes[BURST];
static int failures;

static void on_value(u8 value)
{
	async_value = value;
	complete(&value_done);
}

static void on_bytes(u8 *data, u16 count)
{
	memcpy(async_bytes, data, min_t(u16, count, BURST));
	complete(&bytes_done);
}

static void on_write(void *req)
{
	complete(&write_done);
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

	for (i = 0; i < BURST; i++)
		out[i] = (u8)(i * 3 + 1);
	check(spi_sync_write_reg(REG, 0x5A) == 0x5A, "sync write");
	check(spi_sync_read_reg(REG) == 0x5A, "sync read");
	check(spi_sync_rw_reg(REG, 0x01) == 0x5A, "sync read-write");
	check(spi_sync_write_inc_reg(100, out, BURST) == 0, "burst write");
	memset(in, 0, sizeof(in));
	check(spi_sync_read_inc_reg(100, in, BURST) == 0 && memcmp(in, out, BURST) == 0,
	      "burst read");
	check(spi_sync_write_inc_reg(0, out, 1921) == 255, "oversized burst refused");

	check(spi_async_write_reg(REG, 0x6B, on_write) == 0, "async write queued");
	check(wait_for_completion_timeout(&write_done, HZ) > 0, "async write completed");
	check(spi_async_read_reg(REG, on_value) == 0, "async read queued");
	check(wait_for_completion_timeout(&value_done, HZ) > 0 && async_value == 0x6B,
	      "async read value");
	check(spi_async_read_inc_reg(100, BURST, on_bytes) == 0, "async burst queued");
	check(wait_for_completion_timeout(&bytes_done, HZ) > 0 &&
		      memcmp(async_bytes, out, BURST) == 0,
	      "async burst bytes");

	check(spi_ll_fpga_xmd_lock(true, "rb_client", __LINE__) == 0, "lock");
	check(spi_ll_fpga_xmd_lock(true, "rb_client", __LINE__) == 0, "nested lock");
	check(spi_ll_fpga_xmd_lock(false, "rb_client", __LINE__) == 0, "inner unlock");
	check(spi_sync_read_reg(LOCK_CTRL) & 0x20, "window held after the inner unlock");
	check(spi_ll_fpga_xmd_lock(false, "rb_client", __LINE__) == 0, "outer unlock");
	check(!(spi_sync_read_reg(LOCK_CTRL) & 0x20), "window released");

	/* No GPIO 486 here: the interrupt cannot be had, and registration must say so. */
	rc = spi_ll_interrupt_register(SPI_LL_SOURCE_FPGA, 0x01, NULL, on_irq, NULL, "rb_client");
	check(rc < 0, "registration without an interrupt line refused");
	check(spi_ll_interrupt_unregister(SPI_LL_SOURCE_FPGA, 0x01, NULL, on_irq, NULL,
					  "rb_client") == -1,
	      "nothing registered");
	spi_ll_fpga_pause(true);

	if (failures == 0)
		pr_info("rb_client: all checks passed\n");
	return 0;
}

static void __exit rb_client_exit(void)
{
}

module_init(rb_client_init);
module_exit(rb_client_exit);
MODULE_LICENSE("GPL");
