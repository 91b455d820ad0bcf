// The stream analyzer's results file, its statistics and the records to the menu.
#include "test/media/source/test_stream_analyzer_results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/byteorder.h"
#include "base/error_report.h"

namespace {

// Values from these thresholds upward count as not available rather than measured: 0xFFFB, the
// MARK values 0xFFFE and the all-ones reset value all qualify, while 65530 is still a measurement.
constexpr uint32_t NA16 = 65531, NA32 = 4294967291u;
constexpr uint16_t MARK16 = 0xFFFE;
constexpr uint32_t MARK32 = 0xFFFFFFFE;

// Any width other than 2 is read as a big-endian u32, so callers pass only 2 or 4.
uint32_t get(const uint8_t *p, unsigned width) { return width == 2 ? get_be16(p) : get_be32(p); }
void put(uint8_t *p, unsigned width, uint32_t v) {
  if (width == 2) {
    put_be16(p, static_cast<uint16_t>(v));
  } else {
    put_be32(p, v);
  }
}
bool not_available(uint32_t v, unsigned width) { return v >= (width == 2 ? NA16 : NA32); }

// A statistics group: current, minimum, maximum, average of the width at g; its sum either the u32
// after them in the block (sum32) or a 64-bit one outside (sum64).
struct Group {
  // g points at four consecutive fields of the given width: current, minimum, maximum and average.
  // Each call below sets exactly one of sum32 and sum64.
  uint8_t *g;
  unsigned width;
  uint8_t *sum32;
  uint64_t *sum64;
};

// Folds one new value v into the group; count is the number of results counted so far, including
// this one, and is the divisor of the average.
void fold(const Group &grp, uint32_t v, uint64_t count) {
  const unsigned w = grp.width;
  uint8_t *cur = grp.g, *min = grp.g + w, *max = grp.g + 2 * w, *avg = grp.g + 3 * w;
  if (not_available(v, w)) {
    put(cur, w, v);
    put(min, w, v);
    put(max, w, v);
    put(avg, w, v);
    // Widening a 16-bit marker such as 0xFFFE to 0xFFFFFFFE keeps it at or above NA32, so the next
    // fold still sees the sum as not available.
    const uint32_t extended = w == 2 ? (v | 0xFFFF0000u) : v;  // the marker's top bit is set
    if (grp.sum32 != nullptr) put_be32(grp.sum32, extended);
    if (grp.sum64 != nullptr) *grp.sum64 = 0xFFFFFFFF00000000ull | extended;
    return;
  }
  uint64_t sum = 0;
  if (grp.sum32 != nullptr) {
    const uint32_t s = get_be32(grp.sum32);
    if (s >= NA32) {
      put_be32(grp.sum32, v);
      put(max, w, v);
    } else {
      put_be32(grp.sum32, s + v);  // wraps, as the block's u32 does
    }
    sum = get_be32(grp.sum32);
  } else {
    const uint64_t s = *grp.sum64;
    if ((s >> 32) == 0xFFFFFFFFu && static_cast<uint32_t>(s) >= NA32) {
      *grp.sum64 = v;
      put(max, w, v);
    } else {
      *grp.sum64 = s + v;
    }
    sum = *grp.sum64;
  }
  // The average is rounded to nearest. For example, sum 10 over count 4 gives (10 + 2) / 4 = 3.
  if (count != 0) put(avg, w, static_cast<uint32_t>((sum + count / 2) / count));
  put(cur, w, v);
  if (v > get(max, w)) put(max, w, v);
  if (v < get(min, w)) put(min, w, v);
}

// Adds v to a big-endian u32 running total, wrapping modulo 2^32. Unlike fold, it does not look
// for markers.
void add32(uint8_t *total, uint32_t v) { put_be32(total, get_be32(total) + v); }

// Reverses the byte order of a 2- or 4-byte field in place.
void swap16(uint8_t *p) { std::swap(p[0], p[1]); }
void swap32(uint8_t *p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}
// Converts each listed 16- and 32-bit field of a big-endian block to the opposite byte order for
// the menu. Unlisted bytes, such as single-byte fields and copied bytes, stay as they are. A
// missing offset leaves a field unswapped, and a wrong offset scrambles its neighbours.
template <std::size_t N16, std::size_t N32>
void to_menu(uint8_t *p, const uint16_t (&f16)[N16], const uint16_t (&f32)[N32]) {
  for (uint16_t at : f16) swap16(p + at);
  for (uint16_t at : f32) swap32(p + at);
}

// These offsets follow the layout fold and add32 write, e.g. 184/186/188/190 are the
// received-packet group and 192 its sum.
constexpr uint16_t MAIN16[] = {3,   87,  95,  101, 107, 109, 111, 113, 116, 118,
                               120, 122, 184, 186, 188, 190, 196, 198, 200, 202};
constexpr uint16_t MAIN32[] = {97,  103, 124, 128, 132, 136, 140, 144, 148,
                               152, 156, 160, 164, 168, 172, 176, 180, 192};
constexpr uint16_t TS16[] = {0, 6, 8, 10, 12, 34};
constexpr uint16_t TS32[] = {2, 14, 18, 22, 26, 30, 36, 40, 44};
constexpr uint16_t ES16[] = {2, 11, 17, 19, 21, 23, 65, 67, 69, 71};
constexpr uint16_t ES32[] = {13, 25, 29, 33, 37, 41, 45, 49, 53, 57, 61, 73};
constexpr uint16_t MON16[] = {35, 38, 40};
constexpr uint16_t MON32[] = {27, 31};
constexpr uint16_t LIM16_IPTV[] = {3, 14, 16, 18, 20, 22, 40, 42};
constexpr uint16_t LIM32_IPTV[] = {6, 10, 24, 28, 32, 36, 44, 48};
constexpr uint16_t LIM16_QOS[] = {3, 14, 20};
constexpr uint16_t LIM32_QOS[] = {6, 10, 16};

// The whole-test loss ratios from the sums of lost (124) and received (192) packets.
void whole_test_ratio(uint8_t *m) {
  // The ratio fields are scaled so that 10000000 at 144 and 10000 at 140 mean 100 %. For example,
  // lost 3 with 997 received gives all 1000, fine 30000, and 140 = (30000 + 500) / 1000 = 30.
  const uint32_t lost = get_be32(m + 124);
  const uint64_t all = uint64_t(get_be32(m + 192)) + lost;
  // A marker total of lost packets marks the fine ratio but leaves the coarse one at 0.
  if (lost >= NA32) {
    put_be32(m + 144, MARK32);
    put_be32(m + 140, 0);
  } else if (all == 0) {
    put_be32(m + 144, 0);
    put_be32(m + 140, 0);
  } else {
    const uint64_t fine = uint64_t(lost) * 10000000u / all;
    put_be32(m + 144, static_cast<uint32_t>(fine));
    // Nothing received at all: every packet was lost, 100.00 %.
    put_be32(m + 140, fine < 10000000u ? static_cast<uint32_t>((fine + 500) / 1000) : 10000u);
  }
}

// Prefixes the text with the source line and function and reports it to syslog, the debug channel
// and stderr.
void sa_write(uint8_t severity, unsigned line, const char *function, const char *text) {
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, severity, LOG_RED "SA %4u %s:" LOG_COL(45) "%s" LOG_RESET, line,
               function, text);
}

}  // namespace

void sa_log(unsigned line, const char *function, const char *format, ...) {
  // vsnprintf truncates longer text to the buffer size, so an overlong message is cut rather than
  // overrunning.
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  sa_write(SEV_PRINT, line, function, text);
}

void sa_log_failure(unsigned line, const char *function, const char *text) {
  // The text is passed as a %s argument, so any % signs in it are printed literally.
  sa_write(SEV_ERRNO, line, function, text);
}

void sa_results_reset(SA_RESULTS_TYPE &r) {
  // Saves the monitor list before the wipe and puts it back afterwards. Counts, sums, run time and
  // good/violation seconds all return to zero.
  uint8_t monitor[sizeof r.a1abMonitor];  // the monitor list is no statistics
  memcpy(monitor, r.a1abMonitor, sizeof monitor);
  memset(&r, 0, sizeof r);
  memcpy(r.a1abMonitor, monitor, sizeof monitor);
  for (uint16_t at : {109, 118, 186, 198}) put_be16(r.abMain + at, 0xFFFF);
  for (uint16_t at : {132, 152, 168}) put_be32(r.abMain + at, 0xFFFFFFFF);
  put_be16(r.abTs + 8, 0xFFFF);
  put_be32(r.abTs + 18, 0xFFFFFFFF);
  for (auto &es : r.a1abEs) {
    put_be16(es + 19, 0xFFFF);
    put_be32(es + 33, 0xFFFFFFFF);
    put_be32(es + 49, 0xFFFFFFFF);
    put_be16(es + 67, 0xFFFF);
  }
}

bool sa_read_results_file(const char *path, uint8_t *buffer, std::size_t length) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. The file must also be a regular
  // file of exactly length bytes.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SA_LOG("results file %s not readable (%s)", path, strerror(errno));
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == length;
  if (!ok) {
    SA_LOG("results file %s is not a file of %zu bytes (%lld), dropped", path, length,
           static_cast<long long>(st.st_size));
  } else {
    std::size_t got = 0;
    // Reads until length bytes are in, retrying on EINTR. End of file or an error stops the loop
    // early and makes the read short; the buffer may then be partly filled.
    while (got < length) {
      const ssize_t n = read(fd, buffer + got, length - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == length;
    if (!ok) SA_LOG("results file %s read short (%zu of %zu bytes), dropped", path, got, length);
  }
  close(fd);
  return ok;
}

bool sa_results_fold(SA_RESULTS_TYPE &r, const uint8_t *f, uint8_t *restart_pending) {
  uint8_t *m = r.abMain;
  // The status byte is always taken. A non-zero status returns true with the statistics untouched,
  // so the caller still sends records built from the earlier results.
  m[0] = f[0];
  if (f[0] != 0) return true;  // a failed measurement: reported, not counted
  // While a restart is pending, results whose byte 2 is 0 are dropped with false, and nothing is
  // sent. The first result with a non-zero byte 2 clears the flag and is counted.
  if (*restart_pending != 0 && f[2] == 0) return false;
  *restart_pending = 0;
  ++r.qwCount;
  const uint64_t n = r.qwCount;
  // Bytes 1..94 are taken verbatim, including byte 53, which later decides whether the TS block is
  // valid.
  memcpy(m + 1, f + 1, 94);

  fold({m + 184, 2, m + 192, nullptr}, get_be16(f + 184), n);
  fold({m + 148, 4, nullptr, &r.qwSum148}, get_be32(f + 148), n);
  fold({m + 164, 4, m + 180, nullptr}, get_be32(f + 164), n);
  fold({m + 107, 2, nullptr, &r.qwSum107}, get_be16(f + 107), n);

  bool loss = true;
  // Byte 115 selects how packet loss is taken. 0 marks every loss field and skips the loss
  // statistics. 1 takes the current values at 95 and 101 and adds them to the totals at 97 and
  // 103. 2 marks 95/97 but still folds the loss. Any other value is logged, and the loss is still
  // folded with 95..103 left as they were.
  switch (f[115]) {
    case 0:
      put_be16(m + 95, MARK16);
      put_be16(m + 101, MARK16);
      for (uint16_t at : {116, 118, 120, 122}) put_be16(m + at, MARK16);
      for (uint16_t at : {97, 103, 124, 128, 132, 136, 140, 144}) put_be32(m + at, MARK32);
      loss = false;
      break;
    case 1:
      put_be16(m + 95, get_be16(f + 95));
      add32(m + 97, get_be16(f + 95));
      put_be16(m + 101, get_be16(f + 101));
      add32(m + 103, get_be16(f + 101));
      break;
    case 2:
      put_be16(m + 95, MARK16);
      put_be32(m + 97, MARK32);
      break;
    default:
      SA_LOG("unknown bPktLossEval<%d>", f[115]);
      break;
  }
  if (loss) {
    const uint16_t lost = get_be16(f + 116);
    fold({m + 116, 2, m + 124, nullptr}, lost, n);
    // An unavailable loss count marks the ratio's current, minimum and maximum and poisons its
    // 64-bit sum, so the next valid ratio restarts it.
    if (not_available(lost, 2)) {
      for (uint16_t at : {128, 132, 136}) put_be32(m + at, MARK32);
      r.qwSum128 = 0xFFFFFFFF00000000ull | MARK32;
    } else {
      const uint64_t all = uint64_t(get_be16(m + 184)) + lost;
      // The ratio is in hundredths of a percent and capped at 10000. For example, 5 lost with 995
      // received gives 5 * 10000 / 1000 = 50, that is 0.50 %.
      uint64_t ratio = all == 0 ? 0 : uint64_t(lost) * 10000u / all;
      if (ratio > 10000) ratio = 10000;
      fold({m + 128, 4, nullptr, &r.qwSum128}, static_cast<uint32_t>(ratio), n);
    }
    whole_test_ratio(m);
  }
  fold({m + 196, 2, nullptr, &r.qwSum196}, get_be16(f + 196), n);

  // A non-zero byte 53 fills the whole TS block with 0xFF and skips the TS and ES update.
  // sa_results_evaluate then sends no TS record, since the same byte was copied into m[53].
  if (f[53] != 0) {
    memset(r.abTs, 0xFF, sizeof r.abTs);
    return true;
  }
  const uint8_t *ft = f + SA_TS_AT;
  uint8_t *t = r.abTs;
  // Fields 0 and 34 each keep the latest value plus a running total (2 and 36) with no minimum or
  // maximum.
  put_be16(t + 0, get_be16(ft + 0));
  add32(t + 2, get_be16(ft + 0));
  fold({t + 14, 4, t + 30, nullptr}, get_be32(ft + 14), n);
  fold({t + 6, 2, nullptr, &r.qwSumTs6}, get_be16(ft + 6), n);
  put_be16(t + 34, get_be16(ft + 34));
  add32(t + 36, get_be16(ft + 34));
  // The ratio divides by the received packets: without any it is not measured.
  const uint32_t received = get_be16(m + 184);
  if (received == 0) {
    put_be32(t + 40, SA_NOT_MEASURED);
  } else {
    // For example, a TS value of 14 with 1000 received gives 140000 / 7000 = 20. Field 44 keeps
    // the highest ratio seen, starting from the 0 left by the reset.
    const uint32_t ratio = static_cast<uint32_t>(uint64_t(get_be32(t + 14)) * 10000u / (7u * received));
    put_be32(t + 40, ratio);
    if (ratio > get_be32(t + 44)) put_be32(t + 44, ratio);
  }
  for (std::size_t i = 0; i < SA_NOF_ES; ++i) {
    const uint8_t *fe = f + SA_ES_AT + i * SA_ES_SIZE;
    uint8_t *e = r.a1abEs[i];
    // Bytes 0..10 of each entry are copied verbatim; byte 6 is what sa_limit_record tests to pick
    // limit 7 or 8.
    memcpy(e, fe, 11);
    put_be16(e + 11, get_be16(fe + 17));
    add32(e + 13, get_be16(fe + 17));
    fold({e + 17, 2, e + 25, nullptr}, get_be16(fe + 17), n);
    fold({e + 29, 4, nullptr, &r.a1qwSumEs29[i]}, get_be32(fe + 29), n);
    fold({e + 45, 4, e + 61, nullptr}, get_be32(fe + 45), n);
    fold({e + 65, 2, e + 73, nullptr}, get_be16(fe + 65), n);
  }
  return true;
}

void sa_limit_record(SA_RESULTS_TYPE &r, SA_KIND_TYPE kind, const uint8_t profile[SA_PROFILE_SIZE],
                     uint8_t out[SA_LIMIT_RECORD_SIZE]) {
  // Fills the record that both the limit flags and the good/violation seconds are derived from. It
  // must run once per counted or failed result, because each call advances the run time by a
  // second.
  memset(out, 0, SA_LIMIT_RECORD_SIZE);
  const uint8_t *m = r.abMain, *t = r.abTs;
  const uint8_t status = m[0];
  uint16_t flags = 0;
  // value above its limit, both available
  auto check = [&](uint32_t value, uint32_t limit, unsigned width, uint16_t flag) {
    if (!not_available(value, width) && !not_available(limit, width) && value > limit) flags |= flag;
  };
  if (kind == SA_KIND_IPTV) {
    // Starts every value field at 0xFFFB, so a failed measurement reports them as not available.
    for (uint16_t at : {16, 18, 20, 22, 40, 42}) put_be16(out + at, 0xFFFB);
    for (uint16_t at : {24, 28, 32, 36, 44, 48}) put_be32(out + at, 0xFFFFFFFB);
    if (status == 0) {
      // Limits 7 and 8 are lower bounds: the flag is set when a value falls below them. The last
      // entry of each type is reported, or all ones if none exists. An unavailable type-2 value is
      // neither reported nor checked.
      uint32_t last1 = 0xFFFFFFFF, last2 = 0xFFFFFFFF;
      const uint32_t limit7 = get_be32(profile + 19), limit8 = get_be32(profile + 23);
      for (const auto &es : r.a1abEs) {
        const uint32_t v = get_be32(es + 45);
        if (es[6] == 1) {
          last1 = v;
          if (!not_available(v, 4) && !not_available(limit7, 4) && v < limit7) flags |= SA_FLAG_LIMIT_7;
        } else if (es[6] == 2 && !not_available(v, 4) && !not_available(limit8, 4)) {
          last2 = v;
          if (v < limit8) flags |= SA_FLAG_LIMIT_8;
        }
      }
      put_be32(out + 32, last1);
      put_be32(out + 36, last2);
      struct Row {
        uint8_t at;
        const uint8_t *value;
        uint8_t limit_at;
        uint8_t width;
        uint16_t flag;
      };
      const Row rows[] = {
          {16, m + 3, 3, 2, SA_FLAG_LIMIT_1},    {18, t + 0, 5, 2, SA_FLAG_LIMIT_2},
          {20, t + 6, 7, 2, SA_FLAG_LIMIT_3},    {22, t + 34, 9, 2, SA_FLAG_LIMIT_4},
          {24, t + 14, 11, 4, SA_FLAG_LIMIT_5},  {28, t + 40, 15, 4, SA_FLAG_LIMIT_6},
          {40, m + 107, 27, 2, SA_FLAG_LIMIT_9}, {42, m + 101, 29, 2, SA_FLAG_LIMIT_10},
          {44, m + 128, 31, 4, SA_FLAG_LIMIT_11}, {48, m + 140, 35, 4, SA_FLAG_LIMIT_12},
      };
      // Each row copies its value into the record and flags it when it exceeds the profile limit
      // at limit_at.
      for (const Row &row : rows) {
        const uint32_t v = get(row.value, row.width);
        put(out + row.at, row.width, v);
        check(v, get(profile + row.limit_at, row.width), row.width, row.flag);
      }
    }
  } else {
    // The QoS kind reports and checks only the whole-test loss ratio and the group at 107.
    put_be32(out + 16, get_be32(m + 140));
    put_be16(out + 20, get_be16(m + 107));
    if (status == 0) {
      check(get_be16(m + 107), get_be16(profile + 27), 2, SA_FLAG_LIMIT_9);
      check(get_be32(m + 140), get_be32(profile + 35), 4, SA_FLAG_LIMIT_12);
    }
  }
  inc_sec_time_cnt(&r.tRunTime);
  out[0] = status;
  out[1] = r.tRunTime.bSeconds;
  out[2] = r.tRunTime.bMinutes;
  put_be16(out + 3, r.tRunTime.wHours.get());
  out[5] = m[2];
  // A second counts as good only with status 0 and no flag set. Failed measurements advance the
  // run time but count toward neither total.
  if (status == 0) {
    if (flags == 0) {
      ++r.dwGoodSeconds;
    } else {
      ++r.dwViolationSeconds;
    }
  }
  put_be32(out + 6, r.dwGoodSeconds);
  put_be32(out + 10, r.dwViolationSeconds);
  put_be16(out + 14, flags);
}

void sa_record_main(const SA_RESULTS_TYPE &r, uint8_t out[SA_MAIN_SIZE]) {
  // Works on a copy, so the statistics stay big-endian for later folds.
  memcpy(out, r.abMain, SA_MAIN_SIZE);
  to_menu(out, MAIN16, MAIN32);
}

void sa_record_ts(const SA_RESULTS_TYPE &r, uint8_t out[SA_TS_SIZE]) {
  memcpy(out, r.abTs, SA_TS_SIZE);
  to_menu(out, TS16, TS32);
}

void sa_record_es(const SA_RESULTS_TYPE &r, unsigned message, uint8_t out[SA_RECORD_ES_LENGTH]) {
  // message picks entries message % 4 * 3 to that plus 2; for example, message 2 sends entries 6,
  // 7 and 8.
  for (unsigned k = 0; k < 3; ++k) {
    uint8_t *e = out + k * SA_ES_SIZE;
    memcpy(e, r.a1abEs[(message % 4) * 3 + k], SA_ES_SIZE);
    to_menu(e, ES16, ES32);
  }
}

void sa_record_monitor(const SA_RESULTS_TYPE &r, unsigned part, uint8_t out[SA_RECORD_MONITOR_LENGTH]) {
  memset(out, 0, SA_RECORD_MONITOR_LENGTH);
  // Part 0 carries entries 0..5 behind flag 0, and any other part carries only entry 6 behind flag
  // 1.
  out[0] = static_cast<uint8_t>(part != 0 ? 1 : 0);
  const unsigned first = part != 0 ? 6 : 0, count = part != 0 ? 1 : 6;
  for (unsigned k = 0; k < count; ++k) {
    uint8_t *e = out + 1 + k * SA_MONITOR_ENTRY_SIZE;
    memcpy(e, r.a1abMonitor[first + k], SA_MONITOR_ENTRY_SIZE);
    to_menu(e, MON16, MON32);
  }
}

void sa_record_limits(SA_KIND_TYPE kind, const uint8_t in[SA_LIMIT_RECORD_SIZE], uint8_t out[SA_LIMIT_RECORD_SIZE]) {
  memcpy(out, in, SA_LIMIT_RECORD_SIZE);
  // The swapped fields follow the kind, matching the fields sa_limit_record writes for it.
  if (kind == SA_KIND_IPTV) {
    to_menu(out, LIM16_IPTV, LIM32_IPTV);
  } else {
    to_menu(out, LIM16_QOS, LIM32_QOS);
  }
}

void sa_record_qos(const SA_QOS_CONF_TYPE &c, uint8_t measured_priority, uint8_t measured_tos,
                   uint8_t out[SA_QOS_RECORD_SIZE]) {
  // Bytes left untouched stay 0xFE. Fields here are written little-endian directly and never go
  // through to_menu.
  memset(out, 0xFE, SA_QOS_RECORD_SIZE);
  if (c.boTagged) {
    put_le16(out + 0, c.wVlanId);
    out[2] = c.bVlanPriority;
    put_le16(out + 4, 0xFFFB);
    out[7] = measured_priority;
  } else {
    put_le16(out + 0, 0xFFFE);
    put_le16(out + 4, 0xFFFE);
  }
  // For input type 1 the measured byte shifted right by 2 is the DSCP, for example 0xB8 gives 46.
  // Any other type is only logged, and bytes 8..19 stay 0xFE.
  switch (c.bInputType) {
    case 0:
      out[8] = 0;
      out[11] = 1;
      out[12] = c.bTos;
      out[14] = 0;
      out[17] = 1;
      out[19] = measured_tos;
      break;
    case 1:
      out[8] = 1;
      out[9] = c.bDscp;
      out[11] = 0;
      out[14] = 1;
      out[16] = static_cast<uint8_t>(measured_tos >> 2);
      out[17] = 0;
      break;
    default:
      SA_LOG("unhandled  Igmp InputType: <%d>", c.bInputType);
      break;
  }
}

void sa_results_evaluate(SA_RESULTS_TYPE &r, uint32_t mode, const char *path, SA_KIND_TYPE kind,
                         const uint8_t profile[SA_PROFILE_SIZE], uint8_t *restart_pending, SA_SEND_FN send,
                         void *context) {
  // Nothing is sent when the file cannot be read or the result is dropped. Otherwise the order is
  // the limit record, the main record, the TS record (only for status 0 with valid TS data), then
  // four ES records.
  if (mode == SA_RESULT_SINGLE_0 || mode == SA_RESULT_SINGLE) {
    uint8_t file[SA_RESULT_FILE_SIZE] = {};
    if (!sa_read_results_file(path, file, sizeof file)) return;
    if (!sa_results_fold(r, file, restart_pending)) return;
    uint8_t limits[SA_LIMIT_RECORD_SIZE], rec[SA_RECORD_ES_LENGTH];
    sa_limit_record(r, kind, profile, limits);
    sa_record_limits(kind, limits, rec);
    send(context, SA_RECORD_LIMITS, rec, SA_LIMIT_RECORD_SIZE);
    sa_record_main(r, rec);
    send(context, SA_RECORD_MAIN, rec, SA_MAIN_SIZE);
    if (r.abMain[0] == 0 && r.abMain[53] == 0) {
      sa_record_ts(r, rec);
      send(context, SA_RECORD_TS, rec, SA_TS_SIZE);
    }
    for (unsigned k = 0; k < 4; ++k) {
      sa_record_es(r, k, rec);
      send(context, SA_RECORD_ES, rec, SA_RECORD_ES_LENGTH);
    }
  } else if (mode == SA_RESULT_MONITOR) {
    // A monitor result replaces the stored list whole and is sent as two parts, without touching
    // the statistics.
    uint8_t list[SA_MONITOR_FILE_SIZE];
    if (!sa_read_results_file(path, list, sizeof list)) return;
    memcpy(r.a1abMonitor, list, sizeof list);
    uint8_t rec[SA_RECORD_MONITOR_LENGTH];
    for (unsigned part = 0; part < 2; ++part) {
      sa_record_monitor(r, part, rec);
      send(context, SA_RECORD_MONITOR, rec, SA_RECORD_MONITOR_LENGTH);
    }
  } else {
    SA_LOG("unknown mode<%d>", static_cast<int>(mode));
  }
}
