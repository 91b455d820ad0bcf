// vl_ctrl, process 5: the 51 virtual lines (VLs) of the device.
//
// sv_ctrl asks it to activate and deactivate VLs for its services (MSG_CC_COMMON 7 and 9, header byte
// 6 the service slot, byte 9 the VL). vl_ctrl hands each activation to pptp_ctrl, the head of the line
// chain; the process of the chain that confirms the line (event 8) becomes its lower process and gets
// its deactivation. Once confirmed, the line's modules (vl_modules.h) start one after another, then
// the VL is reported active to every service registered on it and to the menu (MSG_MC_IND through
// trace_ctrl). vl_ctrl is also the configuration chain's link between sv_ctrl and pptp_ctrl.
//
// Every VL is an instance (VL_INST_TYPE) with its own 8-state machine; a handler per state
// (vl_states.cpp) acts on the line context it is given (VL_CTX_TYPE): the current message ptRecMsg
// and the instance ptInst that the one selection step (vl_select) chose for it. The process main
// keeps one context and puts each message it receives in it; every handler hands the context on to
// what it calls.
// All data is allocated once, when the process starts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"
#include "common_lib/net/ip_records.h"
#include "common_lib/prefix_style.h"
#include "common_lib/virtual_lines.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/timer.h"
#include "vl_ctrl/vl_ctrl/vl_checks.h"
#include "vl_ctrl/vl_ctrl/vl_modules.h"

// ---------------------------------------------------------------- numbers

inline constexpr uint8_t VL_NOF_SERVICE_SLOTS = 38;   // sv_ctrl's service slots
inline constexpr uint8_t VL_SERVICE_NONE = 38;
inline constexpr uint8_t VL_ACCESS_HW_BASIS = 19;     // bAccess of the hardware basis: no MSG_MC_IND
inline constexpr uint8_t VL_ACCESS_MOBILE_RADIO = 10;
inline constexpr uint8_t VL_ACCESS_13 = 13;
inline constexpr uint8_t VL_ACCESS_NONE = 0xFF;       // no access profile selected
inline constexpr uint32_t VL_FAILURE_CAUSE_VL = 6;    // the VL's own failure cause
inline constexpr uint8_t VL_NOF_UPDATE_STATUS = 3;
// A line rate that is not known yet.
inline constexpr uint8_t VL_RATE_UNKNOWN_PREFIX = 0xFE;
inline constexpr uint32_t VL_RATE_UNKNOWN_MANTISSA = 0xFFFFFFFE;
// Service slots of sv_ctrl with a meaning here: 0..3 the IP profile's groups, 5 the router.
inline constexpr uint8_t VL_SERVICE_IGMP = 2;
inline constexpr uint8_t VL_SERVICE_ROUTER = 5;
// VLs with fixed roles.
// DATE_TIME_CONFIGURATION_ID: the NTP switch, and the server data that a change of gives NTP back.
inline constexpr std::size_t VL_NTP_SWITCH_AT = 0;
inline constexpr std::size_t VL_NTP_SERVER_AT = 10, VL_NTP_SERVER_SIZE = 71;
inline constexpr uint8_t VL_BGPD_STATUS_ALREADY_USED = 5;

// Message offsets.
inline constexpr std::size_t VL_CC_UNION_AT = 16;          // MSG_CC_COMMON, MSG_CC_COMMON_INFO unions
inline constexpr uint16_t VL_MC_IND_BODY = 126;
inline constexpr std::size_t VL_MC_IND_STOP_REASON_AT = 17, VL_MC_IND_CAUSE_AT = 18, VL_MC_IND_CAPTURE_AT = 20;
inline constexpr std::size_t VL_MC_IND_COPY_PATH_AT = 21, VL_MC_IND_COPY_PATH_SIZE = 60;
inline constexpr std::size_t VL_MC_IND_FILE_NAME_AT = 81, VL_MC_IND_FILE_NAME_SIZE = 60;
inline constexpr uint16_t VL_MC_COMMON_VL_BODY = 43;
inline constexpr uint16_t VL_MC_VL_TR069_IND_BODY = 282;
inline constexpr uint16_t VL_MC_COMMON_BGPD_BODY = 47;
inline constexpr std::size_t VL_MSG2APPL_EVENT_AT = 16, VL_MSG2APPL_VL_AT = 41, VL_MSG2APPL_FIELD_SIZE = 25;
inline constexpr std::size_t VL_CONF_SET_VL_AT = 21;       // MSG_CC_CONFIGURATION_SET
inline constexpr std::size_t VL_EXPIRY_VL_AT = 17;         // MSG_EXPIRY: byte 2 of the handle

// Service table entries.
enum VL_SERVICE_ENTRY_TYPE : uint32_t {
  VL_SERVICE_UNUSED = 0,
  VL_SERVICE_REGISTERED = 1,      // activation requested or active
  VL_SERVICE_DEACT_REQUESTED = 2,
};

// Stop reasons (low byte reported with MSG_MC_IND 5).
enum VL_STOP_REASON_TYPE : uint32_t { VL_STOP_NORMAL = 0, VL_STOP_BY_SERVICE = 1, VL_STOP_FAILURE = 2 };

// bRestartTypeID.
inline constexpr uint8_t VL_RESTART_NONE = 0;
inline constexpr uint8_t VL_RESTART_LINE = 1;

enum VL_STATE_TYPE : uint32_t {
  VL_STATE_IDLE = 0,
  VL_STATE_WAIT_FOR_VL_IPTV = 1,
  VL_STATE_STARTING = 2,
  VL_STATE_ACTIVATED = 3,
  VL_STATE_DEACT_AWAITING = 4,
  VL_STATE_DEACTIVATING = 5,
  VL_STATE_RESTART_AWAITING = 6,
  VL_STATE_STOPPING = 7,
};
inline constexpr uint32_t VL_NOF_STATES = 8;

// MSG_MC_IND state codes (body byte 15).
enum VL_MC_IND_TYPE : uint8_t {
  VL_IND_REQUEST_TAKEN = 0,
  VL_IND_LINE_BELOW_UP = 1,
  VL_IND_ACTIVE = 2,
  VL_IND_FAILED = 3,
  VL_IND_DEACTIVATING = 4,
  VL_IND_STOPPED = 5,
};

// ---------------------------------------------------------------- the instance

struct VL_INST_TYPE {
  uint32_t dwVlId;
  uint32_t dwLowerProcess;                          // gets activation and deactivation requests
  uint32_t a1dwService[VL_NOF_SERVICE_SLOTS];       // VL_SERVICE_ENTRY_TYPE per service slot
  uint8_t a2bRouting[2][VL_NOF_SERVICE_SLOTS];      // the routing/QoS module's tables
  uint32_t dwStopConfirmed;                         // the lower process confirmed while STOPPING
  LX_MSG_TYPE tKeptConfirmation;                    // the lower process's event 8
  VL_IP_INFO_TYPE *ptIpInfo;                        // its union, in place
  LX_MSG_TYPE tKeptDeactivation;                    // the last event 9 request
  LX_MSG_TYPE tKeptWaitingRequest;                  // the activation held in WAIT_FOR_VL_IPTV
  PREFIX_STYLE_TYPE a1tRate[2];                     // downstream, upstream
  uint8_t bAccess;                                  // access byte
  uint8_t bConnection;                              // connection byte (IP version in use)
  uint32_t dwFailureCause;
  uint8_t bFailureDetail1;
  uint8_t bFailureDetail2;
  uint8_t bShapingFull;
  uint8_t bShapingSimple;
  uint32_t dwStopReason;                            // VL_STOP_REASON_TYPE
  uint8_t bRestartTypeID;
  uint8_t a1bUpdateStatus[VL_NOF_UPDATE_STATUS];    // the update checks' status bytes
  VL_INTERNET_ACCESS_TYPE tInternetAccess;          // the internet access check's record
  uint8_t bBgpFailure;                              // the BGP module's failure flag
  uint8_t bFixedSource;                             // a fixed source address was set at activation
  uint32_t dwLineValue;                             // union byte 0 of the last event 13
  uint8_t bMobileRadio;                             // bAccess 10 at activation
  uint8_t bAccess13;                                // bAccess 13 at activation
  IP_ADDR_NUMB_TYPE tFixedIpv4;
  IPV6_ADDR_NUMB_TYPE tFixedIpv6;
  uint32_t dwInfo7;                                 // MSG_CC_COMMON_INFO 7 (0xFFFFFFFF: none)
  uint8_t bInfo9;                                   // MSG_CC_COMMON_INFO 9
  ADT_SM_TYPE *ptSm;                                // the VL machine
  uint8_t a1bModuleUsed[VL_NOF_MODULE_SLOTS];
  uint8_t a1bModuleRestart[VL_NOF_MODULE_SLOTS];
  uint8_t bModulesInitialised;
  ADT_SM_TYPE *a1ptModuleSm[VL_NOF_MODULE_SLOTS];
};

// One candidate of the system default route (per service group).
struct VL_DEFAULT_ROUTE_TYPE {
  uint8_t bValid;
  IP_ADDR_NUMB_TYPE tGateway;
  char acDevice[VL_IP_IF_NAME_SIZE];
  IP_ADDR_NUMB_TYPE tSource;
};

// The process area, cleared at start.
struct VL_CTRL_TYPE {
  VL_INST_TYPE a1tInst[NOF_VIRTUAL_LINES];
  // Owner flags: 1 while a VL has taken the module (one VL at a time).
  uint8_t bNtpOwner;
  uint8_t bFwCheckOwner;
  uint8_t bConfigCheckOwner;
  uint8_t bBgpOwner;
  // The routing module's shared values: the upstream shaping of slow lines (one tree for all of
  // them), and the system default route.
  uint16_t wShapedLines;                            // VLs below 20 whose routing module is active
  uint32_t dwShapingRate;                           // kbit/s the shared tree was built for; 0xFFFFFFFE none
  uint8_t bShapingLimit;                            // the shared tree was built for a rate limit
  uint8_t bDefaultRouteOwner;
  VL_DEFAULT_ROUTE_TYPE a1tDefaultRoute[VL_NOF_SERVICE_SLOTS];
  // The delegated IPv6 prefix.
  IPV6_ADDR_INFO_TYPE tPrefix;
  uint8_t bPrefixReceived;
  uint8_t bPrefixWanted;
  ALL_CONF_TYPE tConf;
};

// The line context of vl_ctrl: what one message's handling runs on.
struct VL_CTX_TYPE {
  // The message being handled. A handler that passes the buffer on leaves NULL here; the loop
  // releases what is left afterwards.
  LX_MSG_TYPE *ptRecMsg = nullptr;
  // The instance the message addresses (vl_select).
  VL_INST_TYPE *ptInst = nullptr;
  // The module slot whose machine runs now (vl_run_module).
  uint8_t bCurSlot = 0;
  // While vl_ctrl_init registers the modules: the row whose registration runs.
  const VL_MODULE_ROW_TYPE *ptRegRow = nullptr;
};

namespace vl {

extern VL_CTRL_TYPE tVlCtrl;

inline ALL_CONF_TYPE &conf() { return tVlCtrl.tConf; }

}  // namespace vl

// ---------------------------------------------------------------- process entry

// Row 5: vl_ctrl_init, then the receive loop; never returns.
void vl_ctrl_main();
// Clears the process area, builds the 51 instances with their machines and modules.
void vl_ctrl_init();
// Handles the context's message.
void vl_message_evaluation(VL_CTX_TYPE &ctx);

// ---------------------------------------------------------------- state handlers

void vl_inst_state_idle(VL_CTX_TYPE &ctx);
void vl_inst_state_wait_for_vl_iptv(VL_CTX_TYPE &ctx);
void vl_inst_state_starting(VL_CTX_TYPE &ctx);
void vl_inst_state_activated(VL_CTX_TYPE &ctx);
void vl_inst_state_deact_awaiting(VL_CTX_TYPE &ctx);
void vl_inst_state_deactivating(VL_CTX_TYPE &ctx);
void vl_inst_state_restart_awaiting(VL_CTX_TYPE &ctx);
void vl_inst_state_stopping(VL_CTX_TYPE &ctx);

// ---------------------------------------------------------------- instance helpers (vl_inst.cpp)

// The selection step: makes the instance of a VL the context's; false (nothing selected) for a
// number outside 0..50.
bool vl_select(VL_CTX_TYPE &ctx, uint32_t vl);
uint8_t vl_id(VL_CTX_TYPE &ctx);
uint32_t vl_state(VL_CTX_TYPE &ctx);
void vl_set_state(VL_CTX_TYPE &ctx, uint32_t state);
// Runs the context instance's machine with the context.
void vl_run(VL_CTX_TYPE &ctx);
// The instance reset at start and at every activation from IDLE.
void vl_inst_reset(VL_CTX_TYPE &ctx);
// bAccess of the selected access profile, VL_ACCESS_NONE without one.
uint8_t vl_access();
// The current VL's virtual-profile record.
const VIRTUAL_PROFILE_TYPE *vl_record(VL_CTX_TYPE &ctx);
// The reachability view of the current VL.
VL_REACH_TYPE vl_reach(VL_CTX_TYPE &ctx);

// Service table.
unsigned vl_count_services(VL_CTX_TYPE &ctx, uint32_t entry);
bool vl_func_more_than_one_service_is_registered(VL_CTX_TYPE &ctx);
// A VL below 20 on which another group than `group` is active and lists the VL.
bool vl_func_other_service_is_registered(VL_CTX_TYPE &ctx, uint8_t group);
// The first registered service slot, VL_SERVICE_NONE when none.
uint8_t vl_first_registered_service(VL_CTX_TYPE &ctx);
// The entry of a service slot taken from a message; false (logged) for a slot outside the table.
bool vl_service_slot_ok(uint8_t slot, const char *function);

// Predicates on the current VL.
bool is_ntp_possible(VL_CTX_TYPE &ctx);
bool vl_is_server_reachable(VL_CTX_TYPE &ctx, uint8_t server_record);

// ---------------------------------------------------------------- activation (vl_activation.cpp)

// MSG_CC_COMMON 7 in IDLE.
void vl_activate_from_idle(VL_CTX_TYPE &ctx);
// MSG_CC_COMMON 7 for a VL that is not idle.
void vl_additional_activation(VL_CTX_TYPE &ctx);
// The control block of a message, to be sent on (the receiver filled in by the send).
LX_MSG_CTRL_TYPE vl_ctrl_block(const LX_MSG_TYPE *m);
// Event 7 to the lower process with the control block of `request`, union byte 0 = restart type.
void vl_send_activation_below(VL_CTX_TYPE &ctx, const LX_MSG_TYPE *request);
// MSG_CC_COMMON 11 from the lower process (STARTING, ACTIVATED).
void vl_lower_failure(VL_CTX_TYPE &ctx);
// The VL fails by itself: MSG_MC_IND 3, cause 6, event 11 to every registered service,
// DEACT_AWAITING. keep_detail1 keeps failure detail 1 as it is.
void vl_fail(VL_CTX_TYPE &ctx, bool keep_detail1);
// MSG_CC_COMMON 9 from a service (STARTING, ACTIVATED, RESTART_AWAITING).
void vl_deactivation_request(VL_CTX_TYPE &ctx);
// MSG_CC_COMMON 9 of the last service while DEACT_AWAITING, and the like.
void vl_deactivate_awaiting(VL_CTX_TYPE &ctx);
// MSG_CC_COMMON 9 while IDLE (and the last service while WAIT_FOR_VL_IPTV).
void vl_deactivate_never_started(VL_CTX_TYPE &ctx);
// The end of a stop: MSG_MC_IND 5, event 10 to the leaving services, IDLE.
void vl_stop_completed(VL_CTX_TYPE &ctx);
// Keeps the current message as the kept confirmation (STARTING, ACTIVATED).
void vl_keep_confirmation(VL_CTX_TYPE &ctx);
// MSG_CC_COMMON_INFO from the lower process.
void vl_handle_cc_common_info(VL_CTX_TYPE &ctx);
// MSG_2_APPL for the VPN client module.
void vl_handle_msg2appl(VL_CTX_TYPE &ctx);

// ---------------------------------------------------------------- reports (vl_report.cpp)

void vl_send_mc_ind(VL_CTX_TYPE &ctx, uint8_t state_code);
void vl_send_mc_common_vl(VL_CTX_TYPE &ctx, uint8_t event, const uint8_t *record42);
void vl_send_mc_vl_tr069_ind(VL_CTX_TYPE &ctx, uint8_t event, const uint8_t *record281);
void vl_send_mc_ftp_import_status_ind(VL_CTX_TYPE &ctx);
void vl_send_mc_common_bgpd_status(VL_CTX_TYPE &ctx, uint8_t status);
// MSG_MC_COMMON_BGPD with the event and up to 46 bytes from body byte 16.
void vl_send_mc_common_bgpd(VL_CTX_TYPE &ctx, uint8_t event, const uint8_t *record, std::size_t size);
// MSG_CC_COMMON_INFO 0 or 8 to sv_ctrl for every registered service.
void vl_send_common_info(VL_CTX_TYPE &ctx, uint8_t event);
// The whole activation report (INFO 8, event 13, event 8, INFO 0) to one service slot.
void vl_report_to_service(VL_CTX_TYPE &ctx, uint8_t slot);
void vl_report_to_services(VL_CTX_TYPE &ctx);
// MSG_CC_COMMON event 10 or 11 (with the failure) to one service slot.
void vl_send_service_event(VL_CTX_TYPE &ctx, uint8_t event, uint8_t slot);
// Event 11 to every registered service.
void vl_send_failure_to_services(VL_CTX_TYPE &ctx);

// ---------------------------------------------------------------- logging

// "VL[MAIN]  <line> <function>: " then the text at column 60.
void vl_log(int line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define VL_LOG(function, ...) vl_log(__LINE__, (function), __VA_ARGS__)
