/* Register bridge core: FPGA register access over SPI, the interrupt-handler list, the counted lock
 * of the measurement-module window and the proc command interpreter. It holds no kernel calls of
 * its own: the SPI controller, memory, locks, the interrupt line and the log are reached through
 * struct rb_env_ops, which the module fills with the kernel's services and the host tests with
 * stand-ins. */
#ifndef RB_CORE_H
#define RB_CORE_H

#include "rb_env.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every register operation reports failure as 255. */
#define RB_FAIL 255

#define RB_SPEED_HZ 12000000u
#define RB_SINGLE_BITS 24u
#define RB_BURST_BITS 8u
/* Bits 15 and 14 of a transmitted address carry the transfer kind, so addresses stay below this. */
#define RB_ADDR_LIMIT 0x4000u
#define RB_BURST_READ_FLAGS 0xC000u
#define RB_BURST_WRITE_FLAGS 0x4000u
/* Data bytes per burst transfer, and the largest bursts the request block was sized for. */
#define RB_BURST_CHUNK 32u
#define RB_BURST_MAX_WRITE 1920u
#define RB_BURST_MAX_READ 2048u
#define RB_BURST_MAX_XFERS (1u + (RB_BURST_MAX_READ + RB_BURST_CHUNK - 1u) / RB_BURST_CHUNK)

/* Register address of register `reg` of FPGA module `module`. */
#define RB_REG_ADDR(module, reg) ((module) * 2048u + (reg) * 4u)

#define RB_REG_STATUS_A RB_REG_ADDR(2u, 10u)
#define RB_REG_STATUS_B RB_REG_ADDR(2u, 11u)
#define RB_REG_STATUS_MA RB_REG_ADDR(1u, 80u)
#define RB_REG_STATUS_MB RB_REG_ADDR(1u, 73u)
#define RB_REG_LOCK_CTRL RB_REG_ADDR(1u, 6u)
#define RB_REG_LOCK_STATUS RB_REG_ADDR(1u, 7u)
#define RB_LOCK_REQUEST 0x20u
#define RB_LOCK_BUSY 0x10u
/* How often the lock handshake is tried before the window is given up as stuck. */
#define RB_XMD_LOCK_TRIES 2000

#define RB_SOURCE_FPGA 0
#define RB_SOURCE_XMD 1
#define RB_NAME_MAX 48

#define RB_PROC_NAME "driver/spi_ll_fpga_hadal"
/* The longest command text a proc write may carry: a full write burst of "0xFF " words fits. */
#define RB_PROC_MAX_WRITE 12288u
/* Scratch bytes a proc command needs (burst data read or to be written). */
#define RB_PROC_SCRATCH RB_BURST_MAX_READ

/* Transfer statistics, in the order the status file prints them. */
enum rb_stat {
	RB_STAT_SYNC_READ,
	RB_STAT_SYNC_WRITE,
	RB_STAT_ASYNC_READ,
	RB_STAT_ASYNC_WRITE,
	RB_STAT_SYNC_READ_INC,
	RB_STAT_SYNC_WRITE_INC,
	RB_STAT_ASYNC_READ_INC,
	RB_STAT_ASYNC_WRITE_INC,
	RB_STAT_SYNC_RW,
	RB_STAT_ASYNC_RW,
	RB_STAT_COUNT
};

/* One SPI transfer as the controller sees it. A NULL tx_buf shifts out zeros, a NULL rx_buf
 * discards what comes back (the kernel SPI core's rules). Words of more than 8 bits are held
 * as native 32-bit values, so `len` counts 4 bytes per 24-bit word. Chip select stays asserted
 * from the first to the last transfer of a message. */
struct rb_xfer {
	const void *tx_buf;
	void *rx_buf;
	uint32_t len;
	uint8_t bits_per_word;
	uint32_t speed_hz;
};

/* One SPI message. `port_priv` is room the port asked for (rb_env_ops.port_priv_size), in the
 * same allocation, for its own message and transfer records. */
struct rb_msg {
	struct rb_xfer *xfers;
	unsigned int nxfers;
	void *port_priv;
	/* Called once by the port when an asynchronously submitted message has finished. */
	void (*done)(struct rb_msg *msg, int status);
};

enum rb_log_level { RB_LOG_ERR, RB_LOG_WARN, RB_LOG_INFO };
enum rb_lock_id { RB_LOCK_REG, RB_LOCK_LIST, RB_LOCK_XMD, RB_LOCK_COUNT };

struct rb_env_ops {
	/* SPI controller. sync returns 0 or a negative error once the message has run; async returns
	 * 0 when queued (msg->done follows) or a negative error (msg->done never runs). */
	size_t (*port_priv_size)(unsigned int nxfers);
	int (*spi_sync)(void *env, struct rb_msg *msg);
	int (*spi_async)(void *env, struct rb_msg *msg);
	/* Memory; `atomic` requests must not sleep. */
	void *(*alloc)(void *env, size_t size, bool atomic);
	void (*free)(void *env, void *ptr);
	/* One piece of log text; `cont` when it continues the previous piece's line. */
	void (*log)(void *env, enum rb_log_level level, const char *text, bool cont);
	/* Sleeping locks. */
	void (*lock)(void *env, enum rb_lock_id id);
	void (*unlock)(void *env, enum rb_lock_id id);
	/* The FPGA interrupt line: requested with the first handler, freed with the last. */
	int (*irq_request)(void *env);
	void (*irq_free)(void *env);
	/* True when called from the interrupt thread while it dispatches. */
	bool (*in_dispatch)(void *env);
};

typedef void (*rb_value_done)(uint8_t value);
typedef void (*rb_req_done)(void *req);
typedef void (*rb_bytes_done)(uint8_t *data, uint16_t count);

/* A registered interrupt handler. */
struct rb_handler {
	struct rb_handler *prev, *next;
	int source;
	uint8_t mask;
	void *user;
	rb_irq_fn handler;
	uint32_t count;
	char name[RB_NAME_MAX];
};

struct rb_dev {
	const struct rb_env_ops *ops;
	void *env;
	/* Updated without a lock: a lost update is tolerated. */
	rb_u64 stats[RB_STAT_COUNT];
	struct rb_handler *head, *tail;
	bool irq_requested;
	int lock_count;
};

/* What the status file shows about the SPI device. */
struct rb_spi_info {
	const char *master;
	int mode;
	int bus_num;
	int max_speed_hz;
	int chip_select;
};

void rb_dev_init(struct rb_dev *dev, const struct rb_env_ops *ops, void *env);

/* 24-bit single-transfer word and the burst header. */
uint32_t rb_single_word(bool read, uint16_t addr, uint8_t data);
uint16_t rb_burst_header(bool read, uint16_t addr);
/* Number of SPI transfers of a burst of `count` bytes, header included. */
unsigned int rb_burst_xfers(uint16_t count);

/* Register operations; see regbridge.h for their contract. */
int rb_sync_read_reg(struct rb_dev *dev, uint16_t addr);
int rb_sync_write_reg(struct rb_dev *dev, uint16_t addr, uint8_t value);
int rb_sync_rw_reg(struct rb_dev *dev, uint16_t addr, uint8_t value);
int rb_sync_read_inc_reg(struct rb_dev *dev, uint16_t addr, uint8_t *dest, uint16_t count);
int rb_sync_write_inc_reg(struct rb_dev *dev, uint16_t addr, const uint8_t *src, uint16_t count);
int rb_async_read_reg(struct rb_dev *dev, uint16_t addr, rb_value_done done);
int rb_async_write_reg(struct rb_dev *dev, uint16_t addr, uint8_t value, rb_req_done done);
int rb_async_rw_reg(struct rb_dev *dev, uint16_t addr, uint8_t value, rb_value_done done);
int rb_async_read_inc_reg(struct rb_dev *dev, uint16_t addr, uint16_t count, rb_bytes_done done);
int rb_async_write_inc_reg(struct rb_dev *dev, uint16_t addr, const uint8_t *src, uint16_t count,
			   rb_req_done done);

/* Interrupt handlers. */
enum rb_dispatch { RB_DISPATCH_SKIP, RB_DISPATCH_CALL, RB_DISPATCH_UNSUPPORTED };
enum rb_dispatch rb_dispatch_decide(int source, uint8_t mask, uint8_t a, uint8_t b, uint8_t ma,
				    uint8_t mb);
int rb_irq_register(struct rb_dev *dev, int source, uint8_t mask, void *user, rb_irq_fn handler,
		    const char *name);
int rb_irq_unregister(struct rb_dev *dev, int source, uint8_t mask, rb_irq_fn handler,
		      const char *name);
void rb_irq_dispatch(struct rb_dev *dev, int irq);
/* At unload: frees the interrupt and every handler record still registered. */
void rb_irq_shutdown(struct rb_dev *dev);
void rb_fpga_pause(struct rb_dev *dev, bool pause);
int rb_xmd_lock(struct rb_dev *dev, bool lock, const char *who, int line);

/* The proc status file. */
void rb_proc_show(struct rb_dev *dev, const struct rb_spi_info *info);
/* Runs one command line of `len` bytes; `scratch` holds RB_PROC_SCRATCH bytes. `text` may be NULL
 * when `len` is over RB_PROC_MAX_WRITE (the command is then only refused). */
void rb_proc_command(struct rb_dev *dev, const char *text, size_t len, uint8_t *scratch);

/* Log output (rb_log.c). */
void rb_logf(struct rb_dev *dev, enum rb_log_level level, const char *fmt, ...) RB_PRINTF(3, 4);

#ifdef __cplusplus
}
#endif

#endif
