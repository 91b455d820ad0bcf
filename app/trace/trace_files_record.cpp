// The trace-file operations as far as this build has them (see trace_files.h): what needs no trace
// file is done, every call is recorded, and no operation claims to have written a file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common_lib/error_report.h"
#include "common_lib/root_path.h"
#include "trace/trace_block.h"
#include "trace/trace_files.h"

namespace {

constexpr std::size_t RECORD_HEX_MAX = 32;  // bytes of a buffer argument shown in the record

// One line of the record file. A record that cannot be written is logged once per failure and the
// trace goes on: the record is for looking at, nothing reads it back.
void record(const char *format, ...) __attribute__((format(printf, 1, 2)));
void record(const char *format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(line, sizeof line - 1, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) > sizeof line - 2) n = static_cast<int>(sizeof line - 2);
  line[n++] = '\n';
  const std::string path = root_path(TRACE_OPERATIONS_RECORD);
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || write(fd, line, static_cast<std::size_t>(n)) != n) {
    TRACE_LOG("trace_files", "cannot record in %s: %s", path.c_str(), strerror(errno));
  }
  if (fd >= 0) close(fd);
}

std::string hex(const uint8_t *p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n && i < RECORD_HEX_MAX; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  if (n > RECORD_HEX_MAX) s += "..";
  return s;
}

}  // namespace

void trace_mtf_start(const uint8_t *rec, std::size_t length) {
  record("trace_mtf_start length=%zu record=%s", length, hex(rec, length).c_str());
}

void trace_mtf_data(const uint8_t *rec, std::size_t length) {
  record("trace_mtf_data length=%zu record=%s", length, hex(rec, length).c_str());
}
