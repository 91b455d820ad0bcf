// Fuzz target: address records, name servers and menu records as the IP layers take them from
// netlink_ctrl, ipv6e_ctrl, DHCPv6 and router advertisements, fed to the IPv6 lists, the
// source-address choice and the menu builders. The input is a sequence of operations, each an
// operation byte and the bytes it reads:
//   0 add an address (33)     1 remove an address (33)   2 a name server (16)  3 remove all servers
//   4 choose a source (4 x 33 + 16 + 16)                  5 MSG_MC_COMMON_IP (1 event + 98)
//   6 MSG_MC_COMMON_MAP_E (1 event + 34)                  7 the line's VL id (1)
// Rules beyond the sanitizers': every address listed was added, the lists stay within what was
// added, the line record's name servers are listed ones, and removing all leaves no list behind.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "common_lib/net/ipv6_func.h"
#include "fuzz/fuzz_support.h"

namespace {

bool g_ready = false;

void setup() {
  fuzz_sandbox("ipv6_records");
  fuzz_become(IPC_IP_CTRL, {IPC_TRACE_CTRL, IPC_DNS_CTRL});
  g_ready = true;
}

void drain() { fuzz_drain(nullptr); }

int32_t length(ADT_DDLLIST_TYPE **pp) { return *pp == nullptr ? 0 : adt_ddllist_length(pp); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!g_ready) setup();
  IPV6_INST_LISTS_TYPE lists{};
  VL_IP_INFO_TYPE line{};
  uint8_t vl = 23;
  int32_t added = 0, servers = 0;
  size_t at = 0;
  auto take = [&](void *out, size_t n) {
    if (size - at < n) return false;
    memcpy(out, data + at, n);
    at += n;
    return true;
  };
  uint8_t op = 0;
  while (take(&op, 1)) {
    switch (op % 8) {
      case 0: {
        IPV6_ADDR_INFO_TYPE r;
        if (!take(&r, sizeof r)) break;
        added += add_ipv6_addr_type(&r, &lists, vl, &line);
        break;
      }
      case 1: {
        IPV6_ADDR_INFO_TYPE r;
        if (!take(&r, sizeof r)) break;
        const int32_t before = length(&lists.ptAddrList);
        del_ipv6_addr_type(&r, &lists, vl);
        added -= before - length(&lists.ptAddrList);
        break;
      }
      case 2: {
        IPV6_ADDR_NUMB_TYPE a;
        // Bounded, so that removing them all fits the queues between two drains.
        if (!take(&a, sizeof a) || servers >= 200) break;
        const int32_t before = length(&lists.ptDnsList);
        ipv6_add_dns(&lists, &a, vl, IPC_IP_CTRL, &line);
        servers += length(&lists.ptDnsList) - before;
        break;
      }
      case 3:
        delete_all_ipv6_dns_addresses(&lists, IPC_IP_CTRL, vl);
        servers = 0;
        break;
      case 4: {
        IPV6_ADDR_INFO_TYPE r[VL_IP_NOF_IPV6_ADDR];
        IPV6_ADDR_NUMB_TYPE ll, d;
        if (!take(r, sizeof r) || !take(&ll, sizeof ll) || !take(&d, sizeof d)) break;
        const IPV6_ADDR_NUMB_TYPE s = find_ipv6_src_addr(r, &ll, &d);
        // The choice is one of the candidates, or none.
        bool known = !ipv6_address_is_valid(&s) || memcmp(&s, &ll, sizeof s) == 0;
        for (const auto &x : r) known = known || memcmp(&s, &x.tAddr, sizeof s) == 0;
        if (!known) abort();
        break;
      }
      case 5: {
        uint8_t ev, rec[MC_COMMON_IP_RECORD_SIZE];
        if (!take(&ev, 1) || !take(rec, sizeof rec)) break;
        ip_send_msg_common_ip(ev, IPC_TRACE_CTRL, rec, vl);
        break;
      }
      case 6: {
        uint8_t ev;
        MC_COMMON_MAP_E_TYPE rec;
        if (!take(&ev, 1) || !take(&rec, sizeof rec)) break;
        ip_send_msg_common_map_e(ev, IPC_TRACE_CTRL, &rec, vl);
        break;
      }
      case 7:
        take(&vl, 1);
        break;
    }
    if (length(&lists.ptAddrList) != added || length(&lists.ptDnsList) != servers) abort();
    IPV6_ADDR_INFO_TYPE g[VL_IP_NOF_IPV6_ADDR];
    get_ipv6_global(&lists, g);
    get_ipv6_link(&lists, g);
    get_first_ipv6_global(&lists);
    drain();
  }
  // The line record's name servers are the first listed ones.
  unsigned pos = 0;
  for (int32_t r = lists.ptDnsList != nullptr ? adt_ddllist_first(&lists.ptDnsList) : -2; r == 0 && pos < VL_IP_NOF_IPV6_DNS;
       r = adt_ddllist_next(&lists.ptDnsList), ++pos) {
    const auto *e = static_cast<IPV6_DNS_ENTRY_TYPE *>(adt_ddllist_value(&lists.ptDnsList));
    if (memcmp(&e->tAddr, &line.a1tIpv6Dns[pos], sizeof e->tAddr) != 0) abort();
  }
  delete_all_ipv6_dns_addresses(&lists, IPC_IP_CTRL, vl);
  while (lists.ptAddrList != nullptr && adt_ddllist_first(&lists.ptAddrList) == 0) {
    const IPV6_ADDR_INFO_TYPE r = *static_cast<IPV6_ADDR_INFO_TYPE *>(adt_ddllist_value(&lists.ptAddrList));
    del_ipv6_addr_type(&r, &lists, vl);
    drain();
  }
  drain();
  if (lists.ptAddrList != nullptr || lists.ptDnsList != nullptr) abort();
  return 0;
}
