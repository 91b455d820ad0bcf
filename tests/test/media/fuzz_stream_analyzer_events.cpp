// Fuzz target: the stream analyzer machine (types 16, 18, 23, 24) fed the analyzer's events, the
// player side's, the menu's requests, stops and expiries in any state, with any results file.
//
// Input: one byte of choices (bits 0..1 the type, bits 2..3 the state the machine is put in when it
// started: 1..3, bit 4 the start report counts as in, bit 5 the ready event, bit 6 protocol 1);
// the 66-byte IPTV profile; a big-endian u16 size and that many bytes of the results file; then
// messages in the frame form of fuzz_support, each handed to instance 0. test_ctrl must survive
// every run, and every record the test sends to the menu has the length of its kind.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byteorder.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "fuzz_test_ctrl_feed.h"
#include "test/core/source/test_ctrl.h"
#include "test/media/source/test_stream_analyzer.h"

namespace {

constexpr uint8_t PROFILE = 3;
constexpr uint8_t TYPES[] = {16, 18, 23, 24};

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_TEST) return;
  const uint16_t body = msg_body_length(m);
  switch (m->abBody[0]) {
    case SA_RECORD_LIMITS: if (body != 1 + SA_LIMIT_RECORD_SIZE) abort(); break;
    case SA_RECORD_MAIN: if (body != 1 + SA_MAIN_SIZE) abort(); break;
    case SA_RECORD_TS: if (body != 1 + SA_TS_SIZE) abort(); break;
    case SA_RECORD_ES: if (body != 1 + SA_RECORD_ES_LENGTH) abort(); break;
    case SA_RECORD_MONITOR: if (body != 1 + SA_RECORD_MONITOR_LENGTH) abort(); break;
    case SA_RECORD_QOS: if (body != 1 + SA_QOS_RECORD_SIZE) abort(); break;
    default: break;
  }
}

void handle(LX_MSG_TYPE *m) {
  fuzz_test_ctrl_take(m);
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
    fuzz_sandbox("stream_analyzer_events");
    fuzz_become(IPC_TEST_CTRL, {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_STREAM_AN_R, IPC_EXT_IP_TV});
    program_set_starter(program_starter_forking_nothing);
    return true;
  }();
  (void)ready;
  if (size < 1 + SA_PROFILE_SIZE + 2) return 0;
  const uint8_t choice = data[0];
  size_t at = 1 + SA_PROFILE_SIZE;
  size_t file = get_be16(data + at);
  at += 2;
  if (file > size - at) file = size - at;
  fuzz_write_file("/home/str_ana/ana.cnf0", data + at, file);
  at += file;

  test_ctrl_init();
  ALL_CONF_TYPE &c = test_process_conf();
  memset(&c, 0, sizeof c);
  c.bAccessProfileI = PROFILE;
  c.a1tAccessProfile[PROFILE].bAccess = 3;
  c.ptSelectedAccessProfile.set(&c.a1tAccessProfile[PROFILE]);
  memcpy(c.a1tIptvProfile[0], data + 1, SA_PROFILE_SIZE);
  c.a1tIptvProfile[0][SA_PROFILE_PROTOCOL_AT] = (choice >> 6) & 1;
  update_access_mode_flags(&c);

  send_cc(TEST_EV_START, TYPES[choice & 3]);
  send_cc(TEST_EV_ACTIVATED, 0);
  TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[0];
  if (inst.ptTypeSm != nullptr && adt_sm_get_state_id(&inst.ptTypeSm) == STREAM_ANALYZER_STATE_STARTING) {
    tFuzzTestCtx.ptInst = &inst;
    STREAM_ANALYZER_AREA_TYPE &a = stream_analyzer_area(tFuzzTestCtx);
    a.boStarted = (choice >> 4) & 1;
    a.boReady = (choice >> 5) & 1;
    adt_sm_set_state_id(&inst.ptTypeSm, ((choice >> 2) & 3) % 3 + 1);
  }
  fuzz_each_message(data + at, size - at, to_instance);
  return 0;
}
