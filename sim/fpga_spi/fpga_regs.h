/* The FPGA's SPI register interface, as a byte-level model for the host and for a fake kernel SPI
 * controller. Kernel-free C so that both can use it.
 *
 * Each chip-select cycle starts with a 16-bit header, most significant byte first: bit 15 asks
 * for a read, bit 14 for a burst, bits 13-0 are the register address. A single access moves one
 * data byte; a burst moves bytes until chip select is released, advancing one address per byte.
 * While reading, the FPGA drives the register contents and ignores what it receives; while
 * writing it stores what it receives. During the header it drives 0xFF (the idle line).
 *
 * The lock handshake of the measurement-module window: setting the request bit 0x20 of the lock
 * control register makes the busy bit 0x10 of the lock status register read 1 for the next
 * `busy_polls` reads. */
#ifndef FPGA_REGS_H
#define FPGA_REGS_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdbool.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define FPGA_REGS_SIZE 0x4000u
#define FPGA_LOCK_CTRL 2072u
#define FPGA_LOCK_STATUS 2076u
#define FPGA_LOCK_REQUEST 0x20u
#define FPGA_LOCK_BUSY 0x10u

struct fpga_regs {
	uint8_t reg[FPGA_REGS_SIZE];
	unsigned int busy_polls;
	/* Told of every register write, when set. */
	void (*on_write)(struct fpga_regs *f, uint16_t addr, uint8_t value);
	/* Chip-select cycles completed, and the state of the one in progress. */
	unsigned int cycles;
	unsigned int pos;
	uint8_t header_hi;
	bool read;
	bool burst;
	uint16_t addr;
	unsigned int busy_left;
};

void fpga_regs_init(struct fpga_regs *f);
void fpga_regs_select(struct fpga_regs *f);
/* Clocks one byte in and returns the byte the FPGA drives meanwhile. */
uint8_t fpga_regs_clock(struct fpga_regs *f, uint8_t mosi);
void fpga_regs_deselect(struct fpga_regs *f);

#ifdef __cplusplus
}
#endif

#endif
