// Fuzz target: the RFC 2544 throughput, latency and frame-loss-rate sub-tests fed random generator
// reports.
//
// Input: 106 bytes of profile settings (the frame-size table at 112..127, the first four frame-size
// records' sizes, the rate, expected-value and trial settings 376..457 as the sub-tests read them),
// a u8 choice (bit 0 the link rate, bits 1..2 the sub-test: throughput, latency, frame loss rate),
// then frames of a big-endian u16 size and that many message bytes
// (tests/fuzz/fuzz_support.h), each run through the sub-test as its main machine would. The
// sub-test must survive every run (no division by 0 reaches the sanitizers), every record it sends
// has its length, and a stop always leaves it in state 0.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "test/core/source/test_ctrl.h"
#include "test/ethernet/source/test_rfc2544.h"

namespace {

constexpr std::size_t HEAD = 16 + 8 + 82 + 1;

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_TEST) {
    if (row == IPC_PKT_GEN_CTRL && msg_body_length(m) != 2 + PKT_GEN_BLOCK_SIZE) abort();
    return;
  }
  const uint8_t id = m->abBody[0];
  const uint16_t body = msg_body_length(m);
  if (id >= 62 && id <= 65 && body != 63) abort();
  if (id >= 66 && id <= 69 && body != 40) abort();
  if (id >= 70 && id <= 73 && body != 64) abort();
}

RFC2544_DATA_TYPE *g_data = nullptr;

void feed(LX_MSG_TYPE *m) {
  if (g_data->ptSubSm == nullptr || adt_sm_get_state_id(&g_data->ptSubSm) == 0) {
    release_msg(&m);
    return;
  }
  ptTest->ptMsg = m;
  const bool stop = msg_type(m) == MSG_CC_COMMON && msg_body_length(m) >= 1 && m->abBody[0] == TEST_EV_STOP;
  adt_sm_exec_state(&g_data->ptSubSm);
  ptTest->ptMsg = nullptr;
  release_msg(&m);
  fuzz_rehold();
  fuzz_drain(check);
  if (stop && adt_sm_get_state_id(&g_data->ptSubSm) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("rfc2544_subtests");
    fuzz_become(IPC_TEST_CTRL, {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_PKT_GEN_CTRL});
    return true;
  }();
  (void)ready;
  if (size < HEAD) return 0;
  test_ctrl_init();
  test_select(0);
  TEST_INSTANCE_TYPE &inst = *ptTest->ptInst;
  const uint8_t link[2][5] = {{2, 0, 1, 0x86, 0xA0}, {3, 0, 0, 0x03, 0xE8}};
  for (PREFIX_STYLE_TYPE &r : inst.tRatesA.a1tRate) memcpy(&r, link[data[HEAD - 1] & 1], 5);
  g_data = rfc2544_data();
  memset(g_data, 0, sizeof *g_data);
  uint8_t *p = reinterpret_cast<uint8_t *>(&g_data->tProfile);
  memcpy(p + 112, data, 16);
  for (int i = 0; i < 4; ++i) memcpy(p + 128 + 31 * i, data + 16 + 2 * i, 2);
  memcpy(p + 376, data + 24, 82);
  g_data->boSubTestRun = 1;
  a1fpRfc2544SubTest[(data[HEAD - 1] >> 1) % RFC2544_NOF_KINDS](g_data);
  if (g_data->ptSubSm == nullptr) abort();
  LX_MSG_TYPE *first = create_msg(MSG_CE_TEST_COMMON, 2);
  ptTest->ptMsg = first;
  adt_sm_exec_state(&g_data->ptSubSm);
  ptTest->ptMsg = nullptr;
  release_msg(&first);
  fuzz_drain(check);
  fuzz_each_message(data + HEAD, size - HEAD, feed);
  rfc2544_sub_test_free(g_data);
  return 0;
}
