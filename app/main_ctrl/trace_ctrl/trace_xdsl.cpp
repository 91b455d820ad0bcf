// The xDSL indications of pl_ctrl (MSG_MC_PL_XDSL_IND) on their way to the menu: the line's
// showtime, the values of the line-status record that MSG_MC_TRACE_IND reports (trace_block.h),
// then the line-data records of the CSV file (trace_refresh_shdsl_data).
#include <cstring>
#include <initializer_list>

#include "main_ctrl/trace_ctrl/trace_ctrl.h"
#include "trace/trace_files.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"

namespace {

// Indication codes in body byte 0. A code not handled here goes to line_status_values, which
// ignores any code it does not know.
enum XDSL_INDICATION : uint8_t {
  XDSL_SYNCHRONISED = 8,
  XDSL_SYNC_LOST = 9,
  ADSL_MODE = 10,
  ADSL_STATUS = 11,
  ADSL_ERRORS = 13,
  ADSL_LEFT_SHOWTIME = 17,
  ADSL_SHOWTIME = 18,
  ADSL_RESYNC = 25,
  VDSL_STATUS = 34,
  VDSL_LEFT_SHOWTIME = 37,
  VDSL_SHOWTIME = 38,
  VDSL_ERRORS = 41,
};

constexpr uint32_t XDSL_VALUE_ELSEWHERE = 0xFFFFFFFBu;  // -5: the rate is in the other field

// Where the line-status values come from (body offsets, little-endian).
constexpr unsigned ADSL_MODE_AT = 6, ADSL_RESYNC_AT = 13;
// In each pair, the first offset is read first; the second is read when the first holds
// XDSL_VALUE_ELSEWHERE. A second offset of 0 means there is no other field.
constexpr unsigned ADSL_RATE_AT[4][2] = {{98, 94}, {30, 26}, {88, 0}, {20, 0}};  // down, up, att. down, att. up
constexpr unsigned ADSL_SHORT_AT[4] = {82, 14, 86, 18};  // SNR margin down, up; attenuation down, up
constexpr unsigned ADSL_COUNTERS_AT = 2;
constexpr unsigned VDSL_RATE_AT[4][2] = {{134, 130}, {56, 52}, {110, 0}, {32, 0}};
constexpr unsigned VDSL_SHORT_AT[4] = {100, 22, 80, 2};  // SNR margin band 0 down, up; LATN band 0 down, up
constexpr unsigned VDSL_COUNTERS_AT[TRACE_VDSL_COUNTERS] = {2, 6, 14, 18};

const uint8_t *body(TRACE_CTX_TYPE &c) { return c.ptMsg->abBody; }

// Example: the first offset holds 0xFFFFFFFB and elsewhere is 94, so the value comes from offset
// 94. With bits set, as for VDSL, a known value is divided by 1000 (50000 gives 50); values at or
// above TRACE_FIRST_UNKNOWN pass unchanged.
uint32_t rate(TRACE_CTX_TYPE &c, unsigned at, unsigned elsewhere, bool bits) {
  uint32_t v = get_le32(&body(c)[at]);
  if (v == XDSL_VALUE_ELSEWHERE && elsewhere != 0) v = get_le32(&body(c)[elsewhere]);
  return bits && v < TRACE_FIRST_UNKNOWN ? v / 1000 : v;
}

bool body_has(TRACE_CTX_TYPE &c, unsigned n) { return trace_body_has(c, "trace_tap_xdsl", n); }

// A status indication needs 102 body bytes for ADSL or 150 for VDSL; the error indications need
// their counter span. A body that is too short leaves the status untouched.
void line_status_values(TRACE_CTX_TYPE &c, TRACE_LINE_STATUS_TYPE &s, bool adsl, uint8_t indication) {
  const auto &rates = adsl ? ADSL_RATE_AT : VDSL_RATE_AT;
  const auto &shorts = adsl ? ADSL_SHORT_AT : VDSL_SHORT_AT;
  if ((adsl && indication == ADSL_STATUS) || (!adsl && indication == VDSL_STATUS)) {
    if (!body_has(c, adsl ? 102 : 150)) return;
    for (unsigned i = 0; i < 4; ++i) s.a1dwRate[i] = rate(c, rates[i][0], rates[i][1], !adsl);
    for (unsigned i = 0; i < 4; ++i) (adsl ? s.a1wAdsl : s.a1wVdsl)[i] = get_le16(&body(c)[shorts[i]]);
  } else if (adsl && indication == ADSL_ERRORS) {
    if (!body_has(c, ADSL_COUNTERS_AT + 4 * TRACE_ADSL_COUNTERS)) return;
    for (unsigned i = 0; i < TRACE_ADSL_COUNTERS; ++i) s.a1dwAdslCounter[i] = get_le32(&body(c)[ADSL_COUNTERS_AT + 4 * i]);
  } else if (!adsl && indication == VDSL_ERRORS) {
    // The VDSL counters are not contiguous, so the last offset plus 4 bounds them all.
    if (!body_has(c, VDSL_COUNTERS_AT[3] + 4)) return;
    for (unsigned i = 0; i < TRACE_VDSL_COUNTERS; ++i) s.a1dwVdslCounter[i] = get_le32(&body(c)[VDSL_COUNTERS_AT[i]]);
  }
}

// Showtime: the counters as they are now become the base of what is reported.
void showtime(TRACE_LINE_ENTRY_TYPE &line) {
  // A (new) synchronisation for the long-term trace's sync file.
  TRACE_LONGTERM_TYPE &lt = ptTrace->tData.tLongterm;
  (trace_line_is_adsl(line) ? lt.boAdslSyncPending : lt.boVdslSyncPending) = 1;
  // The bases are the counters as they stand now, which may still be TRACE_LONG_NA when no error
  // indication has arrived since the last preset.
  for (unsigned i = 0; i < TRACE_ADSL_COUNTERS; ++i) line.a1dwAdslAtSync[i] = line.tStatus.a1dwAdslCounter[i].get();
  for (unsigned i = 0; i < TRACE_VDSL_COUNTERS; ++i) line.a1dwVdslAtSync[i] = line.tStatus.a1dwVdslCounter[i].get();
  // The status is reported at once instead of waiting for the tick, and the sync time is taken
  // from the monotonic clock.
  trace_send_mc_trace_ind_line_status();
  ptTrace->tData.dwLineSyncTime = trace_monotonic_s();
}

// The status returns to its presets but keeps the trace mode and the sync flag. The sync time is
// cleared, the file values of the line's flavour are reset, and the status is reported at once.
void left_showtime(TRACE_LINE_ENTRY_TYPE &line, bool adsl) {
  trace_line_status_preset(&line.tStatus, line.dwPlType);
  line.tStatus.bTraceMode = static_cast<uint8_t>(ptTrace->dwTraceMode);
  line.tStatus.bSynchronised = ptTrace->boSynchronised;
  ptTrace->tData.dwLineSyncTime = 0;
  if (adsl) {
    trace_reset_adsl_file_values();
  } else {
    trace_reset_vdsl_file_values();
  }
  trace_send_mc_trace_ind_line_status();
}

void adsl_indication(TRACE_CTX_TYPE &c, TRACE_LINE_ENTRY_TYPE &line, uint8_t indication) {
  TRACE_ADSL_DATA_TYPE &a = ptTrace->tData.tAdsl;
  switch (indication) {
    case ADSL_MODE:
      if (!body_has(c, ADSL_RESYNC_AT + 2)) return;
      // A mode change is flagged for the long-term trace before the new mode overwrites the old
      // one.
      if (a.bOpenMode != body(c)[ADSL_MODE_AT]) ptTrace->tData.tLongterm.boModeChanged = 1;
      a.bOpenMode = body(c)[ADSL_MODE_AT];
      a.wResyncCounter = get_le16(&body(c)[ADSL_RESYNC_AT]);
      return;
    case ADSL_LEFT_SHOWTIME:
      left_showtime(line, true);
      return;
    case ADSL_SHOWTIME:
      showtime(line);
      return;
    case ADSL_RESYNC:
      // A resync is counted twice: in the file data's reset counter and in the status's resync
      // count.
      ++a.lResetCounter;
      line.tStatus.dwResyncCount = line.tStatus.dwResyncCount.get() + 1;
      return;
    default:
      line_status_values(c, line.tStatus, true, indication);
  }
}

void vdsl_indication(TRACE_CTX_TYPE &c, TRACE_LINE_ENTRY_TYPE &line, uint8_t indication) {
  switch (indication) {
    case VDSL_LEFT_SHOWTIME:
      left_showtime(line, false);
      return;
    case VDSL_SHOWTIME:
      showtime(line);
      return;
    default:
      line_status_values(c, line.tStatus, false, indication);
  }
}

}  // namespace

void trace_reset_adsl_file_values() {
  init_adsl_data_file_values();
  trace_alter_adsl_status_info_proxy();
  trace_alter_adsl_error_cnt_state_proxy();
  trace_alter_adsl_bitspt_proxy();
  trace_alter_adsl_snrpt_proxy();
  trace_alter_adsl_qlnpt_proxy();
  trace_alter_adsl_hlogpt_proxy();
}

void trace_reset_vdsl_file_values() {
  init_vdsl_data_file_values();
  trace_alter_vdsl_status_info_proxy();
  trace_alter_vdsl_error_cnt_state_proxy();
  trace_alter_vdsl_bitspt_proxy();
  trace_alter_vdsl_snrpt_proxy();
  trace_alter_vdsl_qlnpt_proxy();
  trace_alter_vdsl_hlogpt_proxy();
}

// The sync flag and the end of the long-term trace on sync loss happen before the line is
// selected, so they apply whatever line the instance names.
void trace_tap_xdsl(TRACE_CTX_TYPE &c) {
  TRACE_TYPE &t = *ptTrace;
  if (!trace_body_has(c, "trace_tap_xdsl", 1)) return;
  const uint8_t indication = c.ptMsg->abBody[0];
  if (indication == XDSL_SYNCHRONISED) t.boSynchronised = 1;
  if (indication == XDSL_SYNC_LOST) {
    t.boSynchronised = 0;
    trace_longterm_sync_lost();
  }
  trace_select_line(c.ptMsg->tCtrl.bInstId);
  TRACE_LINE_ENTRY_TYPE &line = *t.ptLine;
  if (line.boUsed != 0 && line.dwPlType == TRACE_XDSL_LINE) {
    // The line's own sync flag changes only on these two indications.
    if (indication == XDSL_SYNCHRONISED || indication == XDSL_SYNC_LOST) line.tStatus.bSynchronised = t.boSynchronised;
    if (trace_line_is_adsl(line)) {
      adsl_indication(c, line, indication);
    } else {
      vdsl_indication(c, line, indication);
    }
  }
  // The SHDSL data is refreshed for every xDSL indication, whether or not the line above was used.
  trace_refresh_shdsl_data(c);
}
