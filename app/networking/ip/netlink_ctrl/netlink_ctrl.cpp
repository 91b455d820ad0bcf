// netlink_ctrl: the process of row 24.
#include "networking/ip/netlink_ctrl/netlink_ctrl.h"

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/socket.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "kerdosem/source/msg_type_id.h"
#include "kerdosem/source/process_table.h"

namespace {

#define NL_LOG(fmt, ...) error_report(7, 0, "IP %s:   " fmt, __func__, ##__VA_ARGS__)

// Attribute slots 0 through IFA_FLAGS are kept for lookup by type; any attribute with a higher
// type number is passed over.
constexpr unsigned MAX_ATTR = IFA_FLAGS;  // attribute types read: 0..8

// The notification types the process hears on its groups but does not look at.
bool ignored_type(uint16_t t) {
  switch (t) {
    case 1: case 2: case 3: case 4:
    case 16: case 17: case 18: case 19: case 22:
    case 24: case 25: case 26: case 28: case 33: case 34:
    case 36: case 37: case 38: case 40: case 41: case 42:
    case 44: case 45: case 46: case 48: case 49: case 50:
    case 52: case 58: case 62: case 64: case 66: case 67:
    case 72: case 73: case 74: case 78: case 79:
      return true;
    default:
      return false;
  }
}

// The kernel's all-ones lifetime means infinite and becomes IPV6_LIFETIME_INFINITE; every other
// value is passed through as seconds.
int32_t lifetime(uint32_t v) { return v == 0xFFFFFFFFu ? IPV6_LIFETIME_INFINITE : static_cast<int32_t>(v); }

// A nonzero preferred lifetime gives PREFERRED if the valid lifetime is also nonzero. Otherwise
// the state comes from the flags: without the deprecated flag it is TENTATIVE or OTHER. With it,
// preferred 0 and valid 300 gives DEPRECATED, and valid 0 gives DEPRECATED_INVALID.
uint8_t life_state(const ifa_cacheinfo &ci, uint32_t flags) {
  const uint8_t tentative_or_other =
      (flags & IFA_F_TENTATIVE) != 0 ? uint8_t{IPV6_LIFE_TENTATIVE} : uint8_t{IPV6_LIFE_OTHER};
  if (ci.ifa_prefered != 0) return ci.ifa_valid != 0 ? uint8_t{IPV6_LIFE_PREFERRED} : tentative_or_other;
  if ((flags & IFA_F_DEPRECATED) == 0) return tentative_or_other;
  return ci.ifa_valid != 0 ? uint8_t{IPV6_LIFE_DEPRECATED} : uint8_t{IPV6_LIFE_DEPRECATED_INVALID};
}

// Set once by netlink_ctrl_main from the monotonic clock; every record gets the same stamp,
// uStartUs / 1000000 in whole seconds.
uint64_t uStartUs = 0;
uint32_t dwNotifications = 0;

}  // namespace

uint8_t netlink_get_addr_scope(uint8_t ifa_scope) {
  switch (ifa_scope) {
    case RT_SCOPE_UNIVERSE: return IPV6_SCOPE_GLOBAL;
    case RT_SCOPE_SITE: return IPV6_SCOPE_SITE;
    case RT_SCOPE_LINK: return IPV6_SCOPE_LINK;
    case RT_SCOPE_HOST: return IPV6_SCOPE_HOST;
    case RT_SCOPE_NOWHERE: return IPV6_SCOPE_NOWHERE;
    default:
      NL_LOG("default case!");
      return IPV6_SCOPE_UNKNOWN;
  }
}

NETLINK_PARSE_RESULT_TYPE netlink_parse_addr(const nlmsghdr *h, size_t len, uint32_t stamp,
                                             NETLINK_ADDR_NOTE_TYPE *out) {
  // The checks run in order: the whole header must fit in len, and the header's own length must
  // lie between the header size and len. Only then is the type read, and only address types must
  // also hold an ifaddrmsg.
  if (len < sizeof(nlmsghdr) || h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > len) {
    NL_LOG("netlink message of %zu bytes with length %u dropped", len, len >= sizeof(nlmsghdr) ? h->nlmsg_len : 0u);
    return NETLINK_PARSE_BAD;
  }
  const uint16_t type = h->nlmsg_type;
  if (type != RTM_NEWADDR && type != RTM_DELADDR) return ignored_type(type) ? NETLINK_PARSE_IGNORED : NETLINK_PARSE_UNKNOWN;
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
    NL_LOG("address notification without its header dropped");
    return NETLINK_PARSE_BAD;
  }
  const auto *ifa = static_cast<const ifaddrmsg *>(NLMSG_DATA(h));
  // The groups carry IPv6 addresses only; anything else would not fill the 16-byte record.
  if (ifa->ifa_family != AF_INET6) {
    NL_LOG("address notification of family %u dropped", ifa->ifa_family);
    return NETLINK_PARSE_BAD;
  }
  const rtattr *tb[MAX_ATTR + 1] = {};
  // rest is the number of attribute bytes after the ifaddrmsg. When a type occurs twice, only its
  // first attribute is kept.
  int rest = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)));
  for (const rtattr *a = IFA_RTA(ifa); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
    if (a->rta_type <= MAX_ATTR && tb[a->rta_type] == nullptr) tb[a->rta_type] = a;
  }
  if (tb[IFA_LABEL] != nullptr) {
    NL_LOG("unexpectedly found something new:   IFA_LABEL<%.*s>", static_cast<int>(RTA_PAYLOAD(tb[IFA_LABEL])),
           static_cast<const char *>(RTA_DATA(tb[IFA_LABEL])));
  }
  // The address attribute is chosen in this order: multicast, anycast, unspecified, then
  // IFA_ADDRESS, and IFA_LOCAL only when IFA_ADDRESS is absent.
  const rtattr *addr = nullptr;
  uint8_t kind = IPV6_KIND_UNICAST;
  if (tb[IFA_MULTICAST] != nullptr) {
    addr = tb[IFA_MULTICAST];
    kind = IPV6_KIND_MULTICAST;
  } else if (tb[IFA_ANYCAST] != nullptr) {
    addr = tb[IFA_ANYCAST];
    kind = IPV6_KIND_ANYCAST;
  } else if (tb[IFA_UNSPEC] != nullptr) {
    addr = tb[IFA_UNSPEC];
    kind = IPV6_KIND_UNSPECIFIED;
  } else {
    addr = tb[IFA_ADDRESS] != nullptr ? tb[IFA_ADDRESS] : tb[IFA_LOCAL];
  }
  // The chosen attribute must carry at least the 16 bytes that are copied into the record.
  if (addr == nullptr || RTA_PAYLOAD(addr) < sizeof(IPV6_ADDR_NUMB_TYPE)) {
    NL_LOG("address notification without an IPv6 address dropped");
    return NETLINK_PARSE_BAD;
  }
  NETLINK_ADDR_NOTE_TYPE n{};
  n.bEvent = type == RTM_NEWADDR ? NETLINK_EV_ADDR_ADDED : NETLINK_EV_ADDR_REMOVED;
  n.dwIfIndex = ifa->ifa_index;
  memcpy(n.tRec.tAddr.abAddr, RTA_DATA(addr), sizeof n.tRec.tAddr.abAddr);
  // Tests for fe80::/10: the first byte is 0xFE and the top two bits of the second byte are 10. So
  // fe80 and febf match, while fec0 (0xC0 & 0xC0 = 0xC0) does not.
  if (kind == IPV6_KIND_UNICAST && n.tRec.tAddr.abAddr[0] == 0xFE && (n.tRec.tAddr.abAddr[1] & 0xC0) == 0x80) {
    kind = IPV6_KIND_LINK_LOCAL;
  }
  n.tRec.bKind = kind;
  n.tRec.bPrefixLen = ifa->ifa_prefixlen;
  n.tRec.bScope = netlink_get_addr_scope(ifa->ifa_scope);
  // The 32-bit flags attribute, where the kernel gives one, holds the flags the header byte cannot.
  uint32_t flags = ifa->ifa_flags;
  if (tb[IFA_FLAGS] != nullptr && RTA_PAYLOAD(tb[IFA_FLAGS]) >= sizeof(uint32_t)) {
    memcpy(&flags, RTA_DATA(tb[IFA_FLAGS]), sizeof flags);
  }
  // Without a cache-info attribute, both lifetimes are sent as IPV6_LIFETIME_NOT_REPORTED and the
  // address counts as preferred.
  if (tb[IFA_CACHEINFO] != nullptr && RTA_PAYLOAD(tb[IFA_CACHEINFO]) >= sizeof(ifa_cacheinfo)) {
    ifa_cacheinfo ci{};
    memcpy(&ci, RTA_DATA(tb[IFA_CACHEINFO]), sizeof ci);
    n.tRec.dwPreferred.set(static_cast<uint32_t>(lifetime(ci.ifa_prefered)));
    n.tRec.dwValid.set(static_cast<uint32_t>(lifetime(ci.ifa_valid)));
    n.tRec.bLifeState = life_state(ci, flags);
  } else {
    n.tRec.dwPreferred.set(static_cast<uint32_t>(IPV6_LIFETIME_NOT_REPORTED));
    n.tRec.dwValid.set(static_cast<uint32_t>(IPV6_LIFETIME_NOT_REPORTED));
    n.tRec.bLifeState = IPV6_LIFE_PREFERRED;
  }
  n.tRec.dwTimeStamp.set(stamp);
  // The kernel keeps the tentative bit beside the failure bit, so the failure is a bit of its own.
  n.boDadFailed = (flags & IFA_F_DADFAILED) != 0 ? 1 : 0;
  n.tRec.bUsable = n.boDadFailed ? 0 : 1;
  *out = n;
  return NETLINK_PARSE_ADDRESS;
}

bool netlink_send_note(const NETLINK_ADDR_NOTE_TYPE *note, const char *ifname) {
  // The name must be non-empty and shorter than the message field, so its terminator fits.
  if (ifname == nullptr || ifname[0] == '\0' || strnlen(ifname, CE_IPV6_COMMON_IF_NAME_SIZE) >= CE_IPV6_COMMON_IF_NAME_SIZE) {
    NL_LOG("address notification of interface %u without a usable name dropped", note->dwIfIndex);
    return false;
  }
  // The union is zero-filled and the record is copied into its start. The same bytes go out with
  // the DAD-failed event and with the add/remove event after it.
  uint8_t u[CE_IPV6_COMMON_UNION_SIZE] = {};
  memcpy(u, &note->tRec, sizeof note->tRec);
  if (note->boDadFailed) {
    char text[IPV6_ADDR_STR_SIZE];
    ipv6_addr_numb_to_str(text, &note->tRec.tAddr);
    NL_LOG("DAD failed on iface<%s> for addr<%s/%d>\n", ifname, text, note->tRec.bPrefixLen);
    send_ce_ipv6_common_with_union(NETLINK_EV_DAD_FAILED, IPC_IPV6E_CTRL, nullptr, u, ifname);
  }
  send_ce_ipv6_common_with_union(note->bEvent, IPC_IPV6E_CTRL, nullptr, u, ifname);
  return true;
}

namespace {

int netlink_msg_handler(nl_msg *msg, void *) {
  ++dwNotifications;
  const nlmsghdr *h = nlmsg_hdr(msg);
  NETLINK_ADDR_NOTE_TYPE note{};
  // The length given is the header's own, and the stamp is the process start in seconds.
  switch (netlink_parse_addr(h, h->nlmsg_len, static_cast<uint32_t>(uStartUs / 1000000u), &note)) {
    case NETLINK_PARSE_ADDRESS: {
      char name[IF_NAMESIZE] = {};
      // The name is looked up when the message is handled; an interface already removed by then
      // has no name, and its notification is dropped.
      if (if_indextoname(note.dwIfIndex, name) == nullptr) {
        NL_LOG("address notification of interface %u, which is gone, dropped", note.dwIfIndex);
        break;
      }
      netlink_send_note(&note, name);
      break;
    }
    // Only unknown types are logged here; ignored ones pass silently, and bad ones were already
    // logged by the parser.
    case NETLINK_PARSE_UNKNOWN:
      error_report(7, 0, "IP %s:   default case! line %d type %u", "netlink_msg_handler", __LINE__, h->nlmsg_type);
      break;
    default: break;
  }
  // NL_OK lets libnl go on to the next message in the received buffer.
  return NL_OK;
}

}  // namespace

void netlink_ctrl_main() {
  nl_sock *sock = nl_socket_alloc();
  if (sock == nullptr) {
    NL_LOG("no netlink socket");
    for (;;) pause();
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The start time is taken before any notification can arrive, so every stamp uses it.
  uStartUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  // Notifications come unrequested with their own sequence numbers, so libnl's sequence check
  // would reject them.
  nl_socket_disable_seq_check(sock);
  // The callback must be in place before the socket is connected and receiving.
  nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, netlink_msg_handler, sock);
  // A failed socket or connect leaves the process paused forever rather than returning from main.
  if (nl_connect(sock, NETLINK_ROUTE) < 0) {
    NL_LOG("netlink connect failed");
    for (;;) pause();
  }
  static const int groups[] = {RTNLGRP_NOTIFY, RTNLGRP_TC, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV6_IFINFO};
  // Each group is joined separately; a group that fails is logged and the rest are still joined.
  for (int group : groups) {
    if (nl_socket_add_memberships(sock, group, 0) < 0) NL_LOG("netlink group %d not joined", group);
  }
  // Each call blocks until data arrives and hands every valid message to netlink_msg_handler.
  for (;;) nl_recvmsgs_default(sock);
}
