// MSG_2_APPL, the text command of the device's scripts: NUL-terminated text fields of 25 bytes from
// message byte 16 (field k at 16 + 25 k); field 0 names the event, the receiver reads the others.
#pragma once

#include "common_lib/line_types.h"
#include "kerdosem/source/messages.h"

inline constexpr unsigned MSG_2_APPL_FIELD_OFFSET = 16;
inline constexpr unsigned MSG_2_APPL_FIELD_SIZE = 25;  // 24 characters and the zero byte
inline constexpr unsigned MSG_2_APPL_FIELDS = 5;       // fields a command always carries

// The virtual lines' form ("VL-" events to vl_ctrl): field 3 a gateway, field 4 an IPv6 address.
// IPv6 texts are written compressed; one still longer than 24 characters goes whole into a 40-byte
// field after field 4 (the 25-byte field stays empty): field 3's at byte 141, field 4's at 181.
inline constexpr unsigned MSG_2_APPL_VL_PREFIX_SIZE = 3;  // "VL-"
inline constexpr unsigned MSG_2_APPL_WIDE_FIELD_SIZE = 40;
inline constexpr unsigned MSG_2_APPL_WIDE_FIELD_OFFSET[2] = {141, 181};  // of fields 3 and 4
inline constexpr unsigned MSG_2_APPL_VL_END = 221;  // the message's length, header included

// The VL id of field 1 (decimal digits, 0..50); NOF_VIRTUAL_LINES for a message without the field
// or with anything else in it.
inline uint8_t msg_2_appl_vl(const LX_MSG_TYPE *m) {
  const unsigned at = MSG_2_APPL_FIELD_OFFSET + MSG_2_APPL_FIELD_SIZE;
  if (static_cast<unsigned>(msg_body_length(m) + LX_MSG_HEADER_SIZE) < at + MSG_2_APPL_FIELD_SIZE) {
    return NOF_VIRTUAL_LINES;
  }
  const char *f = reinterpret_cast<const char *>(msg_bytes(m)) + at;
  unsigned v = 0;
  unsigned n = 0;
  while (n < 3 && f[n] >= '0' && f[n] <= '9') v = v * 10 + static_cast<unsigned>(f[n++] - '0');
  if (n == 0 || f[n] != '\0' || v >= NOF_VIRTUAL_LINES) return NOF_VIRTUAL_LINES;
  return static_cast<uint8_t>(v);
}
