// Fuzz target: the VPN client module's reading of what its tunnel script (through msg2appl) and
// its control process send it on VL 23. The input is a state byte (the module ACTIVATED, STARTING
// or STOPPING, by its value mod 3) and then messages in the harnesses' frame form; those of type
// MSG_2_APPL and MSG_CE_VL_COMMON go to the module, the others are passed over. Every tunnel report
// to the menu must be a whole one: disconnected with nothing else, or connected with an address
// kind that agrees with the addresses it carries. No input starts or signals a program: the module
// has no control process here, so the program reports are dropped.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "vl_ctrl/vl_ctrl/vl_ctrl.h"
#include "vl_ctrl/vl_ctrl/vl_module_programs.h"

namespace {

// The line context, as vl_ctrl's loop keeps it.
VL_CTX_TYPE ctx;

constexpr uint8_t VL = 23;
constexpr uint32_t kStates[] = {VL_MODULE_STATE_ACTIVATED, VL_MODULE_STATE_STARTING, VL_MODULE_STATE_STOPPING};

bool zero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_COMMON_VL) return;
  if (msg_body_length(m) != VL_MC_COMMON_VL_BODY || m->abBody[0] != 2) abort();
  const uint8_t *r = &m->abBody[1];  // state, kind, IPv4, gateway IPv4, IPv6, gateway IPv6
  if (r[0] == 1) {
    if (!zero(&r[1], VL_VPN_RECORD_SIZE - 1)) abort();
    return;
  }
  if (r[0] != 0) abort();
  const bool v4 = !zero(&r[2], 4), v6 = !zero(&r[10], 16);
  switch (r[1]) {
    case 0: if (v6) abort(); break;
    case 1: if (v4) abort(); break;
    case 2: break;
    case 5: if (v4 || v6) abort(); break;
    default: abort();
  }
  if (!zero(&r[6], 4) && !zero(&r[26], 16)) abort();  // one gateway, of one family
}

void handle(LX_MSG_TYPE *m) {
  const uint16_t type = msg_type(m);
  if (type != MSG_2_APPL && type != MSG_CE_VL_COMMON) {
    release_msg(&m);
    return;
  }
  m->tCtrl.bVlId = VL;
  ctx.ptRecMsg = m;
  vl_run_module(ctx, VL_SLOT_VPN_CLIENT);
  release_msg(&ctx.ptRecMsg);
  fuzz_drain(check);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("vpn_reports");
    fuzz_become(IPC_VL_CTRL, {IPC_TRACE_CTRL, IPC_SV_CTRL});
    vl_ctrl_init();
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  vl_select(ctx, VL);
  ctx.ptInst->a1bModuleUsed[VL_SLOT_VPN_CLIENT] = 1;
  vl_module_set_state(ctx, VL_SLOT_VPN_CLIENT, kStates[data[0] % 3]);
  fuzz_each_message(data + 1, size - 1, handle);
  fuzz_drain(nullptr);
  return 0;
}
