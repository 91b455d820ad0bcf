// The controller context: what a controller's message evaluation keeps for its handlers while one
// message is handled (the state handlers take no arguments), and what they do with that message:
// keep it, send it on, send a kept one in its place, move the machine, run and step the record's
// action lists, answer a reconnect request. One message is handled at a time in hal_ctrl's single
// thread, so a controller holds one context for the message in hand.
//
// Also here: the start and stop of a controller's private record whose first field is its machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/adt_sm.h"
#include "hal/hw_ctrl.h"
#include "hal/framework/hw_tag_log.h"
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

struct HW_CTRL_CONTEXT_TYPE {
  HW_CTRL_TYPE *ptHwCtrl = nullptr;
  HW_CTRL_HW_ATTR_TYPE *ptHwAttr = nullptr;
  void **ppvHwSpecificMem = nullptr;
  uint16_t wMsgType = 0;
  LX_MSG_TYPE **pptMsg = nullptr;  // the caller's pointer: NULL once the message was sent on

  void set(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm, LX_MSG_TYPE **m);
  LX_MSG_TYPE *msg() const { return *pptMsg; }
  uint8_t *bytes() const { return msg_bytes(*pptMsg); }
  uint8_t event() const { return msg_bytes(*pptMsg)[15]; }
  uint8_t instance_type() const { return (*pptMsg)->tCtrl.bMsgTypeId; }
  // The private record's machine (its first field) to another state, without running it.
  void go(uint32_t state) const;
  // The whole handled message into a buffer.
  void keep(LX_MSG_TYPE *buffer) const;
  // A kept message into the handled buffer (a new buffer when the handled one was sent on): all of
  // it as a copy, or restored (hw_common_restore_buffered_message: the larger length field stays).
  void put_back(const LX_MSG_TYPE &kept, bool restore) const;
  // The handled message goes on: to a queue, the controller's program, pl_ctrl.
  void pass_on(uint32_t dest) const;
  void to_program() const { pass_on(ptHwCtrl->eIpcId); }
  void to_pl_ctrl() const { pass_on(IPC_PL_CTRL); }
  // A kept message to a queue: restored into the handled buffer, or as a copy of its own (then the
  // handled message stays for hal_ctrl to release). A buffer never filled is not sent.
  void send_kept(const LX_MSG_TYPE &kept, uint32_t dest, bool restore) const;
  // The record's action lists: start one (instance type given, or the handled message's byte 4), or
  // take the handled message as the answer to the running step.
  void run_list(uint32_t id, uint32_t type, const uint8_t *data = nullptr) const;
  void run_list(uint32_t id) const { run_list(id, (*pptMsg)->tCtrl.bMsgTypeId); }
  void step_list(uint32_t id, const uint8_t *data = nullptr) const;
  bool running(uint32_t id) const;
  bool answers(uint32_t id) const;
  // The answer 13 to the handled reconnect request, or to a kept one.
  void reply_reconnect() const;
  void reply_reconnect(const LX_MSG_TYPE &request) const;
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
