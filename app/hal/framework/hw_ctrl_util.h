// What the medium controllers with a state machine share beyond hw_common and hw_simple: their
// message context, the start and stop of their private record, and the sending of the handled
// message and of kept messages.
#pragma once

#include <cstdint>

#include "common_lib/adt_sm.h"
#include "hal/hw_ctrl.h"
#include "hal/framework/hw_simple.h"
#include "kerdosem/source/messages.h"

// The private record of a controller with a state machine, whose first field is the machine
// (ADT_SM_TYPE *). Start: a record left from an earlier start is logged ("hw specific mem pointer not
// NULL") and released; a new one of size bytes is allocated zeroed ("calloc()" when that fails) with
// the machine of the states, named with the record's IpcId, and the record's action lists are reset.
// Returns the record, or NULL (then *ppvHwSpecificMem stays NULL and the controller drops what it
// gets); the log lines carry the controller's prefix (hw_tag_log) and its start function's name.
// Stop (a controller's fpStop): the send queue to the program is closed and the record with its
// machine freed.
void *hw_ctrl_start_machine(const char *log_prefix, const char *function, HW_CTRL_TYPE *ptHwCtrl,
                            HW_CTRL_HW_ATTR_TYPE *ptHwAttr, void **ppvHwSpecificMem, size_t size,
                            const ADT_SM_STATE_DEF_TYPE *states, uint32_t nof_states);
void hw_ctrl_stop_machine(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr, void **ppvHwSpecificMem);

// What a controller's message evaluation keeps for its state handlers while one message is handled
// (the handlers take no arguments), and what they do with that message.
struct HW_CTRL_CONTEXT_TYPE {
  HW_CTRL_TYPE *ptHwCtrl;
  HW_CTRL_HW_ATTR_TYPE *ptHwAttr;
  void **ppvHwSpecificMem;
  uint16_t wMsgType;
  LX_MSG_TYPE **pptMsg;

  LX_MSG_TYPE *msg() const { return *pptMsg; }
  uint8_t *bytes() const { return msg_bytes(*pptMsg); }
  uint8_t event() const { return msg_bytes(*pptMsg)[15]; }
  // The private record's machine (its first field) to another state, without running it.
  void go(uint32_t state) const;
  // The whole handled message into a buffer.
  void keep(LX_MSG_TYPE *buffer) const;
  // The handled message goes on: to a queue, the controller's program, pl_ctrl.
  void pass_on(uint32_t dest) const;
  void to_program() const { pass_on(ptHwCtrl->eIpcId); }
  void to_pl_ctrl() const { pass_on(IPC_PL_CTRL); }
  // The record's action lists: start one (instance type given, or the handled message's byte 4), or
  // take the handled message as the answer to the running step.
  void run_list(uint32_t id, uint32_t type, const uint8_t *data = nullptr) const;
  void run_list(uint32_t id) const { run_list(id, (*pptMsg)->tCtrl.bMsgTypeId); }
  void step_list(uint32_t id, const uint8_t *data = nullptr) const;
  bool running(uint32_t id) const;
  bool answers(uint32_t id) const;
  // The answer 13 to the handled reconnect request.
  void reply_reconnect() const;
  // A line controller's MSG_CE_HW_COMMON while its line opens: the open list's end sends the kept
  // open request to the program, a reconnect request waits until the line is open, anything else
  // answers a step of the open list.
  void opening_hw_common(const LX_MSG_TYPE &open, LX_MSG_TYPE *reconnect, uint8_t *reconnect_pending) const;
  // ... while it closes: the close list's end sends the kept close request to the program, a
  // reconnect request is answered at once, anything else answers a step of the close list.
  void closing_hw_common(const LX_MSG_TYPE &close) const;
  // ... once closed: the closed list's end sends the kept closed indication to pl_ctrl and the machine
  // goes to `idle` (true then), a reconnect request is answered at once, anything else answers a step
  // of the closed list.
  bool closed_hw_common(const LX_MSG_TYPE &closed, uint32_t idle) const;
};

// Sends *msg to a queue named by a message word or a record; a number outside the module table is
// logged and the message left to the caller. *msg is NULL afterwards when it was sent.
void hw_ctrl_send(uint32_t dest, LX_MSG_TYPE **msg);

// A kept message buffer holds a message (a buffer never filled holds none and is never sent).
bool hw_ctrl_kept(const LX_MSG_TYPE &buffer);
// A copy of a kept message in a buffer of its own (NULL when nothing is kept).
LX_MSG_TYPE *hw_ctrl_copy_kept(const LX_MSG_TYPE &buffer);
// Sends a copy of a kept message to a queue.
void hw_ctrl_send_kept(const LX_MSG_TYPE &buffer, uint32_t dest);

// The answer to a reconnect request (event 13): list id and instance type of the request, to its
// sender.
void hw_ctrl_reply_reconnect(HW_CTRL_TYPE *ptHwCtrl, const LX_MSG_TYPE *request);
