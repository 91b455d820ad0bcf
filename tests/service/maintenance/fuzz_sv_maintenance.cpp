// Fuzz target: the maintenance service's conversions of the client's reports and the menu's
// requests. Input byte 0 chooses the direction (even: report, odd: request), the rest is the whole
// message. A report must come out as the union the menu gets, zero past what its event carries; a
// request converted twice must be the request again (only byte order is turned, and a cleared
// area stays cleared), and nothing past the message may be read or written.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "service/maintenance/ssv_maintenance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const bool request = (data[0] & 1) != 0;
  std::vector<uint8_t> m(data + 1, data + size);
  if (!request) {
    uint8_t out[SSV_MAINTENANCE_UNION_SIZE];
    const int r = ssv_maintenance_report(m.data(), m.size(), out);
    if (r < -1 || r > 1) abort();
    if (r == 1) {
      // Nothing but the report's own bytes: never more than the message holds past byte 16.
      const size_t have = m.size() > 16 ? m.size() - 16 : 0;
      for (size_t i = have; i < SSV_MAINTENANCE_UNION_SIZE; ++i) {
        if (out[i] != 0) abort();
      }
    }
    return 0;
  }
  const int r = ssv_maintenance_request(m.data(), m.size());
  if (r < -1 || r > 1) abort();
  if (r != 1) {
    if (!m.empty() && memcmp(m.data(), data + 1, m.size()) != 0) abort();  // a refused request is left alone
    return 0;
  }
  std::vector<uint8_t> twice(m);
  if (ssv_maintenance_request(twice.data(), twice.size()) != 1) abort();
  if (m.size() > 15 && m[15] == 2) {
    if (twice != m) abort();
  } else {
    if (!twice.empty() && memcmp(twice.data(), data + 1, twice.size()) != 0) abort();
  }
  return 0;
}
