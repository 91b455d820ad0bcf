// The static configuration file "/tmp/zelvo_static_config": the PCB hardware versions of the device
// record for outside programs, one "KEY=value" line each.
//
// The folder is writable by everyone, so the file is never opened by its name: a link planted there
// would make hal_ctrl write over another file. It is written as a new file of its own beside it and
// renamed over the name, which replaces whatever stood there, link or not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_states.h"

namespace {

constexpr const char *STATIC_CONFIG_FILE = "/tmp/zelvo_static_config";
constexpr unsigned PCB_VERSION_AT = 20;
constexpr unsigned PCB_LEVELS_AT = 84;
constexpr unsigned NOF_PCB_LEVELS = 8;

}  // namespace

void hal_write_static_config() {
  const uint8_t *d = reinterpret_cast<const uint8_t *>(&ptHalAllConf->tDeviceConfig);
  char text[512];
  int n = snprintf(text, sizeof text, "PCB_HW_VERSION=0x%02x\n", d[PCB_VERSION_AT]);
  for (unsigned i = 0; i < NOF_PCB_LEVELS; ++i) {
    // Of the word's bytes b0 b1 b2 b3 the value is b2 b3 b1; b0 is not written.
    const uint8_t *w = &d[PCB_LEVELS_AT + 4 * i];
    const unsigned value = (unsigned(w[2]) << 16) | (unsigned(w[3]) << 8) | w[1];
    n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "PCB_LVL%u_HW_VERSION=0x%06x\n", i, value);
  }

  const std::string path = root_path(STATIC_CONFIG_FILE);
  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    HAL_LOG("%s not written: %s", path.c_str(), strerror(errno));
    return;
  }
  const bool written = write(fd, text, static_cast<size_t>(n)) == n && fchmod(fd, 0644) == 0;
  const bool closed = close(fd) == 0;
  if (!written || !closed || rename(tmp.c_str(), path.c_str()) != 0) {
    HAL_LOG("%s not written: %s", path.c_str(), strerror(errno));
    unlink(tmp.c_str());
  }
}
