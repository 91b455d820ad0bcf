/*
 * Decodes one chip-select cycle's SPI bytes into register accesses. Select and deselect reset the
 * byte position. The first two bytes form the header, and each later byte reads or writes one
 * register. Setting the lock request bit starts a busy countdown that status reads use up.
 */
#include "fpga_regs.h"

#ifdef __KERNEL__
#include <linux/string.h>
#else
#include <string.h>
#endif

void fpga_regs_init(struct fpga_regs *f)
{
	memset(f, 0, sizeof(*f));
}

void fpga_regs_select(struct fpga_regs *f)
{
	f->pos = 0;
}

void fpga_regs_deselect(struct fpga_regs *f)
{
	f->cycles++;
	f->pos = 0;
}

static uint8_t read_reg(struct fpga_regs *f, uint16_t addr)
{
	uint8_t v = f->reg[addr];

	if (addr != FPGA_LOCK_STATUS)
		return v;
	/* Each status read while busy_left is nonzero uses up one poll. For example, busy_polls 3
	   gives three busy reads, then clear. */
	if (f->busy_left > 0) {
		f->busy_left--;
		return v | FPGA_LOCK_BUSY;
	}
	return v & (uint8_t)~FPGA_LOCK_BUSY;
}

static void write_reg(struct fpga_regs *f, uint16_t addr, uint8_t v)
{
	/* Only a 0-to-1 change of the request bit rearms the countdown; rewriting a request bit that
	   is already set does not. */
	if (addr == FPGA_LOCK_CTRL && (v & FPGA_LOCK_REQUEST) && !(f->reg[addr] & FPGA_LOCK_REQUEST))
		f->busy_left = f->busy_polls;
	f->reg[addr] = v;
	if (f->on_write)
		f->on_write(f, addr, v);
}

uint8_t fpga_regs_clock(struct fpga_regs *f, uint8_t mosi)
{
	unsigned int pos = f->pos++;
	uint16_t addr;

	if (pos == 0) {
		f->header_hi = mosi;
		return 0xFF;
	}
	if (pos == 1) {
		f->read = (f->header_hi & 0x80u) != 0;
		f->burst = (f->header_hi & 0x40u) != 0;
		f->addr = (uint16_t)(((f->header_hi & 0x3Fu) << 8) | mosi);
		return 0xFF;
	}
	/* A single access moves only the byte at position 2; later bytes are ignored and get 0xFF. */
	if (!f->burst && pos > 2)
		return 0xFF;
	/* A burst wraps from the last register back to register 0. */
	addr = (uint16_t)((f->addr + (pos - 2)) % FPGA_REGS_SIZE);
	if (f->read)
		return read_reg(f, addr);
	write_reg(f, addr, mosi);
	return 0xFF;
}
