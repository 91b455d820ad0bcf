// What other processes share with vl_ctrl (process 5): the event message MSG_CE_VL_COMMON with which
// the line modules, their control processes, bgpd and dnslookup report to vl_ctrl, and the
// predicates on a virtual line's configuration and reachability that ip_ctrl, if_ctrl, the pppd
// options writer and vl_ctrl itself answer from their own configuration copy.
//
// A small library of its own (vl_func) so that those processes link it without linking vl_ctrl; the
// predicates take everything they read as arguments, so that any holder of a configuration copy can
// ask them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"
#include "common_lib/net/ip_records.h"
#include "kerdosem/source/messages.h"

// ---------------------------------------------------------------- MSG_CE_VL_COMMON (209)

// Body: the event at message byte 15, a 244-byte union from 16. Header byte 9 = VL id (byte 5 for
// event 10 from dnslookup); every other control byte as the sender gives it.
inline constexpr uint16_t CE_VL_COMMON_BODY = 245;
inline constexpr uint16_t CE_VL_COMMON_UNION_SIZE = 244;

enum CE_VL_COMMON_EVENT_TYPE : uint8_t {
  CE_VL_EV_MODULE_ACTIVATED = 0,  // a module is active (vl_send_ce_vl_module)
  CE_VL_EV_MODULE_IDLE = 1,       // a module is idle again
  CE_VL_EV_NTP_STARTED = 2,       // NTP program control process, CE_VL_PROC_TYPE
  CE_VL_EV_NTP_ENDED = 3,
  CE_VL_EV_LISTING_STARTED = 4,   // the update checks' listing control process
  CE_VL_EV_LISTING_ENDED = 5,
  CE_VL_EV_LISTING_BEGIN = 6,     // the listing program's own reports (7: one entry)
  CE_VL_EV_LISTING_ENTRY = 7,
  CE_VL_EV_LISTING_END = 8,
  CE_VL_EV_UNUSED_9 = 9,
  CE_VL_EV_DNSLOOKUP_STOPPED = 10,  // dnslookup: the VL's lookup ended; VL id in header byte 5
  CE_VL_EV_ARPING_STARTED = 11,
  CE_VL_EV_ARPING_ENDED = 12,
  CE_VL_EV_ZEBRA_STARTED = 13,
  CE_VL_EV_ZEBRA_ENDED = 14,
  CE_VL_EV_BGPD_STARTED = 15,
  CE_VL_EV_BGPD_ENDED = 16,
  CE_VL_EV_BGP_STATUS = 17,       // bgpd: peering status
  CE_VL_EV_BGP_ROUTE = 18,        // bgpd: a route
  CE_VL_EV_BGP_ROUTE_CHANGE = 19, // bgpd: a route added or removed
  CE_VL_EV_ROUTING = 20,          // BGP module to the routing/QoS module
  CE_VL_EV_VPN_STARTED = 21,
  CE_VL_EV_VPN_ENDED = 22,
  CE_VL_EV_IPTV_READY = 23,       // vl_ctrl to itself: the IPTV line is active, a waiting VL starts
  CE_VL_EV_MODULE_RERUN = 24,     // vl_ctrl to itself: run the module of union byte 0 again
  CE_VL_EV_RESERVED_25 = 25,      // routed like 4, no sender
  CE_VL_NOF_EVENTS = 26,          // 26 and above are not used
};

// The union of the program events: the pid, and with the end the raw wait status.
struct CE_VL_PROC_TYPE {
  be32 dwPid;     // 0 (message byte 16)
  be32 dwStatus;  // 4 (message byte 20)
};
static_assert(sizeof(CE_VL_PROC_TYPE) == 8);

// Build MSG_CE_VL_COMMON with the control block copied into header bytes 4..14 (and the union, or
// zeros) and send it to dest. Return what __snd_msg returned, 0 when no buffer could be made.
int32_t vl_send_ce_vl_common(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl);
int32_t vl_send_ce_vl_common_with_union(uint8_t event, uint8_t dest, const LX_MSG_CTRL_TYPE *ctrl, const void *u);
// A control process's report of its program to vl_ctrl for a VL: the event with CE_VL_PROC_TYPE.
int32_t vl_send_ce_vl_proc(uint8_t event, uint8_t vl, int32_t pid, int32_t status);

// ---------------------------------------------------------------- the line predicates

// The groups of an IP profile's line block (IP_PROFILE_LINE_KIND): 0 data, 1 VoIP, 2 IGMP, 3 option.
// The selected access profile's IP profile lists the VL as used in that group (any of its 20
// pairs {VL id, used flag} with the flag 1).
bool is_vl_connected_to_service(uint8_t vl, uint8_t group, const ALL_CONF_TYPE *conf);
// The first VL marked used in a group's list, else VL_ID_NONE.
uint8_t vl_func_first_vl_of_group(uint8_t group, const ALL_CONF_TYPE *conf);

// The MTU of a line: base less 4 bytes for every VLAN tag beyond the first (the record's tag count
// above 1), unless the selector is 0 and byte 5 of the access-profile part is 1. The callers pass
// the selected access profile from its byte 20 on (so byte 5 is access-profile byte 25).
uint16_t vl_func_calculate_mtu(uint16_t base, uint8_t selector, const VIRTUAL_PROFILE_TYPE *vl_record,
                               const uint8_t *access_part);

// A configured VL (below 20) whose selected access profile has its switch byte 17 on may run NTP and
// the cloud services (the update checks).
bool is_vl_used_for_ntp(uint8_t vl, const ALL_CONF_TYPE *conf);
bool is_vl_used_for_cloud_services(uint8_t vl, const ALL_CONF_TYPE *conf);

// What the reachability of a server depends on: the line's information as its lower process
// confirmed it, its connection byte (0 or 2..4 carry IPv4, 1..4 IPv6) and its record's IPv6
// gateway settings (mode byte 518: 0 none needed, 1 a valid gateway at byte 536 needed).
struct VL_REACH_TYPE {
  const VL_IP_INFO_TYPE *ptIpInfo;
  uint8_t bConnection;
  const VIRTUAL_PROFILE_TYPE *ptRecord;
};
bool vl_func_ipv4_server_reachable(const VL_REACH_TYPE *line, const IP_ADDR_NUMB_TYPE *server);
bool vl_func_ipv6_server_reachable(const VL_REACH_TYPE *line, const IPV6_ADDR_NUMB_TYPE *server);
// At least one name server of the line is reachable by the rules above.
bool vl_func_name_server_reachable(const VL_REACH_TYPE *line);
// A server given as text (at most size characters; an address, "[IPv6]", or a host name, each
// optionally followed by "/" and a directory): an IPv4 literal, an IPv6 literal, else a name.
bool vl_func_server_text_reachable(const VL_REACH_TYPE *line, const char *text, std::size_t size);
// The server record of the cloud-server table (its address text from byte 1); false for an index
// outside the table.
bool vl_func_cloud_server_reachable(const VL_REACH_TYPE *line, const ALL_CONF_TYPE *conf, uint8_t record);
// The NTP server of the date-and-time settings, by its address type (byte 10): 0 the IPv4 address
// at 11, 2 the name (through the name servers); any other type is logged and gives false.
bool vl_func_is_ntp_possible(const VL_REACH_TYPE *line, const ALL_CONF_TYPE *conf);
