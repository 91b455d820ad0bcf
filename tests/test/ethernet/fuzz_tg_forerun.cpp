// Fuzz target: the traffic-generator forerun module fed any messages of the Ethernet traffic process
// (configuration, stop and traffic indications of any length and content), stop requests and expiries.
//
// Input: a u8 stream count, a u8 start byte, then frames of a big-endian u16 size and that many
// message bytes (tests/fuzz/fuzz_support.h), each handed to the module. The module must survive
// every run, send only its three reports, and write its job record within its 891 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "test/core/source/test_ctrl.h"
#include "test/ethernet/source/tg_forerun.h"

namespace {

constexpr uint8_t TRAFFIC = IPC_ETH_INT_0;

struct GUARDED_JOB_TYPE {
  uint8_t abBefore[16];
  TG_FORERUN_JOB_TYPE tJob;
  uint8_t abAfter[16];
};
GUARDED_JOB_TYPE tGuarded;

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (msg_type(m) == MSG_CC_TEST_TG_X) {
    if (row != IPC_TEST_CTRL || m->abBody[0] < TG_X_EV_ACTIVE || m->abBody[0] > TG_X_EV_FAILED) abort();
  }
  if (msg_type(m) == MSG_CE_ETH_TRAFFIC && (row != TRAFFIC || msg_body_length(m) != ETH_TRAFFIC_BODY)) abort();
}

void feed(LX_MSG_TYPE *m) {
  m->tCtrl.bTestId = 0;
  ptTest->ptMsg = m;
  tg_forerun_exec_state();
  if (ptTest->ptMsg != nullptr) release_msg(&ptTest->ptMsg);
  ptTest->ptMsg = nullptr;
  fuzz_rehold();
  fuzz_drain(check);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("tg_forerun");
    fuzz_become(IPC_TEST_CTRL, {IPC_TIMER, TRAFFIC});
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  test_ctrl_init();
  test_select(0);
  memset(&tGuarded, 0xA5, sizeof tGuarded);
  memset(&tGuarded.tJob, 0, sizeof tGuarded.tJob);
  tGuarded.tJob.dwIpcId = TRAFFIC;
  tGuarded.tJob.bStreams = data[0];
  for (uint8_t i = 0; i < TG_FORERUN_MAX_STREAMS; ++i) {
    tGuarded.tJob.a1abStream[i][13] = static_cast<uint8_t>(i * 37);
    put_be16(tGuarded.tJob.a1abStream[i] + 14, static_cast<uint16_t>(1500 + 20 * i));
  }
  tg_forerun_free_state_machine();
  if (!reg_tg_forerun_state_machine(&tGuarded.tJob)) abort();
  LX_MSG_TYPE *start = create_msg(MSG_CC_TEST_TG_X, 3);
  start->abBody[0] = TG_X_EV_START;
  start->abBody[2] = data[1];
  feed(start);
  fuzz_each_message(data + 2, size - 2, feed);
  for (uint8_t b : tGuarded.abBefore) {
    if (b != 0xA5) abort();
  }
  for (uint8_t b : tGuarded.abAfter) {
    if (b != 0xA5) abort();
  }
  tg_forerun_free_state_machine();
  return 0;
}
