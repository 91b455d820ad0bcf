/* FPGA interrupt handlers, their dispatch, the measurement-module window lock and the pause notice.
 *
 * Locks: REG serialises registration against registration and is held while the interrupt line is
 * requested or freed; LIST guards the handler list and is held by the interrupt thread for the
 * whole dispatch, so a handler is never called after its unregistration has returned; XMD guards
 * the lock count and the read-modify-write of the lock control register. Order: REG, LIST, XMD.
 * The interrupt thread takes LIST only, so freeing the line (which waits for the thread) under REG
 * cannot deadlock. */
#include "rb_core.h"
#include "rb_out.h"

#define DRV "[fpga_hadal_ll_spi_drv]: "

enum rb_dispatch rb_dispatch_decide(int source, uint8_t mask, uint8_t a, uint8_t b, uint8_t ma,
				    uint8_t mb)
{
	/* Status bits are active low: a bit is pending when it reads 0 in both registers. */
	switch (source) {
	case RB_SOURCE_FPGA:
		return (mask & (uint8_t)~a & (uint8_t)~b) ? RB_DISPATCH_CALL : RB_DISPATCH_SKIP;
	case RB_SOURCE_XMD:
		return (mask & (uint8_t)~ma & (uint8_t)~mb) ? RB_DISPATCH_CALL : RB_DISPATCH_SKIP;
	default:
		return RB_DISPATCH_UNSUPPORTED;
	}
}

static void lock(struct rb_dev *dev, enum rb_lock_id id)
{
	dev->ops->lock(dev->env, id);
}

static void unlock(struct rb_dev *dev, enum rb_lock_id id)
{
	dev->ops->unlock(dev->env, id);
}

/* Registering from inside a handler would wait for the very dispatch that is running. */
static bool refused_in_dispatch(struct rb_dev *dev, const char *fn, const char *name)
{
	if (!dev->ops->in_dispatch(dev->env))
		return false;
	rb_logf(dev, RB_LOG_ERR, "%s: driver < %s > may not do this from its interrupt handler\n",
		fn, name);
	return true;
}

int rb_irq_register(struct rb_dev *dev, int source, uint8_t mask, void *user, rb_irq_fn handler,
		    const char *name)
{
	struct rb_handler *rec;
	int rc;

	if (!name)
		name = "?";
	if (!handler) {
		rb_logf(dev, RB_LOG_ERR, "spi_ll_interrupt_register: driver < %s > gave no handler\n",
			name);
		return -EINVAL;
	}
	if (refused_in_dispatch(dev, "spi_ll_interrupt_register", name))
		return -EBUSY;
	rec = dev->ops->alloc(dev->env, sizeof(*rec), false);
	if (!rec) {
		rb_logf(dev, RB_LOG_ERR, DRV "kmalloc: FAIL\n");
		return -ENOMEM;
	}
	memset(rec, 0, sizeof(*rec));
	rec->source = source;
	rec->mask = mask;
	rec->user = user;
	rec->handler = handler;
	strncpy(rec->name, name, sizeof(rec->name) - 1);

	lock(dev, RB_LOCK_REG);
	if (!dev->irq_requested) {
		rc = dev->ops->irq_request(dev->env);
		if (rc != 0) {
			unlock(dev, RB_LOCK_REG);
			rb_logf(dev, RB_LOG_ERR,
				"spi_ll_interrupt_register: interrupt request failed < %d >, driver < %s > not registered\n",
				rc, rec->name);
			dev->ops->free(dev->env, rec);
			return rc;
		}
		dev->irq_requested = true;
	}
	lock(dev, RB_LOCK_LIST);
	rec->prev = dev->tail;
	if (dev->tail)
		dev->tail->next = rec;
	else
		dev->head = rec;
	dev->tail = rec;
	unlock(dev, RB_LOCK_LIST);
	unlock(dev, RB_LOCK_REG);
	return 0;
}

static void list_remove(struct rb_dev *dev, struct rb_handler *rec)
{
	if (rec->prev)
		rec->prev->next = rec->next;
	else
		dev->head = rec->next;
	if (rec->next)
		rec->next->prev = rec->prev;
	else
		dev->tail = rec->prev;
}

int rb_irq_unregister(struct rb_dev *dev, int source, uint8_t mask, rb_irq_fn handler,
		      const char *name)
{
	struct rb_handler *rec;
	int rc = 0;

	if (!name)
		name = "?";
	if (refused_in_dispatch(dev, "spi_ll_interrupt_unregister", name))
		return -EBUSY;
	lock(dev, RB_LOCK_REG);
	lock(dev, RB_LOCK_LIST);
	for (rec = dev->head; rec; rec = rec->next)
		if (rec->source == source && rec->mask == mask && rec->handler == handler)
			break;
	if (!dev->head) {
		rb_logf(dev, RB_LOG_ERR, "%d %s: no driver < %s > registered\n", 1014,
			"spi_ll_interrupt_unregister", name);
		rc = -1;
	} else if (!rec) {
		rb_logf(dev, RB_LOG_ERR, "%d %s: driver < %s > not found\n", 1065,
			"spi_ll_interrupt_unregister", name);
		rc = -2;
	} else {
		list_remove(dev, rec);
	}
	unlock(dev, RB_LOCK_LIST);
	if (rc == 0 && !dev->head && dev->irq_requested) {
		dev->ops->irq_free(dev->env);
		dev->irq_requested = false;
	}
	unlock(dev, RB_LOCK_REG);
	if (rc == 0)
		dev->ops->free(dev->env, rec);
	return rc;
}

void rb_irq_shutdown(struct rb_dev *dev)
{
	struct rb_handler *rec, *next;

	lock(dev, RB_LOCK_REG);
	if (dev->irq_requested) {
		dev->ops->irq_free(dev->env);
		dev->irq_requested = false;
	}
	lock(dev, RB_LOCK_LIST);
	rec = dev->head;
	dev->head = NULL;
	dev->tail = NULL;
	unlock(dev, RB_LOCK_LIST);
	unlock(dev, RB_LOCK_REG);
	for (; rec; rec = next) {
		next = rec->next;
		rb_logf(dev, RB_LOG_WARN, "%s: driver < %s > still registered, removed\n",
			"cleanup_module", rec->name);
		dev->ops->free(dev->env, rec);
	}
}

void rb_irq_dispatch(struct rb_dev *dev, int irq)
{
	uint8_t a, b, ma = 0xFF, mb = 0xFF;
	struct rb_handler *rec;
	bool xmd = false;

	lock(dev, RB_LOCK_LIST);
	a = (uint8_t)rb_sync_read_reg(dev, RB_REG_STATUS_A);
	b = (uint8_t)rb_sync_read_reg(dev, RB_REG_STATUS_B);
	for (rec = dev->head; rec; rec = rec->next)
		xmd |= rec->source == RB_SOURCE_XMD;
	/* The measurement module's status lies behind its window, which must be held to read it. */
	if (xmd) {
		rb_xmd_lock(dev, true, "handle_irq_thread", 886);
		ma = (uint8_t)rb_sync_read_reg(dev, RB_REG_STATUS_MA);
		mb = (uint8_t)rb_sync_read_reg(dev, RB_REG_STATUS_MB);
		rb_xmd_lock(dev, false, "handle_irq_thread", 889);
	}
	for (rec = dev->head; rec; rec = rec->next) {
		switch (rb_dispatch_decide(rec->source, rec->mask, a, b, ma, mb)) {
		case RB_DISPATCH_CALL:
			rec->handler(irq, rec->user);
			break;
		case RB_DISPATCH_UNSUPPORTED:
			rb_logf(dev, RB_LOG_ERR, "%d %s: unsupported FPGA-target < %d >\n", 928,
				"handle_irq_thread", rec->source);
			break;
		case RB_DISPATCH_SKIP:
			break;
		}
		rec->count++;
	}
	unlock(dev, RB_LOCK_LIST);
}

void rb_fpga_pause(struct rb_dev *dev, bool pause)
{
	struct rb_handler *rec;

	if (!pause)
		return;
	lock(dev, RB_LOCK_LIST);
	if (dev->head) {
		rb_logf(dev, RB_LOG_WARN,
			"%d %s: WARNING pause of FPGA while following spi device/driver is in use:\n",
			1076, "spi_ll_fpga_pause");
		for (rec = dev->head; rec; rec = rec->next)
			rb_logf(dev, RB_LOG_WARN, "%d %s: driver < %s >\n", 1079, "spi_ll_fpga_pause",
				rec->name);
	}
	unlock(dev, RB_LOCK_LIST);
}

static bool window_taken(struct rb_dev *dev)
{
	int ctrl = rb_sync_read_reg(dev, RB_REG_LOCK_CTRL);

	rb_sync_write_reg(dev, RB_REG_LOCK_CTRL, (uint8_t)(ctrl | RB_LOCK_REQUEST));
	return (rb_sync_read_reg(dev, RB_REG_LOCK_STATUS) & RB_LOCK_BUSY) == 0;
}

int rb_xmd_lock(struct rb_dev *dev, bool take, const char *who, int line)
{
	int rc = 0, tries;

	if (!who)
		who = "?";
	lock(dev, RB_LOCK_XMD);
	if (take) {
		/* Every lock call, nested or not, repeats the handshake. */
		dev->lock_count++;
		for (tries = 0; tries < RB_XMD_LOCK_TRIES; tries++)
			if (window_taken(dev))
				break;
		if (tries == RB_XMD_LOCK_TRIES) {
			rb_logf(dev, RB_LOG_ERR,
				DRV "measurement-module window still busy after %d tries (%s:%d)\n",
				RB_XMD_LOCK_TRIES, who, line);
			rc = -ETIMEDOUT;
		}
	} else if (dev->lock_count <= 0) {
		rb_logf(dev, RB_LOG_ERR, DRV "unlock of the measurement-module window without a lock (%s:%d)\n",
			who, line);
		rc = -EINVAL;
	} else if (--dev->lock_count == 0) {
		int ctrl = rb_sync_read_reg(dev, RB_REG_LOCK_CTRL);

		rb_sync_write_reg(dev, RB_REG_LOCK_CTRL, (uint8_t)(ctrl & 0xDF));
	}
	unlock(dev, RB_LOCK_XMD);
	return rc;
}
