// The RFC 2544 latency sub-test's machine, its trials and its records.
//
// A frame size's latency is its largest trial value (RFC 2544 section 26.2 would average them; the
// menu and its users read the largest). The working record is process-wide: one latency sub-test
// runs at a time.
#include "test/ethernet/source/test_rfc2544_latency.h"

#include <cstring>

#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_func_ethernet.h"
#include "test/ethernet/source/rfc2544_subtest_common.h"

namespace {

// Time stamps are in units of US per second: span_seconds divides stamp differences by it and
// rounds half up.
constexpr uint64_t US = RFC2544_SUB_US;
// Averages are kept in thousandths to keep precision across repeated averaging. For example, a
// rate of 1,000,000 enters qwTxAvg1000 as 1,000,000,000 and comes back as (avg + 500) / 1000.
constexpr uint32_t SCALE = 1000;
// Byte offsets into the profile copy. At EXPECTED_SOURCE_AT, 0 selects the fixed big-endian 32-bit
// expected latency at EXPECTED_AT. SHARE_AT holds a big-endian 16-bit share out of 10000 that is
// applied to throughput results. At TRIAL_AT, the first four bytes are the trial duration, byte 4
// is the trial count and byte 5 is the errors-ignored flag.
constexpr std::size_t RATE_AT = 392, EXPECTED_SOURCE_AT = 400, EXPECTED_AT = 401, SHARE_AT = 405, TRIAL_AT = 438;

// The sub-test's working values. Idle clears all of them, reset_size clears the per-frame-size
// values and reset_trial clears the per-trial values, so each level starts clean.
struct L_TYPE {
  uint64_t qwElapsedUs;
  uint32_t dwElapsedSeconds;
  // qwTrialEnd is nonzero once the trial's result came, which pins progress at 100.
  // qwLatestTrailing, the stamp of the last trailing report, ends both the frame-size span and the
  // sub-test span.
  uint64_t qwTrialStart, qwSizeStart, qwTestStart, qwTrialEnd, qwLatestTrailing;
  uint16_t wFrameSize;
  // qwRate is the rate every trial of the frame size is sent at; qwMax is the rate that shares are
  // taken against.
  uint64_t qwRate, qwMax;
  uint8_t bTrial;
  // Each flag makes its start stamp the first one seen: the test start is taken once per run, the
  // size start once per frame size.
  uint8_t boTestStartTaken, boSizeStartTaken;
  // dwRxAtLatency is the received count when the last latency value was taken. A report only gives
  // a new value when the count grew past it.
  uint32_t dwRx, dwRxAtLatency;
  // Each average runs with a count that starts at 1 for the first value, as
  // calculate_new_avg_by_old_avg_and_current_value is given it.
  uint64_t qwLatAvg1000;
  uint32_t dwLatCount;
  uint64_t qwTxAvg1000;
  uint32_t dwTxCount;
  uint64_t qwTrialsAvg1000;
  uint32_t dwTrialsCount;
  uint8_t boAllPassed;
  // The largest trial latency of the frame size; it becomes the frame size's result.
  uint32_t dwLargest;
  uint8_t abBlock[PKT_GEN_BLOCK_SIZE];
  RFC2544_SUB_START_TYPE tStart;  // the report that started the trial
  // Record 66.
  uint8_t bProgress;
  uint64_t qwTxRate;
  uint16_t wTxShare;
  uint64_t qwErrors;
  uint32_t dwTxFrames;
  // Record 67.
  uint32_t dwTrialLatency;
  uint64_t qwTrialErrors;
  // Record 68.
  uint64_t qwSizeErrors;
  uint32_t dwSizeLatency;
  uint8_t bStatus;
  uint32_t dwExpected;
  uint64_t qwAvgTx;
};

L_TYPE tL;
// Set by rfc2544_sub_register. Every accessor below dereferences it, so none may run before
// registration.
RFC2544_DATA_TYPE *ptMain = nullptr;

#define L_LOG(...) rfc2544_sub_log("L", __LINE__, __func__, __VA_ARGS__)

RFC2544_DATA_TYPE &main_record() { return *ptMain; }
RFC2544_PROFILE_COPY_TYPE &profile() { return ptMain->tProfile; }
uint8_t *profile_bytes() { return reinterpret_cast<uint8_t *>(&ptMain->tProfile); }
// The trial settings; their first four bytes are also the duration copied into the
// packet-generator block.
const uint8_t *trial_settings() { return profile_bytes() + TRIAL_AT; }
uint32_t configured_seconds() { return rfc2544_sub_seconds(trial_settings()); }
uint8_t trials() { return trial_settings()[4]; }
bool errors_ignored() { return trial_settings()[5] == 1; }

void go(uint32_t s) { adt_sm_set_state_id(&ptMain->ptSubSm, s); }

uint16_t share_of(uint64_t rate, uint64_t max) { return rfc2544_sub_share_of(rate, max); }
void put_rate(uint8_t *out, uint64_t rate) { rfc2544_sub_put_rate(out, rate); }
void put_seconds(uint8_t *out, uint64_t seconds) { rfc2544_sub_put_seconds(out, seconds); }

// Rounds to the nearest second and gives 0 when to is not after from. For example, a span of 2.5 ×
// US gives (2.5 US + 0.5 US) / US = 3.
uint64_t span_seconds(uint64_t from, uint64_t to) { return to > from ? (to - from + US / 2) / US : 0; }

// The sent frame size including the VLAN tags that the profile's abVlan word selects.
uint16_t tx_size() {
  return test_func_get_frame_size_with_vlan_size_included(tL.wFrameSize, get_be32(profile().abVlan));
}

// Every record has the same fixed length; the unused bytes stay zero from the caller's
// initialiser.
void send(TEST_CTX_TYPE &ctx, uint8_t id, const uint8_t (&d)[RFC2544_L_RECORD_DATA]) {
  send_msg_mc_test_with_union(ctx, id, d, RFC2544_L_RECORD_DATA);
}

// Record 66 layout: byte 0 trial, 1 sent size, 3 progress, 4 elapsed seconds, 8 sent share, 10
// sent rate, 15 errors, 23 loss flag.
void rfc2544_l_send_trial_progress(TEST_CTX_TYPE &ctx, bool final, const PKT_GEN_REPORT_TYPE *r) {
  uint8_t d[RFC2544_L_RECORD_DATA] = {};
  d[0] = tL.bTrial;
  put_le16(d + 1, tx_size());
  d[3] = tL.bProgress;
  put_seconds(d + 4, tL.dwElapsedSeconds);
  put_le16(d + 8, tL.wTxShare);
  put_rate(d + 10, tL.qwTxRate);
  put_le64(d + 15, tL.qwErrors);
  // The loss flag is set only on the final trailing report: 1 when fewer frames came back than
  // were sent.
  if (final && r != nullptr) d[23] = r->dwRxFrames < r->dwTxFrames ? 1 : 0;
  send(ctx, RFC2544_RECORD_L_PROGRESS, d);
}

void send_trial_result(TEST_CTX_TYPE &ctx) {
  uint8_t d[RFC2544_L_RECORD_DATA] = {};
  d[0] = tL.bTrial;
  put_le32(d + 1, tL.dwTrialLatency);
  // The record field is 32 bits, so the error count is cut to its low 32 bits.
  put_le32(d + 9, static_cast<uint32_t>(tL.qwTrialErrors));
  send(ctx, RFC2544_RECORD_L_TRIAL, d);
}

void rfc2544_l_send_frame_result(TEST_CTX_TYPE &ctx) {
  uint8_t d[RFC2544_L_RECORD_DATA] = {};
  // The frame size's time runs from the first trial's start stamp to the last trailing stamp of
  // its last trial.
  put_seconds(d + 0, span_seconds(tL.qwSizeStart, tL.qwLatestTrailing));
  put_le16(d + 4, tL.wFrameSize);
  put_le16(d + 6, tx_size());
  put_le16(d + 8, share_of(tL.qwRate, tL.qwMax));
  put_rate(d + 10, tL.qwRate);
  // The average sent rate and its share, beside the configured rate and its share.
  put_le16(d + 15, share_of(tL.qwAvgTx, tL.qwMax));
  put_rate(d + 17, tL.qwAvgTx);
  put_le32(d + 22, tL.dwSizeLatency);
  put_le64(d + 26, tL.qwSizeErrors);
  // bStatus as set here: 0 no expected value, 1 failed, 2 passed, 3 not tested.
  d[34] = tL.bStatus;
  put_le32(d + 35, tL.dwExpected);
  send(ctx, RFC2544_RECORD_L_FRAME, d);
}

void send_end(TEST_CTX_TYPE &ctx, uint64_t seconds, uint8_t result) {
  uint8_t d[RFC2544_L_RECORD_DATA] = {};
  put_seconds(d, seconds);
  d[4] = result;
  send(ctx, RFC2544_RECORD_L_END, d);
}

const RFC2544_FRAME_RECORD_TYPE *frame_record_of(uint16_t size) { return rfc2544_sub_frame_record_of(profile(), size); }
uint64_t max_datarate(TEST_CTX_TYPE &ctx) { return rfc2544_sub_max_datarate(ctx, main_record(), RATE_AT); }

// Source 0 uses the maximum rate for both values. Source 1 uses the frame record's latency rate
// for both, or 0 when the size has no record. Source 2 uses a share of the throughput result. A
// zero rate makes next_frame_size report the size not tested.
void rfc2544_l_get_rate_by_framesize_and_value_from(TEST_CTX_TYPE &ctx, uint64_t *max, uint64_t *rate, uint16_t size,
                                                    uint8_t source) {
  switch (source) {
    case 0:
      *max = *rate = max_datarate(ctx);
      return;
    case 1: {
      const RFC2544_FRAME_RECORD_TYPE *r = frame_record_of(size);
      *max = *rate = r != nullptr ? convert_prefix_style_bitrate_to_qword(r->tLatRate) : 0;
      return;
    }
    case 2: {
      *max = max_datarate(ctx);
      *rate = 0;
      // Only the first slot of this size that is not done is used; with none, the rate stays 0.
      for (TEST_FRAME_SLOT_TYPE &s : main_record().a1tSlot) {
        if (s.wFrameSize.get() != size || s.boDone) continue;
        RFC2544_FRAME_RESULT_TYPE &r = rfc2544_result(s);
        // Scales the throughput rate by the share out of 10000, rounded. For example, 800,000,000
        // × 5000 gives 400,000,000. The slot's own result is overwritten with the scaled rate and
        // its share.
        const uint64_t v = (r.qwRate.get() * get_be16(profile_bytes() + SHARE_AT) + 5000) / 10000;
        r.qwRate = v;
        r.wShare = share_of(v, *max);
        PREFIX_STYLE_TYPE stored{};
        convert_qword_to_prefix_style_bitrate(v, &stored);
        *rate = convert_prefix_style_bitrate_to_qword(stored);
        return;
      }
      return;
    }
    default:
      // An unknown source leaves *max and *rate as they were.
      L_LOG("%s %d: unknown configuration type %d", __func__, __LINE__, source);
  }
}

uint32_t expected_latency() {
  // Source byte 0 takes the fixed expected value. Otherwise the frame record's value is used, or 0
  // when the size has no record. RFC2544_L_NO_EXPECTED means that no expectation applies.
  if (profile_bytes()[EXPECTED_SOURCE_AT] == 0) return get_be32(profile_bytes() + EXPECTED_AT);
  const RFC2544_FRAME_RECORD_TYPE *r = frame_record_of(tL.wFrameSize);
  return r != nullptr ? r->dwLatExpected.get() : 0;
}

void build_block(TEST_CTX_TYPE &ctx) {
  rfc2544_sub_block_base(ctx, tL.abBlock, main_record(), tL.wFrameSize);
  rfc2544_sub_block_duration(tL.abBlock);
  rfc2544_sub_block_rate(tL.abBlock, tL.qwRate);
  // The trial duration bytes of the settings go into the block as they stand.
  memcpy(tL.abBlock + 176, trial_settings(), 4);
}

void send_trial(TEST_CTX_TYPE &ctx) {
  // Sending the block moves the machine to STARTING, where the first report of the trial is
  // awaited.
  rfc2544_sub_send_trial(ctx, tL.abBlock, &ptMain->ptSubSm, RFC2544_L_STATE_STARTING);
}

// The values of a new trial (number given) of the current frame size.
void reset_trial(uint8_t number) {
  tL.bTrial = number;
  tL.qwTxAvg1000 = 0;
  // The counts restart at 1; the latency stays RFC2544_L_NO_LATENCY until a report shows new
  // received frames.
  tL.dwTxCount = 1;
  tL.qwTrialErrors = 0;
  tL.qwTrialStart = tL.qwTrialEnd = 0;
  tL.dwRx = tL.dwRxAtLatency = 0;
  tL.qwErrors = 0;
  tL.bProgress = 0;
  tL.qwTxRate = 0;
  tL.wTxShare = 0;
  tL.dwElapsedSeconds = 0;
  tL.dwTrialLatency = RFC2544_L_NO_LATENCY;
}

// The values of a new frame size.
void reset_size() {
  // A new frame size starts with trial 1.
  reset_trial(1);
  tL.qwLatestTrailing = 0;
  tL.qwSizeStart = 0;
  tL.boSizeStartTaken = 0;
  tL.qwLatAvg1000 = 0;
  tL.dwLatCount = 1;
  tL.qwTrialsAvg1000 = 0;
  tL.dwTrialsCount = 1;
  tL.dwLargest = 0;
  tL.qwSizeErrors = 0;
  tL.dwSizeLatency = RFC2544_L_NO_LATENCY;
  tL.bStatus = 0;
  tL.dwExpected = 0;
  tL.qwAvgTx = 0;
}

void report_not_tested(TEST_CTX_TYPE &ctx, uint16_t size) {
  tL.wFrameSize = size;
  reset_size();
  // The size keeps RFC2544_L_NO_LATENCY from reset_size. A missing expected value is sent as 0.
  tL.bStatus = 3;
  const uint32_t e = expected_latency();
  tL.dwExpected = e == RFC2544_L_NO_EXPECTED ? 0 : e;
  rfc2544_l_send_frame_result(ctx);
}

void nothing_measured(TEST_CTX_TYPE &ctx) {
  tL.boAllPassed = 0;
  // The end record carries 0 seconds and result 1 (failed) because nothing was measured; the
  // machine returns to idle.
  send_end(ctx, 0, 1);
  go(RFC2544_L_STATE_IDLE);
}

void end_of_subtest(TEST_CTX_TYPE &ctx) {
  // Result 2 only when every frame size passed, otherwise 1.
  send_end(ctx, span_seconds(tL.qwTestStart, tL.qwLatestTrailing), tL.boAllPassed ? 2 : 1);
  go(RFC2544_L_STATE_IDLE);
}

// The frame sizes from the next not done: the first with a rate gets its first trial; those
// without are reported not tested. None left: the end.
void next_frame_size(TEST_CTX_TYPE &ctx) {
  while (test_func_rfc2544_framesize_remaining(main_record().a1tSlot, TEST_FRAME_SLOTS)) {
    const uint16_t size = test_func_rfc2544_get_next_framesize(main_record().a1tSlot, TEST_FRAME_SLOTS);
    tL.wFrameSize = size;
    reset_size();
    // The rate source is the profile's latency rate source.
    rfc2544_l_get_rate_by_framesize_and_value_from(ctx, &tL.qwMax, &tL.qwRate, size, profile().bLatencyRateSource);
    if (tL.qwRate != 0) {
      build_block(ctx);
      send_trial(ctx);
      return;
    }
    L_LOG("frame size %u has no rate, not tested", size);
    tL.boAllPassed = 0;
    report_not_tested(ctx, size);
    // Marking the size done makes the next loop pass pick the following size.
    test_func_rfc2544_set_framesize_done(main_record().a1tSlot, size);
  }
  end_of_subtest(ctx);
}

void rfc2544_l_evaluate_pgc_results(const PKT_GEN_REPORT_TYPE &r, bool running) {
  // Progress is the elapsed share of the configured seconds, capped at 100. For example, 7 of 20 s
  // gives 35. It is pinned at 100 after the trial's end or when no duration is set.
  tL.dwElapsedSeconds = rfc2544_sub_elapsed(r.qwTimeStamp, tL.qwTrialStart, &tL.qwElapsedUs);
  const uint32_t duration = configured_seconds();
  if (tL.qwTrialEnd != 0 || duration == 0) {
    tL.bProgress = 100;
  } else {
    const uint64_t p = 100ull * tL.dwElapsedSeconds / duration;
    tL.bProgress = p > 100 ? 100 : static_cast<uint8_t>(p);
  }
  tL.dwRx = r.dwRxFrames;
  rfc2544_sub_tx_rate(r, tL.qwMax, &tL.qwTxRate, &tL.wTxShare);
  // Only reports of a running trial enter the sent-rate average; trailing reports update the
  // display values only.
  if (running) {
    if (!calculate_new_avg_by_old_avg_and_current_value(&tL.qwTxAvg1000, tL.qwTxRate * SCALE, tL.dwTxCount)) {
      L_LOG("calculate measured rate average FAILED");
    }
    ++tL.dwTxCount;
  }
  tL.qwErrors = r.dwErrors;
}

void end_of_trial(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r) {
  // The stamp is forced to at least 1, so that a stamp of 0 still marks the trial as ended.
  tL.qwTrialEnd = r.qwTimeStamp != 0 ? r.qwTimeStamp : 1;
  rfc2544_l_evaluate_pgc_results(r, true);
  // A trial without a latency value is left out of the largest value, both averages and the error
  // counts.
  if (tL.dwTrialLatency != RFC2544_L_NO_LATENCY) {
    if (tL.dwTrialLatency > tL.dwLargest) tL.dwLargest = tL.dwTrialLatency;
    // The per-trial sent averages are averaged again across the trials to give the frame size's
    // average sent rate.
    if (!calculate_new_avg_by_old_avg_and_current_value(&tL.qwTrialsAvg1000, tL.qwTxAvg1000, tL.dwTrialsCount)) {
      L_LOG("calculate measured rate average FAILED");
    }
    ++tL.dwTrialsCount;
    if (!calculate_new_avg_by_old_avg_and_current_value(&tL.qwLatAvg1000, uint64_t{tL.dwTrialLatency} * SCALE,
                                                        tL.dwLatCount)) {
      L_LOG("calculate average latency FAILED");
    }
    ++tL.dwLatCount;
    tL.qwTrialErrors = tL.qwErrors;
    // The frame size keeps the errors of its last trial that had a latency value, not a sum over
    // trials.
    tL.qwSizeErrors = tL.qwErrors;
  }
  rfc2544_l_send_trial_progress(ctx, false, &r);
  tL.qwTxRate = 0;
  tL.wTxShare = 0;
}

void end_of_frame_size(TEST_CTX_TYPE &ctx) {
  tL.qwAvgTx = (tL.qwTrialsAvg1000 + SCALE / 2) / SCALE;
  // A zero latency average means that no trial gave a value, so the size has no latency.
  tL.dwSizeLatency = tL.qwLatAvg1000 != 0 ? tL.dwLargest : RFC2544_L_NO_LATENCY;
  tL.boSizeStartTaken = 0;
  test_func_rfc2544_set_framesize_done(main_record().a1tSlot, tL.wFrameSize);
  const uint32_t expected = expected_latency();
  if (expected == RFC2544_L_NO_EXPECTED) {
    tL.bStatus = 0;
    tL.dwExpected = 0;
  } else {
    tL.dwExpected = expected;
    // Passes when the largest latency does not exceed the expected one. For example, 120 against
    // 100 fails. A size with no latency (RFC2544_L_NO_LATENCY) fails against any expected value
    // below that marker.
    if (tL.dwSizeLatency <= expected) {
      tL.bStatus = 2;
    } else {
      tL.bStatus = 1;
      tL.boAllPassed = 0;
    }
    // Errors fail the size even after a latency pass, unless the settings ignore errors.
    if (tL.qwSizeErrors != 0 && !errors_ignored()) {
      tL.bStatus = 1;
      tL.boAllPassed = 0;
    }
  }
  rfc2544_l_send_frame_result(ctx);
  // The frame size's record is sent before the next size starts, so the menu receives the records
  // in order.
  next_frame_size(ctx);
}

// ---- the states ----

void rfc2544_l_state_idle(TEST_CTX_TYPE &ctx) {
  // Each run starts from a cleared record in which every size counts as passed until one fails.
  tL = {};
  tL.boAllPassed = 1;
  RFC2544_DATA_TYPE &d = main_record();
  if (profile().bLatencyRateSource == RFC2544_LATENCY_FROM_THROUGHPUT) {
    // The throughput results stay; sizes the throughput did not give a result are not tested.
    for (TEST_FRAME_SLOT_TYPE &s : d.a1tSlot) s.boDone = 0;
    bool found = false;
    for (TEST_FRAME_SLOT_TYPE &s : d.a1tSlot) {
      if (!s.boEnabled) continue;
      if (rfc2544_result(s).wShare.get() != 0) {
        found = true;
        break;
      }
      // Enabled sizes before the first one with a throughput share are disabled and reported not
      // tested.
      s.boEnabled = 0;
      report_not_tested(ctx, s.wFrameSize.get());
    }
    if (!found) {
      nothing_measured(ctx);
      return;
    }
  } else {
    const TEST_FRAME_SELECTION_TYPE sel = rfc2544_frame_selection(profile());
    // For the other sources, the slots are rebuilt from the profile's frame selection.
    test_func_rfc2544_init_frame_result_structure(d.a1tSlot, &sel, TEST_FRAME_SLOTS);
  }
  // When the sub-test is not to run, every size is reported not tested and the end record follows.
  if (!d.boSubTestRun) {
    uint16_t sizes[TEST_FRAME_SLOTS];
    const uint8_t n = rfc2544_sub_sizes_not_tested(d, sizes);
    for (uint8_t i = 0; i < n; ++i) report_not_tested(ctx, sizes[i]);
    nothing_measured(ctx);
    return;
  }
  next_frame_size(ctx);
}

// A report of the running trial: the evaluation and the trial's latency value.
void measure_running(const PKT_GEN_REPORT_TYPE &r) {
  rfc2544_l_evaluate_pgc_results(r, true);
  // The latency value is replaced only when the report shows more received frames than when the
  // last value was taken.
  tL.dwTrialLatency = rfc2544_l_latency_value(r.dwLatency, r.dwRxFrames, &tL.dwRxAtLatency);
}

void trial_status(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r) {
  measure_running(r);
  rfc2544_l_send_trial_progress(ctx, false, &r);
}

// The first report of a trial starts it: its time stamp is the trial's start. A trial measures by
// the reports that follow while it runs, by the first only when none came (measure_running at its
// result), so that a trial of one second has a latency value too.
void trial_started(TEST_CTX_TYPE &, const PKT_GEN_REPORT_TYPE &r) {
  if (!tL.boTestStartTaken) {
    tL.qwTestStart = r.qwTimeStamp;
    tL.boTestStartTaken = 1;
  }
  // boSizeStartTaken is cleared at each new frame size, so only a size's first trial sets the
  // size's start.
  if (!tL.boSizeStartTaken) {
    tL.qwSizeStart = r.qwTimeStamp;
    tL.boSizeStartTaken = 1;
  }
  tL.qwTrialStart = r.qwTimeStamp;
}

void trial_trailing(TEST_CTX_TYPE &ctx, const PKT_GEN_REPORT_TYPE &r, uint16_t ev) {
  // Trailing reports are not averaged. The counters event is the final one and carries the loss
  // flag. Its stamp ends the spans.
  rfc2544_l_evaluate_pgc_results(r, false);
  rfc2544_l_send_trial_progress(ctx, ev == EVENT_CE_TEST_PKT_GEN_COUNTERS, &r);
  tL.qwLatestTrailing = r.qwTimeStamp;
}

void trial_done(TEST_CTX_TYPE &ctx) {
  send_trial_result(ctx);
  // Further trials reuse the block built for the frame size, at the same rate.
  if (tL.bTrial < trials()) {
    reset_trial(static_cast<uint8_t>(tL.bTrial + 1));
    tL.qwLatestTrailing = 0;
    send_trial(ctx);
    return;
  }
  end_of_frame_size(ctx);
}

// The hooks that the shared starting, running and trailing state functions call for this sub-test;
// the nullptr entry leaves that hook unused.
const RFC2544_SUB_TRIAL_TYPE tTrial = {"L",        trial_started, trial_status, end_of_trial, trial_trailing,
                                       trial_done, nullptr,       &tL.tStart,   measure_running};

// The shared state functions set these states by the shared ids, so the two numberings must agree.
static_assert(RFC2544_L_STATE_STARTING == RFC2544_SUB_STATE_STARTING &&
              RFC2544_L_STATE_RUNNING == RFC2544_SUB_STATE_RUNNING &&
              RFC2544_L_STATE_TRAILING == RFC2544_SUB_STATE_TRAILING);
void rfc2544_l_state_starting(TEST_CTX_TYPE &ctx) {
  rfc2544_sub_state_starting(ctx, tTrial, &ptMain->ptSubSm, __func__);
}
void rfc2544_l_state_running(TEST_CTX_TYPE &ctx) { rfc2544_sub_state_running(ctx, tTrial, &ptMain->ptSubSm, __func__); }
void rfc2544_l_state_trailing(TEST_CTX_TYPE &ctx) {
  rfc2544_sub_state_trailing(ctx, tTrial, &ptMain->ptSubSm, __func__);
}

// Indexed by state id, so the entries must follow the enum order.
const ADT_SM_STATE_DEF_TYPE a1tLStates[RFC2544_L_NOF_STATES] = {
    {RFC2544_L_STATE_IDLE, "RFC2544_L_STATE_IDLE", nullptr, LINE_STATE_THUNK<rfc2544_l_state_idle>::run},
    {RFC2544_L_STATE_STARTING, "RFC2544_L_STATE_STARTING", nullptr, LINE_STATE_THUNK<rfc2544_l_state_starting>::run},
    {RFC2544_L_STATE_RUNNING, "RFC2544_L_STATE_RUNNING", nullptr, LINE_STATE_THUNK<rfc2544_l_state_running>::run},
    {RFC2544_L_STATE_TRAILING, "RFC2544_L_STATE_TRAILING", nullptr, LINE_STATE_THUNK<rfc2544_l_state_trailing>::run},
};

}  // namespace

void reg_rfc2544_latency_state_machine(TEST_CTX_TYPE &ctx, RFC2544_DATA_TYPE *data) {
  // Registration also stores data in ptMain; while another latency sub-test runs, it is refused
  // with the given message.
  rfc2544_sub_register(ctx, &ptMain, data, a1tLStates, RFC2544_L_NOF_STATES, "L", __func__,
                       "a latency sub-test runs already, this one is not registered");
}

uint32_t rfc2544_l_latency_value(uint32_t report_latency, uint32_t rx_frames, uint32_t *rx_at_last_value) {
  // When no new frame has come back, there is no value and the marker is unchanged.
  if (rx_frames <= *rx_at_last_value) return RFC2544_L_NO_LATENCY;
  *rx_at_last_value = rx_frames;
  // Rounded to thousandths of the report's unit. For example, 12,345 gives (12,345 + 500) / 1000 =
  // 12.
  return static_cast<uint32_t>((uint64_t{report_latency} + 500) / 1000);
}
