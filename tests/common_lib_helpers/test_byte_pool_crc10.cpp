// The byte-value pool and the ATM cell CRC-10.
#include <cstring>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "common_lib/byte_pool.h"
#include "common_lib/crc10.h"

namespace {

TEST(BytePool, HandsOutEveryValueOnceAndTakesThemBack) {
  BYTE_POOL_TYPE pool;
  ASSERT_EQ(byte_pool_init(&pool, 10, 14), 0);
  for (uint8_t v : {10, 11, 12, 13, 14}) EXPECT_EQ(byte_pool_get(&pool), v);
  EXPECT_EQ(pool.bEmpty, 1);
  EXPECT_EQ(byte_pool_get(&pool), 0);  // empty
  EXPECT_EQ(byte_pool_put(&pool, 9), 1);   // outside the range
  EXPECT_EQ(byte_pool_put(&pool, 15), 1);
  EXPECT_EQ(byte_pool_put(&pool, 12), 0);
  EXPECT_EQ(byte_pool_put(&pool, 10), 0);
  EXPECT_EQ(pool.bEmpty, 0);
  EXPECT_EQ(byte_pool_get(&pool), 12);  // in the order given back, wrapping around
  EXPECT_EQ(byte_pool_get(&pool), 10);
  EXPECT_EQ(byte_pool_get(&pool), 0);
  for (uint8_t v : {14, 13, 12, 11, 10}) EXPECT_EQ(byte_pool_put(&pool, v), 0);
  EXPECT_EQ(byte_pool_put(&pool, 11), 1);  // full: a further value would overwrite one
  std::set<int> seen;
  for (int i = 0; i < 5; ++i) seen.insert(byte_pool_get(&pool));
  EXPECT_EQ(seen, (std::set<int>{10, 11, 12, 13, 14}));
  byte_pool_free(&pool);
  EXPECT_EQ(pool.pbBuffer, nullptr);

  EXPECT_EQ(byte_pool_init(&pool, 5, 4), 1);
  EXPECT_EQ(byte_pool_init(&pool, 0, 255), 1);  // 256 values do not fit the one-byte size
  ASSERT_EQ(byte_pool_init(&pool, 1, 255), 0);
  EXPECT_EQ(pool.bSize, 255);
  byte_pool_free(&pool);
}

// CRC-10 computed bit by bit from the polynomial: the remainder of the message times x^10.
uint16_t crc10_reference(const uint8_t *data, unsigned bits) {
  unsigned r = 0;
  for (unsigned i = 0; i < bits + 10; ++i) {
    const unsigned bit = i < bits ? (data[i / 8] >> (7 - i % 8)) & 1u : 0u;
    r = (r << 1) | bit;
    if ((r & 0x400) != 0) r ^= 0x633;
  }
  return static_cast<uint16_t>(r);
}

TEST(Crc10, OamCellsCarryTheirCrc) {
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    uint8_t cell[ATM_CELL_HEADER_SIZE + ATM_CELL_PAYLOAD_SIZE];
    for (auto &b : cell) b = static_cast<uint8_t>(rng());
    uint8_t *payload = cell + ATM_CELL_HEADER_SIZE;
    payload[46] &= 0xFC;  // the last 10 bits hold the CRC
    payload[47] = 0;
    const uint16_t crc = atm_cell_crc10(cell);
    EXPECT_EQ(crc, crc10_reference(payload, 48 * 8 - 10));
    EXPECT_LT(crc, 0x400);
    payload[46] |= static_cast<uint8_t>(crc >> 8);
    payload[47] = static_cast<uint8_t>(crc);
    EXPECT_EQ(atm_cell_crc10(cell), 0);
    // Bytes may come in several calls.
    EXPECT_EQ(update_crc10_by_bytes(update_crc10_by_bytes(0, payload, 20), payload + 20, 28), 0);
    payload[rng() % 46] ^= static_cast<uint8_t>(1u << (rng() % 8));
    EXPECT_NE(atm_cell_crc10(cell), 0);
  }
}

}  // namespace
