// The menu's wire header against the internal header: frames taken apart byte for byte, refused
// frames, and the way back.
#include <cstring>

#include <gtest/gtest.h>

#include "main_ctrl/kerdos_comm/kerdos_wire.h"

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> l) {
  std::vector<uint8_t> v;
  for (int b : l) v.push_back(static_cast<uint8_t>(b));
  return v;
}

}  // namespace

TEST(KerdosWire, FramesWidenToTheInternalHeaderAndNarrowBack) {
  const struct {
    std::vector<uint8_t> wire;
    std::vector<uint8_t> internal;  // the whole internal message
  } cases[] = {
      // handshake: type 47, length 3, class 0, instance 0, event 0
      {bytes({0x2F, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00}),
       bytes({0x00, 0x2F, 0x00, 0x0C, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00})},
      // type 0x1234, class 5, instance 7, body 01 02 03: length 5 on the wire, 14 inside
      {bytes({0x34, 0x12, 0x05, 0x00, 0x05, 0x07, 0x01, 0x02, 0x03}),
       bytes({0x12, 0x34, 0x00, 0x0E, 0x05, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03})},
      // no body at all
      {bytes({0x05, 0x00, 0x02, 0x00, 0x04, 0xFF}), bytes({0x00, 0x05, 0x00, 0x0B, 0x04, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(kerdos_check_frame(c.wire.data(), c.wire.size()), KERDOS_FRAME_OK);
    LX_MSG_TYPE msg;
    memset(&msg, 0xAB, sizeof msg);
    kerdos_widen(c.wire.data(), c.wire.size(), &msg);
    EXPECT_EQ(std::vector<uint8_t>(msg_bytes(&msg), msg_bytes(&msg) + c.internal.size()), c.internal);
    uint8_t back[300];
    ASSERT_EQ(kerdos_narrow(&msg, back, sizeof back), static_cast<ssize_t>(c.wire.size()));
    EXPECT_EQ(std::vector<uint8_t>(back, back + c.wire.size()), c.wire);
  }
}

TEST(KerdosWire, FramesThatDoNotDescribeThemselvesAreRefused) {
  std::vector<uint8_t> long_frame(1024, 0);
  long_frame[2] = 0x10;  // claims 4112 bytes
  long_frame[3] = 0x10;
  const struct {
    std::vector<uint8_t> wire;
    KERDOS_FRAME_FAULT fault;
  } cases[] = {
      {{}, KERDOS_FRAME_SHORT},
      {bytes({0x05, 0x00, 0x02, 0x00, 0x04}), KERDOS_FRAME_SHORT},
      {bytes({0x05, 0x00, 0x04, 0x00, 0x04, 0x00, 0x01}), KERDOS_FRAME_LENGTH},  // one byte missing
      {bytes({0x05, 0x00, 0x02, 0x00, 0x04, 0x00, 0x01}), KERDOS_FRAME_LENGTH},  // one byte too many
      {bytes({0x05, 0x00, 0x00, 0x00, 0x04, 0x00}), KERDOS_FRAME_LENGTH},        // length below the header
      {long_frame, KERDOS_FRAME_LENGTH},
  };
  for (const auto &c : cases) EXPECT_EQ(kerdos_check_frame(c.wire.data(), c.wire.size()), c.fault) << c.wire.size();
}

TEST(KerdosWire, NarrowingKeepsWithinTheBufferAndTheLengthRules) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_TEST, 282);
  memset(m->abBody, 0x5A, 282);
  uint8_t wire[KERDOS_HEADER_SIZE + LX_MSG_MAX_BODY];
  EXPECT_EQ(kerdos_narrow(m, wire, sizeof wire), 288);
  EXPECT_EQ(get_le16(wire + 2), 284);
  EXPECT_EQ(kerdos_narrow(m, wire, 287), -1);  // does not fit the caller's buffer
  m->wLength = 10;                             // below an empty message
  EXPECT_EQ(kerdos_narrow(m, wire, sizeof wire), -1);
  release_msg(&m);
}
