// Fuzz target: arbitrary bytes as one read of the device driver's status block ("/dev/sdrv1"),
// turned into messages by the event process, before or after the full configuration arrived.
//
// Input: byte 0 bit 0: the full configuration arrived before the read, bit 1: it arrives after;
// the rest is the block (one read takes at most 4096 bytes).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "main_ctrl/event/event_ctrl.h"
#include "main_ctrl/event/event_state.h"
#include "main_ctrl_event/fuzz_event_state.h"

constexpr size_t SDRV_READ_MAX = 4096;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t block = size - 1 < SDRV_READ_MAX ? size - 1 : SDRV_READ_MAX;
  fuzz_event_reset(0);
  if ((data[0] & 1) != 0) event_full_configuration_received();
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) abort();
  if (block > 0 && write(p[1], data + 1, block) != static_cast<ssize_t>(block)) abort();
  tEvent.iSdrvFd = p[0];
  event_read_sdrv_stat();
  tEvent.iSdrvFd = -1;
  close(p[0]);
  close(p[1]);
  if ((data[0] & 2) != 0) event_full_configuration_received();
  fuzz_event_check();
  return 0;
}
