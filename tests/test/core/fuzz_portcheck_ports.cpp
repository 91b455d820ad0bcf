// The port check test's reader of the configured port list: any bytes as the profile's 200-byte
// text. Never more than 65535 ports, and every one handed over counted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "test/core/source/test_portcheck.h"

namespace {

struct Count {
  uint32_t n = 0;
};

void add(void *user, uint16_t) { ++static_cast<Count *>(user)->n; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char text[TEST_PORTCHECK_LIST_SIZE] = {};
  memcpy(text, data, size < sizeof text ? size : sizeof text);
  Count c;
  bool cut = false;
  const uint32_t taken = test_portcheck_parse_ports(text, sizeof text, add, &c, &cut);
  if (taken != c.n || taken > TEST_PORTCHECK_MAX_PORTS || (cut && taken != TEST_PORTCHECK_MAX_PORTS)) abort();
  return 0;
}
