// The long-term records as lines of a time-series database (its line protocol), their writers that
// post them to the database on the device (http://127.0.0.1:8086, database "longterm"), and what
// the database's answer means for the trace. Nothing in the system calls the writers; they are
// kept beside the file writers.
#include <curl/curl.h>

#include <cinttypes>
#include <ctime>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <string>
#include <vector>

#include "trace/trace_block.h"
#include "trace/trace_longterm.h"

// Logs at error_report level 7 with the calling function's name in front of the message; the
// writers and the answer mapping log through it.
#define DB_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "Trace [LONGTERM TRACE] %s:" LOG_COL(40) fmt LOG_RESET, fn, ##__VA_ARGS__)

namespace {

// Appends printf output; false when it does not fit.
bool add(char *out, std::size_t size, std::size_t &at, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// vsnprintf returns the length the whole output would need, so a result equal to or above the room
// left means it was cut short. For example, with size 10, at 6 and "abcd", n is 4 and the room is
// 4, so the call fails. On failure at is not moved, so the caller's length stays at the last piece
// that fitted.
bool add(char *out, std::size_t size, std::size_t &at, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(out + at, size - at, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<std::size_t>(n) >= size - at) return false;
  at += static_cast<std::size_t>(n);
  return true;
}

// Builds the value from the highest byte down, so the bytes {0x34, 0x12} give 0x1234. It does not
// check bounds: the caller checks offset and size first, and a size of at most 4 keeps the value
// within 32 bits.
uint32_t field_value(const uint8_t *record, uint16_t offset, uint16_t size) {
  uint32_t v = 0;
  for (uint16_t i = size; i > 0; --i) v = v << 8 | record[offset + i - 1];  // little-endian
  return v;
}

}  // namespace

// The fields of the ADSL cyclic record.
const LONGTERM_DB_FIELD_TYPE a1tLongtermDbAdslCyclic[] = {
    {"Month=%d,", 1, 0, 1, 0, 1, 0xFFFFFFFF, LONGTERM_DB_U8},
    {"Day=%d,", 1, 0, 1, 1, 1, 0xFFFFFFFF, LONGTERM_DB_U8},
    {"Hour=%d,", 1, 0, 1, 2, 1, 0xFFFFFFFF, LONGTERM_DB_U8},
    {"Min=%d,", 1, 0, 1, 3, 1, 0xFFFFFFFF, LONGTERM_DB_U8},
    {"Sec=%d,", 1, 0, 1, 4, 1, 0xFFFFFFFF, LONGTERM_DB_U8},
    {"SyncState=%d,", 1, 0, 1, 5, 1, 0xFFFFFFFF, LONGTERM_DB_U8},
    {"SnrmDown=%.1f,", 1, 1, 10, 6, 2, 0xFFFF, LONGTERM_DB_QUOTIENT},
    {"SnrmUp=%.1f,", 1, 1, 10, 8, 2, 0xFFFF, LONGTERM_DB_QUOTIENT},
    {"Year=%d,", 1, 0, 1, 10, 2, 0xFFFFFFFF, LONGTERM_DB_U16},
    {"BitsToneId=%d,", 1, 0, 1, 16, 2, 0xFFFFFFFF, LONGTERM_DB_U16},
    {"SnrToneId=%d,", 1, 0, 1, 18, 2, 0xFFFFFFFF, LONGTERM_DB_U16},
    {"SyncId=%d,", 1, 0, 1, 20, 2, 0xFFFFFFFF, LONGTERM_DB_U16},
    {"NetBitrateDown=%d,", 1, 0, 1, 32, 4, 0xFFFFFFFA, LONGTERM_DB_U32},
    {"NetBitrateUp=%d,", 1, 0, 1, 36, 4, 0xFFFFFFFA, LONGTERM_DB_U32},
    {"AttBitrateDown=%d,", 1, 0, 1, 40, 4, 0xFFFFFFFA, LONGTERM_DB_U32},
    {"AttBitrateUp=%d,", 1, 0, 1, 44, 4, 0xFFFFFFFA, LONGTERM_DB_U32},
    {"FecDown=%d,", 1, 0, 1, 80, 4, 0xFFFFFFFA, LONGTERM_DB_U32},
    {"FecUp=%d,", 1, 0, 1, 84, 4, 0xFFFFFFFA, LONGTERM_DB_U32},
    {"CrcDown=%d,", 1, 0, 1, 88, 4, 0xFFFFFFFA, LONGTERM_DB_U32},
    {"CrcUp=%d,", 1, 0, 1, 92, 4, 0xFFFFFFFA, LONGTERM_DB_U32},
    {"n=%d ", 0, 0, 0, 0, 0, 0, LONGTERM_DB_END},
};

// The macros fill the fields in declaration order: format, include, signed, divisor, offset, size,
// limit, type. Plain integers use a limit that only a value of all ones reaches.
#define DB_U8(name, at) {name "=%d,", 1, 0, 1, at, 1, 0xFFFFFFFF, LONGTERM_DB_U8}
#define DB_U16(name, at) {name "=%d,", 1, 0, 1, at, 2, 0xFFFFFFFF, LONGTERM_DB_U16}
#define DB_U32(name, at) {name "=%d,", 1, 0, 1, at, 4, 0xFFFFFFFA, LONGTERM_DB_U32}
// A signed two-byte value in tenths: the raw bytes 0xF6 0xFF read as 0xFFF6, which is -10 and
// prints as "-1.0". Only the raw 0xFFFF reaches the limit and is left out.
#define DB_DB(name, at) {name "=%.1f,", 1, 1, 10, at, 2, 0xFFFF, LONGTERM_DB_QUOTIENT}
// An unsigned four-byte quotient with two decimals, so a raw 1250 with divisor 100 prints as
// "12.50".
#define DB_Q32(name, at, div) {name "=%.2f,", 1, 0, div, at, 4, 0xFFFFFFFA, LONGTERM_DB_QUOTIENT}
// Ends the walk in trace_longterm_db_record_line; its format is never printed.
#define DB_END {"n=%d ", 0, 0, 0, 0, 0, 0, LONGTERM_DB_END}

// The fields of the VDSL cyclic record (148 bytes).
const LONGTERM_DB_FIELD_TYPE a1tLongtermDbVdslCyclic[] = {
    DB_U8("Month", 0), DB_U8("Day", 1), DB_U8("Hour", 2), DB_U8("Min", 3), DB_U8("Sec", 4), DB_U8("SyncState", 5),
    DB_U16("Year", 6), DB_U16("BitsToneId", 12), DB_U16("SnrToneId", 14), DB_U16("SyncId", 16),
    DB_DB("SNRMBandDown-0", 18), DB_DB("SNRMBandDown-1", 20), DB_DB("SNRMBandDown-2", 22),
    DB_DB("SNRMBandDown-3", 24), DB_DB("SNRMBandDown-4", 26), DB_DB("SNRMBandUp-0", 28), DB_DB("SNRMBandUp-1", 30),
    DB_DB("SNRMBandUp-2", 32), DB_DB("SNRMBandUp-3", 34), DB_DB("SNRMBandUp-4", 36), DB_DB("SnrmAllDown", 38),
    DB_DB("SnrmAllUp", 40), DB_U32("NetBitrateDown", 52), DB_U32("NetBitrateUp", 56), DB_U32("AttBitrateDown", 60),
    DB_U32("AttBitrateUp", 64), DB_U32("RetDtuDown", 68), DB_U32("RetDtuUp", 72), DB_U32("RetCorrecDtuDown", 76),
    DB_U32("RetCorrecDtuUp", 80), DB_U32("RetUncorrecDtuDown", 84), DB_U32("RetUncorrecDtuUp", 88),
    DB_U32("BitswapDown", 92), DB_U32("BitswapUp", 96), DB_U32("FecDown", 100), DB_U32("FecUp", 104),
    DB_U32("CrcDown", 108), DB_U32("CrcUp", 112), DB_U32("EsDown", 116), DB_U32("EsUp", 120), DB_U32("SesDown", 124),
    DB_U32("SesUp", 128), DB_U32("LossDown", 132), DB_U32("LossUp", 136), DB_U32("UasDown", 140),
    DB_U32("UasUp", 144), DB_END,
};

// The fixed fields of the VDSL sync record (the band plans and per-tone values go as tone lines).
const LONGTERM_DB_FIELD_TYPE a1tLongtermDbVdslSync[] = {
    DB_U8("OpenMode", 0), DB_U8("Bandplan", 1), DB_U8("DslProfil", 2), DB_DB("OutputPowerDown", 4),
    DB_DB("OutputPowerUp", 6), DB_DB("LATNAllDown", 8), DB_DB("LATNAllUp", 10), DB_DB("SATNAllDown", 12),
    DB_DB("SATNAllUp", 14), DB_DB("ElectricalLengthDown", 16), DB_DB("ElectricalLengthUp", 18),
    DB_DB("LATNBandDown-0", 44), DB_DB("LATNBandDown-1", 46), DB_DB("LATNBandDown-2", 48),
    DB_DB("LATNBandDown-3", 50), DB_DB("LATNBandDown-4", 52), DB_DB("LATNBandUp-0", 54), DB_DB("LATNBandUp-1", 56),
    DB_DB("LATNBandUp-2", 58), DB_DB("LATNBandUp-3", 60), DB_DB("LATNBandUp-4", 62), DB_DB("SATNBandDown-0", 64),
    DB_DB("SATNBandDown-1", 66), DB_DB("SATNBandDown-2", 68), DB_DB("SATNBandDown-3", 70),
    DB_DB("SATNBandDown-4", 72), DB_DB("SATNBandUp-0", 74), DB_DB("SATNBandUp-1", 76), DB_DB("SATNBandUp-2", 78),
    DB_DB("SATNBandUp-3", 80), DB_DB("SATNBandUp-4", 82), DB_Q32("InterleaveDelayDown", 84, 100),
    DB_Q32("InterleaveDelayUp", 88, 100), DB_Q32("ImpulseNoiseProtectionDown", 92, 10),
    DB_Q32("ImpulseNoiseProtectionUp", 96, 10), DB_END,
};

// The fixed fields of the ADSL sync record.
const LONGTERM_DB_FIELD_TYPE a1tLongtermDbAdslSync[] = {
    DB_U8("OpenMode", 0), DB_DB("OutputPowerDown", 6), DB_DB("OutputPowerUp", 8), DB_DB("AttenuationDown", 10),
    DB_DB("AttenuationUp", 12), DB_DB("LATNDown", 14), DB_DB("LATNUp", 16), DB_DB("SATNDown", 18),
    DB_DB("SATNUp", 20), DB_END,
};

// Walks the table until the END entry. It skips excluded entries and values at or above their
// limit, and appends each remaining field with its own format and trailing comma. It then drops
// the last comma and appends a blank and the time. The result is the line's length without the
// terminator, or -1 when an entry lies outside the record or anything does not fit.
int trace_longterm_db_record_line(const char *measurement, const char *tag, const LONGTERM_DB_FIELD_TYPE *table,
                                  const uint8_t *record, std::size_t record_size, uint32_t now, char *out,
                                  std::size_t size) {
  std::size_t at = 0;
  // The measurement and tag are separated by a comma and followed by the blank that starts the
  // field set.
  if (size == 0 || !add(out, size, at, "%s,%s ", measurement, tag)) return -1;
  // Remembers where the fields start, so the comma trim below never removes the comma between
  // measurement and tag.
  const std::size_t fields_at = at;
  for (const LONGTERM_DB_FIELD_TYPE *f = table;; ++f) {
    if (f->bType == LONGTERM_DB_END) break;
    if (f->bInclude == 0) continue;
    // The entry is checked against the record size before any byte is read, so a table that does
    // not match its record fails the whole line rather than reading past the record.
    if (f->wOffset + f->wSize > record_size || f->wSize == 0 || f->wSize > 4) return -1;
    const uint32_t raw = field_value(record, f->wOffset, f->wSize);
    if (raw >= f->dwLimit) continue;
    bool ok;
    switch (f->bType) {
      case LONGTERM_DB_U8:
      case LONGTERM_DB_U16:
      case LONGTERM_DB_U32:
        ok = add(out, size, at, f->acFormat, static_cast<int>(raw));
        break;
      case LONGTERM_DB_QUOTIENT: {
        // Only a two-byte entry marked signed is sign-extended from 16 bits; any other width is
        // reinterpreted as 32 bits.
        const int32_t v = f->cSigned != 0 && f->wSize == 2 ? static_cast<int16_t>(raw) : static_cast<int32_t>(raw);
        // A divisor of 0 is treated as 1, so the raw value prints unchanged instead of dividing by
        // zero.
        ok = add(out, size, at, f->acFormat, static_cast<double>(v) / (f->dwDivisor != 0 ? f->dwDivisor : 1));
        break;
      }
      // An unknown type is logged and its field left out, but the line is still built.
      default:
        DB_LOG(__func__, "Unknown bTypeCast: %d", f->bType);
        ok = true;
        break;
    }
    if (!ok) return -1;
  }
  if (at > fields_at && out[at - 1] == ',') --at;  // the last field's comma
  out[at] = '\0';
  // The time goes after a blank, in whole seconds to match precision=s in the URL.
  return add(out, size, at, " %" PRIu32, now) ? static_cast<int>(at) : -1;
}

// The boolean form for one-byte tone values: tenths false gives PLAIN, true gives TENTHS.
int trace_longterm_db_tone_line(const char *measurement, const char *tag, char letter, const uint8_t *values,
                                unsigned tones, bool tenths, uint32_t now, char *out, std::size_t size) {
  return trace_longterm_db_tones_line(measurement, tag, letter, values, tones,
                                      tenths ? LONGTERM_DB_TONE_TENTHS : LONGTERM_DB_TONE_PLAIN, now, out, size);
}

// Writes one field per tone, named by the letter and the four-digit tone index. With tones 2,
// letter 'B' and values {3, 5}, the line is "vdsl_bpt,bitston=1 B0000=3,B0001=5 <now>". The
// two-byte forms read 2 * tones bytes from values.
int trace_longterm_db_tones_line(const char *measurement, const char *tag, char letter, const uint8_t *values,
                                 unsigned tones, LONGTERM_DB_TONE_FORM form, uint32_t now, char *out,
                                 std::size_t size) {
  std::size_t at = 0;
  if (size == 0 || !add(out, size, at, "%s,%s ", measurement, tag)) return -1;
  for (unsigned i = 0; i < tones; ++i) {
    bool ok;
    switch (form) {
      case LONGTERM_DB_TONE_PLAIN:
        ok = add(out, size, at, "%c%04u=%d,", letter, i, values[i]);
        break;
      case LONGTERM_DB_TONE_TENTHS:
        // The byte is unsigned, so 255 prints as "25.5".
        ok = add(out, size, at, "%c%04u=%.1f,", letter, i, values[i] / 10.0);
        break;
      case LONGTERM_DB_TONE_S16_LE:
        // The tone's two bytes sit at 2 * i. The bytes 0x38 0xFF read little-endian as 0xFF38,
        // which is -200 and prints as "-20.0".
        ok = add(out, size, at, "%c%04u=%.1f,", letter, i, static_cast<int16_t>(get_le16(&values[2 * i])) / 10.0);
        break;
      default:  // LONGTERM_DB_TONE_S16_BE
        // Same as above, but high byte first: the bytes 0xFF 0x38 give -200 and print as "-20.0".
        ok = add(out, size, at, "%c%04u=%.1f,", letter, i, static_cast<int16_t>(get_be16(&values[2 * i])) / 10.0);
        break;
    }
    if (!ok) return -1;
  }
  // Each tone field ends with a comma, so stepping back one byte removes the last one. With no
  // tones there is no comma to remove.
  if (tones > 0) --at;
  out[at] = '\0';
  return add(out, size, at, " %" PRIu32, now) ? static_cast<int>(at) : -1;
}

int trace_longterm_db_code(bool transferred, int transfer_error, long status) {
  if (!transferred) {
    DB_LOG(__func__, "Curl error: %d", transfer_error);
    return 16;
  }
  // This check must come before the one for 500 and above; otherwise status 500 would give 16
  // instead of the time-out code. For example, 503 gives 16, 404 gives 6, and 204 gives 0.
  if (status == LONGTERM_DB_TIMEOUT) {
    DB_LOG(__func__, "Database internal error - response code: %ld", status);
    DB_LOG(__func__, "Database timeout");
    return LONGTERM_DB_TIMEOUT;
  }
  if (status >= 500) {
    DB_LOG(__func__, "Database internal error - response code: %ld", status);
    return 16;
  }
  if (status >= 400) {
    DB_LOG(__func__, "Database not reachable - response code: %ld", status);
    return 6;
  }
  return 0;
}

// ---------------------------------------------------------------- the writers

namespace {

// The time of every line is in seconds, matching precision=s.
constexpr const char *DB_URL = "http://127.0.0.1:8086/write?db=longterm&precision=s";
// The transfer runs in trace_ctrl's loop: it is bounded.
constexpr long DB_CONNECT_SECONDS = 2, DB_TOTAL_SECONDS = 5;

// The staged records and tone blocks in the trace block, which the writers read as they stand.
TRACE_LONGTERM_TYPE &lt() { return ptTrace->tData.tLongterm; }
// Seconds since the epoch, cut to 32 bits for the line's time field.
uint32_t now_s() { return static_cast<uint32_t>(time(nullptr)); }

// Returning the full byte count tells libcurl the body was taken; any other count would make the
// transfer fail.
size_t discard(char *, size_t size, size_t n, void *) { return size * n; }

// Builds the line on the stack. A line that does not fit in 4096 bytes gives 16, the same code as
// a failed transfer, and nothing is sent.
int record(const char *measurement, const char *tag, const LONGTERM_DB_FIELD_TYPE *table, const void *rec,
           std::size_t size) {
  char line[4096];
  if (trace_longterm_db_record_line(measurement, tag, table, static_cast<const uint8_t *>(rec), size, now_s(), line,
                                    sizeof line) < 0) {
    return 16;
  }
  return trace_longterm_db_send(line);
}

int tones(const char *measurement, const char *tag, char letter, const uint8_t *values, unsigned n,
          LONGTERM_DB_TONE_FORM form) {
  // Allows 64 bytes for measurement, tag, blanks and time, and 20 per tone. The widest tone field,
  // such as "H0000=-3276.8,", takes 14. For 4096 VDSL tones this is 81984 bytes.
  std::vector<char> line(64 + 20 * static_cast<std::size_t>(n));
  if (trace_longterm_db_tones_line(measurement, tag, letter, values, n, form, now_s(), line.data(), line.size()) < 0) {
    return 16;
  }
  return trace_longterm_db_send(line.data());
}

}  // namespace

// Has the libcurl write-callback signature, so it can be set as CURLOPT_WRITEFUNCTION.
size_t trace_longterm_db_write_callback(char *data, size_t size, size_t n, void *user) {
  return discard(data, size, n, user);
}

int trace_longterm_db_send(const char *line) {
  // A function-local static runs curl_global_init once, on the first send, and keeps the result.
  // After a failed start, every later send returns 16 without trying again.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return trace_longterm_db_code(false, CURLE_FAILED_INIT, 0);
  CURL *easy = curl_easy_init();
  if (easy == nullptr) return trace_longterm_db_code(false, CURLE_FAILED_INIT, 0);
  // Keeps libcurl from using signals for its time-outs inside trace_ctrl's loop.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, DB_URL);
  // libcurl does not copy POSTFIELDS and takes its length with strlen, so line must stay valid and
  // terminated until curl_easy_perform returns.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, line);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, trace_longterm_db_write_callback);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, DB_CONNECT_SECONDS);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, DB_TOTAL_SECONDS);
  const CURLcode r = curl_easy_perform(easy);
  long status = 0;
  // The status is read only after a completed transfer; otherwise it stays 0 and the mapping goes
  // by the transfer error alone.
  if (r == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // Each send uses a new handle and frees it before the result is mapped, so no connection is kept
  // between lines.
  curl_easy_cleanup(easy);
  return trace_longterm_db_code(r == CURLE_OK, static_cast<int>(r), status);
}

int trace_write_new_cyclic_line_vdsl_longterm_db() {
  // Passes the whole record size, so the table's offsets are checked against the staged record.
  return record("vdsl", "cyclic=1", a1tLongtermDbVdslCyclic, &lt().tVdslCyclic, sizeof lt().tVdslCyclic);
}
int trace_write_new_sync_line_vdsl_longterm_db() {
  return record("vdsl_sync", "sync=1", a1tLongtermDbVdslSync, &lt().tVdslSync, sizeof lt().tVdslSync);
}
int trace_write_new_bpt_line_vdsl_longterm_db() {
  return tones("vdsl_bpt", "bitston=1", 'B', lt().tVdslBits.abValues, LONGTERM_VDSL_TONES, LONGTERM_DB_TONE_PLAIN);
}
int trace_write_new_snr_line_vdsl_longterm_db() {
  return tones("vdsl_snr", "snrton=1", 'S', lt().tVdslSnr.abValues, LONGTERM_VDSL_TONES, LONGTERM_DB_TONE_TENTHS);
}
int trace_write_new_qln_line_vdsl_longterm_db() {
  // QLN is one byte per tone, printed in tenths.
  return tones("vdsl_qln", "qlnton=1", 'Q', lt().tVdslSync.abQln, LONGTERM_VDSL_TONES, LONGTERM_DB_TONE_TENTHS);
}
int trace_write_new_hlog_line_vdsl_longterm_db() {
  // Hlog takes two bytes per tone, low byte first, across all 8192 bytes of abHlog.
  return tones("vdsl_hlog", "hlogton=1", 'H', lt().tVdslSync.abHlog, LONGTERM_VDSL_TONES, LONGTERM_DB_TONE_S16_LE);
}

int trace_write_new_cyclic_line_adsl_longterm_db() {
  return record("adsl", "cyclic=1", a1tLongtermDbAdslCyclic, &lt().tAdslCyclic, sizeof lt().tAdslCyclic);
}
int trace_write_new_sync_line_adsl_longterm_db() {
  return record("adsl_sync", "sync=1", a1tLongtermDbAdslSync, &lt().tAdslSync, sizeof lt().tAdslSync);
}
int trace_write_new_bpt_line_adsl_longterm_db() {
  // The ADSL bits go under the measurement "adsl_bits", not "adsl_bpt".
  return tones("adsl_bits", "bitston=1", 'B', lt().tAdslBits.abValues, LONGTERM_ADSL_TONES, LONGTERM_DB_TONE_PLAIN);
}
int trace_write_new_snr_line_adsl_longterm_db() {
  return tones("adsl_snr", "snrton=1", 'S', lt().tAdslSnr.abValues, LONGTERM_ADSL_TONES, LONGTERM_DB_TONE_TENTHS);
}
int trace_write_new_qln_line_adsl_longterm_db() {
  return tones("adsl_qln", "qlnton=1", 'Q', lt().tAdslSync.abQln, LONGTERM_ADSL_TONES, LONGTERM_DB_TONE_TENTHS);
}
int trace_write_new_hlog_line_adsl_longterm_db() {
  // The ADSL line data holds its values most significant byte first.
  return tones("adsl_hlog", "hlogton=1", 'H', lt().tAdslSync.abHlog, LONGTERM_ADSL_TONES, LONGTERM_DB_TONE_S16_BE);
}
