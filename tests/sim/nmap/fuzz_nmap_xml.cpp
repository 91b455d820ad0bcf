// The device nmap's reader of Debian nmap's XML report: any bytes, fed in pieces as the pipe would
// hand them over; every host it passes on keeps to its bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "nmap_xml.h"

namespace {

void check_host(void *, const NmapHost &h) {
  if (h.nof_open > NMAP_MAX_PORTS) abort();
  if (strnlen(h.name, sizeof h.name) == sizeof h.name || strnlen(h.vendor, sizeof h.vendor) == sizeof h.vendor ||
      strnlen(h.services, sizeof h.services) == sizeof h.services) {
    abort();  // texts must be terminated
  }
}

void check_progress(void *, unsigned percent, bool) {
  if (percent > 100) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  NmapXmlCallbacks c;
  c.progress = check_progress;
  c.host = check_host;
  NmapXmlReader reader(c);
  // The first byte chooses the piece size (a pipe hands over what it holds).
  const size_t piece = size > 0 ? 1 + data[0] % 97 : 1;
  for (size_t at = 0; at < size; at += piece) {
    if (!reader.feed(reinterpret_cast<const char *>(data) + at, size - at < piece ? size - at : piece)) break;
  }
  reader.finish();
  return 0;
}
