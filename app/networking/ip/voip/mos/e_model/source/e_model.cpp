/*
 * Holds one process-wide G.107 parameter set and a codec table, and turns them into a rating.
 * set_default_values resets the set, emodel_set_codec copies a table row's Ie and Bpl into it,
 * emodel_set_delay derives T, Ta and Tr from that row's delay, and emodel_set_ppl stores the loss.
 * compute_r reads the whole set and writes back only a qdu below 1. compute_mos maps R to a MOS
 * with two decimals, and emodel_mos_x10 packs that MOS into a byte.
 */
#include "networking/ip/voip/mos/e_model/source/e_model.h"

#include <cmath>

#include "base/error_report.h"

namespace {

// A plain global with no locking: every function below reads or writes this one set.
EMODEL_PARAMS g_params{};  // codec index 0 at process start

// Rows are {delay ms, Bpl, Ie}, indexed by codec number. The last four rows have Bpl 0, which is
// why compute_r guards its loss denominator.
constexpr EMODEL_CODEC_ROW kCodecs[EMODEL_CODEC_COUNT] = {
    {0, 1.0F, 0},    // 0
    {20, 4.3F, 0},   // 1
    {20, 4.3F, 0},   // 2
    {0, 10.0F, 20},  // 3
    {30, 32.0F, 11}, // 4
    {38, 16.1F, 15}, // 5
    {20, 1.0F, 7},   // 6
    {20, 19.0F, 10}, {20, 19.0F, 10}, {20, 19.0F, 10}, {20, 19.0F, 10},  // 7..10
    {20, 1.0F, 7},   // 11
    {0, 1.0F, 0},  {0, 1.0F, 0},  {0, 1.0F, 0},  {0, 1.0F, 0},  {0, 1.0F, 0},  // 12..16
    {20, 1.0F, 7}, {20, 1.0F, 7}, {20, 1.0F, 7}, {20, 1.0F, 7}, {20, 1.0F, 7},  // 17..21
    {0, 1.0F, 0},    // 22
    {0, 0.0F, 0},  {0, 0.0F, 0},  {0, 0.0F, 0},  {0, 0.0F, 0},  // 23..26
};

// log10 as the natural logarithm over ln 10, in double precision.
double lg(double x) { return std::log(x) / std::log(10.0); }

}  // namespace

const EMODEL_PARAMS &emodel_params() { return g_params; }

const EMODEL_CODEC_ROW &emodel_codec_row(uint8_t codec) {
  // An index past the table falls back to row 0 instead of reading beyond it.
  return kCodecs[codec < EMODEL_CODEC_COUNT ? codec : 0];
}

void set_default_values() {
  // Saved because the aggregate assignment below replaces every field, the codec index included.
  const uint8_t codec = g_params.codec_index;
  // Ie 0, Bpl 1 and all delays 0 are neutral until emodel_set_codec and emodel_set_delay run.
  g_params = EMODEL_PARAMS{.SLR = 8, .RLR = 2, .STMR = 15, .Ds = 3, .Dr = 3, .TELR = 65, .WEPL = 110,
                           .T = 0, .Tr = 0, .Ta = 0, .qdu = 1, .Ie = 0, .Bpl = 1.0F, .Ppl = 0.0F,
                           .BurstR = 1, .Nc = -70, .Nfor = -64, .Ps = 35, .Pr = 35, .A = 0,
                           .codec_index = codec};
}

void emodel_set_codec(uint8_t codec) {
  // A rejected codec leaves index, Ie and Bpl as they were; right after set_default_values that
  // means the old index with Ie 0 and Bpl 1.
  if (codec >= EMODEL_CODEC_COUNT) {
    error_report(7, 0, LOG_RED "EMODEL %s: " LOG_COL(45) "is out of range going with default params" LOG_RESET,
                 __FILE__);
    return;
  }
  g_params.codec_index = codec;
  g_params.Ie = kCodecs[codec].Ie;
  g_params.Bpl = kCodecs[codec].Bpl;
}

void emodel_set_delay(uint16_t rtt, uint16_t extra) {
  // rtt / 2 is integer division, so an odd rtt loses half a millisecond. Delay 30, rtt 101 and
  // extra 5 give d = 30 + 50 + 5 = 85, T = Ta = 85 and Tr = 170.
  const int32_t d = kCodecs[g_params.codec_index].delay + rtt / 2 + extra;
  g_params.T = d;
  g_params.Ta = d;
  g_params.Tr = 2 * d;
}

void emodel_set_ppl(float ppl) { g_params.Ppl = ppl; }

// Every intermediate value is held in single precision; the library functions run in double.
float compute_r() {
  // Taken by reference because the qdu clamp below writes into the shared set.
  EMODEL_PARAMS &p = g_params;
  const float OLR = static_cast<float>(p.SLR + p.RLR);
  const float Nos = static_cast<float>((p.Ps - p.SLR - p.Ds - 100) + 0.004 * std::pow(p.Ps - OLR - p.Ds - 14, 2));
  const float Pre = static_cast<float>(p.Pr + 10.0 * lg(1.0 + std::pow(10.0, (10 - p.STMR - p.Dr) / 10.0)));
  const float Nor = static_cast<float>(p.RLR - 121 + Pre + 0.008 * std::pow(Pre - 35.0F, 2));
  const float Nfo = static_cast<float>(p.Nfor + p.RLR);
  const float No = static_cast<float>(10.0 * lg(std::pow(10.0, p.Nc / 10.0) + std::pow(10.0, Nos / 10.0) +
                                                std::pow(10.0, Nor / 10.0) + std::pow(10.0, Nfo / 10.0)));
  const float Ro = static_cast<float>(15.0 - 1.5 * (p.SLR + No));
  const float Xolr = static_cast<float>(OLR + 0.2 * (64 + No - p.RLR));
  const float Iolr = static_cast<float>(20.0 * (std::pow(1.0 + std::pow(Xolr / 8.0, 8), 1.0 / 8) - Xolr / 8.0));
  const float STMRo = static_cast<float>(
      -10.0 * lg(std::pow(10.0, -p.STMR / 10.0) + std::exp(-p.T / 4.0) * std::pow(10.0, -p.TELR / 10.0)));
  const float Ist = static_cast<float>(12.0 * std::pow(1.0 + std::pow((STMRo - 13) / 6.0, 8), 1.0 / 8) -
                                       28.0 * std::pow(1.0 + std::pow((STMRo + 1) / 19.4, 35), 1.0 / 35) -
                                       13.0 * std::pow(1.0 + std::pow((STMRo - 3) / 33.0, 13), 1.0 / 13) + 29.0);
  // lg of 0 or a negative qdu is not finite, so qdu is raised to 1 and stored. With qdu 1, Q is
  // 37.
  if (p.qdu < 1) {
    p.qdu = 1;
  }
  const float Q = static_cast<float>(37.0 - 15.0 * lg(p.qdu));
  const float G = static_cast<float>(1.07 + 0.258 * Q + 0.0602 * Q * Q);
  const float Iq = static_cast<float>(
      15.0 * lg(1.0 + std::pow(10.0, (Ro - 100) / 15.0) * std::pow(10.0, 46.0 / 8.4 - G / 9.0) +
                std::pow(10.0, 46.0 / 30.0 - G / 40.0)));
  const float Is = Iolr + Ist + Iq;
  // T * T is formed in double, so a large delay cannot overflow int32.
  float TERV = static_cast<float>(p.TELR - 40.0 * lg((1.0 + p.T / 10.0) / (1.0 + p.T / 150.0)) +
                                  6.0 * std::exp(-0.3 * static_cast<double>(p.T) * p.T));
  if (p.STMR < 9) {
    TERV = TERV + Ist / 2;
  }
  const float Roe = static_cast<float>(-1.5 * (No - p.RLR));
  const float Re = static_cast<float>(80.0 + 2.5 * (TERV - 14));
  // For T = 0 the factor 1 - e^0 is 0, so Idte is 0.
  float Idte = static_cast<float>(((Roe - Re) / 2.0 + std::sqrt(std::pow(Roe - Re, 2) / 4.0 + 100.0) - 1.0) *
                                  (1.0 - std::exp(-static_cast<double>(p.T))));
  if (p.STMR > 20) {
    Idte = static_cast<float>(std::sqrt(static_cast<double>(Idte) * Idte + static_cast<double>(Ist) * Ist));
  }
  const float Rle = static_cast<float>(10.5 * (p.WEPL + 7) * std::pow(p.Tr + 1.0, -0.25));
  const float Idle = static_cast<float>((Ro - Rle) / 2.0 + std::sqrt(std::pow(Ro - Rle, 2) / 4.0 + 169.0));
  float Idd = 0.0F;
  // Only delays above 100 ms count here. Ta 200 gives X = 1, a ≈ 1.1225, b ≈ 1.0002 and Idd ≈ 25 ×
  // 0.1218 ≈ 3.04.
  if (p.Ta > 100) {
    const float X = static_cast<float>(std::log(p.Ta / 100.0) / std::log(2.0));
    const float a = static_cast<float>(std::pow(1.0 + std::pow(X, 6), 1.0 / 6));
    const float b = static_cast<float>(std::pow(1.0 + std::pow(X / 3.0, 6), 1.0 / 6));
    Idd = static_cast<float>(25.0 * (a - 3.0 * b + 2.0));
  }
  // A codec without loss robustness (Bpl 0) on a call without loss would make the loss term 0/0;
  // no loss means no loss impairment, so the codec's own impairment stands.
  const float denom = p.Ppl / static_cast<float>(p.BurstR) + p.Bpl;
  // Ie 11, Bpl 32, Ppl 2 and BurstR 1 give denom 34 and Ie_eff = 11 + 84 × 2 / 34 ≈ 15.94.
  const float Ie_eff = denom > 0.0F ? static_cast<float>(p.Ie + (95 - p.Ie) * p.Ppl / denom) : static_cast<float>(p.Ie);
  return Ro - Is - (Idte + Idle + Idd) - Ie_eff + static_cast<float>(p.A);
}

float compute_mos(float r) {
  // The negated test also catches NaN, for which every comparison is false.
  if (!(r >= 0.0F)) {  // negative, or not a number
    return 1.0F;
  }
  float mos = 1.0F + 0.035F * r + r * (r - 60.0F) * (100.0F - r) * 7.0e-6F;
  // Adding 0.5 before trunc rounds a positive MOS half up to two decimals: 3.8049 becomes 380.99,
  // then 380, then 3.80.
  mos = std::trunc(mos * 100.0F + 0.5F) / 100.0F;
  // The cubic dips below 1 for small R: R 5 gives about 0.992, which is raised to 1.
  if (mos < 1.0F) {
    mos = 1.0F;
  }
  // Above R 100 the cubic no longer applies; R exactly 100 already yields 4.5.
  if (r > 100.0F) {
    mos = 4.5F;
  }
  return mos;
}

uint8_t emodel_mos_x10(float mos) {
  const float v = mos * 10.0F;
  // Zero, negative and NaN inputs all give 0.
  if (!(v > 0.0F)) {
    return 0;
  }
  // The cast truncates, so 4.37 gives 43; anything at or above 255 saturates.
  return v >= 255.0F ? 255 : static_cast<uint8_t>(v);
}
