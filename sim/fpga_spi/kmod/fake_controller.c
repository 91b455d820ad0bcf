// SPDX-License-Identifier: GPL-2.0
/* A fake SPI controller for booting regbridge under qemu: bus `bus_num` (default 1) with one chip
 * select, 8- and 24-bit words, and the FPGA register model (fpga_regs.c) behind it. Every
 * register write is logged as "fake_fpga_spi: reg 0xADDR <- 0xVV". */
#include <linux/module.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>

#include "fpga_regs.h"

static short bus_num = 1;
module_param(bus_num, short, 0444);

static struct platform_device *pdev;
static struct spi_controller *ctlr;
static struct fpga_regs *fpga;

static void log_write(struct fpga_regs *f, uint16_t addr, uint8_t value)
{
	pr_info("fake_fpga_spi: reg 0x%04x <- 0x%02x\n", addr, value);
}

/* The line level: chip select is active low in mode 0. */
static void fake_set_cs(struct spi_device *spi, bool level)
{
	if (level)
		fpga_regs_deselect(fpga);
	else
		fpga_regs_select(fpga);
}

static int fake_transfer_one(struct spi_controller *c, struct spi_device *spi,
			     struct spi_transfer *t)
{
	unsigned int wb = t->bits_per_word <= 8 ? 1 : t->bits_per_word <= 16 ? 2 : 4;
	unsigned int on_wire = t->bits_per_word / 8;
	const u8 *tx = t->tx_buf;
	u8 *rx = t->rx_buf;
	unsigned int off;
	int b;

	for (off = 0; off + wb <= t->len; off += wb) {
		u32 word = 0, in = 0;

		if (tx)
			memcpy(&word, tx + off, wb);
		for (b = on_wire - 1; b >= 0; b--)
			in = (in << 8) | fpga_regs_clock(fpga, (u8)(word >> (8 * b)));
		if (rx)
			memcpy(rx + off, &in, wb);
	}
	return 0;
}

static int __init fake_init(void)
{
	int rc;

	fpga = kzalloc(sizeof(*fpga), GFP_KERNEL);
	if (!fpga)
		return -ENOMEM;
	fpga_regs_init(fpga);
	fpga->on_write = log_write;
	pdev = platform_device_register_simple("fake_fpga_spi", -1, NULL, 0);
	if (IS_ERR(pdev)) {
		kfree(fpga);
		return PTR_ERR(pdev);
	}
	ctlr = spi_alloc_master(&pdev->dev, 0);
	if (!ctlr) {
		rc = -ENOMEM;
		goto fail;
	}
	ctlr->bus_num = bus_num;
	ctlr->num_chipselect = 1;
	ctlr->bits_per_word_mask = SPI_BPW_MASK(8) | SPI_BPW_MASK(24);
	ctlr->max_speed_hz = 50000000;
	ctlr->set_cs = fake_set_cs;
	ctlr->transfer_one = fake_transfer_one;
	rc = spi_register_controller(ctlr);
	if (rc) {
		spi_controller_put(ctlr);
		goto fail;
	}
	return 0;
fail:
	platform_device_unregister(pdev);
	kfree(fpga);
	return rc;
}

static void __exit fake_exit(void)
{
	spi_unregister_controller(ctlr);
	platform_device_unregister(pdev);
	kfree(fpga);
}

module_init(fake_init);
module_exit(fake_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Fake SPI controller with an FPGA register model");
