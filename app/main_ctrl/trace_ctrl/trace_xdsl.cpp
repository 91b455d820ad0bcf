// The xDSL indications of pl_ctrl (MSG_MC_PL_XDSL_IND) on their way to the menu: the line's
// showtime, the values of the line-status record that MSG_MC_TRACE_IND reports (trace_block.h),
// then the line-data records of the CSV file (trace_refresh_shdsl_data). Also the two trace
// indications of a line: its state record and its line-status record.
#include <cstring>
#include <initializer_list>

#include "main_ctrl/trace_ctrl/trace_ctrl.h"
#include "main_ctrl/trace_ctrl/trace_files.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"

namespace {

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

constexpr uint8_t REGISTRATION_PROFILE1_AT = 0;
constexpr uint8_t REGISTRATION_PROFILE2_AT = 4;
constexpr uint8_t REGISTRATION_KIND_AT = 8;
constexpr uint32_t REGISTRATION_ADSL = 0;

constexpr uint32_t XDSL_FIRST_UNKNOWN = 0xFFFFFFFAu;  // -6..-1: markers, never counts
constexpr uint32_t XDSL_VALUE_ELSEWHERE = 0xFFFFFFFBu;  // -5: the rate is in the other field

// Where the line-status values come from (body offsets, little-endian).
constexpr unsigned ADSL_MODE_AT = 6, ADSL_RESYNC_AT = 13;
constexpr unsigned ADSL_RATE_AT[4][2] = {{98, 94}, {30, 26}, {88, 0}, {20, 0}};  // down, up, att. down, att. up
constexpr unsigned ADSL_SHORT_AT[4] = {82, 14, 86, 18};  // SNR margin down, up; attenuation down, up
constexpr unsigned ADSL_COUNTERS_AT = 2;
constexpr unsigned VDSL_RATE_AT[4][2] = {{134, 130}, {56, 52}, {110, 0}, {32, 0}};
constexpr unsigned VDSL_SHORT_AT[4] = {100, 22, 80, 2};  // SNR margin band 0 down, up; LATN band 0 down, up
constexpr unsigned VDSL_COUNTERS_AT[TRACE_VDSL_COUNTERS] = {2, 6, 14, 18};

// State record bytes.
constexpr unsigned STATE_KIND_AT = 5, STATE_VALUE_AT = 13, STATE_LINE_KIND_AT = 14, STATE_MARK_AT = 15,
                   STATE_PROFILE1_AT = 16;

const uint8_t *body() { return ptTrace->ptMsg->abBody; }
bool adsl_line(const TRACE_LINE_ENTRY_TYPE &line) {
  return get_be32(&line.abRegistration[REGISTRATION_KIND_AT]) == REGISTRATION_ADSL;
}

uint32_t rate(unsigned at, unsigned elsewhere, bool bits) {
  uint32_t v = get_le32(&body()[at]);
  if (v == XDSL_VALUE_ELSEWHERE && elsewhere != 0) v = get_le32(&body()[elsewhere]);
  return bits && v < XDSL_FIRST_UNKNOWN ? v / 1000 : v;
}

bool body_has(unsigned n) { return trace_body_has("trace_tap_xdsl", n); }

void line_status_values(TRACE_LINE_STATUS_TYPE &s, bool adsl, uint8_t indication) {
  const auto &rates = adsl ? ADSL_RATE_AT : VDSL_RATE_AT;
  const auto &shorts = adsl ? ADSL_SHORT_AT : VDSL_SHORT_AT;
  if ((adsl && indication == ADSL_STATUS) || (!adsl && indication == VDSL_STATUS)) {
    if (!body_has(adsl ? 102 : 150)) return;
    for (unsigned i = 0; i < 4; ++i) s.a1dwRate[i] = rate(rates[i][0], rates[i][1], !adsl);
    for (unsigned i = 0; i < 4; ++i) (adsl ? s.a1wAdsl : s.a1wVdsl)[i] = get_le16(&body()[shorts[i]]);
  } else if (adsl && indication == ADSL_ERRORS) {
    if (!body_has(ADSL_COUNTERS_AT + 4 * TRACE_ADSL_COUNTERS)) return;
    for (unsigned i = 0; i < TRACE_ADSL_COUNTERS; ++i) s.a1dwAdslCounter[i] = get_le32(&body()[ADSL_COUNTERS_AT + 4 * i]);
  } else if (!adsl && indication == VDSL_ERRORS) {
    if (!body_has(VDSL_COUNTERS_AT[3] + 4)) return;
    for (unsigned i = 0; i < TRACE_VDSL_COUNTERS; ++i) s.a1dwVdslCounter[i] = get_le32(&body()[VDSL_COUNTERS_AT[i]]);
  }
}

// Showtime: the counters as they are now become the base of what is reported.
void showtime(TRACE_LINE_ENTRY_TYPE &line) {
  for (unsigned i = 0; i < TRACE_ADSL_COUNTERS; ++i) line.a1dwAdslAtSync[i] = line.tStatus.a1dwAdslCounter[i].get();
  for (unsigned i = 0; i < TRACE_VDSL_COUNTERS; ++i) line.a1dwVdslAtSync[i] = line.tStatus.a1dwVdslCounter[i].get();
  trace_send_mc_trace_ind_line_status();
  ptTrace->tData.dwLineSyncTime = trace_monotonic_s();
}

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

void adsl_indication(TRACE_LINE_ENTRY_TYPE &line, uint8_t indication) {
  TRACE_ADSL_DATA_TYPE &a = ptTrace->tData.tAdsl;
  switch (indication) {
    case ADSL_MODE:
      if (!body_has(ADSL_RESYNC_AT + 2)) return;
      a.bOpenMode = body()[ADSL_MODE_AT];
      a.wResyncCounter = get_le16(&body()[ADSL_RESYNC_AT]);
      return;
    case ADSL_LEFT_SHOWTIME:
      left_showtime(line, true);
      return;
    case ADSL_SHOWTIME:
      showtime(line);
      return;
    case ADSL_RESYNC:
      ++a.lResetCounter;
      line.tStatus.dwResyncCount = line.tStatus.dwResyncCount.get() + 1;
      return;
    default:
      line_status_values(line.tStatus, true, indication);
  }
}

void vdsl_indication(TRACE_LINE_ENTRY_TYPE &line, uint8_t indication) {
  switch (indication) {
    case VDSL_LEFT_SHOWTIME:
      left_showtime(line, false);
      return;
    case VDSL_SHOWTIME:
      showtime(line);
      return;
    default:
      line_status_values(line.tStatus, false, indication);
  }
}

// A counter as the menu gets it: its increase since the showtime; a counter whose showtime value
// is not known, as it is; one that went down (the modem started it anew), 0.
uint32_t since_showtime(uint32_t now, uint32_t at_sync) {
  if (at_sync >= XDSL_FIRST_UNKNOWN) return now;
  if (now < at_sync) return 0;
  return now - at_sync;
}

void send_trace_ind(uint8_t instance, const void *ind) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_TRACE_IND, TRACE_IND_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TRACE_CTRL_ID;
  m->tCtrl.bInstId = instance;
  memcpy(m->abBody, ind, TRACE_IND_BODY);
  if (__snd_msg(IPC_DRV_COMM, &m, 1) < 0) release_msg(&m);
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

void trace_tap_xdsl() {
  TRACE_TYPE &t = *ptTrace;
  if (!trace_body_has("trace_tap_xdsl", 1)) return;
  const uint8_t indication = t.ptMsg->abBody[0];
  if (indication == XDSL_SYNCHRONISED) t.boSynchronised = 1;
  if (indication == XDSL_SYNC_LOST) {
    t.boSynchronised = 0;
    trace_longterm_sync_lost();
  }
  trace_select_line(t.ptMsg->tCtrl.bInstId);
  TRACE_LINE_ENTRY_TYPE &line = *t.ptLine;
  if (line.boUsed != 0 && line.dwPlType == TRACE_XDSL_LINE) {
    if (indication == XDSL_SYNCHRONISED || indication == XDSL_SYNC_LOST) line.tStatus.bSynchronised = t.boSynchronised;
    if (adsl_line(line)) {
      adsl_indication(line, indication);
    } else {
      vdsl_indication(line, indication);
    }
  }
  trace_refresh_shdsl_data();
}

void trace_send_mc_trace_ind_state(uint32_t value) {
  const TRACE_TYPE &t = *ptTrace;
  const TRACE_LINE_ENTRY_TYPE &line = *t.ptLine;
  uint8_t ind[TRACE_IND_BODY] = {};
  const bool xdsl = line.dwPlType == TRACE_XDSL_LINE;
  const bool adsl = adsl_line(line);
  ind[STATE_KIND_AT] = TRACE_RECORD_PLAIN;
  ind[7] = 1;
  ind[STATE_VALUE_AT] = static_cast<uint8_t>(value);
  ind[STATE_MARK_AT] = 255;
  if (xdsl) ind[STATE_LINE_KIND_AT] = adsl ? TRACE_LINE_KIND_ADSL : TRACE_LINE_KIND_VDSL;
  if (value == 0 && xdsl) {
    // The line's profile words, each followed by its not-available pairs.
    static constexpr uint8_t NA_PAIR[2] = {255, 127};
    const uint32_t p1 = get_be32(&line.abRegistration[REGISTRATION_PROFILE1_AT]);
    const uint32_t p2 = get_be32(&line.abRegistration[REGISTRATION_PROFILE2_AT]);
    ind[STATE_KIND_AT] = adsl ? TRACE_RECORD_ADSL : TRACE_RECORD_VDSL;
    const unsigned pairs = adsl ? 2 : 5;
    const unsigned all_ones = adsl ? 0 : 8;
    unsigned at = STATE_PROFILE1_AT;
    for (uint32_t p : {p1, p2}) {
      put_le32(&ind[at], p);
      at += 4;
      for (unsigned i = 0; i < pairs; ++i, at += 2) memcpy(&ind[at], NA_PAIR, 2);
      memset(&ind[at], 255, all_ones);
      at += all_ones;
    }
  }
  send_trace_ind(static_cast<uint8_t>(line.dwPlType), ind);
}

void trace_send_mc_trace_ind_line_status() {
  TRACE_TYPE &t = *ptTrace;
  if (t.boTracing == 0 || t.dwTraceMode == TRACE_MODE_VDSL_ACCESS_12) return;
  TRACE_LINE_ENTRY_TYPE &line = *t.ptLine;
  TRACE_LINE_STATUS_TYPE ind = line.tStatus;
  ind.bRecordKind = TRACE_RECORD_PLAIN;
  ind.bMark = 255;
  if (line.dwPlType == TRACE_XDSL_LINE) {
    const bool adsl = adsl_line(line);
    ind.bRecordKind = adsl ? TRACE_RECORD_ADSL : TRACE_RECORD_VDSL;
    ind.bLineKind = adsl ? TRACE_LINE_KIND_ADSL : TRACE_LINE_KIND_VDSL;
    for (unsigned i = 0; i < TRACE_ADSL_COUNTERS; ++i) {
      ind.a1dwAdslCounter[i] = since_showtime(ind.a1dwAdslCounter[i].get(), line.a1dwAdslAtSync[i]);
    }
    for (unsigned i = 0; i < TRACE_VDSL_COUNTERS; ++i) {
      ind.a1dwVdslCounter[i] = since_showtime(ind.a1dwVdslCounter[i].get(), line.a1dwVdslAtSync[i]);
    }
  }
  line.tSentStatus = line.tStatus;
  send_trace_ind(static_cast<uint8_t>(line.dwPlType), &ind);
}
