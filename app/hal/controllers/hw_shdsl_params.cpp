// The SHDSL parameter area of the open request (message bytes 94 to 131), from the selected access
// profile: the line configuration number and the rate bytes chosen by the pair setting bLine, the
// mode and the sublayer, and the bytes the profile hands over as they are.
#include <cstring>

#include "hal/controllers/hw_shdsl.h"

namespace {

constexpr unsigned R_LINE = 1, R_MODE = 14, R_RATE_SELECT = 20;
constexpr uint8_t NOF_LINES = 4, NOF_SUBLAYERS = 6;
// Configuration numbers of the ATM sublayer (0) by bLine.
constexpr uint8_t ATM_CONFIGURATIONS[NOF_LINES] = {0, 2, 3, 4};

// Message byte <- profile byte, filled as they are.
struct Copy {
  uint8_t at;
  uint16_t r;
};
constexpr Copy PLAIN_BYTES[] = {
    {102, 20}, {103, 21}, {113, 25}, {104, 24}, {121, 50}, {122, 52}, {123, 49}, {124, 51},
};
constexpr Copy TRAILING_BYTES[] = {
    {126, 61}, {127, 62}, {128, 63}, {129, 64}, {130, 65}, {131, 66}, {94, 41}, {95, 43}, {96, 45}, {97, 47}, {105, 26},
};
// (enable, bit) of the four bit pairs.
constexpr Copy BIT_PAIRS[] = {{54, 53}, {56, 55}, {58, 57}, {60, 59}};

// A byte run of the profile: its length at r_length, its bytes from r_length + 1.
struct Run {
  uint8_t at;
  uint8_t room;
  uint16_t r_length;
};
constexpr Run RUNS[] = {{106, 6, 27}, {115, 5, 34}};

bool sublayer_atm_efm_auto(uint32_t s) { return s == 0 || s == 1 || s == 5; }

}  // namespace

void shdsl_fill_parameters(uint8_t *b, const uint8_t *r, uint32_t s) {
  memset(&b[SHDSL_PARAMS_FROM], 0, SHDSL_PARAMS_TO - SHDSL_PARAMS_FROM + 1);
  const uint8_t line = r[R_LINE];
  if (line >= NOF_LINES) {
    SHDSL_LOG("unknown bLine<%d>", line);
  } else {
    const uint8_t mode = r[R_MODE];
    switch (mode) {
      case 3:
      case 4:
      case 5: b[99] = 1; break;
      case 0:
      case 1:
      case 2:
      case 7: b[99] = 0; break;
      default: SHDSL_LOG("unknown bMode<%d>", mode); break;
    }
    if (s >= NOF_SUBLAYERS) {
      SHDSL_LOG("unknown bSublayer<%d>", static_cast<int>(s));
    } else {
      const bool low_rate_select = r[R_RATE_SELECT] < 2;
      b[98] = s == 0 ? ATM_CONFIGURATIONS[line] : static_cast<uint8_t>(4 * s + 4 + line);
      if (sublayer_atm_efm_auto(s)) {
        b[100] = low_rate_select ? r[37] : r[40];
      } else {
        b[100] = low_rate_select ? r[22] : r[38];
        b[101] = low_rate_select ? r[23] : r[39];
      }
    }
  }
  for (const Copy &c : PLAIN_BYTES) b[c.at] = r[c.r];
  b[120] = 1;
  for (const Copy &p : BIT_PAIRS) {
    if (r[p.at] != 1) continue;
    b[125] = static_cast<uint8_t>(b[125] + (1u << (r[p.r] & 31)));
    b[120] = 2;
  }
  b[112] = 1;
  for (const Copy &c : TRAILING_BYTES) b[c.at] = r[c.r];
  for (const Run &run : RUNS) {
    uint8_t n = r[run.r_length];
    // The runs lie between fields that are filled already: a longer run would overwrite them.
    if (n > run.room) {
      SHDSL_LOG("copy length <%d> at profile byte %d above the %d bytes of its field: %d copied", n, run.r_length,
                run.room, run.room);
      n = run.room;
    }
    memcpy(&b[run.at], &r[run.r_length + 1], n);
  }
}
