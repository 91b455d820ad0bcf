// What the VoIP call tests share to see what the engine received: the messages still waiting in a
// reader the test keeps on the engine's FIFO (a call's end closes test_ctrl's end of it, and the
// harness makes it anew), and the messages as events.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/byteorder.h"
#include "kerdosem/source/messages.h"
#include "test/core/tc_here.h"
#include "test/media/source/test_voip_call.h"

namespace voiptest {

// A reader of the engine's FIFO as it is now, `reader` closed first (-1: none): a test's end closes
// test_ctrl's sending descriptor of ext_voip, which in this one process is also the test's reading
// one, and the harness makes the FIFO anew, so that a second reader keeps what was sent before the
// close. -1 when there is none.
inline int keep_engine_fifo(int reader) {
  if (reader >= 0) close(reader);
  char fifo[128];
  return fifo_path_of(IPC_EXT_VOIP, fifo, sizeof fifo) == 0 ? open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
}

// The jitter buffer program's report body: its pid and status.
inline std::vector<uint8_t> jb(uint32_t pid, uint32_t status = 0) {
  std::vector<uint8_t> b(VOIP_JB_BODY, 0);
  put_be32(&b[0], pid);
  put_be32(&b[4], status);
  return b;
}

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
