// Fuzz target: test_ctrl's dispatch fed a run of messages as its queue would deliver them (the
// menu's requests through main_ctrl, peer programs' requests, the answers of sv_ctrl and hal_ctrl,
// expiries, configuration acknowledgements), with everything it sends read back from the queues of
// the rows it talks to.
//
// Input: one byte that chooses the access profile (Ethernet with an FTP upload server profile of
// N parallel uploads, the hardware basis, none) and the instances' IP-version setting, then frames of
// a big-endian u16 size and that many message bytes (tests/fuzz/fuzz_support.h). test_ctrl must
// survive every run; every message it sends carries a length the queue reader takes, every
// indication names an instance 0..10, and no more than 25 connections run at once.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_types.h"

namespace {

// The context test_ctrl's process main keeps across messages.
TEST_CTX_TYPE tCtx;

constexpr uint8_t PROFILE = 2;
constexpr unsigned MAX_MESSAGES = 48;

void configure(uint8_t choice) {
  ALL_CONF_TYPE &c = test_process_conf();
  memset(&c, 0, sizeof c);
  const uint8_t kind = choice % 3;
  if (kind != 2) {
    ACCESS_PROFILE_TYPE &ap = c.a1tAccessProfile[PROFILE];
    ap.bAccess = kind == 0 ? 3 : TEST_ACCESS_HW_BASIS;
    c.bAccessProfileI = PROFILE;
    c.ptSelectedAccessProfile.set(&ap);
    reinterpret_cast<uint8_t *>(&c.a1tIpProfile[0])[360] = 1;
    c.a1tServerProfile[1][301] = static_cast<uint8_t>(choice >> 4);
  }
  c.tIpVersionTest[0] = (choice >> 2) & 3;
  update_access_mode_flags(&c);
}

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row == IPC_TRACE_CTRL && msg_type(m) == MSG_MC_IND && m->tCtrl.bMsgTypeId == TEST_ID &&
      m->tCtrl.bInstId >= TEST_NOF_INSTANCES) {
    abort();
  }
}

void handle(LX_MSG_TYPE *m) {
  test_ctx_take(tCtx, m);
  test_handle_message(tCtx);
  if (tCtx.ptMsg != nullptr) release_msg(&tCtx.ptMsg);
  unsigned connections = 0;
  for (uint8_t i = 0; i < TEST_PEER_INSTANCE; ++i) {
    const TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[i];
    if (test_state(&inst) != TEST_STATE_IDLE) connections += inst.bConnections;
  }
  if (connections > TEST_MAX_CONNECTIONS) abort();
  fuzz_drain(check);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("test_messages");
    fuzz_become(IPC_TEST_CTRL, {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_EXT_VOIP});
    // The test types' programs are not started (no fork per input): the runs' reports come from the
    // input.
    program_set_starter(program_starter_forking_nothing);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  test_ctrl_init();
  configure(data[0]);
  fuzz_each_message(data + 1, size - 1, handle, MAX_MESSAGES);
  return 0;
}
