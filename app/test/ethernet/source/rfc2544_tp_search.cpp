// The throughput rate search.
#include "test/ethernet/source/rfc2544_tp_search.h"

namespace {

uint64_t absdiff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }
// half rounds up: half(5) = 3 and half(1) = 1. Any nonzero difference therefore moves the rate by
// at least 1.
uint64_t half(uint64_t d) { return (d + 1) / 2; }
// down saturates at 0 instead of wrapping.
uint64_t down(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// floor_to: 1234 with step 100 gives 1200. A step of 0 leaves the value unchanged.
uint64_t floor_to(uint64_t v, uint64_t step) { return step != 0 ? v / step * step : v; }

RFC2544_TP_DECISION_TYPE end() { return {}; }
RFC2544_TP_DECISION_TYPE trial(uint64_t rate) {
  // A trial at no rate would send nothing and never start: the frame size ends instead.
  if (rate == 0) return end();
  RFC2544_TP_DECISION_TYPE d;
  d.boAnother = true;
  d.qwNext = rate;
  return d;
}

// The mode switches even when a rate of 0 ends the frame size.
RFC2544_TP_DECISION_TYPE verify_at(RFC2544_TP_SEARCH_TYPE *s, uint64_t rate) {
  s->bMode = FRAME_MODE_VERIFY;
  return trial(rate);
}

// Example with R = 600, P = 1000, S = 50: d = 400, so a pass tries 800 and a failure tries 400.
// The search ends when d ≤ S, when half the gap would go below zero, or when the next rate reaches
// M.
RFC2544_TP_DECISION_TYPE default_search(RFC2544_TP_SEARCH_TYPE *s, bool ok) {
  const uint64_t d = absdiff(s->qwRate, s->qwPrevious);
  if (d <= s->qwStep) return end();
  if (!ok && half(d) > s->qwRate) return end();
  const uint64_t next = ok ? s->qwRate + half(d) : s->qwRate - half(d);
  return next < s->qwMax ? trial(next) : end();
}

// The first verification trial (P = 0) sets the reference to v floored to the step. With R = 1000,
// v = 730 and S = 100, VS = 700 and the gap 300 > S, so a quick search continues at 850. Later, a
// pass at the reference ends the search. A failure there drops the reference, takes v as P, and
// asks for the slot's result to be cleared.
RFC2544_TP_DECISION_TYPE verify(RFC2544_TP_SEARCH_TYPE *s, bool ok, uint64_t v, uint64_t slot_result) {
  const uint64_t R = s->qwRate, S = s->qwStep;
  if (s->qwPrevious == 0) {
    const uint64_t VS = floor_to(v, S);
    s->qwReference = VS;
    const uint64_t d = down(R, VS);
    if (d > S) {
      s->bMode = FRAME_MODE_QUICK_SEARCH;
      return trial(R - half(d));
    }
    return R > S ? trial(R - S) : end();
  }
  RFC2544_TP_DECISION_TYPE cleared;
  uint64_t X = slot_result;
  if (R == s->qwReference) {
    if (ok) return end();
    s->qwReference = 0;
    s->qwPrevious = v;
    cleared.boClearSlot = true;
    X = 0;
  }
  const uint64_t d1 = absdiff(R, X), d2 = absdiff(R, s->qwPrevious);
  RFC2544_TP_DECISION_TYPE out;
  if (d2 > S) {
    out = ok ? trial(R + half(d2)) : (half(d2) < R ? trial(R - half(d2)) : end());
  } else if (ok) {
    out = end();
  } else {
    out = d1 > S && R > S ? trial(R - S) : end();
  }
  out.boClearSlot = cleared.boClearSlot;
  return out;
}

// The rates are compared floored to the step. When the measured rate equals the reference F, F is
// verified, or with no reference the search falls back to binary at half of RS. A measured rate of
// 0 below F restarts binary at half of M.
RFC2544_TP_DECISION_TYPE quick_search(RFC2544_TP_SEARCH_TYPE *s, bool ok, uint64_t v) {
  const uint64_t S = s->qwStep, P = s->qwPrevious, M = s->qwMax;
  const uint64_t RS = floor_to(s->qwRate, S), VS = floor_to(v, S);
  uint64_t &F = s->qwReference;
  if (RS < P) s->qwUpper = P;
  uint64_t X = 0;
  if (VS == F) {
    if (F != 0) return verify_at(s, F);
    s->bMode = FRAME_MODE_DEFAULT_SEARCH;
    return trial(half(RS));
  }
  if (VS < F) {
    if (VS == 0) {
      s->bMode = FRAME_MODE_DEFAULT_SEARCH;
      return trial(half(M));
    }
    const uint64_t d = absdiff(RS, P);
    X = down(RS, half(d));
    if (d < S) return verify_at(s, F);
    if (X > F && VS + S < F) return trial(X);
    return verify_at(s, F);
  }
  if (ok) {
    const uint64_t d = RS > P ? absdiff(s->qwUpper, RS) : P - RS;
    if (d <= S) {
      F = VS;
      return verify_at(s, VS);
    }
    X = RS + half(d);
  } else {
    const uint64_t d = absdiff(RS, VS);
    if (d > S) {
      X = down(RS, half(d));
    } else if (d == S) {
      return verify_at(s, F);
    } else {
      const uint64_t d2 = absdiff(RS, F);
      if (VS - F > S && d2 > S) {
        X = down(RS, half(d2));
      } else {
        return verify_at(s, F);
      }
    }
  }
  // A new candidate X: the measured rate becomes the reference.
  const uint64_t F0 = F;
  // The measured rate becomes the reference before any of the checks below, so every verification
  // checks VS or M − S.
  F = VS;
  if (F0 + S >= VS) return verify_at(s, VS);
  // A candidate within one step of the maximum is not tried: M − S is verified instead.
  if (X + S > M) return verify_at(s, down(M, S));
  if (X > P && RS < P) return verify_at(s, VS);
  return trial(X);
}

}  // namespace

// Search mode 1 starts in verification and any other value starts in binary search.
uint8_t rfc2544_tp_first_frame_mode(uint8_t search_mode) {
  return search_mode == 1 ? FRAME_MODE_VERIFY : FRAME_MODE_DEFAULT_SEARCH;
}

// Example: R = 500, S = 100 and a measured 700 is treated as 500. An unknown mode returns a
// decision with no trial and boUnknownMode set.
RFC2544_TP_DECISION_TYPE rfc2544_tp_rate_remaining(RFC2544_TP_SEARCH_TYPE *s, bool ok, uint64_t measured,
                                                   uint64_t slot_result) {
  // The search is defined for measured rates up to one step above the trial rate.
  if (measured > s->qwRate + s->qwStep) measured = s->qwRate;
  switch (s->bMode) {
    case FRAME_MODE_DEFAULT_SEARCH:
      return default_search(s, ok);
    case FRAME_MODE_VERIFY:
      return verify(s, ok, measured, slot_result);
    case FRAME_MODE_QUICK_SEARCH:
      return quick_search(s, ok, measured);
    default: {
      RFC2544_TP_DECISION_TYPE d;
      d.boUnknownMode = true;
      return d;
    }
  }
}
