/*
 * Formats configuration log lines and hands them to error_report. conf_log prints only for
 * pl_ctrl, and conf_log_always prints in every process; both go through vlog.
 */
#include "common_lib/configuration/source/conf_log.h"

#include <cstdarg>
#include <cstdio>

#include "kerdosem/source/process_table.h"

namespace conf {

namespace {

constexpr uint16_t CONF_LOG_FLAGS = ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR;

void vlog(const char *format, va_list ap) {
  char text[ERROR_REPORT_BUFSIZE];
  // vsnprintf cuts longer text to fit the buffer and still terminates it, and passing the text
  // through "%s" keeps any % in it from being read as a conversion.
  vsnprintf(text, sizeof text, format, ap);
  error_report(CONF_LOG_FLAGS, SEV_PRINT, "%s", text);
}

}  // namespace

bool reports(uint8_t own) { return own == IPC_PL_CTRL; }

void conf_log(uint8_t own, const char *format, ...) {
  if (!reports(own)) return;
  va_list ap;
  va_start(ap, format);
  vlog(format, ap);
  va_end(ap);
}

void conf_log_always(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vlog(format, ap);
  va_end(ap);
}

}  // namespace conf
