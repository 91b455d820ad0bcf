// Records and events of the line chain and of the IP layers, shared by every process that brings a
// virtual line up or reads what came up (pl_ctrl, if_ctrl, bridge, ppp_ctrl, ip_ctrl, dns_ctrl,
// vl_ctrl, the services, the tests, tcpdump).
//
// Every record has the fixed byte layout its messages carry: byte-sized members and the byte-order
// wrappers (big-endian inside the system), offsets pinned below. Message offsets are record offsets
// + 16 for records carried as a union after the event byte (message byte 15).
#pragma once

#include <cstdint>
#include <cstring>

#include "base/byteorder.h"
#include "common_lib/dnslookup_request.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/msg_builders.h"
#include "common_lib/prefix_style.h"

// ---------------------------------------------------------------- the IPv6 address record

// IPV6_ADDR_INFO_TYPE (33 B): one IPv6 address or delegated prefix of an interface.
// Carried in MSG_CE_IPV6_COMMON, MSG_CC_DHCPV6_DP, MSG_MC_COMMON_IP and VL_IP_INFO_TYPE.
struct IPV6_ADDR_INFO_TYPE {
  IPV6_ADDR_NUMB_TYPE tAddr;  // 0  network order; all zero: none
  uint8_t bUsable;            // 16 1, or 0 when duplicate address detection failed
  uint8_t bPrefixLen;         // 17
  uint8_t bKind;              // 18 IPV6_ADDR_KIND_TYPE
  uint8_t bScope;             // 19 IPV6_SCOPE_TYPE
  uint8_t bLifeState;         // 20 IPV6_LIFE_STATE_TYPE
  be32 dwPreferred;           // 21 s32 seconds; IPV6_LIFETIME_INFINITE, IPV6_LIFETIME_NOT_REPORTED
  be32 dwValid;               // 25 s32 seconds, as dwPreferred
  be32 dwTimeStamp;           // 29 u32 seconds
};
static_assert(sizeof(IPV6_ADDR_INFO_TYPE) == 33 && sizeof(IPV6_ADDR_INFO_TYPE) == CC_DHCPV6_DP_RECORD_SIZE);
RECORD_OFFSET(IPV6_ADDR_INFO_TYPE, bUsable, 16);
RECORD_OFFSET(IPV6_ADDR_INFO_TYPE, bPrefixLen, 17);
RECORD_OFFSET(IPV6_ADDR_INFO_TYPE, bKind, 18);
RECORD_OFFSET(IPV6_ADDR_INFO_TYPE, bScope, 19);
RECORD_OFFSET(IPV6_ADDR_INFO_TYPE, bLifeState, 20);
RECORD_OFFSET(IPV6_ADDR_INFO_TYPE, dwPreferred, 21);
RECORD_OFFSET(IPV6_ADDR_INFO_TYPE, dwValid, 25);
RECORD_OFFSET(IPV6_ADDR_INFO_TYPE, dwTimeStamp, 29);

enum IPV6_ADDR_KIND_TYPE : uint8_t {
  IPV6_KIND_ANYCAST = 0,
  IPV6_KIND_MULTICAST = 1,
  IPV6_KIND_LINK_LOCAL = 2,  // fe80::/10 unicast
  IPV6_KIND_UNICAST = 4,
  IPV6_KIND_UNSPECIFIED = 254,
};
enum IPV6_SCOPE_TYPE : uint8_t {
  IPV6_SCOPE_HOST = 1,
  IPV6_SCOPE_LINK = 2,
  IPV6_SCOPE_SITE = 5,
  IPV6_SCOPE_GLOBAL = 14,
  IPV6_SCOPE_NOWHERE = 15,
  IPV6_SCOPE_UNKNOWN = 254,
};
enum IPV6_LIFE_STATE_TYPE : uint8_t {
  IPV6_LIFE_TENTATIVE = 0,
  IPV6_LIFE_PREFERRED = 1,
  IPV6_LIFE_DEPRECATED = 2,
  IPV6_LIFE_DEPRECATED_INVALID = 3,  // deprecated with a valid lifetime of 0
  IPV6_LIFE_OTHER = 254,
};
inline constexpr int32_t IPV6_LIFETIME_INFINITE = -7;
inline constexpr int32_t IPV6_LIFETIME_NOT_REPORTED = -2;

// ---------------------------------------------------------------- the line record

// One IPv4 route of VL_IP_INFO_TYPE.
struct VL_IP_ROUTE_TYPE {
  IP_ADDR_NUMB_TYPE tDestination;
  IP_ADDR_NUMB_TYPE tNetmask;
  IP_ADDR_NUMB_TYPE tGateway;
};
static_assert(sizeof(VL_IP_ROUTE_TYPE) == 12);

inline constexpr unsigned VL_IP_INFO_SIZE = 1985;
inline constexpr unsigned VL_IP_NOF_ROUTES = 10;
inline constexpr unsigned VL_IP_NOF_IPV6_ADDR = 4;
inline constexpr unsigned VL_IP_NOF_IPV6_DNS = 3;
inline constexpr unsigned VL_IP_IF_NAME_SIZE = 20;
// Bytes 0..437 that if_ctrl writes anew (its interface header) before the IP layers fill theirs.
inline constexpr unsigned VL_IP_INFO_IF_HEADER_SIZE = 438;
inline constexpr const char *VL_IP_NO_IF_NAME = "if_no_name";

// VL_IP_INFO_TYPE (1985 B): the union of MSG_CC_COMMON event 8, the line and its addresses as each
// layer of the chain fills them; every layer copies what came from below and passes unknown bytes on.
struct VL_IP_INFO_TYPE {
  uint8_t abMac[6];                                        // 0    if_ctrl: the interface's MAC
  IP_ADDR_NUMB_TYPE tIpAddr;                               // 6    IPv4 layers
  IP_ADDR_NUMB_TYPE tNetmask;                              // 10
  IP_ADDR_NUMB_TYPE tGateway;                              // 14
  char acIpv4IfName[VL_IP_IF_NAME_SIZE];                   // 18   "map-e%d" for a MAP-E line
  IP_ADDR_NUMB_TYPE a1tDns[2];                             // 38, 42 IPv4 name servers
  IPV6_ADDR_NUMB_TYPE tLinkLocal;                          // 46   first link-local address
  IPV6_ADDR_NUMB_TYPE a1tIpv6Dns[VL_IP_NOF_IPV6_DNS];      // 62, 78, 94
  IPV6_ADDR_INFO_TYPE tDelegatedPrefix;                    // 110  DHCPv6 prefix delegation
  IP_ADDR_NUMB_TYPE tGateway2;                             // 143  route gateway / DHCP router
  VL_IP_ROUTE_TYPE a1tRoutes[VL_IP_NOF_ROUTES];            // 147
  uint8_t bNofRoutes;                                      // 267  0..10
  uint8_t bIpVersion;                                      // 268  0 IPv4, 1 IPv6, 2..4 dual stack, DS-Lite, MAP-E
  IPV6_ADDR_INFO_TYPE a1tIpv6Addr[VL_IP_NOF_IPV6_ADDR];    // 269  addresses of the interface
  uint8_t abUnused401[20];                                 // 401
  uint8_t bRouterFlag;                                     // 421  of the last router advertisement
  IPV6_ADDR_NUMB_TYPE tRouterAddr;                         // 422
  uint8_t abUnused438[1314];                               // 438
  char acIfName[VL_IP_IF_NAME_SIZE];                       // 1752 first interface name
  char acIfName2[VL_IP_IF_NAME_SIZE];                      // 1772 second interface name
  uint8_t abUnused1792[120];                               // 1792
  char acVlanIfName[VL_IP_IF_NAME_SIZE];                   // 1912
  char acBaseIfName[VL_IP_IF_NAME_SIZE];                   // 1932 copy of the base interface name
  be16 wPhysicLineId;                                      // 1952 hal_ctrl's line data from here
  be32 dwHwIpcId;                                          // 1954 the hardware controller's process
  char acHwBaseIfName[VL_IP_IF_NAME_SIZE];                 // 1958
  uint8_t bUnused1978;                                     // 1978
  uint8_t bPppRestart;                                     // 1979 restart flag of a PPP line
  uint8_t bMapEPortRestricted;                             // 1980 1: MAP-E port restriction set
  be16 wMapEFirstPort;                                     // 1981
  be16 wMapELastPort;                                      // 1983
};
static_assert(sizeof(VL_IP_INFO_TYPE) == VL_IP_INFO_SIZE && VL_IP_INFO_SIZE == CC_COMMON_UNION_SIZE);
RECORD_OFFSET(VL_IP_INFO_TYPE, tIpAddr, 6);
RECORD_OFFSET(VL_IP_INFO_TYPE, tNetmask, 10);
RECORD_OFFSET(VL_IP_INFO_TYPE, tGateway, 14);
RECORD_OFFSET(VL_IP_INFO_TYPE, acIpv4IfName, 18);
RECORD_OFFSET(VL_IP_INFO_TYPE, a1tDns, 38);
RECORD_OFFSET(VL_IP_INFO_TYPE, tLinkLocal, 46);
RECORD_OFFSET(VL_IP_INFO_TYPE, a1tIpv6Dns, 62);
RECORD_OFFSET(VL_IP_INFO_TYPE, tDelegatedPrefix, 110);
RECORD_OFFSET(VL_IP_INFO_TYPE, tGateway2, 143);
RECORD_OFFSET(VL_IP_INFO_TYPE, a1tRoutes, 147);
RECORD_OFFSET(VL_IP_INFO_TYPE, bNofRoutes, 267);
RECORD_OFFSET(VL_IP_INFO_TYPE, bIpVersion, 268);
RECORD_OFFSET(VL_IP_INFO_TYPE, a1tIpv6Addr, 269);
RECORD_OFFSET(VL_IP_INFO_TYPE, bRouterFlag, 421);
RECORD_OFFSET(VL_IP_INFO_TYPE, tRouterAddr, 422);
RECORD_OFFSET(VL_IP_INFO_TYPE, acIfName, 1752);
RECORD_OFFSET(VL_IP_INFO_TYPE, acIfName2, 1772);
RECORD_OFFSET(VL_IP_INFO_TYPE, acVlanIfName, 1912);
RECORD_OFFSET(VL_IP_INFO_TYPE, acBaseIfName, 1932);
RECORD_OFFSET(VL_IP_INFO_TYPE, wPhysicLineId, 1952);
RECORD_OFFSET(VL_IP_INFO_TYPE, dwHwIpcId, 1954);
RECORD_OFFSET(VL_IP_INFO_TYPE, acHwBaseIfName, 1958);
RECORD_OFFSET(VL_IP_INFO_TYPE, bPppRestart, 1979);
RECORD_OFFSET(VL_IP_INFO_TYPE, bMapEPortRestricted, 1980);
RECORD_OFFSET(VL_IP_INFO_TYPE, wMapEFirstPort, 1981);
RECORD_OFFSET(VL_IP_INFO_TYPE, wMapELastPort, 1983);

// What a name lookup needs of the line (dnslookup_request.h): its name servers, IPv6 address
// records, link-local and IPv4 address, and the interface name given (one of the record's two,
// by the caller's use of the line).
inline DNSLOOKUP_LINE_DATA_TYPE dnslookup_line_data(const VL_IP_INFO_TYPE &info, const char *ifname) {
  DNSLOOKUP_LINE_DATA_TYPE d{};
  memcpy(d.atIpv6Servers, info.a1tIpv6Dns, sizeof d.atIpv6Servers);
  memcpy(d.atIpv4Servers, info.a1tDns, sizeof d.atIpv4Servers);
  memcpy(d.abIpv6Records, info.a1tIpv6Addr, sizeof d.abIpv6Records);
  d.tLinkLocal = info.tLinkLocal;
  memcpy(d.acIfName, ifname, strnlen(ifname, sizeof d.acIfName - 1));
  d.tOwnIpv4 = info.tIpAddr;
  return d;
}
static_assert(offsetof(VL_IP_INFO_TYPE, abUnused438) == VL_IP_INFO_IF_HEADER_SIZE);

// ---------------------------------------------------------------- MSG_CC_COMMON along the chain

// The events of MSG_CC_COMMON (144) on the activation chain; header byte 6 service id, 9 VL id.
enum CC_COMMON_CHAIN_EVENT_TYPE : uint8_t {
  CC_EV_ACTIVATE = 7,           // down: activate the virtual line; no union
  CC_EV_ACTIVATED = 8,          // up: line up; VL_IP_INFO_TYPE (pl_ctrl to if_ctrl: hal_ctrl's line data)
  CC_EV_DEACTIVATE = 9,         // down: the sending layer's 4 deactivation bytes
  CC_EV_DEACTIVATED = 10,       // up: CC_COMMON_DEACTIVATED_TYPE
  CC_EV_FAILED = 11,            // up: CC_COMMON_FAILURE_TYPE
  CC_EV_LINE_BELOW_UP = 12,     // if_ctrl to vl_ctrl: the line below the VL is up; no union
  CC_EV_LINE_INFO = 13,         // up: CC_COMMON_LINE_INFO_TYPE
  CC_EV_HW_DATA_CHANGED = 14,   // pl_ctrl to if_ctrl: VL_IP_INFO_TYPE with the new base name
};

// The failure record (6 B): union of event 11; every layer passes one from below up unchanged.
// Causes: 0 pl_ctrl, 3 ppp_ctrl, 4 ip_ctrl.
struct CC_COMMON_FAILURE_TYPE {
  be32 dwCause;      // 0
  uint8_t bDetail1;  // 4 pl_ctrl: 1 when the port reported the link loss with its flag 0
  uint8_t bDetail2;  // 5 pl_ctrl: 1 when the device was removed
};
static_assert(sizeof(CC_COMMON_FAILURE_TYPE) == 6);
RECORD_OFFSET(CC_COMMON_FAILURE_TYPE, bDetail1, 4);
RECORD_OFFSET(CC_COMMON_FAILURE_TYPE, bDetail2, 5);

// Union of event 13 (3 B): the access id the physical line runs with and the platform; the IP
// layers send {access id, 2, 1}.
struct CC_COMMON_LINE_INFO_TYPE {
  uint8_t bAccessId;  // 0
  be16 wPlatform;     // 1
};
static_assert(sizeof(CC_COMMON_LINE_INFO_TYPE) == 3);
RECORD_OFFSET(CC_COMMON_LINE_INFO_TYPE, wPlatform, 1);

// Union of event 10 (1 B): the restart flag of a PPP line, else 0.
struct CC_COMMON_DEACTIVATED_TYPE {
  uint8_t bPppRestart;
};
static_assert(sizeof(CC_COMMON_DEACTIVATED_TYPE) == 1);

// ---------------------------------------------------------------- MSG_CC_COMMON_INFO (152)

// Events of MSG_CC_COMMON_INFO, climbing from the lower to the upper process (header byte 9 VL id).
enum CC_COMMON_INFO_EVENT_TYPE : uint8_t {
  CC_INFO_EV_RATES = 0,            // CC_COMMON_INFO_RATES_TYPE: the line data rate changed
  CC_INFO_EV_AFTR_RESOLVED = 1,    // ip_ctrl's IPv6 module to its process: DS-Lite end point known
  CC_INFO_EV_AFTR_UNRESOLVED = 2,  // ... the AFTR name could not be resolved
  CC_INFO_EV_AFTR_MISSING = 3,     // ... no AFTR name came in time
  CC_INFO_EV_SHDSL_TRANSPORT = 4,  // byte 16: SHDSL transport value (automatic ATM/EFM)
  CC_INFO_EV_MAP_E_READY = 5,      // ip_ctrl's IPv6 module: the MAP-E parameters are ready
  CC_INFO_EV_PPP_RATES = 7,        // CC_COMMON_INFO_PPP_RATES_TYPE: ppp_ctrl to vl_ctrl
  CC_INFO_EV_IP_VERSION = 8,       // byte 16: the IP version in use (VL_IP_INFO_TYPE byte 268)
  CC_INFO_EV_BRAS_TYPE = 9,        // byte 16: the access concentrator type; ppp_ctrl to vl_ctrl
};

// Union of event 0 (10 B): message bytes 16..20 downstream, 21..25 upstream.
struct CC_COMMON_INFO_RATES_TYPE {
  PREFIX_STYLE_TYPE tDown;  // 0
  PREFIX_STYLE_TYPE tUp;    // 5
};
static_assert(sizeof(CC_COMMON_INFO_RATES_TYPE) == CC_COMMON_INFO_UNION_SIZE);
RECORD_OFFSET(CC_COMMON_INFO_RATES_TYPE, tUp, 5);

// Union of event 7 (8 B): the rates of the PPP authentication acknowledge.
struct CC_COMMON_INFO_PPP_RATES_TYPE {
  be32 dwUp;    // 0 i32
  be32 dwDown;  // 4 i32
};
static_assert(sizeof(CC_COMMON_INFO_PPP_RATES_TYPE) == 8);
RECORD_OFFSET(CC_COMMON_INFO_PPP_RATES_TYPE, dwDown, 4);

// ---------------------------------------------------------------- MSG_CE_IP_COMMON (175)

enum CE_IP_COMMON_EVENT_TYPE : uint8_t {
  CE_IP_EV_DHCP_CLIENT_STARTED = 0,  // CE_IP_COMMON_PROC_TYPE (pid); DHCP client control process to ip_ctrl
  CE_IP_EV_DHCP_CLIENT_ENDED = 1,    // CE_IP_COMMON_PROC_TYPE (pid, status)
  CE_IP_EV_DHCP_SERVER_STARTED = 3,  // CE_IP_COMMON_PROC_TYPE (pid)
  CE_IP_EV_DHCP_SERVER_ENDED = 4,    // CE_IP_COMMON_PROC_TYPE (pid, status)
  CE_IP_EV_LOOKUP_STOPPED = 6,       // dnslookup to the caller; header byte 4 = 1, bytes 5 and 9 VL id
  CE_IP_EV_IPCP_REJECTED = 7,        // ppp_ctrl's log reader to ppp_ctrl
};

// Union of the program events (8 B): message bytes 16..19 pid, 20..23 the raw waitpid status.
struct CE_IP_COMMON_PROC_TYPE {
  be32 dwPid;     // 0
  be32 dwStatus;  // 4
};
static_assert(sizeof(CE_IP_COMMON_PROC_TYPE) == 8);
RECORD_OFFSET(CE_IP_COMMON_PROC_TYPE, dwStatus, 4);

// ---------------------------------------------------------------- MSG_CC_IPTV_VL_CHECK (167)

// if_ctrl asks ip_ctrl (event 0); ip_ctrl answers with a new message (header byte 9 = VL id).
enum CC_IPTV_VL_CHECK_EVENT_TYPE : uint8_t {
  CC_IPTV_EV_REQUEST = 0,
  CC_IPTV_EV_IPTV_LINE = 1,  // bytes 16..21: the six bytes of DHCP option 143
  CC_IPTV_EV_NO_IPTV = 2,    // nothing after byte 15
};

// ---------------------------------------------------------------- MSG_CE_TCPDUMP_COMMON (189)

enum CE_TCPDUMP_EVENT_TYPE : uint8_t {
  CE_TCPDUMP_EV_START = 0,
  CE_TCPDUMP_EV_STOP = 1,
  CE_TCPDUMP_EV_LIMIT = 2,  // the capture thread: the file reached its size limit
};

// The record after the event (24 B): message bytes 16..19 VL id, 20..39 the interface name with its
// zero byte inside the field (events 0 and 1).
struct CE_TCPDUMP_RECORD_TYPE {
  be32 dwVlId;                           // 0 0..50
  char acIfName[VL_IP_IF_NAME_SIZE];     // 4
};
static_assert(sizeof(CE_TCPDUMP_RECORD_TYPE) == CE_TCPDUMP_RECORD_SIZE);
RECORD_OFFSET(CE_TCPDUMP_RECORD_TYPE, acIfName, 4);

// ---------------------------------------------------------------- MSG_CE_IPV6_COMMON (194)

// Message offsets: the interface name (at most 19 characters, zero-padded) and the event's union.
inline constexpr unsigned CE_IPV6_COMMON_IF_NAME_AT = 16;
inline constexpr unsigned CE_IPV6_COMMON_UNION_AT = CE_IPV6_COMMON_IF_NAME_AT + CE_IPV6_COMMON_IF_NAME_SIZE;

// ---------------------------------------------------------------- MSG_CC_DHCPV6_DP (173)

// Between ip_ctrl and vl_ctrl, header byte 9 = VL id; bytes 16..48 an IPV6_ADDR_INFO_TYPE.
enum CC_DHCPV6_DP_EVENT_TYPE : uint8_t {
  CC_DHCPV6_DP_EV_RECEIVED = 0,  // ip_ctrl to vl_ctrl: a delegated prefix came
  CC_DHCPV6_DP_EV_WANTED = 1,    // ip_ctrl to vl_ctrl: the router side wants it (record zero)
  CC_DHCPV6_DP_EV_HANDED = 2,    // vl_ctrl to ip_ctrl: the stored prefix handed on
};

// ---------------------------------------------------------------- MSG_MC_COMMON_IP (48), MSG_MC_COMMON_MAP_E (22)

inline constexpr uint16_t MC_COMMON_IP_BODY = 99;
inline constexpr unsigned MC_COMMON_IP_RECORD_SIZE = 98;

// To the menu through trace_ctrl; header byte 4 = 1 (virtual line), byte 5 = VL id.
enum MC_COMMON_IP_EVENT_TYPE : uint8_t {
  MC_IP_EV_IP_VERSION = 0,    // byte 0: the IP version in use
  MC_IP_EV_ADDR_ADDED = 1,    // IPV6_ADDR_INFO_TYPE, in the menu's byte order
  MC_IP_EV_ADDR_REMOVED = 2,  // as 1
  MC_IP_EV_DNS_ADDED = 3,     // 16-byte address, groups swapped
  MC_IP_EV_DNS_REMOVED = 4,   // as 3
  MC_IP_EV_IPV4_FAILURE = 5,  // byte 0: IPv4 failure code
  MC_IP_EV_IPV6_FAILURE = 6,  // byte 0: IPv6 failure code
  MC_IP_EV_AFTR = 7,          // MC_COMMON_IP_AFTR_TYPE, the address's groups swapped
  MC_IP_NOF_EVENTS = 8,
};

// The record of event 7 (98 B).
struct MC_COMMON_IP_AFTR_TYPE {
  uint8_t bNameValid;           // 0
  char acName[80];              // 1  zero-terminated
  uint8_t bAddrValid;           // 81
  IPV6_ADDR_NUMB_TYPE tAddr;    // 82
};
static_assert(sizeof(MC_COMMON_IP_AFTR_TYPE) == MC_COMMON_IP_RECORD_SIZE);
RECORD_OFFSET(MC_COMMON_IP_AFTR_TYPE, bAddrValid, 81);
RECORD_OFFSET(MC_COMMON_IP_AFTR_TYPE, tAddr, 82);

inline constexpr uint16_t MC_COMMON_MAP_E_BODY = 35;
inline constexpr uint8_t MC_MAP_E_EV_RECEIVED = 1;  // MAP-E parameters received by DHCPv6

// The record of MSG_MC_COMMON_MAP_E (34 B, message bytes 16..49); both addresses groups swapped.
struct MC_COMMON_MAP_E_TYPE {
  uint8_t bEaBitsLen;              // 0
  uint8_t bRulePrefixLen;          // 1
  IPV6_ADDR_NUMB_TYPE tRulePrefix; // 2
  IPV6_ADDR_NUMB_TYPE tBrAddr;     // 18 the border relay
};
static_assert(sizeof(MC_COMMON_MAP_E_TYPE) == 34);
RECORD_OFFSET(MC_COMMON_MAP_E_TYPE, tRulePrefix, 2);
RECORD_OFFSET(MC_COMMON_MAP_E_TYPE, tBrAddr, 18);
