// The open/close machine of the medium controllers.
//
// Every controller of a line stands between pl_ctrl, which opens and closes the line with the
// medium's request, and the line's control program, which answers with the medium's indications:
//
//   open:  open list (0), the request to the program, its open indication, opened list (1), the
//          indication to pl_ctrl
//   close: close list (2), the request to the program, its closed indication, closed list (3), the
//          indication to pl_ctrl
//
// While the line is open further indications go straight to pl_ctrl and further open requests to
// the program. A controller that serves reconnects (MSG_CE_HW_COMMON event 12 from the HAL bridge)
// answers them at once while the line is not open, remembers one that arrives while it opens, and
// runs the reconnect list (4) while it is open, telling pl_ctrl the base interface again afterwards.
//
// A controller is one row (HW_LINE_DEF_TYPE) plus its own handlers: the row gives the medium's
// messages, the states and their roles, what differs between the media (flags, texts) and the hooks
// where the controller does its own work; a state whose role is the controller's own runs only the
// controller's handler. HW_LINE_CONTROLLER then makes the operation table of the row.
//
// The state handlers take no arguments: the message in hand, its controller and the row are in the
// process-wide context tLineCtx while an evaluation runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/adt_sm.h"
#include "hal/hw_ctrl.h"
#include "hal/framework/hw_ctrl_context.h"
#include "hal/framework/hw_simple.h"
#include "hal/framework/hw_tag_log.h"
#include "kerdosem/source/messages.h"

// The head of the private record of every controller on the machine (its first field).
struct HW_LINE_MEM_TYPE {
  ADT_SM_TYPE *ptSm;           // first: the record is the machine's handle
  LX_MSG_TYPE tOpenBuf;        // the open request while the open list runs, then the open indication
  LX_MSG_TYPE tCloseBuf;       // the close request while the close list runs, then the closed indication
  LX_MSG_TYPE tReconnectBuf;   // the last reconnect request
  uint8_t boReconnectPending;  // a reconnect arrived while the line was busy
  uint8_t boClosePending;      // a close was held while the line was busy
  uint8_t boMinorClosed;       // the minor stack of an MVL pair reported its line closed
  uint8_t boClosedListDone;    // the closed list is done (the close waits for the minor stack)
  uint32_t ePlId;              // the line, from the open request
};
static_assert(offsetof(HW_LINE_MEM_TYPE, ptSm) == 0);

// What a state does with the messages the controller's own handler leaves.
enum HW_LINE_ROLE_TYPE : uint8_t {
  HW_LINE_IDLE,
  HW_LINE_OPENING,
  HW_LINE_OPENED,
  HW_LINE_RECONNECT,
  HW_LINE_CLOSING,
  HW_LINE_CLOSED,
  HW_LINE_OWN,  // only the controller's own handler
};

inline constexpr uint32_t HW_LINE_NO_STATE = 0xFFFFFFFFu;
inline constexpr uint8_t HW_LINE_NO_IND = 0xFF;

// A controller's own handling; true when it took the message in hand.
using HW_LINE_HOOK = bool (*)();
using HW_LINE_STEP = void (*)();

struct HW_LINE_STATE_TYPE {
  HW_LINE_ROLE_TYPE eRole;
  const char *pcName;  // the machine names it "<name>_<IpcId>"
  HW_LINE_HOOK fpOwn;  // runs first; NULL none
};

// Flags of a row.
enum HW_LINE_FLAG_TYPE : uint32_t {
  // Kept messages go out restored into the handled buffer (the larger length field stays), else as
  // exact copies.
  HW_LINE_RESTORE_KEPT = 1u << 0,
  // Reconnect requests (event 12) are served; without, event 12 is one more step answer.
  HW_LINE_RECONNECT_SERVED = 1u << 1,
  // While idle, action-list steps of other controllers (events 16, 18) go to the program and its
  // answers (17, 19) back.
  HW_LINE_RELAY_WHILE_IDLE = 1u << 2,
  // Indications other than the open one go to pl_ctrl while opening (else they are logged).
  HW_LINE_OPENING_IND_TO_PL = 1u << 3,
  // Indications of a closed line are dropped without a word.
  HW_LINE_CLOSED_DROPS_IND = 1u << 4,
  // Every message type runs the machine (else the request, the indication and MSG_CE_HW_COMMON).
  HW_LINE_EVERY_TYPE = 1u << 5,
  // The controller is the major stack of an MVL pair: it also takes the minor stack's MSG_CC_COMMON
  // (class INTERN_ID: event 8 its line is open, 10 closed, 13 a notice) and its menu copy of the
  // medium's indication (fpMinorInd; without, taken without a word).
  HW_LINE_MINOR_STACK = 1u << 6,
  // ... whose open list waits for the minor stack's event 8 (then run with instance type 16).
  HW_LINE_OPEN_ON_MINOR = 1u << 7,
  // ... whose closed indication goes to pl_ctrl when the closed list is done and the minor stack
  // reported event 10.
  HW_LINE_CLOSE_ON_MINOR = 1u << 8,
  // fpIfStat: counter requests go to the program, which answers by message.
  HW_LINE_IF_STAT = 1u << 9,
  // The log texts of the DSL lines for what an idle line does not take: "unexpected event type <%d>
  // in MSG_CE_HW_COMMON" and "unknown wMsgType<%d>" (else "unknown event <%d> in MSG_CE_HW_COMMON"
  // and "unknown wMsgType <%d>").
  HW_LINE_DSL_TEXTS = 1u << 10,
  // What a closing or closed line does not take is logged "unknown wMsgType<%d>" (else "unknown msg
  // type<%d>").
  HW_LINE_LATE_WMSGTYPE_TEXT = 1u << 11,
};

struct HW_LINE_DEF_TYPE {
  const char *pcLogPrefix;  // colour, tag, line and function, column (hw_tag_log)
  const char *pcFunctions;  // prefix of the function names in log lines ("eth" gives eth_state_idle)
  const HW_LINE_STATE_TYPE *ptStates;  // in id order
  uint8_t bNofStates;
  size_t dwMemSize;  // the private record, HW_LINE_MEM_TYPE first
  uint16_t wReqId;   // the medium's request and indication
  uint16_t wIndId;
  uint8_t bIndOpen;    // the program's open indication
  uint8_t bIndClosed;  // its closed indication
  // The same for the second line that speaks the medium's messages (SHDSL on the xDSL messages);
  // HW_LINE_NO_IND none.
  uint8_t bIndOpenAlt = HW_LINE_NO_IND;
  uint8_t bIndClosedAlt = HW_LINE_NO_IND;
  uint32_t dwFlags;
  // A second medium the controller serves beside the first (its request and indication, 0 none),
  // with bIndOpenAlt and bIndClosedAlt as its open and closed indications: a line of either medium
  // runs the same machine, and the controller's own indications are of the medium its line opened.
  uint16_t wReqIdAlt = 0;
  uint16_t wIndIdAlt = 0;
  // How the program is asked to end: the medium's request with this event, or SIGTERM to it (NULL).
  int32_t (*fpSendReq)(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
  uint8_t bTerminateEvent;
  // Hooks (NULL: none).
  HW_LINE_HOOK fpPreEval;       // before the machine, whatever the state: the controller's own messages
  HW_LINE_STEP fpOpenRequest;   // idle: the open request is kept, its list not started yet
  HW_LINE_STEP fpSendOpen;      // the open request in the handled buffer to the program (default: as it is)
  HW_LINE_STEP fpSendClose;     // the close request ... (default: as it is)
  HW_LINE_STEP fpCloseRequest;  // opened: a close request, before it is kept
  HW_LINE_STEP fpOpenedDone;    // the open indication went to pl_ctrl
  HW_LINE_STEP fpClosedDone;    // the closed list is done, before pl_ctrl is told
  HW_LINE_STEP fpMinorInd;      // the minor stack's menu copy of the medium's indication
  void (*fpStarted)(void *pvMem);                                     // after the start
  // Before the stop frees the record (outside a message evaluation: the row is given).
  void (*fpStopping)(const HW_LINE_DEF_TYPE *ptDef, const HW_CTRL_TYPE *ptHwCtrl, void *pvMem);
  const void *pvOwn;  // the controller's own row data
};

// The message in hand of the controller that runs now.
struct HW_LINE_CONTEXT_TYPE : HW_CTRL_CONTEXT_TYPE {
  const HW_LINE_DEF_TYPE *ptDef = nullptr;

  HW_LINE_MEM_TYPE *line() const { return static_cast<HW_LINE_MEM_TYPE *>(*ppvHwSpecificMem); }
  template <typename T>
  T *mem() const {
    return static_cast<T *>(*ppvHwSpecificMem);
  }
  bool restores() const { return (ptDef->dwFlags & HW_LINE_RESTORE_KEPT) != 0; }
  bool is_req() const { return wMsgType == ptDef->wReqId || (ptDef->wReqIdAlt != 0 && wMsgType == ptDef->wReqIdAlt); }
  bool is_ind() const { return wMsgType == ptDef->wIndId || (ptDef->wIndIdAlt != 0 && wMsgType == ptDef->wIndIdAlt); }
  bool is_hw() const { return wMsgType == MSG_CE_HW_COMMON; }
  // A kept message to a queue, restored or copied as the row says.
  void send_kept(const LX_MSG_TYPE &kept, uint32_t dest) const { HW_CTRL_CONTEXT_TYPE::send_kept(kept, dest, restores()); }
  void report(const LX_MSG_TYPE &kept) const { send_kept(kept, IPC_PL_CTRL); }
  // The id of the row's first state of a role, HW_LINE_NO_STATE for none; the machine to it (it
  // stays where it is when the row has no such state).
  uint32_t state_of(HW_LINE_ROLE_TYPE eRole) const;
  void enter(HW_LINE_ROLE_TYPE eRole) const;
  // The reconnect list, in the reconnect state when the row has one.
  void start_reconnect() const;
  // The indication of a type sent to the controller itself through hal_ctrl, as its program would
  // send it (for the controllers without a program): the medium's indication for the line, byte 16
  // the value; or, made up the same way, straight to another queue (pl_ctrl).
  void send_own_ind(uint8_t bType, uint8_t bValue = 0, uint32_t dest = IPC_HAL_CTRL) const;
  // The indication id of the medium the line opened.
  uint16_t line_ind_id() const;
  // The handled indication is the line's open or closed one.
  bool is_open_ind() const;
  bool is_closed_ind() const;
  // The name of the handler that runs now, for log lines.
  const char *function() const;
};
extern HW_LINE_CONTEXT_TYPE tLineCtx;

#define HW_LINE_LOG(...) hw_tag_log(tLineCtx.ptDef->pcLogPrefix, __LINE__, tLineCtx.function(), __VA_ARGS__)

// The line's open (closed) indication, of the medium it opened, made by the controller itself: the
// open and close steps of the controllers without a program.
void hw_line_answer_open();
void hw_line_answer_close();

// The operations of a row.
void hw_line_msg_eval(const HW_LINE_DEF_TYPE *ptDef, HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr,
                      void **ppvHwSpecificMem, LX_MSG_TYPE **pptMsg);
void hw_line_start(const HW_LINE_DEF_TYPE *ptDef, HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr,
                   void **ppvHwSpecificMem);
void hw_line_term(const HW_LINE_DEF_TYPE *ptDef, HW_CTRL_TYPE *ptHwCtrl);
void hw_line_stop(const HW_LINE_DEF_TYPE *ptDef, HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr,
                  void **ppvHwSpecificMem);
// The opened list ended behind the controller's move to a later state (the program's next report or
// pl_ctrl's next request overtook the end on hal_ctrl's queue): the open indication it held goes to
// pl_ctrl now. True when the handled message was that end.
bool hw_line_late_opened_list_end();

// The operation table of a row: <p>_msg_eval, <p>_start, <p>_term, <p>_stop and <p>_hw_func_init.
#define HW_LINE_CONTROLLER(p, DEF)                                                                             \
  void p##_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm, LX_MSG_TYPE **m) {                    \
    hw_line_msg_eval(&(DEF), r, a, pm, m);                                                                     \
  }                                                                                                            \
  void p##_start(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm) { hw_line_start(&(DEF), r, a, pm); }     \
  void p##_term(HW_CTRL_TYPE *r) { hw_line_term(&(DEF), r); }                                                   \
  void p##_stop(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm) { hw_line_stop(&(DEF), r, a, pm); }        \
  void p##_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {                                                               \
    f->fpMsgEval = p##_msg_eval;                                                                               \
    f->fpIfStat = ((DEF).dwFlags & HW_LINE_IF_STAT) != 0 ? hw_simple_if_stat : nullptr;                        \
    f->fpStart = p##_start;                                                                                    \
    f->fpTerm = p##_term;                                                                                      \
    f->fpStop = p##_stop;                                                                                      \
  }

// The selected access-profile record of hal_ctrl's configuration; a line opened while none is
// selected reads zeros.
const uint8_t *hw_line_access_profile();
