// What the xDSL and SHDSL line controllers share: the message being handled together with its
// controller (the state handlers take no arguments and read it), keeping whole messages in the
// controller's record and sending them on, the action lists run and stepped on the handled
// message, and the answer to a reconnect request.
#pragma once

#include <cstdint>
#include <cstring>

#include "hal/hw_ctrl.h"
#include "kerdosem/source/messages.h"

struct HW_LINE_MSG_TYPE {
  HW_CTRL_TYPE *ptHwCtrl = nullptr;
  HW_CTRL_HW_ATTR_TYPE *ptHwAttr = nullptr;
  void **ppvHwSpecificMem = nullptr;
  LX_MSG_TYPE *ptMsg = nullptr;  // NULL once it was sent on
  uint16_t wMsgType = 0;

  void set(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm, LX_MSG_TYPE *m);
  uint8_t *bytes() { return msg_bytes(ptMsg); }
  uint8_t event() const { return ptMsg->abBody[0]; }
  uint8_t instance_type() const { return ptMsg->tCtrl.bMsgTypeId; }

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
  // An action list started (no message) or stepped on the handled answer.
  void run_list(uint32_t list, uint32_t type) const;
  void step_list(uint32_t list) const;
  // The opened list (run when the program reported the line open) has ended. The program's next
  // report or pl_ctrl's next request can overtake that end on hal_ctrl's queue and move the
  // controller on; the end then arrives in the later state, where it is not that state's own list.
  bool opened_list_done() const;
  // Event 13 to the sender word of a reconnect request, with its list id and instance type.
  void answer_reconnect(const LX_MSG_TYPE *req) const;
};
