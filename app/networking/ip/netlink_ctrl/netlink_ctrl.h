// netlink_ctrl: the kernel's IPv6 address notifications as events of ipv6e_ctrl.
//
// The process listens on a routing netlink socket (libnl-3) and turns every IPv6 address added to or
// removed from an interface into MSG_CE_IPV6_COMMON event 0 or 1 for ipv6e_ctrl, with the interface
// name and the address record; a failed duplicate address detection goes before it as event 2. It
// never reads its own queue.
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>

#include "common_lib/net/ip_records.h"

// Events of MSG_CE_IPV6_COMMON that netlink_ctrl sends.
enum NETLINK_ADDR_EVENT_TYPE : uint8_t {
  NETLINK_EV_ADDR_ADDED = 0,
  NETLINK_EV_ADDR_REMOVED = 1,
  NETLINK_EV_DAD_FAILED = 2,
};

// One address notification read.
struct NETLINK_ADDR_NOTE_TYPE {
  uint8_t bEvent;            // NETLINK_EV_ADDR_ADDED or NETLINK_EV_ADDR_REMOVED
  uint8_t boDadFailed;       // the kernel marked duplicate address detection failed
  uint32_t dwIfIndex;
  IPV6_ADDR_INFO_TYPE tRec;  // usable 0 when boDadFailed
};

enum NETLINK_PARSE_RESULT_TYPE {
  NETLINK_PARSE_ADDRESS,   // *out holds an IPv6 address notification
  NETLINK_PARSE_IGNORED,   // a notification of a type the process does not look at
  NETLINK_PARSE_UNKNOWN,   // a type that should not reach the process: logged by the caller
  NETLINK_PARSE_BAD,       // an address notification that cannot be read (logged)
};

// Reads one netlink message of len bytes (len as the socket delivered it; the header's own length
// must fit in it). stamp is the record's time stamp (seconds).
NETLINK_PARSE_RESULT_TYPE netlink_parse_addr(const struct nlmsghdr *h, size_t len, uint32_t stamp,
                                             NETLINK_ADDR_NOTE_TYPE *out);

// The scope of the record from the kernel's ifa_scope.
uint8_t netlink_get_addr_scope(uint8_t ifa_scope);

// Sends the events of one notification to ipv6e_ctrl: event 2 first when DAD failed, then 0 or 1.
// false (logged) when the interface is gone or its name does not fit the message.
bool netlink_send_note(const NETLINK_ADDR_NOTE_TYPE *note, const char *ifname);

// Row 24's main; never returns.
void netlink_ctrl_main();
