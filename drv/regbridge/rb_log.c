/*
 * Gathers log text in an rb_out buffer and passes it to the environment's log callback one piece
 * at a time. A piece is cut at each newline, or when the buffer is one byte short of full so the
 * terminating NUL still fits. rb_logf formats a whole message, then pushes it through the same
 * path.
 */
#include "rb_out.h"

void rb_out_init(struct rb_out *out, struct rb_dev *dev, enum rb_log_level level)
{
	out->dev = dev;
	out->level = level;
	out->cont = false;
	out->len = 0;
}

void rb_out_flush(struct rb_out *out)
{
	if (out->len == 0)
		return;
	out->buf[out->len] = '\0';
	out->dev->ops->log(out->dev->env, out->level, out->buf, out->cont);
	/* Records whether this piece ended mid-line, so the next piece is passed as a continuation. */
	out->cont = out->buf[out->len - 1] != '\n';
	out->len = 0;
}

static void out_text(struct rb_out *out, const char *text)
{
	for (; *text != '\0'; text++) {
		out->buf[out->len++] = *text;
		if (*text == '\n' || out->len == sizeof(out->buf) - 1)
			rb_out_flush(out);
	}
}

void rb_out_printf(struct rb_out *out, const char *fmt, ...)
{
	/* Pieces are short formats; the longest is the usage text. */
	char piece[512];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(piece, sizeof(piece), fmt, ap);
	va_end(ap);
	out_text(out, piece);
}

void rb_logf(struct rb_dev *dev, enum rb_log_level level, const char *fmt, ...)
{
	struct rb_out out;
	char piece[512];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(piece, sizeof(piece), fmt, ap);
	va_end(ap);
	rb_out_init(&out, dev, level);
	out_text(&out, piece);
	rb_out_flush(&out);
}
