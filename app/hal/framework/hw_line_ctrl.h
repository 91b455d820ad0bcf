// What the xDSL and SHDSL line controllers share.
//
// Both are the medium-controller machine between pl_ctrl and the line's outside program: the open
// request is held while the open list runs and then completed and sent to the program; the
// program's open indication is held while the opened list runs and then reported; a reconnect runs
// the reconnect list; the close request and the closed indication are held the same way as the open
// ones. What differs (the indication types, what the open request needs besides being kept, how it
// is completed, what the end of the closed list switches off, and the states in between) each
// controller gives in its HW_LINE_DEF_TYPE; the states that are the same run here.
//
// The state handlers take no arguments: the message being handled, its controller and the
// controller's record are held in one HW_LINE_MSG_TYPE per controller while a message is handled.
#pragma once

#include <cstdint>
#include <cstring>

#include "common_lib/adt_sm.h"
#include "hal/hw_ctrl.h"
#include "hal/framework/hw_ctrl_util.h"
#include "hal/framework/hw_tag_log.h"
#include "kerdosem/source/messages.h"

// The fields of a line controller's record that the shared states use.
struct HW_LINE_RECORD_TYPE {
  ADT_SM_TYPE **pptSm;
  LX_MSG_TYPE *ptOpenBuf;        // the open request while the open list runs, then the open indication
  LX_MSG_TYPE *ptCloseBuf;       // the close request while the close list runs, then the closed indication
  LX_MSG_TYPE *ptReconnectBuf;   // the last reconnect request
  uint8_t *pboReconnectPending;  // a reconnect arrived while the line was opening
  uint8_t *pboClosePending;      // a close was held (NULL: the controller never holds one)
  uint32_t *pePlId;              // the line, from the open request
};

struct HW_LINE_DEF_TYPE {
  const char *pcLogPrefix;  // colour, tag, line and function, column (hw_tag_log)
  uint8_t bIndOpen;         // the program's open indication
  uint8_t bIndClosed;       // its closed indication
  uint32_t eIdle, eOpening, eOpened, eReconnect, eClosing, eClosed;
  void (*fpOpenRequest)();        // an open request in the idle state, kept already: what the medium does first
  void (*fpSendOpen)();           // the open request in the handled buffer: completed and sent to the program
  void (*fpClosedDone)();         // the closed list is done, before pl_ctrl is told
  bool boRestoreKept;             // the opened and closed indications are restored (the larger length kept)
  bool boClosedDropsIndications;  // indications of a closed line go nowhere without a word
};

struct HW_LINE_MSG_TYPE {
  const HW_LINE_DEF_TYPE *ptDef = nullptr;
  HW_LINE_RECORD_TYPE tRec{};
  HW_CTRL_TYPE *ptHwCtrl = nullptr;
  HW_CTRL_HW_ATTR_TYPE *ptHwAttr = nullptr;
  void **ppvHwSpecificMem = nullptr;
  LX_MSG_TYPE *ptMsg = nullptr;  // NULL once it was sent on
  uint16_t wMsgType = 0;

  void set(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm, LX_MSG_TYPE *m);
  uint8_t *bytes() { return msg_bytes(ptMsg); }
  uint8_t event() const { return ptMsg->abBody[0]; }
  uint8_t instance_type() const { return ptMsg->tCtrl.bMsgTypeId; }
  void go(uint32_t state) const { adt_sm_set_state_id(tRec.pptSm, state); }

  // All 2107 bytes of the handled buffer into a field of the record.
  void keep(LX_MSG_TYPE *field) const;
  // A kept message back into the handled buffer (all 2107 bytes).
  void take_back(const LX_MSG_TYPE *field) { memcpy(ptMsg, field, sizeof(LX_MSG_TYPE)); }
  // The handled buffer to a queue; it is consumed when the send worked.
  void send(uint8_t dest);
  // A kept message in place of the handled one (all 2107 bytes; a new buffer when the handled one
  // was sent already), sent to a queue.
  void send_copy(const LX_MSG_TYPE *field, uint8_t dest);
  // The same through hw_common_restore_buffered_message: the sent message keeps the larger of the
  // two length fields.
  void send_restored(const LX_MSG_TYPE *field, uint8_t dest);
  // A kept indication to pl_ctrl, copied or restored as the controller keeps them.
  void report(const LX_MSG_TYPE *field);
  // An action list started (no message) or stepped on the handled answer.
  void run_list(uint32_t list, uint32_t type) const;
  void step_list(uint32_t list) const;
  // Event 13 to the sender word of a reconnect request, with its list id and instance type.
  void answer_reconnect(const LX_MSG_TYPE *req) const;
  void start_reconnect() const;
  // The opened list ended behind the controller's move to a later state (the program's next report
  // or pl_ctrl's next request overtook the end on hal_ctrl's queue): the open indication it held
  // goes to pl_ctrl now. True when the handled message was that end.
  bool late_opened_list_end();
  void log_unknown_msg_type() const;
  void log_unknown_w_msg_type() const;
};

#define HW_LINE_LOG(g, ...) hw_tag_log((g).ptDef->pcLogPrefix, __LINE__, __func__, __VA_ARGS__)

// Runs the controller's machine on the handled message; without its record (the start failed or has
// not run) there is no machine, and the message is logged and left.
void hw_line_exec(HW_LINE_MSG_TYPE &g);

// The states both controllers have alike.
void hw_line_state_idle(HW_LINE_MSG_TYPE &g);
void hw_line_state_opening(HW_LINE_MSG_TYPE &g);
void hw_line_state_reconnect(HW_LINE_MSG_TYPE &g);
void hw_line_state_closing(HW_LINE_MSG_TYPE &g);
void hw_line_state_closed(HW_LINE_MSG_TYPE &g);
// The events of the opened state that both handle alike; false for the others.
bool hw_line_opened_common(HW_LINE_MSG_TYPE &g);

// The selected access-profile record of hal_ctrl's configuration; a line opened while none is
// selected reads zeros.
const uint8_t *hw_line_access_profile();
