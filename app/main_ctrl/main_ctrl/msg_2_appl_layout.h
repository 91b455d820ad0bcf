// MSG_2_APPL, the text command of the device's scripts: NUL-terminated text fields of 25 bytes from
// message byte 16 (field k at 16 + 25 k); field 0 names the event, the receiver reads the others.
#pragma once

inline constexpr unsigned MSG_2_APPL_FIELD_OFFSET = 16;
inline constexpr unsigned MSG_2_APPL_FIELD_SIZE = 25;  // 24 characters and the zero byte
inline constexpr unsigned MSG_2_APPL_FIELDS = 5;       // fields a command always carries
