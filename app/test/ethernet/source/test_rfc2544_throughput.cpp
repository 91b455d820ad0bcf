// The RFC 2544 throughput sub-test's machine, its trials and its records.
//
// The working record is process-wide: one throughput sub-test runs at a time. The machine runs no
// timer of its own; the main machine's 10-s watchdog is restarted around every message it handles.
#include "test/ethernet/source/test_rfc2544_throughput.h"

#include <cstdio>
#include <cstring>

#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_func_ethernet.h"
#include "test/ethernet/source/rfc2544_subtest_common.h"
#include "test/ethernet/source/rfc2544_tp_search.h"

namespace {

// Time stamps count US per second; spans are divided by it, rounding half up.
constexpr uint64_t US = RFC2544_SUB_US;
// The lag count starts at 1, so five lagging reports in a row reach 6. That stops the trial, fails
// its verdict and makes the lag average the measured rate.
constexpr uint32_t LAG_GIVEN_UP = 6;
constexpr uint32_t SCALE = 1000;
// Quick-search trials are capped at this length; the other modes use the configured duration.
constexpr uint16_t QUICK_TRIAL_MAX_SECONDS = 10;
// Markers for a time that was not measured, sent in records of sizes that were not tested.
constexpr uint8_t TIME_NONE = 254;
constexpr uint16_t HOURS_NONE = 65534;
constexpr std::size_t TRIAL_AT = 422;  // throughput trial settings in the profile

// The working record.
struct TP_TYPE {
  uint64_t qwElapsedUs;
  uint32_t dwElapsedSeconds;
  // qwLatest is the stamp of the newest report. qwPrevReport is the previous report's stamp, from
  // which trailing reports derive the received frames per second.
  uint64_t qwTrialStart, qwTestStart, qwTrialEnd, qwLatest, qwPrevReport;
  RFC2544_TP_SEARCH_TYPE tSearch;          // R, P, S, M, G, F and the frame mode
  uint16_t wFrameSize;
  // The running average of the sent rate in thousandths, with its rounded value and its count
  // starting at 1.
  uint64_t qwAvgTx, qwAvgTx1000;
  uint32_t dwAvgTxCount;
  uint8_t boAllPassed;
  // The average received line rate while the receiver lags; it is reset when a report shows no
  // lag.
  uint64_t qwLagAvg1000;
  uint32_t dwLagCount;
  uint64_t qwLatestRx;
  // The error reports of a quick-search or verifying trial at the maximum, and the sent rate at
  // the last of them. Two such reports stop the trial and give the measured rate.
  uint8_t bErrorReports;
  uint64_t qwErrorTxRate;
  // Set once a loss within the allowance was seen; it stays set for the rest of the trial's
  // progress records.
  uint8_t boAllowanceUsed;
  uint32_t dwAllowance;
  uint8_t boRunAtStart;                    // the sub-test run flag when the trial's end came
  RFC2544_SUB_START_TYPE tStart;           // the report that started the trial
  uint8_t abBlock[PKT_GEN_BLOCK_SIZE];
  // Progress (record 62).
  struct {
    uint64_t qwTxRate;
    uint64_t qwTxFrames, qwRxFrames;
    uint32_t dwTxFps, dwRxFps;
    uint64_t qwErrors;
    uint16_t wTxSize;
    uint16_t wTxShare;
    uint8_t bProgress;
  } tProgress;
  // The frame-size record (records 63 and 64).
  struct {
    // The frame size's time in seconds, minutes and hours, or the TIME_NONE and HOURS_NONE
    // markers.
    uint8_t bSeconds, bMinutes;
    uint16_t wHours;
    uint32_t dwAvgFps;
    // The highest frame rate at the maximum rate, in thousandths of frames per second.
    uint32_t dwMaxFpsMilli;
    uint64_t qwRate, qwAvgTx, qwRxRate, qwErrors, qwExpected, qwAllowed;
    uint16_t wFrameSize, wTxSize, wRxSize;
    uint16_t wShare, wTxShare, wRxShare;
    // bVerdict is 1 when the trial passed; bStatus holds the frame size's RFC2544_STATUS value.
    uint8_t bStatus, bVerdict;
  } tFrame;
  // The end record (record 65).
  struct {
    uint8_t bSeconds, bMinutes;
    uint16_t wHours;
  } tEnd;
};

TP_TYPE tTp;
RFC2544_DATA_TYPE *ptMain = nullptr;

#define TP_LOG(...) rfc2544_sub_log("TP", __LINE__, __func__, __VA_ARGS__)

RFC2544_DATA_TYPE &main_record() { return *ptMain; }
RFC2544_PROFILE_COPY_TYPE &profile() { return ptMain->tProfile; }
// Setting bytes 4, 5 and 10 give the rate step. Byte 12 is the search mode (0 requires every frame
// back, 1 accepts a frame allowance). Byte 13 is the allowance action, byte 14 stops below the
// expected rate and byte 15 judges by the measured rate.
uint8_t *trial_settings() { return reinterpret_cast<uint8_t *>(&ptMain->tProfile) + TRIAL_AT; }
uint8_t search_mode() { return trial_settings()[12]; }
uint8_t allowance_action() { return trial_settings()[13]; }
bool stop_below_expected() { return trial_settings()[14] == 1; }
bool measured_rate_mode() { return trial_settings()[15] == 1; }
uint32_t configured_seconds() { return rfc2544_sub_seconds(trial_settings()); }

ADT_SM_TYPE **sm() { return &ptMain->ptSubSm; }
void go(uint32_t s) { adt_sm_set_state_id(sm(), s); }

uint16_t share_of(uint64_t rate, uint64_t max) { return rfc2544_sub_share_of(rate, max); }
void put_rate(uint8_t *out, uint64_t rate) { rfc2544_sub_put_rate(out, rate); }

// Record time layout: seconds, minutes and a little-endian 16-bit hour count.
void put_time(uint8_t *out, uint8_t s, uint8_t m, uint16_t h) {
  out[0] = s;
  out[1] = m;
  put_le16(out + 2, h);
}

void seconds_to(uint64_t seconds, uint8_t *s, uint8_t *m, uint16_t *h) {
  // Capped at 65535 hours. For example, 3725 s gives 5 s, 2 min and 1 h.
  if (seconds > 65535ull * 3600) seconds = 65535ull * 3600;
  *s = static_cast<uint8_t>(seconds % 60);
  *m = static_cast<uint8_t>(seconds % 3600 / 60);
  *h = static_cast<uint16_t>(seconds / 3600);
}

// Record offsets below are message bytes - 16.
void send_record(TEST_CTX_TYPE &ctx, uint8_t id, const uint8_t (&data)[RFC2544_TP_RECORD_DATA]) {
  send_msg_mc_test_with_union(ctx, id, data, RFC2544_TP_RECORD_DATA);
}

// The elapsed time, the configured rate with its share and the sent rate with its share. Frame
// counts, frames per second and errors are also sent.
void rfc2544_tp_send_trial_progress(TEST_CTX_TYPE &ctx, bool final) {
  const auto &p = tTp.tProgress;
  const uint64_t R = tTp.tSearch.qwRate, M = tTp.tSearch.qwMax;
  uint8_t d[RFC2544_TP_RECORD_DATA] = {};
  uint8_t s = 0, m = 0;
  uint16_t h = 0;
  seconds_to(tTp.dwElapsedSeconds, &s, &m, &h);
  put_time(d + 0, s, m, h);
  put_rate(d + 4, R);
  put_rate(d + 9, p.qwTxRate);
  put_le64(d + 14, p.qwTxFrames);
  put_le64(d + 22, p.qwRxFrames);
  put_le32(d + 30, p.dwTxFps);
  put_le32(d + 34, p.dwRxFps);
  put_le64(d + 38, p.qwErrors);
  put_le16(d + 46, p.wTxSize);
  put_le16(d + 48, share_of(R, M));
  put_le16(d + 50, p.wTxShare);
  d[52] = p.bProgress;
  // Byte 54 marks that the allowance was used; byte 53 flags a loss, counted beyond the allowance
  // once it is used.
  if (tTp.boAllowanceUsed) {
    d[54] = 1;
    d[53] = p.qwRxFrames + tTp.dwAllowance < p.qwTxFrames ? 1 : 0;
  } else if (final) {
    // On the final report in allowance mode, the first loss switches the allowance on for the
    // trial, so later records of the trial count against it.
    if (search_mode() == 1 && tTp.dwAllowance != 0) {
      if (p.qwRxFrames < p.qwTxFrames) {
        tTp.boAllowanceUsed = 1;
        d[54] = 1;
        d[53] = p.qwRxFrames + tTp.dwAllowance < p.qwTxFrames ? 1 : 0;
      }
    } else {
      d[53] = p.qwRxFrames < p.qwTxFrames ? 1 : 0;
    }
  }
  send_record(ctx, RFC2544_RECORD_TP_PROGRESS, d);
}

// Sent as record 63 for a trial within a frame size's search, or as record 64 for the frame size's
// result.
void rfc2544_tp_send_frame_result(TEST_CTX_TYPE &ctx, uint8_t id) {
  const auto &f = tTp.tFrame;
  uint8_t d[RFC2544_TP_RECORD_DATA] = {};
  put_time(d + 0, f.bSeconds, f.bMinutes, f.wHours);
  put_le32(d + 4, f.dwAvgFps);
  put_le32(d + 8, f.dwMaxFpsMilli);
  put_rate(d + 12, f.qwRate);
  put_rate(d + 17, f.qwAvgTx);
  put_rate(d + 22, f.qwRxRate);
  put_le64(d + 27, f.qwErrors);
  put_rate(d + 35, f.qwExpected);
  put_le64(d + 40, f.qwAllowed);
  put_le16(d + 48, f.wFrameSize);
  put_le16(d + 50, f.wTxSize);
  put_le16(d + 52, f.wRxSize);
  put_le16(d + 54, f.wShare);
  put_le16(d + 56, f.wTxShare);
  put_le16(d + 58, f.wRxShare);
  d[60] = f.bStatus;
  d[61] = f.bVerdict;
  send_record(ctx, id, d);
}

void send_end_record(TEST_CTX_TYPE &ctx, uint8_t result) {
  uint8_t d[RFC2544_TP_RECORD_DATA] = {};
  put_time(d, tTp.tEnd.bSeconds, tTp.tEnd.bMinutes, tTp.tEnd.wHours);
  d[4] = result;
  send_record(ctx, RFC2544_RECORD_TP_END, d);
}

// ---- frame sizes and rates ----

const RFC2544_FRAME_RECORD_TYPE *frame_record_of(uint16_t size) { return rfc2544_sub_frame_record_of(profile(), size); }

// The maximum rate of a frame size of a record by the profile's source; 0 when there is none (an
// unknown source or value type noted in *fault when given).
uint64_t max_rate_of(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE &d, uint16_t size, uint8_t source,
                     RFC2544_TP_STEP_TYPE *fault = nullptr) {
  switch (source) {
    // A nonzero link-rate selector picks the selector value 1 for the maximum-rate lookup.
    case 0: {
      const uint8_t type = d.tProfile.tMaxRate.bType;
      const uint64_t r = test_func_rfc2544_get_max_datarate(ctx, d.dwLinkRateSelector.get() != 0 ? 1 : 0,
                                                            &d.tProfile.tMaxRate);
      if (r != TEST_DATARATE_UNKNOWN_TYPE) return r;
      if (fault != nullptr) *fault = {0, RFC2544_TP_STEP_UNKNOWN_TYPE, type};
      return 0;
    }
    case 1: {
      // A reserved code ("no value yet", ...) is no rate: searching from it would send at ~2^64 bit/s.
      const RFC2544_FRAME_RECORD_TYPE *r = rfc2544_sub_frame_record_of(d.tProfile, size);
      // Sizes without a frame record also give no rate.
      if (r == nullptr || r->tTpRate.dwMantissa.get() >= PREFIX_STYLE_RESERVED_MIN) return 0;
      return convert_prefix_style_bitrate_to_qword(r->tTpRate);
    }
    default:
      TP_LOG("%s %d: unknown configuration type %d", __func__, __LINE__, source);
      if (fault != nullptr) *fault = {0, RFC2544_TP_STEP_UNKNOWN_SOURCE, source};
      return 0;
  }
}

uint64_t rfc2544_tp_get_rate_by_framesize_and_value_from(TEST_CTX_TYPE &ctx, uint16_t size, uint8_t source) {
  // Records no fault; start_frame_size only needs the rate.
  return max_rate_of(ctx, main_record(), size, source);
}

// The rate step of a record whose frame-size slots are initialised: from the first frame size's
// maximum rate, written back into the record's profile copy.
RFC2544_TP_STEP_TYPE first_step(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE &d) {
  RFC2544_TP_STEP_TYPE s;
  // The step is derived from the maximum rate of the first frame size still open.
  const uint16_t first = test_func_rfc2544_get_next_framesize(d.a1tSlot, TEST_FRAME_SLOTS);
  const uint64_t M = max_rate_of(ctx, d, first, d.tProfile.bTpRateByte, &s);
  uint8_t *t = reinterpret_cast<uint8_t *>(&d.tProfile) + TRIAL_AT;
  s.qwStep = rfc2544_sub_step(t[4], t + 5, t + 10, M);
  // A zero step without another fault is still reported as a fault, because the search would never
  // end.
  if (s.qwStep == 0 && s.bFault == RFC2544_TP_STEP_OK) s.bFault = RFC2544_TP_STEP_ZERO;
  return s;
}

uint64_t expected_rate() {
  const RFC2544_PROFILE_COPY_TYPE &p = profile();
  // Source byte 0 gives a fixed prefix-style rate after it. Source 1 takes the frame record's
  // expected rate. Any other source, or a size without a record, gives 0, which means no expected
  // rate.
  const uint8_t source = p.abTpRate385[0];
  if (source == 0) {
    PREFIX_STYLE_TYPE r;
    memcpy(&r, p.abTpRate385 + 1, sizeof r);
    return convert_prefix_style_bitrate_to_qword(r);
  }
  if (source == 1) {
    const RFC2544_FRAME_RECORD_TYPE *r = frame_record_of(tTp.wFrameSize);
    return r != nullptr ? convert_prefix_style_bitrate_to_qword(r->tTpExpected) : 0;
  }
  return 0;
}

// Results go into the first slot of the current size that is not yet done; nullptr when there is
// none.
RFC2544_FRAME_RESULT_TYPE *first_open_slot() {
  for (TEST_FRAME_SLOT_TYPE &s : main_record().a1tSlot) {
    if (s.wFrameSize.get() == tTp.wFrameSize && !s.boDone) return &rfc2544_result(s);
  }
  return nullptr;
}

// The sizes read the VLAN words from the block, so the block must be built for the size before
// either is used.
uint16_t tx_size() {
  return test_func_get_frame_size_with_vlan_size_included(tTp.wFrameSize, get_be32(tTp.abBlock + 68));
}
uint16_t rx_size() {
  return test_func_get_frame_size_with_vlan_size_included(tTp.wFrameSize, get_be32(tTp.abBlock + 158));
}

// The three records made ready for the current frame size.
void init_records() {
  tTp.tProgress = {};
  tTp.tProgress.wTxSize = tx_size();
  tTp.tFrame = {};
  tTp.tFrame.wFrameSize = tTp.wFrameSize;
  tTp.tFrame.wTxSize = tx_size();
  tTp.tFrame.wRxSize = rx_size();
  tTp.tFrame.bSeconds = tTp.tFrame.bMinutes = TIME_NONE;
  tTp.tFrame.wHours = HOURS_NONE;
  // Each frame size starts with a pass verdict until a trial is evaluated.
  tTp.tFrame.bVerdict = 1;
  tTp.tEnd = {TIME_NONE, TIME_NONE, HOURS_NONE};
}

uint32_t block_seconds() {
  const uint32_t configured = configured_seconds();
  // For example, a configured 60 s becomes a 10-s trial in quick search.
  if (tTp.tSearch.bMode == FRAME_MODE_QUICK_SEARCH && configured > QUICK_TRIAL_MAX_SECONDS) return QUICK_TRIAL_MAX_SECONDS;
  return configured;
}

void set_block_trial() {
  uint8_t *b = tTp.abBlock;
  put_be16(b + 78, tTp.wFrameSize);
  rfc2544_sub_block_duration(b);
  rfc2544_sub_block_rate(b, tTp.tSearch.qwRate);
  const uint32_t seconds = block_seconds();
  // When capped, the duration bytes carry the capped seconds and the rest is zero; otherwise the
  // configured four bytes are copied.
  if (seconds == configured_seconds()) {
    memcpy(b + 176, trial_settings(), 4);
  } else {
    b[176] = static_cast<uint8_t>(seconds);
    b[177] = 0;
    put_be16(b + 178, 0);
  }
}

void build_block(TEST_CTX_TYPE &ctx) {
  rfc2544_sub_block_base(ctx, tTp.abBlock, main_record(), tTp.wFrameSize);
  set_block_trial();
}

void send_trial(TEST_CTX_TYPE &ctx) { rfc2544_sub_send_trial(ctx, tTp.abBlock, sm(), RFC2544_TP_STATE_STARTING); }

void reset_trial_values() {
  tTp.qwAvgTx = tTp.qwAvgTx1000 = 0;
  // The average and lag counts restart at 1 for the next trial.
  tTp.dwAvgTxCount = 1;
  tTp.qwLagAvg1000 = 0;
  tTp.dwLagCount = 1;
  tTp.qwLatestRx = 0;
  tTp.bErrorReports = 0;
  tTp.qwErrorTxRate = 0;
  tTp.boAllowanceUsed = 0;
  tTp.dwAllowance = 0;
  tTp.tProgress.qwErrors = 0;
}

void rfc2544_tp_prepare_trial(uint64_t rate, uint16_t size) {
  // The rate of the trial just run becomes the previous rate, for the search and for the
  // first-trial check in evaluate_trial.
  tTp.tSearch.qwPrevious = tTp.tSearch.qwRate;
  tTp.tSearch.qwRate = rate;
  tTp.wFrameSize = size;
  reset_trial_values();
  set_block_trial();
}

// ---- the end of frame sizes and of the sub-test ----

void rfc2544_tp_evaluate_expected_rate() {
  auto &f = tTp.tFrame;
  const uint64_t expected = expected_rate();
  f.qwExpected = expected;
  // A size already stopped below the expected rate keeps that status.
  if (f.bStatus == RFC2544_STATUS_BELOW_EXPECTED) return;
  if (expected == 0) {
    f.bStatus = RFC2544_STATUS_NO_EXPECTED;
    return;
  }
  uint64_t result = 0;
  for (TEST_FRAME_SLOT_TYPE &s : main_record().a1tSlot) {
    if (s.wFrameSize.get() != tTp.wFrameSize) continue;
    const RFC2544_FRAME_RESULT_TYPE &r = rfc2544_result(s);
    // The last slot of the size is taken: its average sent rate in measured-rate mode, otherwise
    // its passed rate.
    result = measured_rate_mode() ? r.qwTxRate.get() : r.qwRate.get();
  }
  if (result < expected) {
    tTp.boAllPassed = 0;
    f.bStatus = RFC2544_STATUS_FAILED;
  } else {
    f.bStatus = RFC2544_STATUS_PASSED;
  }
  // Errors fail the size unless measured-rate mode judges by rate alone.
  if (f.qwErrors != 0 && !measured_rate_mode()) {
    f.bStatus = RFC2544_STATUS_FAILED;
    tTp.boAllPassed = 0;
  }
}

// Reports the enabled frame sizes after the current one as not tested, then the end record.
void rfc2544_tp_report_not_tested(TEST_CTX_TYPE &ctx) {
  uint16_t sizes[TEST_FRAME_SLOTS];
  const uint8_t n = rfc2544_sub_sizes_not_tested(main_record(), sizes);
  for (uint8_t i = 0; i < n; ++i) {
    const uint16_t size = sizes[i];
    // With a current frame size, only larger sizes are reported; with none (0), every not-tested
    // size is.
    if (tTp.wFrameSize != 0 && size <= tTp.wFrameSize) continue;
    tTp.wFrameSize = size;
    init_records();
    tTp.tFrame.bStatus = RFC2544_STATUS_NOT_TESTED;
    tTp.tFrame.qwExpected = expected_rate();
    rfc2544_tp_send_frame_result(ctx, RFC2544_RECORD_TP_FRAME);
  }
  // The sub-test fails, and the end record carries no time.
  tTp.boAllPassed = 0;
  tTp.tEnd = {TIME_NONE, TIME_NONE, HOURS_NONE};
  send_end_record(ctx, 1);
}

void start_frame_size(TEST_CTX_TYPE &ctx);

void end_of_subtest(TEST_CTX_TYPE &ctx) {
  uint8_t s = 0, m = 0;
  uint16_t h = 0;
  // The span runs from the first trial's start to the newest report, rounded to seconds.
  seconds_to((tTp.qwLatest - tTp.qwTestStart + US / 2) / US, &s, &m, &h);
  tTp.tEnd = {s, m, h};
  send_end_record(ctx, tTp.boAllPassed ? 2 : 1);
  go(RFC2544_TP_STATE_IDLE);
}

// The frame size is over: its verdict (unless given already), the slot done, record 64, then the
// next frame size or the end.
void end_frame_size(TEST_CTX_TYPE &ctx, bool evaluate) {
  if (evaluate) rfc2544_tp_evaluate_expected_rate();
  test_func_rfc2544_set_framesize_done(main_record().a1tSlot, tTp.wFrameSize);
  rfc2544_tp_send_frame_result(ctx, RFC2544_RECORD_TP_FRAME);
  // boRunAtStart holds the run flag as it was when the trial ended. Once the flag was cleared, the
  // remaining sizes are reported not tested and the machine goes idle.
  if (!tTp.boRunAtStart) {
    rfc2544_tp_report_not_tested(ctx);
    go(RFC2544_TP_STATE_IDLE);
    return;
  }
  if (test_func_rfc2544_framesize_remaining(main_record().a1tSlot, TEST_FRAME_SLOTS)) {
    start_frame_size(ctx);
    return;
  }
  end_of_subtest(ctx);
}

// The next frame size: its maximum rate, the first trial at it. A frame size without a rate is
// reported not tested (nothing would be sent at rate 0, and no share could be taken of it).
void start_frame_size(TEST_CTX_TYPE &ctx) {
  for (;;) {
    const uint16_t size = test_func_rfc2544_get_next_framesize(main_record().a1tSlot, TEST_FRAME_SLOTS);
    tTp.wFrameSize = size;
    // The search restarts for each frame size: no rate yet, the first frame mode of the search
    // mode, and the upper bound at the size's maximum.
    const uint64_t M = rfc2544_tp_get_rate_by_framesize_and_value_from(ctx, size, profile().bTpRateByte);
    tTp.tSearch.qwMax = M;
    tTp.tSearch.qwRate = 0;
    tTp.tSearch.bMode = rfc2544_tp_first_frame_mode(search_mode());
    tTp.tSearch.qwUpper = M;
    tTp.tSearch.qwReference = 0;
    // The block comes before init_records, whose sizes are read from it.
    build_block(ctx);
    init_records();
    if (M != 0) {
      rfc2544_tp_prepare_trial(M, size);
      // A previous rate of 0 marks the size's first trial, at its maximum rate.
      tTp.tSearch.qwPrevious = 0;
      send_trial(ctx);
      return;
    }
    TP_LOG("frame size %u has no maximum rate, not tested", size);
    tTp.boAllPassed = 0;
    tTp.tFrame.bStatus = RFC2544_STATUS_NOT_TESTED;
    tTp.tFrame.qwExpected = expected_rate();
    test_func_rfc2544_set_framesize_done(main_record().a1tSlot, size);
    rfc2544_tp_send_frame_result(ctx, RFC2544_RECORD_TP_FRAME);
    // A size without a rate is done at once and the loop moves on; when no size is left, the
    // sub-test ends.
    if (!test_func_rfc2544_framesize_remaining(main_record().a1tSlot, TEST_FRAME_SLOTS)) {
      end_of_subtest(ctx);
      return;
    }
  }
}

// ---- the reports of a trial ----

void elapsed_from(uint64_t stamp) {
  tTp.dwElapsedSeconds = rfc2544_sub_elapsed(stamp, tTp.qwTrialStart, &tTp.qwElapsedUs);
}

void stop_trial(TEST_CTX_TYPE &ctx) {
  // A zero block with the stop event ends the packet generator's sending.
  const uint8_t block[PKT_GEN_BLOCK_SIZE] = {};
  send_msg_ce_test_with_union(ctx, IPC_PKT_GEN_CTRL, EVENT_CE_TEST_PKT_GEN_STOP, block, PKT_GEN_BLOCK_SIZE);
}

// A report of the running trial taken into the progress record, the trial's averages and its lag
// count; true when the trial is to stop at once (errors, or a receiver that lags for good).
bool rfc2544_tp_measure(const PKT_GEN_REPORT_TYPE &r) {
  auto &p = tTp.tProgress;
  const uint64_t M = tTp.tSearch.qwMax;
  // Frame rates in bit/s are divided by these frame bits to give frames per second, rounded.
  const uint64_t tx_bits = 8ull * tx_size(), rx_bits = 8ull * rx_size();
  p.qwTxFrames = r.dwTxFrames;
  p.qwRxFrames = r.dwRxFrames;
  elapsed_from(r.qwTimeStamp);
  p.bProgress = rfc2544_sub_progress(tTp.dwElapsedSeconds, configured_seconds());
  rfc2544_sub_tx_rate(r, M, &p.qwTxRate, &p.wTxShare);
  if (!calculate_new_avg_by_old_avg_and_current_value(&tTp.qwAvgTx1000, p.qwTxRate * SCALE, tTp.dwAvgTxCount)) {
    TP_LOG("calculate measured rate average for Tx FAILED");
  }
  ++tTp.dwAvgTxCount;
  tTp.qwAvgTx = (tTp.qwAvgTx1000 + SCALE / 2) / SCALE;
  const uint64_t tx_frame_rate = convert_prefix_style_bitrate_to_qword(r.atRate[PKT_GEN_RATE_TX_FRAME]);
  const uint64_t rx_frame_rate = convert_prefix_style_bitrate_to_qword(r.atRate[PKT_GEN_RATE_RX_FRAME]);
  p.dwTxFps = tx_bits != 0 ? static_cast<uint32_t>((tx_frame_rate + tx_bits / 2) / tx_bits) : 0;
  p.dwRxFps = rx_bits != 0 ? static_cast<uint32_t>((rx_frame_rate + rx_bits / 2) / rx_bits) : 0;
  tTp.qwPrevReport = r.qwTimeStamp;
  p.qwErrors = r.dwErrors;
  tTp.dwAllowance = r.dwAllowance;

  bool stop = false;
  const uint64_t rx_line = convert_prefix_style_bitrate_to_qword(r.atRate[PKT_GEN_RATE_RX_LINE]);
  // An error stops default-search trials, and verifying trials below the maximum, at once. Other
  // modes keep going until a second error report, recording the sent rate.
  if (!measured_rate_mode() && p.qwErrors != 0) {
    const uint8_t mode = tTp.tSearch.bMode;
    if (mode == FRAME_MODE_DEFAULT_SEARCH || (mode == FRAME_MODE_VERIFY && tTp.tSearch.qwRate != M)) {
      stop = true;
    } else {
      tTp.qwErrorTxRate = p.qwTxRate;
      if (++tTp.bErrorReports >= 2) stop = true;
    }
  }
  // While nothing is sent, a lag count already at the cap still stops the trial.
  if (p.dwTxFps == 0) {
    tTp.qwLatestRx = rx_line;
    if (tTp.dwLagCount == LAG_GIVEN_UP) stop = true;
  } else if (p.dwRxFps + 1 < p.dwTxFps) {
    if (!calculate_new_avg_by_old_avg_and_current_value(&tTp.qwLagAvg1000, rx_line * SCALE, tTp.dwLagCount)) {
      TP_LOG("calculate measured rate average for Tx FAILED");
    }
    ++tTp.dwLagCount;
    tTp.qwLatestRx = rx_line;
    if (tTp.dwLagCount >= LAG_GIVEN_UP) {
      tTp.dwLagCount = LAG_GIVEN_UP;
      stop = true;
    }
  } else {
    // A report without lag restarts the lag average and its count.
    tTp.qwLagAvg1000 = 0;
    tTp.dwLagCount = 1;
    tTp.qwLatestRx = rx_line;
  }
  return stop;
}

void rfc2544_tp_evaluate_pgc_results(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r) {
  // The progress record is sent even for a report that stopped the trial.
  if (rfc2544_tp_measure(r)) stop_trial(ctx);
  rfc2544_tp_send_trial_progress(ctx, false);
}

void rfc2544_tp_update_counters(const PKT_GEN_REPORT_TYPE &r, uint16_t event) {
  auto &p = tTp.tProgress;
  elapsed_from(r.qwTimeStamp);
  p.bProgress = 100;
  tTp.qwLatest = r.qwTimeStamp;
  // The result event gives the final frame counts. Later counter reports derive the received
  // frames per second from the frames gained since the previous stamp: 500 more frames over US/2
  // gives 1000 per second.
  if (event == EVENT_CE_TEST_PKT_GEN_RESULT) {
    p.qwTxFrames = r.dwTxFrames;
    p.qwRxFrames = r.dwRxFrames;
  } else {
    const uint64_t dt = r.qwTimeStamp > tTp.qwPrevReport ? r.qwTimeStamp - tTp.qwPrevReport : 0;
    const uint64_t more = r.dwRxFrames > p.qwRxFrames ? r.dwRxFrames - p.qwRxFrames : 0;
    p.dwRxFps = dt != 0 ? static_cast<uint32_t>((more * US + dt / 2) / dt) : 0;
    p.qwRxFrames = r.dwRxFrames;
  }
  tTp.qwPrevReport = r.qwTimeStamp;
}

// ---- the evaluation of a trial ----

bool verdict() {
  const auto &p = tTp.tProgress;
  // Errors fail the trial unless measured-rate mode is on; a receiver that lagged for good fails
  // it too.
  if (p.qwErrors != 0 && !measured_rate_mode()) return false;
  if (tTp.dwLagCount == LAG_GIVEN_UP) return false;
  switch (search_mode()) {
    case 0:
      return p.qwRxFrames == p.qwTxFrames;
    case 1:
      // In allowance mode the trial passes when the loss stays within the allowance, but only
      // while the sent count fits in 32 bits.
      return p.qwRxFrames == p.qwTxFrames ||
             (p.qwTxFrames < (1ull << 32) && p.qwRxFrames + tTp.dwAllowance >= p.qwTxFrames);
    default:
      TP_LOG("unsupported test-mode < %d >", search_mode());
      return false;
  }
}

uint64_t measured_rate() {
  // The rounded lag average when the receiver lagged for good, the sent rate at the errors after
  // two error reports, and otherwise the latest received line rate. This is what the search takes
  // as the measured rate.
  if (tTp.dwLagCount == LAG_GIVEN_UP) return (tTp.qwLagAvg1000 + 500) / SCALE;
  if (tTp.bErrorReports >= 2) return tTp.qwErrorTxRate;
  return tTp.qwLatestRx;
}

void set_record_rate(uint64_t rate) {
  tTp.tFrame.qwRate = rate;
  tTp.tFrame.wShare = share_of(rate, tTp.tSearch.qwMax);
}

void evaluate_trial(TEST_CTX_TYPE &ctx) {
  auto &f = tTp.tFrame;
  const auto &p = tTp.tProgress;
  const uint64_t R = tTp.tSearch.qwRate, M = tTp.tSearch.qwMax;
  // Taken here so that a run flag cleared later still lets this frame size finish its records.
  tTp.boRunAtStart = main_record().boSubTestRun;
  const bool ok = verdict();
  f.bVerdict = ok ? 1 : 0;
  uint8_t s = 0, m = 0;
  uint16_t h = 0;
  const uint64_t end = tTp.qwLatest + US / 2;
  // The trial's duration from its start to the newest report, rounded to seconds.
  seconds_to(end > tTp.qwTrialStart ? (end - tTp.qwTrialStart) / US : 0, &s, &m, &h);
  f.bSeconds = s, f.bMinutes = m, f.wHours = h;
  f.wFrameSize = tTp.wFrameSize;
  f.wTxSize = tx_size();
  f.wRxSize = rx_size();
  f.dwMaxFpsMilli = rfc2544_tp_max_fps_milli(M, f.wTxSize);
  if (ok) {
    set_record_rate(R);
    f.qwAvgTx = tTp.qwAvgTx;
    f.wTxShare = share_of(tTp.qwAvgTx, M);
    // Wire bits per frame, with 20 bytes added to each frame. For example, a 64-byte frame gives
    // 672 bits, so 672,000,000 bit/s averages 1,000,000 frames per second.
    const uint64_t bits = (uint64_t{f.wTxSize} + 20) * 8;
    f.dwAvgFps = static_cast<uint32_t>((tTp.qwAvgTx + bits / 2) / bits);
    // In bit/s, as every other rate of the record and the link rate its share is taken against.
    f.qwRxRate = uint64_t{f.dwAvgFps} * ((uint64_t{f.wRxSize} + 20) * 8);
    f.wRxShare = share_of(f.qwRxRate, M);
    f.qwErrors = p.qwErrors;
    if (tTp.boAllowanceUsed) {
      const uint64_t diff = p.qwTxFrames > p.qwRxFrames ? p.qwTxFrames - p.qwRxFrames : 0;
      // The loss that the allowance covered, capped at the allowance.
      f.qwAllowed = diff >= tTp.dwAllowance || diff >= (1ull << 32) ? tTp.dwAllowance : diff;
    }
    // A passed trial's rate becomes the size's result in its open slot.
    if (RFC2544_FRAME_RESULT_TYPE *slot = first_open_slot()) {
      slot->qwRate = R;
      slot->wShare = f.wShare;
      slot->qwTxRate = tTp.qwAvgTx;
      slot->wTxShare = f.wTxShare;
    }
  }
  // The frame allowance was needed: the frame size ends here.
  if (tTp.dwAllowance != 0 && search_mode() == 1 && allowance_action() != 0) {
    set_record_rate(R);
    tTp.boAllPassed = 0;
    rfc2544_tp_evaluate_expected_rate();
    if (f.bStatus != RFC2544_STATUS_FAILED) f.bStatus = RFC2544_STATUS_ALLOWANCE;
    if (RFC2544_FRAME_RESULT_TYPE *slot = first_open_slot()) {
      slot->qwRate = 0;
      slot->wShare = 0;
      slot->qwTxRate = 0;
      slot->wTxShare = 0;
    }
    uint8_t action = allowance_action();
    if (action > 3) {
      TP_LOG("unexpected mode < %d >", action);
      action = 1;
    }
    if (action == 1) {
      end_frame_size(ctx, false);
      return;
    }
    if (action == 3) main_record().boSubTestRun = 0;
    test_func_rfc2544_set_framesize_done(main_record().a1tSlot, tTp.wFrameSize);
    rfc2544_tp_send_frame_result(ctx, RFC2544_RECORD_TP_FRAME);
    rfc2544_tp_report_not_tested(ctx);
    go(RFC2544_TP_STATE_IDLE);
    return;
  }
  // A failed trial at a rate no higher than the expected rate cannot pass any more, so the search
  // stops there.
  if (!ok && stop_below_expected() && expected_rate() >= R) {
    f.bStatus = RFC2544_STATUS_BELOW_EXPECTED;
    set_record_rate(R);
    tTp.boAllPassed = 0;
    end_frame_size(ctx, true);
    return;
  }
  // Passing at the maximum, on the first trial, ends the frame size.
  if (ok && tTp.tSearch.qwPrevious == 0) {
    end_frame_size(ctx, true);
    return;
  }
  RFC2544_FRAME_RESULT_TYPE *slot = first_open_slot();
  const RFC2544_TP_DECISION_TYPE d =
      rfc2544_tp_rate_remaining(&tTp.tSearch, ok, measured_rate(), slot != nullptr ? slot->qwRate.get() : 0);
  if (d.boClearSlot && slot != nullptr) {
    slot->qwRate = 0;
    slot->wShare = 0;
    slot->qwTxRate = 0;
    slot->wTxShare = 0;
  }
  if (d.boUnknownMode) TP_LOG("unknown frame mode < %d >", tTp.tSearch.bMode);
  if (!d.boAnother) {
    end_frame_size(ctx, true);
    return;
  }
  // Record 63 reports the finished trial before the next one starts at the rate the search gave.
  rfc2544_tp_send_frame_result(ctx, RFC2544_RECORD_TP_TRIAL);
  rfc2544_tp_prepare_trial(d.qwNext, tTp.wFrameSize);
  send_trial(ctx);
}

// ---- the states ----

void rfc2544_tp_state_idle(TEST_CTX_TYPE &ctx) {
  tTp = {};
  const TEST_FRAME_SELECTION_TYPE sel = rfc2544_frame_selection(profile());
  // Each run rebuilds the slots from the profile's frame selection and starts as passed.
  test_func_rfc2544_init_frame_result_structure(main_record().a1tSlot, &sel, TEST_FRAME_SLOTS);
  tTp.boAllPassed = 1;
  if (!main_record().boSubTestRun) {
    rfc2544_tp_report_not_tested(ctx);
    return;
  }
  tTp.boRunAtStart = 1;
  // The step as a rate and as a share of the first frame size's maximum rate, written back. A step
  // of 0 would never end the search: nothing is measured.
  tTp.tSearch.qwStep = first_step(ctx, main_record()).qwStep;
  if (tTp.tSearch.qwStep == 0) {
    TP_LOG("rate step 0, the frame sizes are not tested");
    rfc2544_tp_report_not_tested(ctx);
    return;
  }
  start_frame_size(ctx);
}

// The first report of a trial starts it: its time stamp is the trial's start. A trial measures by
// the reports that follow while it runs, by the first only when none came (trial_start_only).
void trial_started(TEST_CTX_TYPE &, const PKT_GEN_REPORT_TYPE &r) {
  tTp.qwTrialStart = r.qwTimeStamp;
  // The test start is taken once per run, with a stamp of 0 counting as not taken yet.
  if (tTp.qwTestStart == 0) tTp.qwTestStart = r.qwTimeStamp;
  tTp.qwPrevReport = tTp.qwTestStart;
  tTp.qwLatest = r.qwTimeStamp;
}

void trial_status(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r) {
  tTp.qwLatest = r.qwTimeStamp;
  rfc2544_tp_evaluate_pgc_results(ctx, r);
}

// The sending is over: a stop it would ask for has nothing left to stop.
void trial_start_only(const PKT_GEN_REPORT_TYPE &r) { (void)rfc2544_tp_measure(r); }

void trial_result(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r) {
  // The sending is over: the counts become final, and the rates shown are zeroed so that trailing
  // records show no sending.
  tTp.qwLatest = r.qwTimeStamp;
  tTp.qwTrialEnd = r.qwTimeStamp;
  rfc2544_tp_update_counters(r, EVENT_CE_TEST_PKT_GEN_RESULT);
  rfc2544_tp_send_trial_progress(ctx, false);
  auto &p = tTp.tProgress;
  p.qwTxRate = 0;
  p.dwTxFps = p.dwRxFps = 0;
  p.wTxShare = 0;
}

void trial_trailing(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r, uint16_t ev) {
  rfc2544_tp_update_counters(r, ev);
  // Only the counters event is final and carries the loss flag.
  rfc2544_tp_send_trial_progress(ctx, ev == EVENT_CE_TEST_PKT_GEN_COUNTERS);
}

// The hooks that the shared starting, running and trailing state functions call for this sub-test;
// the nullptr entry leaves that hook unused.
const RFC2544_SUB_TRIAL_TYPE tTrial = {"TP",           trial_started,  trial_status, trial_result,
                                       trial_trailing, evaluate_trial, nullptr,      &tTp.tStart,
                                       trial_start_only};

// The shared state functions set these states by the shared ids, so both numberings must agree.
static_assert(RFC2544_TP_STATE_STARTING == RFC2544_SUB_STATE_STARTING &&
              RFC2544_TP_STATE_RUNNING == RFC2544_SUB_STATE_RUNNING &&
              RFC2544_TP_STATE_TRAILING == RFC2544_SUB_STATE_TRAILING);
void rfc2544_tp_state_starting(TEST_CTX_TYPE &ctx) { rfc2544_sub_state_starting(ctx, tTrial, sm(), __func__); }
void rfc2544_tp_state_running(TEST_CTX_TYPE &ctx) { rfc2544_sub_state_running(ctx, tTrial, sm(), __func__); }
void rfc2544_tp_state_trailing(TEST_CTX_TYPE &ctx) { rfc2544_sub_state_trailing(ctx, tTrial, sm(), __func__); }

// Indexed by state id, so the entries must follow the enum order.
const ADT_SM_STATE_DEF_TYPE a1tTpStates[RFC2544_TP_NOF_STATES] = {
    {RFC2544_TP_STATE_IDLE, "RFC2544_TP_STATE_IDLE", nullptr, LINE_STATE_THUNK<rfc2544_tp_state_idle>::run},
    {RFC2544_TP_STATE_STARTING, "RFC2544_TP_STATE_STARTING", nullptr, LINE_STATE_THUNK<rfc2544_tp_state_starting>::run},
    {RFC2544_TP_STATE_RUNNING, "RFC2544_TP_STATE_RUNNING", nullptr, LINE_STATE_THUNK<rfc2544_tp_state_running>::run},
    {RFC2544_TP_STATE_TRAILING, "RFC2544_TP_STATE_TRAILING", nullptr, LINE_STATE_THUNK<rfc2544_tp_state_trailing>::run},
};

}  // namespace

void reg_rfc2544_throughput_state_machine(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE *data) {
  // Registration also stores data in ptMain; while another throughput sub-test runs, it is refused
  // with the given message.
  rfc2544_sub_register(ctx, &ptMain, data, a1tTpStates, RFC2544_TP_NOF_STATES, "TP", __func__,
                       "a throughput sub-test runs already, this one is not registered");
}

RFC2544_TP_STEP_TYPE rfc2544_tp_first_step(TEST_CTX_TYPE &ctx, const RFC2544_PROFILE_COPY_TYPE &profile,
                                           uint32_t selector) {
  // The step is taken on a zeroed local record built from the given profile and selector, so no
  // registered record is needed.
  RFC2544_DATA_TYPE d;
  memset(&d, 0, sizeof d);
  d.tProfile = profile;
  d.dwLinkRateSelector = selector;
  const TEST_FRAME_SELECTION_TYPE sel = rfc2544_frame_selection(d.tProfile);
  test_func_rfc2544_init_frame_result_structure(d.a1tSlot, &sel, TEST_FRAME_SLOTS);
  return first_step(ctx, d);
}

void rfc2544_tp_step_fault_text(const RFC2544_TP_STEP_TYPE &s, char (&out)[RFC2544_TP_STEP_TEXT_SIZE]) {
  switch (s.bFault) {
    case RFC2544_TP_STEP_UNKNOWN_SOURCE:
      snprintf(out, sizeof out, "maximum-rate source %u unknown", s.bValue);
      return;
    case RFC2544_TP_STEP_UNKNOWN_TYPE:
      snprintf(out, sizeof out, "maximum rate of unknown value type %u", s.bValue);
      return;
    // The OK and zero-step cases print the step itself.
    default:
      snprintf(out, sizeof out, "rate step %llu", static_cast<unsigned long long>(s.qwStep));
      return;
  }
}

uint32_t rfc2544_tp_max_fps_milli(uint64_t rate, uint16_t frame_size_with_tags) {
  if (frame_size_with_tags == 0) return 0;
  // Wire bits per frame, with 20 bytes added to each frame. The 128-bit product keeps rate × 1000
  // from overflowing. For example, 1,000,000,000 bit/s at 64 bytes gives 1,488,095,238 thousandths
  // of frames per second.
  const uint64_t bits = (uint64_t{frame_size_with_tags} + 20) * 8;
  const unsigned __int128 v = (static_cast<unsigned __int128>(rate) * 1000 + bits / 2) / bits;
  // Capped at the largest 32-bit value.
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}
