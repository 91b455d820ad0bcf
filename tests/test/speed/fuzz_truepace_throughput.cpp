// Fuzz target: the truepace throughput and bottleneck-bandwidth sub-machines and the Zelvo-hosted
// test's ping and throughput sub-machines in test_ctrl, bound to an instance of the test and fed
// what the device's iperf or ping sends: reports (event 224) or ping events 5..8 of any size and
// content, other events, the sub-test timer's expiries, the main machine's stop and the program's
// end with any wait status. The program is not started (the test process stands for its control
// process).
//
// Input: one byte: bit 0 the program (iperf3 when set), bits 1..2 the run's mode, bit 3 the
// bottleneck sub-test, bits 4..7 the path MTU's high bits; bits 2 and 3 both set choose the
// Zelvo-hosted machines instead (bit 4 the ping, else the throughput run; bit 1 its mode). Then
// frames of a u8 kind, a u8 size and that many bytes: kind 0 a report body (event 224 prefixed; for
// the ping: event 5 + the first byte's low bits, then the rest), 1 a MSG_CE_TEST_COMMON body, 2 the
// expiry of the sub-test timer, 3 the stop, 4 the program's end (the bytes are its wait status).
// test_ctrl must survive every run, and every record to the menu fits the menu link.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "test/core/source/test_ctrl.h"
#include "test/speed/source/test_truepace.h"

namespace {

constexpr uint8_t INSTANCE = 2;
constexpr uint16_t MENU_LINK_MAX_BODY = 282;
constexpr unsigned MAX_FRAMES = 64;

struct BOUND_TYPE {
  ADT_SM_TYPE *ptSm;
  TIMER_HANDLE_TYPE tTimer;
  uint8_t abProfile[TRUEPACE_PROFILE_SIZE];
  TRUEPACE_RESULT_TYPE tResults;
  uint8_t boStop;
  TRUEPACE_SERVER_ADDRESS_TYPE tServer;
  uint8_t bIpMode;
  uint32_t dwStage;
};
BOUND_TYPE g;
struct ZELVO_BOUND_TYPE {
  ZELVO_TRUEPACE_RESULT_TYPE tResults;
  uint8_t bProgram;
  uint8_t abPorts[80];
  uint16_t wDuration;
  uint8_t abAccount[92];
  uint8_t bStreams;
  uint16_t wMtu;
};
ZELVO_BOUND_TYPE z;

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row == IPC_TRACE_CTRL && msg_body_length(m) > MENU_LINK_MAX_BODY) abort();
}

void exec(LX_MSG_TYPE *m) {
  ptTest->ptInst = &ptTest->a1tInst[INSTANCE];
  ptTest->ptMsg = m;
  if (g.ptSm != nullptr) adt_sm_exec_state(&g.ptSm);
  release_msg(&ptTest->ptMsg);
  ptTest->ptMsg = nullptr;
  fuzz_rehold();
  fuzz_drain(check);
}

LX_MSG_TYPE *for_instance(uint16_t type, const uint8_t *body, uint16_t length) {
  LX_MSG_TYPE *m = create_msg(type, length);
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bTestId = INSTANCE;
  m->tCtrl.bInstId = INSTANCE;
  if (length > 0) memcpy(m->abBody, body, length);
  return m;
}

void cc_test(uint8_t event, uint8_t mode) {
  uint8_t body[TEST_CC_TEST_COMMON_BODY] = {};
  body[0] = event;
  body[8] = mode;  // message byte 23
  exec(for_instance(MSG_CC_TEST_COMMON, body, sizeof body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("truepace_throughput");
    fuzz_become(IPC_TEST_CTRL, {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL});
    program_set_starter(program_starter_forking_nothing);
    return true;
  }();
  (void)ready;
  if (size < 1) return 0;
  test_ctrl_init();
  memset(&test_process_conf(), 0, sizeof(ALL_CONF_TYPE));
  ptTest->ptInst = &ptTest->a1tInst[INSTANCE];
  memset(&g, 0, sizeof g);
  memset(&z, 0, sizeof z);
  const uint8_t choice = data[0];
  g.abProfile[71] = choice & 1;
  g.abProfile[76] = 10;
  g.abProfile[77] = 1;
  g.abProfile[264] = 0x14, g.abProfile[265] = 0xB5, g.abProfile[304] = 0, g.abProfile[305] = 1;
  g.abProfile[184] = 0x14, g.abProfile[185] = 0xB5, g.abProfile[224] = 0, g.abProfile[225] = 1;
  g.tServer.bKind = 0;
  g.tServer.tIpv4.abAddr[0] = 2, g.tServer.tIpv4.abAddr[3] = 198;
  g.tResults.wMtu = static_cast<uint16_t>(((choice >> 4) << 8) | 0x78);
  g.tResults.dwBaseRtt = choice & 0x20 ? 0 : 1234;
  const TRUEPACE_SUBTEST_BIND_TYPE b = {&g.ptSm, &g.tTimer, g.abProfile, &g.tResults, &g.boStop, &g.tServer,
                                        &g.bIpMode, &g.dwStage};
  const bool zelvo = (choice & 0x0C) == 0x0C, ping = zelvo && (choice & 0x10) != 0;
  const bool bottleneck = !zelvo && (choice & 8) != 0;
  z.bProgram = choice & 1;
  z.abPorts[0] = 0x14, z.abPorts[1] = 0xB5, z.abPorts[40] = 0, z.abPorts[41] = 1;
  z.wDuration = 15;
  z.bStreams = 3;
  z.wMtu = g.tResults.wMtu;
  z.tResults.dwBaseRtt = g.tResults.dwBaseRtt;
  if (ping) {
    reg_zelvo_truepace_ping_state_machine({&g.ptSm, &g.tTimer, &z.tResults, &g.boStop, &g.tServer, &g.bIpMode});
  } else if (zelvo) {
    reg_zelvo_truepace_throughput_state_machine({&g.ptSm, &g.tTimer, &z.bProgram, z.abPorts, &z.wDuration, z.abAccount,
                                                 &z.bStreams, &z.wMtu, &z.tResults, &g.tServer, &g.bIpMode, &g.dwStage});
  } else if (bottleneck) {
    reg_truepace_bottleneck_bandwidth_state_machine(b);
  } else {
    reg_truepace_throughput_state_machine(b);
  }
  cc_test(TRUEPACE_CC_START, zelvo ? (choice >> 1) & 1 : (choice >> 1) & 3);
  size_t at = 1;
  for (unsigned n = 0; n < MAX_FRAMES && at + 2 <= size; ++n) {
    const uint8_t kind = data[at];
    const uint16_t length = static_cast<uint16_t>(std::min<size_t>(data[at + 1], size - at - 2));
    const uint8_t *body = data + at + 2;
    at += 2 + length;
    switch (kind % 5) {
      case 0: {
        std::vector<uint8_t> r(2 + length);
        put_be16(r.data(), ping ? 5 + (length > 0 ? body[0] & 3 : 0) : 224);
        memcpy(r.data() + 2, body, length);
        exec(for_instance(MSG_CE_TEST_COMMON, r.data(), static_cast<uint16_t>(r.size())));
        break;
      }
      case 1: exec(for_instance(MSG_CE_TEST_COMMON, body, length)); break;
      case 2: exec(for_instance(MSG_EXPIRY, reinterpret_cast<const uint8_t *>(&g.tTimer), sizeof g.tTimer)); break;
      case 3: cc_test(TRUEPACE_CC_STOP, 0); break;
      default: {
        uint8_t end[7] = {};
        memcpy(end + 3, body, std::min<size_t>(length, 4));
        std::vector<uint8_t> e(2 + sizeof end);
        put_be16(e.data(), 4);
        memcpy(e.data() + 2, end, sizeof end);
        exec(for_instance(MSG_CE_TEST_COMMON, e.data(), static_cast<uint16_t>(e.size())));
        break;
      }
    }
  }
  ptTest->ptInst = &ptTest->a1tInst[INSTANCE];
  program_kill(&ptTest->ptInst->tProgram);
  if (ping) unreg_zelvo_truepace_ping_state_machine();
  else if (zelvo) unreg_zelvo_truepace_throughput_state_machine();
  else if (bottleneck) unreg_truepace_bottleneck_bandwidth_state_machine();
  else unreg_truepace_throughput_state_machine();
  if ((g.tTimer.abId[0] | g.tTimer.abId[1]) != 0) stop_timer(&g.tTimer);
  fuzz_drain(check);
  return 0;
}
