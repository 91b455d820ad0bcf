// Fuzz target: the IPTV channel scan (type 17) and the IPTV player test (type 22) fed the
// analyzer's channel results, the player's reports, the control process's reports, the menu's
// requests, stops and expiries in any state.
//
// Input: one byte of choices (bit 0 the type, bits 1..2 the state the (sub-)machine is put in when
// it started: 1..3); the 176-byte VOD profile; the scan profile's first 202 bytes (guard and the
// 100 entries); then messages in the frame form of fuzz_support, each handed to instance 0. What
// test_ctrl sends itself (the scan's machines talk so) is handled in turn. test_ctrl must survive
// every run, and every record the test sends to the menu has the length of its kind.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byteorder.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "fuzz_test_ctrl_feed.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"
#include "test/media/source/test_iptv_scan.h"
#include "test/media/source/test_iptv_vlc.h"

namespace {

constexpr uint8_t PROFILE = 3;
constexpr std::size_t SCAN_HEAD = 202;

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_TEST) return;
  const uint16_t body = msg_body_length(m);
  switch (m->abBody[0]) {
    case IPTV_SCAN_RECORD_CHANNEL: if (body != 5) abort(); break;
    case IPTV_SCAN_RECORD_SUMMARY: if (body != 8) abort(); break;
    case IPTV_VLC_RECORD_INFO_1: if (body != 199) abort(); break;
    case IPTV_VLC_RECORD_INFO_2: if (body != 129) abort(); break;
    case IPTV_VLC_RECORD_16: if (body != 21) abort(); break;
    case IPTV_VLC_RECORD_18: if (body != 126) abort(); break;
    case IPTV_VLC_RECORD_19: if (body != 59) abort(); break;
    case IPTV_VLC_RECORD_SUMMARY: if (body != 66) abort(); break;
    default: break;
  }
}

void handle(LX_MSG_TYPE *m) {
  for (unsigned n = 0; m != nullptr && n < 16; ++n) {
    fuzz_test_ctrl_take(m);
    // test_ctrl's messages to itself, as its loop would take them next.
    m = nullptr;
    if (rcv_msg_extended(IPC_TEST_CTRL, &m, nullptr, 0) != 0) m = nullptr;
  }
  if (m != nullptr) release_msg(&m);
  fuzz_drain(check);
}

void send_cc(uint8_t event, uint8_t type) { handle(fuzz_test_ctrl_cc(event, type)); }

void to_instance(LX_MSG_TYPE *m) {
  if (msg_type(m) != MSG_EXPIRY) m->tCtrl.bTestId = 0;
  handle(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("iptv_events");
    fuzz_become(IPC_TEST_CTRL, {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_STREAM_AN_R, IPC_EXT_IP_TV});
    program_set_starter(program_starter_forking_nothing);
    return true;
  }();
  (void)ready;
  if (size < 1 + VOD_PROFILE_SIZE + SCAN_HEAD) return 0;
  const uint8_t choice = data[0];
  test_ctrl_init();
  ALL_CONF_TYPE &c = test_process_conf();
  memset(&c, 0, sizeof c);
  c.bAccessProfileI = PROFILE;
  c.a1tAccessProfile[PROFILE].bAccess = 3;
  c.ptSelectedAccessProfile.set(&c.a1tAccessProfile[PROFILE]);
  memcpy(c.a1tVodProfile[0], data + 1, VOD_PROFILE_SIZE);
  memcpy(c.a1tIptvScanProfile[0], data + 1 + VOD_PROFILE_SIZE, SCAN_HEAD);
  for (uint8_t i = 0; i < 4; ++i) {
    const uint8_t group[4] = {static_cast<uint8_t>(i + 1), 0, 252, 233};
    memcpy(c.a1tIptvChannel[i], group, 4);
    put_be16(c.a1tIptvChannel[i] + 8, static_cast<uint16_t>(5000 + 2 * i));
  }
  update_access_mode_flags(&c);

  const uint8_t type = (choice & 1) != 0 ? 22 : 17;
  send_cc(TEST_EV_START, type);
  send_cc(TEST_EV_ACTIVATED, 0);
  TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[0];
  tFuzzTestCtx.ptInst = &inst;
  const uint32_t forced = ((choice >> 1) & 3) % 3 + 1;
  if (type == 22 && inst.ptTypeSm != nullptr && adt_sm_get_state_id(&inst.ptTypeSm) == IPTV_VLC_STATE_RUNNING) {
    adt_sm_set_state_id(&inst.ptTypeSm, forced);
  } else if (type == 17 && inst.ptTypeSm != nullptr) {
    ADT_SM_TYPE **sub = iptv_scan_sub_machine(tFuzzTestCtx);
    if (*sub != nullptr && adt_sm_get_state_id(sub) == IPTV_STREAM_ANALYZER_SCAN_STATE_STARTING) {
      adt_sm_set_state_id(sub, forced);
    }
  }
  fuzz_each_message(data + 1 + VOD_PROFILE_SIZE + SCAN_HEAD, size - 1 - VOD_PROFILE_SIZE - SCAN_HEAD, to_instance);
  return 0;
}
