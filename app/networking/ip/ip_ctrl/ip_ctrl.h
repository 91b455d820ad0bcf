// ip_ctrl: the IP layer of the virtual lines that get their addresses by DHCP, by static
// configuration or through an IPv6 transition tunnel.
//
// One IP instance per virtual line sits in the activation chain between the line's upper process
// (vl_ctrl, through pptp_ctrl) and its lower process (the PPP, bridge or interface layer). It passes
// the activation down, waits for the lower layer's interface, runs its IPv4 module (static address,
// DHCP client udhcpc, DHCP server udhcpd, MAP-E) and its IPv6 module side by side, asks dns_ctrl to
// rewrite the resolver files and then reports the line's IP data upward. Lines of connection type 1
// and 3 (PPP) are handed on to ppp_ctrl unchanged.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common_lib/adt_sm.h"
#include "common_lib/configuration/source/conf_types.h"
#include "common_lib/file_func.h"
#include "common_lib/line_context.h"
#include "common_lib/net/ip_records.h"
#include "common_lib/program_record.h"
#include "common_lib/virtual_lines.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/timer.h"
#include "networking/ip/ipv6_line/ip_module_ipv6.h"

// ---------------------------------------------------------------- states

enum IP_INST_STATE_TYPE : uint32_t {
  IP_INST_STATE_IDLE,
  IP_INST_STATE_STARTING,
  IP_INST_STATE_ACTIVATING,
  IP_INST_STATE_ACTIVATED,
  IP_INST_STATE_DEACT_AWAITING,
  IP_INST_STATE_DEACTIVATING,
  IP_INST_STATE_STOPPING,
  IP_INST_NOF_STATES,
};

enum IPV4_INST_STATE_TYPE : uint32_t {
  IPV4_INST_STATE_IDLE,
  IPV4_INST_STATE_TUNNEL_WAITING,
  IPV4_INST_STATE_STARTING,
  IPV4_INST_STATE_ACTIVATED,
  IPV4_INST_STATE_ACT_FAILED,
  IPV4_INST_STATE_DEACT_AWAITING,
  IPV4_INST_STATE_STOPPING,
  IPV4_INST_NOF_STATES,
};

enum IPV6_INST_STATE_TYPE : uint32_t {
  IPV6_INST_STATE_IDLE,
  IPV6_INST_STATE_STARTING,
  IPV6_INST_STATE_ACTIVATED,
  IPV6_INST_STATE_ACT_FAILED,
  IPV6_INST_STATE_DEACT_AWAITING,
  IPV6_INST_STATE_STOPPING,
  IPV6_INST_NOF_STATES,
};

// Progress of an instance.
enum IP_PROGRESS_TYPE : uint8_t {
  IP_PROGRESS_IDLE = 0,
  IP_PROGRESS_PASSED_DOWN = 1,
  IP_PROGRESS_LOWER_UP = 2,
  IP_PROGRESS_IP_UP = 3,
};

// The outside program of the IPv4 module.
enum IPV4_PROGRAM_KIND_TYPE : uint32_t {
  IPV4_PROG_NONE = 0,
  IPV4_PROG_DHCPC_FORKED = 1,
  IPV4_PROG_DHCPC_RUNNING = 2,
  IPV4_PROG_DHCPC_STOPPING = 3,
  IPV4_PROG_DHCPD_FORKED = 4,
  IPV4_PROG_DHCPD_RUNNING = 5,
  IPV4_PROG_DHCPD_STOPPING = 6,
};

// Result of an interface reset.
enum IP_INTERFACE_RETURN_TYPE : uint8_t {
  IP_IF_RESET_DONE = 5,
  IP_IF_WAITING = 6,
  IP_IF_COMMAND_FAILED = 7,
};

// Timer ids of the IPv4 module's handle.
enum IPV4_TIMER_ID_TYPE : uint16_t {
  IPV4_TIMER_DHCPC_TIMEOUT = 1,
  IPV4_TIMER_DHCPD_START = 3,
  IPV4_TIMER_STOP = 8,
};
inline constexpr uint32_t IPV4_DHCPD_START_S = 3;
inline constexpr uint32_t IPV4_STOP_S = 10;

// IPv4 failure codes (MSG_MC_COMMON_IP event 5).
enum IPV4_FAILURE_CODE_TYPE : uint8_t {
  IPV4_FAIL_NONE = 0,
  IPV4_FAIL_COMMAND = 1,
  IPV4_FAIL_DHCP_TIMEOUT = 3,
  IPV4_FAIL_NO_ADDRESS = 6,
  IPV4_FAIL_TUNNEL_EV3 = 7,
  IPV4_FAIL_TUNNEL_EV2 = 8,
  IPV4_FAIL_NAK = 9,
};

// End codes of the DHCP client (MSG_MC_COMMON_DHCP event 1).
enum DHCP_END_CODE_TYPE : uint8_t {
  DHCPC_END_NONE = 0,
  DHCPC_END_TIMEOUT = 1,  // IP mode 1, or the lease deconfigured while active
  DHCPC_END_NAK = 2,
  DHCPC_END_FALLBACK = 5,  // the client timed out in IP mode 3
};

// IP modes of a VL record.
enum IP_MODE_TYPE : uint8_t {
  IP_MODE_STATIC = 0,
  IP_MODE_DHCP_CLIENT = 1,
  IP_MODE_STATIC_DHCP_SERVER = 2,
  IP_MODE_DHCP_FALLBACK = 3,
};

// IP versions (tIpVersion.bVersion).
enum IP_VERSION_TYPE : uint8_t {
  IP_VERSION_IPV4 = 0,
  IP_VERSION_IPV6 = 1,
  IP_VERSION_DUAL = 2,
  IP_VERSION_DS_LITE = 3,
  IP_VERSION_MAP_E = 4,
};

// ---------------------------------------------------------------- MSG_MC_COMMON_DHCP (21)

inline constexpr uint16_t MC_COMMON_DHCP_BODY = 149;
enum MC_COMMON_DHCP_EVENT_TYPE : uint8_t {
  MC_DHCP_EV_LEASE = 0,
  MC_DHCP_EV_CLIENT_ENDED = 1,
  MC_DHCP_EV_SERVER_ENDED = 2,
};

// DHCP_LEASE_INFO_TYPE (148 B): the body of event 0 from message byte 16; the lease time is
// big-endian here and little-endian in the message.
struct DHCP_LEASE_INFO_TYPE {
  uint8_t bReserved;                              // 0
  uint8_t bRenew;                                 // 1 0 after "IP-dhcp-bound", 1 after "IP-dhcp-renew"
  uint8_t bFallBackMode;                          // 2 0 for IP mode 1, 1 for IP mode 3
  IP_ADDR_NUMB_TYPE tIpAddr;                      // 3
  IP_ADDR_NUMB_TYPE tNetmask;                     // 7
  IP_ADDR_NUMB_TYPE tRouter;                      // 11
  be32 dwLeaseTime;                               // 15 seconds
  IP_ADDR_NUMB_TYPE a1tDns[2];                    // 19, 23
  VL_IP_ROUTE_TYPE a1tRoutes[VL_IP_NOF_ROUTES];   // 27
  uint8_t bNofRoutes;                             // 147 leading routes with a destination
};
static_assert(sizeof(DHCP_LEASE_INFO_TYPE) == 148);
RECORD_OFFSET(DHCP_LEASE_INFO_TYPE, tIpAddr, 3);
RECORD_OFFSET(DHCP_LEASE_INFO_TYPE, dwLeaseTime, 15);
RECORD_OFFSET(DHCP_LEASE_INFO_TYPE, a1tDns, 19);
RECORD_OFFSET(DHCP_LEASE_INFO_TYPE, a1tRoutes, 27);
RECORD_OFFSET(DHCP_LEASE_INFO_TYPE, bNofRoutes, 147);

// ---------------------------------------------------------------- MAP-E

// The MAP-E parameters the IPv6 module learns (rule, delegated prefix, border relay, the PSID of the
// port-parameters option) and what is derived from them. The router's MAC for the border relay's
// neighbour entry is the one of the kept router-advertisement header.
struct IP_MAP_E_PARAMS_TYPE {
  uint8_t bEaBitsLen;
  uint8_t bIpv4PrefixLen;
  IP_ADDR_NUMB_TYPE tIpv4Prefix;
  uint8_t bIpv6PrefixLen;
  IPV6_ADDR_NUMB_TYPE tDelegatedPrefix;
  IPV6_ADDR_NUMB_TYPE tBrAddr;
  uint16_t wOptionPsid;
};

struct IP_MAP_E_DERIVED_TYPE {
  IP_ADDR_NUMB_TYPE tIpv4Addr;
  uint16_t wPsid;
  IPV6_ADDR_NUMB_TYPE tLocalAddr;
  uint16_t wFirstPort;
  uint16_t wLastPort;
};

// The derivation; false (nothing derived) for lengths that do not fit the addresses.
bool ip_map_e_derive(const IP_MAP_E_PARAMS_TYPE *p, IP_MAP_E_DERIVED_TYPE *out);

// ---------------------------------------------------------------- the instance

struct IPV4_MODULE_DATA_TYPE {
  uint8_t boMapETunnel;
  uint32_t dwProgramKind;          // IPV4_PROGRAM_KIND_TYPE
  PROGRAM_RECORD_TYPE tDhcpc;       // the DHCP client (udhcpc) under its ctrl process
  uint8_t boLeaseBound;
  PROGRAM_RECORD_TYPE tDhcpd;       // the DHCP server (udhcpd) under its ctrl process
  uint8_t boFallBackUsed;
  DHCP_LEASE_INFO_TYPE tLease;
  uint8_t boClientStarted;
  uint8_t bClientEndCode;
  uint8_t boServerStarted;
  uint8_t bServerEndCode;
  uint8_t abGatewayMac[6];
  uint8_t abOwnMac[6];
  uint8_t abOption143[6];
  uint8_t abOption144[7];
  uint8_t boOption144;
  uint8_t boOption143;
  uint16_t wTimerId;               // id of the running timer of the handle; 0 none
};

struct IP_INSTANCE_TYPE {
  VL_ID_TYPE bVlId;
  uint8_t bSvcId;
  uint8_t bProgress;               // IP_PROGRESS_TYPE
  uint8_t eUpper;                  // IpcId
  uint8_t eLower;                  // IpcId
  VL_IP_INFO_TYPE tLine;
  CC_COMMON_INFO_RATES_TYPE tRates;
  uint8_t bShdslTransport;
  uint8_t boTransportKnown;
  ADT_SM_TYPE *ptIpSm;
  ADT_SM_TYPE *ptIpv4Sm;
  ADT_SM_TYPE *ptIpv6Sm;
  TIMER_HANDLE_TYPE tIpv4Timer;
  TIMER_HANDLE_TYPE tIpv6Timer;
  char acVlDir[VL_FILE_PATH_SIZE];
  char acDhcpdConf[VL_FILE_PATH_SIZE];
  char acDhcpdLease[VL_FILE_PATH_SIZE];
  char acDhcpdPid[VL_FILE_PATH_SIZE];
  uint8_t bIpv4FailCode;
  uint8_t bIpv6FailCode;
  uint8_t abDeactBytes[2];
  CC_COMMON_FAILURE_TYPE tFailure;
  uint8_t boSystemError;
  uint8_t boIpv4Used;
  uint8_t boIpv6Used;
  uint8_t boInternalLine;
  IP_MAP_E_PARAMS_TYPE tMapE;
  IPV4_MODULE_DATA_TYPE tIpv4;
  uint32_t dwAccessId;
  IPV6_INST_DATA_TYPE tIpv6;
};

// The message in hand and the instance it addresses.
using IP_CTX_TYPE = LINE_CONTEXT_TYPE<IP_INSTANCE_TYPE>;

inline constexpr uint32_t IP_ACCESS_ID_UNKNOWN = 21;
inline constexpr uint32_t IP_FAILURE_CAUSE = 4;
inline constexpr uint8_t IP_ORIGIN = 5;  // MSG_MC_SYSTEM_ERROR origin

// ---------------------------------------------------------------- process state and helpers

IP_INSTANCE_TYPE *ip_inst_of(uint8_t vl);
// The IP instance of the first active IPTV (IGMP) line of the selected IP profile, NULL when none
// (or its VL id is no line).
const IP_INSTANCE_TYPE *ip_iptv_line_instance();
// That line's VL id into *vl_out; true when its IPv4 module is up with the ISP box's options 143 and
// 144 both received (their data then lies in its instance).
bool ip_check_iptv_vl_and_get_omnigate_data(uint8_t *vl_out);
const ALL_CONF_TYPE *ip_conf();
const VIRTUAL_PROFILE_TYPE *ip_vl_conf(const IP_CTX_TYPE &ctx);  // the instance's VL record
// The process-wide ARP-off flag of the ISP-box lines.
uint8_t *ip_arp_off_flag();

// The log of the process: flags 7, severity 0, "IP %s:   ..." with the line or function.
#define IP_LOG(fn, fmt, ...) error_report(7, 0, "IP %s:   " fmt, (fn), ##__VA_ARGS__)

// Timers of the modules: id, VL id and 0 in the handle's first bytes.
void start_ip_ctrl_timer(const IP_CTX_TYPE &ctx, TIMER_HANDLE_TYPE *handle, uint16_t id, uint32_t seconds);
void stop_ip_ctrl_timer(TIMER_HANDLE_TYPE *handle);
uint16_t ip_timer_id(const TIMER_HANDLE_TYPE *handle);

// A checked interface name: 1..15 characters of [A-Za-z0-9._-]; the commands never take another.
bool ip_if_name_ok(const char *name, unsigned field_size);

// Menu messages of the context's line.
void ip_send_common_ip(const IP_CTX_TYPE &ctx, uint8_t event, uint8_t byte0);
void ip_send_mc_dhcp(const IP_CTX_TYPE &ctx, uint8_t event, const void *data, unsigned length);
void ip_send_system_error(const IP_CTX_TYPE &ctx, uint8_t restart, const char *file, int line);

// The name-server and host entries of dns_ctrl (source 7).
void ip_dns_server(uint8_t event, const IP_ADDR_NUMB_TYPE *addr);
void ip_dns_host(uint8_t event, const IP_ADDR_NUMB_TYPE *addr);

// ---------------------------------------------------------------- the modules

void reg_ipv4_ctrl_sm(IP_INSTANCE_TYPE &inst);
void reg_ipv6_ctrl_sm(IP_INSTANCE_TYPE &inst);
uint32_t ipv4_state(const IP_INSTANCE_TYPE *inst);
uint32_t ipv6_state(const IP_INSTANCE_TYPE *inst);
void ipv4_run(const IP_CTX_TYPE &ctx);  // the IPv4 machine of the instance with the message in hand
void ipv6_run(const IP_CTX_TYPE &ctx);

// Takes the interface's address back (or stops the program that holds it) as the IP mode asks.
IP_INTERFACE_RETURN_TYPE ipv4_reset_interface(const IP_CTX_TYPE &ctx);

// DHCP server of the IPv4 module.
void ipv4_start_dhcpd_ctrl_process(const IP_CTX_TYPE &ctx);
void ipv4_dhcpd_started(const IP_CTX_TYPE &ctx, const LX_MSG_TYPE *m);
void ipv4_dhcpd_terminated_received(const IP_CTX_TYPE &ctx);
void ipv4_stop_dhcpd(const IP_CTX_TYPE &ctx);
// The text of udhcpd.conf for the context's line.
bool ipv4_dhcpd_conf_text(const IP_CTX_TYPE &ctx, char *out, unsigned size);

// The user pointer of a VL's ctrl process, and the report its callbacks send to process 7: the
// MSG_CE_IP_COMMON event with {pid, wait status}, header byte 9 = the VL id.
void *ip_program_user(uint8_t vl);
void ip_report_program(void *user, uint8_t event, int32_t pid, int32_t status);
// The pid such a report names.
pid_t ip_reported_pid(const LX_MSG_TYPE *m);

// The MSG_2_APPL fields of a lease: false (logged once) for a field that is not a valid value.
bool ipv4_parse_lease(const LX_MSG_TYPE *m, uint8_t renew, DHCP_LEASE_INFO_TYPE *out, IP_ADDR_NUMB_TYPE dns[2]);

// ---------------------------------------------------------------- the process

void ip_init();
// Handles one received message (the caller releases what *msg still holds).
void ip_evaluate_msg(LX_MSG_TYPE **msg);
// Row 7's main; never returns.
void ip_message_evaluation();
