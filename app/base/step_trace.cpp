// The step trace (step_trace.h).
#include "base/step_trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Looked up once per process; a forked child inherits the answer with the environment it came from.
const char *trace_file() {
  // The lambda runs once, at the first call. A variable that is present but empty counts as no
  // trace file.
  static const char *file = [] {
    const char *f = getenv("APPCORE_STEP_TRACE");
    return f != nullptr && *f != '\0' ? f : nullptr;
  }();
  return file;
}

}  // namespace

bool step_trace_on() { return trace_file() != nullptr; }

void step_trace(const char *format, ...) {
  const char *file = trace_file();
  if (file == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char line[512];
  // The stamp is in microseconds: tv_sec 12 with tv_nsec 345678901 gives 12345678.
  int n = snprintf(line, sizeof line, "%lld %d ",
                   static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000, static_cast<int>(getpid()));
  if (n < 0) return;
  va_list ap;
  va_start(ap, format);
  const int m = vsnprintf(line + n, sizeof line - static_cast<size_t>(n) - 1, format, ap);
  va_end(ap);
  if (m < 0) return;
  n += m;
  // When the text is cut, vsnprintf returns the full length it wanted. n is therefore clamped to
  // 510, and the newline overwrites the terminator at index 510, so the line is 511 bytes.
  if (n > static_cast<int>(sizeof line) - 2) n = static_cast<int>(sizeof line) - 2;
  line[n++] = '\n';
  // The file is opened for each line with O_APPEND, so every line lands at the current end even
  // while other processes append.
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const ssize_t w = write(fd, line, static_cast<size_t>(n));
  (void)w;
  close(fd);
}
