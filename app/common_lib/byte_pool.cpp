/*
 * Hands out the byte values of a range and takes them back, in a ring buffer that holds each value
 * once: get reads at the read index, put writes at the write index, and bEmpty tells a drained
 * pool from a full one when the two indexes meet.
 */
#include "common_lib/byte_pool.h"

#include <cstdlib>

int byte_pool_init(BYTE_POOL_TYPE *ptPool, uint8_t bLowest, uint8_t bHighest) {
  *ptPool = BYTE_POOL_TYPE{};
  // A range of 0 to 255 would need size 256, which wraps to 0 in one byte.
  if (bHighest < bLowest || (bLowest == 0 && bHighest == 255)) return 1;
  const uint8_t size = static_cast<uint8_t>(bHighest - bLowest + 1);
  ptPool->pbBuffer = static_cast<uint8_t *>(malloc(size));
  if (ptPool->pbBuffer == nullptr) return 1;
  for (uint8_t i = 0; i < size; ++i) ptPool->pbBuffer[i] = static_cast<uint8_t>(bLowest + i);
  ptPool->bSize = size;
  ptPool->bLowest = bLowest;
  ptPool->bHighest = bHighest;
  return 0;
}

uint8_t byte_pool_get(BYTE_POOL_TYPE *ptPool) {
  if (ptPool->bEmpty != 0 || ptPool->bSize == 0) return 0;
  const uint8_t v = ptPool->pbBuffer[ptPool->bReadIndex];
  ptPool->bReadIndex = static_cast<uint8_t>((ptPool->bReadIndex + 1) % ptPool->bSize);
  // Example, range 10..12: three gets return 10, 11 and 12, and leave both indexes at 0 with
  // bEmpty set.
  if (ptPool->bReadIndex == ptPool->bWriteIndex) ptPool->bEmpty = 1;
  return v;
}

int byte_pool_put(BYTE_POOL_TYPE *ptPool, uint8_t bValue) {
  if (ptPool->bSize == 0 || bValue < ptPool->bLowest || bValue > ptPool->bHighest) return 1;
  // Equal indexes without the empty flag: every value is in the pool, a further one would
  // overwrite a value not yet handed out.
  if (ptPool->bEmpty == 0 && ptPool->bReadIndex == ptPool->bWriteIndex) return 1;
  ptPool->pbBuffer[ptPool->bWriteIndex] = bValue;
  ptPool->bWriteIndex = static_cast<uint8_t>((ptPool->bWriteIndex + 1) % ptPool->bSize);
  ptPool->bEmpty = 0;
  return 0;
}

void byte_pool_free(BYTE_POOL_TYPE *ptPool) {
  free(ptPool->pbBuffer);
  *ptPool = BYTE_POOL_TYPE{};
}
