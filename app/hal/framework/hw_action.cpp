// The action-list engine and the controller-to-controller message.
//
// A list is a sequence of steps {event E, controller I}: send E to I, wait for E + 1 from I, then the
// next step. The answer is recognised by the event and by the sender word of the message (bytes
// 16-19), never by the header, because relays forward answers on behalf of the controller that
// asked. When the last step is answered (or the list has none) the engine tells the record itself
// with EVENT_CE_HW_ACTIONS_DONE through the queue, so the controller moves on in queue order.
#include <signal.h>

#include <cstring>

#include "hal/framework/hw_common.h"

namespace {

// Address bytes 6-12 of every MSG_CE_HW_COMMON before the owner's number is put in.
constexpr uint8_t ADDRESS_PRESET[7] = {38, 10, 110, 51, 51, 38, 255};

bool has_steps(HW_ACTION_KIND_TYPE *k) {
  return k->ptStepList != nullptr && adt_ddllist_length(&k->ptStepList) > 0;
}

const HW_ACTION_STEP_TYPE *current_step(HW_ACTION_KIND_TYPE *k) {
  return static_cast<const HW_ACTION_STEP_TYPE *>(adt_ddllist_value(&k->ptStepList));
}

void send_step(HW_CTRL_TYPE *r, HW_ACTION_KIND_TYPE *k, uint32_t type, uint32_t list, const uint8_t *data) {
  const HW_ACTION_STEP_TYPE *s = current_step(k);
  hw_common_send_msg_ce_hw_common(r, s->eEvent, list, s->eIpcId, type, data);
}

void finish(HW_CTRL_TYPE *r, HW_ACTION_KIND_TYPE *k, uint32_t type, uint32_t list) {
  k->eState = HW_ACTION_STATE_DONE;
  hw_common_send_msg_ce_hw_common(r, EVENT_CE_HW_ACTIONS_DONE, list, r->eIpcId, type, nullptr);
}

}  // namespace

HW_ACTION_KIND_TYPE *hw_common_get_action_kind(HW_CTRL_HW_ATTR_TYPE *a, uint32_t eActionId) {
  if (eActionId >= HW_ACTION_NOF_LISTS) {
    HW_COMMON_LOG("unknown eActionId<%d>, unable to find corresponding action struct", static_cast<int>(eActionId));
    return nullptr;
  }
  return &a->a1tActionKind[eActionId];
}

void hw_common_init_action_lists(HW_CTRL_HW_ATTR_TYPE *a) {
  for (HW_ACTION_KIND_TYPE &k : a->a1tActionKind) k.eState = HW_ACTION_STATE_IDLE;
}

void _hw_common_action_add(uint32_t eActionId, uint32_t eIpcId, uint32_t eEvent, HW_CTRL_HW_ATTR_TYPE *a) {
  HW_ACTION_KIND_TYPE *k = hw_common_get_action_kind(a, eActionId);
  if (k == nullptr) return;
  k->eActionId = eActionId;
  if (k->ptStepList == nullptr) adt_ddllist_new(&k->ptStepList);
  const HW_ACTION_STEP_TYPE s{eEvent, eIpcId};
  adt_ddllist_push(&k->ptStepList, &s, sizeof s);
}

bool hw_common_check_action(HW_CTRL_HW_ATTR_TYPE *a, uint32_t eActionId, const LX_MSG_TYPE *msg) {
  HW_ACTION_KIND_TYPE *k = hw_common_get_action_kind(a, eActionId);
  if (k == nullptr || msg == nullptr || !has_steps(k)) return false;
  const HW_ACTION_STEP_TYPE *s = current_step(k);
  const uint8_t *b = msg_bytes(msg);
  return b[HW_MSG_EVENT] == s->eEvent + 1 && get_be32(&b[HW_MSG_SENDER]) == s->eIpcId;
}

bool hw_common_action_reconnect_available(HW_CTRL_HW_ATTR_TYPE *a) {
  return has_steps(&a->a1tActionKind[HW_ACTION_RECONNECT]);
}

void hw_common_process_actions(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, uint32_t type, uint32_t list,
                               const LX_MSG_TYPE *msg, const uint8_t *data) {
  HW_ACTION_KIND_TYPE *k = hw_common_get_action_kind(a, list);
  if (k == nullptr) return;
  if (!has_steps(k)) {
    finish(r, k, type, list);
    return;
  }
  switch (k->eState) {
    case HW_ACTION_STATE_IDLE:
    case HW_ACTION_STATE_DONE:
      adt_ddllist_first(&k->ptStepList);
      send_step(r, k, type, list, data);
      k->eState = HW_ACTION_STATE_RUNNING;
      return;
    case HW_ACTION_STATE_RUNNING: {
      if (!hw_common_check_action(a, list, msg)) {
        const HW_ACTION_STEP_TYPE *s = current_step(k);
        const uint8_t *b = msg != nullptr ? msg_bytes(msg) : nullptr;
        HW_COMMON_LOG("HW_CTRL_TYPE<%s>", r->caName);
        HW_COMMON_LOG("\t exp. action eIpcId<%d> eEvent<%d>", static_cast<int>(s->eIpcId), static_cast<int>(s->eEvent));
        HW_COMMON_LOG("\t but received unexp. action from eIpcId<%d> eEvent<%d>",
                      b != nullptr ? static_cast<int>(get_be32(&b[HW_MSG_SENDER])) : -1,
                      b != nullptr ? b[HW_MSG_EVENT] : -1);
        return;
      }
      if (adt_ddllist_next(&k->ptStepList) == ADT_DDLLIST_OK) {
        send_step(r, k, type, list, data);
        return;
      }
      finish(r, k, type, list);
      return;
    }
    default:
      HW_COMMON_LOG("HW_CTRL_TYPE<%s> unknown ptActionKind->eState<%d>", r->caName, static_cast<int>(k->eState));
      return;
  }
}

int32_t hw_common_send_msg_ce_hw_common(HW_CTRL_TYPE *r, uint32_t eEvent, uint32_t eActionId, uint32_t eReceiver,
                                        uint32_t eInstTypeId, const uint8_t *data) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_HW_COMMON, CE_HW_COMMON_BODY);
  if (m == nullptr) return 0;
  uint8_t *b = msg_bytes(m);
  m->tCtrl.bMsgTypeId = static_cast<uint8_t>(eInstTypeId);
  m->tCtrl.bInstId = 255;
  memcpy(&b[6], ADDRESS_PRESET, sizeof ADDRESS_PRESET);
  switch (r->bInstTypeId) {
    case HW_INST_PL: m->tCtrl.ePhysicLineId = r->bInstId; break;
    case HW_INST_TEST: m->tCtrl.bTestId = r->bInstId; break;
    case HW_INST_MODUL: m->tCtrl.bModule = r->bInstId; break;
    case HW_INST_STARTUP: break;
    default: HW_COMMON_LOG("ignore unexpected bInstTypeId < %d >", r->bInstTypeId); break;
  }
  b[HW_MSG_EVENT] = static_cast<uint8_t>(eEvent);
  put_be32(&b[HW_MSG_SENDER], r->eIpcId);
  put_be32(&b[HW_MSG_RECEIVER], eReceiver);
  b[HW_MSG_OPTION_PCB] = static_cast<uint8_t>(r->dwOptionPcb);
  b[HW_MSG_VIRTUAL_DEV] = static_cast<uint8_t>(r->dwVirtualDev);
  b[HW_MSG_LIST_ID] = static_cast<uint8_t>(eActionId);
  if (data != nullptr) memcpy(&b[HW_MSG_DATA], data, CE_HW_COMMON_DATA_SIZE);
  const int32_t sent = __snd_msg(IPC_HAL_CTRL, &m, 1);
  release_msg(&m);
  return sent;
}

void hw_common_forward_indication_to_action_required_process(LX_MSG_TYPE **msg) {
  if (msg == nullptr || *msg == nullptr) return;
  uint8_t *b = msg_bytes(*msg);
  const uint32_t sender = get_be32(&b[HW_MSG_SENDER]);
  put_be32(&b[HW_MSG_SENDER], get_be32(&b[HW_MSG_RECEIVER]));
  put_be32(&b[HW_MSG_RECEIVER], sender);
  // A forwarded buffer keeps the receiver byte it arrived with; hal_ctrl is the queue either way.
  __snd_msg(IPC_HAL_CTRL, msg, 1);
  release_msg(msg);
}

void hw_common_hwctrl_method_default_term(HW_CTRL_TYPE *r) {
  // Only the worker its control process reported (pid 0 would signal hal_ctrl's whole process
  // group, that is the application).
  program_signal(&r->tRun, SIGTERM);
}
