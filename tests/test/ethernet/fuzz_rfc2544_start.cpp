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
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "fuzz/fuzz_test_ctrl.h"
#include "fuzz_rfc2544_feed.h"
#include "test/core/source/test_ctrl.h"
#include "test/ethernet/source/test_rfc2544.h"

namespace {

constexpr uint8_t PROFILE = 3, ACCESS = 2;
constexpr std::size_t RFC2544_PROFILE_AT = 364;
constexpr std::size_t HEAD = 1 + 10 + RFC2544_PROFILE_COPY_SIZE;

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
  fuzz_rfc2544_run(static_cast<uint8_t>(TEST_TYPE_RFC2544), TEST_NO_SERVICE, {"tgd0"}, RFC2544_STATE_IDLE, data, size, HEAD);
  return 0;
}
