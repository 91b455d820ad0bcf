// Fuzz target: the gateway discovery service (with an owner of the harness's own) fed the line's
// reports, the programs' and control processes' reports, the owner's starts and stops and expiries,
// in any order.
//
// Input: one byte of settings (bit 0 the IP version, bit 1 the IPv4 address mode, bit 2 the IPv6
// address mode, bits 3..4 the IPv4 gateway mode), one byte of target validity and versions (bit t:
// target t valid, bit 4 + t: target t IPv6, for targets 0..3), then frames of a big-endian u16 size
// and that many message bytes (tests/fuzz/fuzz_support.h), each handed to service 1 of instance 0.
// test_ctrl must survive every run; no program is forked.
#include <cstdint>
#include <cstring>

#include "common_lib/program_record.h"
#include "fuzz/fuzz_support.h"
#include "test/core/source/test_ctrl.h"
#include "test/ethernet/source/test_discovery_service.h"

namespace {

constexpr uint8_t SERVICE = 1;
DISCOVERY_OWNER_TYPE tOwner;

void to_service(LX_MSG_TYPE *m) {
  ptTest->ptMsg = m;
  test_select(0);
  exec_discovery_service_state_machine(SERVICE);
  release_msg(&ptTest->ptMsg);
  fuzz_rehold();
  fuzz_drain(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_sandbox("discovery_events");
    fuzz_become(IPC_TEST_CTRL, {IPC_TIMER, IPC_SV_CTRL, IPC_TRACE_CTRL});
    program_set_starter(program_starter_forking_nothing);
    system_error_set_pause_us(0);
    return true;
  }();
  (void)ready;
  if (size < 2) return 0;
  test_ctrl_init();
  test_select(0);
  discovery_service_end_with_owner(SERVICE);
  adt_sm_free(&tOwner.ptSm);
  tOwner = DISCOVERY_OWNER_TYPE{};
  DISCOVERY_IP_SETTINGS_TYPE &s = *discovery_settings(SERVICE);
  memset(&s, 0, sizeof s);
  s.bIpVersion = data[0] & 1;
  s.bIpv4AddressMode = (data[0] >> 1) & 1;
  s.bIpv6AddressMode = (data[0] >> 2) & 1;
  s.bIpv4GatewayMode = (data[0] >> 3) & 3;
  s.tNetmask = {{0, 255, 255, 255}};
  for (uint8_t t = 0; t < 4; ++t) {
    DISCOVERY_TARGET_TYPE &x = tOwner.a1tTarget[t];
    x.boValid = (data[1] >> t) & 1;
    x.dwIpVersion = (data[1] >> (4 + t)) & 1;
    x.tIpv4 = {{static_cast<uint8_t>(t + 1), 2, 0, 192}};
    x.tIpv6.abAddr[0] = 0x20;
    x.tIpv6.abAddr[15] = static_cast<uint8_t>(t + 1);
  }
  reg_discovery_service_state_machine(SERVICE, &tOwner);
  fuzz_drain(nullptr);
  fuzz_each_message(data + 2, size - 2, to_service);
  discovery_service_end_with_owner(SERVICE);
  return 0;
}
