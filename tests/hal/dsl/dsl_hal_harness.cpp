// hal_ctrl's own code (start-up, configuration, routing, board table, action engine, the DSL
// controllers and the bridge) with a stand-in for the HAL instances, which come with another part of
// hal_ctrl. The stand-in does for a physical line what an instance does once the module is powered:
// on MSG_CC_COMMON event 7 it starts the line's controllers in list order (fpStart, then the
// program with "--pltypeid" and "--procid"), answers event 8 with the line's own controller and base
// interface once every program reported ready, and from then on hands the line's requests,
// indications and interface messages to that controller. Controllers of parts not in this build yet
// (switch, FPGA, intern relay) are stood in for as their Parts describe the relay: a request goes to
// the controller's program and the program's answer back to the asking controller; a record without
// a program answers at once.
#include <cstring>
#include <string>
#include <vector>

#include "common_lib/outside_program.h"
#include "hal/dsl/dsl_support.h"
#include "hal/hal_ctrl.h"
#include "hal/hal_parts.h"
#include "hal/hal_states.h"
#include "hal/hw_common.h"

namespace dsltest {

namespace {

struct Line {
  bool activating = false;
  bool active = false;
  HW_CTRL_DEP_TYPE dep{};
};
Line g_lines[HAL_NOF_ACCESS];

bool has_program(const HW_CTRL_TYPE *r) { return r->tSpawn.fpFunc == nullptr && r->tSpawn.a1cArgs[0][0] != '\0'; }

HW_CTRL_TYPE *own_controller(const Line &l) {
  return l.dep.bNofHw > 0 ? l.dep.a1tHwList[l.dep.bNofHw - 1].ptHwCtrl : nullptr;
}

void relay_controller(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  if (msg_type(*msg) != MSG_CE_HW_COMMON) return;
  if ((*msg)->tCtrl.eSender == r->eIpcId) {
    hw_common_forward_indication_to_action_required_process(msg);
  } else if (has_program(r)) {
    __snd_msg(static_cast<uint8_t>(r->eIpcId), msg, 1);
  } else {
    const uint8_t *b = msg_bytes(*msg);
    hw_common_send_msg_ce_hw_common(r, b[HW_MSG_EVENT] + 1, b[HW_MSG_LIST_ID], get_be32(&b[HW_MSG_SENDER]),
                                    (*msg)->tCtrl.bMsgTypeId, &b[HW_MSG_DATA]);
  }
}

void start_controller(HW_CTRL_TYPE *r, uint8_t line) {
  r->bInstTypeId = HW_INST_PL;
  r->bInstId = line;
  if (r->tFuncs.fpMsgEval == nullptr) r->tFuncs.fpMsgEval = relay_controller;
  if (r->tFuncs.fpStart != nullptr) r->tFuncs.fpStart(r, &r->tHwAttr, &r->pvHwSpecificMem);
  if (!has_program(r)) {
    r->eHwCtrlState = HW_CTRL_STATE_CTRL_STARTED;
    return;
  }
  std::vector<std::string> args;
  for (const auto &slot : r->tSpawn.a1cArgs) {
    if (slot[0] != '\0') args.emplace_back(slot);
  }
  args.push_back("--pltypeid=" + std::to_string(line));
  args.push_back("--procid=" + std::to_string(r->eIpcId));
  std::vector<const char *> argv;
  for (const auto &a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  r->dwWorkerPid = static_cast<uint32_t>(outside_program_start(argv.data()));
  r->eHwCtrlState = HW_CTRL_STATE_CTRL_START;
}

void report_activated(uint8_t line) {
  constexpr unsigned FROM = 16;  // body of hw_common_send_cc_ind starts at message byte 16
  uint8_t body[CC_COMMON_BODY - 1] = {};
  HW_CTRL_TYPE *r = own_controller(g_lines[line]);
  body[1968 - FROM] = line;
  body[1969 - FROM] = line;
  put_be32(&body[1970 - FROM], r->eIpcId);
  hw_common_hwctrl_get_base_interface_name(r, &r->tHwAttr, reinterpret_cast<char *>(&body[1974 - FROM]));
  hw_common_send_cc_ind(8, IPC_PL_CTRL, HW_INST_PL, line, body);
}

void complete_activations() {
  for (uint8_t line = 0; line < HAL_NOF_ACCESS; ++line) {
    Line &l = g_lines[line];
    if (!l.activating) continue;
    bool all = true;
    for (uint8_t i = 0; i < l.dep.bNofHw; ++i)
      all = all && l.dep.a1tHwList[i].ptHwCtrl->eHwCtrlState == HW_CTRL_STATE_CTRL_STARTED;
    if (!all) continue;
    l.activating = false;
    l.active = true;
    report_activated(line);
  }
}

void activate(uint8_t line) {
  Line &l = g_lines[line];
  l.dep = HW_CTRL_DEP_TYPE{};
  ptHalHwDepMethods->fpGetDepPl(line, &l.dep);
  for (uint8_t i = 0; i < l.dep.bNofHw; ++i) {
    HW_CTRL_TYPE *r = l.dep.a1tHwList[i].ptHwCtrl;
    if (r->eHwCtrlState == HW_CTRL_STATE_IDLE) start_controller(r, line);
  }
  l.activating = true;
  complete_activations();
}

// True when the stand-in took the message.
bool instance_standin() {
  if (hal_state() != HAL_STATE_READY) return false;
  const uint8_t *b = msg_bytes(ptMsg);
  const uint8_t line = ptMsg->tCtrl.ePhysicLineId;
  switch (wMsgType) {
    case MSG_CC_COMMON:
      if (eInstTypeId != HAL_CLASS_PL || b[15] != 7 || line >= HAL_NOF_ACCESS) return false;
      activate(line);
      return true;
    case MSG_CE_HAL_COMMON: {
      constexpr uint8_t PROGRAM_READY = 2;
      HW_CTRL_TYPE *r = hw_get_hw_ctrl(get_be32(&b[HW_MSG_SENDER]));
      if (b[15] != PROGRAM_READY || r == nullptr || r->eHwCtrlState != HW_CTRL_STATE_CTRL_START) return false;
      r->eProcState = 2;
      r->eHwCtrlState = HW_CTRL_STATE_CTRL_STARTED;
      complete_activations();
      return true;
    }
    case MSG_CE_PL_XDSL_REQ:
    case MSG_CE_PL_XDSL_IND:
    case MSG_CC_IF_COMMON:
    case MSG_CE_IF_REQ: {
      if (line >= HAL_NOF_ACCESS || !g_lines[line].active) return false;
      HW_CTRL_TYPE *r = own_controller(g_lines[line]);
      r->tFuncs.fpMsgEval(r, &r->tHwAttr, &r->pvHwSpecificMem, &ptMsg);
      return true;
    }
    default: return false;
  }
}

}  // namespace

void hal_with_line_instances() {
  hal_bridge_init();
  hal_new_state_machine();
  hw_init_dep_methods(ptHalHwDepMethods);
  hal_start_state();
  for (unsigned i = 0; i < HAL_NOF_ACCESS; ++i) {
    pa1tHalAccess[i].bAccess = HAL_ACCESS_NONE;
    pa1tHalAccess[i].wPlatform = HAL_PLATFORM_DEFAULT;
  }
  const auto own = static_cast<uint8_t>(OwnProcessId);
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(own, 0);
    if (m == nullptr) continue;
    const size_t used = static_cast<size_t>(m->wLength.get()) + 4;
    if (used < sizeof(LX_MSG_TYPE)) memset(msg_bytes(m) + used, 0, sizeof(LX_MSG_TYPE) - used);
    ptMsg = m;
    hal_set_msg_context();
    if (!instance_standin()) hal_dispatch();
    release_msg(&ptMsg);
  }
}

}  // namespace dsltest
