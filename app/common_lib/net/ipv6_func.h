// The IPv6 side's shared routines: the address and name-server lists of an IPv6 instance, the
// choice of a source address for a destination, and the menu's messages of the IP layers.
//
// An IPv6 instance (inside ip_ctrl's and ppp_ctrl's line instances) keeps two lists, in the order
// their entries were first reported:
//   addresses:    IPV6_ADDR_INFO_TYPE copies, one per {address, scope}
//   name servers: IPV6_DNS_ENTRY_TYPE, one per address; the first three are copied into the line
//                 record (VL_IP_INFO_TYPE bytes 62, 78, 94)
// Each change is reported where it belongs: the menu (MSG_MC_COMMON_IP through trace_ctrl) and
// dns_ctrl (name servers; host entries of the lines 22, 23 and 25). A list whose last entry goes is
// freed, so an instance record that is cleared to zero while its lists are empty loses nothing. A
// node that cannot be allocated is logged and leaves both lists and the reports as they were.
//
// The lists belong to the one thread of their process. find_ipv6_src_addr touches only its
// arguments, so that any thread may call it.
#pragma once

#include <cstdint>

#include "common_lib/adt_ddllist.h"
#include "common_lib/net/ip_records.h"

// The two lists of an IPv6 instance; NULL while empty. The instance record holds it as is.
struct IPV6_INST_LISTS_TYPE {
  ADT_DDLLIST_TYPE *ptAddrList;  // IPV6_ADDR_INFO_TYPE
  ADT_DDLLIST_TYPE *ptDnsList;   // IPV6_DNS_ENTRY_TYPE
};

// A node of the name-server list.
struct IPV6_DNS_ENTRY_TYPE {
  uint8_t boCopiedToLine;     // copied into the line record
  IPV6_ADDR_NUMB_TYPE tAddr;
};
static_assert(sizeof(IPV6_DNS_ENTRY_TYPE) == 17);

// The source address for a destination, from the four address records of an interface and its
// link-local address as VL_IP_INFO_TYPE holds them (bytes 269 and 46): the candidate of the best
// scope for the destination, among equals the longest common prefix (the earlier on a tie), the
// destination itself when it is one of them. An all-zero destination is logged and gives zero.
IPV6_ADDR_NUMB_TYPE find_ipv6_src_addr(const IPV6_ADDR_INFO_TYPE a1tAddr[VL_IP_NOF_IPV6_ADDR],
                                       const IPV6_ADDR_NUMB_TYPE *ptLinkLocal, const IPV6_ADDR_NUMB_TYPE *ptDest);

// The bits an address shares with the destination from the first, as the choice counts them: group
// by group while the address's group is not 0 and both groups start alike; a group's count ends
// where the groups part or where the rest of the address's group is 0, and a group that counts
// less than 16 ends the walk (so 2001:db8:: against 2001:db8::1 counts 29, not 127).
unsigned ipv6_common_prefix_count(const IPV6_ADDR_NUMB_TYPE *ptAddr, const IPV6_ADDR_NUMB_TYPE *ptDest);

// The first address of global scope in the list, or NULL.
IPV6_ADDR_INFO_TYPE *get_first_ipv6_global(IPV6_INST_LISTS_TYPE *ptInst);
// Clears the four records, then copies the global-scope entries into them in list order (at most
// four); get_ipv6_link copies the first link-scope entry into the first record.
void get_ipv6_global(IPV6_INST_LISTS_TYPE *ptInst, IPV6_ADDR_INFO_TYPE a1tOut[VL_IP_NOF_IPV6_ADDR]);
void get_ipv6_link(IPV6_INST_LISTS_TYPE *ptInst, IPV6_ADDR_INFO_TYPE a1tOut[VL_IP_NOF_IPV6_ADDR]);

// An address reported for the interface: an entry with the same address and scope is overwritten
// (0, nothing reported); otherwise the record is appended and reported (menu event 1, host entry
// for the lines 22, 23, 25), the line record's link-local address (byte 46) becomes the first
// link-scope entry's and 1 is returned. A node that cannot be allocated: logged, 0, nothing reported.
int add_ipv6_addr_type(const IPV6_ADDR_INFO_TYPE *ptRec, IPV6_INST_LISTS_TYPE *ptInst, uint8_t vl,
                       VL_IP_INFO_TYPE *ptLine);
// Removes the first entry with the record's address (any scope) and reports the given record
// (menu event 2, host entry removed for the lines 22, 23, 25); nothing when there is none.
void del_ipv6_addr_type(const IPV6_ADDR_INFO_TYPE *ptRec, IPV6_INST_LISTS_TYPE *ptInst, uint8_t vl);

// A name server learned: a new one is appended, registered with dns_ctrl as sent by own (event 0)
// and reported to the menu (event 3); the first three entries are copied into the line record.
void ipv6_add_dns(IPV6_INST_LISTS_TYPE *ptInst, const IPV6_ADDR_NUMB_TYPE *ptAddr, uint8_t vl, uint8_t own,
                  VL_IP_INFO_TYPE *ptLine);
// Every name server removed from dns_ctrl (event 1) and the menu (event 4), in list order; the
// list is empty afterwards and the line record is left as it is.
void delete_all_ipv6_dns_addresses(IPV6_INST_LISTS_TYPE *ptInst, uint8_t own, uint8_t vl);

// An address record into the menu's byte order, in place: each 16-bit group of the address and
// the three 32-bit fields at 21, 25 and 29 reversed.
void ipv6_addr_info_to_menu(IPV6_ADDR_INFO_TYPE *ptRec);

// MSG_MC_COMMON_IP (48) with the 98-byte record to dest (trace_ctrl, 18), converted for the menu as
// the event asks (MC_COMMON_IP_EVENT_TYPE); an event above 7 is logged and sent unconverted.
int32_t ip_send_msg_common_ip(uint8_t event, uint8_t dest, const uint8_t *record98, uint8_t vl);
// MSG_MC_COMMON_MAP_E (22) with the 34-byte MC_COMMON_MAP_E_TYPE, both addresses converted.
int32_t ip_send_msg_common_map_e(uint8_t event, uint8_t dest, const MC_COMMON_MAP_E_TYPE *ptRec, uint8_t vl);
