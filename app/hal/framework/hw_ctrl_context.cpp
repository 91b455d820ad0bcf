/*
 * Implements the controller context declared in the header and the helpers behind it. A controller
 * with a state machine calls hw_ctrl_start_machine, which builds the machine inside the first
 * field of a zeroed private record, and later calls hw_ctrl_stop_machine. For each message, set
 * stores the controller, its attributes, the record slot and the caller's message pointer, and
 * every other method works through these, so set must run first. The handled message is sent with
 * hw_ctrl_send, which clears the caller's pointer. Kept messages are rebuilt with
 * hw_common_restore_buffered_message.
 */
#include "hal/framework/hw_ctrl_context.h"

#include <cstdlib>
#include <cstring>

#include "hal/framework/hw_common.h"

namespace {

// The record's first field is the machine, so the record pointer itself is the ADT_SM_TYPE ** that
// adt_sm_free takes. The machine is freed before the record that holds it, and the slot is cleared
// so that a second call does nothing.
void free_machine(void **pp) {
  if (*pp == nullptr) return;
  adt_sm_free(static_cast<ADT_SM_TYPE **>(*pp));
  free(*pp);
  *pp = nullptr;
}

}  // namespace

void *hw_ctrl_start_machine(const char *log_prefix, const char *function, HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pp, size_t size,
                            const ADT_SM_STATE_DEF_TYPE *states, uint32_t n) {
  if (*pp != nullptr) {
    hw_tag_log(log_prefix, __LINE__, function, "hw specific mem pointer not NULL");
    free_machine(pp);
  }
  void *mem = calloc(1, size);
  if (mem == nullptr) {
    // Without its record the controller has no machine: every later message is logged and dropped.
    hw_tag_log(log_prefix, __LINE__, function, "calloc()");
    return nullptr;
  }
  // mem is zeroed, so the machine field is NULL until adt_sm_new_with_states fills it through the
  // same first-field cast.
  if (adt_sm_new_with_states(static_cast<ADT_SM_TYPE **>(mem), states, n, r->eIpcId) != ADT_SM_OK) {
    hw_tag_log(log_prefix, __LINE__, function, "no state machine");
    // Only the new record is freed here. *pp is still NULL, either because it was released above
    // or because it never held a record.
    free(mem);
    return nullptr;
  }
  *pp = mem;
  // The action lists are reset only after a start that worked.
  hw_common_init_action_lists(a);
  return mem;
}

void hw_ctrl_stop_machine(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **pp) {
  // The program's send queue is closed before the record is freed. Its IpcId is cut down to one
  // byte for the call.
  close_snd_msg_queue(static_cast<uint8_t>(r->eIpcId));
  free_machine(pp);
}

void hw_ctrl_send(uint32_t dest, LX_MSG_TYPE **msg) {
  // A dest at or past NOF_IPC_IDS names no queue. The message stays with the caller, and *msg is
  // left unchanged.
  if (dest >= NOF_IPC_IDS) {
    HW_COMMON_LOG("no queue <%u> for wMsgType<%d> event <%d>", dest, msg_type(*msg), (*msg)->abBody[0]);
    return;
  }
  // Once past the check, the caller never holds the message again: a failed send releases it here,
  // and the pointer is cleared in both cases.
  if (__snd_msg(static_cast<uint8_t>(dest), msg, 1) < 0) release_msg(msg);
  *msg = nullptr;
}

// Only the lower bound is checked here.
bool hw_ctrl_kept(const LX_MSG_TYPE &buffer) { return buffer.wLength.get() >= LX_MSG_MIN_LENGTH; }

LX_MSG_TYPE *hw_ctrl_copy_kept(const LX_MSG_TYPE &buffer) {
  if (!hw_ctrl_kept(buffer)) return nullptr;
  LX_MSG_TYPE *m = nullptr;
  // m starts NULL, so the restore allocates a whole new buffer and copies length + 4 bytes into
  // it. m stays NULL when the length is above LX_MSG_MAX_LENGTH.
  hw_common_restore_buffered_message(&buffer, &m);
  return m;
}

void hw_ctrl_send_kept(const LX_MSG_TYPE &buffer, uint32_t dest) {
  LX_MSG_TYPE *m = hw_ctrl_copy_kept(buffer);
  if (m == nullptr) {
    HW_COMMON_LOG("nothing kept to send to <%u>", dest);
    return;
  }
  hw_ctrl_send(dest, &m);
  // hw_ctrl_send clears m once the destination passes its check. When the destination is refused,
  // the copy is still held here, and this call takes it.
  release_msg(&m);
}

void hw_ctrl_reply_reconnect(HW_CTRL_TYPE *r, const LX_MSG_TYPE *request) {
  const uint8_t *b = msg_bytes(request);
  // The list id and sender word come from the request's own bytes, so a kept request is answered
  // to the requester it came from.
  hw_common_send_msg_ce_hw_common(r, EVENT_CE_HW_RECONNECTED, b[HW_MSG_LIST_ID], get_be32(&b[HW_MSG_SENDER]),
                                  request->tCtrl.bMsgTypeId, nullptr);
}

void HW_CTRL_CONTEXT_TYPE::set(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pm, LX_MSG_TYPE **m) {
  ptHwCtrl = r;
  ptHwAttr = a;
  ppvHwSpecificMem = pm;
  pptMsg = m;
  // wMsgType is read once, here. Handlers switch on it even after the message was sent on and *m
  // became NULL.
  wMsgType = msg_type(*m);
}

void HW_CTRL_CONTEXT_TYPE::go(uint32_t state) const {
  adt_sm_set_state_id(static_cast<ADT_SM_TYPE **>(*ppvHwSpecificMem), state);
}

// sizeof *buffer copies the whole buffer, not only its used length.
void HW_CTRL_CONTEXT_TYPE::keep(LX_MSG_TYPE *buffer) const { memcpy(buffer, *pptMsg, sizeof *buffer); }

void HW_CTRL_CONTEXT_TYPE::put_back(const LX_MSG_TYPE &kept, bool restore) const {
  if (restore) return hw_common_restore_buffered_message(&kept, pptMsg);
  // In copy mode, a handled buffer that was already sent on is replaced by a new one of the kept
  // type. If create_msg fails, nothing is copied.
  if (*pptMsg == nullptr) *pptMsg = create_msg(msg_type(&kept), 0);
  if (*pptMsg != nullptr) memcpy(*pptMsg, &kept, sizeof kept);
}

void HW_CTRL_CONTEXT_TYPE::pass_on(uint32_t dest) const { hw_ctrl_send(dest, pptMsg); }

void HW_CTRL_CONTEXT_TYPE::send_kept(const LX_MSG_TYPE &kept, uint32_t dest, bool restore) const {
  if (!restore) return hw_ctrl_send_kept(kept, dest);
  // The check comes before put_back. If the buffer were never filled, the restore would refuse it,
  // and pass_on would then send the handled message in its place.
  if (!hw_ctrl_kept(kept)) {
    HW_COMMON_LOG("nothing kept to send to <%u>", dest);
    return;
  }
  put_back(kept, true);
  pass_on(dest);
}

void HW_CTRL_CONTEXT_TYPE::run_list(uint32_t id, uint32_t type, const uint8_t *data) const {
  // Starting a list passes no message, so the list goes by the instance type given here.
  hw_common_process_actions(ptHwCtrl, ptHwAttr, type, id, nullptr, data);
}

void HW_CTRL_CONTEXT_TYPE::step_list(uint32_t id, const uint8_t *data) const {
  hw_common_process_actions(ptHwCtrl, ptHwAttr, (*pptMsg)->tCtrl.bMsgTypeId, id, *pptMsg, data);
}

// A list id with no kind counts as not running.
bool HW_CTRL_CONTEXT_TYPE::running(uint32_t id) const {
  const HW_ACTION_KIND_TYPE *k = hw_common_get_action_kind(ptHwAttr, id);
  return k != nullptr && k->eState == HW_ACTION_STATE_RUNNING;
}

bool HW_CTRL_CONTEXT_TYPE::answers(uint32_t id) const { return hw_common_check_action(ptHwAttr, id, *pptMsg); }

void HW_CTRL_CONTEXT_TYPE::reply_reconnect() const { hw_ctrl_reply_reconnect(ptHwCtrl, *pptMsg); }

void HW_CTRL_CONTEXT_TYPE::reply_reconnect(const LX_MSG_TYPE &request) const {
  // A kept buffer that was never filled holds no request, so no one is answered.
  if (hw_ctrl_kept(request)) hw_ctrl_reply_reconnect(ptHwCtrl, &request);
}
