// Fuzz target: netlink_ctrl's reader of the kernel's address notifications. The input is one netlink
// message as the socket delivers it. A notification read as an address must describe it within the
// record's value sets.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "networking/ip/netlink_ctrl/netlink_ctrl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The socket hands the callback an aligned buffer.
  std::vector<uint32_t> buf((size + 3) / 4 + 1, 0);
  memcpy(buf.data(), data, size);
  NETLINK_ADDR_NOTE_TYPE note{};
  const auto *h = reinterpret_cast<const nlmsghdr *>(buf.data());
  if (netlink_parse_addr(h, size, 7, &note) != NETLINK_PARSE_ADDRESS) return 0;
  const IPV6_ADDR_INFO_TYPE &r = note.tRec;
  if (note.bEvent > NETLINK_EV_ADDR_REMOVED || r.bUsable != (note.boDadFailed ? 0 : 1)) abort();
  switch (r.bKind) {
    case IPV6_KIND_ANYCAST: case IPV6_KIND_MULTICAST: case IPV6_KIND_LINK_LOCAL: case IPV6_KIND_UNICAST:
    case IPV6_KIND_UNSPECIFIED: break;
    default: abort();
  }
  if (r.bLifeState > IPV6_LIFE_DEPRECATED_INVALID && r.bLifeState != IPV6_LIFE_OTHER) abort();
  if (r.dwTimeStamp.get() != 7) abort();
  return 0;
}
