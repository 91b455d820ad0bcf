/* FPGA register access for other kernel modules (exported GPL-only by regbridge.ko).
 *
 * Register address: module x 2048 + register x 4, below 0x4000. Every operation returns 255 on
 * failure; a register that holds 0xFF reads as 255 too, so callers that must tell the two apart
 * use the burst read. Synchronous operations sleep (process context). Asynchronous single
 * operations do not sleep; asynchronous bursts allocate with sleeping allowed. Completions run in
 * the SPI controller's completion context, once per queued request, also after a failed transfer
 * (a read then hands over 255, a burst read 0xFF bytes), and must not sleep. Bursts carry at most
 * 1920 bytes written or 2048 bytes read. */
#ifndef REGBRIDGE_H
#define REGBRIDGE_H

#include <linux/types.h>
#include <linux/interrupt.h>

typedef void (*spi_ll_value_done_t)(u8 value);
/* Write completions get an opaque pointer to the finished request. */
typedef void (*spi_ll_req_done_t)(void *req);
/* The bytes are valid only during the call. */
typedef void (*spi_ll_bytes_done_t)(u8 *data, u16 count);

int spi_sync_read_reg(u16 addr);
int spi_sync_write_reg(u16 addr, u8 value);
int spi_sync_rw_reg(u16 addr, u8 value);
int spi_sync_read_inc_reg(u16 addr, u8 *dest, u16 count);
int spi_sync_write_inc_reg(u16 addr, const u8 *src, u16 count);
int spi_async_read_reg(u16 addr, spi_ll_value_done_t done);
int spi_async_write_reg(u16 addr, u8 value, spi_ll_req_done_t done);
int spi_async_rw_reg(u16 addr, u8 value, spi_ll_value_done_t done);
int spi_async_read_inc_reg(u16 addr, u16 count, spi_ll_bytes_done_t done);
int spi_async_write_inc_reg(u16 addr, const u8 *src, u16 count, spi_ll_req_done_t done);

/* Interrupt sources of spi_ll_interrupt_register. */
#define SPI_LL_SOURCE_FPGA 0
#define SPI_LL_SOURCE_XMD 1

/* Handlers run in the interrupt thread (they may sleep and use the synchronous operations) and
 * must not register or unregister handlers themselves. Register returns 0 or a negative error
 * (no memory, interrupt line unavailable); unregister returns 0, -1 when nothing is registered
 * and -2 when no handler matches source, mask and handler. */
int spi_ll_interrupt_register(int source, u8 mask, void *user, irq_handler_t handler,
			      void *reserved, const char *name);
int spi_ll_interrupt_unregister(int source, u8 mask, void *reserved, irq_handler_t handler,
				void *reserved2, const char *name);
/* Counted lock of the measurement-module register window: 0, or -ETIMEDOUT when the window
 * stayed busy (the lock is still counted and must be released), or -EINVAL for an unlock
 * without a lock. */
int spi_ll_fpga_xmd_lock(bool lock, const char *name, int line);
void spi_ll_fpga_pause(bool pause);

#endif
