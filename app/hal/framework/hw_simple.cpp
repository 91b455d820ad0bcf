/*
 * Shared operations for controllers whose private record is small. Start allocates a zeroed
 * record, the statistics operation forwards the request to the program, stop closes the program's
 * send queue and frees the record, and term asks the program to end. hw_simple_func_init puts
 * these into an operation table, with the simple stop as fpStop.
 */
#include "hal/framework/hw_simple.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "base/error_report.h"
#include "hal/process/hal_inst.h"
#include "kerdosem/source/messages.h"

void hw_simple_start(const char *log_prefix, const char *function, void **mem, std::size_t size) {
  // A record left over from an earlier start is logged and freed before the new one replaces it.
  if (*mem != nullptr) {
    hw_tag_log(log_prefix, __LINE__, function, "hw specific mem pointer not NULL");
    free(*mem);
  }
  *mem = calloc(1, size > 0 ? size : 1);
  if (*mem == nullptr) hw_tag_log(log_prefix, __LINE__, function, "calloc()");
}

LX_MSG_TYPE *hw_simple_if_stat(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **req) {
  if (req != nullptr && *req != nullptr && __snd_msg(static_cast<uint8_t>(r->eIpcId), req, 1) < 0) release_msg(req);
  return nullptr;
}

void hw_simple_stop(HW_CTRL_TYPE *r, void **mem) {
  close_snd_msg_queue(static_cast<uint8_t>(r->eIpcId));
  free(*mem);
  *mem = nullptr;
}

void hw_simple_stop_op(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **mem) { hw_simple_stop(r, mem); }

void hw_simple_func_init(HW_CTRL_FUNCS_TYPE *f, HW_CTRL_MSG_FN eval, HW_CTRL_LIFE_FN start, HW_CTRL_TERM_FN term,
                         HW_CTRL_IF_STAT_FN if_stat) {
  f->fpMsgEval = eval;
  f->fpIfStat = if_stat;
  f->fpStart = start;
  f->fpTerm = term;
  f->fpStop = hw_simple_stop_op;
}

void hw_simple_term(HW_CTRL_TYPE *r) {
  hal_send_ce_hal_common(static_cast<uint8_t>(r->eIpcId), EVENT_CE_HAL_TERMINATE, IPC_HAL_CTRL, 0, 0);
}
