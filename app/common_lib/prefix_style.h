// Prefix-style numbers: bit rates and sizes as a unit prefix and a 32-bit mantissa.
//
// Prefix 0: the mantissa is the value. Prefix p (1 K, 2 M, 3 G, 4 T, 5 P, 6 E, 7 Z): the mantissa
// is the value in thousandths of the unit (1000^p for bit rates, 1024^p for sizes), shown with
// three decimals. Mantissas 0xFFFFFFFA to 0xFFFFFFFF are reserved codes (0xFFFFFFFE: no value yet,
// 0xFFFFFFFB: does not apply); as 64-bit values they are 0xFFFFFFFF:code, above every real value.
//
// Decoding a size is not the inverse of encoding it (a mantissa of 1000 with prefix 2 decodes to
// 1,024,000; 5000 bytes come back as 4882): callers scale the decoded value themselves and rely on
// exactly this arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"

struct PREFIX_STYLE_TYPE {
  uint8_t bPrefix;
  be32 dwMantissa;
};
static_assert(sizeof(PREFIX_STYLE_TYPE) == 5);
RECORD_OFFSET(PREFIX_STYLE_TYPE, dwMantissa, 1);

inline constexpr uint8_t PREFIX_STYLE_MAX_PREFIX = 7;
inline constexpr uint32_t PREFIX_STYLE_RESERVED_MIN = 0xFFFFFFFAu;
inline constexpr uint32_t PREFIX_STYLE_NO_VALUE = 0xFFFFFFFEu;
inline constexpr uint32_t PREFIX_STYLE_NOT_APPLICABLE = 0xFFFFFFFBu;
// A product above 64 bits decodes to the largest value that is not a reserved code.
inline constexpr uint64_t PREFIX_STYLE_SATURATED = 0xFFFFFFFFFFFFFFF9ull;

// Size of the text buffer get_prefix_style_string needs, and a way to provide one.
inline constexpr std::size_t PREFIX_STYLE_STRNG_SIZE = 25;
#define M_ALLOC_PREFIX_STYLE_STRNG(name) char name[PREFIX_STYLE_STRNG_SIZE] = {0}

void convert_qword_to_prefix_style_bitrate(uint64_t qwValue, PREFIX_STYLE_TYPE *ptOut);
uint64_t convert_prefix_style_bitrate_to_qword(PREFIX_STYLE_TYPE tValue);
void convert_qword_to_prefix_style_size(uint64_t qwValue, PREFIX_STYLE_TYPE *ptOut);
uint64_t convert_prefix_style_size_to_qword(PREFIX_STYLE_TYPE tValue);

// The text form into pcBuffer (PREFIX_STYLE_STRNG_SIZE bytes): "%u " for prefix 0, "%u.%03u %s"
// with the unit otherwise; fixed texts for a missing buffer, an invalid prefix and a reserved code.
const char *get_prefix_style_string(PREFIX_STYLE_TYPE tValue, char *pcBuffer);
