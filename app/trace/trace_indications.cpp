// The two trace indications of a line (MSG_MC_TRACE_IND to drv_comm): its state record and its
// line-status record, whose error counters are sent as their increase since the last showtime.
#include <cstring>
#include <initializer_list>

#include "trace/trace_block.h"
#include "trace/trace_files.h"

namespace {

// State record bytes.
constexpr unsigned STATE_KIND_AT = 5, STATE_VALUE_AT = 13, STATE_LINE_KIND_AT = 14, STATE_MARK_AT = 15,
                   STATE_PROFILE1_AT = 16;

// A counter as the menu gets it: its increase since the showtime; a counter whose showtime value
// is not known, as it is; one that went down (the modem started it anew), 0.
uint32_t since_showtime(uint32_t now, uint32_t at_sync) {
  if (at_sync >= TRACE_FIRST_UNKNOWN) return now;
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

void trace_send_mc_trace_ind_state(uint32_t value) {
  const TRACE_TYPE &t = *ptTrace;
  const TRACE_LINE_ENTRY_TYPE &line = *t.ptLine;
  uint8_t ind[TRACE_IND_BODY] = {};
  const bool xdsl = line.dwPlType == TRACE_XDSL_LINE;
  const bool adsl = trace_line_is_adsl(line);
  ind[STATE_KIND_AT] = TRACE_RECORD_PLAIN;
  ind[7] = 1;
  ind[STATE_VALUE_AT] = static_cast<uint8_t>(value);
  ind[STATE_MARK_AT] = 255;
  if (xdsl) ind[STATE_LINE_KIND_AT] = adsl ? TRACE_LINE_KIND_ADSL : TRACE_LINE_KIND_VDSL;
  if (value == 0 && xdsl) {
    // The line's profile words, each followed by its not-available pairs.
    static constexpr uint8_t NA_PAIR[2] = {255, 127};
    const uint32_t p1 = get_be32(&line.abRegistration[TRACE_REGISTRATION_PROFILE1_AT]);
    const uint32_t p2 = get_be32(&line.abRegistration[TRACE_REGISTRATION_PROFILE2_AT]);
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
    const bool adsl = trace_line_is_adsl(line);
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
