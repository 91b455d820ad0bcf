// Stage two runs the processor at a fixed frequency: the "userspace" governor and the second of
// the available frequencies. Written directly to the sysfs files (no shell), with the same effect
// as echo and cut would have.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "dbg-tools/dbg_print.h"
#include "update/update.h"

namespace {

constexpr const char *GOVERNOR = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";
constexpr const char *SETSPEED = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_setspeed";
constexpr const char *AVAILABLE = "/sys/devices/system/cpu/cpu0/cpufreq/scaling_available_frequencies";

bool write_text(const std::string &path, const std::string &text) {
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t w = write(fd, text.data(), text.size());
  close(fd);
  return w == static_cast<ssize_t>(text.size());
}

bool read_first_line(const std::string &path, std::string *line) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const ssize_t r = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (r < 0) return false;
  line->assign(buf, static_cast<size_t>(r));
  const size_t nl = line->find('\n');
  if (nl != std::string::npos) line->resize(nl);
  return true;
}

// What cut -d " " -f2 prints for one line: the second field, or the whole line without a blank.
std::string second_field(const std::string &line) {
  const size_t a = line.find(' ');
  if (a == std::string::npos) return line;
  const size_t b = line.find(' ', a + 1);
  return line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

}  // namespace

void update_fix_cpu_frequency() {
  const std::string governor = root_path(GOVERNOR);
  if (access(governor.c_str(), W_OK) == 0) {
    if (!write_text(governor, "userspace\n")) DBG_ASSERT_REPORT();
  } else {
    dbg_print(DBG_CRIT, "File <\33[0;31m%s\33[0m> not available for write\n", GOVERNOR);
  }
  const std::string setspeed = root_path(SETSPEED);
  const std::string available = root_path(AVAILABLE);
  if (access(setspeed.c_str(), W_OK) == 0 && access(available.c_str(), R_OK) == 0) {
    std::string line;
    if (!read_first_line(available, &line) || !write_text(setspeed, second_field(line) + "\n")) DBG_ASSERT_REPORT();
  } else {
    dbg_print(DBG_CRIT, "Files  <\33[0;31m%s, %s\33[0m> are not accessible\n", SETSPEED, AVAILABLE);
  }
}
