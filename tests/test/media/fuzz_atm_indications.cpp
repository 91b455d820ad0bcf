// Fuzz target: the ATM OAM ping (type 5) and the VPI/VCI scan (type 6) fed atm_oam_ping's
// indications, the control process's reports, stops and expiries in any state.
//
// Input: one byte choosing the type (bit 0), the state the machine is put in (bits 1..2 + 1) and
// whether the start report and the ready event count as in (bits 3, 4); 23 bytes of settings (the
// scan's 13, then the ping's 10); then frames of a big-endian u16 size and that many message bytes
// (tests/fuzz/fuzz_support.h), each handed to instance 0. test_ctrl must survive every run, and
// every record the tests send to the menu has the length of its kind.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "fuzz_test_ctrl_feed.h"
#include "test/core/source/test_ctrl.h"
#include "test/media/source/test_atm_oam.h"

namespace {

constexpr uint8_t PROFILE = 3;
constexpr std::size_t SCAN_AT = 391, PING_AT = 404, SETTINGS = 23;

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_TEST) return;
  const uint16_t body = msg_body_length(m);
  switch (m->abBody[0]) {
    case 27: if (body != 9) abort(); break;
    case 28: if (body != 11) abort(); break;
    case 29: if (body != 29) abort(); break;
    case 42: case 43: if (body != 3) abort(); break;
    case 44: case 45: if (body != 5) abort(); break;
    case 46: if (body != 2 || m->abBody[1] > 1) abort(); break;
    default: break;
  }
}

void handle(LX_MSG_TYPE *m) {
  fuzz_test_ctrl_take(m);
  fuzz_drain(check);
}

void send_cc(uint8_t event, uint8_t type, uint8_t class_id) { handle(fuzz_test_ctrl_cc(event, type, class_id)); }

void to_instance(LX_MSG_TYPE *m) {
  // The instance's messages; an expiry names its instance in its body.
  if (msg_type(m) != MSG_EXPIRY) m->tCtrl.bTestId = 0;
  handle(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("atm_indications");
    fuzz_become(IPC_TEST_CTRL, {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_ATM_OAM});
    program_set_starter(program_starter_forking_nothing);
    return true;
  }();
  (void)ready;
  if (size < 1 + SETTINGS) return 0;
  test_ctrl_init();
  ALL_CONF_TYPE &c = test_process_conf();
  memset(&c, 0, sizeof c);
  c.bAccessProfileI = PROFILE;
  c.a1tAccessProfile[PROFILE].bAccess = 3;
  c.ptSelectedAccessProfile.set(&c.a1tAccessProfile[PROFILE]);
  uint8_t *ip = reinterpret_cast<uint8_t *>(&c.a1tIpProfile[0]);
  memcpy(ip + SCAN_AT, data + 1, 13);
  memcpy(ip + PING_AT, data + 14, 10);
  update_access_mode_flags(&c);

  const uint8_t choice = data[0];
  send_cc(TEST_EV_START, (choice & 1) != 0 ? 6 : 5, TEST_ID);
  send_cc(TEST_EV_ACTIVATED, 0, TEST_ID);
  TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[0];
  if (inst.ptTypeSm != nullptr && adt_sm_get_state_id(&inst.ptTypeSm) == ATM_OAM_STATE_STARTING) {
    tFuzzTestCtx.ptInst = &inst;
    ATM_OAM_RUN_TYPE &run = atm_oam_run(tFuzzTestCtx);
    run.boStarted = (choice >> 3) & 1;
    run.boReady = (choice >> 4) & 1;
    adt_sm_set_state_id(&inst.ptTypeSm, ((choice >> 1) & 3) + 1);
  }
  fuzz_each_message(data + 1 + SETTINGS, size - 1 - SETTINGS, to_instance);
  return 0;
}
