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

const char *const pcCallStatusType[VOIP_ANALYSE_NOF_STATUS] = {"IDLE",   "RINGING",   "CALLING",
                                                               "HANGUP", "COMPLETED", "TERMINATED"};

namespace {

constexpr const char *PROGRAM = "zelvo_voipanalysemon";
constexpr const char *SOURCE_FILE = "source/test_voip_analyse";
constexpr uint8_t STATUS_HANGUP = 3;
constexpr std::size_t EV_AT = 15, INDEX_AT = 17, SIDE_AT = 18;
// The E-model's fixed extra delay of every rating, ms; the loss limit, percent.
constexpr uint16_t EXTRA_DELAY = 20;
constexpr float LOSS_LIMIT = 20.0f;

// The monitor as a test program: SIGTERM stops it; the state machine reads its wait status itself.
const TEST_PROGRAM_ROW_TYPE tMonitorRow = {SOURCE_FILE,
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
                                           0};

VOIP_ANALYSE_CALL_TYPE a1tCalls[VOIP_ANALYSE_NOF_CALLS];

TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
LX_MSG_TYPE *msg() { return ptTest->ptMsg; }
const uint8_t *bytes() { return msg_bytes(msg()); }
uint16_t type() { return msg_type(msg()); }
uint16_t body() { return msg_body_length(msg()); }
void go(uint32_t state) { adt_sm_set_state_id(&inst().ptTypeSm, state); }
uint8_t cc_event() { return body() >= 1 ? bytes()[EV_AT] : 0xFF; }
uint16_t ce_event() { return body() >= 2 ? get_be16(bytes() + EV_AT) : 0xFFFF; }
bool cc_stop() { return type() == MSG_CC_COMMON && (cc_event() == TEST_EV_STOP || cc_event() == TEST_EV_FAILED); }

// A single-precision quotient truncated to u32: 0 for NaN and below 0, the largest u32 above it.
uint32_t trunc_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 0xFFFFFFFF;
  return static_cast<uint32_t>(v);
}
uint16_t average16(uint32_t sum, uint32_t count) {
  return static_cast<uint16_t>(trunc_u32(static_cast<float>(sum) / static_cast<float>(count)));
}

void copy_text(char *to, const uint8_t *from, std::size_t size) {
  memcpy(to, from, size);
  to[size] = '\0';
}

// ---- ratings ----

uint8_t rate(uint8_t codec, uint16_t delay, float ppl) {
  set_default_values();
  emodel_set_codec(codec);
  emodel_set_delay(delay, EXTRA_DELAY);
  emodel_set_ppl(ppl);
  float r = compute_r();
  if (!(r >= 0.0f)) r = 0.0f;
  return emodel_mos_x10(compute_mos(r));
}

// Loss in percent of b lost out of a (the product 32-bit as the monitor's counters are), limited.
float loss_ppl(uint32_t a, uint32_t b) {
  if (a == 0) return 0.0f;
  const float ppl = static_cast<float>(b * 100u) / static_cast<float>(a);
  return ppl > LOSS_LIMIT ? LOSS_LIMIT : ppl;
}

uint16_t rating_delay(const VOIP_ANALYSE_SIDE_TYPE &s) { return s.wDelay == VOIP_ANALYSE_U16_NONE ? 0 : s.wDelay; }

void voip_analyse_rate_monitor(uint32_t a, uint32_t b, VOIP_ANALYSE_SIDE_TYPE &s) {
  s.bMosIdeal = rate(s.bCodec, 0, 0.0f);
  s.bMosMonitor = rate(s.bCodec, rating_delay(s), loss_ppl(a, b));
}

void voip_analyse_rate_terminal(uint32_t a, uint32_t b, VOIP_ANALYSE_SIDE_TYPE &s) {
  s.bMosTerminal = rate(s.bCodec, rating_delay(s), loss_ppl(a, b));
}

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

void voip_analyse_send_call_record(uint8_t index) {
  uint8_t out[VOIP_ANALYSE_RECORD_BODY - 1];
  voip_analyse_record(index, out);
  create_web_side(index);
  send_msg_mc_test_with_union(VOIP_ANALYSE_RECORD, out, sizeof out);
}

void call_report(uint8_t index) {
  const uint8_t *m = bytes();
  VOIP_ANALYSE_CALL_TYPE &c = a1tCalls[index];
  c.boInUse = 1;
  c.bStatus = m[18];
  c.dwStartTime = get_be32(m + 27);
  const uint32_t now = get_be32(m + 31);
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
  if (c.bStatus == STATUS_HANGUP) {
    // The call is over: the values shown become those of the whole call.
    for (VOIP_ANALYSE_SIDE_TYPE &s : c.a2tSide) s.wDelay = s.wDelayAvg;
    for (VOIP_ANALYSE_SIDE_TYPE &s : c.a2tSide) voip_analyse_rate_monitor(s.dwRtpReceived, s.dwRtpLost, s);
    for (VOIP_ANALYSE_SIDE_TYPE &s : c.a2tSide) {
      s.wRtpJitter = s.wRtpJitterAvg;
      s.wRtcpJitter = s.wRtcpJitterAvg;
    }
    if (c.a2tSide[0].wFractionLostAvg != VOIP_ANALYSE_U16_NONE) {
      voip_analyse_rate_terminal(10000, c.a2tSide[0].wFractionLostAvg, c.a2tSide[1]);
    }
    if (c.a2tSide[1].wFractionLostAvg != VOIP_ANALYSE_U16_NONE) {
      voip_analyse_rate_terminal(10000, c.a2tSide[1].wFractionLostAvg, c.a2tSide[0]);
    }
  }
  voip_analyse_send_call_record(index);
}

void rtp_report(uint8_t index, uint8_t side) {
  const uint8_t *m = bytes();
  VOIP_ANALYSE_CALL_TYPE &c = a1tCalls[index];
  VOIP_ANALYSE_SIDE_TYPE &s = c.a2tSide[side];
  s.bCodec = m[19];
  const uint32_t now = get_be32(m + 40);
  if (now > c.dwCurrentTime) c.dwCurrentTime = now;
  const uint16_t n = get_be16(m + 20);
  s.dwRtpReceived += n;
  if (s.dwRtpReceived != 0) s.wRtpJitter = static_cast<uint16_t>(get_be32(m + 36));
  if (n != 0) {
    ++s.dwRtpJitterCount;
    s.dwRtpJitterSum += s.wRtpJitter;
    s.wRtpJitterAvg = s.dwRtpJitterCount < 2 ? s.wRtpJitter : average16(s.dwRtpJitterSum, s.dwRtpJitterCount);
  }
  s.dwRtpLost += get_be32(m + 24);
  if (s.dwRtpReceived != 0) voip_analyse_rate_monitor(n, get_be32(m + 28), s);
  voip_analyse_send_call_record(index);
}

// Expected packets from a cumulative loss and its fraction (0.01 %): a fraction of 0 names no count.
uint32_t expected(uint32_t cum_lost, uint16_t fraction) {
  return fraction == 0 ? 0 : trunc_u32(static_cast<float>(cum_lost * 10000u) / static_cast<float>(fraction));
}

void rtcp_report(uint8_t index, uint8_t side) {
  const uint8_t *m = bytes();
  VOIP_ANALYSE_CALL_TYPE &c = a1tCalls[index];
  VOIP_ANALYSE_SIDE_TYPE &s = c.a2tSide[side];
  VOIP_ANALYSE_SIDE_TYPE &o = c.a2tSide[side ^ 1];
  s.dwLastDlsr = get_be32(m + 23);
  s.qwRtcpTime = get_be64(m + 31);
  // Network delay: the time between this side's two latest reports less what both ends held them
  // (their DLSRs) is twice the transit; a report older than the one before measures nothing.
  if (s.qwRtcpTimePrev != 0 && o.dwLastDlsr != VOIP_ANALYSE_U32_NONE && s.qwRtcpTime >= s.qwRtcpTimePrev) {
    const double dt = static_cast<double>(s.qwRtcpTime - s.qwRtcpTimePrev) / 1000.0;
    const double x = (o.dwLastDlsr / 65536.0 + s.dwLastDlsr / 65536.0) * 1000.0;
    uint16_t delay = 0;
    if (dt > x) delay = static_cast<uint16_t>((static_cast<uint64_t>(dt - x) >> 1) & 0x7FFF);
    s.dwDelaySum += delay;
    ++s.dwDelayCount;
    s.wDelay = delay;
    s.wDelayAvg = average16(s.dwDelaySum, s.dwDelayCount);
  }
  s.qwRtcpTimePrev = s.qwRtcpTime;
  // Losses since the report before: E expected packets, D lost ones.
  const uint32_t cum = get_be32(m + 27);
  uint16_t fraction = get_be16(m + 21);
  uint32_t e = 0, d = 0;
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
      if (e_now >= e_before && cum >= s.dwCumLostPrev) {
        e = e_now - e_before;
        d = cum - s.dwCumLostPrev;
      }
    }
    s.dwCumLostPrev = cum;
    s.wFractionLostPrev = fraction;
  } else if (fraction != VOIP_ANALYSE_RTCP_U16_NA) {
    s.wFractionLostPrev = fraction;
  } else {
    fraction = s.wFractionLostPrev;
  }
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
  voip_analyse_rate_terminal(e, d, o);
  voip_analyse_send_call_record(index);
}

// ---- the program ----

void end_record() {
  send_msg_mc_test_end();
  go(VOIP_ANALYSE_STATE_IDLE);
}

// SIGTERM to the monitor under the 5-s guard; without a reported monitor the test ends at once, and
// what was forked for it (the control process, a monitor not reported yet) is killed and reaped so
// that nothing outlives the test.
void stop_sequence() {
  if (test_program_stop_guarded(&tMonitorRow, VOIP_ANALYSE_TIMER_STOP, VOIP_ANALYSE_STOP_S)) {
    go(VOIP_ANALYSE_STATE_STOPPING);
    return;
  }
  stop_test_ctrl_timer();
  if (program_running(&inst().tProgram)) program_kill(&inst().tProgram);
  end_record();
}

void stop_request() {
  TEST_END_RECORD_TYPE &r = inst().tEndRecord;
  r.bError = VOIP_ANALYSE_ERR_STOPPED;
  r.bResult = 0;
  r.boNormalExited = 0;
  stop_sequence();
}

void voip_analyse_handle_terminated(const char *function) {
  int status = 0;
  if (!test_program_ended_logged(&status, __LINE__, function)) return;
  stop_test_ctrl_timer();
  const uint32_t s = static_cast<uint32_t>(status);
  TEST_END_RECORD_TYPE &r = inst().tEndRecord;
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
  end_record();
}

void start_voip_analyse_ctrl_process() {
  char test[8], port[8], dev[24];
  snprintf(test, sizeof test, "-t%d", inst().bTestId);
  snprintf(port, sizeof port, "-p%u", VOIP_ANALYSE_SIP_PORT);
  const char *name = inst().tServiceInfoA.acBaseIfName;
  snprintf(dev, sizeof dev, "-i%.*s", static_cast<int>(strnlen(name, sizeof inst().tServiceInfoA.acBaseIfName)), name);
  const char *const argv[] = {PROGRAM, test, port, dev, nullptr};
  inst().bTimeout = VOIP_ANALYSE_START_S;
  start_test_ctrl_timer(VOIP_ANALYSE_TIMER_START, VOIP_ANALYSE_START_S);
  test_program_start(&tMonitorRow, argv, 0);
  go(VOIP_ANALYSE_STATE_STARTING);
  // The instance's generic machine sees the start trigger once more, now with the analysis starting.
  test_run_instance();
}

// A start report of the monitor already known (the generic machine's second run hands the same
// report on): nothing new. Any other start report is not the monitor's.
void repeated_start_report(const char *function) {
  const PROGRAM_RECORD_TYPE &p = inst().tProgram;
  if (program_reported(&p) && body() >= TEST_CE_PROGRAM_BODY &&
      get_be32(bytes() + TEST_CE_FULL_PID_AT) == static_cast<uint32_t>(p.tProgram)) {
    return;
  }
  test_program_started_logged(__LINE__, function);
}

void log_unhandled(const char *function) {
  if (type() == MSG_CC_COMMON) {
    voip_analyse_log(__LINE__, function, "unhandled MSG_CC_COMMON event: %d", cc_event());
  } else if (type() == MSG_CE_TEST_COMMON) {
    voip_analyse_log(__LINE__, function, "unhandled MSG_CE_TEST_COMMON event: %d", ce_event());
  } else {
    voip_analyse_log(__LINE__, function, "unhandled message %d", type());
  }
}

// ---- the states ----

void voip_analyse_state_idle(uint32_t) {
  if (type() == MSG_CC_COMMON && cc_event() == TEST_EV_ACTIVATED) {
    voip_analyse_reset_calls();
    create_home_side();
    start_voip_analyse_ctrl_process();
    return;
  }
  log_unhandled(__func__);
}

void voip_analyse_state_starting(uint32_t) {
  if (type() == MSG_CE_TEST_COMMON) {
    switch (ce_event()) {
      case TEST_CE_EV_STARTED:
        if (!test_program_started_logged(__LINE__, __func__)) return;
        go(VOIP_ANALYSE_STATE_RUNNING);
        // The generic machine runs once more with the monitor's start report.
        test_run_instance();
        return;
      case TEST_CE_EV_TERMINATED:
        voip_analyse_handle_terminated(__func__);
        return;
      default:
        log_unhandled(__func__);
        return;
    }
  }
  if (type() == MSG_EXPIRY) {
    if (!started_test_ctrl_timer()) return;
    inst().tEndRecord.bError = VOIP_ANALYSE_ERR_NO_START;
    stop_sequence();
    return;
  }
  if (cc_stop()) {
    stop_request();
    return;
  }
  log_unhandled(__func__);
}

void voip_analyse_state_running(uint32_t) {
  if (cc_stop()) {
    stop_request();
    return;
  }
  if (type() != MSG_CE_TEST_COMMON) {
    log_unhandled(__func__);
    return;
  }
  switch (const uint16_t ev = ce_event()) {
    case TEST_CE_EV_STARTED:
      repeated_start_report(__func__);
      return;
    case TEST_CE_EV_TERMINATED:
      voip_analyse_handle_terminated(__func__);
      return;
    case EVENT_CE_TEST_VOIP_ANALYSE_CALL_IND:
    case EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND:
    case EVENT_CE_TEST_VOIP_ANALYSE_RTCP_IND:
      voip_analyse_handle_report(ev);
      return;
    default:
      log_unhandled(__func__);
  }
}

void voip_analyse_state_stopping(uint32_t) {
  if (type() == MSG_CE_TEST_COMMON) {
    switch (ce_event()) {
      case TEST_CE_EV_STARTED:
        // The monitor is known already in this state: a second start report is not its own.
        test_program_started_logged(__LINE__, __func__);
        return;
      case TEST_CE_EV_TERMINATED:
        inst().tEndRecord.bError = VOIP_ANALYSE_ERR_STOPPED;
        voip_analyse_handle_terminated(__func__);
        return;
      default:
        log_unhandled(__func__);
        return;
    }
  }
  if (type() == MSG_EXPIRY) {
    if (!started_test_ctrl_timer()) return;
    // The monitor did not end after SIGTERM: killed, the test ends without waiting for it.
    test_program_guard_expired(&tMonitorRow, __LINE__);
    go(VOIP_ANALYSE_STATE_IDLE);
    return;
  }
  voip_analyse_log(__LINE__, __func__, "unhandled message %d", type());
}

const ADT_SM_STATE_DEF_TYPE a1tVoipAnalyseStates[VOIP_ANALYSE_NOF_STATES] = {
    ADT_SM_STATE_DEF(VOIP_ANALYSE_STATE_IDLE, voip_analyse_state_idle),
    ADT_SM_STATE_DEF(VOIP_ANALYSE_STATE_STARTING, voip_analyse_state_starting),
    ADT_SM_STATE_DEF(VOIP_ANALYSE_STATE_RUNNING, voip_analyse_state_running),
    ADT_SM_STATE_DEF(VOIP_ANALYSE_STATE_STOPPING, voip_analyse_state_stopping),
};

}  // namespace

void voip_analyse_log(unsigned line, const char *function, const char *format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, LOG_RED "ANALYSE %4u %s:" LOG_COL(60) "%s" LOG_RESET,
               line, function, text);
}

void reg_voip_analyse_state_machine() {
  adt_sm_new_with_states(&inst().ptTypeSm, a1tVoipAnalyseStates, VOIP_ANALYSE_NOF_STATES, inst().bTestId);
}

VOIP_ANALYSE_CALL_TYPE &voip_analyse_call(uint8_t index) { return a1tCalls[index % VOIP_ANALYSE_NOF_CALLS]; }

void voip_analyse_reset_calls() {
  for (VOIP_ANALYSE_CALL_TYPE &c : a1tCalls) {
    c = {};
    for (VOIP_ANALYSE_SIDE_TYPE &s : c.a2tSide) reset_side(s);
  }
}

uint16_t voip_analyse_duration(const VOIP_ANALYSE_CALL_TYPE &call) {
  return static_cast<uint16_t>(call.dwCurrentTime - call.dwStartTime);
}

void voip_analyse_record(uint8_t index, uint8_t out[VOIP_ANALYSE_RECORD_BODY - 1]) {
  const VOIP_ANALYSE_CALL_TYPE &c = voip_analyse_call(index);
  const VOIP_ANALYSE_SIDE_TYPE &s0 = c.a2tSide[0], &s1 = c.a2tSide[1];
  // Offsets of the values from message byte 16.
  auto at = [out](std::size_t message_byte) { return out + (message_byte - 16); };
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
  put_le16(at(36), s1.wRtcpJitter);
  put_le16(at(38), s0.wRtcpJitter);
  put_le16(at(40), voip_analyse_duration(c));
  put_le32(at(42), s0.dwRtpReceived);
  put_le32(at(46), s1.dwRtpReceived);
  put_le32(at(50), s0.dwRtpLost);
  put_le32(at(54), s1.dwRtpLost);
  put_le16(at(60), s0.wDelay);
  put_le16(at(64), s1.wDelay);
  memcpy(at(66), c.acIpTx, VOIP_ANALYSE_IP_SIZE);
  memcpy(at(116), c.acIpRx, VOIP_ANALYSE_IP_SIZE);
  memcpy(at(166), c.acUserTx, VOIP_ANALYSE_USER_SIZE);
  memcpy(at(197), c.acUserRx, VOIP_ANALYSE_USER_SIZE);
  memcpy(at(228), c.acNumberTx, VOIP_ANALYSE_NUMBER_SIZE);
  memcpy(at(239), c.acNumberRx, VOIP_ANALYSE_NUMBER_SIZE);
}

void voip_analyse_handle_report(uint16_t event) {
  const uint16_t need = event == EVENT_CE_TEST_VOIP_ANALYSE_CALL_IND  ? VOIP_ANALYSE_CALL_IND_BODY
                        : event == EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND ? VOIP_ANALYSE_RTP_IND_BODY
                                                                      : VOIP_ANALYSE_RTCP_IND_BODY;
  if (body() < need) {
    voip_analyse_log(__LINE__, __func__, "report %d of %u body bytes (%u needed), dropped", event, body(), need);
    return;
  }
  const uint8_t index = bytes()[INDEX_AT];
  const uint8_t second = bytes()[SIDE_AT];   // the status of a call report, else the side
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
    call_report(index);
    return;
  }
  if (second > 1) {
    voip_analyse_log(__LINE__, __func__, "report %d of call %d with side %d, dropped", event, index, second);
    return;
  }
  if (event == EVENT_CE_TEST_VOIP_ANALYSE_RTP_IND) {
    rtp_report(index, second);
  } else {
    rtcp_report(index, second);
  }
}
