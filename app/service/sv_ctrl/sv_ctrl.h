// sv_ctrl, process 2: the device's 38 services.
//
// A service (SV_INSTANCE_TYPE, one per slot 0..37) brings up the virtual lines it needs through
// vl_ctrl (MSG_CC_COMMON 7 and 9, header byte 6 the slot, byte 9 the line), runs its sub-service on
// top of them and tells the menu (MSG_MC_IND through trace_ctrl) and the tests of test_ctrl that
// hold it how it is doing. Every slot has a fixed role: slots 4 (bridge) and 5 (router) run their
// own service machines, every other slot the end-point machine (sv_ep.cpp); the sub-service of a
// slot comes from the registration table (ssv_table.cpp), which is where a new sub-service plugs in.
//
// The receive loop routes every message to one instance and runs that instance's service machine
// with the line context (SV_CTX_TYPE): the message in hand (ptRecMsg) and the instance that the one
// selection step (sv_select) chose for it (ptInst). Every handler and operation here acts on the
// context it is given and hands it on. All data is allocated once, when the process starts.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "common_lib/adt_sm.h"
#include "common_lib/configuration/source/conf_types.h"
#include "common_lib/line_context.h"
#include "common_lib/net/ip_records.h"
#include "common_lib/prefix_style.h"
#include "common_lib/program_record.h"
#include "common_lib/virtual_lines.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/timer.h"
#include "service/include/sv_msgs.h"
#include "service/sv_ctrl/ssv_data.h"

// ---------------------------------------------------------------- numbers

// Slots with a role of their own.
enum SV_SERVICE_ID_TYPE : uint8_t {
  SV_SERVICE_DATA = 0,
  SV_SERVICE_VOIP = 1,
  SV_SERVICE_IPTV = 2,
  SV_SERVICE_OPTION = 3,
  SV_SERVICE_BRIDGE = 4,
  SV_SERVICE_ROUTER = 5,
  SV_SERVICE_PHYS = 6,
  SV_SERVICE_PHYS_2 = 7,
  SV_SERVICE_VNC = 9,
  SV_SERVICE_MANAGEMENT = 10,
  SV_SERVICE_WEB_SERVER = 11,
  SV_SERVICE_MAINTENANCE = 12,
  SV_SERVICE_DATABASE = 13,
  SV_SERVICE_IGMP_PROXY = 26,
  SV_SERVICE_INTERN_ROUTER_MGMT = 28,
};

// SV_VL_STATE_TYPE: one entry per line in a service's line table.
enum SV_VL_STATE_TYPE : uint32_t {
  SV_VL_UNUSED = 0,
  SV_VL_ACT_REQUESTED = 1,
  SV_VL_ACTIVE = 2,
  SV_VL_DEACT_REQUESTED = 3,
  SV_VL_TO_START = 4,   // used, to be started (or down again)
};

// The end-point machine.
enum SV_EP_STATE_TYPE : uint32_t {
  SV_STATE_EP_IDLE = 0,
  SV_STATE_EP_WAIT_FOR_SERVICE_IPTV = 1,
  SV_STATE_EP_START_VL = 2,
  SV_STATE_EP_START_SSV = 3,
  SV_STATE_EP_ACTIVATED = 4,
  SV_STATE_EP_DEACT_AWAITING = 5,
  SV_STATE_EP_STOP_SSV = 6,
  SV_STATE_EP_STOP_VL = 7,
};
inline constexpr uint32_t SV_EP_NOF_STATES = 8;

// Every sub-service machine has these two states; the others are its own (from 2 on).
inline constexpr uint32_t SSV_STATE_IDLE = 0;
inline constexpr uint32_t SSV_STATE_ACTIVATED = 1;

// End causes (MSG_MC_IND 5 byte 17).
enum SV_END_CAUSE_TYPE : uint32_t { SV_END_NONE = 0, SV_END_STOPPED = 1, SV_END_FAILED = 2 };
inline constexpr uint32_t SV_ERROR_CODE_START = 7;

// Test use table entries.
enum SV_TEST_USE_TYPE : uint32_t { SV_TEST_UNUSED = 0, SV_TEST_HOLDS = 1, SV_TEST_RELEASE_PENDING = 2 };

// The configured line blocks of the IP profile: 20 {line, used} pairs at 27 + 40 * block.
inline constexpr std::size_t SV_LINE_BLOCK_AT = 27, SV_LINE_BLOCK_SIZE = 40, SV_LINE_BLOCK_PAIRS = 20;
// The test information keeps the pieces of the first four lines of a service.
inline constexpr uint8_t SV_TEST_INFO_LINES = 4;

// Access types and modes with a meaning here.
inline constexpr uint8_t SV_ACCESS_HW_BASIS = 19;   // no MSG_MC_IND of services
inline constexpr uint8_t SV_ACCESS_ETHERNET = 3;
inline constexpr uint8_t SV_MODE_6 = 6;
inline constexpr uint8_t SV_ACCESS_NONE = 0xFF;

// A line rate that is not known yet.
inline constexpr uint8_t SV_RATE_UNKNOWN_PREFIX = 0xFE;
inline constexpr uint32_t SV_RATE_UNKNOWN_MANTISSA = 0xFFFFFFFE;

// Message offsets.
inline constexpr std::size_t SV_CC_UNION_AT = 16;
inline constexpr std::size_t SV_CONF_SET_SLOT_AT = 21;   // MSG_CC_CONFIGURATION_SET
inline constexpr std::size_t SV_EXPIRY_SLOT_AT = 17;     // MSG_EXPIRY: handle byte 2
inline constexpr std::size_t SV_TEST_INFO_TEST_AT = 1952;  // union byte of events 8/10 to test_ctrl

// Timer ids (handle bytes 0..1); byte 2 is the slot.
inline constexpr uint16_t SV_TIMER_RESTART = 0x5601;   // the delayed automatic restart
inline constexpr uint16_t SV_TIMER_SSV = 0x5602;       // the sub-service's one timer

// The automatic restart of a service that ended soon after its start waits, doubling up to a bound.
inline constexpr uint32_t SV_RESTART_QUICK_END_MS = 10000;
inline constexpr uint32_t SV_RESTART_FIRST_DELAY_S = 2;
inline constexpr uint32_t SV_RESTART_MAX_DELAY_S = 60;

// ---------------------------------------------------------------- socat relays

inline constexpr uint8_t SV_NOF_SOCAT_TYPES = 4;   // TCP 80, 443, 5900, 6900
struct SV_SOCAT_TYPE {
  PROGRAM_RECORD_TYPE tRun;  // the control process and the relay (socat), from event 61
  uint32_t dwSpare;
};

// ---------------------------------------------------------------- the instance

// Per test type of the router (slots 4 and 5).
struct SV_ROUTER_TEST_TYPE {
  uint8_t bTestInst;          // 10 none
  uint8_t bFirstVl;           // 51 none
  uint8_t bSecondVl;          // 51 none
  uint8_t bActPending;
  uint8_t bDeactPending;
};
inline constexpr unsigned SV_NOF_TEST_TYPES = 110;

struct SV_INSTANCE_TYPE {
  uint32_t dwServiceId;
  ADT_SM_TYPE *ptSm;                                  // the service machine
  ADT_SM_TYPE *ptSsvSm;                               // the sub-service machine, null for slot 4
  uint32_t a1dwVlState[NOF_VIRTUAL_LINES];            // SV_VL_STATE_TYPE
  uint8_t a1bKeepDown[NOF_VIRTUAL_LINES];
  VL_IP_INFO_TYPE tVlIpInfo;                          // union of the latest event 8
  LX_MSG_TYPE tHeldMsg;                               // slot 6: its line's event 10, held
  uint8_t bHeld;
  uint8_t bStopRequested;
  uint8_t bStopWithLastTest;
  uint8_t bPhysLineFailed;
  uint32_t dwErrorCode;
  uint8_t bErrorDetail;
  uint8_t bErrorExtra;
  uint32_t dwEndCause;                                // SV_END_CAUSE_TYPE
  uint8_t bAutoRestart;
  uint8_t a1bOrderIndex[NOF_VIRTUAL_LINES];
  VL_IP_INFO_TYPE tTestIpInfo;                        // given to tests with event 8
  PREFIX_STYLE_TYPE a1tRate[2];
  uint8_t bIpVersion;
  uint32_t a1dwTestUse[SV_NOF_TEST_INSTANCES];        // SV_TEST_USE_TYPE
  uint8_t a1bDependency[SV_NOF_SERVICES];             // slot 10: who hears of the management line
  SSV_DATA_TYPE uSsv;                                 // the sub-service's own data
  uint8_t a1bVlUseCount[NOF_VIRTUAL_LINES];           // router and bridge
  SV_ROUTER_TEST_TYPE a1tRouterTest[SV_NOF_TEST_TYPES];
  uint32_t dwLineValue;                               // union byte 0 of the last event 13
  // The automatic restart: when the service last started, the pending delayed restart and its delay.
  uint64_t qwStartMs;
  uint8_t bRestartPending;
  uint32_t dwRestartDelayS;
  uint8_t bSsvRefusedStart;                           // a service without lines whose sub-service did not start
  TIMER_HANDLE_TYPE tRestartTimer;
  TIMER_HANDLE_TYPE tSsvTimer;                        // the sub-service's timer (id SV_TIMER_SSV)
};

// ---------------------------------------------------------------- the process block

struct SV_CTRL_TYPE {
  SV_INSTANCE_TYPE a1tInst[SV_NOF_SERVICES];
  uint8_t bPhysStop;  // a stop of slot 6 or 7 was requested
  ALL_CONF_TYPE tConf;
  SV_SOCAT_TYPE a1tSocat[SV_NOF_SOCAT_TYPES];
  uint8_t bSocatUsers;                                // bit n: slot n uses the relays
};

// The line context of sv_ctrl: what one message's handling runs on.
struct SV_CTX_TYPE {
  // The message being handled. A handler that passes the buffer on leaves NULL here; the loop
  // releases what is left afterwards.
  LX_MSG_TYPE *ptRecMsg = nullptr;
  // The instance the message is routed to (sv_select).
  SV_INSTANCE_TYPE *ptInst = nullptr;
};

// The registration of a slot's sub-service: creates the machine on the context instance's
// sub-service handle (nullptr: the slot has none).
using SSV_REG_FUNC_TYPE = void (*)(SV_CTX_TYPE &ctx);
struct SSV_REG_TABLE_TYPE {
  SSV_REG_FUNC_TYPE a1fpReg[SV_NOF_SERVICES];
};

namespace sv {

extern SV_CTRL_TYPE *ptSV;
// The message in hand and the instance of a context.
inline LX_MSG_TYPE *msg(const SV_CTX_TYPE &ctx) { return ctx.ptRecMsg; }
inline SV_INSTANCE_TYPE &inst(const SV_CTX_TYPE &ctx) { return *ctx.ptInst; }
inline ALL_CONF_TYPE &conf() { return ptSV->tConf; }
// The message's event byte (0 for a message without a body).
uint8_t event(const SV_CTX_TYPE &ctx);

}  // namespace sv

// ---------------------------------------------------------------- process (sv_ctrl.cpp)

// Row 2: sv_ctrl_init, then the receive loop; never returns.
void sv_message_evaluation();
// Clears the process block and builds the 38 instances with their machines.
void sv_ctrl_init();
// Handles one received message in the loop's context (taken: released unless a handler passed it
// on).
void sv_handle(SV_CTX_TYPE &ctx, LX_MSG_TYPE *m);
// Handles the context's message (sv_handle releases what is left of it afterwards).
void sv_dispatch(SV_CTX_TYPE &ctx);
// Every slot's sub-service registration (ssv_table.cpp).
extern const SSV_REG_TABLE_TYPE tSsvRegTable;

// ---------------------------------------------------------------- instance helpers (sv_inst.cpp)

// The selection step: the instance of a slot becomes the context's; false (nothing selected) for a
// slot outside 0..37.
bool sv_select(SV_CTX_TYPE &ctx, uint32_t slot);
uint8_t sv_slot(SV_CTX_TYPE &ctx);
uint32_t sv_state(SV_CTX_TYPE &ctx);
uint32_t sv_state_of(uint8_t slot);
void sv_set_state(SV_CTX_TYPE &ctx, uint32_t state);
void sv_run(SV_CTX_TYPE &ctx);
// The sub-service of the context's instance: run it with the context, its state (idle when
// the slot has none).
void ssv_run(SV_CTX_TYPE &ctx);
uint32_t ssv_state(SV_CTX_TYPE &ctx);
uint32_t ssv_state_of(uint8_t slot);
void ssv_set_state(SV_CTX_TYPE &ctx, uint32_t state);
// bAccess and mode of the selected access profile.
uint8_t sv_access();
uint8_t sv_mode();
uint64_t sv_now_ms();
// The control block of a message of the current service: the slot in byte 6, the own id as sender,
// the rest as create_msg sets it.
LX_MSG_CTRL_TYPE sv_ctrl_block(SV_CTX_TYPE &ctx);
LX_MSG_CTRL_TYPE sv_ctrl_block_for(uint8_t slot);
// Pairs of a line block of the selected IP profile, up to the first unused one; false without a profile.
bool sv_line_block(uint8_t block, uint8_t *lines, uint8_t *count);

// Line table.
void init_state_of_all_vls(SV_CTX_TYPE &ctx);
void set_all_used_vls_in_state(SV_CTX_TYPE &ctx, uint32_t state);
bool all_used_vls_are(SV_CTX_TYPE &ctx, uint32_t state);
bool all_used_vls_are_not(SV_CTX_TYPE &ctx, uint32_t state);
bool sv_has_lines(SV_CTX_TYPE &ctx);
void start_all_used_vls(SV_CTX_TYPE &ctx);
void stop_all_active_vls(SV_CTX_TYPE &ctx);
void sv_send_cc_act_req(SV_CTX_TYPE &ctx, uint8_t vl);
void sv_send_cc_deact_req(SV_CTX_TYPE &ctx, uint8_t vl);

// ---------------------------------------------------------------- reports (sv_report.cpp)

void sv_send_msg_mc_ind(SV_CTX_TYPE &ctx, uint8_t event);
void sv_send_msg_mc_ind_as_pl(SV_CTX_TYPE &ctx, uint8_t event);
void service_send_msg_mc_busy_ind(SV_CTX_TYPE &ctx);
void send_msg_mc_service_with_union(SV_CTX_TYPE &ctx, uint8_t event, const void *union201);
void send_msg_mc_maintenance_with_union(SV_CTX_TYPE &ctx, uint8_t event, const void *union202);
void service_send_act_ind(SV_CTX_TYPE &ctx, uint8_t test);
void service_send_deact_ind(SV_CTX_TYPE &ctx, uint8_t test);
// To test_ctrl for one test of the current service: MSG_CC_COMMON with a union (or zero), and
// MSG_CC_COMMON_INFO with its 10 bytes.
void sv_send_cc_to_test(SV_CTX_TYPE &ctx, uint8_t event, uint8_t test, const void *union1985);
void sv_send_info_to_test(SV_CTX_TYPE &ctx, uint8_t event, uint8_t test, const void *union10);
// MSG_CC_COMMON 1 or 2 for another slot, through the own queue.
void sv_send_cc_to_service(uint8_t event, uint8_t slot);

// Physical-line service (slot 6).
bool check_if_service_phys_is_activated();
void start_service_phys_if_not_running(SV_CTX_TYPE &ctx);
bool user_requested_stop_of_service_phys(SV_CTX_TYPE &ctx);

// IGMP proxy requests (slots 5, 10, 28).
// Asks dns_ctrl to use (1) or release (0) the local DNS forwarder for the service in that slot;
// dns_ctrl answers with MSG_CC_DNS_COMMON event 5.
void sv_dns_forwarder(SV_CTX_TYPE &ctx, uint8_t slot, uint8_t use);
void check_and_start_service_igmpproxy(SV_CTX_TYPE &ctx);
void check_and_stop_service_igmpproxy(SV_CTX_TYPE &ctx);

// ---------------------------------------------------------------- socat relays (sv_socat.cpp)

void check_and_start_all_socat_instances(SV_CTX_TYPE &ctx);
void check_and_stop_all_socat_instances(SV_CTX_TYPE &ctx);
// MSG_CE_SERVICE_COMMON 61 and 62 of the relays' control processes.
void handle_service_socat(SV_CTX_TYPE &ctx);
// The address of "/tmp/client_ip": the first line, without its line end, a dotted IPv4 address;
// false (logged) for a file that is missing, no regular file, writable by others than its owner, or
// holds anything else. out takes at least 16 characters.
bool sv_read_client_ip(char *out, std::size_t size);

// ---------------------------------------------------------------- end-point machine (sv_ep.cpp)

void reg_ep_service_sm(SV_CTX_TYPE &ctx, uint32_t slot);
// The router and bridge machines (ssv_router_service.cpp, ssv_bridge.cpp).
void reg_router_service_sm(SV_CTX_TYPE &ctx);
void reg_bridge_service_sm(SV_CTX_TYPE &ctx);
// MSG_EXPIRY of the restart timer of the current service.
void sv_ep_restart_expired(SV_CTX_TYPE &ctx);

// ---------------------------------------------------------------- sub-services

void reg_ssv_standard_sm(SV_CTX_TYPE &ctx);
void reg_ssv_management_sm(SV_CTX_TYPE &ctx);
// True in the management service's states in which its line is up (activated, or waiting for the
// forwarder's answer).
bool ssv_management_line_up(uint32_t state);
void reg_ssv_voip_ctrl_sm(SV_CTX_TYPE &ctx);  // ssv_voip.cpp
void reg_ssv_vnc_sm(SV_CTX_TYPE &ctx);
void reg_ssv_webserver_sm(SV_CTX_TYPE &ctx);
void reg_ssv_maintenance_sm(SV_CTX_TYPE &ctx);
void reg_ssv_database_sm(SV_CTX_TYPE &ctx);
void reg_ssv_igmpproxy_sm(SV_CTX_TYPE &ctx);                 // slot 26
void reg_ssv_intern_router_management_sm(SV_CTX_TYPE &ctx);  // slot 28
// Registers a sub-service machine on the context's instance from its state table (LINE_STATE_DEF
// rows: the handlers get the context).
void ssv_register(SV_CTX_TYPE &ctx, const ADT_SM_STATE_DEF_TYPE *states, uint32_t count);

// ---------------------------------------------------------------- logging

// "SV" and the text, at a fixed column; function name and source line as the texts give them.
void sv_log(const char *format, ...) __attribute__((format(printf, 1, 2)));
