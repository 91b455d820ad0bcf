// Fuzz target: the PPP code as pptp_ctrl's row, its messages as its queue delivers them: PPTP lines
// over ip_ctrl's interface, the tunnel program's reports and the scripts' texts
// (tests/networking/ppp/fuzz_ppp_harness.cpp).
#include "kerdosem/source/process_table.h"
#include "networking/ppp/fuzz_ppp_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return ppp_fuzz_input(IPC_PPTP_CTRL, data, size);
}
