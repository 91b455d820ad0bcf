// The passive VoIP analysis: the monitor under its control process, the call table fed by the
// monitor's reports, the ratings, record 41 and the status pages.
#include "test/media/source/test_voip_analyse.h"

#include <signal.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "networking/ip/voip/mos/e_model/source/e_model.h"
#include "test/core/source/test_program.h"
#include "test/media/source/test_voip_analyse_pages.h"

// Indexed by the status byte of a call report; handle_report drops statuses of
// VOIP_ANALYSE_NOF_STATUS or more, so the index is in range, and STATUS_HANGUP (3) names "HANGUP".
const char *const pcCallStatusType[VOIP_ANALYSE_NOF_STATUS] = {"IDLE",   "RINGING",   "CALLING",
                                                               "HANGUP", "COMPLETED", "TERMINATED"};

namespace {

// Passed as argv[0] of the monitor in start_voip_analyse_ctrl_process.
constexpr const char *PROGRAM = "zelvo_voipanalysemon";
constexpr const char *SOURCE_FILE = "source/test_voip_analyse";
constexpr uint8_t STATUS_HANGUP = 3;
// Message byte offsets: the body starts at byte 15, so cc_event reads body byte 0, ce_event bytes
// 15–16, the call index byte 17, and byte 18 holds a call report's status or an RTP/RTCP report's
// side.
constexpr std::size_t EV_AT = 15, INDEX_AT = 17, SIDE_AT = 18;
// The E-model's fixed extra delay of every rating, ms; the loss limit, percent.
constexpr uint16_t EXTRA_DELAY = 20;
// Loss handed to the E-model never exceeds 20 %: a computed 35 % is rated as 20 %.
constexpr float LOSS_LIMIT = 20.0f;

// The text starts at column 60 and the colour is reset after it; severity chooses how error_report
// treats the line.
void write_line(uint8_t severity, unsigned line, const char *function, const char *text) {
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, severity, LOG_RED "ANALYSE %4u %s:" LOG_COL(60) "%s" LOG_RESET,
               line, function, text);
}

// The forks fail in the test's own line form, the exec in the form that names the source file.
void failed_log(const TEST_PROGRAM_FAILURE_TYPE &f) {
  // The exec failure happens in the forked child, after the fork, and is reported with the source
  // file's name rather than the test's line form.
  if (f.eWhere == CTRL_FAIL_EXEC) {
    error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO, "%s %s(): %s", SOURCE_FILE, f.pcFunction,
                 f.pcText);
  } else {
    write_line(SEV_ERRNO, __LINE__, f.pcFunction, f.pcText);
  }
}

}  // namespace

// The monitor as a test program: SIGTERM stops it; the state machine reads its wait status itself.
const TEST_PROGRAM_ROW_TYPE tVoipAnalyseRow = {SOURCE_FILE,
                                               "start_voip_analyse_ctrl_process",
                                               "voip_analyse_ctrl_process",
                                               "start_voip_analyse_process",
                                               VOIP_ANALYSE_ORIGIN_FORK,
                                               VOIP_ANALYSE_ORIGIN_FORK_INNER,
                                               VOIP_ANALYSE_ORIGIN_EXEC,
                                               VOIP_ANALYSE_ORIGIN_NO_STOP,
                                               SIGTERM,
                                               nullptr,
                                               0,
                                               nullptr,
                                               0,
                                               failed_log};

namespace {

// One table for the whole process: every instance reads and writes the same calls, and only
// voip_analyse_reset_calls clears it.
VOIP_ANALYSE_CALL_TYPE a1tCalls[VOIP_ANALYSE_NOF_CALLS];

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)); }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t body(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)); }
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }
// A body too short for the event byte yields 0xFF, which the callers then compare against the
// event values they know.
uint8_t cc_event(TEST_CTX_TYPE &ctx) { return body(ctx) >= 1 ? bytes(ctx)[EV_AT] : 0xFF; }
// Needs two body bytes; a shorter body yields 0xFFFF.
uint16_t ce_event(TEST_CTX_TYPE &ctx) { return body(ctx) >= 2 ? get_be16(bytes(ctx) + EV_AT) : 0xFFFF; }
// A failure is treated like a stop request: both go through stop_request and end with
// VOIP_ANALYSE_ERR_STOPPED.
bool cc_stop(TEST_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CC_COMMON && (cc_event(ctx) == TEST_EV_STOP || cc_event(ctx) == TEST_EV_FAILED);
}

// A single-precision quotient truncated to u32: 0 for NaN and below 0, the largest u32 above it.
uint32_t trunc_u32(float v) {
  // The negated comparison also sends NaN to 0, and it sends 0 itself there too.
  if (!(v > 0.0f)) return 0;
  // 2^32 is compared because the largest u32 cannot be held exactly as a float; every value at or
  // above 2^32 saturates, and everything below it converts without overflow.
  if (v >= 4294967296.0f) return 0xFFFFFFFF;
  return static_cast<uint32_t>(v);
}
// Callers count the current sample before calling, so count is at least 1; sum 300 over count 4
// gives 75. The result is the u32 cut to its low 16 bits.
uint16_t average16(uint32_t sum, uint32_t count) {
  return static_cast<uint16_t>(trunc_u32(static_cast<float>(sum) / static_cast<float>(count)));
}

// to must hold size + 1 bytes; the call table's texts are declared one byte longer than their
// sizes for this terminator.
void copy_text(char *to, const uint8_t *from, std::size_t size) {
  memcpy(to, from, size);
  to[size] = '\0';
}

// ---- ratings ----

uint8_t rate(uint8_t codec, uint16_t delay, float ppl) {
  // The E-model's state is shared, so it is reset to its defaults before each rating, and the
  // codec, delay and loss are then set again.
  set_default_values();
  emodel_set_codec(codec);
  emodel_set_delay(delay, EXTRA_DELAY);
  emodel_set_ppl(ppl);
  float r = compute_r();
  // A negative or NaN R factor is rated as R = 0 before it is turned into a MOS.
  if (!(r >= 0.0f)) r = 0.0f;
  return emodel_mos_x10(compute_mos(r));
}

// Loss in percent of b lost out of a (the product 32-bit as the monitor's counters are), limited.
float loss_ppl(uint32_t a, uint32_t b) {
  // No packets received: the loss is 0 %, and the division is skipped.
  if (a == 0) return 0.0f;
  // b * 100 wraps above 42,949,672 lost packets. Example: a = 1000, b = 50 gives 5.0 %; b = 300
  // gives 30 %, which is limited to 20 %.
  const float ppl = static_cast<float>(b * 100u) / static_cast<float>(a);
  return ppl > LOSS_LIMIT ? LOSS_LIMIT : ppl;
}

// A delay not yet measured is rated as 0 ms.
uint16_t rating_delay(const VOIP_ANALYSE_SIDE_TYPE &s) { return s.wDelay == VOIP_ANALYSE_U16_NONE ? 0 : s.wDelay; }

// The ideal MOS uses the same codec with no delay and no loss; the monitor MOS uses the measured
// delay and the loss of a out of b.
void voip_analyse_rate_monitor(uint32_t a, uint32_t b, VOIP_ANALYSE_SIDE_TYPE &s) {
  s.bMosIdeal = rate(s.bCodec, 0, 0.0f);
  s.bMosMonitor = rate(s.bCodec, rating_delay(s), loss_ppl(a, b));
}

// a is the expected count and b the lost count; rtcp_report passes the other side, because an RTCP
// report describes what its peer received.
void voip_analyse_rate_terminal(uint32_t a, uint32_t b, VOIP_ANALYSE_SIDE_TYPE &s) {
  s.bMosTerminal = rate(s.bCodec, rating_delay(s), loss_ppl(a, b));
}

// Everything is zeroed, then the fields whose "not available" value is not 0 are set; sums, counts
// and qwRtcpTime stay 0, and qwRtcpTime 0 means no report yet.
void reset_side(VOIP_ANALYSE_SIDE_TYPE &s) {
  s = {};
  s.bMosIdeal = s.bMosMonitor = s.bMosTerminal = VOIP_ANALYSE_MOS_NONE;
  s.wRtpJitterAvg = s.wRtpJitter = VOIP_ANALYSE_JITTER_NONE;
  s.wDelayAvg = s.wDelay = VOIP_ANALYSE_U16_NONE;
  s.wRtcpJitterAvg = s.wRtcpJitter = VOIP_ANALYSE_U16_NONE;
  s.wFractionLostAvg = s.wFractionLostPrev = VOIP_ANALYSE_U16_NONE;
  s.dwLastDlsr = VOIP_ANALYSE_U32_NONE;
  s.dwCumLostPrev = VOIP_ANALYSE_U32_NONE;
}

// ---- the reports ----

void voip_analyse_send_call_record(TEST_CTX_TYPE &ctx, uint8_t index) {
  // The record without its id byte: 234 values.
  uint8_t out[VOIP_ANALYSE_RECORD_BODY - 1];
  voip_analyse_record(index, out);
  // The call's status page is written before record 41 is sent.
  create_web_side(index);
  send_msg_mc_test_with_union(ctx, VOIP_ANALYSE_RECORD, out, sizeof out);
}

// handle_report has already checked the body reaches byte 218, the last byte of the second number
// (208 + 11 − 1), so every read below is within the message.
void call_report(TEST_CTX_TYPE &ctx, uint8_t index) {
  const uint8_t *m = bytes(ctx);
  VOIP_ANALYSE_CALL_TYPE &c = a1tCalls[index];
  c.boInUse = 1;
  c.bStatus = m[18];
  c.dwStartTime = get_be32(m + 27);
  const uint32_t now = get_be32(m + 31);
  // The current time only moves forward, so a late report never shortens the duration.
  if (now > c.dwCurrentTime) c.dwCurrentTime = now;
  c.wRtpPortTx = get_be16(m + 19);
  c.wRtpPortRx = get_be16(m + 21);
  c.wRtcpPortTx = get_be16(m + 23);
  c.wRtcpPortRx = get_be16(m + 25);
  copy_text(c.acIpTx, m + 35, VOIP_ANALYSE_IP_SIZE);
  copy_text(c.acIpRx, m + 85, VOIP_ANALYSE_IP_SIZE);
  copy_text(c.acUserTx, m + 135, VOIP_ANALYSE_USER_SIZE);
  copy_text(c.acUserRx, m + 166, VOIP_ANALYSE_USER_SIZE);
  copy_text(c.acNumberTx, m + 197, VOIP_ANALYSE_NUMBER_SIZE);
  copy_text(c.acNumberRx, m + 208, VOIP_ANALYSE_NUMBER_SIZE);
  // On hangup the latest values are replaced by whole-call values: the average delay, the total
  // received and lost counts, and the average jitters.
  if (c.bStatus == STATUS_HANGUP) {
    // The call is over: the values shown become those of the whole call.
    for (VOIP_ANALYSE_SIDE_TYPE &s : c.a2tSide) s.wDelay = s.wDelayAvg;
    // Runs after the delays become their averages, so the monitor MOS is rated on the average
    // delay.
    for (VOIP_ANALYSE_SIDE_TYPE &s : c.a2tSide) voip_analyse_rate_monitor(s.dwRtpReceived, s.dwRtpLost, s);
    for (VOIP_ANALYSE_SIDE_TYPE &s : c.a2tSide) {
      s.wRtpJitter = s.wRtpJitterAvg;
      s.wRtcpJitter = s.wRtcpJitterAvg;
    }
    // The average fraction lost is in 0.01 %, so 10,000 expected packets turns it into percent: an
    // average of 250 gives loss_ppl(10000, 250) = 2.5 %, and side 0's figure rates side 1's
    // terminal.
    if (c.a2tSide[0].wFractionLostAvg != VOIP_ANALYSE_U16_NONE) {
      voip_analyse_rate_terminal(10000, c.a2tSide[0].wFractionLostAvg, c.a2tSide[1]);
    }
    if (c.a2tSide[1].wFractionLostAvg != VOIP_ANALYSE_U16_NONE) {
      voip_analyse_rate_terminal(10000, c.a2tSide[1].wFractionLostAvg, c.a2tSide[0]);
    }
  }
  voip_analyse_send_call_record(ctx, index);
}

// Fields used: codec at byte 19, packets at 20–21, lost at 24–27, lost in this report at 28–31,
// jitter at 36–39, time at 40–43.
void rtp_report(TEST_CTX_TYPE &ctx, uint8_t index, uint8_t side) {
  const uint8_t *m = bytes(ctx);
  VOIP_ANALYSE_CALL_TYPE &c = a1tCalls[index];
  VOIP_ANALYSE_SIDE_TYPE &s = c.a2tSide[side];
  s.bCodec = m[19];
  const uint32_t now = get_be32(m + 40);
  if (now > c.dwCurrentTime) c.dwCurrentTime = now;
  const uint16_t n = get_be16(m + 20);
  s.dwRtpReceived += n;
  // Only the low 16 bits of the 32-bit jitter field are kept, and only once a packet has been
  // counted; before that the jitter stays "not available".
  if (s.dwRtpReceived != 0) s.wRtpJitter = static_cast<uint16_t>(get_be32(m + 36));
  // The average counts only reports that brought packets, so an empty report neither adds a sample
  // nor moves the average.
  if (n != 0) {
    ++s.dwRtpJitterCount;
    s.dwRtpJitterSum += s.wRtpJitter;
    s.wRtpJitterAvg = s.dwRtpJitterCount < 2 ? s.wRtpJitter : average16(s.dwRtpJitterSum, s.dwRtpJitterCount);
  }
  s.dwRtpLost += get_be32(m + 24);
  // Rates this report's interval: n received against the packets lost in it, not the running
  // totals.
  if (s.dwRtpReceived != 0) voip_analyse_rate_monitor(n, get_be32(m + 28), s);
  voip_analyse_send_call_record(ctx, index);
}

// Expected packets from a cumulative loss and its fraction (0.01 %): a fraction of 0 names no count.
uint32_t expected(uint32_t cum_lost, uint16_t fraction) {
  // cum_lost * 10000 wraps above 429,496 lost packets. Example: 50 lost at a fraction of 500 (5 %)
  // gives 50 * 10000 / 500 = 1000 expected.
  return fraction == 0 ? 0 : trunc_u32(static_cast<float>(cum_lost * 10000u) / static_cast<float>(fraction));
}

// Fields used: jitter at bytes 19–20, fraction lost at 21–22, DLSR at 23–26, cumulative lost at
// 27–30, time in µs at 31–38.
void rtcp_report(TEST_CTX_TYPE &ctx, uint8_t index, uint8_t side) {
  const uint8_t *m = bytes(ctx);
  VOIP_ANALYSE_CALL_TYPE &c = a1tCalls[index];
  VOIP_ANALYSE_SIDE_TYPE &s = c.a2tSide[side];
  VOIP_ANALYSE_SIDE_TYPE &o = c.a2tSide[side ^ 1];
  s.dwLastDlsr = get_be32(m + 23);
  s.qwRtcpTime = get_be64(m + 31);
  // Network delay: the time between this side's two latest reports less what both ends held them
  // (their DLSRs) is twice the transit; a report older than the one before measures nothing.
  if (s.qwRtcpTimePrev != 0 && o.dwLastDlsr != VOIP_ANALYSE_U32_NONE && s.qwRtcpTime >= s.qwRtcpTimePrev) {
    // dt is in ms (from µs); x is the DLSR sum in ms. Example: dt = 1000 and both DLSRs 16384
    // (0.25 s each) give x = 500, so the delay is (1000 − 500) / 2 = 250 ms.
    const double dt = static_cast<double>(s.qwRtcpTime - s.qwRtcpTimePrev) / 1000.0;
    const double x = (o.dwLastDlsr / 65536.0 + s.dwLastDlsr / 65536.0) * 1000.0;
    uint16_t delay = 0;
    // The 15-bit mask keeps the delay below 32768, so it can never equal the 0xFFFF "not
    // available" value; when dt ≤ x the delay is 0.
    if (dt > x) delay = static_cast<uint16_t>((static_cast<uint64_t>(dt - x) >> 1) & 0x7FFF);
    s.dwDelaySum += delay;
    ++s.dwDelayCount;
    s.wDelay = delay;
    s.wDelayAvg = average16(s.dwDelaySum, s.dwDelayCount);
  }
  // Set even when no delay was measured, so the next interval always starts at this report.
  s.qwRtcpTimePrev = s.qwRtcpTime;
  // Losses since the report before: E expected packets, D lost ones.
  const uint32_t cum = get_be32(m + 27);
  uint16_t fraction = get_be16(m + 21);
  uint32_t e = 0, d = 0;
  // Every report is counted, including ones without values, because the averages below always add
  // a value for each report.
  ++s.dwRtcpCount;
  if (cum != VOIP_ANALYSE_RTCP_U32_NA && fraction != VOIP_ANALYSE_RTCP_U16_NA) {
    // A fraction of 0 now or before gives no expected count: E = D = 0 (no division by 0).
    if (s.dwCumLostPrev == VOIP_ANALYSE_U32_NONE) {
      if (fraction != 0) {
        e = expected(cum, fraction);
        d = cum;
      }
    } else if (fraction != 0 && s.wFractionLostPrev != 0) {
      // Counts that went back (a receiver restarted its counting) describe no interval: lossless.
      const uint32_t e_now = expected(cum, fraction), e_before = expected(s.dwCumLostPrev, s.wFractionLostPrev);
      // Example: before, 50 lost at 500 (1000 expected); now, 80 lost at 400 (2000 expected): E =
      // 1000, D = 30.
      if (e_now >= e_before && cum >= s.dwCumLostPrev) {
        e = e_now - e_before;
        d = cum - s.dwCumLostPrev;
      }
    }
    // Kept after every report that has both values, even if the interval was skipped, so the next
    // difference starts here.
    s.dwCumLostPrev = cum;
    s.wFractionLostPrev = fraction;
  } else if (fraction != VOIP_ANALYSE_RTCP_U16_NA) {
    s.wFractionLostPrev = fraction;
  } else {
    fraction = s.wFractionLostPrev;
  }
  // The average covers every RTCP report; a report without a fraction repeats the previous one.
  s.dwFractionLostSum += fraction;
  s.wFractionLostAvg = average16(s.dwFractionLostSum, s.dwRtcpCount);
  uint16_t jitter = get_be16(m + 19);
  if (jitter != VOIP_ANALYSE_RTCP_U16_NA) {
    s.wRtcpJitter = jitter;
  } else {
    jitter = s.wRtcpJitter;
  }
  s.dwRtcpJitterSum += jitter;
  s.wRtcpJitterAvg = average16(s.dwRtcpJitterSum, s.dwRtcpCount);
  // With E = 0 the loss is 0 % (see loss_ppl).
  voip_analyse_rate_terminal(e, d, o);
  voip_analyse_send_call_record(ctx, index);
}

// ---- the program ----

void end_record(TEST_CTX_TYPE &ctx) {
  // The end record goes out before the machine returns to IDLE, where the next activation is
  // awaited.
  send_msg_mc_test_end(ctx);
  go(ctx, VOIP_ANALYSE_STATE_IDLE);
}

// SIGTERM to the monitor under the 5-s guard; without a reported monitor the test ends at once, and
// what was forked for it (the control process, a monitor not reported yet) is killed and reaped so
// that nothing outlives the test.
void stop_sequence(TEST_CTX_TYPE &ctx) {
  // True when the monitor got SIGTERM under the stop timer; its end or the timer's expiry then
  // finishes the test in STOPPING.
  if (test_program_stop_guarded(ctx, &tVoipAnalyseRow, VOIP_ANALYSE_TIMER_STOP, VOIP_ANALYSE_STOP_S)) {
    go(ctx, VOIP_ANALYSE_STATE_STOPPING);
    return;
  }
  stop_test_ctrl_timer(ctx);
  // Without a guarded stop, anything still running under the program record is killed here.
  if (program_running(&inst(ctx).tProgram)) program_kill(&inst(ctx).tProgram);
  end_record(ctx);
}

void stop_request(TEST_CTX_TYPE &ctx) {
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  // Set before the stop so handle_terminated keeps the result at 0, even after a normal exit.
  r.bError = VOIP_ANALYSE_ERR_STOPPED;
  r.bResult = 0;
  r.boNormalExited = 0;
  stop_sequence(ctx);
}

// status is a wait status: low 7 bits 0 mean a normal exit, with the exit code in bits 8–15.
// Example: 0x0100 means it exited with 1, so the result is 0 and the error VOIP_ANALYSE_ERR_EXIT.
void voip_analyse_handle_terminated(TEST_CTX_TYPE &ctx, const char *function) {
  int status = 0;
  if (!test_program_ended_logged(ctx, &status, __LINE__, function)) return;
  stop_test_ctrl_timer(ctx);
  const uint32_t s = static_cast<uint32_t>(status);
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  r.boNormalExited = (s & 0x7F) == 0 ? 1 : 0;
  if (r.boNormalExited) r.bExitStatus = static_cast<uint8_t>(s >> 8);
  if (r.bError == VOIP_ANALYSE_ERR_STOPPED) {
    r.bResult = 0;
  } else if (r.boNormalExited) {
    r.bError = 0;
    r.bResult = 1;
  }
  if (r.bExitStatus != 0) {
    r.bResult = 0;
    r.bError = VOIP_ANALYSE_ERR_EXIT;
  }
  end_record(ctx);
}

// Arguments: "-t<test id>", "-p5060" and "-i<base interface>"; the interface name is bounded by
// its field, and the whole argument is cut to 23 characters.
void start_voip_analyse_ctrl_process(TEST_CTX_TYPE &ctx) {
  char test[8], port[8], dev[24];
  snprintf(test, sizeof test, "-t%d", inst(ctx).bTestId);
  snprintf(port, sizeof port, "-p%u", VOIP_ANALYSE_SIP_PORT);
  const char *name = inst(ctx).tServiceInfoA.acBaseIfName;
  snprintf(dev, sizeof dev, "-i%.*s", static_cast<int>(strnlen(name, sizeof inst(ctx).tServiceInfoA.acBaseIfName)),
           name);
  const char *const argv[] = {PROGRAM, test, port, dev, nullptr};
  // The start timer runs before the fork, so a monitor that never reports ends through MSG_EXPIRY
  // in STARTING.
  inst(ctx).bTimeout = VOIP_ANALYSE_START_S;
  start_test_ctrl_timer(ctx, VOIP_ANALYSE_TIMER_START, VOIP_ANALYSE_START_S);
  test_program_start(ctx, &tVoipAnalyseRow, argv, 0);
  go(ctx, VOIP_ANALYSE_STATE_STARTING);
  // The instance's generic machine sees the start trigger once more, now with the analysis starting.
  test_run_instance(ctx);
}

// A start report of the monitor already known (the generic machine's second run hands the same
// report on): nothing new. Any other start report is not the monitor's.
void repeated_start_report(TEST_CTX_TYPE &ctx, const char *function) {
  // Matched by the full PID in the report against the program record.
  const PROGRAM_RECORD_TYPE &p = inst(ctx).tProgram;
  if (program_reported(&p) && body(ctx) >= TEST_CE_PROGRAM_BODY &&
      get_be32(bytes(ctx) + TEST_CE_FULL_PID_AT) == static_cast<uint32_t>(p.tProgram)) {
    return;
  }
  test_program_started_logged(ctx, __LINE__, function);
}

void log_unhandled(TEST_CTX_TYPE &ctx, const char *function) {
  if (type(ctx) == MSG_CC_COMMON) {
    voip_analyse_log(__LINE__, function, "unhandled MSG_CC_COMMON event: %d", cc_event(ctx));
  } else if (type(ctx) == MSG_CE_TEST_COMMON) {
    voip_analyse_log(__LINE__, function, "unhandled MSG_CE_TEST_COMMON event: %d", ce_event(ctx));
  } else {
    voip_analyse_log(__LINE__, function, "unhandled message %d", type(ctx));
  }
}

// ---- the states ----

void voip_analyse_state_idle(TEST_CTX_TYPE &ctx) {
  // The call table and home page are reset at each activation, so calls from an earlier test stay
  // visible until then.
  if (type(ctx) == MSG_CC_COMMON && cc_event(ctx) == TEST_EV_ACTIVATED) {
    voip_analyse_reset_calls();
    create_home_side();
    start_voip_analyse_ctrl_process(ctx);
    return;
  }
  log_unhandled(ctx, __func__);
}

void voip_analyse_state_starting(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    switch (ce_event(ctx)) {
      case TEST_CE_EV_STARTED:
        if (!test_program_started_logged(ctx, __LINE__, __func__)) return;
        go(ctx, VOIP_ANALYSE_STATE_RUNNING);
        // The generic machine runs once more with the monitor's start report.
        test_run_instance(ctx);
        return;
      case TEST_CE_EV_TERMINATED:
        voip_analyse_handle_terminated(ctx, __func__);
        return;
      default:
        log_unhandled(ctx, __func__);
        return;
    }
  }
  if (type(ctx) == MSG_EXPIRY) {
    // The expiry is acted on only when started_test_ctrl_timer confirms it; otherwise it is
    // ignored.
    if (!started_test_ctrl_timer(ctx)) return;
    // The error is set before stop_sequence, so a monitor that ends after the SIGTERM keeps it
    // unless it exits normally with code 0.
    inst(ctx).tEndRecord.bError = VOIP_ANALYSE_ERR_NO_START;
    stop_sequence(ctx);
    return;
  }
  if (cc_stop(ctx)) {
    stop_request(ctx);
    return;
  }
  log_unhandled(ctx, __func__);
}

void voip_analyse_state_running(TEST_CTX_TYPE &ctx) {
  if (cc_stop(ctx)) {
    stop_request(ctx);
    return;
  }
  if (type(ctx) != MSG_CE_TEST_COMMON) {
    log_unhandled(ctx, __func__);
    return;
  }
  // The event is kept so the report handler knows which of the three reports it got.
  switch (const uint16_t ev = ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      repeated_start_report(ctx, __func__);
      return;
    case TEST_CE_EV_TERMINATED:
      voip_analyse_handle_terminated(ctx, __func__);
      return;
    case EVENT_CE_TEST_VOIP_ANALYSE_CALL_IND:
    case EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND:
    case EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND:
      voip_analyse_handle_report(ctx, ev);
      return;
    default:
      log_unhandled(ctx, __func__);
  }
}

void voip_analyse_state_stopping(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    switch (ce_event(ctx)) {
      case TEST_CE_EV_STARTED:
        // The monitor is known already in this state: a second start report is not its own.
        test_program_started_logged(ctx, __LINE__, __func__);
        return;
      case TEST_CE_EV_TERMINATED:
        // Any end in this state counts as stopped, whatever the exit status says.
        inst(ctx).tEndRecord.bError = VOIP_ANALYSE_ERR_STOPPED;
        voip_analyse_handle_terminated(ctx, __func__);
        return;
      default:
        log_unhandled(ctx, __func__);
        return;
    }
  }
  if (type(ctx) == MSG_EXPIRY) {
    if (!started_test_ctrl_timer(ctx)) return;
    // The monitor did not end after SIGTERM: killed, the test ends without waiting for it.
    test_program_guard_expired(ctx, &tVoipAnalyseRow, __LINE__);
    go(ctx, VOIP_ANALYSE_STATE_IDLE);
    return;
  }
  voip_analyse_log(__LINE__, __func__, "unhandled message %d", type(ctx));
}

// Entries are indexed by state id, in the order of VOIP_ANALYSE_STATE_TYPE.
const ADT_SM_STATE_DEF_TYPE a1tVoipAnalyseStates[VOIP_ANALYSE_NOF_STATES] = {
    LINE_STATE_DEF(VOIP_ANALYSE_STATE_IDLE, voip_analyse_state_idle),
    LINE_STATE_DEF(VOIP_ANALYSE_STATE_STARTING, voip_analyse_state_starting),
    LINE_STATE_DEF(VOIP_ANALYSE_STATE_RUNNING, voip_analyse_state_running),
    LINE_STATE_DEF(VOIP_ANALYSE_STATE_STOPPING, voip_analyse_state_stopping),
};

}  // namespace

// Text longer than 511 characters is cut off.
void voip_analyse_log(unsigned line, const char *function, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  write_line(SEV_PRINT, line, function, text);
}

void reg_voip_analyse_state_machine(TEST_CTX_TYPE &ctx) {
  // The machine is tagged with the test id and starts in entry 0, IDLE.
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tVoipAnalyseStates, VOIP_ANALYSE_NOF_STATES, inst(ctx).bTestId);
}

// The index wraps modulo 50, so 53 selects call 3; handle_report itself drops indices of 50 or
// more.
VOIP_ANALYSE_CALL_TYPE &voip_analyse_call(uint8_t index) { return a1tCalls[index % VOIP_ANALYSE_NOF_CALLS]; }

// Each call is zeroed, then both sides get their "not available" start values.
void voip_analyse_reset_calls() {
  for (VOIP_ANALYSE_CALL_TYPE &c : a1tCalls) {
    c = {};
    for (VOIP_ANALYSE_SIDE_TYPE &s : c.a2tSide) reset_side(s);
  }
}

uint16_t voip_analyse_duration(const VOIP_ANALYSE_CALL_TYPE &call) {
  // Unsigned difference: start 100, current 190 gives 90; a current time below the start wraps.
  return static_cast<uint16_t>(call.dwCurrentTime - call.dwStartTime);
}

void voip_analyse_record(uint8_t index, uint8_t out[VOIP_ANALYSE_RECORD_BODY - 1]) {
  const VOIP_ANALYSE_CALL_TYPE &c = voip_analyse_call(index);
  const VOIP_ANALYSE_SIDE_TYPE &s0 = c.a2tSide[0], &s1 = c.a2tSide[1];
  // Offsets of the values from message byte 16.
  auto at = [out](std::size_t message_byte) { return out + (message_byte - 16); };
  // Cleared first, so the bytes at message offsets 58–59 and 62–63, which no value sets, are sent
  // as 0.
  memset(out, 0, VOIP_ANALYSE_RECORD_BODY - 1);
  *at(16) = index;
  *at(17) = c.bStatus;
  *at(18) = s0.bMosIdeal;
  *at(19) = s1.bMosIdeal;
  *at(20) = s0.bMosMonitor;
  *at(21) = s1.bMosMonitor;
  *at(22) = s0.bMosTerminal;
  *at(23) = s1.bMosTerminal;
  put_le16(at(24), c.wRtpPortTx);
  put_le16(at(26), c.wRtpPortRx);
  put_le16(at(28), c.wRtcpPortTx);
  put_le16(at(30), c.wRtcpPortRx);
  put_le16(at(32), s0.wRtpJitter);
  put_le16(at(34), s1.wRtpJitter);
  // At offset 36 comes side 1's RTCP jitter and at 38 side 0's, the reverse of the RTP jitter
  // order at 32 and 34.
  put_le16(at(36), s1.wRtcpJitter);
  put_le16(at(38), s0.wRtcpJitter);
  put_le16(at(40), voip_analyse_duration(c));
  put_le32(at(42), s0.dwRtpReceived);
  put_le32(at(46), s1.dwRtpReceived);
  put_le32(at(50), s0.dwRtpLost);
  put_le32(at(54), s1.dwRtpLost);
  put_le16(at(60), s0.wDelay);
  put_le16(at(64), s1.wDelay);
  // The texts are copied at their field sizes, without the terminator.
  memcpy(at(66), c.acIpTx, VOIP_ANALYSE_IP_SIZE);
  memcpy(at(116), c.acIpRx, VOIP_ANALYSE_IP_SIZE);
  memcpy(at(166), c.acUserTx, VOIP_ANALYSE_USER_SIZE);
  memcpy(at(197), c.acUserRx, VOIP_ANALYSE_USER_SIZE);
  memcpy(at(228), c.acNumberTx, VOIP_ANALYSE_NUMBER_SIZE);
  memcpy(at(239), c.acNumberRx, VOIP_ANALYSE_NUMBER_SIZE);
}

void voip_analyse_handle_report(TEST_CTX_TYPE &ctx, uint16_t event) {
  // Any event other than a call or RTP report is checked against the RTCP length.
  const uint16_t need = event == EVENT_CE_TEST_VOIP_ANALYSE_CALL_IND  ? VOIP_ANALYSE_CALL_IND_BODY
                        : event == EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND ? VOIP_ANALYSE_RTP_IND_BODY
                                                                      : VOIP_ANALYSE_RTCP_IND_BODY;
  if (body(ctx) < need) {
    voip_analyse_log(__LINE__, __func__, "report %d of %u body bytes (%u needed), dropped", event, body(ctx), need);
    return;
  }
  const uint8_t index = bytes(ctx)[INDEX_AT];
  const uint8_t second = bytes(ctx)[SIDE_AT];  // the status of a call report, else the side
  if (index >= VOIP_ANALYSE_NOF_CALLS) {
    voip_analyse_log(__LINE__, __func__, "report %d of call %d (the table holds %d), dropped", event, index,
                     VOIP_ANALYSE_NOF_CALLS);
    return;
  }
  if (event == EVENT_CE_TEST_VOIP_ANALYSE_CALL_IND) {
    if (second >= VOIP_ANALYSE_NOF_STATUS) {
      voip_analyse_log(__LINE__, __func__, "call %d with status %d unknown, dropped", index, second);
      return;
    }
    call_report(ctx, index);
    return;
  }
  // Only sides 0 and 1 exist in a2tSide.
  if (second > 1) {
    voip_analyse_log(__LINE__, __func__, "report %d of call %d with side %d, dropped", event, index, second);
    return;
  }
  if (event == EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND) {
    rtp_report(ctx, index, second);
  } else {
    rtcp_report(ctx, index, second);
  }
}
