// Fuzz target: the event process's dispatch fed arbitrary messages through its queue: the
// configuration chain, registrations for USB device kinds, expiries of its polling timer and
// anything else. Input: byte 0 the ports' power (bit 0 port 0, bit 1 port 1, bit 2 NFS root),
// bytes 1-2 the kinds registered before (u16 little-endian bit mask), then messages in the
// harnesses' frame form (tests/fuzz/fuzz_support.h); a frame whose type is the polling timer's
// expiry carries the running timer's handle, so that the polling goes on.
// After each input what the process sent and kept passes the checks of fuzz_event_check.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byteorder.h"
#include "fuzz/fuzz_support.h"
#include "main_ctrl/event/event_ctrl.h"
#include "main_ctrl/event/event_state.h"
#include "main_ctrl_event/fuzz_event_state.h"

namespace {

void deliver(LX_MSG_TYPE *m) {
  if (msg_type(m) == MSG_EXPIRY && msg_body_length(m) >= TIMER_HANDLE_SIZE && m->abBody[0] == 0xEE) {
    memcpy(m->abBody, &tEvent.tPollTimer, TIMER_HANDLE_SIZE);
  }
  if (__snd_msg(IPC_EVENT, &m, 1) < 0) abort();
  event_message_evaluation(fuzz_event_ctx());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  fuzz_event_reset(data[0]);
  fuzz_event_register(get_le16(&data[1]));
  fuzz_each_message(data + 3, size - 3, deliver);
  fuzz_event_check();
  return 0;
}
