// radvdump as the device builds it: it listens for IPv6 router advertisements on every interface and
// sends what each one holds to ipv6e_ctrl as MSG_CE_IPV6_COMMON events with the interface name:
//   3  the header: 0 router tag, 1 hop limit, 2 M flag, 3 O flag, 4..5 router lifetime,
//      6..9 reachable time, 10..13 retransmission timer, 19 router flag (the sender offers itself as
//      default router), 20..35 the router's address, 36..41 its link-layer address
//   4  an RDNSS option: 0 tag, 1..48 up to three name servers, 49..52 lifetime
//   5  each prefix-information option: 0 tag, 1..33 the prefix as an IPv6 address record
//   6  each route-information option: 0 tag, 1 prefix length, 2 preference, 3..6 lifetime, 7..22 prefix
//   7  an MTU option: 0 tag, 3..6 the MTU
// The tag tells routers apart: the first router heard gets 0, the next 1, and so on. Started without
// arguments; ends on SIGTERM.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "common_lib/msg_builders.h"
#include "common_lib/net/ip_records.h"
#include "common_lib/platform/sandbox_port.h"
#include "kerdosem/source/messages.h"

namespace {

constexpr unsigned MAX_ROUTERS = 255;
in6_addr atRouters[MAX_ROUTERS];
unsigned dwRouters = 0;

uint8_t router_tag(const in6_addr &from) {
  for (unsigned k = 0; k < dwRouters; ++k) {
    if (memcmp(&atRouters[k], &from, sizeof from) == 0) return static_cast<uint8_t>(k);
  }
  if (dwRouters == MAX_ROUTERS) return MAX_ROUTERS - 1;
  atRouters[dwRouters] = from;
  return static_cast<uint8_t>(dwRouters++);
}


uint32_t get32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void send_event(uint8_t ev, const char *ifname, const uint8_t *u, unsigned n) {
  uint8_t full[CE_IPV6_COMMON_UNION_SIZE] = {};
  memcpy(full, u, n);
  LX_MSG_CTRL_TYPE c{};
  c.bInstId = 255;
  c.bSvcId = 38;
  c.bVlId = 51;
  c.ePhysicLineId = 38;
  c.eReceiver = IPC_IPV6E_CTRL;
  send_ce_ipv6_common_with_union(ev, IPC_IPV6E_CTRL, &c, full, ifname);
}

// One advertisement of len bytes from the router at from, heard on ifname.
void advertisement(const uint8_t *p, size_t len, const in6_addr &from, const char *ifname) {
  if (len < sizeof(nd_router_advert)) return;
  const uint8_t tag = router_tag(from);
  const auto *ra = reinterpret_cast<const nd_router_advert *>(p);
  uint8_t hdr[42] = {tag};
  hdr[1] = ra->nd_ra_curhoplimit;
  hdr[2] = (ra->nd_ra_flags_reserved & ND_RA_FLAG_MANAGED) != 0 ? 1 : 0;
  hdr[3] = (ra->nd_ra_flags_reserved & ND_RA_FLAG_OTHER) != 0 ? 1 : 0;
  memcpy(&hdr[4], &ra->nd_ra_router_lifetime, 2);
  memcpy(&hdr[6], &ra->nd_ra_reachable, 4);
  memcpy(&hdr[10], &ra->nd_ra_retransmit, 4);
  hdr[19] = ra->nd_ra_router_lifetime != 0 ? 1 : 0;
  memcpy(&hdr[20], &from, 16);
  // The options, each as long as its length byte says (in units of 8 bytes; 0 ends the walk).
  const uint8_t *rdnss = nullptr;
  size_t at = sizeof(nd_router_advert);
  struct Opt {
    const uint8_t *p;
    unsigned n;
  };
  Opt opts[32];
  unsigned nopts = 0;
  while (at + 2 <= len) {
    const unsigned olen = p[at + 1] * 8u;
    if (olen == 0 || at + olen > len) break;
    const uint8_t *o = p + at;
    if (o[0] == ND_OPT_SOURCE_LINKADDR && olen >= 8) memcpy(&hdr[36], o + 2, 6);
    if (o[0] == 25 && olen >= 24 && rdnss == nullptr) rdnss = o;
    if (nopts < 32) opts[nopts++] = Opt{o, olen};
    at += olen;
  }
  send_event(3, ifname, hdr, sizeof hdr);
  if (rdnss != nullptr) {
    uint8_t u[55] = {tag};
    const unsigned n = (rdnss[1] * 8u - 8) / 16;
    for (unsigned k = 0; k < n && k < 3; ++k) memcpy(&u[1 + 16 * k], rdnss + 8 + 16 * k, 16);
    memcpy(&u[49], rdnss + 4, 4);
    send_event(4, ifname, u, sizeof u);
  }
  for (unsigned k = 0; k < nopts; ++k) {
    const uint8_t *o = opts[k].p;
    if (o[0] == ND_OPT_PREFIX_INFORMATION && opts[k].n >= 32) {
      uint8_t u[37] = {tag};
      IPV6_ADDR_INFO_TYPE r{};
      memcpy(r.tAddr.abAddr, o + 16, 16);
      r.bUsable = 1;
      r.bPrefixLen = o[2];
      r.bKind = IPV6_KIND_UNICAST;
      r.bScope = IPV6_SCOPE_GLOBAL;
      const uint32_t valid = get32(o + 4);
      const uint32_t preferred = get32(o + 8);
      r.bLifeState = preferred != 0 ? IPV6_LIFE_PREFERRED : IPV6_LIFE_DEPRECATED;
      r.dwValid.set(valid == 0xFFFFFFFFu ? static_cast<uint32_t>(IPV6_LIFETIME_INFINITE) : valid);
      r.dwPreferred.set(preferred == 0xFFFFFFFFu ? static_cast<uint32_t>(IPV6_LIFETIME_INFINITE) : preferred);
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      r.dwTimeStamp.set(static_cast<uint32_t>(now.tv_sec));
      memcpy(&u[1], &r, sizeof r);
      send_event(5, ifname, u, sizeof u);
    } else if (o[0] == 24 && opts[k].n >= 8) {
      uint8_t u[35] = {tag};
      u[1] = o[2];
      u[2] = static_cast<uint8_t>((o[3] >> 3) & 3);
      memcpy(&u[3], o + 4, 4);
      memcpy(&u[7], o + 8, opts[k].n - 8 < 16 ? opts[k].n - 8 : 16);
      send_event(6, ifname, u, sizeof u);
    } else if (o[0] == ND_OPT_MTU && opts[k].n >= 8) {
      uint8_t u[7] = {tag};
      memcpy(&u[3], o + 4, 4);
      send_event(7, ifname, u, sizeof u);
    }
  }
}

}  // namespace

int main() {
  if (!sandbox_port_ready("radvdump")) return 2;
  const int fd = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
  if (fd < 0) {
    perror("radvdump: socket");
    return 1;
  }
  icmp6_filter filter;
  ICMP6_FILTER_SETBLOCKALL(&filter);
  ICMP6_FILTER_SETPASS(ND_ROUTER_ADVERT, &filter);
  setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter);
  const int on = 1;
  setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  init_messages();
  for (;;) {
    uint8_t buf[2048];
    uint8_t cbuf[256];
    sockaddr_in6 from{};
    iovec iov{buf, sizeof buf};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    const ssize_t n = recvmsg(fd, &mh, 0);
    if (n < 0) continue;
    unsigned ifindex = from.sin6_scope_id;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi{};
        memcpy(&pi, CMSG_DATA(c), sizeof pi);
        ifindex = pi.ipi6_ifindex;
      }
    }
    char name[IF_NAMESIZE] = {};
    if (if_indextoname(ifindex, name) == nullptr) continue;
    advertisement(buf, static_cast<size_t>(n), from.sin6_addr, name);
  }
}
