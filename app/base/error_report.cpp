/*
 * Formats a report into a fixed stack buffer, appends an optional errno text and a newline, and
 * sends it to the debug sender, standard error and the system log as the flag bits choose. The
 * severity then decides whether error_report returns, exits or aborts. debug_report takes the same
 * path at LOG_INFO and always returns. The quiet switch and the registered sender are file-wide
 * state set through the setters below.
 */
#include "base/error_report.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

uint8_t boOnlineDebugInfo = 0;

void set_online_debug_info(uint8_t on) { boOnlineDebugInfo = on; }

namespace {

DEBUG_INFO_SENDER_FN pfDebugInfoSender = nullptr;
bool boQuiet = false;

// The outputs of a text that returns to its caller.
uint16_t returning(uint16_t flags) { return boQuiet ? flags & ~ERR_STDERR : flags; }

// Finishes the text: optional ": <errno text> ", then a newline, never past the buffer.
void finish_text(char *buf, bool with_errno, int saved_errno) {
  // strnlen bounds the length even when formatting stopped at the buffer's end: a 5000-character
  // text leaves n at 4095.
  std::size_t n = strnlen(buf, ERROR_REPORT_BUFSIZE - 1);
  if (with_errno && n < ERROR_REPORT_BUFSIZE - 1) {
    const int k = snprintf(buf + n, ERROR_REPORT_BUFSIZE - n, ": %s ", strerror(saved_errno));
    if (k > 0) n = strnlen(buf, ERROR_REPORT_BUFSIZE - 1);
  }
  // With a full buffer n becomes 4094, so the newline replaces the last character and the
  // terminator lands at index 4095.
  if (n >= ERROR_REPORT_BUFSIZE - 1) n = ERROR_REPORT_BUFSIZE - 2;  // keep room for the newline
  buf[n] = '\n';
  buf[n + 1] = '\0';
}

void outputs(uint16_t flags, int priority, const char *text) {
  // The sender gets the text only when all three hold: the flag bit, the online switch and a
  // registered sender.
  if ((flags & ERR_DEBUG_MSG) != 0 && boOnlineDebugInfo != 0 && pfDebugInfoSender != nullptr) pfDebugInfoSender(text);
  if ((flags & ERR_STDERR) != 0) {
    // Flushing stdout first keeps earlier buffered output ahead of the report.
    fflush(stdout);
    // One write per text, so that lines of many processes do not mix.
    const std::size_t len = strlen(text);
    std::size_t done = 0;
    while (done < len) {
      const ssize_t w = write(STDERR_FILENO, text + done, len - done);
      if (w < 0 && errno == EINTR) continue;
      // A write of zero, or a failure other than EINTR, ends the loop and drops the rest of the
      // text.
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    fflush(nullptr);
  }
  if ((flags & ERR_SYSLOG) != 0) syslog(priority, "%s", text);
}

}  // namespace

void set_debug_info_sender(DEBUG_INFO_SENDER_FN sender) { pfDebugInfoSender = sender; }

void set_error_report_quiet(bool on) { boQuiet = on; }

int error_report(uint16_t flags, uint8_t severity, const char *format, ...) {
  // Saved before formatting, because the calls below may change errno; the appended errno text and
  // the value restored for returning severities both use this copy.
  const int saved_errno = errno;
  char buf[ERROR_REPORT_BUFSIZE];
  buf[0] = '\0';
  // A severity above SEV_ABORT prints a fixed text instead and then reaches the default case,
  // exit(3).
  if (severity > SEV_ABORT) {
    snprintf(buf, sizeof buf, "%s", "Wrong call to error_report...");
  } else {
    va_list ap;
    va_start(ap, format);
    if (format != nullptr) vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
  }
  const bool with_errno = severity == SEV_ERRNO || severity >= SEV_ERRNO_EXIT;
  finish_text(buf, with_errno, saved_errno);
  // Quiet mode filters only the returning severities, so the ending ones always reach standard
  // error.
  outputs(severity == SEV_PRINT || severity == SEV_ERRNO ? returning(flags) : flags, LOG_ERR, buf);
  switch (severity) {
    case SEV_PRINT:
    case SEV_ERRNO:
      errno = saved_errno;
      return 1;
    case SEV_EXIT:
    case SEV_ERRNO_EXIT:
      exit(1);
    case SEV_ABORT:
      abort();
    default:
      exit(3);
  }
}

int debug_report(uint16_t flags, const char *format, ...) {
  const int saved_errno = errno;
  char buf[ERROR_REPORT_BUFSIZE];
  buf[0] = '\0';
  va_list ap;
  va_start(ap, format);
  if (format != nullptr) vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  finish_text(buf, false, 0);
  outputs(returning(flags), LOG_INFO, buf);
  errno = saved_errno;
  return 1;
}

void report_wait_status(int status) {
  if (WIFEXITED(status)) {
    debug_report(7, "normal exit; exit-Status=%d", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    debug_report(7, "anormal exit; signal=%d%s", WTERMSIG(status),
                 WCOREDUMP(status) ? " (core file generated)" : "");
  } else if (WIFSTOPPED(status)) {
    debug_report(7, "process stopped;  signal=%d", WSTOPSIG(status));
  }
}
