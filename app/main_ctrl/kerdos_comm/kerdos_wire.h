// The menu's wire format on the mailbox device, and the conversion between a wire message and the
// internal message buffer.
//
// A wire message is a 6-byte little-endian header (type, length, class, instance) and the body. The
// length field counts the class and instance bytes and the body, so a wire message of n bytes has
// the length field n - 4, and the internal length field is the wire length field + 9. Only the
// class and instance bytes of the internal control block cross the wire.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"
#include "kerdosem/source/messages.h"

struct KERDOS_MSG_HEADER_TYPE {
  le16 wMsgTyp;        // 0  MSG_* id
  le16 wLength;        // 2  2 + body length
  uint8_t bMsgTypeId;  // 4  class
  uint8_t bInstId;     // 5  instance
};
static_assert(sizeof(KERDOS_MSG_HEADER_TYPE) == 6);
RECORD_OFFSET(KERDOS_MSG_HEADER_TYPE, wLength, 2);
RECORD_OFFSET(KERDOS_MSG_HEADER_TYPE, bMsgTypeId, 4);
RECORD_OFFSET(KERDOS_MSG_HEADER_TYPE, bInstId, 5);

inline constexpr size_t KERDOS_HEADER_SIZE = sizeof(KERDOS_MSG_HEADER_TYPE);
// One read from the device takes at most this much: one wire message.
inline constexpr size_t KERDOS_MAX_READ = 1024;
// The largest wire message drv_comm writes (header and body), and the largest body in it.
inline constexpr size_t MAX_LINUX_2_KERDOS_MSG_LENGTH = 288;
inline constexpr uint16_t KERDOS_MAX_BODY_TO_MENU = MAX_LINUX_2_KERDOS_MSG_LENGTH - KERDOS_HEADER_SIZE;
// Internal length field = wire length field + this.
inline constexpr uint16_t KERDOS_LENGTH_DIFFERENCE = LX_MSG_MIN_LENGTH - 2;

// Why a frame from the device was refused.
enum KERDOS_FRAME_FAULT {
  KERDOS_FRAME_OK = 0,
  KERDOS_FRAME_SHORT,         // fewer bytes than the header
  KERDOS_FRAME_LENGTH,        // the length field does not describe the bytes read
  KERDOS_FRAME_TOO_LONG,      // more body than an internal message holds
};
const char *kerdos_frame_fault_text(KERDOS_FRAME_FAULT f);

// Checks a frame of n bytes read from the device.
KERDOS_FRAME_FAULT kerdos_check_frame(const uint8_t *wire, size_t n);

// Widens a checked frame into msg (a whole 2107-byte buffer): type and length big-endian, class and
// instance at bytes 4 and 5, bytes 6 to 14 zero, the body unchanged from byte 15. The body bytes
// after the message are not touched.
void kerdos_widen(const uint8_t *wire, size_t n, LX_MSG_TYPE *msg);

// Narrows an internal message into wire (room for cap bytes). Returns the wire size (body + 6), or
// -1 when the message does not fit or its length field is below the empty message.
ssize_t kerdos_narrow(const LX_MSG_TYPE *msg, uint8_t *wire, size_t cap);
