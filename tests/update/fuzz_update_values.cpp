// Fuzz target: the small values update reads from outside. Byte 0 picks the reader, the rest is its
// text or file:
//   0 the software version of the command line ("<major>.<minor>.<build>");
//   1 the environment's "zld" ("<major>.<minor>");
//   2 the environment's "u-boot" ("U-Boot-<year>.<month>-morva-<number>");
//   3 the loader time-out of the environment (milliseconds);
//   4 the processor's available frequencies, of which the second is set;
//   5 the loader's device record as stage one kept it.
// A version taken must be what the text's numbers say; a time-out is the default or the text's own
// number (digits alone in the range are always taken); the frequency set is the second blank-separated field of the first line (the whole line
// without a blank); the record is taken only whole, and zero otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "dbg-tools/dbg_print.h"
#include "fuzz/fuzz_support.h"
#include "update/update.h"

namespace {

const char *const CPUFREQ = "/sys/devices/system/cpu/cpu0/cpufreq";

std::string file_text(const std::string &device_path) {
  std::string s;
  FILE *f = fopen(root_path(device_path).c_str(), "re");
  if (f == nullptr) return s;
  char buf[1024];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// Every value is an unsigned number of digits alone (a sign is taken by the reader too).
bool plain_number(const std::string &t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void check_frequency(const std::string &available) {
  std::string line = available.substr(0, available.find('\n'));
  line = line.substr(0, 511);  // one read of the file takes no more
  line = line.substr(0, line.find('\n'));
  std::string want = line;
  const size_t a = line.find(' ');
  if (a != std::string::npos) {
    const size_t b = line.find(' ', a + 1);
    want = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  }
  if (file_text(std::string(CPUFREQ) + "/scaling_setspeed") != want + "\n") abort();
  if (file_text(std::string(CPUFREQ) + "/scaling_governor") != "userspace\n") abort();
}

// Up to nine digits, then each separator of seps and up to nine digits again, at the start of t
// (what follows does not matter): the numbers in out.
bool numbers(const char *t, const char *seps, int *out) {
  for (size_t k = 0;; ++k) {
    size_t n = 0;
    int v = 0;
    while (n < 9 && t[n] >= '0' && t[n] <= '9') v = v * 10 + (t[n++] - '0');
    if (n == 0 || (t[n] >= '0' && t[n] <= '9')) return false;
    out[k] = v;
    t += n;
    if (seps[k] == '\0') return true;
    if (*t++ != seps[k]) return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string root = [] {
    const std::string r = fuzz_sandbox("update_values");
    dbg_set_output_level(0);
    for (const char *d : {"/sys", "/sys/devices", "/sys/devices/system", "/sys/devices/system/cpu",
                          "/sys/devices/system/cpu/cpu0", CPUFREQ}) {
      mkdir((r + d).c_str(), 0700);
    }
    return r;
  }();
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  const char *c = text.c_str();  // a zero byte ends the value, as in an environment or an argument
  switch (data[0] % 6) {
    case 0: {
      int major = -1, minor = -1, build = -1;
      const bool taken = update_sw_version_of(c, &major, &minor, &build);
      int want[3];
      if (numbers(c, "..", want) && (!taken || major != want[0] || minor != want[1] || build != want[2])) abort();
      break;
    }
    case 1: {
      int major = -1, minor = -1;
      const bool taken = update_zld_version_of(c, &major, &minor);
      int want[2];
      if (numbers(c, ".", want) && (!taken || major != want[0] || minor != want[1])) abort();
      break;
    }
    case 2: {
      unsigned number = 1000;
      const bool taken = update_uboot_version_of(c, &number);
      if (taken && (number > 999 || strncmp(c, "U-Boot-", 7) != 0)) abort();
      // "U-Boot-<1-4 digits>.<1-2 digits>-morva-<1-3 digits>" is always taken, with its number.
      const char *t = c;
      const auto digits = [&t](size_t most) {
        size_t n = 0;
        while (t[n] >= '0' && t[n] <= '9') ++n;
        t += n;
        return n >= 1 && n <= most;
      };
      if (strncmp(t, "U-Boot-", 7) == 0 && (t += 7, digits(4)) && *t++ == '.' && digits(2) &&
          strncmp(t, "-morva-", 7) == 0) {
        const char *n = t + 7;
        t = n;
        if (digits(3) && (!taken || number != strtoul(n, nullptr, 10))) abort();
      }
      break;
    }
    case 3: {
      const uint32_t ms = update_loader_timeout_of(c);
      if (ms == 0 || ms > 3600000) abort();
      // A number of digits alone in the range is always taken; anything taken is the text's number.
      const std::string v(c);
      char *end = nullptr;
      const unsigned long n = strtoul(c, &end, 10);
      if (plain_number(v) && v.size() < 9 && n >= 1 && n <= 3600000 && ms != n) abort();
      if (ms != UPDATE_LOADER_TIMEOUT_MS && (n != ms || *end != '\0')) abort();
      break;
    }
    case 4: {
      fuzz_write_file(std::string(CPUFREQ) + "/scaling_available_frequencies", data + 1, size - 1);
      fuzz_write_file(std::string(CPUFREQ) + "/scaling_governor", nullptr, 0);
      fuzz_write_file(std::string(CPUFREQ) + "/scaling_setspeed", nullptr, 0);
      update_fix_cpu_frequency();
      check_frequency(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
      break;
    }
    default: {
      fuzz_write_file(UPDATE_DEVICE_VERSION_INFO_FILE, data + 1, size - 1);
      UPDATE_CTX_TYPE ctx{};
      memset(&ctx.tDevInfo, 0xEE, sizeof ctx.tDevInfo);
      const bool whole = update_read_device_version_info(&ctx);
      if (whole != (size - 1 >= sizeof ctx.tDevInfo)) abort();
      if (whole && memcmp(&ctx.tDevInfo, data + 1, sizeof ctx.tDevInfo) != 0) abort();
      if (!whole) {
        // A short record is not taken; the part read may stay, but nothing of an earlier one.
        const auto *b = reinterpret_cast<const uint8_t *>(&ctx.tDevInfo);
        for (size_t i = size - 1; i < sizeof ctx.tDevInfo; ++i) {
          if (b[i] != 0) abort();
        }
      }
      break;
    }
  }
  return 0;
}
