// Fuzz target: the BGP module's handling of what bgpd and the daemons' control processes send it
// (MSG_CE_VL_COMMON 13 to 19) on a line where BGP is active. The input is a run of frames: an event
// byte (13 + its value mod 7), a length byte n and n bytes of the message from byte 16 on (a short
// frame makes a short message). Every route change the module hands to the routing module must
// carry address texts of its family and a prefix length the family allows; daemon reports that do
// not come from a control process of the module are dropped, so no input starts or signals anything.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "vl_ctrl/bgp/vl_bgp.h"

namespace {

// The line context, as vl_ctrl's loop keeps it.
VL_CTX_TYPE ctx;

constexpr uint8_t VL = 0;

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_VL_CTRL || msg_type(m) != MSG_CE_VL_COMMON || m->abBody[0] != CE_VL_EV_ROUTING) return;
  const uint8_t *b = msg_bytes(m);
  const bool v6 = b[139] == 10;
  if (!v6 && b[139] != 2) abort();
  char prefix[41] = {}, hop[41] = {};
  memcpy(prefix, &b[57], 40);
  memcpy(hop, &b[97], 40);
  uint8_t scratch[16];
  const int family = v6 ? AF_INET6 : AF_INET;
  if (inet_pton(family, prefix, scratch) != 1 || get_be16(&b[137]) > (v6 ? 128 : 32)) abort();
  if (b[16] == 1 && inet_pton(family, hop, scratch) != 1) abort();
}

void run(uint8_t event, const uint8_t *bytes, size_t n) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_VL_COMMON, static_cast<uint16_t>(1 + n));
  if (m == nullptr) abort();
  m->tCtrl.bVlId = VL;
  m->abBody[0] = event;
  memcpy(&m->abBody[1], bytes, n);
  ctx.ptRecMsg = m;
  vl_run_module(ctx, VL_SLOT_BGP);
  release_msg(&ctx.ptRecMsg);
  fuzz_drain(check);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("bgpd_bodies");
    fuzz_become(IPC_VL_CTRL, {IPC_TRACE_CTRL, IPC_SV_CTRL});
    vl_ctrl_init();
    return true;
  }();
  (void)ready;
  vl_select(ctx, VL);
  ctx.ptInst->a1bModuleUsed[VL_SLOT_BGP] = 1;
  vl_module_set_state(ctx, VL_SLOT_BGP, VL_MODULE_STATE_ACTIVATED);
  size_t at = 0;
  for (unsigned count = 0; count < FUZZ_MAX_MESSAGES && at + 2 <= size; ++count) {
    const uint8_t event = static_cast<uint8_t>(CE_VL_EV_ZEBRA_STARTED + data[at++] % 7);
    size_t n = data[at++];
    if (n > size - at) n = size - at;
    run(event, data + at, n);
    at += n;
  }
  // A peering reset empties the registry for the next input.
  vl_module_set_state(ctx, VL_SLOT_BGP, VL_MODULE_STATE_ACTIVATED);
  uint8_t reset[8] = {16};
  run(CE_VL_EV_BGP_STATUS, reset, sizeof reset);
  return 0;
}
