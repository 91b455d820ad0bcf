#include "hal/framework/hw_tag_log.h"

#include <cstdarg>
#include <cstdio>

#include "base/error_report.h"

void hw_tag_log(const char *prefix_format, int line, const char *function, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  hw_tag_vlog(prefix_format, line, function, format, ap);
  va_end(ap);
}

void hw_tag_vlog(const char *prefix_format, int line, const char *function, const char *format, va_list ap) {
  char text[ERROR_REPORT_BUFSIZE];
  vsnprintf(text, sizeof text, format, ap);
  char prefix[128];
  // The prefix formats are the callers' own constants.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  snprintf(prefix, sizeof prefix, prefix_format, line, function);
#pragma GCC diagnostic pop
  // Only a coloured prefix needs the colour reset behind the text.
  const bool coloured = prefix_format[0] == '\033';
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "%s%s%s", prefix, text, coloured ? LOG_RESET : "");
}
