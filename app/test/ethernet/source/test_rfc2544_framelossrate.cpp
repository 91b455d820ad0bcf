// The RFC 2544 frame-loss-rate sub-test's machine, its trials and its records.
//
// The working record is process-wide: one frame-loss-rate sub-test runs at a time.
#include "test/ethernet/source/test_rfc2544_framelossrate.h"

#include <cstring>

#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_func_ethernet.h"
#include "test/ethernet/source/rfc2544_subtest_common.h"

namespace {

// Timestamp units per second; adding US / 2 before dividing by US rounds a duration to the nearest
// whole second.
constexpr uint64_t US = RFC2544_SUB_US;
// The running mean of the transmit rate is kept multiplied by SCALE, so integer averaging keeps
// three more digits; qwAvgTx is that mean divided back by SCALE.
constexpr uint32_t SCALE = 1000;
// Marks a trial that got no running report, so no average was taken; evaluate_trial then reports
// SHARE_NONE as its share.
constexpr uint64_t AVERAGE_NONE = 0xFFFFFFFFFFFFFFFEull;
constexpr uint16_t SHARE_NONE = 0xFFFE;
constexpr uint8_t TIME_NONE = 0xFE;
// TIME_NONE and HOURS_NONE fill the seconds, minutes and hours fields of a record that has no
// measured time.
constexpr uint16_t HOURS_NONE = 0xFFFE;
// Profile bytes.
constexpr std::size_t RATE_SOURCE_AT = 407, RATE_AT = 408, EXPECTED_SOURCE_AT = 416, EXPECTED_AT = 417,
                      TRIAL_AT = 444, STEP_FORM_AT = 448, STEP_RATE_AT = 449, STEP_SHARE_AT = 454,
                      STOP_BELOW_AT = 456, ERRORS_IGNORED_AT = 457;
// Loss figures in the progress record are only updated from this many elapsed trial seconds on;
// earlier reports still update qwLostBefore.
constexpr uint16_t FIRST_LOSS_SECONDS = 3;

// The working state of one run over all frame sizes; the idle state resets all of it with tF = {}.
struct FLR_TYPE {
  uint64_t qwElapsedUs;
  uint32_t dwElapsedSeconds;
  // qwTestStart is the first trial's start stamp and stays 0 until a trial has started, which is
  // how the end record tells whether anything was measured; qwLatest is the newest report's stamp.
  uint64_t qwTrialStart, qwTestStart, qwTrialEnd, qwLatest;
  // qwRate is the current trial's rate: it starts at qwMax and drops by qwStep after each trial
  // that does not end the frame size.
  uint64_t qwRate, qwPrevious;
  uint16_t wFrameSize;
  // The Tx-Rx difference from the previous running report, used to get the loss between two
  // reports.
  uint64_t qwLostBefore;
  // Reaching 2 ends the frame size: either two loss-free trials in a row, or the stop-below rule
  // in evaluate_trial setting it directly.
  uint8_t bRun;                     // trials in a row without loss
  uint64_t qwAvgTx, qwAvgTx1000;
  // The sample count handed to the averaging helper; it starts at 1 for the first report of each
  // trial.
  uint32_t dwAvgCount;
  // The frame size's maximum rate; 0 means the size is reported as not tested.
  uint64_t qwMax;
  // boAllPassed is cleared by an untested size or a failing final verdict; boFinalVerdict is set
  // only around the last verdicts() call of a frame size, so verdicts on intermediate trials never
  // clear it.
  uint8_t boAllPassed, boFinalVerdict;
  // Computed once per run in the idle state and used for every frame size.
  uint64_t qwStep;
  // The pkt_gen_ctrl configuration block; build_block fills it per frame size, and later trials
  // only rewrite the frame size and rate through set_block_rate.
  uint8_t abBlock[PKT_GEN_BLOCK_SIZE];
  // Record 70.
  struct {
    uint8_t bProgress;
    uint16_t wTxShare, wRxShare;
    uint64_t qwTxRate, qwRxRate;
    // The share of frames lost since the previous report, where 10000 stands for all frames.
    uint16_t wLossShare;
    uint64_t qwTx, qwRx, qwLost, qwErrors;
  } tProgress;
  // Records 71 and 72.
  struct {
    uint8_t bSeconds, bMinutes;
    uint16_t wHours;
    uint64_t qwAvgTx;
    uint16_t wAvgShare;
    uint16_t wLossShare;
    uint64_t qwErrors;
    uint8_t boLossFree;
    // 0 means no expected value, 1 below the expected rate or errors counted, 2 expected rate met,
    // 3 frame size not tested.
    uint8_t bStatus;
    uint64_t qwExpected;
  } tTrial;
};

FLR_TYPE tF;
// Set by rfc2544_sub_register; every helper dereferences it unchecked, so the states must only run
// after registration.
RFC2544_DATA_TYPE *ptMain = nullptr;

#define FLR_LOG(...) rfc2544_sub_log("FLR", __LINE__, __func__, __VA_ARGS__)

RFC2544_DATA_TYPE &main_record() { return *ptMain; }
RFC2544_PROFILE_COPY_TYPE &profile() { return ptMain->tProfile; }
// The profile copy viewed as raw bytes, indexed with the *_AT offsets.
uint8_t *pb() { return reinterpret_cast<uint8_t *>(&ptMain->tProfile); }
// The trial duration from the four profile bytes at TRIAL_AT, the same bytes build_block copies
// into the block.
uint32_t configured_seconds() { return rfc2544_sub_seconds(pb() + TRIAL_AT); }
bool errors_ignored() { return pb()[ERRORS_IGNORED_AT] != 0; }

void go(uint32_t s) { adt_sm_set_state_id(&ptMain->ptSubSm, s); }

uint16_t share_of(uint64_t rate, uint64_t max) { return rfc2544_sub_share_of(rate, max); }
void put_rate(uint8_t *out, uint64_t rate) { rfc2544_sub_put_rate(out, rate); }
void put_seconds(uint8_t *out, uint64_t seconds) { rfc2544_sub_put_seconds(out, seconds); }

// The frame size as sent: the test function adds the VLAN part according to the profile's VLAN
// field.
uint16_t tx_size() {
  return test_func_get_frame_size_with_vlan_size_included(tF.wFrameSize, get_be32(profile().abVlan));
}

void send(TEST_CTX_TYPE &ctx, uint8_t id, const uint8_t (&d)[RFC2544_FLR_RECORD_DATA]) {
  send_msg_mc_test_with_union(ctx, id, d, RFC2544_FLR_RECORD_DATA);
}

// Record 70; the counters-differ byte is set only when the caller asks for it and the Tx and Rx
// counts differ, which only trailing COUNTERS reports ask for.
void rfc2544_flr_send_trial_progress(TEST_CTX_TYPE &ctx, bool counters_differ_flag) {
  const auto &p = tF.tProgress;
  uint8_t d[RFC2544_FLR_RECORD_DATA] = {};
  put_le16(d + 0, tx_size());
  d[2] = p.bProgress;
  put_le16(d + 3, share_of(tF.qwRate, tF.qwMax));
  put_rate(d + 5, tF.qwRate);
  put_le16(d + 10, p.wTxShare);
  put_le16(d + 12, p.wRxShare);
  put_rate(d + 14, p.qwTxRate);
  put_rate(d + 19, p.qwRxRate);
  put_le16(d + 24, p.wLossShare);
  put_seconds(d + 26, tF.dwElapsedSeconds);
  put_le64(d + 30, p.qwTx);
  put_le64(d + 38, p.qwRx);
  put_le64(d + 46, p.qwLost);
  put_le64(d + 54, p.qwErrors);
  d[62] = counters_differ_flag && p.qwTx != p.qwRx ? 1 : 0;
  send(ctx, RFC2544_RECORD_FLR_PROGRESS, d);
}

// Used both for the per-trial record (RFC2544_RECORD_FLR_TRIAL) and for the frame size's final
// record (RFC2544_RECORD_FLR_FRAME).
void rfc2544_flr_send_frame_result(TEST_CTX_TYPE &ctx, uint8_t id) {
  const auto &t = tF.tTrial;
  uint8_t d[RFC2544_FLR_RECORD_DATA] = {};
  d[0] = t.bSeconds;
  d[1] = t.bMinutes;
  put_le16(d + 2, t.wHours);
  put_le16(d + 4, tF.wFrameSize);
  put_le16(d + 6, tx_size());
  put_le16(d + 8, share_of(tF.qwRate, tF.qwMax));
  put_rate(d + 10, tF.qwRate);
  put_le16(d + 15, t.wAvgShare);
  put_rate(d + 17, t.qwAvgTx);
  put_le16(d + 22, t.wLossShare);
  put_le64(d + 24, t.qwErrors);
  d[32] = t.boLossFree;
  d[33] = t.bStatus;
  put_rate(d + 34, t.qwExpected);
  send(ctx, id, d);
}

// Result 2 means passed and 1 failed; without a measurement the time fields carry the NONE markers
// instead of a duration.
void send_end(TEST_CTX_TYPE &ctx, bool measured, uint64_t seconds, uint8_t result) {
  uint8_t d[RFC2544_FLR_RECORD_DATA] = {};
  if (measured) {
    put_seconds(d, seconds);
  } else {
    d[0] = d[1] = TIME_NONE;
    put_le16(d + 2, HOURS_NONE);
  }
  d[4] = result;
  send(ctx, RFC2544_RECORD_FLR_END, d);
}

const RFC2544_FRAME_RECORD_TYPE *frame_record_of(uint16_t size) { return rfc2544_sub_frame_record_of(profile(), size); }

// With the rate source byte 1 the maximum comes from the frame size's own record, and a size
// without a record gets 0 and so goes untested; any other source uses the profile's common rate.
uint64_t max_rate(TEST_CTX_TYPE &ctx, uint16_t size) {
  if (pb()[RATE_SOURCE_AT] == 1) {
    const RFC2544_FRAME_RECORD_TYPE *r = frame_record_of(size);
    return r != nullptr ? convert_prefix_style_bitrate_to_qword(r->tFlrMaxRate) : 0;
  }
  return rfc2544_sub_max_datarate(ctx, main_record(), RATE_AT);
}

// The expected value of the current frame size; false when there is none (source other than 0 and 1).
bool expected_value(uint64_t *e) {
  const uint8_t source = pb()[EXPECTED_SOURCE_AT];
  PREFIX_STYLE_TYPE r{};
  if (source == 0) {
    memcpy(&r, pb() + EXPECTED_AT, sizeof r);
  } else if (source == 1) {
    // A frame size without its own record counts as having an expected value of 0, which
    // evaluate_expected_rate treats like no expected value.
    const RFC2544_FRAME_RECORD_TYPE *f = frame_record_of(tF.wFrameSize);
    if (f == nullptr) {
      *e = 0;
      return true;
    }
    r = f->tFlrExpected;
  } else {
    return false;
  }
  *e = convert_prefix_style_bitrate_to_qword(r);
  return true;
}

// For example, with an expected rate of 500 a rate of 400 gives status 1 and 600 gives 2, but
// counted errors force 1 unless the profile ignores them; qwExpected stays unset when there is no
// expected value.
void rfc2544_flr_evaluate_expected_rate(uint64_t rate) {
  auto &t = tF.tTrial;
  uint64_t e = 0;
  if (!expected_value(&e) || e == 0) {
    t.bStatus = 0;
    return;
  }
  t.bStatus = rate < e ? 1 : 2;
  if (t.qwErrors != 0 && !errors_ignored()) t.bStatus = 1;
  if (t.bStatus == 1 && tF.boFinalVerdict) tF.boAllPassed = 0;
  t.qwExpected = e;
}

// The verdict for each slot of the current frame size (its result rate while the run lasts).
void verdicts() {
  for (TEST_FRAME_SLOT_TYPE &s : main_record().a1tSlot) {
    if (s.wFrameSize.get() != tF.wFrameSize) continue;
    rfc2544_flr_evaluate_expected_rate(tF.bRun != 0 ? rfc2544_result(s).qwRate.get() : 0);
  }
}

// A trial record starts as loss-free and without a time until evaluate_trial fills it.
void clear_records() {
  tF.tProgress = {};
  tF.tTrial = {};
  tF.tTrial.bSeconds = tF.tTrial.bMinutes = TIME_NONE;
  tF.tTrial.wHours = HOURS_NONE;
  tF.tTrial.boLossFree = 1;
  tF.dwElapsedSeconds = 0;
}

void set_block_rate() {
  // The frame size goes into the block at byte 78, big-endian, before the rate is set.
  put_be16(tF.abBlock + 78, tF.wFrameSize);
  rfc2544_sub_block_rate(tF.abBlock, tF.qwRate);
}

void build_block(TEST_CTX_TYPE &ctx) {
  rfc2544_sub_block_base(ctx, tF.abBlock, main_record(), tF.wFrameSize);
  rfc2544_sub_block_duration(tF.abBlock);
  memcpy(tF.abBlock + 176, pb() + TRIAL_AT, 4);
  set_block_rate();
}

void new_trial_values() {
  tF.qwAvgTx = AVERAGE_NONE;
  tF.qwAvgTx1000 = 0;
  tF.dwAvgCount = 1;
  tF.qwLostBefore = 0;
  tF.qwTrialStart = tF.qwTrialEnd = 0;
}

void send_trial(TEST_CTX_TYPE &ctx) {
  rfc2544_sub_send_trial(ctx, tF.abBlock, &ptMain->ptSubSm, RFC2544_FLR_STATE_STARTING);
}

// Status 3 is sent together with the expected value, if there is one, so the record still shows
// the target.
void report_not_tested(TEST_CTX_TYPE &ctx, uint16_t size) {
  tF.wFrameSize = size;
  clear_records();
  tF.tTrial.bStatus = 3;
  uint64_t e = 0;
  tF.tTrial.qwExpected = expected_value(&e) ? e : 0;
  rfc2544_flr_send_frame_result(ctx, RFC2544_RECORD_FLR_FRAME);
}

// The frame sizes from the next not done: the first with a maximum rate gets its first trial; one
// without is reported not tested (nothing would be sent at rate 0). None left: the end record.
void next_frame_size(TEST_CTX_TYPE &ctx) {
  // Each size without a maximum rate is marked done, so the loop moves on to the next size instead
  // of returning to it.
  while (test_func_rfc2544_framesize_remaining(main_record().a1tSlot, TEST_FRAME_SLOTS)) {
    const uint16_t size = test_func_rfc2544_get_next_framesize(main_record().a1tSlot, TEST_FRAME_SLOTS);
    tF.wFrameSize = size;
    tF.bRun = 0;
    tF.qwMax = max_rate(ctx, size);
    tF.qwRate = tF.qwMax;
    tF.qwPrevious = 0;
    new_trial_values();
    clear_records();
    if (tF.qwMax != 0) {
      build_block(ctx);
      send_trial(ctx);
      return;
    }
    FLR_LOG("frame size %u has no maximum rate, not tested", size);
    tF.boAllPassed = 0;
    report_not_tested(ctx, size);
    test_func_rfc2544_set_framesize_done(main_record().a1tSlot, size);
  }
  // The run time is rounded to whole seconds, e.g. 90.6 s gives 91; the result is passed only if a
  // trial was measured and nothing cleared boAllPassed.
  const bool measured = tF.qwTestStart != 0;
  send_end(ctx, measured, measured ? (tF.qwLatest - tF.qwTestStart + US / 2) / US : 0,
           tF.boAllPassed && measured ? 2 : 1);
  go(RFC2544_FLR_STATE_IDLE);
}

void elapsed_from(uint64_t stamp) {
  tF.dwElapsedSeconds = rfc2544_sub_elapsed(stamp, tF.qwTrialStart, &tF.qwElapsedUs);
}

// The Tx share is taken against qwMax, the Rx share against the receive bandwidth derived from the
// block; both pairs pass through the validation helper with limit 10000, which may adjust them
// before they are stored.
void rfc2544_flr_calc_rate_shares(uint64_t tx, uint64_t rx) {
  auto &p = tF.tProgress;
  PREFIX_STYLE_TYPE t{}, r{};
  convert_qword_to_prefix_style_bitrate(tx, &t);
  convert_qword_to_prefix_style_bitrate(rx, &r);
  PKT_GEN_CTRL_CONFIG_TYPE block;
  memcpy(&block, tF.abBlock, sizeof block);
  const uint64_t rx_max = test_func_rfc2544_calc_rx_bandwidth(block, tF.qwMax);
  uint16_t ts = share_of(tx, tF.qwMax), rs = share_of(rx, rx_max);
  test_func_rfc2544_validate_datarate(&t, &ts, tF.qwMax, 10000);
  test_func_rfc2544_validate_datarate(&r, &rs, rx_max, 10000);
  p.qwTxRate = convert_prefix_style_bitrate_to_qword(t);
  p.qwRxRate = convert_prefix_style_bitrate_to_qword(r);
  p.wTxShare = ts;
  p.wRxShare = rs;
}

void rfc2544_flr_evaluate_pgc_results(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r) {
  auto &p = tF.tProgress;
  elapsed_from(r.qwTimeStamp);
  p.bProgress = rfc2544_sub_progress(tF.dwElapsedSeconds, configured_seconds());
  rfc2544_flr_calc_rate_shares(convert_prefix_style_bitrate_to_qword(r.atRate[PKT_GEN_RATE_TX_LINE]),
                               convert_prefix_style_bitrate_to_qword(r.atRate[PKT_GEN_RATE_RX_LINE]));
  // A failed average is only logged; the count and the reported average still move on.
  if (!calculate_new_avg_by_old_avg_and_current_value(&tF.qwAvgTx1000, p.qwTxRate * SCALE, tF.dwAvgCount)) {
    FLR_LOG("calculate measured rate average FAILED");
  }
  ++tF.dwAvgCount;
  tF.qwAvgTx = tF.qwAvgTx1000 / SCALE;
  const uint64_t T = r.dwTxFrames, R = r.dwRxFrames;
  p.qwTx = T;
  p.qwRx = R;
  // Loss is the absolute Tx-Rx difference at this report.
  const uint64_t L = T > R ? T - R : R - T;
  if (tF.dwElapsedSeconds >= FIRST_LOSS_SECONDS) {
    // d is the loss since the previous report, so the share is per interval: with T = 1000 and d =
    // 5, ((995 * 10000 + 500) / 1000) = 9950, giving 50.
    const uint64_t d = L > tF.qwLostBefore ? L - tF.qwLostBefore : tF.qwLostBefore - L;
    p.qwLost = L;
    p.wLossShare = T != 0 && d <= T ? static_cast<uint16_t>(10000 - ((T - d) * 10000 + T / 2) / T) : 0;
  }
  tF.qwLostBefore = L;
  p.qwErrors = r.dwErrors;
  rfc2544_flr_send_trial_progress(ctx, false);
}

// After the trial only the result event updates the Tx count; trailing reports only update Rx, and
// the Tx rate is reported as 0.
void rfc2544_flr_update_counters(const PKT_GEN_REPORT_TYPE &r, uint16_t event) {
  auto &p = tF.tProgress;
  tF.qwLatest = r.qwTimeStamp;
  elapsed_from(r.qwTimeStamp);
  p.bProgress = 100;
  if (event == EVENT_CE_TEST_PKT_GEN_RESULT) p.qwTx = r.dwTxFrames;
  p.qwRx = r.dwRxFrames;
  p.qwLost = 0;
  p.wLossShare = 0;
  rfc2544_flr_calc_rate_shares(0, convert_prefix_style_bitrate_to_qword(r.atRate[PKT_GEN_RATE_RX_LINE]));
  p.qwTxRate = 0;
}

void evaluate_trial(TEST_CTX_TYPE &ctx) {
  auto &t = tF.tTrial;
  const auto &p = tF.tProgress;
  uint64_t e = 0;
  const bool has_expected = expected_value(&e);
  const uint64_t end = tF.qwLatest + US / 2;
  const uint64_t seconds = end > tF.qwTrialStart ? (end - tF.qwTrialStart) / US : 0;
  t.bSeconds = static_cast<uint8_t>(seconds % 60);
  t.bMinutes = static_cast<uint8_t>(seconds % 3600 / 60);
  // Hours are capped at 0xFFFF to fit the 16-bit field.
  t.wHours = static_cast<uint16_t>(seconds / 3600 > 0xFFFF ? 0xFFFF : seconds / 3600);
  if (tF.qwAvgTx == AVERAGE_NONE) {
    t.qwAvgTx = AVERAGE_NONE;
    t.wAvgShare = SHARE_NONE;
  } else {
    t.qwAvgTx = tF.qwAvgTx;
    t.wAvgShare = share_of(tF.qwAvgTx, tF.qwMax);
  }
  t.qwErrors = p.qwErrors;
  const bool loss = p.qwTx != p.qwRx || (p.qwErrors != 0 && !errors_ignored());
  if (loss) {
    t.boLossFree = 0;
    tF.bRun = 0;
    // With the stop-below rule, once the current rate is at or below the expected rate a loss ends
    // the frame size, since further steps would only lower the rate.
    if (pb()[STOP_BELOW_AT] == 1 && has_expected && e >= tF.qwRate) tF.bRun = 2;
  } else {
    t.boLossFree = 1;
    // Only the first loss-free trial after a loss stores its rate in the slots not yet done; a
    // second loss-free trial in a row keeps that rate.
    if (tF.bRun == 0) {
      for (TEST_FRAME_SLOT_TYPE &s : main_record().a1tSlot) {
        if (s.wFrameSize.get() != tF.wFrameSize || s.boDone) continue;
        RFC2544_FRAME_RESULT_TYPE &res = rfc2544_result(s);
        res.qwRate = tF.qwRate;
        res.wShare = share_of(tF.qwRate, tF.qwMax);
      }
    }
    ++tF.bRun;
  }
  t.wLossShare = rfc2544_flr_loss_share(p.qwTx, p.qwRx);
  verdicts();
  const uint64_t S = tF.qwStep;
  // Stepping continues while a step smaller than the rate is left and bRun is below 2; e.g. from
  // 1000 in steps of 100 the lowest trial is at 100, since a step of 100 is not smaller than 100.
  if (tF.qwRate != 0 && S != 0 && S < tF.qwRate && tF.bRun < 2) {
    rfc2544_flr_send_frame_result(ctx, RFC2544_RECORD_FLR_TRIAL);
    clear_records();
    tF.qwPrevious = tF.qwRate;
    tF.qwRate -= S;
    new_trial_values();
    set_block_rate();
    send_trial(ctx);
    return;
  }
  // The size is marked done before the final verdicts, and boFinalVerdict is set only around them,
  // so only these verdicts can clear boAllPassed.
  test_func_rfc2544_set_framesize_done(main_record().a1tSlot, tF.wFrameSize);
  tF.boFinalVerdict = 1;
  verdicts();
  tF.boFinalVerdict = 0;
  rfc2544_flr_send_frame_result(ctx, RFC2544_RECORD_FLR_FRAME);
  next_frame_size(ctx);
}

void unhandled(TEST_CTX_TYPE &ctx, const char *function, const char *what) {
  if (msg_type(rfc2544_sub_msg(ctx)) == MSG_CC_COMMON) {
    rfc2544_sub_log("FLR", __LINE__, function, "unhandled CC_COMMON_EVENT, ignoring");
  } else if (msg_type(rfc2544_sub_msg(ctx)) == MSG_CE_TEST_COMMON) {
    rfc2544_sub_log("FLR", __LINE__, function, "unhandled CE_TEST_EVENT, ignoring");
  } else {
    rfc2544_sub_log("FLR", __LINE__, function, "%s", what);
  }
}

// ---- the states ----

void rfc2544_flr_state_idle(TEST_CTX_TYPE &ctx) {
  tF = {};
  RFC2544_DATA_TYPE &d = main_record();
  const TEST_FRAME_SELECTION_TYPE sel = rfc2544_frame_selection(profile());
  // Sets up the slots from the profile's frame selection and returns the first frame size, whose
  // maximum rate sets the step.
  const uint16_t first = test_func_rfc2544_init_frame_result_structure(d.a1tSlot, &sel, TEST_FRAME_SLOTS);
  tF.boAllPassed = 1;
  // When the sub-test is not to run, every size is reported not tested and the end record says
  // failed, without a time.
  if (!d.boSubTestRun) {
    uint16_t sizes[TEST_FRAME_SLOTS];
    const uint8_t n = rfc2544_sub_sizes_not_tested(d, sizes);
    for (uint8_t i = 0; i < n; ++i) report_not_tested(ctx, sizes[i]);
    tF.boAllPassed = 0;
    send_end(ctx, false, 0, 1);
    return;
  }
  // The step, the same for all frame sizes, from the first frame size's maximum rate; written back.
  tF.qwStep = rfc2544_sub_step(pb()[STEP_FORM_AT], pb() + STEP_RATE_AT, pb() + STEP_SHARE_AT, max_rate(ctx, first));
  next_frame_size(ctx);
}

void trial_started(TEST_CTX_TYPE &, const PKT_GEN_REPORT_TYPE &r) {
  tF.qwTrialStart = r.qwTimeStamp;
  // Only the first trial of the run sets the test start, so the end record covers every trial.
  if (tF.qwTestStart == 0) tF.qwTestStart = r.qwTimeStamp;
  tF.qwLatest = r.qwTimeStamp;
}

void trial_status(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r) {
  tF.qwLatest = r.qwTimeStamp;
  rfc2544_flr_evaluate_pgc_results(ctx, r);
}

void trial_result(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r) {
  tF.qwLatest = r.qwTimeStamp;
  tF.qwTrialEnd = r.qwTimeStamp;
  rfc2544_flr_update_counters(r, EVENT_CE_TEST_PKT_GEN_RESULT);
  rfc2544_flr_send_trial_progress(ctx, false);
  // Cleared after sending, so the progress records from the trailing reports show no transmit
  // rate.
  tF.tProgress.qwTxRate = 0;
  tF.tProgress.wTxShare = 0;
}

void trial_trailing(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r, uint16_t ev) {
  rfc2544_flr_update_counters(r, ev);
  rfc2544_flr_send_trial_progress(ctx, ev == EVENT_CE_TEST_PKT_GEN_COUNTERS);
}

void trial_unhandled(TEST_CTX_TYPE &ctx, const char *function, uint32_t state) {
  unhandled(ctx, function,
            state == RFC2544_FLR_STATE_STARTING ? "unhandled message type, ignoring" : "unhandled message, ignoring");
}

// The start report gives the trial's start time only; the trial is measured by its running reports.
const RFC2544_SUB_TRIAL_TYPE tTrial = {"FLR",          trial_started,  trial_status,    trial_result,
                                       trial_trailing, evaluate_trial, trial_unhandled, nullptr,
                                       nullptr};

// The shared sub-test state handlers work with the common state ids, so this machine's ids must
// equal them.
static_assert(RFC2544_FLR_STATE_STARTING == RFC2544_SUB_STATE_STARTING &&
              RFC2544_FLR_STATE_RUNNING == RFC2544_SUB_STATE_RUNNING &&
              RFC2544_FLR_STATE_TRAILING == RFC2544_SUB_STATE_TRAILING);
void rfc2544_flr_state_starting(TEST_CTX_TYPE &ctx) {
  rfc2544_sub_state_starting(ctx, tTrial, &ptMain->ptSubSm, __func__);
}
void rfc2544_flr_state_running(TEST_CTX_TYPE &ctx) {
  rfc2544_sub_state_running(ctx, tTrial, &ptMain->ptSubSm, __func__);
}
void rfc2544_flr_state_trailing(TEST_CTX_TYPE &ctx) {
  rfc2544_sub_state_trailing(ctx, tTrial, &ptMain->ptSubSm, __func__);
}

// The entries are listed in the order of their state ids.
const ADT_SM_STATE_DEF_TYPE a1tFlrStates[RFC2544_FLR_NOF_STATES] = {
    {RFC2544_FLR_STATE_IDLE, "RFC2544_FLR_STATE_IDLE", nullptr, LINE_STATE_THUNK<rfc2544_flr_state_idle>::run},
    {RFC2544_FLR_STATE_STARTING, "RFC2544_FLR_STATE_STARTING", nullptr,
     LINE_STATE_THUNK<rfc2544_flr_state_starting>::run},
    {RFC2544_FLR_STATE_RUNNING, "RFC2544_FLR_STATE_RUNNING", nullptr, LINE_STATE_THUNK<rfc2544_flr_state_running>::run},
    {RFC2544_FLR_STATE_TRAILING, "RFC2544_FLR_STATE_TRAILING", nullptr,
     LINE_STATE_THUNK<rfc2544_flr_state_trailing>::run},
};

}  // namespace

// Only one frame-loss-rate sub-test can be registered at a time; a second registration is refused
// with this message.
void reg_rfc2544_framelossrate_state_machine(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE *data) {
  rfc2544_sub_register(ctx, &ptMain, data, a1tFlrStates, RFC2544_FLR_NOF_STATES, "FLR", __func__,
                       "a frame-loss-rate sub-test runs already, this one is not registered");
}

// Loss as a share of 10000, rounded: Tx 1000 and Rx 995 give (5 * 10000 + 500) / 1000 = 50; Rx
// above Tx, or no Tx, gives 0.
uint16_t rfc2544_flr_loss_share(uint64_t transmitted, uint64_t received) {
  if (transmitted == 0 || received > transmitted) return 0;
  const uint64_t share = ((transmitted - received) * 10000 + transmitted / 2) / transmitted;
  // A loss too small to round above 0 is reported as 1, so any loss shows; e.g. Tx 100000 and Rx
  // 99999 give (10000 + 50000) / 100000 = 0, reported as 1.
  return share == 0 && transmitted != received ? 1 : static_cast<uint16_t>(share);
}
