// Fuzz target: the upload tests' calculation over shared areas the uploaders (outside programs)
// write, with the test's events in between.
//
// Input: 8 bytes of setting (size in KiB u16, count u8, N u8, line rate in kbit/s u32), then steps
// of one event byte and a 320-byte area: event 0..199 a poll that many ms after the last, 200..249
// the next repetition, 250..255 a stop. Percentages stay in range or read "not applicable", and
// record 5 is made of every snapshot; the sanitizers watch the arithmetic.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/byteorder.h"
#include "test/core/source/test_upload_calc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  const uint64_t s = static_cast<uint64_t>(get_be16(data)) * 1024;
  const uint8_t uploads = data[3];
  TEST_UL_CALC_TYPE c;
  test_ul_calc_init(&c, s, 1, get_be16(data), data[2], uploads, static_cast<uint64_t>(get_be32(data + 4)) * 1000);
  data += 8;
  size -= 8;
  uint64_t now = 0;
  uint8_t area[TEST_UL_SHM_SIZE];
  while (size >= 1) {
    const uint8_t ev = data[0];
    const size_t n = size - 1 < sizeof area ? size - 1 : sizeof area;
    memset(area, 0, sizeof area);
    memcpy(area, data + 1, n);
    data += 1 + n;
    size -= 1 + n;
    if (ev < 200) {
      now += ev;
      TEST_UL_SHM_SUM_TYPE sum;
      test_ul_shm_sum(area, uploads, &sum);
      test_ul_calc(&c, &sum, now, uploads);
    } else if (ev < 250) {
      test_ul_calc_next(&c);
    } else {
      test_ul_calc_stopped(&c);
    }
    const TEST_UL_RESULT_TYPE &r = c.tSnapshot;
    if ((r.bPercent > 100 && r.bPercent != TEST_RATE_PERCENT_NONE) ||
        (r.bOverall > 100 && r.bOverall != TEST_RATE_PERCENT_NONE)) {
      abort();
    }
    if (s != 0 && c.qwRepBytes < s && c.tResult.bPercent == 100) abort();
    uint8_t out[TEST_UL_RECORD_SIZE];
    test_ul_record(&r, out);
  }
  return 0;
}
