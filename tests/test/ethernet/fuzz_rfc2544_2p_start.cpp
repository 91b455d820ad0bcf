// Fuzz target: the two-port RFC 2544 test (type 45) started on random profiles A and B, then fed any
// messages (generator reports, the control process's reports, sv_ctrl's internal-service reports,
// hal_ctrl's data-path answers with or without a VLAN, stops and expiries).
//
// Input: a u8 line information value, the two link rates of the first service (2 x 5 bytes, prefix
// and big-endian mantissa), the 458 bytes of profile A and of profile B, then frames of a big-endian
// u16 size and that many message bytes (tests/fuzz/fuzz_support.h), each handed to instance 0.
// test_ctrl must survive every run; a start that is refused sends exactly one end record, a start
// that goes on none yet; no test sends more than one; every record has the length of its kind.
#include <cstdint>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "fuzz/fuzz_test_ctrl.h"
#include "fuzz_rfc2544_feed.h"
#include "test/core/source/test_ctrl.h"
#include "test/ethernet/source/test_rfc2544_2p.h"

namespace {

constexpr uint8_t PROFILE = 3, ACCESS = 2;
constexpr std::size_t HEAD = 1 + 10 + 2 * RFC2544_PROFILE_COPY_SIZE;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = [] {
    fuzz_test_ctrl_become("rfc2544_2p_start", {IPC_TIMER, IPC_SV_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL, IPC_PKT_GEN_CTRL});
    return true;
  }();
  (void)ready;
  if (size < HEAD) return 0;
  ALL_CONF_TYPE &c = fuzz_test_ctrl_conf(PROFILE, ACCESS);
  c.a1tIpProfile[0].tTwoPortRefs.bRfc2544ProfileA = 0;
  c.a1tIpProfile[0].tTwoPortRefs.bRfc2544ProfileB = 1;
  memcpy(&c.a1tRfc2544Profile[0], data + 11, RFC2544_PROFILE_COPY_SIZE);
  memcpy(&c.a1tRfc2544Profile[1], data + 11 + RFC2544_PROFILE_COPY_SIZE, RFC2544_PROFILE_COPY_SIZE);
  update_access_mode_flags(&c);
  fuzz_rfc2544_run(static_cast<uint8_t>(TEST_TYPE_RFC2544_2P), 1, {"tpa0", "tpb0.4"}, RFC2544_2P_STATE_IDLE, data, size, HEAD);
  return 0;
}
