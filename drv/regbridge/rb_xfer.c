/* FPGA register transfers: 24-bit single transfers and 8-bit bursts, synchronous and queued. */
#include "rb_core.h"

#define DRV "[fpga_hadal_ll_spi_drv]: "

/* Buffers that go on the wire start on their own cache lines, away from the descriptors the CPU
 * writes, so that a DMA-capable controller can map them. */
#define RB_DMA_ALIGN 128u

static size_t align_to(size_t value, size_t to)
{
	return (value + to - 1) & ~(to - 1);
}

void rb_dev_init(struct rb_dev *dev, const struct rb_env_ops *ops, void *env)
{
	memset(dev, 0, sizeof(*dev));
	dev->ops = ops;
	dev->env = env;
}

uint32_t rb_single_word(bool read, uint16_t addr, uint8_t data)
{
	return (read ? 0x800000u : 0u) | ((uint32_t)(addr & 0x7FFFu) << 8) | data;
}

uint16_t rb_burst_header(bool read, uint16_t addr)
{
	return (uint16_t)(addr | (read ? RB_BURST_READ_FLAGS : RB_BURST_WRITE_FLAGS));
}

unsigned int rb_burst_xfers(uint16_t count)
{
	return 1u + ((unsigned int)count + RB_BURST_CHUNK - 1u) / RB_BURST_CHUNK;
}

/* An address with bit 14 or 15 set would change the kind of transfer the FPGA sees. */
static bool addr_ok(struct rb_dev *dev, uint16_t addr)
{
	if (addr < RB_ADDR_LIMIT)
		return true;
	rb_logf(dev, RB_LOG_ERR, DRV "address 0x%04X out of range\n", addr);
	return false;
}

static void *alloc_req(struct rb_dev *dev, size_t size, bool atomic)
{
	void *req = dev->ops->alloc(dev->env, size, atomic);

	if (!req)
		rb_logf(dev, RB_LOG_ERR, DRV "kmalloc: FAIL\n");
	else
		memset(req, 0, size);
	return req;
}

/* Each request block starts with its message, so the message is also the block to free. */
static int submit_sync(struct rb_dev *dev, struct rb_msg *msg)
{
	if (dev->ops->spi_sync(dev->env, msg) == 0)
		return 0;
	rb_logf(dev, RB_LOG_ERR, DRV "spi_sync: FAIL\n");
	dev->ops->free(dev->env, msg);
	return RB_FAIL;
}

/* Once queued the request belongs to its completion, which may already have run. */
static int submit_async(struct rb_dev *dev, struct rb_msg *msg,
			void (*complete)(struct rb_msg *, int))
{
	msg->done = complete;
	if (dev->ops->spi_async(dev->env, msg) == 0)
		return 0;
	rb_logf(dev, RB_LOG_ERR, DRV "spi_async: FAIL\n");
	dev->ops->free(dev->env, msg);
	return RB_FAIL;
}

/* ---- single transfers ---- */

enum single_op { OP_READ, OP_WRITE, OP_RW };

static const struct {
	bool read_flag;
	enum rb_stat sync_stat;
	enum rb_stat async_stat;
} single_ops[] = {
	[OP_READ] = { true, RB_STAT_SYNC_READ, RB_STAT_ASYNC_READ },
	[OP_WRITE] = { false, RB_STAT_SYNC_WRITE, RB_STAT_ASYNC_WRITE },
	[OP_RW] = { true, RB_STAT_SYNC_RW, RB_STAT_ASYNC_RW },
};

struct single_req {
	struct rb_msg msg; /* first: the port hands this back */
	struct rb_xfer xfer;
	struct rb_dev *dev;
	enum single_op op;
	rb_value_done value_done;
	rb_req_done req_done;
	/* Sent and received in place: the FPGA answers in the low byte. */
	uint32_t *word;
};

static struct single_req *single_new(struct rb_dev *dev, enum single_op op, uint16_t addr,
				     uint8_t value, bool atomic)
{
	size_t priv_off = align_to(sizeof(struct single_req), sizeof(void *));
	size_t word_off = align_to(priv_off + dev->ops->port_priv_size(1), RB_DMA_ALIGN);
	struct single_req *req = alloc_req(dev, word_off + sizeof(uint32_t), atomic);

	if (!req)
		return NULL;
	req->dev = dev;
	req->op = op;
	req->word = (uint32_t *)((char *)req + word_off);
	*req->word = rb_single_word(single_ops[op].read_flag, addr, op == OP_READ ? 0 : value);
	req->xfer.tx_buf = req->word;
	req->xfer.rx_buf = req->word;
	req->xfer.len = sizeof(uint32_t);
	req->xfer.bits_per_word = RB_SINGLE_BITS;
	req->xfer.speed_hz = RB_SPEED_HZ;
	req->msg.xfers = &req->xfer;
	req->msg.nxfers = 1;
	req->msg.port_priv = (char *)req + priv_off;
	return req;
}

static int sync_single(struct rb_dev *dev, enum single_op op, uint16_t addr, uint8_t value)
{
	struct single_req *req;
	int result;

	if (!addr_ok(dev, addr))
		return RB_FAIL;
	req = single_new(dev, op, addr, value, false);
	if (!req || submit_sync(dev, &req->msg) != 0)
		return RB_FAIL;
	result = op == OP_WRITE ? value : (int)(*req->word & 0xFFu);
	dev->stats[single_ops[op].sync_stat] += 3;
	dev->ops->free(dev->env, req);
	return result;
}

int rb_sync_read_reg(struct rb_dev *dev, uint16_t addr)
{
	return sync_single(dev, OP_READ, addr, 0);
}

int rb_sync_write_reg(struct rb_dev *dev, uint16_t addr, uint8_t value)
{
	return sync_single(dev, OP_WRITE, addr, value);
}

int rb_sync_rw_reg(struct rb_dev *dev, uint16_t addr, uint8_t value)
{
	return sync_single(dev, OP_RW, addr, value);
}

/* A failed transfer still completes, with 255 in place of the byte that never arrived. */
static void single_finish(struct rb_msg *msg, int status)
{
	struct single_req *req = (struct single_req *)msg;
	struct rb_dev *dev = req->dev;

	if (req->value_done)
		req->value_done(status != 0 ? RB_FAIL : (uint8_t)(*req->word & 0xFFu));
	if (req->req_done)
		req->req_done(req);
	dev->stats[single_ops[req->op].async_stat] += 3;
	dev->ops->free(dev->env, req);
}

static void async_read_reg_complete(struct rb_msg *msg, int status)
{
	single_finish(msg, status);
}

static void async_write_reg_complete(struct rb_msg *msg, int status)
{
	single_finish(msg, status);
}

static void async_rw_reg_complete(struct rb_msg *msg, int status)
{
	single_finish(msg, status);
}

static int async_single(struct rb_dev *dev, enum single_op op, uint16_t addr, uint8_t value,
			void (*complete)(struct rb_msg *, int), rb_value_done value_done,
			rb_req_done req_done)
{
	struct single_req *req;

	if (!addr_ok(dev, addr))
		return RB_FAIL;
	req = single_new(dev, op, addr, value, true);
	if (!req)
		return RB_FAIL;
	req->value_done = value_done;
	req->req_done = req_done;
	return submit_async(dev, &req->msg, complete);
}

int rb_async_read_reg(struct rb_dev *dev, uint16_t addr, rb_value_done done)
{
	return async_single(dev, OP_READ, addr, 0, async_read_reg_complete, done, NULL);
}

int rb_async_write_reg(struct rb_dev *dev, uint16_t addr, uint8_t value, rb_req_done done)
{
	return async_single(dev, OP_WRITE, addr, value, async_write_reg_complete, NULL, done);
}

int rb_async_rw_reg(struct rb_dev *dev, uint16_t addr, uint8_t value, rb_value_done done)
{
	return async_single(dev, OP_RW, addr, value, async_rw_reg_complete, done, NULL);
}

/* ---- bursts ---- */

struct burst_req {
	struct rb_msg msg; /* first: the port hands this back */
	struct rb_dev *dev;
	uint16_t count;
	rb_bytes_done bytes_done;
	rb_req_done req_done;
	uint8_t *data;
	struct rb_xfer xfers[];
};

/* One block per burst: descriptors, the port's records, the 2-byte header and the data, so that
 * the whole burst is one message and one chip-select cycle. A read shifts out zeros while it
 * clocks the data in; a write discards what comes back. */
static struct burst_req *burst_new(struct rb_dev *dev, bool read, uint16_t addr, uint16_t count)
{
	unsigned int limit = read ? RB_BURST_MAX_READ : RB_BURST_MAX_WRITE;
	unsigned int n, k;
	size_t priv_off, hdr_off, data_off;
	struct burst_req *req;
	uint16_t header;
	uint8_t *hdr;

	if (!addr_ok(dev, addr))
		return NULL;
	if (count > limit) {
		rb_logf(dev, RB_LOG_ERR, DRV "burst of %u bytes is over the limit of %u\n",
			(unsigned int)count, limit);
		return NULL;
	}
	n = rb_burst_xfers(count);
	priv_off = align_to(sizeof(struct burst_req) + n * sizeof(struct rb_xfer), sizeof(void *));
	hdr_off = align_to(priv_off + dev->ops->port_priv_size(n), RB_DMA_ALIGN);
	data_off = hdr_off + RB_DMA_ALIGN;
	req = alloc_req(dev, data_off + count, false);
	if (!req)
		return NULL;
	req->dev = dev;
	req->count = count;
	req->data = (uint8_t *)req + data_off;
	hdr = (uint8_t *)req + hdr_off;
	header = rb_burst_header(read, addr);
	hdr[0] = (uint8_t)(header >> 8);
	hdr[1] = (uint8_t)(header & 0xFFu);
	req->xfers[0].tx_buf = hdr;
	req->xfers[0].len = 2;
	for (k = 1; k < n; k++) {
		unsigned int off = (k - 1) * RB_BURST_CHUNK;
		unsigned int len = count - off < RB_BURST_CHUNK ? count - off : RB_BURST_CHUNK;

		if (read)
			req->xfers[k].rx_buf = req->data + off;
		else
			req->xfers[k].tx_buf = req->data + off;
		req->xfers[k].len = len;
	}
	for (k = 0; k < n; k++) {
		req->xfers[k].bits_per_word = RB_BURST_BITS;
		req->xfers[k].speed_hz = RB_SPEED_HZ;
	}
	req->msg.xfers = req->xfers;
	req->msg.nxfers = n;
	req->msg.port_priv = (char *)req + priv_off;
	return req;
}

static bool buffer_ok(struct rb_dev *dev, const void *buf, uint16_t count)
{
	if (buf != NULL || count == 0)
		return true;
	rb_logf(dev, RB_LOG_ERR, DRV "burst of %u bytes without a buffer\n", (unsigned int)count);
	return false;
}

static int sync_burst(struct rb_dev *dev, bool read, uint16_t addr, uint8_t *dest,
		      const uint8_t *src, uint16_t count)
{
	struct burst_req *req;

	if (!buffer_ok(dev, read ? (const void *)dest : src, count))
		return RB_FAIL;
	req = burst_new(dev, read, addr, count);
	if (!req)
		return RB_FAIL;
	if (!read && count > 0)
		memcpy(req->data, src, count);
	if (submit_sync(dev, &req->msg) != 0)
		return RB_FAIL;
	if (read && count > 0)
		memcpy(dest, req->data, count);
	dev->stats[read ? RB_STAT_SYNC_READ_INC : RB_STAT_SYNC_WRITE_INC] += (rb_u64)count + 2;
	dev->ops->free(dev->env, req);
	return 0;
}

int rb_sync_read_inc_reg(struct rb_dev *dev, uint16_t addr, uint8_t *dest, uint16_t count)
{
	return sync_burst(dev, true, addr, dest, NULL, count);
}

int rb_sync_write_inc_reg(struct rb_dev *dev, uint16_t addr, const uint8_t *src, uint16_t count)
{
	return sync_burst(dev, false, addr, NULL, src, count);
}

/* The caller's bytes are the request's own data area, valid only during the call; a failed
 * transfer hands over 0xFF bytes, never what happened to be in memory. */
static void async_read_inc_reg_complete(struct rb_msg *msg, int status)
{
	struct burst_req *req = (struct burst_req *)msg;
	struct rb_dev *dev = req->dev;

	if (status != 0)
		memset(req->data, 0xFF, req->count);
	if (req->bytes_done)
		req->bytes_done(req->data, req->count);
	dev->stats[RB_STAT_ASYNC_READ_INC] += (rb_u64)req->count + 2;
	dev->ops->free(dev->env, req);
}

static void async_write_inc_reg_complete(struct rb_msg *msg, int status)
{
	struct burst_req *req = (struct burst_req *)msg;
	struct rb_dev *dev = req->dev;

	if (req->req_done)
		req->req_done(req);
	dev->stats[RB_STAT_ASYNC_WRITE_INC] += (rb_u64)req->count + 2;
	dev->ops->free(dev->env, req);
}

int rb_async_read_inc_reg(struct rb_dev *dev, uint16_t addr, uint16_t count, rb_bytes_done done)
{
	struct burst_req *req = burst_new(dev, true, addr, count);

	if (!req)
		return RB_FAIL;
	req->bytes_done = done;
	return submit_async(dev, &req->msg, async_read_inc_reg_complete);
}

int rb_async_write_inc_reg(struct rb_dev *dev, uint16_t addr, const uint8_t *src, uint16_t count,
			   rb_req_done done)
{
	struct burst_req *req;

	if (!buffer_ok(dev, src, count))
		return RB_FAIL;
	req = burst_new(dev, false, addr, count);
	if (!req)
		return RB_FAIL;
	if (count > 0)
		memcpy(req->data, src, count);
	req->req_done = done;
	return submit_async(dev, &req->msg, async_write_inc_reg_complete);
}
