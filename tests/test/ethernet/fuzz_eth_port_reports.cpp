// Fuzz target: the copper cable test (type 51), the port LED test (type 53) and the Ethernet loop
// test (type 42) fed the controller's reports, the loop program's counter reports, hal_ctrl's and
// sv_ctrl's answers, stops and expiries, in any state.
//
// Input: one byte choosing the type (bits 0..1: 51, 53, 42, 42) and the state the machine is put in
// after its start (bits 2..5, taken modulo the machine's states; 0 leaves it where the start put it);
// 2 bytes of cable settings (mode, wire type), 27 bytes of loop settings; then frames of a big-endian
// u16 size and that many message bytes (tests/fuzz/fuzz_support.h), each handed to instance 0.
// test_ctrl must survive every run, and every record sent to the menu has the length of its kind.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byteorder.h"
#include "common_lib/configuration/source/predicates.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_test_ctrl.h"
#include "test/media/fuzz_test_ctrl_feed.h"
#include "test/core/source/test_ctrl.h"

namespace {

constexpr uint8_t PROFILE = 3;
constexpr std::size_t LOOP_AT = 414, SETTINGS = 2 + 27;
constexpr uint8_t TYPES[4] = {51, 53, 42, 42};
constexpr uint32_t NOF_STATES[4] = {3, 3, 10, 10};

void check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_TEST) return;
  const uint16_t body = msg_body_length(m);
  switch (m->abBody[0]) {
    case 49: if (body != 34) abort(); break;
    case 51: if (body != 44) abort(); break;
    case 52: if (body != 65) abort(); break;
    case 75: if (body != 3) abort(); break;
    case 76: if (body != 100) abort(); break;
    default: break;
  }
}

constexpr void (*handle)(LX_MSG_TYPE *) = fuzz_test_ctrl_handle<check>;

constexpr void (*to_instance)(LX_MSG_TYPE *) = fuzz_test_ctrl_to_instance<check>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("eth_port_reports");
    fuzz_become(IPC_TEST_CTRL, {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_ETH_EXT_0, IPC_ETH_LOOP});
    system_error_set_pause_us(0);
    return true;
  }();
  (void)ready;
  if (size < 1 + SETTINGS) return 0;
  ALL_CONF_TYPE &c = fuzz_test_ctrl_conf(PROFILE, 3);
  c.tCableTest[0] = data[1];
  c.tCableTest[1] = data[2];
  put_be16(c.a1tWireType[0], 660);
  memcpy(reinterpret_cast<uint8_t *>(&c.a1tIpProfile[0]) + LOOP_AT, data + 3, 27);
  update_access_mode_flags(&c);

  const uint8_t choice = data[0];
  handle(fuzz_test_ctrl_cc(TEST_EV_START, TYPES[choice & 3], TEST_ID));
  TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[0];
  // The port's controller and the line's names, as service A would report them.
  inst.tServiceInfoA.dwHwIpcId.set(IPC_ETH_EXT_0);
  strcpy(inst.tServiceInfoA.acIfName, "eth0");
  handle(fuzz_test_ctrl_cc(TEST_EV_ACTIVATED, 0, TEST_ID));
  const uint32_t state = (choice >> 2) & 15;
  if (inst.ptTypeSm != nullptr && state != 0 && adt_sm_get_state_id(&inst.ptTypeSm) != 0) {
    adt_sm_set_state_id(&inst.ptTypeSm, state % NOF_STATES[choice & 3]);
  }
  fuzz_each_message(data + 1 + SETTINGS, size - 1 - SETTINGS, to_instance);
  return 0;
}
