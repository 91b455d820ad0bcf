// The long-term records as lines of a time-series database (its line protocol), and what the
// database's answer means for the trace. Nothing in the system sends them; they are kept beside
// the file writers for a database on the device.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "trace/trace_block.h"
#include "trace/trace_longterm.h"

#define DB_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "Trace [LONGTERM TRACE] %s:" LOG_COL(40) fmt LOG_RESET, fn, ##__VA_ARGS__)

namespace {

// Appends printf output; false when it does not fit.
bool add(char *out, std::size_t size, std::size_t &at, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
bool add(char *out, std::size_t size, std::size_t &at, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(out + at, size - at, fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<std::size_t>(n) >= size - at) return false;
  at += static_cast<std::size_t>(n);
  return true;
}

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

int trace_longterm_db_record_line(const char *measurement, const LONGTERM_DB_FIELD_TYPE *table,
                                  const uint8_t *record, std::size_t record_size, uint32_t now, char *out,
                                  std::size_t size) {
  std::size_t at = 0;
  if (size == 0 || !add(out, size, at, "%s,cyclic=1 ", measurement)) return -1;
  const std::size_t fields_at = at;
  for (const LONGTERM_DB_FIELD_TYPE *f = table;; ++f) {
    if (f->bType == LONGTERM_DB_END) break;
    if (f->bInclude == 0) continue;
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
        const int32_t v = f->cSigned != 0 && f->wSize == 2 ? static_cast<int16_t>(raw) : static_cast<int32_t>(raw);
        ok = add(out, size, at, f->acFormat, static_cast<double>(v) / (f->dwDivisor != 0 ? f->dwDivisor : 1));
        break;
      }
      default:
        DB_LOG(__func__, "Unknown bTypeCast: %d", f->bType);
        ok = true;
        break;
    }
    if (!ok) return -1;
  }
  if (at > fields_at && out[at - 1] == ',') --at;  // the last field's comma
  out[at] = '\0';
  return add(out, size, at, " %" PRIu32, now) ? static_cast<int>(at) : -1;
}

int trace_longterm_db_tone_line(const char *measurement, const char *tag, char letter, const uint8_t *values,
                                unsigned tones, bool tenths, uint32_t now, char *out, std::size_t size) {
  std::size_t at = 0;
  if (size == 0 || !add(out, size, at, "%s,%s ", measurement, tag)) return -1;
  for (unsigned i = 0; i < tones; ++i) {
    const bool ok = tenths ? add(out, size, at, "%c%04u=%.1f,", letter, i, values[i] / 10.0)
                           : add(out, size, at, "%c%04u=%d,", letter, i, values[i]);
    if (!ok) return -1;
  }
  if (tones > 0) --at;
  out[at] = '\0';
  return add(out, size, at, " %" PRIu32, now) ? static_cast<int>(at) : -1;
}

int trace_longterm_db_code(bool transferred, int transfer_error, long status) {
  if (!transferred) {
    DB_LOG(__func__, "Curl error: %d", transfer_error);
    return 16;
  }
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
