/* Log text assembled from pieces: the kernel log takes records of bounded length, so a long line
 * (a burst's bytes) leaves in several pieces, each after the first marked as a continuation. */
#ifndef RB_OUT_H
#define RB_OUT_H

#include "rb_core.h"

#define RB_OUT_PIECE 160

struct rb_out {
	struct rb_dev *dev;
	enum rb_log_level level;
	bool cont;
	size_t len;
	char buf[RB_OUT_PIECE];
};

void rb_out_init(struct rb_out *out, struct rb_dev *dev, enum rb_log_level level);
void rb_out_printf(struct rb_out *out, const char *fmt, ...) RB_PRINTF(2, 3);
/* Hands over what is still buffered. */
void rb_out_flush(struct rb_out *out);

#endif
