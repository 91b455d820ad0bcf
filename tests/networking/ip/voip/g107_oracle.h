// An E-model written from ITU-T G.107 directly, in double precision and with its own names, that
// the tests hold the module's single-precision rating against (the two share no code).
#pragma once

#include <algorithm>
#include <cmath>

namespace g107oracle {

// Holds every input as a public double so that a test can change one and rate again; r() reads all
// of them fresh on each call.
struct Oracle {
  // Default parameter set of a call; only the codec-derived values and the delay vary.
  double slr = 8, rlr = 2, stmr = 15, ds = 3, dr = 3, telr = 65, wepl = 110, qdu = 1;
  double nc = -70, nfor = -64, ps = 35, pr = 35, adv = 0, burst = 1;
  double t = 0, tr = 0, ta = 0, ie = 0, bpl = 1, ppl = 0;
  bool with_idd = true;

  // Zero up to Ta 100. Above that it grows smoothly: Ta 160 gives about 0.39, and Ta 200 gives x 1
  // and 25·(1.1225 − 3.0007 + 2) ≈ 3.05.
  double idd() const {
    if (!with_idd || ta <= 100) return 0;
    const double x = std::log2(ta / 100);
    return 25 * (std::pow(1 + std::pow(x, 6), 1.0 / 6) - 3 * std::pow(1 + std::pow(x / 3, 6), 1.0 / 6) + 2);
  }

  // Ro minus the simultaneous and delay impairments and Ie,eff, plus A. With codec 0 and no delay
  // or loss this is about 93.2.
  double r() const {
    const double olr = slr + rlr;
    const double nos = ps - slr - ds - 100 + 0.004 * (ps - olr - ds - 14) * (ps - olr - ds - 14);
    const double pre = pr + 10 * std::log10(1 + std::pow(10, (10 - (stmr + dr)) / 10));
    const double nor = rlr - 121 + pre + 0.008 * (pre - 35) * (pre - 35);
    const double nfo = nfor + rlr;
    const double no = 10 * std::log10(std::pow(10, nc / 10) + std::pow(10, nos / 10) + std::pow(10, nor / 10) +
                                      std::pow(10, nfo / 10));
    const double ro = 15 - 1.5 * (slr + no);
    const double xolr = olr + 0.2 * (64 + no - rlr);
    const double iolr = 20 * (std::pow(1 + std::pow(xolr / 8, 8), 0.125) - xolr / 8);
    const double stmro = -10 * std::log10(std::pow(10, -stmr / 10) + std::exp(-t / 4) * std::pow(10, -telr / 10));
    const double ist = 12 * std::pow(1 + std::pow((stmro - 13) / 6, 8), 1.0 / 8) -
                       28 * std::pow(1 + std::pow((stmro + 1) / 19.4, 35), 1.0 / 35) -
                       13 * std::pow(1 + std::pow((stmro - 3) / 33, 13), 1.0 / 13) + 29;
    const double q = 37 - 15 * std::log10(qdu);
    const double g = 1.07 + 0.258 * q + 0.0602 * q * q;
    const double iq = 15 * std::log10(1 + std::pow(10, (ro - 100) / 15) * std::pow(10, 46 / 8.4 - g / 9) +
                                      std::pow(10, 46.0 / 30 - g / 40));
    double terv = telr - 40 * std::log10((1 + t / 10) / (1 + t / 150)) + 6 * std::exp(-0.3 * t * t);
    // TERV takes half of Ist only for STMR below 9. The default of 15 skips both this branch and
    // the one below.
    if (stmr < 9) terv += ist / 2;
    const double roe = -1.5 * (no - rlr);
    const double re = 80 + 2.5 * (terv - 14);
    // The factor (1 − e^−T) makes Idte vanish at T 0.
    double idte = ((roe - re) / 2 + std::sqrt((roe - re) * (roe - re) / 4 + 100) - 1) * (1 - std::exp(-t));
    if (stmr > 20) idte = std::hypot(idte, ist);
    const double rle = 10.5 * (wepl + 7) * std::pow(tr + 1, -0.25);
    const double idle = (ro - rle) / 2 + std::sqrt((ro - rle) * (ro - rle) / 4 + 169);
    // With no loss, Ie is used as it is, so a row with Bpl 0 never computes 0/0. With loss, codec
    // 1 (Bpl 4.3) at 1 % gives 95·1/(1 + 4.3) ≈ 17.9.
    const double ieeff = ppl == 0 ? ie : ie + (95 - ie) * ppl / (ppl / burst + bpl);
    return ro - (iolr + ist + iq) - (idte + idle + idd()) - ieeff + adv;
  }
};

// R is clamped outside 0..100 and rounded to hundredths. The floor of 1.0 catches small R where
// the cubic dips: R 5 gives about 0.99.
double oracle_mos(double r) {
  if (r < 0) return 1.0;
  if (r > 100) return 4.5;
  const double m = 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6;
  return std::max(1.0, std::floor(m * 100 + 0.5) / 100);
}

// The codec rows as the engine's codec ids define them: added delay, Bpl, Ie.
struct Row {
  int delay;
  double bpl;
  int ie;
};
// Ids 23 and up get Bpl 0, so any loss costs the full 95.
Row row_of(int codec) {
  if (codec == 0) return {0, 1, 0};
  if (codec <= 2) return {20, 4.3, 0};
  if (codec == 3) return {0, 10, 20};
  if (codec == 4) return {30, 32, 11};
  if (codec == 5) return {38, 16.1, 15};
  if (codec == 6 || codec == 11 || (codec >= 17 && codec <= 21)) return {20, 1, 7};
  if (codec >= 7 && codec <= 10) return {20, 19, 10};
  if (codec >= 23) return {0, 0, 0};
  return {0, 1, 0};
}

// The round trip is halved by integer division. For codec 4, rtt 100 and extra 20, T and Ta are 30
// + 50 + 20 = 100 and Tr is 200.
Oracle oracle_for(int codec, int rtt, int extra, double ppl) {
  const Row row = row_of(codec);
  Oracle o;
  const int d = row.delay + rtt / 2 + extra;
  o.t = o.ta = d;
  o.tr = 2.0 * d;
  o.ie = row.ie;
  o.bpl = row.bpl;
  o.ppl = ppl;
  return o;
}

}  // namespace g107oracle
