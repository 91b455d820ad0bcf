// ppp_ctrl (row 8) and pptp_ctrl (row 6): one PPP instance per virtual line.
//
// An instance sits between the line's upper process and its lower process (bridge for ppp_ctrl,
// ip_ctrl for pptp_ctrl). It passes the activation down, and once the lower layer reports its
// interface it starts pppd under a ctrl process, follows pppd's reports (ppp_log.h), runs an IPv4
// and an IPv6 sub-machine on the interface "ppp<VL>" and reports the line up when the IP layers are.
// Lines of the other kind, and every line in bridge mode, pass both processes unchanged. Both are
// links of the configuration chain.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/error_report.h"
#include "common_lib/adt_ddllist.h"
#include "common_lib/adt_sm.h"
#include "common_lib/configuration/source/conf_types.h"
#include "common_lib/file_func.h"
#include "common_lib/line_context.h"
#include "common_lib/net/ip_records.h"
#include "common_lib/program_record.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/timer.h"
#include "networking/ip/ipv6_line/ip_module_ipv6.h"
#include "networking/ppp/source/ppp_log.h"

enum PPP_STATE_TYPE : uint32_t {
  PPP_STATE_IDLE,
  PPP_STATE_STARTING,
  PPP_STATE_ACTIVATING,
  PPP_STATE_ACT_DELAY_RUNNING,
  PPP_STATE_ACTIVATED,
  PPP_STATE_DEACT_AWAITING,
  PPP_STATE_DEACTIVATING,
  PPP_STATE_RESTART_AWAITING,
  PPP_STATE_STOPPING,
  PPP_NOF_STATES,
};

enum PPP_PPPD_STATE_TYPE : uint32_t {
  PPP_PPPD_STATE_IDLE,
  PPP_PPPD_STATE_START_AWAITING,
  PPP_PPPD_STATE_ACCOUNT_SET_AWAITING,
  PPP_PPPD_STATE_STARTING,
  PPP_PPPD_STATE_ACTIVATED,
  PPP_PPPD_STATE_DEACT_AWAITING,
  PPP_PPPD_STATE_STOPPING_AWAITING,
  PPP_PPPD_STATE_STOPPING,
  PPP_PPPD_NOF_STATES,
};

enum PPP_IPV4_STATE_TYPE : uint32_t {
  PPP_IPV4_STATE_IDLE,
  PPP_IPV4_STATE_TUNNEL_AWAITING,
  PPP_IPV4_STATE_STARTING,
  PPP_IPV4_STATE_ACTIVATED,
  PPP_IPV4_STATE_DEACT_AWAITING,
  PPP_IPV4_STATE_STOPPING,
  PPP_IPV4_NOF_STATES,
};

enum PPP_IPV6_STATE_TYPE : uint32_t {
  PPP_IPV6_STATE_IDLE,
  PPP_IPV6_STATE_STARTING,
  PPP_IPV6_STATE_ACTIVATED,
  PPP_IPV6_STATE_DEACT_AWAITING,
  PPP_IPV6_STATE_STOPPING,
  PPP_IPV6_NOF_STATES,
};

// Timer ids.
enum PPP_TIMER_ID_TYPE : uint16_t {
  PPP_TIMER_IPV4 = 1,
  PPP_TIMER_IPV6_START = 1,  // IPV6CP after pppd started
  PPP_TIMER_IPV6_GUARD = 2,
  PPP_TIMER_IPV6_NO_ACTIVATION = 3,
  PPP_TIMER_DHCPV6_GUARD = 4,  // the DHCPv6 client's handle
  PPP_TIMER_AFTR_WAIT = 5,
  PPP_TIMER_ACT_DELAY = 6,
  PPP_TIMER_PPPD_START = 7,
  PPP_TIMER_PPPD_STOP = 8,
  PPP_TIMER_DHCPV6_STOP = 8,  // the IPv6 start/stop handle: the stopped DHCPv6 client to end
};
inline constexpr uint32_t PPP_PPPD_TIMER_S = 10;
inline constexpr uint32_t PPP_IPV4_TIMER_S = 200;
inline constexpr uint32_t PPP_IPV6_START_S = 200;       // IPV6CP after pppd started (id 1)
inline constexpr uint32_t PPP_IPV6_STOP_GUARD_S = 200;  // id 2
inline constexpr uint32_t PPP_IPV6_NO_ACTIVATION_S = 35;
inline constexpr uint32_t PPP_AFTR_WAIT_S = 15;
inline constexpr uint32_t PPP_DHCPV6_GUARD_S = 15;  // id 4
inline constexpr uint32_t PPP_DHCPV6_STOP_S = 10;   // id 8

inline constexpr uint32_t PPP_FAILURE_CAUSE = 3;
inline constexpr uint8_t PPP_ORIGIN = 4;  // MSG_MC_SYSTEM_ERROR origin
inline constexpr unsigned PPP_IF_NAME_SIZE = 20;
inline constexpr unsigned PPP_USER_SIZE = 101;

struct PPP_INST_TYPE {
  uint32_t dwVlId;
  uint8_t bSvcId;
  ADT_SM_TYPE *ptPppSm;
  ADT_SM_TYPE *ptPppdSm;
  ADT_SM_TYPE *ptIpv4Sm;
  ADT_SM_TYPE *ptIpv6Sm;
  char acIfName[PPP_IF_NAME_SIZE];
  VL_IP_INFO_TYPE tIpInfo;
  uint8_t boPppoa;
  uint8_t boUsbModem;
  uint8_t boCapture;
  uint8_t boPadiPending;
  uint8_t boPadoTimeout;
  uint8_t boPadsTimeout;
  uint8_t boIpv4Up;
  uint8_t boIpv4WasUp;
  uint8_t boIpv6Up;
  uint8_t boIpv6WasUp;
  uint8_t boPppdExited;
  uint8_t bPppdResult;
  uint8_t boIpv4Enabled;
  uint8_t boIpv6Enabled;
  uint8_t bActivationDelay;
  uint8_t aboStartConsent[2];  // IPv4, IPv6
  uint8_t aboStopConsent[2];
  uint8_t boStatsRegistered;
  uint8_t boStatsUnregistered;
  uint8_t bIpv4Error;
  uint8_t bIpv6Error;
  uint8_t boPppdTimeout;
  uint8_t boDelayElapsed;
  uint8_t boProvisioningInUse;
  int32_t iUpRate;
  int32_t iDownRate;
  char acLineId[PPP_LINE_ID_SIZE];
  char acHashedLineId[PPP_LINE_ID_SIZE];
  char acVlDir[VL_FILE_PATH_SIZE];
  char acLogLast[VL_FILE_PATH_SIZE];
  char acLog[VL_FILE_PATH_SIZE];
  char acOptions[VL_FILE_PATH_SIZE];
  char acChat[VL_FILE_PATH_SIZE];
  char acLowerIfName[PPP_IF_NAME_SIZE];
  uint8_t abDeactBytes[2];
  CC_COMMON_FAILURE_TYPE tFailure;
  uint8_t boRestart;
  char acUserInUse[PPP_USER_SIZE];
  CC_COMMON_INFO_RATES_TYPE tLineRates;
  uint8_t bShdslTransport;
  uint8_t boShdslTransportKnown;
  TIMER_HANDLE_TYPE tDelayTimer;
  TIMER_HANDLE_TYPE tPppdTimer;
  TIMER_HANDLE_TYPE tIpv4Timer;
  TIMER_HANDLE_TYPE tIpv6Timer;
  uint8_t eUpper;
  uint8_t eLower;
  uint32_t dwAccessId;
  uint8_t bBrasType;
  uint8_t bIpModeReached;
  PROGRAM_RECORD_TYPE tPppd;  // pppd (or pptp) under its ctrl process
  IP_ADDR_NUMB_TYPE atPppdIpv4[4];  // local, peer, two name servers of the last ip-up
  // The IPv6 machine: its record (cleared at every activation), its stop guard, and whether the
  // static address has been set during this activation.
  IPV6_INST_DATA_TYPE tIpv6;
  TIMER_HANDLE_TYPE tIpv6Guard;
  uint8_t boStaticDone;
};

struct PPP_MODULE_TYPE {
  uint8_t boIsPppCtrl;
  uint8_t bOwnId;
  PPP_INST_TYPE a1tInst[NOF_VIRTUAL_LINES];
  uint32_t dwNextProcess;
  uint8_t boAccountQueryOutstanding;
  ADT_DDLLIST_TYPE *ptHeldAccountQueries;
  ALL_CONF_TYPE tConfiguration;
};

// ---- shared by the machines ----

// The message in hand and the instance it addresses.
using PPP_CTX_TYPE = LINE_CONTEXT_TYPE<PPP_INST_TYPE>;

PPP_MODULE_TYPE *ppp_module();
const VIRTUAL_PROFILE_TYPE *ppp_vl_conf(const PPP_CTX_TYPE &ctx);
const PPP_PROFILE_TYPE *ppp_profile_conf(const PPP_CTX_TYPE &ctx);
const char *ppp_vl_text(const PPP_CTX_TYPE &ctx);
uint8_t ppp_event(const PPP_CTX_TYPE &ctx);

// The MSG_2_APPL in hand: which of the pppd scripts' texts of this process it is.
enum PPP_APPL_KIND_TYPE { PPP_APPL_NONE, PPP_APPL_IP_UP, PPP_APPL_IPV6_UP, PPP_APPL_IP_DOWN, PPP_APPL_IPV6_DOWN };
PPP_APPL_KIND_TYPE ppp_appl_kind(const PPP_CTX_TYPE &ctx);
// Text field k of the MSG_2_APPL in hand, copied with its bound (a field without its zero byte keeps
// 25 characters; a field past the message's end is empty).
inline constexpr unsigned PPP_APPL_FIELD_TEXT = 26;
void ppp_appl_field(const PPP_CTX_TYPE &ctx, unsigned k, char (&out)[PPP_APPL_FIELD_TEXT]);

#define PPP_LOG(fn, fmt, ...) ((void)error_report(7, 0, "PPP %s:   " fmt, (fn), ##__VA_ARGS__))

void start_ppp_ctrl_timer(const PPP_CTX_TYPE &ctx, TIMER_HANDLE_TYPE *handle, uint16_t id, uint32_t seconds);
void stop_ppp_ctrl_timer(TIMER_HANDLE_TYPE *handle);
uint16_t ppp_timer_id(const TIMER_HANDLE_TYPE *handle);
// The expiry in hand is of this running handle.
bool ppp_expiry_of(const PPP_CTX_TYPE &ctx, const TIMER_HANDLE_TYPE *handle);

// A menu message of the context's line (to trace_ctrl) with the event and the bytes from message byte 16.
void ppp_send_vl_menu_msg(const PPP_CTX_TYPE &ctx, uint16_t id, uint16_t body, uint8_t ev, const void *data,
                          unsigned length);
// MSG_MC_COMMON_PPP of the context's line with the bytes from message byte 16.
void ppp_send_mc_common_ppp_bytes(const PPP_CTX_TYPE &ctx, uint8_t event, const void *data, unsigned length);
// The context's line dials first with the device's provisioning account: its account mode is 1 and the
// device's TR-069 lock does not forbid it.
bool ppp_provisioning_mode(const PPP_CTX_TYPE &ctx);
void ppp_send_system_error(const PPP_CTX_TYPE &ctx, uint8_t restart, const char *file, int line);

void reg_ppp_pppd_sm(PPP_INST_TYPE &inst);
void reg_ppp_ipv4_sm(PPP_INST_TYPE &inst);
void reg_ppp_ipv6_sm(PPP_INST_TYPE &inst);
void ppp_pppd_run(const PPP_CTX_TYPE &ctx);
void ppp_ipv4_run(const PPP_CTX_TYPE &ctx);
void ppp_ipv6_run(const PPP_CTX_TYPE &ctx);
uint32_t ppp_pppd_state(const PPP_INST_TYPE *i);
uint32_t ppp_ipv4_state(const PPP_INST_TYPE *i);
uint32_t ppp_ipv6_state(const PPP_INST_TYPE *i);

// The IPv6 machine (ppp_module_ipv6.cpp): the interface's IPv6 switches (only on a line with
// IPv6), its stop procedure at the deactivation and the MSG_CE_IPV6_COMMON events in hand.
void ppp_ipv6_set_interface(const PPP_CTX_TYPE &ctx, bool enable);
void ppp_ipv6_stop(const PPP_CTX_TYPE &ctx);
void ppp_ipv6_handle_event(const PPP_CTX_TYPE &ctx);
// At the activation: the record cleared and filled from the line's settings.
void ppp_ipv6_init_data(const PPP_CTX_TYPE &ctx);
// The expiry in hand is one of the IPv6 machine's timers.
bool ppp_ipv6_owns_expiry(const PPP_CTX_TYPE &ctx);

// DS-Lite over PPP (IP mode 3, ppp_module_dslite.cpp): the AFTR step when IPv6 is up, the lookup's
// answer and the AFTR wait (each reported to the IPv4 machine as MSG_CC_COMMON_INFO 1, 2 or 3), and
// the IPv4 machine's answer to those: the next IPv4 state.
void ppp_dslite_aftr_step(const PPP_CTX_TYPE &ctx);
// True when the message in hand was the lookup answer or the AFTR wait's expiry (handled).
bool ppp_dslite_aftr_message(const PPP_CTX_TYPE &ctx);
uint32_t ppp_dslite_tunnel_info(const PPP_CTX_TYPE &ctx);
void ppp_dslite_destroy_tunnel(const PPP_CTX_TYPE &ctx);

// The pppd log evaluation of the MSG_CE_PPP_COMMON in hand (events 0..3).
void handle_ce_ppp_with_infos(const PPP_CTX_TYPE &ctx);
// The account answer of the menu came: the next held question goes out.
void ppp_account_answered();


// ---- the process ----

void ppp_module_init(uint8_t own);
// Handles one received message (the caller releases what *msg still holds).
void ppp_evaluate_msg(LX_MSG_TYPE **msg);
void ppp_message_evaluation(uint8_t own);
