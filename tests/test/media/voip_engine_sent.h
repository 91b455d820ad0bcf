// What the VoIP call tests share to see what the engine received: the messages still waiting in a
// reader the test keeps on the engine's FIFO (a call's end closes test_ctrl's end of it, and the
// harness makes it anew), and the messages as events.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/byteorder.h"
#include "test/core/tc_here.h"

namespace voiptest {

// The whole messages waiting in `reader` (none when it is -1), appended to `sent`.
inline void read_kept_fifo(int reader, std::vector<testctrltest::Sent> &sent) {
  uint8_t raw[8192];
  const ssize_t n = reader >= 0 ? read(reader, raw, sizeof raw) : -1;
  for (ssize_t at = 0; n > 0 && at + 4 <= n;) {
    const std::size_t size = get_be16(raw + at + 2) + 4u;
    if (at + static_cast<ssize_t>(size) > n) break;
    sent.push_back({std::vector<uint8_t>(raw + at, raw + at + size)});
    at += static_cast<ssize_t>(size);
  }
}

// MSG_CE_TEST_COMMON as (event, body from message byte 17), each checked to be for instance `ix`;
// other messages as (-type, whole message).
inline std::vector<std::pair<int, std::vector<uint8_t>>> engine_events_of(const std::vector<testctrltest::Sent> &sent,
                                                                          uint8_t ix) {
  std::vector<std::pair<int, std::vector<uint8_t>>> out;
  for (const testctrltest::Sent &s : sent) {
    if (s.is(MSG_CE_TEST_COMMON)) {
      EXPECT_EQ(s.at(7), ix);
      out.push_back({get_be16(&s.bytes[15]), std::vector<uint8_t>(s.bytes.begin() + 17, s.bytes.end())});
    } else {
      out.push_back({-static_cast<int>(s.type()), s.bytes});
    }
  }
  return out;
}

}  // namespace voiptest
