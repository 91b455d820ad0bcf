// The E-model against the oracle of g107_oracle.h, written from G.107 directly in double precision:
// the module keeps its intermediate values in single precision, so the two agree to a few
// hundredths of R while sharing no code.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "networking/ip/voip/g107_oracle.h"
#include "networking/ip/voip/mos/e_model/source/e_model.h"

namespace {

using namespace g107oracle;

float rate(uint8_t codec, uint16_t rtt, uint16_t extra, float ppl) {
  set_default_values();
  emodel_set_codec(codec);
  emodel_set_delay(rtt, extra);
  emodel_set_ppl(ppl);
  return compute_r();
}

struct Case {
  int codec, rtt, extra;
  float ppl;
  double r, mos;  // the values a call with these figures is known to rate
};

TEST(EModel, RatesKnownCallsAsTheOracleAndTheKnownValues) {
  const Case cases[] = {
      {0, 0, 0, 0.0F, 93.2, 4.41},   {1, 0, 0, 0.0F, 92.5, 4.40},  {1, 0, 0, 1.0F, 74.6, 3.80},
      {1, 0, 0, 20.0F, 14.3, 1.11},  {4, 100, 20, 2.0F, 74.7, 3.81},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("codec " + std::to_string(c.codec) + " rtt " + std::to_string(c.rtt) + " loss " +
                 std::to_string(c.ppl));
    const float r = rate(static_cast<uint8_t>(c.codec), static_cast<uint16_t>(c.rtt), static_cast<uint16_t>(c.extra), c.ppl);
    const double want = oracle_for(c.codec, c.rtt, c.extra, c.ppl).r();
    EXPECT_NEAR(r, want, 0.05);
    EXPECT_NEAR(r, c.r, 0.05);
    EXPECT_NEAR(compute_mos(r), c.mos, 0.0051);
    EXPECT_NEAR(compute_mos(r), oracle_mos(want), 0.0101);
  }
}

TEST(EModel, EveryCodecRowAtSeveralDelaysAndLossesFollowsTheOracle) {
  const int rtts[] = {0, 40, 150, 400};
  const float losses[] = {0.0F, 0.5F, 3.0F, 20.0F};
  for (int codec = 0; codec < EMODEL_CODEC_COUNT; ++codec) {
    for (int rtt : rtts) {
      for (float ppl : losses) {
        SCOPED_TRACE("codec " + std::to_string(codec) + " rtt " + std::to_string(rtt) + " loss " + std::to_string(ppl));
        const float r = rate(static_cast<uint8_t>(codec), static_cast<uint16_t>(rtt), 10, ppl);
        ASSERT_TRUE(std::isfinite(r));
        EXPECT_NEAR(r, oracle_for(codec, rtt, 10, ppl).r(), 0.05);
        EXPECT_EQ(emodel_params().codec_index, codec);
        EXPECT_EQ(emodel_params().T, row_of(codec).delay + rtt / 2 + 10);
        EXPECT_EQ(emodel_params().Tr, 2 * emodel_params().Ta);
      }
    }
  }
}

// A codec without loss robustness (Bpl 0) and no loss rates as its impairment alone, not 0/0.
TEST(EModel, CodecWithoutLossRobustnessAndNoLossRatesFinite) {
  for (uint8_t codec = 23; codec <= 26; ++codec) {
    const float r = rate(codec, 0, 0, 0.0F);
    EXPECT_TRUE(std::isfinite(r));
    EXPECT_NEAR(r, rate(0, 0, 0, 0.0F), 1e-4);
    EXPECT_NEAR(compute_mos(r), 4.41, 0.0051);
    // Any loss on such a codec is the full impairment of 95.
    EXPECT_NEAR(rate(codec, 0, 0, 1.0F), oracle_for(codec, 0, 0, 1.0).r(), 0.05);
  }
}

// A codec id the table has no row for is logged; the rating keeps the delay of the codec accepted
// before and runs with the default impairment.
TEST(EModel, CodecOutOfRangeIsLoggedAndKeepsThePreviousCodec) {
  rate(1, 0, 0, 0.0F);
  testing::internal::CaptureStderr();
  const float r = rate(27, 0, 0, 1.0F);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("EMODEL "), std::string::npos) << err;
  EXPECT_NE(err.find("is out of range going with default params"), std::string::npos) << err;
  EXPECT_EQ(emodel_params().codec_index, 1);
  EXPECT_EQ(emodel_params().Ta, 20);
  Oracle o = oracle_for(1, 0, 0, 1.0);
  o.ie = 0;
  o.bpl = 1;
  EXPECT_NEAR(r, o.r(), 0.05);
}

TEST(EModel, DelayImpairmentStartsAboveHundredMilliseconds) {
  // Ta 100 (codec 1: 20 + 160/2): no Idd; the oracle with and without it agree with the module.
  Oracle at100 = oracle_for(1, 160, 0, 0.0);
  ASSERT_EQ(at100.ta, 100);
  EXPECT_EQ(at100.idd(), 0.0);
  EXPECT_NEAR(rate(1, 160, 0, 0.0F), at100.r(), 0.05);
  // Ta 160: the delay impairment costs some tenths of R and the module takes it.
  Oracle at160 = oracle_for(1, 160, 60, 0.0);
  ASSERT_EQ(at160.ta, 160);
  EXPECT_GT(at160.idd(), 0.3);
  const float r160 = rate(1, 160, 60, 0.0F);
  EXPECT_NEAR(r160, at160.r(), 0.05);
  at160.with_idd = false;
  EXPECT_LT(r160, at160.r() - at160.idd() / 2);
}

TEST(EModel, MosBoundsAndStoredTenths) {
  EXPECT_FLOAT_EQ(compute_mos(-3.0F), 1.0F);
  EXPECT_FLOAT_EQ(compute_mos(0.0F), 1.0F);
  EXPECT_FLOAT_EQ(compute_mos(100.5F), 4.5F);
  EXPECT_FLOAT_EQ(compute_mos(150.0F), 4.5F);
  EXPECT_FLOAT_EQ(compute_mos(NAN), 1.0F);
  // R 100 is the polynomial: 1 + 3.5 = 4.5 (the cubic term vanishes).
  EXPECT_FLOAT_EQ(compute_mos(100.0F), 4.5F);
  EXPECT_FLOAT_EQ(compute_mos(93.2F), static_cast<float>(oracle_mos(93.2)));
  // The stored MOS keeps its tenth: every one-decimal MOS from 1.0 to 4.5 is stored as its tenths.
  for (int tenths = 10; tenths <= 45; ++tenths) {
    const float mos = std::trunc(static_cast<float>(tenths) / 10.0F * 100.0F + 0.5F) / 100.0F;
    EXPECT_EQ(emodel_mos_x10(mos), tenths) << mos;
  }
  EXPECT_EQ(emodel_mos_x10(3.80F), 38);
  EXPECT_EQ(emodel_mos_x10(4.10F), 41);
}

// Only the codec index carries over to the next rating; a qdu below 1 is raised to 1 for good.
TEST(EModel, DefaultsResetEverythingButTheCodec) {
  rate(4, 100, 20, 2.0F);
  set_default_values();
  const EMODEL_PARAMS &p = emodel_params();
  EXPECT_EQ(p.codec_index, 4);
  EXPECT_EQ(p.Ie, 0);
  EXPECT_FLOAT_EQ(p.Bpl, 1.0F);
  EXPECT_FLOAT_EQ(p.Ppl, 0.0F);
  EXPECT_EQ(p.T + p.Ta + p.Tr, 0);
  EXPECT_EQ(p.SLR, 8);
  EXPECT_EQ(p.Nc, -70);
  EXPECT_EQ(p.qdu, 1);
}

}  // namespace
