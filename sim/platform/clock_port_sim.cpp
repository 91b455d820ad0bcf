// The clock port on a host: the host's clock is never set. Each request is appended as
// "<seconds>.<nanoseconds>" to the sandbox file the tests and the twin read. In a sandbox root the
// timer service may run faster (APPCORE_TIME_SCALE).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/error_report.h"
#include "base/root_path.h"
#include "common_lib/platform/clock_port.h"
#include "platform/clock_record.h"

int clock_port_set_realtime(const struct timespec *ts) {
  if (ts == nullptr || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L) {
    errno = EINVAL;
    return -1;
  }
  const int fd = open(root_path(platform_sim::CLOCK_RECORD_FILE).c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  char line[64];
  const int n = snprintf(line, sizeof line, "%lld.%09ld\n", static_cast<long long>(ts->tv_sec), ts->tv_nsec);
  const ssize_t w = write(fd, line, static_cast<size_t>(n));
  const int e = errno;
  close(fd);
  if (w != n) {
    errno = w < 0 ? e : EIO;
    return -1;
  }
  return 0;
}

uint32_t clock_port_time_scale() {
  const char *text = getenv("APPCORE_TIME_SCALE");
  if (appcore_root()[0] == '\0' || text == nullptr) return 1;
  char *end = nullptr;
  errno = 0;
  const long scale = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || scale < 1 || scale > 1000) {
    error_report(ERR_STDERR, 0, "APPCORE_TIME_SCALE=%s ignored: not a whole number from 1 to 1000", text);
    return 1;
  }
  return static_cast<uint32_t>(scale);
}
