// The MTF protocol trace file of the E1 and ISDN lines (trace_mtf.h). Every record opens the file
// for appending, writes its head and frame in one write and closes it again: nothing is buffered
// between records, so a trace cut off by a power loss keeps every record written before.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/file_func.h"
#include "trace/trace_block.h"
#include "trace/trace_files.h"
#include "trace/trace_mtf.h"

// Writes MTF trace files from protocol trace records. trace_mtf_start (or trace_mtf_start_at with
// a given clock) reads the start record's stamp and fixes the wall-clock base. It then names the
// file after the local start time inside the configured folder and writes the file header, the
// line info and a device record. trace_mtf_data then checks each record, advances the clock by the
// hardware-stamp difference and appends a head plus frame. They share ptTrace->tMtf: the file name
// (empty means no file, so records are dropped), the record counter and the last hardware stamp; a
// start must come before data.
#define MTF_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "Trace [MTF] %s: " LOG_COL(40) fmt LOG_RESET, fn, ##__VA_ARGS__)

namespace {

constexpr uint32_t MTF_FORMAT = 10;
constexpr uint32_t MTF_KIND = 135;
constexpr uint16_t MTF_W70 = 1;
constexpr uint8_t MTF_LINE_IDS[4] = {0, 1, 0, 1};
constexpr uint8_t MTF_LINE_LAST = 3;
constexpr uint16_t MTF_DEVICE_FORMAT = 3;
constexpr uint8_t ACCESS_TYPE_WITH_FLAG = 6;
constexpr uint16_t LINE_KIND_FLAG = 1024;
constexpr unsigned ATTRIBUTE_AT = 8;  // byte of the device attributes item
// Hardware stamps count 10-ms ticks, 100 per second, as trace_mtf_advance converts them.
constexpr uint32_t TICK_MS = 10;
constexpr uint32_t TICKS_PER_S = 100;

TRACE_MTF_TYPE &mtf() { return ptTrace->tMtf; }

void local_time(int64_t seconds, tm *out) {
  const time_t t = static_cast<time_t>(seconds);
  // On failure the tm is zeroed, so the date and time words are built from zeros rather than stale
  // values.
  if (localtime_r(&t, out) == nullptr) memset(out, 0, sizeof *out);
}

// The trace folder of the configuration into folder; false when it is unset or climbs out of
// itself through a ".." part.
bool storage_folder(char (&folder)[TRACE_MTF_PATH_MAX + 1]) {
  const uint8_t *entry = ptTrace->tConf.tStoragePaths[TRACE_MTF_STORAGE_GROUP][TRACE_MTF_STORAGE_PATH];
  // strnlen bounds the read to STORAGE_PATH_LEN, so the configured entry need not be terminated.
  const std::size_t n = strnlen(reinterpret_cast<const char *>(entry), STORAGE_PATH_LEN);
  memcpy(folder, entry, n);
  folder[n] = '\0';
  if (n == 0) return false;
  // Walks the slash-separated parts; only a part that is exactly ".." rejects the folder, so
  // "a/../b" fails while "a/..b" passes, and empty parts from "//" are skipped.
  for (const char *part = folder; *part != '\0';) {
    const char *end = strchr(part, '/');
    const std::size_t len = end != nullptr ? static_cast<std::size_t>(end - part) : strlen(part);
    if (len == 2 && part[0] == '.' && part[1] == '.') return false;
    part += len;
    if (*part == '/') ++part;
  }
  return true;
}

void fill_images() {
  TRACE_MTF_TYPE &m = mtf();
  memset(&m.tHeader, 0, sizeof m.tHeader);
  // Both images are rebuilt at every start; the header's record count is filled in later by the
  // start.
  m.tHeader.wLength = TRACE_MTF_HEADER_SIZE;
  m.tHeader.dwFormat = MTF_FORMAT;
  memcpy(m.tHeader.acTitle, TRACE_MTF_TITLE, TRACE_MTF_TITLE_SIZE);
  m.tHeader.dwKind = MTF_KIND;
  m.tHeader.w70 = MTF_W70;
  memset(&m.tLineInfo, 0, sizeof m.tLineInfo);
  m.tLineInfo.wLength = TRACE_MTF_LINE_INFO_SIZE;
  memcpy(m.tLineInfo.abLineIds, MTF_LINE_IDS, sizeof MTF_LINE_IDS);
  snprintf(m.tLineInfo.acDevice, sizeof m.tLineInfo.acDevice, "ZELVO");
  snprintf(m.tLineInfo.acLine, sizeof m.tLineInfo.acLine, "Line 1");
  m.tLineInfo.bLast = MTF_LINE_LAST;
}

void fill_head(TRACE_MTF_RECORD_HEAD_TYPE *h, uint8_t kind, uint16_t length) {
  const TRACE_MTF_TYPE &m = mtf();
  memset(h, 0, sizeof *h);
  // The line ids come from the line-info image, so fill_images must have run first, as the start
  // does.
  memcpy(h->abLineIds, m.tLineInfo.abLineIds, sizeof h->abLineIds);
  // The number is the counter before the caller increments it: the device record gets 0 and the
  // first data record 1.
  h->dwNumber = m.dwCounter;
  h->dwDate = trace_mtf_date_word(m.tFtime);
  h->dwTime = trace_mtf_time_word(m.tFtime, m.tTime.wMsec);
  h->bKind = kind;
  h->wLength = length;
}

void fill_device(TRACE_MTF_DEVICE_TYPE *d) {
  const ALL_CONF_TYPE &c = ptTrace->tConf;
  const DEVICE_CONFIG_TYPE &dc = c.tDeviceConfig;
  memset(d, 0, sizeof *d);
  d->wFormat = MTF_DEVICE_FORMAT;
  memcpy(d->abSerial, dc.dwSerialNumber.b, sizeof d->abSerial);
  d->b82 = dc.ab82[0];
  d->b83 = dc.ab82[1];
  d->a1wBuild[0] = dc.w78.get();
  d->a1wBuild[1] = dc.w80.get();
  for (unsigned i = 0; i < 3; ++i) d->a1wFirmware[i] = dc.abFwVersion[i];
  d->wAttribute = c.tDeviceAttributes[ATTRIBUTE_AT];
  memcpy(d->acSwDate, dc.ab51, sizeof d->acSwDate);
  d->bNaming = dc.bVariantIndex;
  d->wModel = dc.bModelId;
  const auto *ap = reinterpret_cast<const uint8_t *>(conf_selected_access_profile(&c));
  // The line kind is 0 when no access profile is selected.
  d->wLineKind = ap != nullptr ? trace_mtf_line_kind(ap[0], ap[1], ap[2]) : 0;
  trace_mtf_version_text(dc.abFwVersion[0], dc.abFwVersion[1], dc.abFwVersion[2], d->acVersion);
}

// The file for writing (truncated) or appending: never through a link placed under its name, and
// readable by all (the trace folder is published).
int open_file(int flags) {
  const std::string path = root_path(mtf().acFileName);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0644);
  // fchmod after truncating because the create mode is reduced by the umask and an existing file
  // keeps its old mode; appends leave the mode alone.
  if (fd >= 0 && (flags & O_TRUNC) != 0) fchmod(fd, 0644);
  return fd;
}

void write_failed(const char *fn) {
  MTF_LOG(fn, "can't write to file \"%s\": %s", mtf().acFileName, strerror(errno));
}

}  // namespace

bool trace_mtf_parse_stamp(const uint8_t *record, std::size_t length, uint32_t *stamp) {
  // Only the four-byte big-endian stamp is needed from a start record.
  if (length < sizeof(uint32_t)) {
    MTF_LOG("trace_mtf_start", "start record of %zu bytes has no time stamp - dropped", length);
    return false;
  }
  *stamp = get_be32(record);
  return true;
}

bool trace_mtf_parse_record(const uint8_t *record, std::size_t length, TRACE_MTF_INPUT_TYPE *out) {
  if (length < TRACE_MTF_INPUT_HEAD) {
    MTF_LOG("trace_mtf_data", "record of %zu bytes has no head - dropped", length);
    return false;
  }
  out->dwStamp = get_be32(record);
  out->bKind = record[4];
  out->wLength = get_be16(&record[5]);
  // The length is checked only after the head check, so the subtraction cannot underflow; the
  // frame must fit inside the record.
  if (out->wLength > length - TRACE_MTF_INPUT_HEAD) {
    MTF_LOG("trace_mtf_data", "frame of %u bytes runs past the %zu bytes of the record - dropped", out->wLength,
            length - TRACE_MTF_INPUT_HEAD);
    return false;
  }
  out->pbFrame = &record[TRACE_MTF_INPUT_HEAD];
  return true;
}

TRACE_MTF_CLOCK_TYPE trace_mtf_advance(TRACE_MTF_CLOCK_TYPE now, uint32_t last, uint32_t stamp) {
  // Unsigned subtraction gives the distance modulo 2^32, and one tick is taken off when the
  // counter wrapped: last 0xFFFFFFFE and stamp 1 give 3 - 1 = 2 ticks.
  uint32_t ticks = stamp - last;
  if (stamp < last) --ticks;  // the counter wrapped
  // In 64 bits: ten times a 32-bit tick count does not fit 32 bits.
  const uint64_t elapsed_ms = static_cast<uint64_t>(ticks) * TICK_MS;
  // Fast path: 950 ms plus 4 ticks is 990 ms, so no second is carried.
  if (now.wMsec + elapsed_ms < 1000) {
    now.wMsec = static_cast<uint16_t>(now.wMsec + elapsed_ms);
    return now;
  }
  // With 950 ms and 12 ticks, ticks / 100 adds 0 s and 120 % 1000 + 950 = 1070 carries one second,
  // leaving 70 ms.
  now.llSeconds += ticks / TICKS_PER_S;
  uint32_t ms = static_cast<uint32_t>(elapsed_ms % 1000) + now.wMsec;
  if (ms >= 1000) {
    ++now.llSeconds;
    ms -= 1000;
  }
  now.wMsec = static_cast<uint16_t>(ms);
  return now;
}

uint32_t trace_mtf_date_word(const tm &t) {
  // Packs the year into 12 bits at bit 20, the month into 4 at 16, the day into 5 at 11, the hour
  // into 5 at 6 and the minute into 6 at 0; each value is masked, so out-of-range values cannot
  // spill into their neighbours.
  const auto year = static_cast<uint32_t>(t.tm_year + 1900) & 0xFFFu;
  const auto month = static_cast<uint32_t>(t.tm_mon + 1) & 0xFu;
  return year << 20 | month << 16 | (static_cast<uint32_t>(t.tm_mday) & 0x1Fu) << 11 |
         (static_cast<uint32_t>(t.tm_hour) & 0x1Fu) << 6 | (static_cast<uint32_t>(t.tm_min) & 0x3Fu);
}

uint32_t trace_mtf_time_word(const tm &t, uint16_t msec) {
  // Seconds in 6 bits at bit 26 and milliseconds in 10 bits at bit 16; the low 16 bits stay zero.
  return (static_cast<uint32_t>(t.tm_sec) & 0x3Fu) << 26 | (static_cast<uint32_t>(msec) & 0x3FFu) << 16;
}

uint16_t trace_mtf_line_kind(uint8_t access, uint8_t sub1, uint8_t sub2) {
  uint16_t code = 0;
  // sub1 0 with sub2 0..2 gives 1..3 and sub1 1 with sub2 1 or 2 gives 4 or 5; any other pair
  // gives 0. Access type 6 adds 1024 on top, e.g. 6, 1, 2 gives 1029.
  if (sub1 == 0 && sub2 <= 2) code = static_cast<uint16_t>(sub2 + 1);
  if (sub1 == 1 && (sub2 == 1 || sub2 == 2)) code = static_cast<uint16_t>(sub2 + 3);
  if (access == ACCESS_TYPE_WITH_FLAG) code = static_cast<uint16_t>(code + LINE_KIND_FLAG);
  return code;
}

void trace_mtf_version_text(uint8_t major, uint8_t minor, uint8_t patch, char *out) {
  memset(out, 0, TRACE_MTF_VERSION_TEXT_SIZE);
  // Minor and patch are printed with two digits, so 1, 2, 3 ends in "V 1.02.03"; snprintf cuts the
  // text to the buffer.
  snprintf(out, TRACE_MTF_VERSION_TEXT_SIZE, "ZELVO V %d.%02d.%02d", major, minor, patch);
}

void trace_mtf_start_at(const uint8_t *record, std::size_t length, const timespec &now) {
  static const char *const fn = "trace_mtf_start";
  TRACE_MTF_TYPE &m = mtf();
  uint32_t stamp = 0;
  if (!trace_mtf_parse_stamp(record, length, &stamp)) return;
  // The wall clock at start becomes the time base, with nanoseconds cut to milliseconds.
  m.tTime = {static_cast<int64_t>(now.tv_sec), static_cast<uint16_t>(now.tv_nsec / 1000000)};
  m.dwHwTimeStampLast = stamp;
  local_time(m.tTime.llSeconds, &m.tFtime);

  char folder[TRACE_MTF_PATH_MAX + 1];
  const bool usable = storage_folder(folder);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%d-%H-%M-%S", &m.tFtime);
  // Cut to the characters a path holds: what is cut still names a file inside the folder.
  [[maybe_unused]] const int full = snprintf(m.acFileName, sizeof m.acFileName, "%s/%s%s", folder, date, ".mtf");
  const int fd = usable ? open_file(O_TRUNC) : -1;
  if (fd < 0) {
    MTF_LOG(fn, "can't open file: %s", m.acFileName);
    // Clearing the name makes trace_mtf_data drop every record until the next start.
    m.acFileName[0] = '\0';
    return;
  }
  fill_images();
  m.dwCounter = 0;
  struct {
    TRACE_MTF_RECORD_HEAD_TYPE tHead;
    TRACE_MTF_DEVICE_TYPE tDevice;
  } first{};
  fill_head(&first.tHead, TRACE_MTF_KIND_DEVICE, TRACE_MTF_DEVICE_SIZE);
  fill_device(&first.tDevice);
  static_assert(sizeof first == TRACE_MTF_RECORD_HEAD_SIZE + TRACE_MTF_DEVICE_SIZE);
  ++m.dwCounter;
  // The header's record count is 1 when written at start; data records do not update it in the
  // file.
  m.tHeader.dwRecords = m.dwCounter;
  if (!file_func_write_all(fd, &m.tHeader, sizeof m.tHeader) ||
      !file_func_write_all(fd, &m.tLineInfo, sizeof m.tLineInfo) || !file_func_write_all(fd, &first, sizeof first)) {
    write_failed(fn);
  }
  close(fd);
}

void trace_mtf_start(const uint8_t *record, std::size_t length) {
  timespec now{};
  // The real-time clock gives the wall-clock base; trace_mtf_start_at takes the time as a
  // parameter instead.
  clock_gettime(CLOCK_REALTIME, &now);
  trace_mtf_start_at(record, length, now);
}

void trace_mtf_data(const uint8_t *record, std::size_t length) {
  static const char *const fn = "trace_mtf_data";
  TRACE_MTF_TYPE &m = mtf();
  if (m.acFileName[0] == '\0') {
    MTF_LOG(fn, "trace file not exists");
    return;
  }
  TRACE_MTF_INPUT_TYPE in{};
  if (!trace_mtf_parse_record(record, length, &in)) return;
  const int fd = open_file(O_APPEND);
  if (fd < 0) {
    MTF_LOG(fn, "can't open file: %s", m.acFileName);
    return;
  }
  // A data record is written only after a start has counted its device record.
  if (m.dwCounter != 0) {
    m.tTime = trace_mtf_advance(m.tTime, m.dwHwTimeStampLast, in.dwStamp);
    local_time(m.tTime.llSeconds, &m.tFtime);
    // Head and frame in one write: a reader never sees a head without its frame.
    static uint8_t out[TRACE_MTF_RECORD_HEAD_SIZE + UINT16_MAX];
    auto *head = reinterpret_cast<TRACE_MTF_RECORD_HEAD_TYPE *>(out);
    fill_head(head, in.bKind, in.wLength);
    memcpy(&out[TRACE_MTF_RECORD_HEAD_SIZE], in.pbFrame, in.wLength);
    if (!file_func_write_all(fd, out, TRACE_MTF_RECORD_HEAD_SIZE + std::size_t{in.wLength})) write_failed(fn);
    ++m.dwCounter;
    // The last stamp and the time base move on even when the write failed, so the following
    // records keep their timing.
    m.dwHwTimeStampLast = in.dwStamp;
  }
  close(fd);
}
