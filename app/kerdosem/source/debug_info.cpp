// The online-debug sender that the message layer registers with error_report: the text as
// MSG_DEBUG_INFO to trace_ctrl, cut to the 200-byte body.
#include <cstring>

#include "kerdosem/source/messages.h"

namespace {

constexpr uint16_t DEBUG_INFO_BODY = 200;

}  // namespace

void send_msg_debug_info(const char *text) {
  LX_MSG_TYPE *m = create_msg(MSG_DEBUG_INFO, DEBUG_INFO_BODY);
  if (m == nullptr) return;
  std::size_t len = strlen(text);
  if (len > DEBUG_INFO_BODY - 1) len = DEBUG_INFO_BODY - 1;
  memcpy(m->abBody, text, len);
  m->abBody[len] = '\0';
  m->wLength = static_cast<uint16_t>(LX_MSG_MIN_LENGTH + len + 1);
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}
