// Fuzz target: the passive VoIP analysis (under its test-only type) fed the monitor's reports, the
// control process's reports, stops and expiries in any state.
//
// Input: one byte of choices (bits 0..1: the state the machine is put in once started, 1..3), then
// messages in the frame form of fuzz_support, each handed to instance 0. test_ctrl must survive
// every run, every record 41 has its 235 bytes, and every text of the call table stays terminated
// within its field.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/root_path.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_test_ctrl.h"
#include "fuzz_test_ctrl_feed.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_types.h"
#include "test/media/source/test_voip_analyse.h"

namespace {

constexpr uint8_t TYPE = 200;
const TEST_TYPE_ROW_TYPE a1tTable[] = {
    {{TYPE, TEST_TYPE_ROW_NO_ID, TEST_TYPE_ROW_NO_ID, TEST_TYPE_ROW_NO_ID}, "passive VoIP analysis",
     reg_voip_analyse_state_machine, 0, TEST_CONNECTIONS_NONE, 0, 0, nullptr}};

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_TEST) return;
  if (m->abBody[0] == VOIP_ANALYSE_RECORD && msg_body_length(m) != VOIP_ANALYSE_RECORD_BODY) abort();
}

constexpr void (*handle)(LX_MSG_TYPE *) = fuzz_test_ctrl_handle<check>;

constexpr void (*to_instance)(LX_MSG_TYPE *) = fuzz_test_ctrl_to_instance<check>;

void check_texts() {
  for (uint8_t i = 0; i < VOIP_ANALYSE_NOF_CALLS; ++i) {
    const VOIP_ANALYSE_CALL_TYPE &c = voip_analyse_call(i);
    if (strnlen(c.acIpTx, sizeof c.acIpTx) == sizeof c.acIpTx || strnlen(c.acUserRx, sizeof c.acUserRx) == sizeof c.acUserRx ||
        strnlen(c.acNumberRx, sizeof c.acNumberRx) == sizeof c.acNumberRx || c.bStatus >= VOIP_ANALYSE_NOF_STATUS) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("voip_analyse_reports");
    mkdir(root_path("/home/www").c_str(), 0755);
    fuzz_become(IPC_TEST_CTRL, {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL});
    program_set_starter(program_starter_forking_nothing);
    test_set_type_table(a1tTable, 1);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  test_ctrl_init();
  handle(fuzz_test_ctrl_cc(TEST_EV_START, TYPE));
  handle(fuzz_test_ctrl_cc(TEST_EV_ACTIVATED, 0));
  TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[0];
  if (inst.ptTypeSm != nullptr && adt_sm_get_state_id(&inst.ptTypeSm) == VOIP_ANALYSE_STATE_STARTING) {
    adt_sm_set_state_id(&inst.ptTypeSm, (data[0] & 3) % 3 + 1);
  }
  fuzz_each_message(data + 1, size - 1, to_instance);
  check_texts();
  return 0;
}
