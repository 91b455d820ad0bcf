// The router (slot 5) and the bridge (slot 4): their service machines, the router main sub-service
// with its six sub-modules (common, data, VoIP, IPTV, option, LAN) and the data they share.
//
// The router service brings up the lines the router routes once its router main is activated; the
// router main runs one reconfiguration at a time, per line: every sub-module concerned installs or
// removes its packet-filter rules and reports ready (MSG_CE_SERVICE_COMMON 20), and when all have
// reported the service hears that the line is done (event 9) or may go down (event 6). Whatever
// arrives while a reconfiguration runs waits: line events in the pending queue (copies of the
// messages), management and LAN address events in the line's reconfiguration record.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "common_lib/net/netsys_ops.h"
#include "service/sv_ctrl/sv_ctrl.h"

// ---------------------------------------------------------------- numbers

enum SSV_ROUTER_MODULE_ID : uint8_t {
  SSV_ROUTER_MODULE_COMMON = 0,
  SSV_ROUTER_MODULE_DATA = 1,
  SSV_ROUTER_MODULE_VOIP = 2,
  SSV_ROUTER_MODULE_IPTV = 3,
  SSV_ROUTER_MODULE_OPT = 4,
  SSV_ROUTER_MODULE_LAN = 5,
};
inline constexpr uint8_t SSV_ROUTER_NOF_MODULES = 6;
inline constexpr uint8_t SSV_ROUTER_GLOBAL_NONE = 6;   // no global operation runs
inline constexpr uint8_t SSV_ROUTER_VL_NONE = 51;      // no reconfiguration runs
inline constexpr uint8_t SSV_ROUTER_NOF_VL_SLOTS = 52; // lines 0..50 and "none"

enum : uint32_t {
  SSV_ROUTER_MAIN_STATE_IDLE = SSV_STATE_IDLE,
  SSV_ROUTER_MAIN_STATE_ACTIVATED = SSV_STATE_ACTIVATED,
  SSV_ROUTER_MAIN_STATE_STARTING = 2,
  SSV_ROUTER_MAIN_STATE_STOPPING = 3,
};
enum : uint32_t {
  SSV_ROUTER_COMMON_STATE_IDLE = 0,
  SSV_ROUTER_COMMON_STATE_ACTIVATED = 1,
  SSV_ROUTER_COMMON_STATE_STARTING = 2,
  SSV_ROUTER_COMMON_STATE_STOPPING = 3,
};

// Reconfiguration operations (and the per-module statuses: requested = op, done = op + 1).
enum SSV_ROUTER_RECONF_OP : uint8_t {
  SSV_RECONF_NONE = 0,
  SSV_RECONF_LINE_UP = 1,
  SSV_RECONF_LINE_LOST = 3,
  SSV_RECONF_LAN_ADDR = 5,
};

// Through-mode requesters: tests of types 37..40.
inline constexpr uint8_t SSV_ROUTER_NOF_REQUESTERS = 3;
inline constexpr uint8_t SV_TEST_TYPE_THROUGH_FIRST = 37, SV_TEST_TYPE_THROUGH_LAST = 40;

// MSG_CE_SERVICE_COMMON events of the router.
enum : uint8_t {
  CE_SV_EV_ROUTER_VL_DOWN = 6,         // take the line in header byte 9 down
  CE_SV_EV_ROUTER_RECONF_DONE = 9,     // the line's reconfiguration is complete
  CE_SV_EV_ROUTER_LOAD_STARTED = 16,
  CE_SV_EV_ROUTER_LOAD_ENDED = 17,
  CE_SV_EV_ROUTER_UNLOAD_STARTED = 18,
  CE_SV_EV_ROUTER_UNLOAD_ENDED = 19,
  CE_SV_EV_ROUTER_READY = 20,          // {u8 module, u8 line}
};

// Timer ids of the router (handle bytes 0..1; byte 2 the slot).
inline constexpr uint16_t SSV_ROUTER_TIMER_LOAD = 2;
inline constexpr uint16_t SSV_ROUTER_TIMER_UNLOAD = 3;
inline constexpr uint16_t SSV_ROUTER_TIMER_RETRY = 0x5603;  // lines that dropped by themselves
inline constexpr uint32_t SSV_ROUTER_LOAD_TIMEOUT_S = 10;
// Origin of the system error of a start that did not complete.
inline constexpr uint8_t SSV_ROUTER_ORIGIN_START = 36;
// The pending queue keeps at most this many messages; more are dropped (logged).
inline constexpr unsigned SSV_ROUTER_QUEUE_MAX = 64;

// ---------------------------------------------------------------- data

struct SSV_ROUTER_RECONFIGURE_TYPE {
  uint8_t bOperation;                              // SSV_ROUTER_RECONF_OP
  uint8_t a1bStatus[SSV_ROUTER_NOF_MODULES];
};

// The LAN sub-module's state of a router run (cleared at its start).
struct SSV_ROUTER_LAN_TYPE {
  uint8_t bIgmpStarted, bIgmpLan, bIgmpThrough;   // the proxy started here; lines 22 and 39 up then
  uint8_t bMarks;                                 // RTSP marks present
  char acMarkLan[VL_IP_IF_NAME_SIZE];             // the interfaces that have them ("" none)
  char acMarkThrough[VL_IP_IF_NAME_SIZE];
  char acMarkMgmt[VL_IP_IF_NAME_SIZE];
  uint8_t bDns;                                   // DNS service requested
  uint8_t bRadvd, bRadvdRestart;                  // radvd running; to start again once ended
  uint8_t bRadvdData, bRadvdVoip, bRadvdLan;      // the lines up at radvd's start
  uint8_t bWaitOwnRa;                             // until the LAN global address is reported
  uint8_t bRadvdump;                              // the LAN interface registered at ipv6e_ctrl
  uint8_t bRadvdQuickEnds;                        // radvd's ends in a row within its start guard
  uint8_t bRadvdHeld;                             // not started again until a line event
  uint8_t bRadvdTerm;                             // SIGTERM sent to the running radvd
  uint8_t bDhcp, bDhcpData, bDhcpVoip;            // DHCPv6 server running; lines up at its start
  uint8_t bFwd4, bFwd6, bWanRa;                   // forwarding on; WAN advertisements accepted
};

struct SSV_ROUTER_DATA_TYPE {
  ADT_SM_TYPE *a1ptModule[SSV_ROUTER_NOF_MODULES];  // the sub-module machines
  // Router main.
  uint8_t bRadvdumpConfirmed;
  uint8_t bLanAddrSeen;
  uint8_t abLanAddr[16];
  uint8_t a1bLineUp[SSV_ROUTER_NOF_VL_SLOTS];
  uint8_t a1bLineWasUp[SSV_ROUTER_NOF_VL_SLOTS];
  VL_IP_INFO_TYPE a1tLineInfo[NOF_VIRTUAL_LINES];
  uint8_t a1abLoss[NOF_VIRTUAL_LINES][6];
  uint8_t a1bHasIpv4[SSV_ROUTER_NOF_VL_SLOTS];
  uint8_t a1bHasIpv6[SSV_ROUTER_NOF_VL_SLOTS];
  uint8_t bSnat;           // source NAT on
  uint8_t bIpv6Firewall;
  uint8_t bDeprecate;
  uint16_t wSipPort;
  uint16_t wRtspPort;
  SSV_ROUTER_RECONFIGURE_TYPE a1tReconf[SSV_ROUTER_NOF_VL_SLOTS];
  uint8_t bReconfigureVl;
  uint8_t a1bGlobalStatus[SSV_ROUTER_NOF_MODULES];
  uint8_t bRunningGlobal;
  uint8_t bStopPending, bDeactPending, bStopStored, bDeactStored;
  uint8_t a1bManagementState[3];                   // kept over runs
  // The router service's flags.
  uint8_t bUserStart, bNormalRequested, bInternalRequested, bInternalCount;
  LX_MSG_TYPE tStoredStop, tStoredDeact;
  uint8_t a1bNormalWish[SSV_ROUTER_NOF_MODULES];
  uint8_t a1bInternalWish[SSV_ROUTER_NOF_MODULES];
  uint8_t a1abRequesterWish[SSV_ROUTER_NOF_MODULES][SSV_ROUTER_NOF_REQUESTERS];
  // Common sub-module: its timer and the programs it runs (0 none).
  TIMER_HANDLE_TYPE tTimer;
  PROGRAM_RECORD_TYPE tLoad, tUnload;
  // A loading run given up at its time-out: reaped when its end is reported.
  PROGRAM_RECORD_TYPE tStale;
  // Lines that went down by themselves: re-requested at once, then after a growing delay.
  uint64_t a1qwUpMs[NOF_VIRTUAL_LINES];
  uint32_t a1dwRetryDelayS[NOF_VIRTUAL_LINES];
  uint64_t a1qwRetryDueMs[NOF_VIRTUAL_LINES];   // 0: none waiting
  TIMER_HANDLE_TYPE tRetryTimer;
  SSV_ROUTER_LAN_TYPE tLan;
};

// The one router's data (slot 5).
SSV_ROUTER_DATA_TYPE &ssv_router_data();

// ---------------------------------------------------------------- router main (ssv_router_main.cpp)

void reg_ssv_router_main_sm(SV_CTX_TYPE &ctx);
void ssv_router_main_init();
void ssv_router_main_evaluate_normal_router_modules(uint8_t wish);
void ssv_router_main_evaluate_intern_router_modules(SV_CTX_TYPE &ctx, uint8_t wish);
void ssv_router_send_submodule_ready(uint8_t module);
void ssv_router_register_module(uint8_t module, const ADT_SM_STATE_DEF_TYPE *states, uint32_t count);
uint32_t ssv_router_module_state(uint8_t module);
void ssv_router_module_set_state(uint8_t module, uint32_t state);
// The slot's registration (1) with the management service (slot 10) as its dependant, or its release (0).
void ssv_management_dependency(uint8_t slot, uint8_t reg);
// The number of messages waiting in the pending queue.
unsigned ssv_router_main_queued();

// ---------------------------------------------------------------- sub-modules

void reg_ssv_router_common_sm();
void reg_ssv_router_data_sm();
void reg_ssv_router_voip_sm();
void reg_ssv_router_iptv_sm();
void reg_ssv_router_opt_sm();
void reg_ssv_router_lan_sm();
// A line is in PPP routing mode: connection type 1 and its PPP profile's routing switch set; the
// profile is the one byte 1 of the line's virtual-profile record names.
inline constexpr std::size_t SSV_ROUTER_PPP_PROFILE_AT = 1;
bool ssv_router_ppp_routing(uint8_t vl);
// The reports of a given-up loading run: true when the message was such a report (it is reaped).
bool ssv_router_common_stale_report(SV_CTX_TYPE &ctx);
// The common sub-module's guard timer (handle in tTimer) started anew with that id, or stopped.
void ssv_router_timer_start(uint16_t id, uint32_t seconds);
void ssv_router_timer_stop();

// ---------------------------------------------------------------- line selection (ssv_router_service.cpp)

void evaluate_used_vls_of_through_mode(SV_CTX_TYPE &ctx);
void evaluate_used_vls_of_router_mode_to_stop(SV_CTX_TYPE &ctx);
void evaluate_used_vls_of_test(SV_CTX_TYPE &ctx);
void evaluate_used_vls_of_test_to_stop(SV_CTX_TYPE &ctx);
// MSG_EXPIRY of the router's line retry timer.
void sv_router_retry_expired(SV_CTX_TYPE &ctx);

// ---------------------------------------------------------------- commands (ssv_router_rules.cpp)

// Named values of a command's words ("{if}" -> "eth0").
using SSV_ROUTER_VALUES_TYPE = std::map<std::string, std::string>;
inline constexpr int SSV_ROUTER_RUN_BAD_VALUE = -2;
// A firewall rule: its program and its words (blank-separated, "{name}" for a named value).
struct SSV_FW_RULE_TYPE {
  NETSYS_FW_TOOL eTool;
  const char *pcWords;
};
inline constexpr NETSYS_FW_TOOL SSV_V4 = NETSYS_IPTABLES_SBIN;
inline constexpr NETSYS_FW_TOOL SSV_V6 = NETSYS_IP6TABLES_SBIN;
// Runs the rule through the network seam, each "{name}" of a word replaced by its value; a name
// without a value, or with an empty one, runs nothing (SSV_ROUTER_RUN_BAD_VALUE). Otherwise the
// seam's result.
int ssv_router_run(const SSV_FW_RULE_TYPE &rule, const SSV_ROUTER_VALUES_TYPE *values);
// 1..15 characters of [A-Za-z0-9._-], not "." or "..".
bool ssv_router_if_name_ok(const std::string &name);
