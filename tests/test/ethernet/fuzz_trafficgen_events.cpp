// Fuzz target: the traffic generator test (type 43) fed the generator's reports, the resolvers'
// results, the control processes' reports, hal_ctrl's and sv_ctrl's answers, the menu's stops and
// expiries in any order and of any length.
//
// Input: one byte of choices (bit 0 line limit, bit 1 SHDSL-free direct road off: line information
// 0); the 124 bytes of the generator's settings (IP profile bytes 452..575); then messages in the
// frame form of fuzz_support, each handed to instance 0. test_ctrl must survive every run, and every
// record the test sends to the menu has the length of its kind.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byteorder.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_test_ctrl.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_func_ethernet.h"
#include "test/ethernet/source/test_traffic_generator.h"

namespace {

constexpr uint8_t PROFILE = 3;

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_TEST) return;
  const uint16_t body = msg_body_length(m);
  switch (m->abBody[0]) {
    case MSG_MC_TEST_TRAFFICGEN_RESULT: if (body != 85) abort(); break;
    case MSG_MC_TEST_ETH_ADDRESSES: if (body != 100) abort(); break;
    case TEST_RECORD_FORERUN: if (body != 13) abort(); break;
    default: break;
  }
}

constexpr void (*take)(LX_MSG_TYPE *) = fuzz_test_ctrl_handle<check>;

LX_MSG_TYPE *cc(uint8_t event, uint8_t sender) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 1986);
  m->abBody[0] = event;
  if (event == TEST_EV_START) {
    m->abBody[1] = TEST_TYPE_TRAFFICGEN;
    m->abBody[2] = 0;
    m->abBody[3] = TEST_NO_SERVICE;
  }
  m->tCtrl.bMsgTypeId = sender == IPC_SV_CTRL ? 0 : TEST_ID;
  m->tCtrl.eSender = sender;
  return m;
}

constexpr void (*to_instance)(LX_MSG_TYPE *) = fuzz_test_ctrl_to_instance<check>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_test_ctrl_become("trafficgen_events",
                          {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_PKT_GEN_CTRL});
    return true;
  }();
  (void)ready;
  if (size < 1 + sizeof(TRAFFICGEN_CONFIG_TYPE)) return 0;
  const uint8_t choice = data[0];
  ALL_CONF_TYPE &c = fuzz_test_ctrl_conf(PROFILE, 3);
  memcpy(reinterpret_cast<uint8_t *>(&c.a1tIpProfile[0]) + TRAFFICGEN_CONFIG_PROFILE_OFFSET, data + 1,
         sizeof(TRAFFICGEN_CONFIG_TYPE));
  update_access_mode_flags(&c);
  ptTest->dwLineInfo = (choice & 2) != 0 ? 0 : (choice & 1) != 0 ? 1 : 5;

  take(cc(TEST_EV_START, IPC_MAIN_CTRL));
  // Service A with its line: a MAC, an address and "tgd0"; its rates 100 Mbit/s.
  LX_MSG_TYPE *svc = cc(TEST_EV_ACTIVATED, IPC_SV_CTRL);
  VL_IP_INFO_TYPE info{};
  info.abMac[0] = 2;
  info.tIpAddr.abAddr[3] = 192;
  strcpy(info.acIfName, "tgd0");
  strcpy(info.acIfName2, "tgd0");
  memcpy(svc->abBody + 1, &info, sizeof info);
  take(svc);
  TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[0];
  for (PREFIX_STYLE_TYPE &r : inst.tRatesA.a1tRate) {
    r.bPrefix = 2;
    r.dwMantissa = 100000;
  }
  take(cc(TEST_EV_ACTIVATED, IPC_HAL_CTRL));
  fuzz_each_message(data + 1 + sizeof(TRAFFICGEN_CONFIG_TYPE), size - 1 - sizeof(TRAFFICGEN_CONFIG_TYPE), to_instance);
  return 0;
}
