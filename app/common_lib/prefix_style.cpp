/*
 * Converts 64-bit bit rates and sizes into prefix-style records and back, and formats a record as
 * text. Encoding divides by 1000 for bit rates, or shifts by 10 bits for sizes, until the value
 * fits. Decoding for both goes through one helper that multiplies in double precision. Reserved
 * codes keep their low 32 bits in both directions.
 */
#include "common_lib/prefix_style.h"

#include <cstdio>

#include "base/error_report.h"

namespace {

const char *const kUnits[PREFIX_STYLE_MAX_PREFIX + 1] = {"", "K", "M", "G", "T", "P", "E", "Z"};

bool is_reserved_qword(uint64_t v) {
  // Only the top six values qualify: for example 0xFFFFFFFFFFFFFFFE has an all-ones high half and
  // a low half of at least 0xFFFFFFFA.
  return (v >> 32) == 0xFFFFFFFFu && static_cast<uint32_t>(v) >= PREFIX_STYLE_RESERVED_MIN;
}

uint64_t reserved_qword(uint32_t code) { return 0xFFFFFFFF00000000ull | code; }

void set(PREFIX_STYLE_TYPE *out, uint8_t prefix, uint32_t mantissa) {
  out->bPrefix = prefix;
  out->dwMantissa = mantissa;
}

// mantissa x base^(prefix - 1) for prefixes 2 to 7, in double precision as the senders compute it;
// other prefixes stand for the mantissa itself.
uint64_t decode(PREFIX_STYLE_TYPE v, double base) {
  const uint32_t m = v.dwMantissa;
  if (m >= PREFIX_STYLE_RESERVED_MIN) return reserved_qword(m);
  // Prefix 1 also returns the mantissa, since base^(1-1) is 1.
  if (v.bPrefix < 2 || v.bPrefix > PREFIX_STYLE_MAX_PREFIX) return m;
  double d = m;
  for (uint8_t i = 1; i < v.bPrefix; ++i) d *= base;
  // Converting a double of 2^64 or more to an integer is undefined; such mantissas can arrive
  // from outside.
  if (d >= 18446744073709551616.0) return PREFIX_STYLE_SATURATED;
  return static_cast<uint64_t>(d);
}

}  // namespace

void convert_qword_to_prefix_style_bitrate(uint64_t qwValue, PREFIX_STYLE_TYPE *ptOut) {
  if (is_reserved_qword(qwValue)) return set(ptOut, 0, static_cast<uint32_t>(qwValue));
  if (qwValue < 1000) return set(ptOut, 0, static_cast<uint32_t>(qwValue));
  uint8_t p = 0;
  uint64_t q = qwValue;
  uint64_t last = q;
  // Keeping the quotient before the last division holds three more digits. For 1,234,567 the loop
  // leaves last=1234 and p=2, which shows as 1.234 M.
  while (q >= 1000) {
    last = q;
    q /= 1000;
    ++p;
  }
  // The last quotient of 1000 or more: the value in thousandths of unit p.
  set(ptOut, p, static_cast<uint32_t>(last));
}

uint64_t convert_prefix_style_bitrate_to_qword(PREFIX_STYLE_TYPE tValue) { return decode(tValue, 1000.0); }

void convert_qword_to_prefix_style_size(uint64_t qwValue, PREFIX_STYLE_TYPE *ptOut) {
  if (is_reserved_qword(qwValue)) return set(ptOut, 0, static_cast<uint32_t>(qwValue));
  if (qwValue < 1024) return set(ptOut, 0, static_cast<uint32_t>(qwValue));
  uint8_t p = 1;
  uint64_t v = qwValue;
  // The loop stops one shift early so the remainder can be scaled to thousandths. For 3,145,728, v
  // becomes 3072 with p=2, and 3072*1000/1024 gives a mantissa of 3000.
  while ((v >> 10) >= 1024) {
    v >>= 10;
    ++p;
  }
  set(ptOut, p, static_cast<uint32_t>(static_cast<double>(v) * 1000.0 / 1024.0));
}

uint64_t convert_prefix_style_size_to_qword(PREFIX_STYLE_TYPE tValue) { return decode(tValue, 1024.0); }

const char *get_prefix_style_string(PREFIX_STYLE_TYPE tValue, char *pcBuffer) {
  if (pcBuffer == nullptr) {
    error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "%s",
                 "no output-buffer set - create one with M_ALLOC_PREFIX_STYLE_STRNG!\n");
    return "no output-buffer set! ";
  }
  if (tValue.bPrefix > PREFIX_STYLE_MAX_PREFIX) return "prefix not valid ";
  const uint32_t m = tValue.dwMantissa;
  if (m >= PREFIX_STYLE_RESERVED_MIN) return "value reserved ";
  if (tValue.bPrefix == 0) {
    snprintf(pcBuffer, PREFIX_STYLE_STRNG_SIZE, "%u ", m);
  } else {
    // With m=1234 and prefix 2, this prints "1.234 M".
    snprintf(pcBuffer, PREFIX_STYLE_STRNG_SIZE, "%u.%03u %s", m / 1000, m % 1000, kUnits[tValue.bPrefix]);
  }
  return pcBuffer;
}
