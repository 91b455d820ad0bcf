// Fuzz target: the VoIP multi-call test (type 29) fed the engine's events about its calls (routed by
// the call index they carry), incoming-call requests, the calls' internal events, the menu's
// requests, stops, errors, expiries and tr069_ctrl's answer in any state, with its 30 call machines.
//
// Input: one byte of choices (bit 0 a line provisioned by TR-069, so that the test waits for
// tr069_ctrl's answer; bit 1 the pre-start's expiry is handed first, so that call 0 is placed), then
// messages in the frame form of fuzz_support, each handed to instance 0; the internal events the
// test sends itself are handled after each message as test_ctrl's loop would. test_ctrl must survive
// every run, and every record the test sends has the length of its kind.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byteorder.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_test_ctrl.h"
#include "fuzz_test_ctrl_feed.h"
#include "fuzz_voip_conf.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"
#include "test/media/source/test_voip_multicall.h"
#include "test/media/source/test_voip_profile.h"

namespace {

constexpr uint8_t PROFILE = 3, VOIP_PROFILE = 1;

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_TEST) return;
  switch (m->abBody[0]) {
    // Suppressed in this test: none may come.
    case VOIP_REC_CONNECTED:
    case VOIP_REC_RTP_STATS:
    case VOIP_REC_RTCP_STATS:
    case VOIP_REC_OVERVIEW:
    case VOIP_REC_OVERVIEW_OVERALL:
    case VOIP_REC_QOS: abort();
    default: fuzz_voip_check_size(m);
  }
}

void handle(LX_MSG_TYPE *m) {
  fuzz_test_ctrl_take(m);
  // The internal events of the calls, each handled (a bounded number: a run of them is finite, but
  // an input may make many).
  for (int i = 0; i < 4 * VOIP_NOF_CALLS; ++i) {
    LX_MSG_TYPE *own = nullptr;
    if (rcv_msg_extended(IPC_TEST_CTRL, &own, nullptr, 0) != 0 || own == nullptr) break;
    fuzz_test_ctrl_take(own);
  }
  fuzz_drain(check);
}

void to_instance(LX_MSG_TYPE *m) {
  if (msg_type(m) != MSG_EXPIRY && !(msg_type(m) == MSG_CE_TEST_COMMON && msg_body_length(m) >= 2 &&
                                     get_be16(m->abBody) == TEST_CE_EV_PEER_REQUEST)) {
    m->tCtrl.bTestId = 0;
  }
  handle(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_test_ctrl_become("voip_multicall_events",
                          {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_EXT_VOIP, IPC_TR069_CTRL});
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  // A test left running by the previous input is ended as the framework would: its machines freed.
  if (ptTest != nullptr && ptTest->a1tInst[0].ptTypeSm != nullptr) {
    TEST_CTX_TYPE of_0;
    of_0.ptInst = &ptTest->a1tInst[0];
    if (ptTest->a1tInst[0].eTestType == VOIP_MULTICALL_TYPE) unreg_voip_multicall_inst_state_machine(of_0);
  }
  ALL_CONF_TYPE &c = fuzz_voip_call_conf(PROFILE, VOIP_PROFILE);
  update_access_mode_flags(&c);

  handle(fuzz_test_ctrl_cc(TEST_EV_START, VOIP_MULTICALL_TYPE));
  ptTest->a1tInst[0].tServiceInfoA.bUnused1978 = (choice & 1) != 0 ? 1 : 0;
  handle(fuzz_test_ctrl_cc(TEST_EV_ACTIVATED, 0));
  if ((choice & 2) != 0) {
    LX_MSG_TYPE *e = create_msg(MSG_EXPIRY, TIMER_HANDLE_SIZE);
    memset(e->abBody, 0, TIMER_HANDLE_SIZE);
    handle(e);
  }
  fuzz_each_message(data + 1, size - 1, to_instance);
  return 0;
}
