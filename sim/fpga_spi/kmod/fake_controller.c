// SPDX-License-Identifier: GPL-2.0
/* A fake SPI controller for booting regbridge under qemu: bus `bus_num` (default 1) with one chip
 * select, 8- and 24-bit words, and the FPGA register model (fpga_regs.c) behind it. Every
 * register write is logged as "fake_fpga_spi: reg 0xADDR <- 0xVV".
 *
 * It also plays the FPGA's interrupt output: GPIO 486 with a level-low interrupt that is asserted
 * while a status bit reads 0 in both registers of a pair (A/B or MA/MB). Writing the status
 * registers over SPI is how a test raises and acknowledges it. */
#include <linux/gpio/driver.h>
#include <linux/irq.h>
#include <linux/irq_work.h>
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

#define STATUS_A 4136
#define STATUS_B 4140
#define STATUS_MA 2368
#define STATUS_MB 2340

static int irq = -1;
static bool irq_masked = true;
static struct irq_work fire_work;
static bool gpio_added;

static bool line_low(void)
{
	const u8 *r = fpga->reg;

	return ((u8)~r[STATUS_A] & (u8)~r[STATUS_B]) || ((u8)~r[STATUS_MA] & (u8)~r[STATUS_MB]);
}

static void fire(struct irq_work *work)
{
	generic_handle_irq(irq);
}

static void maybe_fire(void)
{
	if (irq >= 0 && !READ_ONCE(irq_masked) && line_low())
		irq_work_queue(&fire_work);
}

static void fake_irq_mask(struct irq_data *d)
{
	WRITE_ONCE(irq_masked, true);
}

/* A level interrupt that is still asserted when unmasked fires again. */
static void fake_irq_unmask(struct irq_data *d)
{
	WRITE_ONCE(irq_masked, false);
	maybe_fire();
}

static int fake_irq_set_type(struct irq_data *d, unsigned int type)
{
	return type == IRQ_TYPE_LEVEL_LOW ? 0 : -EINVAL;
}

static struct irq_chip fake_irq_chip = {
	.name = "fake_fpga",
	.irq_mask = fake_irq_mask,
	.irq_unmask = fake_irq_unmask,
	.irq_set_type = fake_irq_set_type,
};

static int fake_gpio_get(struct gpio_chip *gc, unsigned int offset)
{
	return !line_low();
}

static int fake_gpio_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	return 0;
}

static int fake_gpio_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return GPIO_LINE_DIRECTION_IN;
}

static int fake_gpio_to_irq(struct gpio_chip *gc, unsigned int offset)
{
	return irq;
}

static struct gpio_chip fake_gpio = {
	.label = "fake_fpga_int",
	.owner = THIS_MODULE,
	.base = 486,
	.ngpio = 1,
	.get = fake_gpio_get,
	.direction_input = fake_gpio_direction_input,
	.get_direction = fake_gpio_get_direction,
	.to_irq = fake_gpio_to_irq,
};

static void log_write(struct fpga_regs *f, uint16_t addr, uint8_t value)
{
	pr_info("fake_fpga_spi: reg 0x%04x <- 0x%02x\n", addr, value);
	if (addr == STATUS_A || addr == STATUS_B || addr == STATUS_MA || addr == STATUS_MB)
		maybe_fire();
}

static void fake_irq_remove(void)
{
	if (gpio_added)
		gpiochip_remove(&fake_gpio);
	if (irq >= 0) {
		irq_work_sync(&fire_work);
		irq_free_desc(irq);
	}
}

static int fake_irq_add(void)
{
	int rc;

	init_irq_work(&fire_work, fire);
	irq = irq_alloc_desc(0);
	if (irq < 0)
		return irq;
	irq_set_chip_and_handler(irq, &fake_irq_chip, handle_level_irq);
	irq_clear_status_flags(irq, IRQ_NOREQUEST | IRQ_NOPROBE);
	rc = gpiochip_add_data(&fake_gpio, NULL);
	if (rc)
		return rc;
	gpio_added = true;
	return 0;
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
			word = wb == 1 ? tx[off] : wb == 2 ? *(const u16 *)(tx + off) :
							   *(const u32 *)(tx + off);
		for (b = on_wire - 1; b >= 0; b--)
			in = (in << 8) | fpga_regs_clock(fpga, (u8)(word >> (8 * b)));
		if (rx && wb == 1)
			rx[off] = (u8)in;
		else if (rx && wb == 2)
			*(u16 *)(rx + off) = (u16)in;
		else if (rx)
			*(u32 *)(rx + off) = in;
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
	/* Nothing pending: status bits are active low. */
	fpga->reg[STATUS_A] = fpga->reg[STATUS_B] = fpga->reg[STATUS_MA] = fpga->reg[STATUS_MB] = 0xFF;
	rc = fake_irq_add();
	if (rc) {
		fake_irq_remove();
		kfree(fpga);
		return rc;
	}
	pdev = platform_device_register_simple("fake_fpga_spi", -1, NULL, 0);
	if (IS_ERR(pdev)) {
		fake_irq_remove();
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
	fake_irq_remove();
	kfree(fpga);
	return rc;
}

static void __exit fake_exit(void)
{
	spi_unregister_controller(ctlr);
	platform_device_unregister(pdev);
	fake_irq_remove();
	kfree(fpga);
}

module_init(fake_init);
module_exit(fake_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Fake SPI controller with an FPGA register model");
