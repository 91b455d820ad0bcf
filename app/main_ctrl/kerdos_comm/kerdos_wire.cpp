/*
 * Checks, widens and narrows frames between the mailbox wire format and the internal message
 * buffer. A frame read from the device must pass kerdos_check_frame before kerdos_widen, which
 * trusts n and copies n minus the header into the body. kerdos_narrow runs the other way and
 * bounds itself against the length field and cap.
 */
#include "main_ctrl/kerdos_comm/kerdos_wire.h"

#include <cstring>

const char *kerdos_frame_fault_text(KERDOS_FRAME_FAULT f) {
  switch (f) {
    case KERDOS_FRAME_OK:
      return "ok";
    case KERDOS_FRAME_SHORT:
      return "shorter than the wire header";
    case KERDOS_FRAME_LENGTH:
      return "length field does not match the bytes read";
    case KERDOS_FRAME_TOO_LONG:
      return "body longer than a message holds";
  }
  return "?";
}

KERDOS_FRAME_FAULT kerdos_check_frame(const uint8_t *wire, size_t n) {
  if (wire == nullptr || n < KERDOS_HEADER_SIZE) return KERDOS_FRAME_SHORT;
  KERDOS_MSG_HEADER_TYPE h;
  memcpy(&h, wire, sizeof h);
  // The length field counts everything after itself, so a 10-byte frame must carry 6: class,
  // instance and four body bytes.
  if (static_cast<size_t>(h.wLength.get()) + 4 != n) return KERDOS_FRAME_LENGTH;
  if (n - KERDOS_HEADER_SIZE > LX_MSG_MAX_BODY) return KERDOS_FRAME_TOO_LONG;
  return KERDOS_FRAME_OK;
}

void kerdos_widen(const uint8_t *wire, size_t n, LX_MSG_TYPE *msg) {
  KERDOS_MSG_HEADER_TYPE h;
  memcpy(&h, wire, sizeof h);
  msg->wMsgTyp = h.wMsgTyp.get();
  msg->wLength = static_cast<uint16_t>(h.wLength.get() + KERDOS_LENGTH_DIFFERENCE);
  // Only class and instance come off the wire, so the rest of the control block is zeroed rather
  // than left from an earlier message.
  memset(&msg->tCtrl, 0, sizeof msg->tCtrl);
  msg->tCtrl.bMsgTypeId = h.bMsgTypeId;
  msg->tCtrl.bInstId = h.bInstId;
  memcpy(msg->abBody, wire + KERDOS_HEADER_SIZE, n - KERDOS_HEADER_SIZE);
}

ssize_t kerdos_narrow(const LX_MSG_TYPE *msg, uint8_t *wire, size_t cap) {
  const uint16_t length = msg->wLength.get();
  // A length below the empty message would make body below wrap to a huge size_t, so it is refused
  // here.
  if (length < LX_MSG_MIN_LENGTH || length > LX_MSG_MAX_LENGTH) return -1;
  const size_t body = length - LX_MSG_MIN_LENGTH;
  const size_t size = body + KERDOS_HEADER_SIZE;
  if (size > cap) return -1;
  KERDOS_MSG_HEADER_TYPE h;
  h.wMsgTyp = msg->wMsgTyp.get();
  h.wLength = static_cast<uint16_t>(length - KERDOS_LENGTH_DIFFERENCE);
  h.bMsgTypeId = msg->tCtrl.bMsgTypeId;
  h.bInstId = msg->tCtrl.bInstId;
  memcpy(wire, &h, sizeof h);
  memcpy(wire + KERDOS_HEADER_SIZE, msg->abBody, body);
  return static_cast<ssize_t>(size);
}
