// Rate arithmetic of the xmd710 Gigabit-Ethernet-over-SHDSL module: expected values worked out by
// hand from the formulas (rounded quotients, 64-bit products, unsigned comparisons).
#include <gtest/gtest.h>

#include "hal/controllers/xmd710_gige_shdsl.h"

namespace {

TEST(Xmd710Rates, RatesAndUtilization) {
  uint32_t r = 7;
  xmd710_gige_shdsl_calculate_datarate(&r, 125000, 1000000);
  EXPECT_EQ(r, 1000u);
  xmd710_gige_shdsl_calculate_datarate(&r, 1, 3);  // 333333 bytes/s, 2666.664 kbit/s
  EXPECT_EQ(r, 2667u);
  xmd710_gige_shdsl_calculate_datarate(&r, 4000000000ull, 1000000);  // products far beyond 32 bits
  EXPECT_EQ(r, 32000000u);
  xmd710_gige_shdsl_calculate_framedrate(&r, 1000000, 1000, 1000000, 32);
  EXPECT_EQ(r, 8032u);
  xmd710_gige_shdsl_calculate_utilization_with_framedrate(&r, 1000000, 1000, 1000000, 32);
  EXPECT_EQ(r, 8192u);
  xmd710_gige_shdsl_calculate_utilization_in_parts_per_tenthousand_with_framedrate(&r, 1000000, 1000, 1000000, 100, 32);
  EXPECT_EQ(r, 819u);
  xmd710_gige_shdsl_calculate_target_bandwidth_with_interface_speed_and_percent(&r, 1000000, 5000);
  EXPECT_EQ(r, 500000u);
  xmd710_gige_shdsl_calculate_target_bandwidth_with_interface_speed_and_percent(&r, 100000, 1);
  EXPECT_EQ(r, 10u);
}

TEST(Xmd710Rates, ZeroDivisorsGiveZeroAndALogLine) {
  testing::internal::CaptureStderr();
  uint32_t a = 7, b = 7, c = 7, d = 7;
  xmd710_gige_shdsl_calculate_datarate(&a, 100, 0);
  xmd710_gige_shdsl_calculate_framedrate(&b, 100, 1, 0, 0);
  xmd710_gige_shdsl_calculate_utilization_with_framedrate(&c, 100, 1, 0, 0);
  xmd710_gige_shdsl_calculate_utilization_in_parts_per_tenthousand_with_framedrate(&d, 100, 1, 1000, 0, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(a + b + c + d, 0u);
  size_t lines = 0;
  for (size_t at = err.find("prevent division by zero"); at != std::string::npos;
       at = err.find("prevent division by zero", at + 1))
    ++lines;
  EXPECT_EQ(lines, 4u) << err;
  EXPECT_NE(err.find("[XMD710_GIGE_SHDSL_FUNC]"), std::string::npos);
}

struct SpacingCase {
  uint16_t frame;
  uint32_t bandwidth;
  uint8_t mode;
  uint32_t value;  // the distance (mode 0) or the gap (mode 1)
};

TEST(Xmd710Rates, FrameSpacingCaseTable) {
  const SpacingCase cases[] = {
      {64, 1000000, 1, 12},       // G 988235 against M 1000000: the gap is exact
      {64, 2000000, 1, 12},       // above 1 Gbit/s counts as 1 Gbit/s
      {1518, 100000, 0, 6152},    // gap outside 12..26: distance only
      {64, 500000, 0, 68},        // distance 67 runs too fast, 68 fits
      {64, 900000, 1, 22},        // both fit, the gap comes closer
      {1000, 990000, 1, 23},
      {64, 855000, 0, 40},        // even gap 26 runs too fast: its difference wraps and loses
      {64, 1, 0, 33600000},
  };
  for (const SpacingCase &c : cases) {
    uint8_t mode = 99, gap = 99;
    uint32_t distance = 99;
    xmd710_gige_shdsl_calculate_distance_with_bandwidth(&mode, &distance, &gap, c.frame, c.bandwidth);
    EXPECT_EQ(mode, c.mode) << c.frame << "@" << c.bandwidth;
    EXPECT_EQ(c.mode == 1 ? gap : distance, c.value) << c.frame << "@" << c.bandwidth;
    EXPECT_EQ(c.mode == 1 ? distance : gap, 99u) << "the other result is left alone";
  }

  testing::internal::CaptureStderr();
  uint8_t mode = 0, gap = 0;
  uint32_t distance = 99;
  xmd710_gige_shdsl_calculate_distance_with_bandwidth(&mode, &distance, &gap, 64, 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("dwBandwidthInKbitPerS was 0 -> return default values"),
            std::string::npos);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(gap, 12);
  EXPECT_EQ(distance, 99u);

  // From speed and percentage: 90 % of 1 Gbit/s is the 900000 case; a target of 0 writes nothing.
  mode = gap = 0;
  EXPECT_EQ(xmd710_gige_shdsl_calculate_distance(&mode, &distance, &gap, 64, 1000000, 9000), 1);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(gap, 22);
  mode = gap = 77;
  EXPECT_EQ(xmd710_gige_shdsl_calculate_distance(&mode, &distance, &gap, 64, 1000, 4), 0);
  EXPECT_EQ(mode, 77);
  EXPECT_EQ(gap, 77);
}

}  // namespace
