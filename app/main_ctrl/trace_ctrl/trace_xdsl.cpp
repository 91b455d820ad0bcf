// The xDSL indications of pl_ctrl (MSG_MC_PL_XDSL_IND) on their way to the menu: the line's
// synchronisation, and the values that the indications carry, copied into the registered xDSL
// line's status words.
//
// Status words of the xDSL line (TRACE_LINE_STATUS_TYPE):
//   32-bit  0/1 ADSL rate down/up (kbit/s)    2/3 ADSL CRC errors down/up   4/5 ADSL FEC down/up
//           6/7 ADSL attainable rate down/up (kbit/s)
//           8/9 VDSL rate down/up (kbit/s)    10 VDSL net data rate down (kbit/s)
//           11/12 VDSL CRC errors down/up     13/14 VDSL FEC down/up
//   16-bit  0/1 ADSL SNR margin down/up       2/3 ADSL attenuation down/up  4/5 ADSL output power down/up
//           6/7 VDSL SNR margin down/up       8/9 VDSL attenuation down/up
// and the count of ADSL resynchronisations (indication 25).
#include "main_ctrl/trace_ctrl/trace_ctrl.h"
#include "main_ctrl/trace_ctrl/trace_files.h"
#include "main_ctrl/trace_ctrl/trace_handlers.h"

namespace {

enum XDSL_INDICATION : uint8_t {
  XDSL_SYNCHRONISED = 8,
  XDSL_SYNC_LOST = 9,
  ADSL_RESYNC = 25,
  VDSL_RESTART = 37,
};

constexpr uint8_t REGISTRATION_KIND_AT = 8;
constexpr uint32_t REGISTRATION_ADSL = 0;

// 0xFFFFFFFA..0xFFFFFFFF are markers (no value, not measured, ...), never quantities.
constexpr uint32_t XDSL_FIRST_RESERVED = 0xFFFFFFFAu;
// The marker that sends the net data rate of indication 34 to its second place.
constexpr uint32_t XDSL_VALUE_ELSEWHERE = 0xFFFFFFFBu;

struct XDSL_VALUE_TYPE {
  uint8_t bIndication;
  uint16_t wBodyAt;      // little-endian value from this body byte
  uint8_t bWidth;        // 4: a 32-bit word, 2: a 16-bit word
  bool boPer1000;        // given in bit/s, kept in kbit/s
  uint8_t bSlot;         // index in the words of its width
  uint16_t wElsewhereAt; // 32-bit: taken from here instead when the first place holds the marker; 0 none
};

constexpr XDSL_VALUE_TYPE a1tAdslValues[] = {
    {10, 1, 4, true, 0, 0},   {10, 5, 4, true, 1, 0},   {11, 1, 2, false, 0, 0},  {11, 3, 2, false, 1, 0},
    {11, 5, 2, false, 2, 0},  {11, 7, 2, false, 3, 0},  {13, 1, 4, false, 2, 0},  {13, 5, 4, false, 3, 0},
    {13, 9, 4, false, 4, 0},  {13, 13, 4, false, 5, 0}, {17, 1, 4, true, 6, 0},   {17, 5, 4, true, 7, 0},
    {18, 1, 2, false, 4, 0},  {18, 3, 2, false, 5, 0},
};

constexpr XDSL_VALUE_TYPE a1tVdslValues[] = {
    {34, 2, 4, true, 8, 0},   {34, 6, 4, true, 9, 0},    {34, 134, 4, true, 10, 130},
    {38, 2, 2, false, 6, 0},  {38, 4, 2, false, 7, 0},   {38, 6, 2, false, 8, 0},  {38, 8, 2, false, 9, 0},
    {41, 2, 4, false, 11, 0}, {41, 6, 4, false, 12, 0},  {41, 14, 4, false, 13, 0}, {41, 18, 4, false, 14, 0},
};

// Every value has its word.
template <size_t N>
constexpr bool slots_fit(const XDSL_VALUE_TYPE (&table)[N]) {
  for (const auto &v : table) {
    if (v.bSlot >= (v.bWidth == 4 ? TRACE_NOF_LONG_VALUES : TRACE_NOF_SHORT_VALUES)) return false;
    if (v.wElsewhereAt > v.wBodyAt) return false;  // inside what the length check covers
  }
  return true;
}
static_assert(slots_fit(a1tAdslValues) && slots_fit(a1tVdslValues));

uint32_t per_1000(uint32_t v) { return v >= XDSL_FIRST_RESERVED ? v : v / 1000; }

template <size_t N>
void record_values(const XDSL_VALUE_TYPE (&table)[N], uint8_t indication, TRACE_LINE_STATUS_TYPE *status) {
  const LX_MSG_TYPE *m = ptTrace->ptMsg;
  const unsigned have = msg_body_length(m);
  for (const auto &v : table) {
    if (v.bIndication != indication) continue;
    if (v.wBodyAt + v.bWidth > have) {
      TRACE_LOG("trace_tap_xdsl", "xDSL indication %d of %u body bytes lacks its values - not traced", indication, have);
      return;
    }
    if (v.bWidth == 2) {
      status->a1wValue[v.bSlot] = get_le16(&m->abBody[v.wBodyAt]);
      continue;
    }
    uint32_t value = get_le32(&m->abBody[v.wBodyAt]);
    if (value == XDSL_VALUE_ELSEWHERE && v.wElsewhereAt != 0) value = get_le32(&m->abBody[v.wElsewhereAt]);
    status->a1dwValue[v.bSlot] = v.boPer1000 ? per_1000(value) : value;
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
  if (line.boUsed == 0 || line.dwPlType != TRACE_XDSL_LINE) {
    trace_refresh_shdsl_data();
    return;
  }
  if (indication == XDSL_SYNCHRONISED || indication == XDSL_SYNC_LOST) line.tStatus.bSynchronised = t.boSynchronised;
  if (get_be32(&line.abRegistration[REGISTRATION_KIND_AT]) == REGISTRATION_ADSL) {
    record_values(a1tAdslValues, indication, &line.tStatus);
    if (indication == ADSL_RESYNC) line.tStatus.dwResyncCount = line.tStatus.dwResyncCount.get() + 1;
  } else if (indication == VDSL_RESTART) {
    trace_reset_vdsl_file_values();
    trace_send_mc_trace_ind_line_status();
  } else {
    record_values(a1tVdslValues, indication, &line.tStatus);
  }
  trace_refresh_shdsl_data();
}
