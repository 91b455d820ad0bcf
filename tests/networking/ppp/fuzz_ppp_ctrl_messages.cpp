// Fuzz target: ppp_ctrl's messages as its queue delivers them (tests/networking/ppp/fuzz_ppp_harness.cpp).
#include "kerdosem/source/process_table.h"
#include "networking/ppp/fuzz_ppp_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return ppp_fuzz_input(IPC_PPP_CTRL, data, size);
}
