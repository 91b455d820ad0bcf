// The xDSL and SHDSL indications of pl_ctrl copied into the line-data records of the trace block:
// one table of fields, the per-tone pieces put together, the SHDSL pairs. Each update ends in the
// proxy of its kind, which brings the CSV cells (and the long-term trace) up to date.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common_lib/configuration/source/conf_select.h"
#include "trace/trace_block.h"
#include "trace/trace_files.h"

namespace {

// line_kind casts the profile's access byte 0, 1 or 2 straight to these values, so their order
// must match it.
enum LINE_KIND : uint8_t { KIND_ADSL, KIND_VDSL, KIND_SHDSL, KIND_NONE };
enum RECORD : uint8_t { REC_ADSL_STATUS, REC_VDSL_STATUS, REC_SHDSL_PAIR, REC_SHDSL_UNIT };
constexpr uint8_t SAME = 0;     // kept as received (little-endian)
constexpr uint8_t REVERSE = 1;  // kept most significant byte first
constexpr uint8_t NO_FALLBACK = 0;
constexpr uint32_t RATE_ELSEWHERE = 0xFFFFFFFBu;  // -5: the rate is in the other field

// One field of an indication: where it goes, how wide, from which body bytes for the upstream
// and the downstream record (SHDSL: the same source for both units). count fields of width
// follow each other in the body and in the record.
struct FIELD {
  uint8_t bKind;
  // Indication type, matched against body byte 0.
  uint8_t bType;
  uint8_t bRecord;
  // Position in the record, not in the body.
  uint8_t bOffset;
  uint8_t bWidth;
  uint8_t bCount;
  // Body offset of the first upstream value; SHDSL fields read only this one.
  uint8_t bUp;
  uint8_t bDown;
  uint8_t bUpFallback;  // u32 rate: taken from here when the first source holds -5
  uint8_t bDownFallback;
  // REVERSE turns 2- and 4-byte little-endian values into big-endian; 1-byte fields are always
  // copied as they are.
  uint8_t bOrder;
};

// A unit's values in the pair record: its performance values, then its error statistics.
constexpr uint8_t UNIT_ERR = SHDSL_ERR_UNIT2 - SHDSL_PERF_UNIT2;
// Error fields add UNIT_ERR to the unit's performance start from record_of. This works for both
// units only while both keep their error statistics the same distance from their performance
// values.
static_assert(SHDSL_ERR_UNIT1 - SHDSL_PERF_UNIT1 == UNIT_ERR);

// Worked entry {KIND_ADSL, 11, ..., 14, 4, 1, 30, 98, 26, 94, REVERSE}: the upstream value is 4
// bytes at body 30, or at body 26 when those hold -5. It is stored big-endian at record offset 14.
// The downstream record gets body 98, or 94, the same way. The next entry reads body 30 as well,
// into offset 18.
constexpr FIELD kFields[] = {
    // ADSL status (11), per-second counters (12), error counters (13).
    {KIND_ADSL, 11, REC_ADSL_STATUS, 2, 2, 1, 14, 82, 0, 0, REVERSE},
    {KIND_ADSL, 11, REC_ADSL_STATUS, 4, 2, 1, 16, 84, 0, 0, REVERSE},
    {KIND_ADSL, 11, REC_ADSL_STATUS, 6, 2, 1, 18, 86, 0, 0, REVERSE},
    {KIND_ADSL, 11, REC_ADSL_STATUS, 8, 4, 1, 20, 88, 0, 0, REVERSE},
    {KIND_ADSL, 11, REC_ADSL_STATUS, 14, 4, 1, 30, 98, 26, 94, REVERSE},
    {KIND_ADSL, 11, REC_ADSL_STATUS, 18, 4, 1, 30, 98, 0, 0, REVERSE},
    {KIND_ADSL, 11, REC_ADSL_STATUS, 24, 2, 2, 36, 104, 0, 0, REVERSE},
    {KIND_ADSL, 11, REC_ADSL_STATUS, 36, 4, 3, 48, 116, 0, 0, REVERSE},
    {KIND_ADSL, 11, REC_ADSL_STATUS, 64, 4, 1, 76, 144, 0, 0, REVERSE},
    {KIND_ADSL, 12, REC_ADSL_STATUS, 80, 4, 6, 26, 2, 0, 0, REVERSE},
    {KIND_ADSL, 13, REC_ADSL_STATUS, 68, 4, 1, 14, 2, 0, 0, REVERSE},
    {KIND_ADSL, 13, REC_ADSL_STATUS, 72, 4, 1, 18, 6, 0, 0, REVERSE},
    {KIND_ADSL, 13, REC_ADSL_STATUS, 76, 4, 1, 22, 10, 0, 0, REVERSE},
    // VDSL status (34), error counters (41), per-second counters (42), types 54 and 55.
    {KIND_VDSL, 34, REC_VDSL_STATUS, 0, 4, 1, 56, 134, 52, 130, SAME},
    {KIND_VDSL, 34, REC_VDSL_STATUS, 4, 4, 1, 60, 138, 0, 0, SAME},
    {KIND_VDSL, 34, REC_VDSL_STATUS, 12, 4, 1, 64, 142, 0, 0, SAME},
    {KIND_VDSL, 34, REC_VDSL_STATUS, 16, 4, 1, 68, 146, 0, 0, SAME},
    {KIND_VDSL, 34, REC_VDSL_STATUS, 54, 2, 5, 2, 80, 0, 0, SAME},
    {KIND_VDSL, 34, REC_VDSL_STATUS, 64, 2, 5, 12, 90, 0, 0, SAME},
    {KIND_VDSL, 34, REC_VDSL_STATUS, 74, 2, 5, 22, 100, 0, 0, SAME},
    {KIND_VDSL, 34, REC_VDSL_STATUS, 84, 4, 1, 46, 124, 0, 0, SAME},
    {KIND_VDSL, 34, REC_VDSL_STATUS, 88, 2, 1, 44, 122, 0, 0, SAME},
    {KIND_VDSL, 34, REC_VDSL_STATUS, 90, 4, 1, 32, 110, 0, 0, SAME},
    {KIND_VDSL, 34, REC_VDSL_STATUS, 94, 4, 1, 36, 114, 0, 0, SAME},
    {KIND_VDSL, 34, REC_VDSL_STATUS, 98, 4, 1, 40, 118, 0, 0, SAME},
    {KIND_VDSL, 34, REC_VDSL_STATUS, 102, 2, 1, 50, 128, 0, 0, SAME},
    {KIND_VDSL, 41, REC_VDSL_STATUS, 104, 4, 3, 14, 2, 0, 0, SAME},
    {KIND_VDSL, 42, REC_VDSL_STATUS, 116, 4, 4, 26, 2, 0, 0, SAME},
    {KIND_VDSL, 54, REC_VDSL_STATUS, 22, 1, 12, 24, 3, 0, 0, SAME},
    {KIND_VDSL, 55, REC_VDSL_STATUS, 50, 1, 4, 14, 2, 0, 0, SAME},
    // SHDSL modem information (61) of the pair, performance (62) and error statistics (64) of a unit.
    {KIND_SHDSL, 61, REC_SHDSL_PAIR, SHDSL_B_CHANNELS, 1, 1, 8, 8, 0, 0, SAME},
    {KIND_SHDSL, 61, REC_SHDSL_PAIR, SHDSL_Z_CHANNELS, 1, 1, 9, 9, 0, 0, SAME},
    {KIND_SHDSL, 61, REC_SHDSL_PAIR, SHDSL_BITRATE, 2, 1, 6, 6, 0, 0, REVERSE},
    {KIND_SHDSL, 61, REC_SHDSL_PAIR, SHDSL_RESYNC, 4, 1, 11, 11, 0, 0, REVERSE},
    {KIND_SHDSL, 62, REC_SHDSL_UNIT, 0, 1, 4, 5, 5, 0, 0, SAME},
    {KIND_SHDSL, 64, REC_SHDSL_UNIT, UNIT_ERR + SHDSL_ES, 1, 2, 5, 5, 0, 0, SAME},
    {KIND_SHDSL, 64, REC_SHDSL_UNIT, UNIT_ERR + SHDSL_CRC, 2, 1, 7, 7, 0, 0, REVERSE},
    {KIND_SHDSL, 64, REC_SHDSL_UNIT, UNIT_ERR + SHDSL_LOSWS, 1, 2, 9, 9, 0, 0, SAME},
};

// Checked at compile time: each field's end, offset + width × count, must lie within its record.
// For the pair record that end is SHDSL_PERF_UNIT2; for a unit record it is the distance between
// the two units' performance starts. The ADSL entry at 36 with three 4-byte values ends at 48.
constexpr bool fields_fit() {
  for (const FIELD &f : kFields) {
    const unsigned end = f.bOffset + f.bWidth * f.bCount;
    if (f.bRecord == REC_ADSL_STATUS && end > TRACE_ADSL_STATUS_SIZE) return false;
    if (f.bRecord == REC_VDSL_STATUS && end > TRACE_VDSL_STATUS_SIZE) return false;
    if (f.bRecord == REC_SHDSL_PAIR && end > SHDSL_PERF_UNIT2) return false;
    if (f.bRecord == REC_SHDSL_UNIT && end > SHDSL_PERF_UNIT1 - SHDSL_PERF_UNIT2) return false;
  }
  return true;
}
static_assert(fields_fit());

// Per-tone indication types.
struct TONE_TYPE {
  uint8_t bKind;
  uint8_t bType;
  uint8_t bTone;
};
// kAdslToneProxies and kVdslToneProxies are indexed by bTone, so their entries must stand in the
// order of the TRACE_TONE values.
constexpr TONE_TYPE kToneTypes[] = {
    {KIND_ADSL, 16, TRACE_TONE_BITS}, {KIND_ADSL, 20, TRACE_TONE_SNR}, {KIND_ADSL, 26, TRACE_TONE_QLN},
    {KIND_ADSL, 21, TRACE_TONE_HLOG}, {KIND_VDSL, 36, TRACE_TONE_BITS}, {KIND_VDSL, 46, TRACE_TONE_SNR},
    {KIND_VDSL, 47, TRACE_TONE_QLN},  {KIND_VDSL, 48, TRACE_TONE_HLOG},
};
// A piece's index is at body byte 3, its little-endian 16-bit length at 4, and its data starts at
// 6.
constexpr unsigned PIECE_INDEX_AT = 3, PIECE_LENGTH_AT = 4, PIECE_DATA_AT = 6;

constexpr uint8_t SHDSL_PAIR_AT = 2, SHDSL_UNIT_AT = 3, SHDSL_STATE_AT = 4, SHDSL_ANNEX_AT = 10;
constexpr uint8_t SHDSL_UNIT_CENTRAL = 1, SHDSL_UNIT_REMOTE = 2;
// Unit and state bytes of a type-61 indication that mark a showtime report or a reset.
constexpr uint8_t SHDSL_SHOWTIME_UNIT = 3, SHDSL_SHOWTIME_STATE = 24;
constexpr uint8_t SHDSL_RESET_UNIT = 5, SHDSL_RESET_STATE = 7;

const char *const kFn = "trace_refresh_shdsl_data";

// A known trace mode decides the kind directly; any other known mode gives KIND_NONE. Only an
// unknown mode falls back to the selected access profile, where a missing profile or an access
// byte above 2 gives KIND_NONE.
LINE_KIND line_kind() {
  const uint32_t mode = ptTrace->dwTraceMode;
  if (mode == TRACE_MODE_ADSL) return KIND_ADSL;
  if (mode == TRACE_MODE_VDSL) return KIND_VDSL;
  if (mode != TRACE_MODE_UNKNOWN) return KIND_NONE;
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&ptTrace->tConf);
  if (ap == nullptr || ap->bAccess > KIND_SHDSL) return KIND_NONE;
  return static_cast<LINE_KIND>(ap->bAccess);
}

// side picks the upstream or downstream status record. pair picks the SHDSL record. In the default
// case the central unit's values start at SHDSL_PERF_UNIT1 and any other unit's at
// SHDSL_PERF_UNIT2.
uint8_t *record_of(const FIELD &f, uint8_t side, uint8_t pair, uint8_t unit) {
  TRACE_LINE_DATA_TYPE &d = ptTrace->tData;
  switch (f.bRecord) {
    case REC_ADSL_STATUS:
      return d.tAdsl.a2abStatus[side];
    case REC_VDSL_STATUS:
      return d.tVdsl.a2abStatus[side];
    case REC_SHDSL_PAIR:
      return d.tShdsl.a2abPair[pair];
    default:
      return &d.tShdsl.a2abPair[pair][unit == SHDSL_UNIT_CENTRAL ? SHDSL_PERF_UNIT1 : SHDSL_PERF_UNIT2];
  }
}

// The body bytes that the fields of one type read; 0 when the type has none.
unsigned body_needed(LINE_KIND kind, uint8_t type) {
  // The largest end over both sources and both fallbacks of the type's fields. For ADSL type 11
  // the largest is the entry at 144 with one 4-byte value, so 148 body bytes are needed. An absent
  // fallback of 0 adds only its length, which never exceeds the real sources.
  unsigned need = 0;
  for (const FIELD &f : kFields) {
    if (f.bKind != kind || f.bType != type) continue;
    const unsigned len = f.bWidth * f.bCount;
    for (unsigned at : {f.bUp + len, f.bDown + len, f.bUpFallback + len, f.bDownFallback + len}) {
      if (at > need) need = at;
    }
  }
  return need;
}

void copy_field(const FIELD &f, const uint8_t *body, uint8_t *rec, uint8_t source, uint8_t fallback) {
  // Only a 4-byte value can switch to its fallback. An offset of 0 means no fallback, so body byte
  // 0 can never serve as one.
  if (f.bWidth == 4 && fallback != NO_FALLBACK && get_le32(&body[source]) == RATE_ELSEWHERE) source = fallback;
  for (unsigned i = 0; i < f.bCount; ++i) {
    const uint8_t *from = &body[source + i * f.bWidth];
    uint8_t *to = &rec[f.bOffset + i * f.bWidth];
    if (f.bOrder == SAME || f.bWidth == 1) {
      memcpy(to, from, f.bWidth);
    } else if (f.bWidth == 2) {
      put_be16(to, get_le16(from));
    } else {
      put_be32(to, get_le32(from));
    }
  }
}

// Copies every field of the type; false (logged) when the body is too short for them.
bool copy_fields(const TRACE_CTX_TYPE &c, LINE_KIND kind, uint8_t type, uint8_t pair, uint8_t unit) {
  const LX_MSG_TYPE *m = c.ptMsg;
  // One length check against the widest field covers every copy below. A dropped indication leaves
  // the records unchanged, and its caller then skips the proxy.
  const unsigned need = body_needed(kind, type);
  if (msg_body_length(m) < need) {
    TRACE_LOG(kFn, "indication %d of %u body bytes, %u needed - dropped", type, msg_body_length(m), need);
    return false;
  }
  for (const FIELD &f : kFields) {
    if (f.bKind != kind || f.bType != type) continue;
    // SHDSL fields copy once, from bUp, into the record of the pair and unit given by the caller;
    // the side argument is unused for them.
    if (f.bRecord == REC_SHDSL_PAIR || f.bRecord == REC_SHDSL_UNIT) {
      copy_field(f, m->abBody, record_of(f, 0, pair, unit), f.bUp, NO_FALLBACK);
      continue;
    }
    copy_field(f, m->abBody, record_of(f, TRACE_UP, pair, unit), f.bUp, f.bUpFallback);
    copy_field(f, m->abBody, record_of(f, TRACE_DOWN, pair, unit), f.bDown, f.bDownFallback);
  }
  return true;
}

// Pieces are gathered in a separate buffer. The shown record changes only when the last piece
// arrives, so it never mixes two rounds.
uint8_t *tone_record(TRACE_TONES_TYPE &t, uint8_t tone, bool pieces) {
  switch (tone) {
    case TRACE_TONE_BITS:
      return pieces ? t.abBitsPieces : t.abBits;
    case TRACE_TONE_SNR:
      return pieces ? t.abSnrPieces : t.abSnr;
    case TRACE_TONE_QLN:
      return pieces ? t.abQlnPieces : t.abQln;
    default:
      return pieces ? t.abHlogPieces : t.abHlog;
  }
}

using PROXY = void (*)();
constexpr PROXY kAdslToneProxies[TRACE_TONE_KINDS] = {trace_alter_adsl_bitspt_proxy, trace_alter_adsl_snrpt_proxy,
                                                       trace_alter_adsl_qlnpt_proxy, trace_alter_adsl_hlogpt_proxy};
constexpr PROXY kVdslToneProxies[TRACE_TONE_KINDS] = {trace_alter_vdsl_bitspt_proxy, trace_alter_vdsl_snrpt_proxy,
                                                       trace_alter_vdsl_qlnpt_proxy, trace_alter_vdsl_hlogpt_proxy};

// One piece of a per-tone record. A piece that would reach past its record is dropped whole: the
// index and length come from the line, and the record has a fixed size.
void tone_piece(const TRACE_CTX_TYPE &c, LINE_KIND kind, uint8_t tone) {
  // A length above TRACE_PIECE_MAX marks a piece with more to follow, and that piece adds exactly
  // TRACE_PIECE_MAX bytes. A length L at or below it is the last piece. Piece i lands at i ×
  // TRACE_PIECE_MAX, so a last piece at index 2 fills bytes 2 × TRACE_PIECE_MAX up to 2 ×
  // TRACE_PIECE_MAX + L.
  const LX_MSG_TYPE *m = c.ptMsg;
  const unsigned have = msg_body_length(m);
  if (have < PIECE_DATA_AT) {
    TRACE_LOG(kFn, "per-tone indication %d of %u body bytes - dropped", m->abBody[0], have);
    return;
  }
  const unsigned index = m->abBody[PIECE_INDEX_AT];
  const unsigned length = get_le16(&m->abBody[PIECE_LENGTH_AT]);
  const bool last = length <= TRACE_PIECE_MAX;
  const unsigned take = last ? length : TRACE_PIECE_MAX;
  const std::size_t size = TRACE_TONE_SIZE[tone];
  // The record range is checked before the body length, so an out-of-range index is reported as
  // such even when the body is short too.
  if (index * TRACE_PIECE_MAX + take > size) {
    TRACE_LOG(kFn, "per-tone piece %u of length %u reaches past the %zu-byte record - dropped", index, length, size);
    return;
  }
  if (PIECE_DATA_AT + take > have) {
    TRACE_LOG(kFn, "per-tone piece %u carries %u of %u bytes - dropped", index, have - PIECE_DATA_AT, take);
    return;
  }
  TRACE_TONES_TYPE &t = kind == KIND_ADSL ? ptTrace->tData.tAdsl.tTones : ptTrace->tData.tVdsl.tTones;
  memcpy(tone_record(t, tone, true) + index * TRACE_PIECE_MAX, &m->abBody[PIECE_DATA_AT], take);
  if (!last) return;
  // The whole pieces buffer of size bytes becomes the shown record, and then the tone's proxy
  // runs. Pieces not resent in this round keep their earlier bytes.
  memcpy(tone_record(t, tone, false), tone_record(t, tone, true), size);
  (kind == KIND_ADSL ? kAdslToneProxies : kVdslToneProxies)[tone]();
}

bool tone_type(const TRACE_CTX_TYPE &c, LINE_KIND kind, uint8_t type) {
  for (const TONE_TYPE &t : kToneTypes) {
    if (t.bKind == kind && t.bType == type) {
      tone_piece(c, kind, t.bTone);
      return true;
    }
  }
  return false;
}

// Types 11 to 13 run their proxy only after a successful copy. Type 29 needs two body bytes plus
// abExtraStatus's size. Any other type is tried as a per-tone type and is ignored silently when it
// is not one.
void adsl_indication(const TRACE_CTX_TYPE &c, uint8_t type) {
  TRACE_ADSL_DATA_TYPE &a = ptTrace->tData.tAdsl;
  const LX_MSG_TYPE *m = c.ptMsg;
  switch (type) {
    case 11:
      if (copy_fields(c, KIND_ADSL, type, 0, 0)) trace_alter_adsl_status_info_proxy();
      return;
    case 12:
      if (copy_fields(c, KIND_ADSL, type, 0, 0)) trace_alter_adsl_error_cnt_sec_state_proxy();
      return;
    case 13:
      if (copy_fields(c, KIND_ADSL, type, 0, 0)) trace_alter_adsl_error_cnt_state_proxy();
      return;
    case 29:
      if (!trace_body_has(c, kFn, 2 + sizeof a.abExtraStatus)) return;
      // Converted one 4-byte word at a time from little-endian to big-endian.
      for (unsigned i = 0; i < sizeof a.abExtraStatus; i += 4) put_be32(&a.abExtraStatus[i], get_le32(&m->abBody[2 + i]));
      trace_alter_adsl_status_info_proxy();
      return;
    default:
      tone_type(c, KIND_ADSL, type);
  }
}

// Status and counter types run their proxy only after a successful copy. Types 54 and 55 update
// the status record without calling any proxy. The remaining known types fill single fields, and
// anything else is tried as a per-tone type.
void vdsl_indication(const TRACE_CTX_TYPE &c, uint8_t type) {
  TRACE_LINE_DATA_TYPE &d = ptTrace->tData;
  TRACE_VDSL_DATA_TYPE &v = d.tVdsl;
  const uint8_t *b = c.ptMsg->abBody;
  switch (type) {
    case 34:
      if (copy_fields(c, KIND_VDSL, type, 0, 0)) trace_alter_vdsl_status_info_proxy();
      return;
    case 41:
      if (copy_fields(c, KIND_VDSL, type, 0, 0)) trace_alter_vdsl_error_cnt_state_proxy();
      return;
    case 42:
      if (copy_fields(c, KIND_VDSL, type, 0, 0)) trace_alter_vdsl_error_cnt_sec_state_proxy();
      return;
    case 54:
    case 55:
      copy_fields(c, KIND_VDSL, type, 0, 0);
      return;
    case 0:
      // The sync state is kept as a native number, not in the big-endian form of the records.
      if (trace_body_has(c, kFn, 6)) d.dwLineSyncState = get_le32(&b[2]);
      return;
    case 1:
      if (!trace_body_has(c, kFn, 13)) return;
      memcpy(v.abResync, &b[5], sizeof v.abResync);
      memcpy(v.abResyncNext, &b[9], sizeof v.abResyncNext);
      return;
    case 39:
      if (trace_body_has(c, kFn, 2 + sizeof v.abBand)) memcpy(v.abBand, &b[2], sizeof v.abBand);
      return;
    case 50:
      if (trace_body_has(c, kFn, 2 + sizeof v.abBandMore)) memcpy(v.abBandMore, &b[2], sizeof v.abBandMore);
      return;
    case 45:
      // Type 45 only counts; its body is not read.
      ++v.dwEventCounter;
      return;
    default:
      tone_type(c, KIND_VDSL, type);
  }
}

// Resets every pair, not just the one that reported, modem fields included. It also clears all
// sync times and restarts the SHDSL CSV file.
void shdsl_reset() {
  TRACE_LINE_DATA_TYPE &d = ptTrace->tData;
  init_shdsl_data_values(TRACE_SHDSL_ALL_PAIRS, true);
  memset(d.tShdsl.a1dwSyncTime, 0, sizeof d.tShdsl.a1dwSyncTime);
  d.tShdsl.bAnnex = 255;
  snprintf(d.acTracedAddress, sizeof d.acTracedAddress, "NA");
  d.dwLineSyncTime = 0;
  trace_init_shdsl_csv_file(1, 1, 1);
}

void shdsl_indication(const TRACE_CTX_TYPE &c, uint8_t type) {
  TRACE_SHDSL_DATA_TYPE &s = ptTrace->tData.tShdsl;
  const uint8_t *b = c.ptMsg->abBody;
  // Types other than 61, 62 and 64 are ignored silently.
  if (type != 61 && type != 62 && type != 64) return;
  // Each of the three types needs at least 9 bytes, which covers the pair, unit and state bytes
  // read below. Type 61 needs 15, which also covers the annex byte at 10.
  if (!trace_body_has(c, kFn, body_needed(KIND_SHDSL, type))) return;
  const uint8_t pair = b[SHDSL_PAIR_AT];
  const uint8_t unit = b[SHDSL_UNIT_AT];
  if (pair >= TRACE_SHDSL_PAIRS) {
    TRACE_LOG(kFn, "SHDSL indication %d for wire pair %d - dropped", type, pair);
    return;
  }
  if (type == 61) {
    // A reset report goes no further: the annex and the modem fields of this message are not
    // taken.
    if (unit == SHDSL_RESET_UNIT && b[SHDSL_STATE_AT] == SHDSL_RESET_STATE) {
      shdsl_reset();
      return;
    }
    s.bAnnex = b[SHDSL_ANNEX_AT];
    // A showtime report stamps monotonic seconds on each line position whose configured pair is
    // this one.
    if (unit == SHDSL_SHOWTIME_UNIT && b[SHDSL_STATE_AT] == SHDSL_SHOWTIME_STATE) {
      // The sync time belongs to the line position that the access profile gives this pair.
      for (uint8_t line = 0; line < TRACE_SHDSL_PAIRS; ++line) {
        if (trace_shdsl_pair_of_line(line) == pair) s.a1dwSyncTime[line] = trace_monotonic_s();
      }
    }
    copy_fields(c, KIND_SHDSL, type, pair, unit);
    trace_alter_shdsl_modem_info_proxy(pair);
    return;
  }
  // An unknown unit is logged and nothing is copied, yet the pair's proxy below still runs.
  if (unit == SHDSL_UNIT_CENTRAL || unit == SHDSL_UNIT_REMOTE) {
    copy_fields(c, KIND_SHDSL, type, pair, unit);
  } else {
    TRACE_LOG(kFn, "Unknown Unit Address: %d", unit);
  }
  if (type == 62) {
    trace_alter_shdsl_performance_stat_proxy(pair);
  } else {
    trace_alter_shdsl_error_stat_proxy(pair);
  }
}

}  // namespace

// Monotonic seconds cut to 32 bits, which do not move when the wall clock is set.
uint32_t trace_monotonic_s() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec);
}

uint8_t trace_shdsl_pair_of_line(uint8_t line) {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&ptTrace->tConf);
  uint8_t pair = 0;
  if (ap == nullptr) return pair;
  const auto *bytes = reinterpret_cast<const uint8_t *>(ap);
  for (uint8_t l = 0; l <= line && l < TRACE_SHDSL_PAIRS; ++l) {
    const uint8_t p = bytes[TRACE_SHDSL_PAIR_OF_LINE_AT + 2 * l];
    if (p < TRACE_SHDSL_PAIRS) pair = p;
  }
  return pair;
}

// Body byte 0 is the type. The same type number means different things for ADSL, VDSL and SHDSL,
// so the line kind decides how it is read.
void trace_refresh_shdsl_data(const TRACE_CTX_TYPE &c) {
  if (!trace_body_has(c, kFn, 1)) return;
  const uint8_t type = c.ptMsg->abBody[0];
  switch (line_kind()) {
    case KIND_ADSL:
      adsl_indication(c, type);
      break;
    case KIND_VDSL:
      vdsl_indication(c, type);
      break;
    case KIND_SHDSL:
      shdsl_indication(c, type);
      break;
    default:
      break;
  }
}

void init_adsl_data_file_values() {
  TRACE_LINE_DATA_TYPE &d = ptTrace->tData;
  TRACE_ADSL_DATA_TYPE &a = d.tAdsl;
  memset(&a.tTones, 0, sizeof a.tTones);
  memset(a.a2abStatus, 0, sizeof a.a2abStatus);
  for (auto &rec : a.a2abStatus) {
    // Only the single 4-byte cells at 8, 14 and 18 (status) and 68, 72 and 76 (error counters)
    // start as not available. Every other byte starts at 0.
    for (unsigned at : {8u, 14u, 18u, 68u, 72u, 76u}) put_be32(&rec[at], TRACE_LONG_NA);
  }
  memset(a.abExtraStatus, 0xFF, sizeof a.abExtraStatus);
  a.bOpenMode = 0;
  d.dwLineSyncState = TRACE_LONG_NA;
}

void init_vdsl_data_file_values() {
  TRACE_LINE_DATA_TYPE &d = ptTrace->tData;
  TRACE_VDSL_DATA_TYPE &v = d.tVdsl;
  memset(v.a2abStatus, 0, sizeof v.a2abStatus);
  memset(&v.tTones, 0, sizeof v.tTones);
  memset(v.abBand, 0, sizeof v.abBand);
  memset(v.abBandMore, 0, sizeof v.abBandMore);
  v.abBand[0] = 251;
  v.abBand[1] = 16;  // DSL profile "NA"
  v.wBandWord = 0xFFFF;
  v.dwPreset = TRACE_LONG_NA;
  d.dwLineSyncState = TRACE_LONG_NA;
}

// pair is one pair, or TRACE_SHDSL_ALL_PAIRS for every pair. The modem fields are preset only when
// modem is true, while both units' performance and error values are always preset.
void init_shdsl_data_values(uint8_t pair, bool modem) {
  for (uint8_t p = 0; p < TRACE_SHDSL_PAIRS; ++p) {
    if (pair != TRACE_SHDSL_ALL_PAIRS && p != pair) continue;
    uint8_t *rec = ptTrace->tData.tShdsl.a2abPair[p];
    if (modem) {
      rec[SHDSL_B_CHANNELS] = 255;
      rec[SHDSL_Z_CHANNELS] = 255;
      put_be16(&rec[SHDSL_BITRATE], 0xFFFF);
      put_be32(&rec[SHDSL_RESYNC], TRACE_LONG_NA);
    }
    // Each unit's four performance bytes start at 0x80.
    for (std::size_t perf : {SHDSL_PERF_UNIT1, SHDSL_PERF_UNIT2}) memset(&rec[perf], 0x80, 4);
    for (std::size_t err : {SHDSL_ERR_UNIT1, SHDSL_ERR_UNIT2}) {
      for (std::size_t at : {SHDSL_ES, SHDSL_SES, SHDSL_LOSWS, SHDSL_US}) rec[err + at] = 255;
      put_be16(&rec[err + SHDSL_CRC], 0xFFFF);
    }
  }
}
