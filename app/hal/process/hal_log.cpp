// Log lines of hal_ctrl and of its controllers: red, a short tag with the source line and the
// function, the text at the tag's column, colour reset; flags 7 (system log, debug message, standard
// error), severity 0.
#include <cstdarg>

#include "hal/process/hal_ctrl.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_tag_log.h"

void hal_log(int line, const char *function, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  hw_tag_vlog(LOG_RED "HAL %4d %-25s:" LOG_COL(100), line, function, format, ap);
  va_end(ap);
}

void hw_common_log(int line, const char *function, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  hw_tag_vlog(LOG_RED "HW_COMMON %d %s:" LOG_COL(45), line, function, format, ap);
  va_end(ap);
}

void hw_log(int line, const char *function, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  hw_tag_vlog(LOG_RED "HW %4d %s:" LOG_COL(45), line, function, format, ap);
  va_end(ap);
}
