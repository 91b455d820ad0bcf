// The line modules of a virtual line and the frame they run in.
//
// Every VL has 14 module slots; slot n holds a module's machine (4 states: IDLE, ACTIVATED, STARTING,
// STOPPING; routing/QoS only the first two), its used flag (the module takes part in this
// activation) and its restart flag. When the lower process has confirmed the VL, the modules
// selected for it (vl_init_vl_modules) start one at a time in slot order; the VL becomes active when
// the last one is; on deactivation they stop one at a time from slot 13 down.
//
// The contract of a module machine:
//   - IDLE takes MSG_CC_COMMON 8 (always the VL's kept confirmation; ctx.ptInst->ptIpInfo is the
//     line's information): the module starts; when it is active it sends vl_send_ce_vl_module(0) and
//     enters ACTIVATED, at once or after its program, lookup or timer (STARTING meanwhile). A module
//     that can run again also takes MSG_CE_VL_COMMON 24 in IDLE and ACTIVATED.
//   - ACTIVATED takes MSG_CC_COMMON 9 (always the VL's kept deactivation): the module stops, sends
//     vl_send_ce_vl_module(1) and enters IDLE (through STOPPING while its program ends).
//   - A module that fails sends event 1 and enters IDLE: that takes the VL down.
//   - Its timers are 13-byte handles with the VL id in byte 2; vl_ctrl hands MSG_EXPIRY to the slot
//     whose handle (the row's fpTimer) matches all 13 bytes. Its programs run under control
//     processes that report with MSG_CE_VL_COMMON events, which the frame routes to the slot.
//   - Its log lines carry its tag ("VL[NTP]", ...) and log what a state does not take.
//
// Every handler of a module gets the line context its machine runs with (VL_CTX_TYPE: the message in
// hand and the VL's instance) and hands it on.
//
// How a module plugs in: write its machine (reg_vl_module_<name>_sm and its four handlers, keeping
// its per-VL data in an array indexed by the VL id, ctx.ptInst->dwVlId) and put its row into
// a1tVlModuleTable (vl_module_table.cpp) in place of the pass-through row of its slot. That is all:
// selection, start and stop order, event routing and timer matching are the frame's.
#pragma once

#include <cstdint>

#include "common_lib/adt_sm.h"
#include "common_lib/line_context.h"
#include "kerdosem/source/timer.h"
#include "vl_ctrl/include/vl_func.h"

struct VL_CTX_TYPE;

enum VL_MODULE_SLOT_TYPE : uint8_t {
  VL_SLOT_VLAN_AUTO = 0,
  VL_SLOT_QOS_ROUTING = 1,
  VL_SLOT_BGP = 2,
  VL_SLOT_INTERNET_ACCESS = 3,
  VL_SLOT_TR069_JSON = 4,
  VL_SLOT_MAC_ANNOUNCING = 5,
  VL_SLOT_NTP = 6,
  VL_SLOT_TR069 = 7,
  VL_SLOT_FW_UPDATE_CHECK = 8,
  VL_SLOT_CONFIG_UPDATE_CHECK = 9,
  VL_SLOT_INFO_UPDATE_CHECK = 10,
  VL_SLOT_NONE_11 = 11,
  VL_SLOT_INFO_WKB_UPDATE_CHECK = 12,
  VL_SLOT_VPN_CLIENT = 13,
};
inline constexpr uint8_t VL_NOF_MODULE_SLOTS = 14;

enum VL_MODULE_STATE_TYPE : uint32_t {
  VL_MODULE_STATE_IDLE = 0,
  VL_MODULE_STATE_ACTIVATED = 1,
  VL_MODULE_STATE_STARTING = 2,
  VL_MODULE_STATE_STOPPING = 3,
};
inline constexpr uint32_t VL_MODULE_NOF_STATES = 4;
inline constexpr uint32_t VL_MODULE_QOS_ROUTING_NOF_STATES = 2;

// One row of the module table: the slot the module fills, the stem of its state names
// ("VL_MODULE_<stem>_STATE_IDLE"), its registration (creates the machine in that slot of the
// context's instance) and, for modules with a timer, its handle on the context's instance (NULL: no
// timer is matched for the slot).
struct VL_MODULE_ROW_TYPE {
  uint8_t bSlot;
  const char *pcStem;
  void (*fpRegister)(VL_CTX_TYPE &ctx);
  TIMER_HANDLE_TYPE *(*fpTimer)(VL_CTX_TYPE &ctx);
};
inline constexpr uint8_t VL_NOF_MODULE_ROWS = 14;

// The table in registration order (table order is not slot order; only slot order counts at run
// time). A row with a NULL registration is no module (index 11).
extern const VL_MODULE_ROW_TYPE a1tVlModuleTable[VL_NOF_MODULE_ROWS];
// The table vl_ctrl_init registers (a1tVlModuleTable unless a test set its own before).
void vl_set_module_table(const VL_MODULE_ROW_TYPE *table);
const VL_MODULE_ROW_TYPE *vl_module_table();

// ---- for the modules ----

// A module's state handler: it gets the line context the machine is run with.
using VL_MODULE_HANDLER_TYPE = ADT_SM_CTX_STATE_FUNC_TYPE;
// The entry of a handler void fn(VL_CTX_TYPE &) in a module's handler table.
#define VL_MODULE_HANDLER(fn) LINE_STATE_THUNK<fn>::run
// Creates the machine of the context's registering row's slot with the given handlers, named
// "VL_MODULE_<stem>_STATE_<state>_<slot>". nstates is 4, or 2 for routing/QoS.
void vl_module_register(VL_CTX_TYPE &ctx, const VL_MODULE_HANDLER_TYPE *handlers, uint32_t nstates);
// MSG_CE_VL_COMMON with the event (0 activated, 1 idle) to vl_ctrl, header byte 9 = current VL.
void vl_send_ce_vl_module(VL_CTX_TYPE &ctx, uint8_t event);
// The state of a slot's machine on the current VL (IDLE when the slot has none).
uint32_t vl_module_state(VL_CTX_TYPE &ctx, uint8_t slot);
void vl_module_set_state(VL_CTX_TYPE &ctx, uint8_t slot, uint32_t state);
// Runs a slot's machine with the current message (nothing when the slot has none).
void vl_run_module(VL_CTX_TYPE &ctx, uint8_t slot);
bool vl_module_used(VL_CTX_TYPE &ctx, uint8_t slot);

// A machine that is active as soon as it starts and idle as soon as it stops, for the slots whose
// module is not built yet (registered under the row's stem).
void reg_vl_module_pass_through_sm(VL_CTX_TYPE &ctx);
// The automatic VLAN module (slot 0), which the selection never uses.
void reg_vl_module_vlan_auto_sm(VL_CTX_TYPE &ctx);

// ---- the frame (vl_modules.cpp) ----

// Module selection, once per activation. False when the selection made the VL fail (a second BGP
// line, remote management locked): the VL waits for its services then, and must not start.
bool vl_init_vl_modules(VL_CTX_TYPE &ctx);
// The next step of the start sequence (lower process confirmed, module activated, configuration
// acknowledged).
void vl_continue_module_start(VL_CTX_TYPE &ctx);
void vl_handle_ce_module_activated(VL_CTX_TYPE &ctx);
void vl_handle_ce_module_idle(VL_CTX_TYPE &ctx);
void vl_start_pending_module_restart(VL_CTX_TYPE &ctx);
// MSG_CE_VL_COMMON of the current VL in a state that takes module events.
void vl_handle_ce_vl_common(VL_CTX_TYPE &ctx);
// MSG_EXPIRY of the current VL: the module whose timer matches.
void vl_handle_expiry(VL_CTX_TYPE &ctx);
// MSG_CE_DNSLOOKUP_COMMON of the current VL: the internet access and JSON modules.
void vl_handle_dnslookup(VL_CTX_TYPE &ctx);
// Runs the slot's machine with a kept message copied over the current message.
void vl_run_module_with(VL_CTX_TYPE &ctx, uint8_t slot, const LX_MSG_TYPE *kept);
