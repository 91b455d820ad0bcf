/*
 * Runs hal_ctrl's own start and dispatch loop as the process's main. Each received message goes
 * through the shared context, and a bridge-class reconnect answer is copied to the observer row
 * before hal_dispatch takes it. Once the FPGA controller's record exists, the setup's callers (at
 * most four) enter the route table, and each one copies what it receives to the observer row.
 * prepare must run before hal_alone_main, because add_callers reads the stored setup.
 */
#include "hal/fpga_pon/hal_alone.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "hal/process/hal_ctrl.h"
#include "hal/framework/hw_common.h"

namespace halalone {

namespace {

Setup g_setup;
HW_CTRL_TYPE g_callers[4];
bool g_callers_added = false;

void copy_to_observer(const LX_MSG_TYPE *m) {
  auto *c = create_msg(msg_type(m), msg_body_length(m));
  // The copy covers the four header bytes plus wLength, the message as received; for example,
  // wLength 20 copies 24 bytes.
  memcpy(c, m, static_cast<size_t>(m->wLength.get()) + 4);
  // Only a failed send leaves the copy here to be released.
  if (__snd_msg(OBSERVER_ROW, &c, 1) < 0) release_msg(&c);
}

void caller_eval(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) { copy_to_observer(*msg); }

// The records of the callers, once the board's records and route table exist.
void add_callers() {
  // This is set first, so the main loop never enters the callers twice, even when the setup has
  // none.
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

// A controller's answer to the HAL bridge's reconnect, seen before hal_ctrl's bridge takes it.
void observe_reconnected(const HAL_CTX_TYPE &ctx) {
  if (ctx.wMsgType != MSG_CE_HW_COMMON || ctx.ptMsg->tCtrl.bMsgTypeId != HAL_CLASS_BRIDGE) return;
  if (msg_bytes(ctx.ptMsg)[HW_MSG_EVENT] == EVENT_CE_HW_RECONNECTED) copy_to_observer(ctx.ptMsg);
}

}  // namespace

void prepare(const Setup &setup) { g_setup = setup; }

void hal_alone_main() {
  hal_process_start();
  fprintf(stderr, "HAL_ALONE: ready\n");
  const auto own = static_cast<uint8_t>(OwnProcessId);
  HAL_CTX_TYPE ctx;
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(own, 0);
    if (m == nullptr) continue;
    const size_t used = static_cast<size_t>(m->wLength.get()) + 4;
    // Zeroes the rest of the buffer past the used length, so fields beyond a short message read as
    // zero while it is dispatched.
    if (used < sizeof(LX_MSG_TYPE)) memset(msg_bytes(m) + used, 0, sizeof(LX_MSG_TYPE) - used);
    ctx.ptMsg = m;
    hal_set_msg_context(ctx);
    observe_reconnected(ctx);
    hal_dispatch(ctx);
    release_msg(&ctx.ptMsg);
    // Checked after every message, because the FPGA controller's record only appears once the
    // configuration has built the board.
    if (!g_callers_added && hw_get_hw_ctrl(IPC_FPGA_K710) != nullptr) add_callers();
  }
}

}  // namespace halalone
