// Fuzz target: pl_message_evaluation fed a run of messages, as pl_ctrl's queue would deliver them,
// with every message it sends read back from its neighbours' queues.
//
// Input: one byte that chooses the selected access profile (Ethernet, hardware basis, none, the
// xDSL kinds), then frames of a big-endian u16 size
// and that many message bytes (from message byte 0; a size outside 15..2107 is taken to the nearest
// bound, the length field is set from it as the queue reader checks it), at most MAX_MESSAGES of
// them: the rest of the input is not read. pl_ctrl must survive every run, and every report it makes
// to if_ctrl names a virtual line that exists.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "fuzz/fuzz_support.h"
#include "phys/source/pl_common.h"
#include "phys/source/pl_ctrl.h"
#include "phys/source/pl_inst.h"

namespace {

struct Access {
  uint8_t access, mode, line;
  uint8_t entry0, bonding;  // xDSL: the first mode entry {line mode, switch}, the bonding switch
};
// Ethernet router on eth0, Ethernet bridge on eth2, the hardware basis, none selected; VDSL, bonded
// VDSL, ADSL, SHDSL, copper tests.
constexpr Access ACCESSES[] = {{3, 2, 2, 0, 0},  {3, 1, 4, 0, 0}, {19, 0, 2, 0, 0}, {0, 0, 38, 0, 0},
                               {1, 2, 0, 0, 0},  {1, 2, 0, 0, 1}, {0, 2, 0, 1, 0},  {2, 2, 1, 0, 0},
                               {8, 2, 0, 0, 0}};
constexpr uint8_t PROFILE = 3;
// Far more than any sequence of the machines takes (a line brought up by two users and closed is
// eight). Mutated runs of full-size messages cut into thousands of header-only ones, each costing
// as much as a real one, which would make runs that long the bulk of the inputs.
constexpr unsigned MAX_MESSAGES = 32;

void select_access(uint8_t choice) {
  memset(ptAllConf, 0, sizeof *ptAllConf);
  const Access &a = ACCESSES[choice % (sizeof ACCESSES / sizeof ACCESSES[0])];
  if (a.line != 38) {
    ACCESS_PROFILE_TYPE &ap = ptAllConf->a1tAccessProfile[PROFILE];
    ap.bAccess = a.access;
    ap.tSettings.bMode = a.mode;
    ap.bPlType = a.line;
    ap.tSettings.bSubKind = a.entry0;
    ap.tSettings.bShdslTransport = 1;  // the first entry counts
    ap.tSettings.bAccessOption9 = a.bonding;
    ptAllConf->bAccessProfileI = PROFILE;
    ptAllConf->ptSelectedAccessProfile.set(&ap);
  }
  update_access_mode_flags(ptAllConf);
}

void check_report(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_IF_CTRL) return;
  if (msg_body_length(m) < 1 || m->tCtrl.bInstNr >= NOF_VIRTUAL_LINES || m->tCtrl.ePhysicLineId >= MAX_PL_TYPE) abort();
}

// The line context of the loop, kept from one message to the next as the loop keeps it.
PL_CTX_TYPE g_ctx;

void handle(LX_MSG_TYPE *m) {
  // The report of an expired timer waits 100 ms before it goes to the menu: the unit tests cover
  // it, the fuzz run takes the expiries that report nothing.
  if (msg_type(m) == MSG_EXPIRY && msg_bytes(m)[LX_MSG_HEADER_SIZE] != 0) msg_bytes(m)[LX_MSG_HEADER_SIZE] = 0;
  g_ctx.ptPlMsg = m;
  pl_message_evaluation(g_ctx);
  release_msg(&g_ctx.ptPlMsg);
  fuzz_drain(check_report);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("pl_dispatch");
    fuzz_become(IPC_PL_CTRL, {IPC_TIMER, IPC_IF_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL});
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  select_access(data[0]);
  fuzz_each_message(data + 1, size - 1, handle, MAX_MESSAGES);
  pl_inst_free_all();
  g_ctx = PL_CTX_TYPE{};
  return 0;
}
