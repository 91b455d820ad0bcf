// Log lines of hal_ctrl and of its controllers: red, a short tag with the source line and the
// function, the text at the tag's column, colour reset; flags 7 (system log, debug message, standard
// error), severity 0.
#include <cstdarg>
#include <cstdio>

#include "common_lib/error_report.h"
#include "hal/hal_ctrl.h"
#include "hal/hw_common.h"

namespace {

void vlog(const char *prefix_format, int line, const char *function, const char *format, va_list ap) {
  char text[ERROR_REPORT_BUFSIZE];
  vsnprintf(text, sizeof text, format, ap);
  char prefix[128];
  snprintf(prefix, sizeof prefix, prefix_format, line, function);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "%s%s" LOG_RESET, prefix, text);
}

}  // namespace

void hal_log(int line, const char *function, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vlog(LOG_RED "HAL %4d %-25s:" LOG_COL(100), line, function, format, ap);
  va_end(ap);
}

void hw_common_log(int line, const char *function, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vlog(LOG_RED "HW_COMMON %d %s:" LOG_COL(45), line, function, format, ap);
  va_end(ap);
}

void hw_log(int line, const char *function, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vlog(LOG_RED "HW %4d %s:" LOG_COL(45), line, function, format, ap);
  va_end(ap);
}
