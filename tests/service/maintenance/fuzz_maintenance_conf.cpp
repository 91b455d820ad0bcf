// Fuzz target: "/etc/maintenance.conf" as the maintenance service reads it before it tells its
// client where to connect. The input is the file. The server is the maker's unless a
// "maintenance_host" line sets a printable value shorter than 50 characters, and then it is the
// last such value; it always fits the message field it is copied into.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "service/maintenance/ssv_maintenance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string root = [] {
    const std::string r = fuzz_sandbox("maintenance_conf");
    mkdir((r + "/etc").c_str(), 0700);
    return r;
  }();
  if (!fuzz_write_file("/etc/maintenance.conf", data, size)) abort();
  const std::string host = ssv_maintenance_host();
  if (host.empty() || host.size() >= 50) abort();
  for (unsigned char c : host) {
    if (c < 0x20 || c > 0x7E) abort();
  }
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (host != "maintenance.zelvo-device.net" && text.find(host) == std::string::npos) abort();
  return 0;
}
