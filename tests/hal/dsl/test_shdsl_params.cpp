// The SHDSL parameter area of the open request (message bytes 94 to 131) for a table of access
// profiles and sublayers, against bytes written by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hal/dsl/dsl_support.h"
#include "hal/controllers/hw_shdsl.h"

namespace dsltest {
namespace {

// The profile bytes every case starts from; a case sets bLine (R[1]), bMode (R[14]), the rate
// select (R[20]) and its own further bytes.
AccessProfile base_profile(uint8_t line, uint8_t mode, uint8_t select) {
  // A byte at decimal index n holds the value whose hex digits read n (byte 21 holds 0x21, byte 40
  // holds 0x40), so each byte of an expected area shows which profile byte it came from; bytes 27
  // and 34 hold copy lengths instead.
  AccessProfile r = profile({{1, line},  {14, mode}, {20, select}, {21, 0x21}, {22, 0x22}, {23, 0x23}, {24, 0x24},
                             {25, 0x25}, {26, 0x26}, {27, 6},      {34, 5},    {40, 0x40}, {41, 0x41}, {43, 0x43},
                             {45, 0x45}, {47, 0x47}, {49, 0x49},   {50, 0x50}, {51, 0x51}, {52, 0x52}});
  // Bytes 28-33 become 0x28..0x2d, the source of area bytes 106-111, whose length byte R[27] is 6;
  // the "short copies" row sets R[27] to 2 and gets 2829 followed by four zero bytes.
  for (unsigned n = 28; n <= 33; ++n) r[n] = static_cast<uint8_t>(n - 28 + 0x28);
  // Bytes 35-39 become 0x35..0x39, the source of area bytes 115-119, whose length byte is R[34]
  // (5); R[34] = 0 leaves all five zero.
  for (unsigned n = 35; n <= 39; ++n) r[n] = static_cast<uint8_t>(n - 35 + 0x35);
  // Bytes 61-66 reappear unchanged as area bytes 126-131 in every row.
  for (unsigned n = 61; n <= 66; ++n) r[n] = static_cast<uint8_t>(n - 61 + 0x61);
  return r;
}

// One row: the profile to build, the sublayer to pass, the expected 38 area bytes and the expected
// stderr text.
struct Case {
  const char *name;
  uint8_t line, mode, select;
  // Passed as the third argument of shdsl_fill_parameters, not read from the profile.
  uint32_t sublayer;
  // Written over the base profile, so a row can replace bytes such as R[27].
  std::vector<std::pair<unsigned, uint8_t>> more;
  // Bytes 94-97 | 98-101 | 102-105 | 106-111 | 112-114 | 115-119 | 120 | 121-124 | 125 | 126-131
  const char *area;
  // An empty string requires empty stderr; otherwise the text must appear in it, along with the
  // HW_SHDSL tag.
  const char *log;  // the complaint, or ""
};

const Case CASES[] = {
    {"line 2, sublayer 3, low rate select",
     2,
     4,
     0,
     3,
     {},
     "41434547 12012223 00212426 28292a2b2c2d 012500 3536373839 01 50524951 00 616263646566",
     ""},
    {"line 2, sublayer 3, rate select 2",
     2,
     4,
     2,
     3,
     {},
     "41434547 12013839 02212426 28292a2b2c2d 012500 3536373839 01 50524951 00 616263646566",
     ""},
    {"line 1, ATM",
     1,
     0,
     0,
     0,
     {},
     "41434547 02003700 00212426 28292a2b2c2d 012500 3536373839 01 50524951 00 616263646566",
     ""},
    {"line 0, ATM, mode 7",
     0,
     7,
     0,
     0,
     {},
     "41434547 00003700 00212426 28292a2b2c2d 012500 3536373839 01 50524951 00 616263646566",
     ""},
    {"line 3, automatic, rate select 2",
     3,
     5,
     2,
     5,
     {},
     "41434547 1b014000 02212426 28292a2b2c2d 012500 3536373839 01 50524951 00 616263646566",
     ""},
    {"sublayer 7",
     2,
     4,
     0,
     7,
     {},
     "41434547 00010000 00212426 28292a2b2c2d 012500 3536373839 01 50524951 00 616263646566",
     "unknown bSublayer<7>"},
    {"line 5",
     5,
     4,
     0,
     3,
     {},
     "41434547 00000000 00212426 28292a2b2c2d 012500 3536373839 01 50524951 00 616263646566",
     "unknown bLine<5>"},
    {"mode 6",
     2,
     6,
     0,
     3,
     {},
     "41434547 12002223 00212426 28292a2b2c2d 012500 3536373839 01 50524951 00 616263646566",
     "unknown bMode<6>"},
    {"bit pairs (1, 0), (1, 3), (0, 5), (2, 6)",
     2,
     4,
     0,
     3,
     {{53, 0}, {54, 1}, {55, 3}, {56, 1}, {57, 5}, {59, 6}, {60, 2}},
     "41434547 12012223 00212426 28292a2b2c2d 012500 3536373839 02 50524951 09 616263646566",
     ""},
    {"copy lengths above their fields",
     2,
     4,
     0,
     3,
     {{27, 9}, {34, 8}},
     "41434547 12012223 00212426 28292a2b2c2d 012500 3536373839 01 50524951 00 616263646566",
     "copy length <9> at profile byte 27 above the 6 bytes of its field: 6 copied"},
    {"short copies",
     2,
     4,
     0,
     3,
     {{27, 2}, {34, 0}},
     "41434547 12012223 00212426 282900000000 012500 0000000000 01 50524951 00 616263646566",
     ""},
};

TEST(ShdslParameters, AreaByProfileAndSublayer) {
  for (const Case &c : CASES) {
    SCOPED_TRACE(c.name);
    AccessProfile r = base_profile(c.line, c.mode, c.select);
    for (const auto &[n, v] : c.more) r[n] = v;
    // 0xEE marks bytes the call must not touch; bytes 93 and 132, just outside the area, are
    // checked below.
    std::vector<uint8_t> msg(LX_MSG_SIZE, 0xEE);
    testing::internal::CaptureStderr();
    shdsl_fill_parameters(msg.data(), r.data(), c.sublayer);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::vector<uint8_t> area(msg.begin() + 94, msg.begin() + 132);
    // Both sides go through testsupport::hex, so the spaced hand-written form and the area compare
    // as strings and a mismatch prints whole.
    EXPECT_EQ(testsupport::hex(area), testsupport::hex(unhex(c.area)));
    EXPECT_EQ(msg[93], 0xEE);
    EXPECT_EQ(msg[132], 0xEE);
    if (c.log[0] == '\0') {
      EXPECT_TRUE(log.empty()) << log;
    } else {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
      EXPECT_NE(log.find("HW_SHDSL"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace dsltest
