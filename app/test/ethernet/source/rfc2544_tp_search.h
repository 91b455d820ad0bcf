// The rate search of the RFC 2544 throughput sub-test, as pure functions: after each trial of a
// frame size, whether another trial follows and at which rate. Three frame modes choose the rate:
// a binary search, a quick search led by the rate the receiver achieved, and a verification that
// confirms a candidate rate with a trial of the full duration. All rates are bit/s.
#pragma once

#include <cstdint>

enum RFC2544_TP_FRAME_MODE_TYPE : uint8_t {
  FRAME_MODE_DEFAULT_SEARCH = 0,
  FRAME_MODE_QUICK_SEARCH = 1,
  FRAME_MODE_VERIFY = 2,
};

// The search of one frame size.
struct RFC2544_TP_SEARCH_TYPE {
  uint64_t qwRate = 0;       // R, the trial just judged
  uint64_t qwPrevious = 0;   // P, the one before (0 after the first trial of the frame size)
  uint64_t qwStep = 0;       // S
  uint64_t qwMax = 0;        // M
  uint64_t qwUpper = 0;      // G, the quick search's upper bound (M at the start)
  uint64_t qwReference = 0;  // F, the quick search's and verification's reference (0 at the start)
  uint8_t bMode = FRAME_MODE_DEFAULT_SEARCH;
};

struct RFC2544_TP_DECISION_TYPE {
  bool boAnother = false;    // another trial at qwNext; false: the frame size ends
  uint64_t qwNext = 0;
  bool boClearSlot = false;  // the slot's result is to be cleared (a verification at F failed)
  bool boUnknownMode = false;
};

// The search mode's first frame mode of a frame size (search mode 1: verification, else binary).
uint8_t rfc2544_tp_first_frame_mode(uint8_t search_mode);

// The decision after a trial (ok: its verdict; measured: the measured rate v; slot_result: the
// result rate of the frame size's first slot not done, 0 when none). Updates mode, G, F and, where
// the search takes the measured rate as the previous one, P. A measured rate more than one step
// above the trial rate is taken as the trial rate.
RFC2544_TP_DECISION_TYPE rfc2544_tp_rate_remaining(RFC2544_TP_SEARCH_TYPE *s, bool ok, uint64_t measured,
                                                   uint64_t slot_result);
