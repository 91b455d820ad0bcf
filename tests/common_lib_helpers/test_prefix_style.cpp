// Prefix-style numbers: both conversions for bit rates and sizes, reserved codes, saturation and
// the text form.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common_lib/prefix_style.h"
#include "common_lib_helpers/capture.h"

namespace {

// All 64 bits set: the highest reserved code.
constexpr uint64_t kMax = 0xFFFFFFFFFFFFFFFFull;

// Builds a value directly, without an encoder, so decoding and text can be tried on any pair,
// including invalid prefixes.
PREFIX_STYLE_TYPE ps(uint8_t prefix, uint32_t mantissa) {
  PREFIX_STYLE_TYPE v;
  v.bPrefix = prefix;
  v.dwMantissa = mantissa;
  return v;
}

// The text is copied into a std::string before buf, declared by the macro, goes out of scope.
std::string text_of(PREFIX_STYLE_TYPE v) {
  M_ALLOC_PREFIX_STYLE_STRNG(buf);
  return get_prefix_style_string(v, buf);
}

struct Encode {
  uint64_t value;
  uint8_t prefix;
  uint32_t mantissa;
  const char *text;
};

template <std::size_t N>
void check_encoding(void (*encode)(uint64_t, PREFIX_STYLE_TYPE *), const Encode (&cases)[N]) {
  for (const auto &c : cases) {
    // The 99/99 prefill makes a field the encoder failed to write show up as a mismatch.
    PREFIX_STYLE_TYPE v = ps(99, 99);
    encode(c.value, &v);
    EXPECT_EQ(v.bPrefix, c.prefix) << c.value;
    // The mantissa is stored big-endian (see the record test), so it is read through get().
    EXPECT_EQ(v.dwMantissa.get(), c.mantissa) << c.value;
    EXPECT_EQ(text_of(v), c.text) << c.value;
  }
}

TEST(PrefixStyle, BitRatesEncode) {
  const Encode cases[] = {
      {0, 0, 0, "0 "},
      {999, 0, 999, "999 "},
      {1000, 1, 1000, "1.000 K"},
      {999999, 1, 999999, "999.999 K"},
      {1000000, 2, 1000, "1.000 M"},
      {1234567, 2, 1234, "1.234 M"},
      {9223372036854775808ull, 6, 9223, "9.223 E"},
      {0xFFFFFFFFFFFFFFF9ull, 6, 18446, "18.446 E"},  // the largest value that is not a code
      {0xFFFFFFFEFFFFFFFEull, 6, 18446, "18.446 E"},  // a code only with all high bits set
      {0xFFFFFFFFFFFFFFFAull, 0, 0xFFFFFFFA, "value reserved "},
      {kMax, 0, 0xFFFFFFFF, "value reserved "},
  };
  check_encoding(convert_qword_to_prefix_style_bitrate, cases);
}

// Binary steps of 1024, truncated. For example, 5000 × 1000 / 1024 = 4882.8, which gives mantissa
// 4882.
TEST(PrefixStyle, SizesEncode) {
  const Encode cases[] = {
      {1023, 0, 1023, "1023 "},
      {1024, 1, 1000, "1.000 K"},
      {5000, 1, 4882, "4.882 K"},
      {1048575, 1, 1023999, "1023.999 K"},
      {1048576, 2, 1000, "1.000 M"},
      {1500000, 2, 1429, "1.429 M"},
      {9223372036854775808ull, 6, 8000, "8.000 E"},
      {0xFFFFFFFFFFFFFFFEull, 0, 0xFFFFFFFE, "value reserved "},
  };
  check_encoding(convert_qword_to_prefix_style_size, cases);
}

// Decoding multiplies the mantissa by 1000 or 1024 to the power prefix minus 1, so prefix 1 gives
// the mantissa itself. For example, size 2/1000 gives 1000 × 1024 = 1024000. 18446 × 10^15 still
// fits in 64 bits, but 18446 × 2^50 does not and saturates.
TEST(PrefixStyle, DecodeIncludingTheNonInverseSizeAndSaturation) {
  struct Decode {
    uint8_t prefix;
    uint32_t mantissa;
    uint64_t bitrate, size;
  };
  const Decode cases[] = {
      {0, 999, 999, 999},
      {1, 1000, 1000, 1000},  // prefix 1 stands for the mantissa itself
      {1, 4882, 4882, 4882},  // so 5000 bytes come back as 4882
      {2, 1000, 1000000, 1024000},
      {2, 1234, 1234000, 1263616},
      {2, 1429, 1429000, 1463296},
      {6, 9223, 9223000000000000000ull, 9223ull << 50},
      {6, 16383, 16383000000000000000ull, 16383ull << 50},
      {7, 1, 1000000000000000000ull, 1ull << 60},
      {8, 77, 77, 77},  // no valid prefix: the mantissa
      // Products above 64 bits saturate below the reserved codes.
      {6, 18446, 18446000000000000000ull, PREFIX_STYLE_SATURATED},
      {6, 18447, PREFIX_STYLE_SATURATED, PREFIX_STYLE_SATURATED},
      {7, 19, PREFIX_STYLE_SATURATED, PREFIX_STYLE_SATURATED},
      {7, 0xFFFFFFF9, PREFIX_STYLE_SATURATED, PREFIX_STYLE_SATURATED},
      // Reserved codes, whatever the prefix.
      {0, 0xFFFFFFFA, 0xFFFFFFFFFFFFFFFAull, 0xFFFFFFFFFFFFFFFAull},
      {3, 0xFFFFFFFE, 0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFEull},
  };
  for (const auto &c : cases) {
    const PREFIX_STYLE_TYPE v = ps(c.prefix, c.mantissa);
    EXPECT_EQ(convert_prefix_style_bitrate_to_qword(v), c.bitrate) << int(c.prefix) << "/" << c.mantissa;
    EXPECT_EQ(convert_prefix_style_size_to_qword(v), c.size) << int(c.prefix) << "/" << c.mantissa;
  }
  // Every reserved code passes both ways unchanged.
  for (uint32_t code = PREFIX_STYLE_RESERVED_MIN; code != 0; ++code) {
    PREFIX_STYLE_TYPE v;
    convert_qword_to_prefix_style_bitrate(0xFFFFFFFF00000000ull | code, &v);
    EXPECT_EQ(convert_prefix_style_bitrate_to_qword(v), 0xFFFFFFFF00000000ull | code);
    convert_qword_to_prefix_style_size(0xFFFFFFFF00000000ull | code, &v);
    EXPECT_EQ(convert_prefix_style_size_to_qword(v), 0xFFFFFFFF00000000ull | code);
  }
}

TEST(PrefixStyle, RecordAndTexts) {
  PREFIX_STYLE_TYPE v;
  convert_qword_to_prefix_style_bitrate(1234567, &v);
  // 1234 is 0x04D2. Comparing five bytes relies on the record having no padding between prefix and
  // mantissa.
  const uint8_t wire[5] = {0x02, 0x00, 0x00, 0x04, 0xD2};  // the mantissa big-endian after the prefix
  EXPECT_EQ(memcmp(&v, wire, 5), 0);

  EXPECT_EQ(text_of(ps(8, 5)), "prefix not valid ");
  EXPECT_EQ(text_of(ps(9, 0xFFFFFFFF)), "prefix not valid ");  // the prefix is checked first
  // 4294967289 is 0xFFFFFFF9, the largest mantissa that is not a code; prefix 7 prints it with
  // three decimals and Z.
  EXPECT_EQ(text_of(ps(7, 4294967289u)), "4294967.289 Z");
  EXPECT_EQ(text_of(ps(0, 4294967289u)), "4294967289 ");
  const char *r = nullptr;
  // With no buffer, the function returns a fixed text and writes a hint to stderr instead.
  const std::string err = helpers_test::stderr_of([&] { r = get_prefix_style_string(ps(1, 1), nullptr); });
  EXPECT_STREQ(r, "no output-buffer set! ");
  EXPECT_EQ(err, "no output-buffer set - create one with M_ALLOC_PREFIX_STYLE_STRNG!\n\n");
}

}  // namespace
