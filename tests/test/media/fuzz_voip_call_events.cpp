// Fuzz target: the outgoing VoIP call test (type 11, or 19) fed the engine's events, the emulator
// control process's reports, tr069_ctrl's answer, the menu's requests, stops, errors and expiries in
// any state, through the shared call handling.
//
// Input: one byte of choices (bit 0 the auto test, bit 1 a line provisioned by TR-069, so that the
// test waits for tr069_ctrl's answer), then messages in the frame form of fuzz_support, each handed
// to instance 0. test_ctrl must survive every run, and every record the test sends to the menu has
// the length of its kind.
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
#include "test/media/source/test_voip_call_out.h"
#include "test/media/source/test_voip_profile.h"

namespace {

constexpr uint8_t PROFILE = 3, VOIP_PROFILE = 1;

// Every VoIP record has the length of its kind.
void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_TEST) return;
  fuzz_voip_check_size(m);
}

constexpr void (*handle)(LX_MSG_TYPE *) = fuzz_test_ctrl_handle<check>;

constexpr void (*to_instance)(LX_MSG_TYPE *) = fuzz_test_ctrl_to_instance<check>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_test_ctrl_become("voip_call_events",
                          {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_EXT_VOIP, IPC_TR069_CTRL});
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  ALL_CONF_TYPE &c = fuzz_voip_call_conf(PROFILE, VOIP_PROFILE);
  const VOIP_PROFILE_TYPE &p = c.a1tVoipProfile[VOIP_PROFILE];
  put_be16(fuzz_voip_field(p, voip_field::JITTER_THRESHOLD), 30);
  put_be16(fuzz_voip_field(p, voip_field::LOSS_THRESHOLD), 10);
  update_access_mode_flags(&c);

  handle(fuzz_test_ctrl_cc(TEST_EV_START, (choice & 1) != 0 ? 19 : 11));
  ptTest->a1tInst[0].tServiceInfoA.bUnused1978 = (choice & 2) != 0 ? 1 : 0;
  handle(fuzz_test_ctrl_cc(TEST_EV_ACTIVATED, 0));
  fuzz_each_message(data + 1, size - 1, to_instance);
  return 0;
}
