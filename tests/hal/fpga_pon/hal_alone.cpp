#include "hal/fpga_pon/hal_alone.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "hal/hal_ctrl.h"
#include "hal/hal_parts.h"
#include "hal/hal_states.h"
#include "hal/hw_common.h"

namespace halalone {

namespace {

Setup g_setup;
HW_CTRL_TYPE g_callers[4];
bool g_callers_added = false;

constexpr uint8_t CLASS_BRIDGE = 8;

void copy_to_observer(const LX_MSG_TYPE *m) {
  auto *c = create_msg(msg_type(m), msg_body_length(m));
  memcpy(c, m, static_cast<size_t>(m->wLength.get()) + 4);
  if (__snd_msg(OBSERVER_ROW, &c, 1) < 0) release_msg(&c);
}

void caller_eval(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) { copy_to_observer(*msg); }

// The records of the callers, once the board's records and route table exist.
void add_callers() {
  g_callers_added = true;
  unsigned n = 0;
  for (const Caller &c : g_setup.callers) {
    if (n == std::size(g_callers)) break;
    HW_CTRL_TYPE *r = &g_callers[n++];
    snprintf(r->caName, sizeof r->caName, "tCaller%u", c.ipc);
    snprintf(r->tSpawn.a1cArgs[0], SPAWN_ARG_SIZE, "%s", r->caName);
    r->eIpcId = c.ipc;
    r->bInstTypeId = HW_INST_PL;
    r->bInstId = c.line;
    r->dwOptionPcb = HW_CTRL_OPTION_PCB_NONE;
    r->dwVirtualDev = HW_CTRL_VIRTUAL_DEV_NONE;
    r->tHwAttr.wVlanId = c.vlan;
    r->tFuncs.fpMsgEval = caller_eval;
    adt_ddllist_new(&r->ptObserverList);
    hw_common_hwctrl_route_add(r, hw_route_table());
  }
  fprintf(stderr, "HAL_ALONE: callers in place\n");
}

// The HAL bridge's side of a reconnect: its request to the controller, the controller's answer.
bool bridge_reconnect() {
  if (wMsgType != MSG_CE_HW_COMMON || ptMsg->tCtrl.bMsgTypeId != CLASS_BRIDGE) return false;
  const uint8_t *b = msg_bytes(ptMsg);
  if (b[HW_MSG_EVENT] == EVENT_CE_HW_RECONNECT) {
    HW_CTRL_TYPE *r = hw_get_hw_ctrl(get_be32(&b[HW_MSG_RECEIVER]));
    if (r != nullptr && r->tFuncs.fpMsgEval != nullptr) r->tFuncs.fpMsgEval(r, &r->tHwAttr, &r->pvHwSpecificMem, &ptMsg);
    return true;
  }
  if (b[HW_MSG_EVENT] == EVENT_CE_HW_RECONNECTED) copy_to_observer(ptMsg);
  return false;
}

}  // namespace

void prepare(const Setup &setup) { g_setup = setup; }

void hal_alone_main() {
  // hal_ctrl's own start, as hal_msg_eval makes it.
  hal_bridge_init();
  hal_new_state_machine();
  hw_init_dep_methods(ptHalHwDepMethods);
  hal_start_state();
  for (unsigned i = 0; i < HAL_NOF_ACCESS; ++i) {
    pa1tHalAccess[i].bAccess = HAL_ACCESS_NONE;
    pa1tHalAccess[i].wPlatform = HAL_PLATFORM_DEFAULT;
  }
  fprintf(stderr, "HAL_ALONE: ready\n");
  const auto own = static_cast<uint8_t>(OwnProcessId);
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(own, 0);
    if (m == nullptr) continue;
    const size_t used = static_cast<size_t>(m->wLength.get()) + 4;
    if (used < sizeof(LX_MSG_TYPE)) memset(msg_bytes(m) + used, 0, sizeof(LX_MSG_TYPE) - used);
    ptMsg = m;
    hal_set_msg_context();
    if (!bridge_reconnect()) hal_dispatch();
    release_msg(&ptMsg);
    if (!g_callers_added && hw_get_hw_ctrl(IPC_FPGA_K710) != nullptr) add_callers();
  }
}

}  // namespace halalone
