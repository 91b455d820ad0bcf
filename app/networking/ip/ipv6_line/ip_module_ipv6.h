// The IPv6 module of an IP instance: its per-line record and what ip_ctrl asks of it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common_lib/net/ip_records.h"
#include "common_lib/net/ipv6_func.h"
#include "common_lib/program_record.h"
#include "kerdosem/source/timer.h"
#include "networking/ip/ipv6_line/map_e_option.h"

// Sizes of the router-advertisement unions kept (events 3 to 7 of MSG_CE_IPV6_COMMON).
inline constexpr unsigned IPV6_RA_HEADER_SIZE = 42;
inline constexpr unsigned IPV6_RA_DNS_SIZE = 55;
inline constexpr unsigned IPV6_RA_PREFIX_SIZE = 37;
inline constexpr unsigned IPV6_RA_EV6_SIZE = 35;
inline constexpr unsigned IPV6_RA_EV7_SIZE = 7;
// Bytes of the header union.
inline constexpr unsigned IPV6_RA_M_FLAG = 2;
inline constexpr unsigned IPV6_RA_O_FLAG = 3;
inline constexpr unsigned IPV6_RA_ROUTER_FLAG = 19;
inline constexpr unsigned IPV6_RA_ROUTER_ADDR = 20;
inline constexpr unsigned IPV6_RA_ROUTER_MAC = 36;  // the router's link-layer address, 6 bytes
inline constexpr uint8_t IPV6_NO_ROUTER_TAG = 255;
inline constexpr unsigned IPV6_AFTR_NAME_SIZE = 80;

// Timer ids of the module's handles.
enum IPV6_TIMER_ID_TYPE : uint16_t {
  IPV6_TIMER_NO_ACTIVATION = 4,  // t1, 35 s after the registration answer
  IPV6_TIMER_AFTR_WAIT = 6,      // 15 s for an AFTR name
  IPV6_TIMER_DHCPC = 5,          // t2, 15 s for the DHCPv6 client
  IPV6_TIMER_STATIC = 7,         // t1, 2 s after the static address was set
  IPV6_TIMER_DHCPC_STOP = 8,     // t1, 10 s for the stopped client to end
};
inline constexpr uint32_t IPV6_NO_ACTIVATION_S = 35;
inline constexpr uint32_t IPV6_AFTR_WAIT_S = 15;
inline constexpr uint32_t IPV6_STATIC_S = 2;
inline constexpr uint32_t IPV6_DHCPC_S = 15;
inline constexpr uint32_t IPV6_DHCPC_STOP_S = 10;

// IPv6 failure codes (MSG_MC_COMMON_IP event 6).
enum IPV6_FAILURE_CODE_TYPE : uint8_t {
  IPV6_FAIL_STOP_TIMEOUT = 1,
  IPV6_FAIL_NO_ACTIVATION = 3,
  IPV6_FAIL_DHCPC = 4,
  IPV6_FAIL_DSLITE_STATIC = 7,
};

// The IPv6 module's record of one IP instance (and of a PPP instance's IPv6 machine); cleared at
// every activation.
struct IPV6_INST_DATA_TYPE {
  IPV6_INST_LISTS_TYPE tLists;
  uint8_t bRouterTag;  // of the router whose advertisements are taken; IPV6_NO_ROUTER_TAG none yet
  uint8_t boRouterLatched;
  uint8_t abRaHeader[IPV6_RA_HEADER_SIZE];
  uint8_t abRaDns[IPV6_RA_DNS_SIZE];
  uint8_t abRaPrefix[IPV6_RA_PREFIX_SIZE];
  uint8_t abRa6[IPV6_RA_EV6_SIZE];
  uint8_t abRa7[IPV6_RA_EV7_SIZE];
  uint8_t bDelegatedFlag;
  IPV6_ADDR_INFO_TYPE tDelegatedPrefix;
  char acAftrName[IPV6_AFTR_NAME_SIZE + 1];
  char acAftrAddr[IPV6_ADDR_STR_SIZE];
  uint8_t boHasLinkLocal;
  uint8_t boHasGlobal;
  uint8_t boPrefixValid;
  uint8_t boHasDns;
  uint8_t boAftrConfigured;
  uint8_t boAftrReceived;
  uint8_t boMapEReceived;
  uint8_t boRegConfirmed;
  uint8_t boDhcpv6Forced;
  uint8_t boDsLiteTunnel;
  uint8_t bOmnigate;
  uint8_t bIpVersion;
  uint8_t boPrefixRequested;
  uint8_t boAftrAwaitsResolver;  // the AFTR lookup waits for dns_ctrl's "resolver file written"
  TIMER_HANDLE_TYPE tAftrTimer;
  // The DHCPv6 client.
  uint8_t boClientRunning;
  PROGRAM_RECORD_TYPE tDhcpc;  // its supervisor and the client
  uint8_t bRapidCommit;  // rapid commit asked; one restart allowed while set
  uint8_t boAftrWanted;
  uint8_t boPrefixOnWan;
  uint8_t boExtendedOptions;
  uint32_t dwVendorNumber;
  TIMER_HANDLE_TYPE tDhcpcTimer;  // t2
  char acMapEText[MAP_E_TEXT_MAX + 1];
  MAP_E_OPTION_TYPE tMapEOption;
};

// What the DHCPv6 client's configuration file depends on.
struct IPV6_DHCPC_CONF_TYPE {
  const char *pcScript;
  const char *pcIfName;
  uint8_t bRapidCommit;
  uint8_t boManaged;  // the advertisement's M flag, or DHCPv6 forced
  uint8_t boPrefixOnWan;
  uint8_t boRouterMode;
  uint8_t boExtendedOptions;
  uint8_t boAftrWanted;
  uint8_t boMapE;  // omnigate mode with MAP-E
  uint32_t dwVendorNumber;
  // An ISP-box line of ip_ctrl identifies itself by the box's enterprise number and identifier
  // byte (duid-en, the number also in option 16); else by link-layer address and time (duid-llt).
  uint8_t boDuidEn;
  uint32_t dwDuidEnterprise;
  uint8_t bDuidIdentifier;
};
std::string ipv6_dhcpc_conf_text(const IPV6_DHCPC_CONF_TYPE &c);

struct IP_INSTANCE_TYPE;
struct LX_MSG_TYPE;
struct ALL_CONF_TYPE;
struct VIRTUAL_PROFILE_TYPE;

// The settings of the VL record into a cleared record (at the activation).
void ipv6_init_instance_data(IP_INSTANCE_TYPE *inst);
// The two lists freed (the instance's record is then cleared by its owner).
void ipv6_free_lists(IPV6_INST_DATA_TYPE *d);
// The expiry in hand is one of the module's timers.
bool ipv6_timer_matches(const IP_INSTANCE_TYPE *inst, const LX_MSG_TYPE *expiry);

// ---- shared with ppp_ctrl's IPv6 machine (library ipv6_line) ----

// The record cleared (its lists freed) and the VL's settings taken into it; the caller stops the
// record's timers first.
void ipv6_init_inst_data(IPV6_INST_DATA_TYPE *d, const VIRTUAL_PROFILE_TYPE *rec);
// The IPv6 layer counts as up on the VL (recomputes the four flags first).
bool check_ipv6_actived(IPV6_INST_DATA_TYPE *d, uint8_t vl, const ALL_CONF_TYPE *conf);
// Address list and name-server list empty, registration not confirmed.
bool check_ipv6_stopped(const IPV6_INST_DATA_TYPE *d);

// The modified EUI-64 link-local address of a MAC.
IPV6_ADDR_NUMB_TYPE ipv6_eui64_link_local(const uint8_t mac[6]);

// DS-Lite: the IPv4-in-IPv6 tunnel "tun<VL>" to the AFTR, asked by the IPv4 module once the AFTR is
// known: 1 built, 0 not (no global address). The removal returns the last command's result, 0 when
// no tunnel was built.
int ipv6_dslite_build_v4inv6_tunnel(IPV6_INST_DATA_TYPE *d, VL_IP_INFO_TYPE *line, uint8_t vl);
int ipv6_dslite_destroy_v4inv6_tunnel(IPV6_INST_DATA_TYPE *d, uint8_t vl);

// A router advertisement's content (MSG_CE_IPV6_COMMON events 3 to 7, union u): only the first
// router's count; kept, the name servers of its RDNSS option taken (as own, for the line record)
// unless DHCPv6 gives them, prefixes reported to the menu. True when the advertisement asks for
// DHCPv6 (M or O flag, or DHCPv6 forced): starting the client is the caller's.
bool ipv6_ra_evaluate(IPV6_INST_DATA_TYPE *d, uint8_t ev, const uint8_t *u, uint8_t vl, uint8_t own,
                      VL_IP_INFO_TYPE *line);
// MSG_MC_COMMON_IP event 7: the AFTR's name and, when addr_valid, its address.
void ipv6_send_aftr_data_to_menue(const IPV6_INST_DATA_TYPE *d, uint8_t vl, uint8_t name_valid, uint8_t addr_valid);
// The AFTR lookup: dnslookup is asked for the AFTR name's IPv6 address over the line's name servers
// and addresses, its answer (MSG_CE_DNSLOOKUP_COMMON) going to reply_process for the VL. dnslookup
// asks only when "/etc/resolv.conf" lists a name server of the family, and dns_ctrl writes that file
// from what the lines announce: with name servers announced, dns_ctrl is asked to write the file
// first (MSG_CC_DNS_COMMON event 6 from reply_process, header byte 10 the tag below) and the lookup
// waits for its answer. True when the lookup went out at once, false when it waits; the caller
// bounds the wait with the AFTR wait timer and sends the lookup itself when that runs out.
bool ipv6_request_aftr(IPV6_INST_DATA_TYPE *d, const char *ifname, uint8_t vl, uint8_t reply_process);
inline constexpr uint8_t IPV6_AFTR_RESOLVER_TAG = 6;
// The lookup itself, at once (the wait for dns_ctrl ends).
void ipv6_send_aftr_lookup(IPV6_INST_DATA_TYPE *d, const char *ifname, uint8_t vl, uint8_t reply_process);
// dns_ctrl's answer to the AFTR's write request (event 7, tagged, from dns_ctrl).
bool ipv6_is_aftr_resolver_answer(const LX_MSG_TYPE *m);
// That answer in hand: the waiting lookup goes out (true); without one waiting it is logged and
// dropped (false).
bool ipv6_aftr_resolver_written(IPV6_INST_DATA_TYPE *d, const char *ifname, uint8_t vl, uint8_t reply_process,
                                const char *tag);
// The lookup's answer: 1 resolved (address kept), 0 not (logged with the tag as "<tag> Could not
// resolve AFTR hostname"), both reported to the menu; -1 a short answer, logged and dropped.
int ipv6_aftr_answer(IPV6_INST_DATA_TYPE *d, const LX_MSG_TYPE *m, uint8_t vl, const char *tag);

// ---- the DHCPv6 client (shared with ppp_ctrl's IPv6 machine, library ipv6_line) ----

// The line a DHCPv6 client runs for: its VL, the process its supervisor reports to (events 16 and
// 17 come from that process's own child), its interface, the device path of the client's
// configuration file, and the tag of the line's log texts.
struct IPV6_DHCPC_LINE_TYPE {
  uint8_t bVlId;
  uint8_t bOwner;
  const char *pcIfName;
  const char *pcConfPath;
  const char *pcTag;
  // The ISP box's DHCP option 144 as the IPTV line holds it (7 bytes: the enterprise number, then
  // the identifier byte), for the DUID of an ISP-box line of ip_ctrl; NULL for every other line.
  const uint8_t *pbIspBoxOption144;
};
// Where option 144 holds the DUID-EN values.
inline constexpr unsigned ISP_BOX_ENTERPRISE_AT = 0;
inline constexpr unsigned ISP_BOX_IDENTIFIER_AT = 4;
// Client-running flag set (and the AFTR option wanted on DS-Lite without a configured name), the
// configuration file written and the client started under its supervisor, whose pid is kept; false
// (logged, flag cleared, nothing started) when the file could not be written.
bool ipv6_start_dhcpc(IPV6_INST_DATA_TYPE *d, const IPV6_DHCPC_LINE_TYPE *line);
// Client-running flag cleared, SIGTERM to the client when its pid is known.
void ipv6_stop_dhcpc(IPV6_INST_DATA_TYPE *d);
// Event 16 in hand: the client's pid kept; false (logged) when it is no report of this line's
// supervisor about its own program.
bool ipv6_dhcpc_started(IPV6_INST_DATA_TYPE *d, const LX_MSG_TYPE *m, const IPV6_DHCPC_LINE_TYPE *line);
// Event 17 in hand: the supervisor reaped and both pids cleared; false (logged, nothing changed)
// when it is no report of this line's client.
bool ipv6_dhcpc_ended(IPV6_INST_DATA_TYPE *d, const LX_MSG_TYPE *m, const IPV6_DHCPC_LINE_TYPE *line);
// A client that did not end when asked: killed (or, not known yet, its supervisor), the supervisor
// reaped, both pids cleared. Its end report may still come; it then finds no client.
void ipv6_dhcpc_kill(IPV6_INST_DATA_TYPE *d);

// What a DHCPv6 result gave the record, for what its owner does about it.
enum IPV6_DHCPV6_TAKEN_TYPE : uint8_t {
  IPV6_DHCPV6_TOOK_NOTHING,
  IPV6_DHCPV6_TOOK_DNS,
  IPV6_DHCPV6_TOOK_AFTR,     // name stored; resolving it is the owner's
  IPV6_DHCPV6_TOOK_MAP_E,    // parameters parsed and reported to the menu
  IPV6_DHCPV6_TOOK_PREFIX,   // reported to the menu and vl_ctrl, the WAN address set when asked
  IPV6_DHCPV6_TOOK_ADDRESS,  // listed (with the M flag only), set on the interface when new
};
// A DHCPv6 result in hand (MSG_CE_IPV6_COMMON events 8 to 14, the union from message byte 36) for
// the line: 1 always; *taken tells what it gave.
int handle_ipv6_dhcpv6_rcvd(IPV6_INST_DATA_TYPE *d, const LX_MSG_TYPE *m, const IPV6_DHCPC_LINE_TYPE *line,
                            VL_IP_INFO_TYPE *line_record, IPV6_DHCPV6_TAKEN_TYPE *taken);
