// The physical-line instance: one per occupied slot (LX_PL_TYPE), its seven-state machine, the
// users (virtual lines) of the line, and the procedures the states and the port callbacks share.
#pragma once

#include <cstdint>

#include "common_lib/adt_ddllist.h"
#include "common_lib/adt_sm.h"
#include "common_lib/line_types.h"
#include "common_lib/msg_builders.h"
#include "common_lib/prefix_style.h"
#include "kerdosem/source/messages.h"
#include "kerdosem/source/msg_type_id.h"
#include "kerdosem/source/timer.h"
#include "phys/source/pl_ctrl.h"
#include "phys/source/pl_port.h"

enum PL_STATE_TYPE : uint32_t {
  PL_STATE_IDLE = 0,
  PL_STATE_STARTING = 1,
  PL_STATE_ACTIVATING_P1 = 2,
  PL_STATE_ACTIVATING_P2 = 3,
  PL_STATE_ACTIVATED = 4,
  PL_STATE_ABORTING = 5,
  PL_STATE_STOPPING = 6,
  PL_NOF_STATES = 7,
};

// The state of one virtual line towards the line.
enum PL_VL_USER_STATE : uint32_t {
  PL_USER_NONE = 0,
  PL_USER_REQUESTED = 1,   // waiting for the line
  PL_USER_ANSWERED = 2,    // activated, or given its final answer
  PL_USER_FAILING = 3,     // being told of a failure of the line
  PL_USER_LEAVING = 4,     // deactivated while others still use the line
};

enum PL_TIMER_TYPE : uint8_t {
  PL_TIMER_IFACE_START = 0,
  PL_TIMER_IFACE_OPEN = 1,
  PL_TIMER_IFACE_CLOSE = 2,
  PL_TIMER_IFACE_TERM = 3,
  PL_TIMER_MAX = 4,
};
const char *pl_timer_name(uint8_t kind);
inline constexpr uint8_t PL_TIMER_ID_BASE = 100;  // first handle byte: line + 100
inline constexpr uint32_t PL_IFACE_TIMEOUT_S = 30;

enum PL_LINK_STATE_TYPE : uint32_t { PL_LINK_NONE = 0, PL_LINK_STATE_UP = 1, PL_LINK_STATE_DOWN = 2 };

// Menu state codes of MSG_MC_IND.
enum PL_MC_IND_CODE : uint8_t {
  PL_MC_IND_TAKEN = 0,
  PL_MC_IND_STARTED = 1,
  PL_MC_IND_UP = 2,
  PL_MC_IND_DOWN = 3,
  PL_MC_IND_CLOSING = 4,
  PL_MC_IND_RELEASED = 5,
  PL_MC_IND_CONFIRMED = 8,
  PL_MC_IND_NONE_YET = 9,
};

// Events of MSG_CC_COMMON between pl_ctrl and its users.
enum PL_CC_EVENT_TYPE : uint8_t {
  PL_EV_ACTIVATE = 7,
  PL_EV_ACTIVATED = 8,
  PL_EV_DEACTIVATE = 9,
  PL_EV_DEACTIVATED = 10,
  PL_EV_FAILED = 11,
  PL_EV_LINE_INFO = 13,
  PL_EV_HW_UPDATE = 14,
};
// Deactivation flags (message bytes of event 9).
inline constexpr size_t PL_DEACT_CLOSE_AT = 16;
inline constexpr size_t PL_DEACT_ABORT_AT = 17;
inline constexpr size_t PL_DEACT_REPLY_AT = 19;
// Event 11: union byte 4 the line was lost without the port saying so, 5 the device was removed.
inline constexpr size_t PL_FAIL_NOT_LOST_AT = 4;
inline constexpr size_t PL_FAIL_REMOVED_AT = 5;

// Menu commands (MSG_CC_CMD byte 15) that re-open the port.
inline constexpr uint8_t PL_CMD_REOPEN = 3;
inline constexpr uint8_t PL_CMD_REOPEN_ACTIVE = 7;
// MSG_CC_CONF byte 15.
inline constexpr uint8_t PL_CONF_CONFIRM = 0;
inline constexpr uint8_t PL_CONF_ACTIVATE = 1;

// The line information of event 13: the access used for the line and the platform.
struct PL_LINE_INFO_TYPE {
  uint8_t bAccess;
  be16 wPlatform;
};
static_assert(sizeof(PL_LINE_INFO_TYPE) == 3);
inline constexpr uint16_t PL_DEFAULT_PLATFORM = 513;

// Where the instance's reports go.
struct PL_UPPER_TYPE {
  uint8_t boMvl;             // never set in this system
  uint8_t eMvlIpcId;
  uint32_t eUpperMsgTypeId;  // class of the reports (PHYSIC_LINE_ID)
  uint32_t eUpperIpcId;      // if_ctrl
};

struct PL_INST_TYPE {
  char caPortName[PL_PORT_NAME_SIZE];
  uint32_t ePhysicLineId;
  ADT_SM_TYPE *ptSm;
  void (*fpStart)(uint8_t line);
  void (*fpOpen)(uint8_t line);
  void (*fpClose)(uint8_t line);
  void (*fpInd)(PL_CTX_TYPE &ctx, uint8_t line, const uint8_t *ind, size_t len);
  uint32_t eLastMcInd;
  uint8_t tHwData[CC_COMMON_UNION_SIZE];   // union of hal_ctrl's last event 8
  uint8_t boHwData;                         // 1 once hal_ctrl's event 8 gave tHwData
  uint32_t eLinkState;
  TIMER_HANDLE_TYPE tTimer;
  uint8_t bTimerIdBase;
  PREFIX_STYLE_TYPE tRateDown;
  PREFIX_STYLE_TYPE tRateUp;
  uint8_t boRemoved;
  uint8_t boLineLost;
  uint8_t boCloseOnDeact;
  uint8_t boAbortReply;
  uint32_t a1eVlUser[NOF_VIRTUAL_LINES];
  ADT_DDLLIST_TYPE *ptDeferredMsgs;         // elements: LX_MSG_TYPE pointers
  LX_MSG_TYPE tActReq;
  LX_MSG_TYPE tDeactReq;
  PL_LINE_INFO_TYPE tLineInfo;
  PL_UPPER_TYPE tUpper;
  uint32_t dwIfaceTimeout;
};

// ---- the instances ----

// The slots, by LX_PL_TYPE.
extern PL_INST_TYPE *a1ptPlInst[MAX_PL_TYPE];

// Creates the instance of the context's line from the message in hand.
void pl_inst_new(PL_CTX_TYPE &ctx);
// Releases every instance (the deferred messages with it).
void pl_inst_free_all();

// ---- callbacks (pl_inst.cpp): each acts on the instance of the context ----
void pl_inst_cb_handler_up(PL_CTX_TYPE &ctx);
void pl_inst_cb_handler_down(PL_CTX_TYPE &ctx, uint8_t boLineLost);
void pl_inst_cb_handler_removed(PL_CTX_TYPE &ctx);
void pl_inst_cb_handler_ready(PL_CTX_TYPE &ctx);
void pl_inst_cb_handler_term(PL_CTX_TYPE &ctx);
void pl_inst_cb_handler_rate(PL_CTX_TYPE &ctx, uint64_t qwDown, uint64_t qwUp);
PL_INST_TYPE *pl_inst_cb_get_instance(PL_CTX_TYPE &ctx);

// ---- the states (pl_inst_states.cpp) ----
extern const ADT_SM_STATE_DEF_TYPE PL_INST_STATES[PL_NOF_STATES];
uint32_t pl_inst_state(const PL_CTX_TYPE &ctx);
void pl_inst_set_state(const PL_CTX_TYPE &ctx, uint32_t state);

// ---- procedures (pl_inst_proc.cpp), on the instance of the context ----
void pl_inst_send_msg_mc_ind(PL_CTX_TYPE &ctx, uint8_t code);
void pl_inst_send_msg_cc_ind_all(PL_CTX_TYPE &ctx, uint8_t event);
void pl_inst_send_msg_cc_ind(PL_CTX_TYPE &ctx, uint8_t event);
void pl_inst_send_cc_info(PL_CTX_TYPE &ctx, uint8_t vl);
void pl_inst_link_down(PL_CTX_TYPE &ctx);
void pl_inst_close(PL_CTX_TYPE &ctx);
// Releases the line: the instance is freed and the context has none any more.
void pl_inst_release(PL_CTX_TYPE &ctx);
// Frees an instance with its deferred messages and empties its slot.
void pl_inst_free(PL_INST_TYPE *inst);
void pl_inst_deactivation_request(PL_CTX_TYPE &ctx);
void pl_inst_activate(PL_CTX_TYPE &ctx);
void pl_inst_replay_deferred(PL_CTX_TYPE &ctx);
void pl_inst_defer_msg(PL_CTX_TYPE &ctx);
void pl_inst_forward_cmd(PL_CTX_TYPE &ctx);
void pl_inst_restart_timer(PL_CTX_TYPE &ctx, uint8_t kind);
void pl_inst_stop_timer(PL_CTX_TYPE &ctx);
void pl_inst_expiry_report(PL_CTX_TYPE &ctx);
uint8_t pl_inst_try_access_default_set(uint8_t line);
// Users of the current instance in a state; users not in state 0 or 4.
unsigned pl_inst_users_active(const PL_CTX_TYPE &ctx);

// The port operations of the context's instance; a line without port logs and does nothing.
void pl_inst_port_start(PL_CTX_TYPE &ctx);
void pl_inst_port_open(PL_CTX_TYPE &ctx);
void pl_inst_port_close(PL_CTX_TYPE &ctx);
void pl_inst_port_ind(PL_CTX_TYPE &ctx);
