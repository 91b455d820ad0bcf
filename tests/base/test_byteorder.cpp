/*
 * Checks that the big- and little-endian wrappers store each value in their own byte order, read
 * it back unchanged, and agree with the get_be/get_le readers.
 */
#include <gtest/gtest.h>

#include "base/byteorder.h"

TEST(ByteOrder, WrappersStoreTheRightOrder) {
  struct REC {
    be16 a;
    le16 b;
    be32 c;
    le32 d;
    be64 e;
    le64 f;
  } r{};
  // The fields take 2+2+4+4+8+8 bytes with no padding, so they start at offsets 0, 2, 4, 8, 12 and
  // 20.
  static_assert(sizeof(REC) == 28);
  r.a = 0x1234;
  r.b = 0x1234;
  r.c = 0x01020304;
  r.d = 0x01020304;
  r.e = 0x0102030405060708ull;
  r.f = 0x0102030405060708ull;
  const auto *p = reinterpret_cast<const uint8_t *>(&r);
  const uint8_t want[28] = {0x12, 0x34, 0x34, 0x12, 1, 2, 3, 4, 4, 3, 2, 1, 1, 2, 3, 4,
                            5,    6,    7,    8,    8, 7, 6, 5, 4, 3, 2, 1};
  for (int i = 0; i < 28; ++i) EXPECT_EQ(p[i], want[i]) << i;
  EXPECT_EQ(r.a.get(), 0x1234);
  EXPECT_EQ(r.b.get(), 0x1234);
  EXPECT_EQ(uint32_t(r.c), 0x01020304u);
  EXPECT_EQ(r.d.get(), 0x01020304u);
  EXPECT_EQ(r.e.get(), 0x0102030405060708ull);
  EXPECT_EQ(r.f.get(), 0x0102030405060708ull);
  EXPECT_EQ(get_be32(p + 4), 0x01020304u);
  EXPECT_EQ(get_le32(p + 8), 0x01020304u);
  EXPECT_EQ(get_be64(p + 12), 0x0102030405060708ull);
  EXPECT_EQ(get_le64(p + 20), 0x0102030405060708ull);
  EXPECT_EQ(get_be16(p), 0x1234);
  EXPECT_EQ(get_le16(p + 2), 0x1234);
}
