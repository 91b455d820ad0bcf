// The statistics driver on a host. The device file is a plain file in the sandbox root (its absence
// is a missing driver); the requests are answered here from the kernel's own counters of the named
// interface, "/sys/class/net/<name>/statistics/*" as the calling process sees it (a test that runs
// the system in a network namespace mounts a sysfs of that namespace). The counters fill the block
// in the kernel's link-statistics order, big-endian as the device's driver writes them, with a
// monotonic microsecond timestamp. A clear makes later reads of that name count from the clear on,
// as the driver's own counters would.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/byteorder.h"
#include "base/root_path.h"
#include "common_lib/platform/sdrv_port.h"

namespace {

// Block offset 8 * i holds counter file i.
const char *const COUNTER_FILES[] = {
    "rx_packets",        "tx_packets",        "rx_bytes",           "tx_bytes",         "rx_errors",
    "tx_errors",         "rx_dropped",        "tx_dropped",         "multicast",        "collisions",
    "rx_length_errors",  "rx_over_errors",    "rx_crc_errors",      "rx_frame_errors",  "rx_fifo_errors",
    "rx_missed_errors",  "tx_aborted_errors", "tx_carrier_errors",  "tx_fifo_errors",   "tx_heartbeat_errors",
    "tx_window_errors",  "rx_compressed",     "tx_compressed"};
constexpr unsigned NOF_COUNTERS = sizeof COUNTER_FILES / sizeof COUNTER_FILES[0];
static_assert(NOF_COUNTERS * 8 == SDRV_TIMESTAMP_AT);

constexpr unsigned NAME_MAX_LEN = 15;
constexpr unsigned NOF_OPEN = 8;
constexpr unsigned NOF_CLEARED = 16;

int g_open[NOF_OPEN] = {-1, -1, -1, -1, -1, -1, -1, -1};

// The counters at the last clear of a name.
struct Cleared {
  char name[NAME_MAX_LEN + 1];
  uint64_t at[NOF_COUNTERS];
};
Cleared g_cleared[NOF_CLEARED];
unsigned g_next_cleared = 0;

bool is_open(int fd) {
  if (fd < 0) return false;
  for (int f : g_open) {
    if (f == fd) return true;
  }
  return false;
}

// The name at the start of a block of size n: 1 to 15 characters, one path component.
bool take_name(const void *block, size_t n, char *name) {
  const char *b = static_cast<const char *>(block);
  const size_t len = strnlen(b, n);
  if (len == 0 || len > NAME_MAX_LEN || len == n) return false;
  memcpy(name, b, len + 1);
  return strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// The interface's counters; false with errno ENODEV when the kernel has no such interface.
bool read_counters(const char *name, uint64_t *out) {
  for (unsigned i = 0; i < NOF_COUNTERS; ++i) {
    char path[96];
    snprintf(path, sizeof path, "/sys/class/net/%s/statistics/%s", name, COUNTER_FILES[i]);
    out[i] = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (i == 0) {
        errno = ENODEV;
        return false;
      }
      continue;
    }
    char text[32] = {};
    const ssize_t r = read(fd, text, sizeof text - 1);
    close(fd);
    if (r > 0) out[i] = strtoull(text, nullptr, 10);
  }
  return true;
}

Cleared *cleared_of(const char *name) {
  for (Cleared &c : g_cleared) {
    if (strcmp(c.name, name) == 0) return &c;
  }
  return nullptr;
}

int read_stats(void *block) {
  char name[NAME_MAX_LEN + 1];
  uint64_t v[NOF_COUNTERS];
  if (!take_name(block, SDRV_READ_BLOCK_SIZE, name)) {
    errno = ENODEV;
    return -1;
  }
  if (!read_counters(name, v)) return -1;
  const Cleared *c = cleared_of(name);
  uint8_t *b = static_cast<uint8_t *>(block);
  for (unsigned i = 0; i < NOF_COUNTERS; ++i) put_be64(&b[8 * i], v[i] - (c != nullptr ? c->at[i] : 0));
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  put_be64(&b[SDRV_TIMESTAMP_AT], static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u);
  return 0;
}

int clear_stats(const void *block) {
  char name[NAME_MAX_LEN + 1];
  uint64_t v[NOF_COUNTERS];
  if (!take_name(block, SDRV_CLEAR_BLOCK_SIZE, name)) {
    errno = ENODEV;
    return -1;
  }
  if (!read_counters(name, v)) return -1;
  Cleared *c = cleared_of(name);
  if (c == nullptr) {
    c = &g_cleared[g_next_cleared];
    g_next_cleared = (g_next_cleared + 1) % NOF_CLEARED;
    memcpy(c->name, name, sizeof c->name);
  }
  memcpy(c->at, v, sizeof c->at);
  return 0;
}

}  // namespace

int sdrv_open(const char *device_path, int flags) {
  const int fd = open(root_path(device_path).c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -1;
  for (int &f : g_open) {
    if (f < 0) {
      f = fd;
      return fd;
    }
  }
  close(fd);
  errno = EMFILE;
  return -1;
}

int sdrv_ioctl(int fd, unsigned long request, void *block) {
  if (!is_open(fd)) {
    errno = EBADF;
    return -1;
  }
  switch (request) {
    case SDRV_IOCTL_READ_STATS: return read_stats(block);
    case SDRV_IOCTL_CLEAR_STATS: return clear_stats(block);
    default: errno = ENOTTY; return -1;
  }
}

int sdrv_close(int fd) {
  for (int &f : g_open) {
    if (f == fd && fd >= 0) f = -1;
  }
  return close(fd);
}
