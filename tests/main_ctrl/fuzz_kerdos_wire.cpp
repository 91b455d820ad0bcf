// Fuzz target: arbitrary bytes as one read from the mailbox. A frame is either refused or widened
// into an internal message that describes exactly its bytes and narrows back to the same frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "main_ctrl/kerdos_comm/kerdos_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > KERDOS_MAX_READ) size = KERDOS_MAX_READ;  // one read takes no more
  if (kerdos_check_frame(data, size) != KERDOS_FRAME_OK) return 0;
  static LX_MSG_TYPE msg;
  memset(&msg, 0xEE, sizeof msg);
  kerdos_widen(data, size, &msg);
  if (msg.wLength.get() != size + 5 || msg_body_length(&msg) != size - KERDOS_HEADER_SIZE) abort();
  if (msg.tCtrl.bMsgTypeId != data[4] || msg.tCtrl.bInstId != data[5]) abort();
  for (size_t b = 6; b < LX_MSG_HEADER_SIZE; ++b) {
    if (msg_bytes(&msg)[b] != 0) abort();
  }
  static uint8_t back[KERDOS_HEADER_SIZE + LX_MSG_MAX_BODY];
  if (kerdos_narrow(&msg, back, sizeof back) != static_cast<ssize_t>(size)) abort();
  if (memcmp(back, data, size) != 0) abort();
  return 0;
}
