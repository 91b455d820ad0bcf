/*
 * Shared helpers for the simple hardware controllers. They print tagged red log lines through
 * error_report. They also give the start, stop and term steps for a controller whose private
 * record is a small zeroed block kept in the caller's pointer.
 */
#include "hal/hw_simple.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "common_lib/error_report.h"
#include "hal/hal_inst.h"
#include "kerdosem/source/messages.h"

void hw_tag_log(const char *tag, int line, const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, LOG_RED "%s %4d %s:" LOG_COL(45) "%s" LOG_RESET, tag,
               line, function, text);
}

void hw_simple_start(const char *tag, const char *function, void **mem, std::size_t size) {
  if (*mem != nullptr) {
    // A record left over from an earlier start is logged and freed before the new one replaces it.
    hw_tag_log(tag, __LINE__, function, "hw specific mem pointer not NULL");
    free(*mem);
  }
  *mem = calloc(1, size > 0 ? size : 1);
  if (*mem == nullptr) hw_tag_log(tag, __LINE__, function, "calloc()");
}

void hw_simple_stop(HW_CTRL_TYPE *r, void **mem) {
  // The send queue is closed through the controller's eIpcId before the record is freed and the
  // pointer reset to nullptr.
  close_snd_msg_queue(static_cast<uint8_t>(r->eIpcId));
  free(*mem);
  *mem = nullptr;
}

void hw_simple_term(HW_CTRL_TYPE *r) {
  hal_send_ce_hal_common(static_cast<uint8_t>(r->eIpcId), EVENT_CE_HAL_TERMINATE, IPC_HAL_CTRL, 0, 0);
}
