// Commands of the device's scripts (MSG_2_APPL): "START"/"STOP" a "SERVICE" or a "TEST", turned into
// the menu's request and routed as if the menu had sent it.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "main_ctrl/main_ctrl/main_ctrl_log.h"
#include "main_ctrl/main_ctrl/msg_2_appl_layout.h"

namespace {

constexpr unsigned FIELD_OFFSET = MSG_2_APPL_FIELD_OFFSET;
constexpr unsigned FIELD_SIZE = MSG_2_APPL_FIELD_SIZE;
constexpr uint16_t MC_REQ_BODY = 30;

constexpr uint8_t EVENT_START = 1;
constexpr uint8_t EVENT_STOP = 2;
constexpr unsigned NOF_SERVICE_SLOTS = 38;
constexpr uint8_t NO_SECOND_SERVICE = 15;

// Field k as text; false when it lies outside the message or has no zero byte inside.
bool field_text(const LX_MSG_TYPE *m, unsigned k, char (&out)[FIELD_SIZE]) {
  const unsigned offset = FIELD_OFFSET + k * FIELD_SIZE;
  const unsigned total = m->wLength.get() + 4u;
  out[0] = '\0';
  if (offset >= total) return false;
  const unsigned room = total - offset < FIELD_SIZE ? total - offset : FIELD_SIZE;
  const char *text = reinterpret_cast<const char *>(msg_bytes(m) + offset);
  const size_t len = strnlen(text, room);
  if (len == room) return false;
  memcpy(out, text, len + 1);
  return true;
}

// A decimal number of field k, at most max.
bool field_number(const LX_MSG_TYPE *m, unsigned k, unsigned max, uint8_t *out) {
  char text[FIELD_SIZE];
  const bool present = field_text(m, k, text);
  char *end = nullptr;
  errno = 0;
  const unsigned long v = present && text[0] >= '0' && text[0] <= '9' ? strtoul(text, &end, 10) : 0;
  if (!present || end == nullptr || *end != '\0' || errno != 0 || v > max) {
    MC_PLAIN("msg_2_appl_rcvd: field %u <%s> is no number up to %u", k, text, max);
    return false;
  }
  *out = static_cast<uint8_t>(v);
  return true;
}

// Fills the request from fields 2 to 4; false when the command names nothing that can be started.
bool address_request(const LX_MSG_TYPE *cmd, LX_MSG_TYPE *req) {
  char what[FIELD_SIZE];
  field_text(cmd, 2, what);
  if (strcmp(what, "SERVICE") == 0) {
    uint8_t slot = 0;
    if (!field_number(cmd, 3, NOF_SERVICE_SLOTS - 1, &slot)) return false;
    req->tCtrl.bMsgTypeId = SERVICE_ID;
    req->tCtrl.bInstId = slot;
    return true;
  }
  if (strcmp(what, "TEST") == 0) {
    uint8_t test_type = 0;
    uint8_t service = 0;
    if (!field_number(cmd, 3, 255, &test_type) || !field_number(cmd, 4, NOF_SERVICE_SLOTS - 1, &service)) return false;
    req->tCtrl.bMsgTypeId = TEST_ID;
    req->tCtrl.bInstId = 0;
    req->abBody[1] = test_type;
    req->abBody[2] = service;
    req->abBody[3] = NO_SECOND_SERVICE;  // a script names one service only
    return true;
  }
  MC_PLAIN("msg_2_appl_rcvd: no SERVICE / TEST parameter");
  return false;
}

}  // namespace

void msg_2_appl_rcvd(MC_CTX_TYPE &ctx) {
  LX_MSG_TYPE *req = create_msg(MSG_MC_REQ, MC_REQ_BODY);
  if (req == nullptr) return;
  char action[FIELD_SIZE];
  field_text(ctx.ptRecMsg, 1, action);
  if (strcmp(action, "START") == 0) {
    req->abBody[0] = EVENT_START;
  } else if (strcmp(action, "STOP") == 0) {
    req->abBody[0] = EVENT_STOP;
  } else {
    MC_PLAIN("msg_2_appl_rcvd: no START / STOP parameter");
  }
  if (!address_request(ctx.ptRecMsg, req)) {
    release_msg(&req);  // the script command is released by the main loop
    return;
  }
  release_msg(&ctx.ptRecMsg);
  ctx.ptRecMsg = req;
  main_ctrl_dispatch(ctx);
}
