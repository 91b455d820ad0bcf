// Fuzz target: arbitrary text written to the module's status file by a shell user, run as a
// register command on the host FPGA model. The text lies in one allocation with the scratch area
// behind it, as the module's write handler lays them out, so the sanitizer sees any access past
// either; every request is freed, every lock taken in order and released, and every log piece fits
// a kernel log record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drv/regbridge/rb_core.h"
#include "drv/regbridge/rb_out.h"
#include "sim/fpga_spi/host_spi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static fpga_sim::HostEnv *env = new fpga_sim::HostEnv;
  env->wire.clear();
  env->clear_log();
  env->longest_piece = 0;
  if (size > RB_PROC_MAX_WRITE) {
    rb_proc_command(&env->dev, nullptr, size, nullptr);
  } else {
    auto *text = static_cast<char *>(malloc(size + 1 + RB_PROC_SCRATCH));
    if (size > 0) memcpy(text, data, size);
    text[size] = '\0';
    rb_proc_command(&env->dev, text, size, reinterpret_cast<uint8_t *>(text) + size + 1);
    free(text);
  }
  if (env->pending() != 0 || env->live_allocs() != 0 || !env->lock_faults.empty()) abort();
  if (env->longest_piece >= RB_OUT_PIECE) abort();
  return 0;
}
