// Fuzz target: the incoming VoIP call tests (type 12, or the auto test 20) fed the engine's events
// (announcements included), the emulator control process's reports, the menu's requests, stops,
// errors and expiries in any state, through the shared call handling, over several rearms.
//
// Input: one byte of choices (bit 0 the auto test, bit 1 the VoIP profile's number flag), then
// messages in the frame form of fuzz_support, each handed to instance 0. test_ctrl must survive
// every run, records 39 and 40 have their lengths, and the type machine is in one of its states.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byteorder.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_test_ctrl.h"
#include "fuzz_test_ctrl_feed.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"
#include "test/media/source/test_voip_call.h"
#include "test/media/source/test_voip_call_in.h"
#include "test/media/source/test_voip_profile.h"

namespace {

constexpr uint8_t PROFILE = 3, VOIP_PROFILE = 1;

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_TEST) return;
  const uint16_t body = msg_body_length(m);
  if (m->abBody[0] == VOIP_REC_INCOMING && body != 1 + VOIP_REC_INCOMING_SIZE) abort();
  if (m->abBody[0] == VOIP_REC_NEXT_CALL && body != 2) abort();
}

constexpr void (*handle)(LX_MSG_TYPE *) = fuzz_test_ctrl_handle<check>;

constexpr void (*to_instance)(LX_MSG_TYPE *) = fuzz_test_ctrl_to_instance<check>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_test_ctrl_become("voip_call_in_events", {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_EXT_VOIP});
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  ALL_CONF_TYPE &c = fuzz_test_ctrl_conf(PROFILE, 3);
  auto *ip = reinterpret_cast<uint8_t *>(&c.a1tIpProfile[0]);
  ip[VOIP_IP_PROFILE_INDEX_AT] = VOIP_PROFILE;
  ip[VOIP_IP_AUTO_TEST_AT] = 4;
  const VOIP_PROFILE_TYPE &p = c.a1tVoipProfile[VOIP_PROFILE];
  auto field = [&](const VOIP_PROFILE_FIELD_TYPE &f) { return const_cast<uint8_t *>(voip_profile_field(p, f)); };
  *field(voip_field::NUMBER_FLAG) = (choice >> 1) & 1;
  *field(voip_field::ENGINE_LINE) = 2;
  *field(voip_field::MOS_THRESHOLD) = 35;
  put_be16(field(voip_field::JITTER_THRESHOLD), 30);
  put_be16(field(voip_field::LOSS_THRESHOLD), 10);
  update_access_mode_flags(&c);

  handle(fuzz_test_ctrl_cc(TEST_EV_START, (choice & 1) != 0 ? VOIP_CALL_IN_AUTO_TYPE : VOIP_CALL_IN_TYPE));
  handle(fuzz_test_ctrl_cc(TEST_EV_ACTIVATED, 0));
  fuzz_each_message(data + 1, size - 1, to_instance);
  TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[0];
  if (inst.ptTypeSm != nullptr && adt_sm_get_state_id(&inst.ptTypeSm) >= VOIP_CALL_IN_NOF_STATES) abort();
  return 0;
}
