// The trace block itself, and the length check every reader of the message in hand makes.
#include "trace/trace_block.h"

#include "kerdosem/source/process_table.h"

TRACE_TYPE tTrace;
TRACE_TYPE *ptTrace = &tTrace;

bool trace_body_has(const TRACE_CTX_TYPE &c, const char *fn, unsigned n) {
  const LX_MSG_TYPE *m = c.ptMsg;
  if (msg_body_length(m) >= n) return true;
  TRACE_LOG(fn, "message %d from %s with %u body bytes (%u needed) not traced", msg_type(m),
            get_proc_name(m->tCtrl.eSender), msg_body_length(m), n);
  return false;
}
