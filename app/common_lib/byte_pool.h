// A pool of byte values (numbers handed out and given back, such as instance or session numbers).
#pragma once

#include <cstdint>

struct BYTE_POOL_TYPE {
  uint8_t bReadIndex;
  uint8_t bWriteIndex;
  uint8_t bSize;
  uint8_t bLowest;
  uint8_t bHighest;
  uint8_t bEmpty;
  uint8_t *pbBuffer;  // bSize values
};

// Fills the pool with every value from bLowest to bHighest in ascending order. 0, or 1 for a range
// that is empty or holds all 256 values (the size is one byte).
int byte_pool_init(BYTE_POOL_TYPE *ptPool, uint8_t bLowest, uint8_t bHighest);
// The next value, or 0 when the pool is empty.
uint8_t byte_pool_get(BYTE_POOL_TYPE *ptPool);
// Gives a value back: 0, or 1 for a value outside the range or a pool that is already full.
int byte_pool_put(BYTE_POOL_TYPE *ptPool, uint8_t bValue);
void byte_pool_free(BYTE_POOL_TYPE *ptPool);
