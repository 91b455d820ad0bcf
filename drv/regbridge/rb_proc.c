/* The status file: reading it logs the SPI set-up, the statistics and the handlers; writing a
 * command line to it reads or writes registers. The command text comes from a shell user, so
 * every word is checked and nothing is written beyond the caller's scratch area. */
#include "rb_core.h"
#include "rb_out.h"

#define PROC "spi_ll_fpga_hadal: "

/* Indexed by enum rb_stat through designated initialisers, so each label stays with its counter
   whatever the enum order. */
static const struct {
	const char *label;
	const char *unit;
} stat_lines[RB_STAT_COUNT] = {
	[RB_STAT_SYNC_READ] = { "SPI Sync  Read       ", "Bytes" },
	[RB_STAT_SYNC_WRITE] = { "SPI Sync  Write      ", "Bytes" },
	[RB_STAT_ASYNC_READ] = { "SPI Async Read       ", "Bytes" },
	[RB_STAT_ASYNC_WRITE] = { "SPI Async Write      ", "Bytes" },
	[RB_STAT_SYNC_READ_INC] = { "SPI Sync  Read Inc   ", "Bytes" },
	[RB_STAT_SYNC_WRITE_INC] = { "SPI Sync  Write Inc  ", "Bytes" },
	[RB_STAT_ASYNC_READ_INC] = { "SPI Async Read Inc   ", "Bytes" },
	[RB_STAT_ASYNC_WRITE_INC] = { "SPI Async Write Inc  ", "bytes" },
	[RB_STAT_SYNC_RW] = { "SPI Sync  RW         ", "Bytes" },
	[RB_STAT_ASYNC_RW] = { "SPI Async RW         ", "Bytes" },
};

void rb_proc_show(struct rb_dev *dev, const struct rb_spi_info *info)
{
	struct rb_handler *rec;
	struct rb_out out;
	int i;

	rb_out_init(&out, dev, RB_LOG_INFO);
	rb_out_printf(&out,
		      "\n SPI configuration        \n SPI master           : %s   \n SPI Mode             : %d   \n SPI Bus Number       : %d   \n SPI frequency        : %d Hz\n SPI Chipselect       : %d   \n ",
		      info->master ? info->master : "?", info->mode, info->bus_num,
		      info->max_speed_hz, info->chip_select);
	rb_out_printf(&out, "SPI statistics                  \n");
	for (i = 0; i < RB_STAT_COUNT; i++)
		rb_out_printf(&out, " %s: %8llu %s\n", stat_lines[i].label, dev->stats[i],
			      stat_lines[i].unit);
	rb_out_printf(&out, "\n Registered SPI IRQs\n ");
	/* LIST is held while walking the handlers because unregistration unlinks a record under LIST
	   and frees it only afterwards; without the lock a record could be freed during the walk. */
	dev->ops->lock(dev->env, RB_LOCK_LIST);
	for (rec = dev->head; rec; rec = rec->next)
		rb_out_printf(&out, "\t%s count: %d\n ", rec->name, (int)rec->count);
	dev->ops->unlock(dev->env, RB_LOCK_LIST);
	rb_out_flush(&out);
}

static void usage(struct rb_dev *dev)
{
	rb_logf(dev, RB_LOG_INFO,
		"\n Usage:\n \techo <cmd> <module> <address> <data/len> > /proc/%s \n\n Example:\n\n \tRead      : \t echo rd 2 22 > /proc/%s \n \tWrite     : \t echo wr 2 22 2 > /proc/%s \n \tRead Inc  : \t echo ri 2 22 2 > /proc/%s \n \tWrite inc : \t echo wi 2 22 2 2 2 2> /proc/%s \n\n",
		RB_PROC_NAME, RB_PROC_NAME, RB_PROC_NAME, RB_PROC_NAME, RB_PROC_NAME);
}

enum cmd_kind { CMD_RD, CMD_WR, CMD_RI, CMD_WI };

/* min_len is the shortest whole write that could hold the command, for example "rd 2 22" is 7
   bytes; a shorter write goes straight to the usage text. */
static const struct {
	const char *word;
	enum cmd_kind kind;
	size_t min_len;
	/* Numbers after the command word: module and register, then the fixed ones. */
	unsigned int values;
} commands[] = {
	{ "rd", CMD_RD, 7, 2 },
	{ "wr", CMD_WR, 9, 3 },
	{ "ri", CMD_RI, 7, 3 },
	{ "wi", CMD_WI, 9, 2 },
};

/* Words are separated by blanks; the line ends at a newline, a NUL or the end of the write. */
struct words {
	const char *pos;
	const char *end;
};

/* Skips blanks, then returns the next run of non-blank bytes as a pointer and a length into the
   command text, without copying it; returns false once only blanks remain before end. */
static bool next_word(struct words *w, const char **word, size_t *word_len)
{
	while (w->pos < w->end && (*w->pos == ' ' || *w->pos == '\t' || *w->pos == '\r'))
		w->pos++;
	if (w->pos == w->end)
		return false;
	*word = w->pos;
	while (w->pos < w->end && *w->pos != ' ' && *w->pos != '\t' && *w->pos != '\r')
		w->pos++;
	*word_len = (size_t)(w->pos - *word);
	return true;
}

static int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* A hexadecimal number of at most 32 bits, with or without "0x". */
static bool parse_hex(const char *word, size_t len, uint32_t *value)
{
	rb_u64 v = 0;
	size_t i = 0;

	/* The prefix is taken only when at least one digit follows it, so a bare "0x" is parsed from
	   its first byte and fails on the x. */
	if (len > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
		i = 2;
	if (i == len)
		return false;
	for (; i < len; i++) {
		int d = hex_digit(word[i]);

		if (d < 0)
			return false;
		v = v * 16 + (rb_u64)d;
		/* This is checked after every digit, so a ninth significant digit fails before v can grow
		   further. */
		if (v > 0xFFFFFFFFull)
			return false;
	}
	*value = (uint32_t)v;
	return true;
}

static void bad_word(struct rb_dev *dev, const char *word, size_t len)
{
	/* At most 16 bytes of the word are echoed, because the word is not NUL-terminated and can be
	   long. */
	rb_logf(dev, RB_LOG_ERR, PROC "bad number < %.*s >\n", (int)(len > 16 ? 16 : len), word);
	usage(dev);
}

static void run(struct rb_dev *dev, enum cmd_kind kind, const uint32_t *v, uint16_t addr,
		uint8_t *scratch, unsigned int nbytes)
{
	struct rb_out out;
	unsigned int i;

	switch (kind) {
	case CMD_RD:
		/* A failed read shows as 0xFF, the RB_FAIL value. */
		rb_logf(dev, RB_LOG_INFO, "Read: Module: 0x%02X Reg: 0x%02X Data: 0x%02X\n", v[0],
			v[1], rb_sync_read_reg(dev, addr));
		break;
	case CMD_WR:
		rb_logf(dev, RB_LOG_INFO, "Write: Module: 0x%02X Reg: 0x%02X Data: 0x%02X\n", v[0],
			v[1], rb_sync_write_reg(dev, addr, (uint8_t)(v[2] & 0xFFu)));
		break;
	case CMD_RI:
		memset(scratch, 0, nbytes);
		rb_sync_read_inc_reg(dev, addr, scratch, (uint16_t)nbytes);
		rb_out_init(&out, dev, RB_LOG_INFO);
		rb_out_printf(&out, "Read Inc:  Module: 0x%02X Reg: 0x%02X Len: %d Data: ", v[0],
			      v[1], (int)nbytes);
		for (i = 0; i < nbytes; i++)
			rb_out_printf(&out, "0x%02X ", scratch[i]);
		rb_out_printf(&out, "\n");
		rb_out_flush(&out);
		break;
	/* The bytes are logged before the burst is sent, so they appear in the log whatever the write
	   returns. */
	case CMD_WI:
		rb_out_init(&out, dev, RB_LOG_INFO);
		rb_out_printf(&out, "Write Inc:  Module: 0x%02X Reg: 0x%02X Data: ", v[0], v[1]);
		for (i = 0; i < nbytes; i++)
			rb_out_printf(&out, "0x%02X ", scratch[i]);
		rb_out_printf(&out, "\n");
		rb_out_flush(&out);
		rb_sync_write_inc_reg(dev, addr, scratch, (uint16_t)nbytes);
		break;
	}
}

void rb_proc_command(struct rb_dev *dev, const char *text, size_t len, uint8_t *scratch)
{
	struct words w;
	const char *word;
	size_t word_len, i;
	unsigned int c, nvalues = 0, nbytes = 0;
	uint32_t v[3] = { 0, 0, 0 };
	rb_u64 addr;

	/* By the header's contract, a NULL text comes only with an over-long length; both are refused
	   before any byte is read. */
	if (len > RB_PROC_MAX_WRITE || !text) {
		rb_logf(dev, RB_LOG_ERR, PROC "command of %zu bytes is too long\n", len);
		return;
	}
	w.pos = text;
	w.end = text;
	/* Ends the line at the first newline or NUL inside len; everything after it is ignored. */
	for (i = 0; i < len && text[i] != '\n' && text[i] != '\0'; i++)
		w.end++;
	if (!next_word(&w, &word, &word_len))
		word_len = 0;
	for (c = 0; c < sizeof(commands) / sizeof(commands[0]); c++)
		if (word_len == 2 && memcmp(word, commands[c].word, 2) == 0)
			break;
	if (c == sizeof(commands) / sizeof(commands[0]) || len < commands[c].min_len) {
		usage(dev);
		return;
	}

	while (next_word(&w, &word, &word_len)) {
		uint32_t value;

		if (!parse_hex(word, word_len, &value)) {
			bad_word(dev, word, word_len);
			return;
		}
		/* The first values fill v in order: module, register, then the data for wr or the length
		   for ri. Any further number is accepted only as a wi data byte, up to RB_BURST_MAX_WRITE,
		   which fits in the RB_PROC_SCRATCH bytes of scratch. */
		if (nvalues < commands[c].values) {
			v[nvalues++] = value;
		} else if (commands[c].kind == CMD_WI && nbytes < RB_BURST_MAX_WRITE) {
			scratch[nbytes++] = (uint8_t)(value & 0xFFu);
		} else {
			rb_logf(dev, RB_LOG_ERR, PROC "too many values for %s, at most %u\n",
				commands[c].word,
				commands[c].kind == CMD_WI ? RB_BURST_MAX_WRITE : commands[c].values);
			if (commands[c].kind != CMD_WI)
				usage(dev);
			return;
		}
	}
	/* Besides the module and the register, wi needs at least one data byte. */
	if (nvalues < commands[c].values || (commands[c].kind == CMD_WI && nbytes == 0)) {
		rb_logf(dev, RB_LOG_ERR, PROC "%s needs more values\n", commands[c].word);
		usage(dev);
		return;
	}

	/* Computed in 64 bits so that large parsed values cannot wrap. For example, "2 22" read as hex
	   gives 2 * 2048 + 0x22 * 4 = 0x1088, below the 0x4000 limit; only modules 0 to 7 can pass. */
	addr = (rb_u64)v[0] * 2048u + (rb_u64)v[1] * 4u;
	if (addr >= RB_ADDR_LIMIT) {
		rb_logf(dev, RB_LOG_ERR, PROC "module 0x%X register 0x%X is outside the register map\n",
			v[0], v[1]);
		return;
	}
	if (commands[c].kind == CMD_RI) {
		/* The length is first cut to 16 bits, then limited to RB_BURST_MAX_READ, which equals the
		   scratch size; a length of 0 passes this check. */
		nbytes = v[2] & 0xFFFFu;
		if (nbytes > RB_BURST_MAX_READ) {
			rb_logf(dev, RB_LOG_ERR, PROC "length %u is over the limit of %u\n", nbytes,
				RB_BURST_MAX_READ);
			return;
		}
	}
	/* addr is below 0x4000 here, so the cast to 16 bits keeps it whole; nbytes stays 0 for rd and
	   wr. */
	run(dev, commands[c].kind, v, (uint16_t)addr, scratch, nbytes);
}
