// The traced lines: their status words, the line that is current, and the once-a-second check that
// reports a line's status when it changed, and at least every 30 seconds.
#include <cstring>

#include "main_ctrl/trace_ctrl/trace_ctrl.h"
#include "trace/trace_files.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"

void trace_line_status_preset(TRACE_LINE_STATUS_TYPE *status, uint32_t pl_type) {
  memset(status, 0, sizeof *status);
  status->bEvent = TRACE_IND_LINE;
  status->bPlType = static_cast<uint8_t>(pl_type);
  status->bTraceMode = TRACE_MODE_UNKNOWN;
  for (auto &v : status->a1dwRate) v = TRACE_LONG_NA;
  for (auto &v : status->a1dwAdslCounter) v = TRACE_LONG_NA;
  for (auto &v : status->a1dwVdslCounter) v = TRACE_LONG_NA;
  for (auto &v : status->a1wAdsl) v = TRACE_SHORT_NA;
  for (auto &v : status->a1wVdsl) v = TRACE_SHORT_NA;
}

void trace_select_line(uint8_t pl_type) {
  ptTrace->ptLine = pl_type < TRACE_NOF_LINES ? &ptTrace->a1tLine[pl_type] : &ptTrace->tDefaultLine;
}

void trace_start_tick_timer() {
  if (!trace_timer_running(ptTrace->tTickTimer)) start_timer_reloaded(&ptTrace->tTickTimer, TRACE_TICK_S);
}

void trace_tick() {
  TRACE_TYPE &t = *ptTrace;
  for (auto &line : t.a1tLine) {
    if (line.boUsed == 0) continue;
    ++line.bTicks;
    if (line.bTicks >= TRACE_TICKS_PER_REPORT || memcmp(&line.tStatus, &line.tSentStatus, sizeof line.tStatus) != 0) {
      line.bTicks = 0;
      t.ptLine = &line;
      trace_send_mc_trace_ind_line_status();
    }
  }
}
