// The cyclic and sync files of a long-term trace: the collectors that stage the records from the
// line data of the trace block, the creation of the files, the writers and the tick.
//
// Where the staged fields come from. ADSL status records are kept most significant byte first and
// are turned around; VDSL records are kept as the line sent them and are copied byte for byte.
//   ADSL (status record of each direction): SNR margin 2, output power 4, attenuation 6, attainable
//   rate 8, net rate 14, LATN 24, SATN 26, DTU counters 36/40/44, bit swaps 64, CRC 68, FEC 76,
//   ES/SES/LOSS/UAS 80..95; operating mode and resync counter from the ADSL line words.
//   VDSL: net rate 0 (bit/s; kept in kbit/s), interleave delay 12, INP 16, DTU counters 22/26/30, bit swaps 50, LATN per
//   band 54, SATN per band 64, SNR margin per band 74, electrical length 84 (its low half), SNR
//   margin 88, attainable rate 90 (as the net rate), output power 98, FEC 104, CRC 108, ES/SES/LOSS/UAS 116..131;
//   band plan, profile and resync counter from the VDSL line words. The whole-line LATN and SATN
//   are those of band 0.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "base/root_path.h"
#include "common_lib/platform/file_space_port.h"
#include "trace/trace_block.h"
#include "trace/trace_files.h"
#include "trace/trace_longterm.h"

// Stages DSL line data from the trace block into the long-term records and writes them to two
// files. The cyclic file holds fixed-size record slots, with per-tone blocks appended behind the
// slots. The sync file only ever has records appended to it. Collectors, reached through
// trace_longterm_collect or the init functions, copy ADSL or VDSL fields into the long-term state
// of ptTrace and raise flags (new tone sets, changed sync data) that the writers read and clear.
// Each tick, trace_write_long_term_data_file writes one cyclic record, then at most one sync
// record chosen by tick_sync, then a maxbits entry when the mode or profile changed. The create
// functions run first: create_cyclic resets the slot index and reserves the slots that
// write_cyclic then fills in place.
#define LT_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "Trace [LONGTERM TRACE] %s:" LOG_COL(40) fmt LOG_RESET, fn, ##__VA_ARGS__)
#define LT_COMMON_LOG(fn, fmt, ...) \
  error_report(7, 0, LOG_RED "Trace [Common] %s:" LOG_COL(40) fmt LOG_RESET, fn, ##__VA_ARGS__)

namespace {

// Caps how many sync records changed status data alone can cause; tick_sync counts them in
// dwStatusSyncCount, and a record written for a pending resync or mode change resets that count.
constexpr uint32_t STATUS_SYNC_LIMIT = 100;

// Every collector and writer below works on this one shared state in the global trace block.
TRACE_LONGTERM_TYPE &lt() { return ptTrace->tData.tLongterm; }
const TRACE_ADSL_DATA_TYPE &adsl() { return ptTrace->tData.tAdsl; }
const TRACE_VDSL_DATA_TYPE &vdsl() { return ptTrace->tData.tVdsl; }
const uint8_t *adsl_status(uint8_t dir) { return adsl().a2abStatus[dir]; }
const uint8_t *vdsl_status(uint8_t dir) { return vdsl().a2abStatus[dir]; }
// Index k = 0 is downstream and k = 1 upstream in every two-direction array below; arrays indexed
// 2 * i + k keep each counter's down and up values side by side.
constexpr uint8_t DIRS[2] = {TRACE_DOWN, TRACE_UP};  // the files keep downstream first

// ---- staging helpers ----

// A field whose change is noted for the sync record.
template <std::size_t N>
void stage_marked(uint8_t (&field)[N], const uint8_t *from) {
  // Both overloads only ever set the flag; tick_sync clears it when it writes a sync record, and
  // the sync init functions clear it after their first staging.
  if (memcmp(field, from, N) != 0) lt().boSyncDataChanged = 1;
  memcpy(field, from, N);
}
// The comparison is by number, not by the stored little-endian bytes, so staging the same value
// twice marks no change.
void stage_marked(le16 &field, uint16_t value) {
  if (field.get() != value) lt().boSyncDataChanged = 1;
  field = value;
}

// The VDSL output power: two bytes of the 32-bit value, the last two for the markers -1 and -5.
void stage_output_power(uint8_t (&field)[2], const uint8_t *from) {
  static constexpr uint8_t MINUS_1[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  static constexpr uint8_t MINUS_5[4] = {0xFF, 0xFF, 0xFF, 0xFB};
  // The markers are compared against the raw bytes as sent; a marker keeps the last two bytes (FF
  // FB for -5), any other value keeps the first two.
  const bool marker = memcmp(from, MINUS_1, 4) == 0 || memcmp(from, MINUS_5, 4) == 0;
  stage_marked(field, from + (marker ? 2 : 0));
}

// Per-tone sets: head byte, ten bands of five bytes, a 16-bit word, one byte, the values.
void band_plan(LONGTERM_BAND_PLAN_TYPE &plan, const uint8_t *set) {
  // The set is laid out as head byte 0, bands at bytes 1..50 and the 16-bit word at 51..52; bTail
  // is read from TRACE_TONE_GROUP_AT rather than a fixed offset.
  plan.bHead = set[0];
  plan.bTail = set[TRACE_TONE_GROUP_AT];
  memcpy(plan.abWord, &set[51], 2);
  // Band i starts at 1 + 5 * i with two bytes first tone, two bytes last tone and one value byte,
  // so band 9 ends at byte 50; bZero is cleared so the record's spare byte is always written as
  // zero.
  for (unsigned i = 0; i < 10; ++i) {
    const uint8_t *band = &set[1 + 5 * i];
    memcpy(plan.a1tBand[i].abFirst, band, 2);
    memcpy(plan.a1tBand[i].abLast, band + 2, 2);
    plan.a1tBand[i].bValue = band[4];
    plan.a1tBand[i].bZero = 0;
  }
}

// Two tones per source byte, low nibble first.
void unpack_bits(uint8_t *out, const uint8_t *packed, unsigned tones) {
  // Reads tones / 2 source bytes, so with an odd tone count the last tone gets no value; for
  // example a source byte 0x3A yields 0x0A then 0x03.
  for (unsigned i = 0; i < tones / 2; ++i) {
    out[2 * i] = packed[i] & 0x0F;
    out[2 * i + 1] = packed[i] >> 4;
  }
}

// A VDSL rate of the line data (bit/s) as the file keeps it (kbit/s); the not-available markers
// (-1 .. -6) stay as they are.
void stage_kbit(uint8_t (&field)[4], const uint8_t *from) {
  // 0xFFFFFFFA is -6 as a signed 32-bit value, so -6 through -1 pass through unchanged; any other
  // rate is divided down, e.g. 25,000,000 bit/s is stored as 25000 and 999 bit/s as 0.
  constexpr uint32_t FIRST_MARKER = 0xFFFFFFFA;
  const uint32_t v = get_le32(from);
  put_le32(field, v >= FIRST_MARKER ? v : v / 1000);
}

// ---- collectors ----

void vdsl_status_info() {
  TRACE_LONGTERM_TYPE &l = lt();
  LONGTERM_VDSL_CYCLIC_TYPE &c = l.tVdslCyclic;
  LONGTERM_VDSL_SYNC_TYPE &s = l.tVdslSync;
  // The dword rate fields are zeroed on every status collection; the VDSL rates are kept in the
  // abNetBitrate and abAttBitrate byte fields instead.
  c.dwBitrateDown = 0;
  c.dwBitrateUp = 0;
  for (unsigned k = 0; k < 2; ++k) {
    const uint8_t *r = vdsl_status(DIRS[k]);
    stage_kbit(k == 0 ? c.abNetBitrateDown : c.abNetBitrateUp, &r[0]);
    stage_kbit(k == 0 ? c.abAttBitrateDown : c.abAttBitrateUp, &r[90]);
    // The DTU counters at 22, 26 and 30 go to a2abRet[2 * i + k], so index 0 is the first counter
    // downstream and index 1 the same counter upstream.
    for (unsigned i = 0; i < 3; ++i) memcpy(c.a2abRet[2 * i + k], &r[22 + 4 * i], 4);
    memcpy(k == 0 ? c.abBitswapDown : c.abBitswapUp, &r[50], 4);
    memcpy(k == 0 ? c.abSnrmAllDown : c.abSnrmAllUp, &r[88], 2);
    // The five 2-byte per-band SNR margins are copied as one block; like the other cyclic fields
    // they are not change-marked, as only sync fields are.
    memcpy(c.a2abSnrmBand[k], &r[74], 10);
    // The whole-line LATN and SATN take band 0's bytes at 54 and 64; all the LATN, SATN and output
    // power fields feed the sync record, so each change marks it.
    stage_marked(k == 0 ? s.abLatnAllDown : s.abLatnAllUp, &r[54]);
    stage_marked(k == 0 ? s.abSatnAllDown : s.abSatnAllUp, &r[64]);
    for (unsigned b = 0; b < 5; ++b) {
      stage_marked(s.a2abLatnBand[k][b], &r[54 + 2 * b]);
      stage_marked(s.a2abSatnBand[k][b], &r[64 + 2 * b]);
    }
    stage_output_power(k == 0 ? s.abOutputPowerDown : s.abOutputPowerUp, &r[98]);
  }
}

// Stages the slower-changing values of the sync record: interleave delay, INP and electrical
// length. It runs together with vdsl_status_info for LT_VDSL_STATUS, and alone from the sync init.
void vdsl_status_sync_info() {
  LONGTERM_VDSL_SYNC_TYPE &s = lt().tVdslSync;
  for (unsigned k = 0; k < 2; ++k) {
    const uint8_t *r = vdsl_status(DIRS[k]);
    stage_marked(k == 0 ? s.abInterleaveDelayDown : s.abInterleaveDelayUp, &r[12]);
    stage_marked(k == 0 ? s.abInpDown : s.abInpUp, &r[16]);
    stage_marked(k == 0 ? s.abElectricalLengthDown : s.abElectricalLengthUp, &r[84]);
  }
}

void vdsl_error_cnt_state() {
  LONGTERM_VDSL_CYCLIC_TYPE &c = lt().tVdslCyclic;
  // FEC at 104 and CRC at 108 are copied four bytes each, unconverted, as the line sent them.
  memcpy(c.abFecDown, &vdsl_status(TRACE_DOWN)[104], 4);
  memcpy(c.abFecUp, &vdsl_status(TRACE_UP)[104], 4);
  memcpy(c.abCrcDown, &vdsl_status(TRACE_DOWN)[108], 4);
  memcpy(c.abCrcUp, &vdsl_status(TRACE_UP)[108], 4);
}

void vdsl_error_cnt_sec_state() {
  LONGTERM_VDSL_CYCLIC_TYPE &c = lt().tVdslCyclic;
  // i = 0..3 walks ES, SES, LOSS and UAS at 116, 120, 124 and 128, so a2abSeconds[0] is downstream
  // ES and a2abSeconds[7] upstream UAS.
  for (unsigned i = 0; i < 4; ++i) {
    for (unsigned k = 0; k < 2; ++k) memcpy(c.a2abSeconds[2 * i + k], &vdsl_status(DIRS[k])[116 + 4 * i], 4);
  }
}

void vdsl_tones(uint8_t kind) {
  TRACE_LONGTERM_TYPE &l = lt();
  const TRACE_TONES_TYPE &t = vdsl().tTones;
  // Bits and SNR go to the cyclic tone buffers, QLN and Hlog to the sync record; any kind other
  // than bits, SNR or QLN is staged as Hlog.
  switch (kind) {
    case TRACE_TONE_BITS:
      band_plan(l.tVdslBits.tPlan, t.abBits);
      // Bits arrive packed two tones per byte and are spread to one byte per tone; the other sets
      // are copied as they are.
      unpack_bits(l.tVdslBits.abValues, &t.abBits[TRACE_TONE_HEAD], LONGTERM_VDSL_TONES);
      break;
    case TRACE_TONE_SNR:
      band_plan(l.tVdslSnr.tPlan, t.abSnr);
      memcpy(l.tVdslSnr.abValues, &t.abSnr[TRACE_TONE_HEAD], LONGTERM_VDSL_TONES);
      break;
    case TRACE_TONE_QLN:
      band_plan(l.tVdslSync.tQlnPlan, t.abQln);
      memcpy(l.tVdslSync.abQln, &t.abQln[TRACE_TONE_HEAD], sizeof l.tVdslSync.abQln);
      break;
    default:
      band_plan(l.tVdslSync.tHlogPlan, t.abHlog);
      memcpy(l.tVdslSync.abHlog, &t.abHlog[TRACE_TONE_HEAD], sizeof l.tVdslSync.abHlog);
      break;
  }
}

void adsl_status_info() {
  TRACE_LONGTERM_TYPE &l = lt();
  LONGTERM_ADSL_CYCLIC_TYPE &c = l.tAdslCyclic;
  LONGTERM_ADSL_SYNC_TYPE &s = l.tAdslSync;
  c.dwBitrateDown = 0;
  c.dwBitrateUp = 0;
  // The operating mode is copied without marking a change; tick_maxbits reads the mode straight
  // from the line data.
  s.bOpenMode = adsl().bOpenMode;
  for (unsigned k = 0; k < 2; ++k) {
    const uint8_t *r = adsl_status(DIRS[k]);
    (k == 0 ? c.wSnrmDown : c.wSnrmUp) = get_be16(&r[2]);
    (k == 0 ? c.dwNetBitrateDown : c.dwNetBitrateUp) = get_be32(&r[14]);
    (k == 0 ? c.dwAttBitrateDown : c.dwAttBitrateUp) = get_be32(&r[8]);
    // The big-endian DTU counters at 36, 40 and 44 are turned into host values and use the same 2
    // * i + k layout as VDSL.
    for (unsigned i = 0; i < 3; ++i) c.a1dwRet[2 * i + k] = get_be32(&r[36 + 4 * i]);
    (k == 0 ? c.dwBitswapDown : c.dwBitswapUp) = get_be32(&r[64]);
    // Only these sync fields are change-marked; each is converted to host order before staging, so
    // the comparison is by value.
    stage_marked(k == 0 ? s.wOutputPowerDown : s.wOutputPowerUp, get_be16(&r[4]));
    stage_marked(k == 0 ? s.wAttenuationDown : s.wAttenuationUp, get_be16(&r[6]));
    stage_marked(k == 0 ? s.wLatnDown : s.wLatnUp, get_be16(&r[24]));
    stage_marked(k == 0 ? s.wSatnDown : s.wSatnUp, get_be16(&r[26]));
  }
}

void adsl_error_cnt_state() {
  LONGTERM_ADSL_CYCLIC_TYPE &c = lt().tAdslCyclic;
  c.dwFecDown = get_be32(&adsl_status(TRACE_DOWN)[76]);
  c.dwFecUp = get_be32(&adsl_status(TRACE_UP)[76]);
  c.dwCrcDown = get_be32(&adsl_status(TRACE_DOWN)[68]);
  c.dwCrcUp = get_be32(&adsl_status(TRACE_UP)[68]);
}

void adsl_error_cnt_sec_state() {
  LONGTERM_ADSL_CYCLIC_TYPE &c = lt().tAdslCyclic;
  for (unsigned i = 0; i < 4; ++i) {
    // ES, SES, LOSS and UAS at 80, 84, 88 and 92, converted from big-endian, in the 2 * i + k
    // layout.
    for (unsigned k = 0; k < 2; ++k) c.a1dwSeconds[2 * i + k] = get_be32(&adsl_status(DIRS[k])[80 + 4 * i]);
  }
}

void adsl_tones(uint8_t kind) {
  TRACE_LONGTERM_TYPE &l = lt();
  const TRACE_TONES_TYPE &t = adsl().tTones;
  switch (kind) {
    case TRACE_TONE_BITS:
      // ADSL sets keep only the 16-bit word at byte 51, not a band plan; write_cyclic writes it as
      // the two-byte head of the tone block.
      memcpy(l.tAdslBits.abWord, &t.abBits[51], 2);
      unpack_bits(l.tAdslBits.abValues, &t.abBits[TRACE_TONE_HEAD], LONGTERM_ADSL_TONES);
      break;
    case TRACE_TONE_SNR:
      memcpy(l.tAdslSnr.abWord, &t.abSnr[51], 2);
      memcpy(l.tAdslSnr.abValues, &t.abSnr[TRACE_TONE_HEAD], LONGTERM_ADSL_TONES);
      break;
    case TRACE_TONE_QLN:
      memcpy(l.tAdslSync.abQlnWord, &t.abQln[51], 2);
      memcpy(l.tAdslSync.abQln, &t.abQln[TRACE_TONE_HEAD], sizeof l.tAdslSync.abQln);
      break;
    default:
      // The Hlog band word: the middle bytes of the 32-bit word 49 bytes ahead of the values.
      memcpy(l.tAdslSync.abHlogWord, &t.abHlog[TRACE_TONE_HEAD - 49 + 1], 2);
      memcpy(l.tAdslSync.abHlog, &t.abHlog[TRACE_TONE_HEAD], sizeof l.tAdslSync.abHlog);
      break;
  }
}

// ---- files ----

std::string device(const char *path) { return root_path(path); }

int open_file(const char *path, int flags) {
  // O_NOFOLLOW makes the open fail when the final path part is a symbolic link, and O_CLOEXEC
  // keeps the descriptor out of child processes; the mode applies only with O_CREAT.
  return open(device(path).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool folder_ok(const char *fn) {
  // A nonzero result of the mass-storage check counts as the folder not being reachable; callers
  // turn that into LONGTERM_NO_FOLDER.
  if (trace_longterm_export_check_mass_storage(lt().acFolderPath) == 0) return true;
  LT_LOG(fn, "No Path-Access");
  return false;
}

// Appends bytes; 0, or minus errno ("0 byte write to" when nothing could be written).
int append(const char *fn, int fd, const void *data, std::size_t size, const char *path) {
  // One write call with no retry, so a partial write counts as a failure.
  const ssize_t n = write(fd, data, size);
  if (n == static_cast<ssize_t>(size)) return LONGTERM_OK;
  // A failed write returns minus its errno; a short write, which sets no errno, returns -ENOSPC.
  const int e = n < 0 ? errno : ENOSPC;
  if (n <= 0) {
    LT_LOG(fn, "0 byte write to \"%s\"", path);
  } else {
    LT_LOG(fn, "Write \"%s\" failed", path);
  }
  return -e;
}

// A new cyclic file: its slots, all zero, made in one step where the file system can, else written.
int create_cyclic(const char *fn, std::size_t record, const char *open_failed, const char *close_failed) {
  TRACE_LONGTERM_TYPE &l = lt();
  // The index restarts at slot 0 for every new file, before the folder check, so write_cyclic
  // fills the slots from the start.
  l.dwRecordIndex = 0;
  if (!folder_ok(fn)) return LONGTERM_NO_FOLDER;
  // Without O_APPEND: the C library makes the slots by writing where the file system cannot
  // allocate them itself, which an appending descriptor does not allow.
  const int fd = open_file(l.acCyclicPath, O_RDWR | O_CREAT);
  if (fd < 0) {
    LT_LOG(fn, "%s", open_failed);
    return LONGTERM_OPEN_FAILED;
  }
  int code = LONGTERM_OK;
  struct stat st {};
  // Slots are reserved from the current end of the file, which for a newly created file is offset
  // 0, the base of the slot offsets write_cyclic uses; a failed fstat also gives 0.
  const off_t at = fstat(fd, &st) == 0 ? st.st_size : 0;
  // Reserves LONGTERM_SLOTS records; the port returns 0 or an errno value, and EOPNOTSUPP or
  // ENOSYS switch to writing zeros.
  const int e = file_space_port_allocate(fd, at, static_cast<off_t>(record) * LONGTERM_SLOTS);
  if (e == EOPNOTSUPP || e == ENOSYS) {
    // A file system that cannot allocate (FAT sticks, flash): the slots are written, one zero
    // record at a time.
    static const uint8_t zero[sizeof(LONGTERM_VDSL_CYCLIC_TYPE)] = {};
    // One zero buffer sized for the larger VDSL record serves both variants, which the assertion
    // keeps true.
    static_assert(sizeof(LONGTERM_VDSL_CYCLIC_TYPE) >= sizeof(LONGTERM_ADSL_CYCLIC_TYPE));
    for (uint32_t k = 0; k < LONGTERM_SLOTS; ++k) {
      // pwrite at explicit offsets, so the file position plays no part and slot k lands at at + k
      // * record.
      const ssize_t n = pwrite(fd, zero, record, at + static_cast<off_t>(k) * static_cast<off_t>(record));
      if (n != static_cast<ssize_t>(record)) {
        LT_LOG(fn, "0 byte write to \"%s\"", l.acCyclicPath);
        code = n < 0 ? -errno : -ENOSPC;
        break;
      }
    }
  } else if (e != 0) {
    LT_LOG(fn, "0 byte write to \"%s\"", l.acCyclicPath);
    code = -e;
  }
  // A close error replaces the result only when nothing failed before, so the first error is the
  // one returned.
  if (close(fd) != 0 && code == LONGTERM_OK) {
    LT_LOG(fn, "%s", close_failed);
    code = -errno;
  }
  return code;
}

void local_time_of_tick(LONGTERM_TIME_TYPE &t, le16 &year) {
  tm local{};
  trace_longterm_local_time(&local);
  // tm_mon counts from 0 and tm_year from 1900, hence the corrections; the year goes into its own
  // le16 field.
  t.bMonth = static_cast<uint8_t>(local.tm_mon + 1);
  t.bDay = static_cast<uint8_t>(local.tm_mday);
  t.bHour = static_cast<uint8_t>(local.tm_hour);
  t.bMin = static_cast<uint8_t>(local.tm_min);
  t.bSec = static_cast<uint8_t>(local.tm_sec);
  // Only the low byte of the line sync state fits the time block.
  t.bSyncState = static_cast<uint8_t>(ptTrace->tData.dwLineSyncState & 0xFF);
  year = static_cast<uint16_t>(local.tm_year + 1900);
}

// How one cyclic variant is written: its record and blocks and its texts.
struct CYCLIC_VARIANT_TYPE {
  // Both the size of one slot and the stride between slot offsets.
  std::size_t dwRecordSize;
  uint8_t bToneSizeHigh;  // the second byte of the tone-size fields (0x10 VDSL, 0x02 ADSL)
  const char *pcOpenFailed;
  const char *pcCloseFailed;
  const char *pcBitsPlanFailed, *pcBitsFailed, *pcSnrPlanFailed, *pcSnrFailed;
  const char *pcRecordFailed;
};
constexpr CYCLIC_VARIANT_TYPE VDSL_CYCLIC = {
    sizeof(LONGTERM_VDSL_CYCLIC_TYPE), 0x10, "Unable to write new vdsl data line to bin file",
    "Closing binary file VDSL failed", "Writing VDSL BitsptBandPlan failed", "Writing VDSL Bitspt failed",
    "Writing VDSL SnrptBandPlan failed", "Writing VDSL Snrpt failed", "Writing VDSL cyclic values failed"};
constexpr CYCLIC_VARIANT_TYPE ADSL_CYCLIC = {
    sizeof(LONGTERM_ADSL_CYCLIC_TYPE), 0x02, "Unable to write new adsl data line to bin file",
    "Unable to write adsl cyclic data to file", "Writing ADSL BitsptBandPlan failed", "Writing ADSL bitspt failed",
    "Writing ADSL SnrptBandPlan failed", "Wrinting snrpt failed", "Writing adsl cyclic values failed"};

// Pointers into one variant's record and tone buffers; write_cyclic fills the size and id fields
// through them before the record itself is written.
struct CYCLIC_PARTS_TYPE {
  uint8_t *pbRecord;
  uint8_t *pbBitsSize, *pbSnrSize;
  le16 *pwBitsId, *pwSnrId;
  const uint8_t *pbBitsHead, *pbSnrHead;  // band plan or band word
  std::size_t dwHeadSize;
  const uint8_t *pbBits, *pbSnr;
  std::size_t dwValues;
};

int write_cyclic(const char *fn, const CYCLIC_VARIANT_TYPE &v, const CYCLIC_PARTS_TYPE &p) {
  TRACE_LONGTERM_TYPE &l = lt();
  // A file whose slots are all taken goes on in a new one, as at midnight: the blocks behind the
  // slots are never written over.
  if (l.dwRecordIndex >= LONGTERM_SLOTS && trace_longterm_new_cyclic_file() == 0) return LONGTERM_NO_FOLDER;
  // Opened with O_APPEND so tone blocks land behind the reserved slots and never inside them.
  int fd = open_file(l.acCyclicPath, O_WRONLY | O_APPEND);
  if (fd < 0) {
    LT_LOG(fn, "%s", v.pcOpenFailed);
    return LONGTERM_OPEN_FAILED;
  }
  struct BLOCK {
    uint8_t *pbNew;
    le16 *pwId;
    uint16_t *pwCounter;
    uint8_t *pbSize;
    const uint8_t *pbHead;
    const uint8_t *pbValues;
    const char *pcHeadFailed, *pcValuesFailed;
  } blocks[2] = {{&l.boNewBits, p.pwBitsId, &l.wBitsId, p.pbBitsSize, p.pbBitsHead, p.pbBits, v.pcBitsPlanFailed,
                  v.pcBitsFailed},
                 {&l.boNewSnr, p.pwSnrId, &l.wSnrId, p.pbSnrSize, p.pbSnrHead, p.pbSnr, v.pcSnrPlanFailed,
                  v.pcSnrFailed}};
  // Only sets flagged by trace_longterm_collect are written; each takes the next id of its
  // counter, which goes into the record, so the record names the block written with it. For
  // example, with wBitsId at 4 and new bits, the record's wBitsToneId becomes 5.
  for (BLOCK &b : blocks) {
    if (*b.pbNew == 0) continue;
    ++*b.pwCounter;
    *b.pwId = *b.pwCounter;
    // The two-byte size field is 0x00 followed by the variant's byte.
    b.pbSize[0] = 0x00;
    b.pbSize[1] = v.bToneSizeHigh;
    // On a failed head or values write the new flag stays set, so the block is written again on
    // the next tick.
    if (write(fd, b.pbHead, p.dwHeadSize) != static_cast<ssize_t>(p.dwHeadSize)) {
      LT_LOG(fn, "%s", b.pcHeadFailed);
      close(fd);
      return LONGTERM_NO_FOLDER;
    }
    if (write(fd, b.pbValues, p.dwValues) != static_cast<ssize_t>(p.dwValues)) {
      LT_LOG(fn, "%s", b.pcValuesFailed);
      close(fd);
      return LONGTERM_NO_FOLDER;
    }
    *b.pbNew = 0;
  }
  // Closed and reopened without O_APPEND because on Linux pwrite on an appending descriptor writes
  // at the end of the file, not at the offset.
  if (close(fd) != 0) {
    LT_LOG(fn, "%s", v.pcCloseFailed);
    return LONGTERM_OPEN_FAILED;
  }
  fd = open_file(l.acCyclicPath, O_WRONLY);
  if (fd < 0) {
    LT_LOG(fn, "%s", v.pcOpenFailed);
    return LONGTERM_OPEN_FAILED;
  }
  // The slot offset is index times record size, e.g. slot 3 of a 200-byte record starts at byte
  // 600.
  const off_t at = static_cast<off_t>(l.dwRecordIndex) * static_cast<off_t>(v.dwRecordSize);
  if (pwrite(fd, p.pbRecord, v.dwRecordSize, at) != static_cast<ssize_t>(v.dwRecordSize)) {
    LT_LOG(fn, "%s", v.pcRecordFailed);
    close(fd);
    return LONGTERM_NO_FOLDER;
  }
  // The index moves on only after the record is in place, so a failed write retries the same slot
  // on the next tick.
  ++l.dwRecordIndex;
  if (close(fd) != 0) {
    LT_LOG(fn, "%s", v.pcCloseFailed);
    return LONGTERM_OPEN_FAILED;
  }
  return LONGTERM_OK;
}

int write_sync(const char *fn, const void *record, std::size_t size, const char *open_failed,
               const char *close_failed) {
  TRACE_LONGTERM_TYPE &l = lt();
  // The new sync id is copied into the active mode's cyclic record; since each tick writes its
  // cyclic record first, a cyclic record names the latest sync record written before it.
  ++l.wSyncId;
  (l.dwMode == TRACE_MODE_ADSL ? l.tAdslCyclic.wSyncId : l.tVdslCyclic.wSyncId) = l.wSyncId;
  // Appended and created when missing, so sync records accumulate in call order.
  const int fd = open_file(l.acSyncPath, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) {
    LT_LOG(fn, "%s", open_failed);
    return LONGTERM_OPEN_FAILED;
  }
  const int code = append(fn, fd, record, size, l.acSyncPath);
  if (close(fd) != 0) {
    LT_LOG(fn, "%s", close_failed);
    return LONGTERM_OPEN_FAILED;
  }
  return code;
}

// Which sync record a tick writes, first matching rule only.
int tick_sync(bool adsl_mode) {
  TRACE_LONGTERM_TYPE &l = lt();
  auto write_record = [adsl_mode] {
    return adsl_mode ? trace_write_new_sync_line_adsl_longterm_file() : trace_write_new_sync_line_vdsl_longterm_file();
  };
  // ADSL and VDSL keep separate pending flags and counters; the ADSL counter is 16 bits wide,
  // hence its all-ones value 0xFFFF.
  uint8_t &pending = adsl_mode ? l.boAdslSyncPending : l.boVdslSyncPending;
  const uint32_t count = adsl_mode ? l.wAdslSyncCount : l.dwVdslSyncCount;
  const uint32_t all_ones = adsl_mode ? 0xFFFFu : 0xFFFFFFFFu;
  const uint32_t resync = adsl_mode ? adsl().wResyncCounter : get_le32(vdsl().abResync);
  auto set_count = [&](uint32_t v) {
    if (adsl_mode) {
      l.wAdslSyncCount = static_cast<uint16_t>(v);
    } else {
      l.dwVdslSyncCount = v;
    }
  };
  // With count 3 and resync counter 5, the count becomes 4 and a record is written; with count
  // equal to the resync counter and no mode change, the pending flag is cleared and nothing is
  // written this tick, not even by the rules below. A count at all ones wraps to 0 and writes.
  if (pending != 0 || l.boModeChanged != 0) {
    pending = 0;
    if (count == all_ones) {
      set_count(0);
    } else if (count < resync) {
      set_count(count + 1);
    } else if (l.boModeChanged != 0) {
      l.boModeChanged = 0;
    } else {
      return LONGTERM_OK;
    }
    l.dwStatusSyncCount = 0;
    return write_record();
  }
  // A new QLN or Hlog set clears both flags and writes one record, leaving the status count as it
  // is.
  if (l.boNewQln != 0 || l.boNewHlog != 0) {
    l.boNewQln = l.boNewHlog = 0;
    return write_record();
  }
  // Changed status data writes a record at most STATUS_SYNC_LIMIT times until the first rule
  // resets the count; past the limit the changed flag stays set.
  if (l.boSyncDataChanged != 0 && l.dwStatusSyncCount < STATUS_SYNC_LIMIT) {
    l.boSyncDataChanged = 0;
    ++l.dwStatusSyncCount;
    return write_record();
  }
  return LONGTERM_OK;
}

int tick_maxbits(bool adsl_mode) {
  TRACE_LONGTERM_TYPE &l = lt();
  bool due;
  if (adsl_mode) {
    const uint8_t m = adsl().bOpenMode;
    // Due when maxbits was never written and the mode is nonzero, or when the mode differs from
    // the last one seen.
    due = (l.boMaxbitsWritten == 0 && m != 0) || m != l.bLastAdslMode;
    if (due) l.bLastAdslMode = m;
  } else {
    const uint8_t p = vdsl().abBand[1];
    // For VDSL the profile byte is compared instead, and the first entry also needs the 16-bit
    // band word at abBand[2] to be nonzero.
    due = (l.boMaxbitsWritten == 0 && get_le16(&vdsl().abBand[2]) != 0) || p != l.bLastVdslProfile;
    if (due) l.bLastVdslProfile = p;
  }
  // The last mode or profile is recorded even when the write then fails, while boMaxbitsWritten is
  // set only on success; the first-entry condition therefore retries the write.
  if (!due) return LONGTERM_OK;
  const int code = trace_add_maxbits_to_control_longterm_file();
  if (code == LONGTERM_OK) l.boMaxbitsWritten = 1;
  return code;
}

struct MAXBITS_TYPE {
  uint8_t bFirst, bLast;
  const char *pcText;
  uint16_t wTones;
};
// Inclusive profile ranges, searched in order; the first match gives the tone count and its text.
constexpr MAXBITS_TYPE a1tVdslMaxbits[] = {
    {0, 3, "2048", 2048}, {10, 15, "2048", 2048}, {4, 5, "3072", 3072}, {6, 8, "4096", 4096}, {9, 9, "8192", 8192},
};
constexpr uint8_t a1bAdsl2PlusModes[] = {13, 17, 19, 26, 27, 28, 32};

}  // namespace

// For ADSL, an id in the list gives 512 tones and any other id 256; for VDSL the id is looked up
// in the ranges (id 5 gives "3072"). An unmatched VDSL id or any other mode returns "UNKNOWN" with
// tones set to 0.
const char *trace_longterm_maxbits(uint32_t mode, uint8_t id, uint16_t *tones) {
  *tones = 0;
  if (mode == TRACE_MODE_ADSL) {
    for (uint8_t m : a1bAdsl2PlusModes) {
      if (m == id) {
        *tones = 512;
        return "512";
      }
    }
    *tones = 256;
    return "256";
  }
  if (mode == TRACE_MODE_VDSL) {
    for (const MAXBITS_TYPE &m : a1tVdslMaxbits) {
      if (id >= m.bFirst && id <= m.bLast) {
        *tones = m.wTones;
        return m.pcText;
      }
    }
  }
  return "UNKNOWN";
}

void trace_longterm_collect(TRACE_LONGTERM_COLLECTOR what, uint8_t tone_kind) {
  TRACE_LONGTERM_TYPE &l = lt();
  switch (what) {
    case LT_ADSL_STATUS:
      adsl_status_info();
      break;
    case LT_ADSL_ERROR:
      adsl_error_cnt_state();
      break;
    case LT_ADSL_ERROR_SEC:
      adsl_error_cnt_sec_state();
      break;
    case LT_ADSL_TONES:
      adsl_tones(tone_kind);
      break;
    case LT_VDSL_STATUS:
      // VDSL status collection also stages the sync-only values; ADSL has no separate step for
      // them.
      vdsl_status_info();
      vdsl_status_sync_info();
      break;
    case LT_VDSL_ERROR:
      vdsl_error_cnt_state();
      break;
    case LT_VDSL_ERROR_SEC:
      vdsl_error_cnt_sec_state();
      break;
    case LT_VDSL_TONES:
      vdsl_tones(tone_kind);
      break;
  }
  // Flags are raised after staging, so a writer never sees a flag before its data; the marks
  // follow the bits, SNR, QLN, Hlog order, and an out-of-range kind raises none.
  if (what == LT_ADSL_TONES || what == LT_VDSL_TONES) {
    uint8_t *const marks[TRACE_TONE_KINDS] = {&l.boNewBits, &l.boNewSnr, &l.boNewQln, &l.boNewHlog};
    if (tone_kind < TRACE_TONE_KINDS) *marks[tone_kind] = 1;
  }
}

namespace {

// A new cyclic file names no per-tone block yet.
template <typename CYCLIC>
void no_tone_blocks(CYCLIC &c) {
  TRACE_LONGTERM_TYPE &l = lt();
  // Both tone counters restart at 0, so the first blocks of the new file get id 1, and zero size
  // fields say the record names no block yet.
  l.wBitsId = l.wSnrId = 0;
  memset(c.abBitsToneSize, 0, 2);
  memset(c.abSnrToneSize, 0, 2);
  c.wBitsToneId = 0;
  c.wSnrToneId = 0;
}

}  // namespace

// Builds the first VDSL cyclic image: clears the tone references, zeroes the output power fields
// that the status staging then compares against, and stages every cyclic value and the bits and
// SNR sets without raising their new flags.
void trace_init_vdsl_longterm_cyclic_data() {
  TRACE_LONGTERM_TYPE &l = lt();
  no_tone_blocks(l.tVdslCyclic);
  l.tVdslCyclic.wPadding0 = 0;
  memset(l.tVdslSync.abOutputPowerDown, 0, 2);
  memset(l.tVdslSync.abOutputPowerUp, 0, 2);
  vdsl_status_info();
  vdsl_error_cnt_state();
  vdsl_error_cnt_sec_state();
  vdsl_tones(TRACE_TONE_BITS);
  vdsl_tones(TRACE_TONE_SNR);
}

void trace_init_adsl_longterm_cyclic_data() {
  no_tone_blocks(lt().tAdslCyclic);
  lt().tAdslCyclic.wPadding = 0;
  adsl_status_info();
  adsl_error_cnt_state();
  adsl_error_cnt_sec_state();
  adsl_tones(TRACE_TONE_BITS);
  adsl_tones(TRACE_TONE_SNR);
}

// Resets the sync id and tone count, stages the sync values and the QLN and Hlog sets, then clears
// the changed flag so the initial staging does not count as a change.
void trace_init_vdsl_longterm_sync_data() {
  TRACE_LONGTERM_TYPE &l = lt();
  l.wSyncId = 0;
  l.wMaxTones = 0;
  l.tVdslSync.bPadding0 = 0;
  vdsl_status_sync_info();
  vdsl_tones(TRACE_TONE_QLN);
  vdsl_tones(TRACE_TONE_HLOG);
  l.boSyncDataChanged = 0;
}

// The ADSL sync image stages only the tone sets here; its status fields come from
// adsl_status_info.
void trace_init_adsl_longterm_sync_data() {
  TRACE_LONGTERM_TYPE &l = lt();
  l.wSyncId = 0;
  l.wMaxTones = 0;
  l.tAdslSync.wReserved = 0;
  adsl_tones(TRACE_TONE_QLN);
  adsl_tones(TRACE_TONE_HLOG);
  l.boSyncDataChanged = 0;
}

int trace_create_cyclic_header_vdsl_longterm_file() {
  return create_cyclic(__func__, sizeof(LONGTERM_VDSL_CYCLIC_TYPE), "Unable to open new vdsl data line to bin file",
                       "Unable to close vdsl bin file");
}

int trace_create_cyclic_header_adsl_longterm_file() {
  return create_cyclic(__func__, sizeof(LONGTERM_ADSL_CYCLIC_TYPE), "Unable to open new adsl data line to bin file",
                       "Unable to close adsl bin file");
}

// Writes the current VDSL sync image as the first record of the new file, with fixed tone-size
// fields and the band plan and profile bytes from the VDSL line words.
int trace_create_sync_header_vdsl_longterm_file() {
  TRACE_LONGTERM_TYPE &l = lt();
  if (!folder_ok(__func__)) return LONGTERM_NO_FOLDER;
  const int fd = open_file(l.acSyncPath, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) {
    LT_LOG(__func__, "Unable to write new vdsl data line to file");
    return LONGTERM_OPEN_FAILED;
  }
  l.tVdslSync.abQlnToneSize[0] = 0x10;
  l.tVdslSync.abQlnToneSize[1] = 0x00;
  l.tVdslSync.abHlogToneSize[0] = 0x20;
  l.tVdslSync.abHlogToneSize[1] = 0x00;
  l.tVdslSync.bBandplan = vdsl().abBand[0];
  l.tVdslSync.bDslProfil = vdsl().abBand[1];
  const int code = append(__func__, fd, &l.tVdslSync, sizeof l.tVdslSync, l.acSyncPath);
  if (close(fd) != 0) {
    LT_LOG(__func__, "Unable to write vdsl data to file");
    return LONGTERM_OPEN_FAILED;
  }
  return code;
}

// For ADSL the sync file is only created, empty; its records come from the sync writer.
int trace_create_sync_header_adsl_longterm_file() {
  const TRACE_LONGTERM_TYPE &l = lt();
  if (!folder_ok(__func__)) return LONGTERM_NO_FOLDER;
  const int fd = open_file(l.acSyncPath, O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) {
    LT_LOG(__func__, "Unable to open new adsl data line to bin file");
    return LONGTERM_OPEN_FAILED;
  }
  if (close(fd) != 0) {
    LT_LOG(__func__, "Unable to close adsl bin file");
    return -errno;
  }
  return LONGTERM_OK;
}

// Stamps the local time, then writes with the VDSL band plan as the head of each tone block.
int trace_write_new_cyclic_line_vdsl_longterm_file() {
  TRACE_LONGTERM_TYPE &l = lt();
  LONGTERM_VDSL_CYCLIC_TYPE &c = l.tVdslCyclic;
  local_time_of_tick(c.tTime, c.wYear);
  return write_cyclic(__func__, VDSL_CYCLIC,
                      {reinterpret_cast<uint8_t *>(&c), c.abBitsToneSize, c.abSnrToneSize, &c.wBitsToneId,
                       &c.wSnrToneId, reinterpret_cast<const uint8_t *>(&l.tVdslBits.tPlan),
                       reinterpret_cast<const uint8_t *>(&l.tVdslSnr.tPlan), sizeof(LONGTERM_BAND_PLAN_TYPE),
                       l.tVdslBits.abValues, l.tVdslSnr.abValues, LONGTERM_VDSL_TONES});
}

// The ADSL head of each tone block is the two-byte band word.
int trace_write_new_cyclic_line_adsl_longterm_file() {
  TRACE_LONGTERM_TYPE &l = lt();
  LONGTERM_ADSL_CYCLIC_TYPE &c = l.tAdslCyclic;
  local_time_of_tick(c.tTime, c.wYear);
  return write_cyclic(__func__, ADSL_CYCLIC,
                      {reinterpret_cast<uint8_t *>(&c), c.abBitsToneSize, c.abSnrToneSize, &c.wBitsToneId,
                       &c.wSnrToneId, l.tAdslBits.abWord, l.tAdslSnr.abWord, 2, l.tAdslBits.abValues,
                       l.tAdslSnr.abValues, LONGTERM_ADSL_TONES});
}

// The tone-size fields and the band plan and profile bytes are refreshed before each write, so a
// profile change reaches the next record.
int trace_write_new_sync_line_vdsl_longterm_file() {
  LONGTERM_VDSL_SYNC_TYPE &s = lt().tVdslSync;
  s.abQlnToneSize[0] = 0x10;
  s.abQlnToneSize[1] = 0x00;
  s.abHlogToneSize[0] = 0x20;
  s.abHlogToneSize[1] = 0x00;
  s.bBandplan = vdsl().abBand[0];
  s.bDslProfil = vdsl().abBand[1];
  return write_sync(__func__, &s, sizeof s, "Unable to write new vdsl sync data line to bin file",
                    "Unable to write vdsl sync data to bin file");
}

// ADSL keeps its tone-size bytes in the opposite order to VDSL.
int trace_write_new_sync_line_adsl_longterm_file() {
  LONGTERM_ADSL_SYNC_TYPE &s = lt().tAdslSync;
  s.abQlnToneSize[0] = 0x00;
  s.abQlnToneSize[1] = 0x02;
  s.abHlogToneSize[0] = 0x00;
  s.abHlogToneSize[1] = 0x04;
  return write_sync(__func__, &s, sizeof s, "Unable to write new adsl sync data line to bin file",
                    "Unable to write adsl sync data to bin file");
}

// One long-term tick: it returns 1 when the tick is done and 0 when storage is missing or a
// warning was sent; a DB timeout returns whatever its handler returns.
int trace_write_long_term_data_file() {
  TRACE_LONGTERM_TYPE &l = lt();
  const uint32_t mode = ptTrace->dwTraceMode;
  // A mode other than ADSL or VDSL writes nothing, clears the timeout state and counts as done.
  if (mode != TRACE_MODE_ADSL && mode != TRACE_MODE_VDSL) {
    LT_COMMON_LOG(__func__, "invalid longterm trace mode, will not write to file");
    l.boDbTimeoutActive = l.bDbTimeoutCount = 0;
    return 1;
  }
  const int present = trace_longterm_export_check_mass_storage(l.acFolderPath);
  if (present != 0) {
    LT_COMMON_LOG(__func__, "check mass storage failed with error: %d", present);
    trace_send_mc_longterm_trace_warning(LONGTERM_WARNING_IO);
    return 0;
  }
  const bool adsl_mode = mode == TRACE_MODE_ADSL;
  int code = adsl_mode ? trace_write_new_cyclic_line_adsl_longterm_file() : trace_write_new_cyclic_line_vdsl_longterm_file();
  // The steps are chained, so a failing step skips the ones after it.
  if (code == LONGTERM_OK) code = tick_sync(adsl_mode);
  if (code == LONGTERM_OK) code = tick_maxbits(adsl_mode);
  if (code == LONGTERM_OK) {
    l.boDbTimeoutActive = l.bDbTimeoutCount = 0;
    return 1;
  }
  // The error code is mapped to a warning; only the DB timeout is handled apart instead of being
  // sent.
  const uint8_t warning = trace_check_longterm_trace_error(code);
  if (warning == LONGTERM_WARNING_DB_TIMEOUT) return trace_longterm_trace_handle_db_timeout();
  trace_send_mc_longterm_trace_warning(warning);
  return 0;
}

int trace_write_spec_long_term_graph_data_file() {
  // The menu-started mode keeps no graph data of its own here: its 300-s tick is done.
  return 1;
}
