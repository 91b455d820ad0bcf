// Fuzz target: the one-port RFC 2544 test (type 44) started on random profiles, then fed any
// messages (generator reports, the control process's reports, sv_ctrl's and hal_ctrl's answers,
// stops and expiries).
//
// Input: a u8 line information value, the two link rates of the test's service (2 x 5 bytes, prefix
// and big-endian mantissa), the 458 profile bytes the test reads, then frames of a big-endian u16
// size and that many message bytes (tests/fuzz/fuzz_support.h), each handed to instance 0.
// test_ctrl must survive every run; a start that is refused sends exactly one end record, a start
// that goes on none yet; no test sends more than one; every record has the length of its kind.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_test_ctrl.h"
#include "test/core/source/test_ctrl.h"
#include "test/ethernet/source/test_rfc2544.h"

namespace {

constexpr uint8_t PROFILE = 3, ACCESS = 2;
constexpr std::size_t RFC2544_PROFILE_AT = 364;
constexpr std::size_t HEAD = 1 + 10 + RFC2544_PROFILE_COPY_SIZE;

unsigned g_end_records = 0;

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_TEST) return;
  const uint16_t body = msg_body_length(m);
  switch (m->abBody[0]) {
    case 0:
      if (body != 8) abort();
      ++g_end_records;
      break;
    case 60: if (body != 13) abort(); break;
    case 61: if (body != 7) abort(); break;
    case 76: if (body != 100) abort(); break;
    default: break;
  }
}

constexpr void (*handle)(LX_MSG_TYPE *) = fuzz_test_ctrl_handle<check>;

LX_MSG_TYPE *cc(uint16_t type, uint8_t event, uint8_t sender, uint8_t service, uint16_t body) {
  LX_MSG_TYPE *m = create_msg(type, body);
  m->abBody[0] = event;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bSvcId = service;
  m->tCtrl.bTestId = 0;
  m->tCtrl.eSender = sender;
  return m;
}

constexpr void (*to_instance)(LX_MSG_TYPE *) = fuzz_test_ctrl_to_instance<check>;

uint32_t type_state() {
  TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[0];
  return inst.ptTypeSm != nullptr ? adt_sm_get_state_id(&inst.ptTypeSm) : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_test_ctrl_become("rfc2544_start", {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_PKT_GEN_CTRL});
    return true;
  }();
  (void)ready;
  if (size < HEAD) return 0;
  ALL_CONF_TYPE &c = fuzz_test_ctrl_conf(PROFILE, ACCESS);
  reinterpret_cast<uint8_t *>(&c.a1tIpProfile[0])[RFC2544_PROFILE_AT] = 0;
  memcpy(&c.a1tRfc2544Profile[0], data + 11, RFC2544_PROFILE_COPY_SIZE);
  update_access_mode_flags(&c);
  ptTest->dwLineInfo = data[0];
  g_end_records = 0;

  LX_MSG_TYPE *start = cc(MSG_CC_COMMON, TEST_EV_START, IPC_MAIN_CTRL, 0, 1986);
  start->abBody[1] = static_cast<uint8_t>(TEST_TYPE_RFC2544);
  start->abBody[2] = 0;
  start->abBody[3] = TEST_NO_SERVICE;
  handle(start);
  LX_MSG_TYPE *service = cc(MSG_CC_COMMON, TEST_EV_ACTIVATED, IPC_SV_CTRL, 0, 1986);
  strcpy(reinterpret_cast<char *>(&service->abBody[1 + 1752]), "tgd0");
  handle(service);
  handle(cc(MSG_CC_COMMON, TEST_EV_ACTIVATED, IPC_HAL_CTRL, 0, 1986));
  LX_MSG_TYPE *rates = cc(MSG_CC_COMMON_INFO, TEST_INFO_EV_RATES, IPC_SV_CTRL, 0, 11);
  memcpy(&rates->abBody[1], data + 1, 10);
  handle(rates);
  // The start configuration either ended the test with one end record or went on without one.
  if (type_state() == RFC2544_STATE_IDLE ? g_end_records != 1 : g_end_records != 0) abort();

  fuzz_each_message(data + HEAD, size - HEAD, to_instance);
  if (g_end_records > 1) abort();
  return 0;
}
