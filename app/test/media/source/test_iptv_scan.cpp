// The IPTV channel scan: outer machine, scan sub-machine, the scan file, the analyzer's start and
// stop, the channel results and the summary.
#include "test/media/source/test_iptv_scan.h"

#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/byteorder.h"
#include "base/root_path.h"
#include "base/error_report.h"
#include "test/core/source/test_program.h"

// Points at tScan once scan() has been called at least once; until then it is nullptr.
SA_SCAN_TEST_CTRL_TYPE *ptSAScanTestCtrl = nullptr;

namespace {

constexpr const char *PROGRAM = "/usr/sbin/stream_analyzer";
constexpr const char *DIRECTORY = "/home/str_ana";
// Returned by iptv_scan_copy_conf for every configuration refusal.
constexpr uint8_t ERROR_CHANNELS = SA_ERROR_CONF_FILE;  // 58
// Set by the outer machine when the service is stopped or fails.
constexpr uint8_t ERROR_STOPPED = 1;
constexpr std::size_t EV_DATA_AT = 17;

// A single record for the whole file, shared by every instance, unlike the sub-machine handles,
// which are kept per instance.
SA_SCAN_TEST_CTRL_TYPE tScan;

// The start failures without the TEST tag.
void failed_log(const TEST_PROGRAM_FAILURE_TYPE &f) {
  // These lines are logged at SEV_ERRNO, with the failing function and the row's text.
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO, "%s(): %s", f.pcFunction, f.pcText);
}

}  // namespace

// The row used by test_program_start and test_program_stop; failed_log is its last member.
const TEST_PROGRAM_ROW_TYPE tIptvScanRow = {
    "source/test_iptv_stream_analyzer_scan", "start_iptv_scan_ctrl_process", "iptv_scan_ctrl_process",
    "start_iptv_scan_process", 11, 12, 13, 0, SIGTERM, nullptr, 0, nullptr, 0, failed_log};

namespace {

// Indexed by state id modulo 2 and modulo 4 in the logs, so an unexpected id still picks a name.
const char *const OUTER_NAMES[] = {"IPTV_SCAN_TEST_STATE_IDLE", "IPTV_SCAN_TEST_STATE_ACTIVATED"};
const char *const SCAN_NAMES[] = {"IPTV_STREAM_ANALYZER_SCAN_STATE_IDLE", "IPTV_STREAM_ANALYZER_SCAN_STATE_STARTING",
                                  "IPTV_STREAM_ANALYZER_SCAN_STATE_ACTIVATED", "IPTV_STREAM_ANALYZER_SCAN_STATE_KILL"};

// Every call resets ptSAScanTestCtrl, so any access through this accessor leaves the global
// pointing at tScan.
SA_SCAN_TEST_CTRL_TYPE &scan() {
  ptSAScanTestCtrl = &tScan;
  return tScan;
}
TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)); }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t body(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)); }
// The CC event is message byte 15, the first body byte; an empty body gives 0xFF. The CE event is
// bytes 15..16, big-endian.
uint8_t cc_event(TEST_CTX_TYPE &ctx) { return body(ctx) >= 1 ? bytes(ctx)[15] : 0xFF; }
uint16_t ce_event(TEST_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CE_TEST_COMMON && body(ctx) >= 2 ? get_be16(bytes(ctx) + 15) : 0xFFFF;
}
bool own_expiry(TEST_CTX_TYPE &ctx) { return type(ctx) == MSG_EXPIRY && started_test_ctrl_timer(ctx); }

uint32_t outer_state(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_id(&inst(ctx).ptTypeSm); }
void outer_go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }
// With no sub-machine, the sub-state reads as 0 and sub_go does nothing.
uint32_t sub_state(TEST_CTX_TYPE &ctx) {
  ADT_SM_TYPE **sm = iptv_scan_sub_machine(ctx);
  return sm != nullptr && *sm != nullptr ? adt_sm_get_state_id(sm) : 0;
}
void sub_go(TEST_CTX_TYPE &ctx, uint32_t s) {
  ADT_SM_TYPE **sm = iptv_scan_sub_machine(ctx);
  if (sm != nullptr && *sm != nullptr) adt_sm_set_state_id(sm, s);
}

// The format takes exactly one int; the text is cut at 95 characters.
void outer_log(TEST_CTX_TYPE &ctx, const char *format, int value) {
  char text[96];
  snprintf(text, sizeof text, format, value);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "%s:" LOG_COL(50) "TEST_IPTV_SCAN %s",
               OUTER_NAMES[outer_state(ctx) % 2], text);
}
void scan_log(unsigned line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
void scan_log(unsigned line, const char *function, const char *format, ...) {
  char text[160];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "%4u %s:" LOG_COL(45) "SCAN %s", line, function,
               text);
}
// Logs the sub-state, test id, test type and one labelled value, always under the name
// iptv_scan_set_test_end.
void told(TEST_CTX_TYPE &ctx, const char *what, int value) {
  scan_log(__LINE__, "iptv_scan_set_test_end", "<%s>     bTestNo<%d> eTestType<%d>     %s<%d>",
           SCAN_NAMES[sub_state(ctx) % 4], inst(ctx).bTestId, static_cast<int>(inst(ctx).eTestType), what, value);
}

void clear_statistics() {
  SA_SCAN_TEST_CTRL_TYPE &s = scan();
  s.dwCount = 0;
  // wMin starts at 0xFFFF, so the first valid value always lowers it; boReady is cleared with the
  // counters.
  s.wMin = 0xFFFF;
  s.wMax = 0;
  s.wAverage = 0;
  s.dwSum = 0;
  s.boReady = 0;
}

// The guard byte comes from the profile head that iptv_scan_copy_conf copied to the start of
// abImage. For example, a byte of 20 gives 20 + IPTV_SCAN_GUARD_EXTRA_S seconds.
uint32_t guard_seconds() { return scan().abImage[IPTV_SCAN_GUARD_AT] + IPTV_SCAN_GUARD_EXTRA_S; }

void start_program(TEST_CTX_TYPE &ctx) {
  static char program[256];
  root_path(program, sizeof program, PROGRAM);
  char number[24];
  // For example, test 3 gives "--bTestNo=3".
  snprintf(number, sizeof number, "--bTestNo=%d", inst(ctx).bTestId);
  const char *const argv[] = {program, number, nullptr};
  test_program_start(ctx, &tIptvScanRow, argv, 0);
}

// SIGTERM to the analyzer when its start was reported; the kill guard runs either way so that the
// test ends even when the stop came before the analyzer's pid.
void stop_program(TEST_CTX_TYPE &ctx) {
  test_program_stop(ctx, &tIptvScanRow);
  // Cleared so that the first kill-timer expiry may send SIGKILL.
  scan().boKillSent = 0;
  start_test_ctrl_timer(ctx, IPTV_SCAN_TIMER_KILL, IPTV_SCAN_KILL_S);
  sub_go(ctx, IPTV_STREAM_ANALYZER_SCAN_STATE_KILL);
}

void unhandled(TEST_CTX_TYPE &ctx, const char *function) {
  // CE and CC test events are logged by event number; every other type, stale expiries included,
  // is logged by type.
  if (type(ctx) == MSG_CE_TEST_COMMON || type(ctx) == MSG_CC_TEST_COMMON) {
    scan_log(__LINE__, function, "rcvd unknown event <%d>",
             type(ctx) == MSG_CE_TEST_COMMON ? ce_event(ctx) : cc_event(ctx));
  } else {
    // A stale expiry (of a timer that no longer runs) is one of these as well.
    scan_log(__LINE__, function, "unknown msg type <%d>", type(ctx));
  }
}

// The analyzer's control process reported its end (event 4).
void program_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  if (!test_program_ended(ctx, &status)) {
    scan_log(__LINE__, __func__, "end of a program that does not run for the test, ignored");
    return;
  }
  // The result goes to iptv_scan_finish first, then to iptv_scan_set_test_end with the wait status
  // from test_program_ended.
  stop_test_ctrl_timer(ctx);
  iptv_scan_finish(ctx);
  iptv_scan_set_test_end(ctx, status, true);
}

void channel_result(TEST_CTX_TYPE &ctx) {
  SA_SCAN_TEST_CTRL_TYPE &s = scan();
  // Six body bytes: the 2-byte event, then channel, valid flag and a 2-byte big-endian value.
  if (body(ctx) < 6) {
    scan_log(__LINE__, __func__, "channel result of %u bytes too short, dropped", body(ctx));
    return;
  }
  const uint8_t channel = bytes(ctx)[EV_DATA_AT], valid = bytes(ctx)[EV_DATA_AT + 1];
  const uint16_t value = get_be16(bytes(ctx) + EV_DATA_AT + 2);
  if (channel >= IPTV_SCAN_NOF_SLOTS) {
    scan_log(__LINE__, __func__, "result for channel<%u> outside the scan list, dropped", channel);
    return;
  }
  // The channel guard restarts on each accepted result, so the analyzer has guard_seconds() until
  // its next one. A dropped result does not restart the guard.
  stop_test_ctrl_timer(ctx);
  // Only valid results enter the count, sum, minimum and maximum; every accepted result goes to
  // the menu.
  if (valid != 0) {
    ++s.dwCount;
    s.dwSum += value;
    if (value < s.wMin) s.wMin = value;
    if (value > s.wMax) s.wMax = value;
  }
  // The record is channel, valid flag and the value little-endian; for example, value 0x0102 gives
  // bytes {ch, v, 0x02, 0x01}.
  uint8_t rec[4] = {channel, valid, 0, 0};
  put_le16(rec + 2, value);
  send_msg_mc_test_with_union(ctx, IPTV_SCAN_RECORD_CHANNEL, rec, sizeof rec);
  start_test_ctrl_timer(ctx, IPTV_SCAN_TIMER_CHANNEL, guard_seconds());
}

void stop_request(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  // A stop request overwrites the end record as a pass, including the error 1 that the outer
  // machine set just before sending the stop.
  r.bResult = 1;
  r.bError = 0;
  r.boNormalExited = 1;
  stop_program(ctx);
}

// ---- the scan sub-machine ----

void iptv_scan_state_idle(TEST_CTX_TYPE &ctx) {
  // A configuration refusal ends the scan at once with that error, and no program is started.
  if (type(ctx) == MSG_CC_TEST_COMMON && cc_event(ctx) == IPTV_SCAN_EV_START) {
    const uint8_t error = iptv_scan_copy_conf(ctx);
    inst(ctx).tEndRecord.bError = error;
    if (error != 0) {
      iptv_scan_set_test_end(ctx, 0, false);
      return;
    }
    // The start timer is armed before the program starts, so it covers the whole start.
    start_test_ctrl_timer(ctx, IPTV_SCAN_TIMER_START, IPTV_SCAN_START_S);
    start_program(ctx);
    sub_go(ctx, IPTV_STREAM_ANALYZER_SCAN_STATE_STARTING);
  } else {
    unhandled(ctx, __func__);
  }
}

// ACTIVATED is entered only once both the analyzer's pid and its own started event are in, in
// either order.
void both_in(TEST_CTX_TYPE &ctx) {
  if (test_program_known(ctx) && scan().boReady) sub_go(ctx, IPTV_STREAM_ANALYZER_SCAN_STATE_ACTIVATED);
}

void iptv_scan_state_starting(TEST_CTX_TYPE &ctx) {
  const uint16_t ev = ce_event(ctx);
  if (ev == TEST_CE_EV_STARTED) {
    if (!test_program_started(ctx)) {
      scan_log(__LINE__, __func__, "start report of a program that is not the test's, ignored");
      return;
    }
    both_in(ctx);
  } else if (ev == EVENT_CE_TEST_IPTV_TEST_PROC_STARTED) {
    // The analyzer's own start: the scan file path goes to it, and the channel guard replaces the
    // start timer.
    stop_test_ctrl_timer(ctx);
    scan().boReady = 1;
    test_stream_analyzer_send_scan_config(ctx, scan().acPath);
    start_test_ctrl_timer(ctx, IPTV_SCAN_TIMER_CHANNEL, guard_seconds());
    both_in(ctx);
  } else if (ev == TEST_CE_EV_TERMINATED) {
    program_ended(ctx);
  } else if (type(ctx) == MSG_CC_TEST_COMMON && cc_event(ctx) == IPTV_SCAN_EV_STOP) {
    stop_request(ctx);
  } else if (type(ctx) == MSG_CC_COMMON_INFO) {
  } else if (own_expiry(ctx)) {
    iptv_scan_abort(ctx, SA_ERROR_START_TIMEOUT);
  } else {
    unhandled(ctx, __func__);
  }
}

void iptv_scan_state_activated(TEST_CTX_TYPE &ctx) {
  const uint16_t ev = ce_event(ctx);
  if (ev == EVENT_CE_TEST_IPTV_RESULT) {
    // Results are the only events that change state here. Errors, QoS events and service info are
    // dropped without a log.
    channel_result(ctx);
  } else if (ev == EVENT_CE_TEST_IPTV_ERROR || ev == EVENT_CE_TEST_IPTV_QOS || type(ctx) == MSG_CC_COMMON_INFO) {
  } else if (ev == TEST_CE_EV_TERMINATED) {
    program_ended(ctx);
  } else if (type(ctx) == MSG_CC_TEST_COMMON && cc_event(ctx) == IPTV_SCAN_EV_STOP) {
    stop_request(ctx);
  } else if (type(ctx) == MSG_CE_TEST_REQ_COMMON && body(ctx) >= 1 && bytes(ctx)[15] == SA_REQ_RESET) {
    clear_statistics();
  } else if (own_expiry(ctx)) {
    // No channel result within the guard time.
    iptv_scan_abort(ctx, SA_ERROR_ACTIVITY_TIMEOUT);
  } else {
    unhandled(ctx, __func__);
  }
}

void iptv_scan_state_kill(TEST_CTX_TYPE &ctx) {
  SA_SCAN_TEST_CTRL_TYPE &s = scan();
  const uint16_t ev = ce_event(ctx);
  if (ev == TEST_CE_EV_TERMINATED) {
    program_ended(ctx);
  } else if (ev == TEST_CE_EV_STARTED) {
    // A late start report: the analyzer is stopped as soon as it is known.
    if (test_program_started(ctx)) {
      // test_program_stop is given the pid only now, since the late start report brought it.
      test_program_stop(ctx, &tIptvScanRow);
    } else {
      scan_log(__LINE__, __func__, "start report of a program that is not the test's, ignored");
    }
  } else if (ev == EVENT_CE_TEST_IPTV_RESULT || ev == EVENT_CE_TEST_IPTV_ERROR ||
             ev == EVENT_CE_TEST_IPTV_TEST_PROC_STARTED) {
  } else if (own_expiry(ctx)) {
    // Each own expiry in KILL records the kill timeout, replacing earlier errors such as a stop's
    // 0.
    inst(ctx).tEndRecord.bError = SA_ERROR_KILL_TIMEOUT;
    // SIGKILL is sent once and only to a known pid, with IPTV_SCAN_KILL_S more seconds. Otherwise
    // the control process is killed at once.
    if (!s.boKillSent && test_program_known(ctx)) {
      program_signal(&inst(ctx).tProgram, SIGKILL);
      s.boKillSent = 1;
      start_test_ctrl_timer(ctx, IPTV_SCAN_TIMER_KILL, IPTV_SCAN_KILL_S);
      return;
    }
    // No pid to signal, or SIGKILL brought no end report: the control process is killed and
    // reaped here and the test ends without its report.
    program_kill(&inst(ctx).tProgram);
    iptv_scan_finish(ctx);
    iptv_scan_set_test_end(ctx, 0, false);
  } else {
    unhandled(ctx, __func__);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tScanStates[] = {
    {IPTV_STREAM_ANALYZER_SCAN_STATE_IDLE, "IPTV_STREAM_ANALYZER_SCAN_STATE_IDLE", nullptr,
     LINE_STATE_THUNK<iptv_scan_state_idle>::run},
    {IPTV_STREAM_ANALYZER_SCAN_STATE_STARTING, "IPTV_STREAM_ANALYZER_SCAN_STATE_STARTING", nullptr,
     LINE_STATE_THUNK<iptv_scan_state_starting>::run},
    {IPTV_STREAM_ANALYZER_SCAN_STATE_ACTIVATED, "IPTV_STREAM_ANALYZER_SCAN_STATE_ACTIVATED", nullptr,
     LINE_STATE_THUNK<iptv_scan_state_activated>::run},
    {IPTV_STREAM_ANALYZER_SCAN_STATE_KILL, "IPTV_STREAM_ANALYZER_SCAN_STATE_KILL", nullptr,
     LINE_STATE_THUNK<iptv_scan_state_kill>::run},
};

// ---- the outer machine ----

void run_sub(TEST_CTX_TYPE &ctx) {
  ADT_SM_TYPE **sm = iptv_scan_sub_machine(ctx);
  // Messages for a sub-machine that does not exist are dropped.
  if (sm != nullptr && *sm != nullptr) line_run(ctx, sm);
}

void test_iptv_scan_state_idle(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON && cc_event(ctx) == TEST_EV_ACTIVATED) {
    // The sub-machine is created anew, and the start event goes out as MSG_CC_TEST_COMMON, which
    // ACTIVATED passes on to the sub-machine's IDLE.
    reg_iptv_stream_analyzer_scan_state_machine(ctx);
    test_send_msg_cc_test_common(ctx, IPTV_SCAN_EV_START);
    outer_go(ctx, IPTV_SCAN_TEST_STATE_ACTIVATED);
  } else if (type(ctx) == MSG_CC_COMMON) {
    outer_log(ctx, "unhandled CC_COMMON_EVENT: %d", cc_event(ctx));
  } else {
    outer_log(ctx, "unhandled message: %d", type(ctx));
  }
}

void test_iptv_scan_state_activated(TEST_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CC_TEST_COMMON:
      if (cc_event(ctx) == IPTV_SCAN_EV_START || cc_event(ctx) == IPTV_SCAN_EV_STOP) {
        run_sub(ctx);
      } else if (cc_event(ctx) == IPTV_SCAN_EV_ENDED) {
        unreg_iptv_stream_analyzer_scan_state_machine(ctx);
        send_msg_mc_test_end(ctx);
        outer_go(ctx, IPTV_SCAN_TEST_STATE_IDLE);
      } else {
        outer_log(ctx, "unhandled CC_TEST_COMMON_EVENT: %d", cc_event(ctx));
      }
      return;
    case MSG_CE_TEST_COMMON: case MSG_CE_TEST_REQ_COMMON: case MSG_EXPIRY:
      run_sub(ctx);
      return;
    case MSG_CC_COMMON:
      if (cc_event(ctx) == TEST_EV_STOP || cc_event(ctx) == TEST_EV_FAILED) {
        // Error 1 is recorded, and the stop reaches the sub-machine as IPTV_SCAN_EV_STOP through
        // the message it is sent.
        inst(ctx).tEndRecord.bError = ERROR_STOPPED;
        test_send_msg_cc_test_common(ctx, IPTV_SCAN_EV_STOP);
      } else {
        outer_log(ctx, "unhandled CC_COMMON_EVENT: %d", cc_event(ctx));
      }
      return;
    case MSG_CC_COMMON_INFO:
      // Info event 0 is dropped silently; any other is logged.
      if (cc_event(ctx) != 0) outer_log(ctx, "unhandled CC_TEST_COMMON_INFO_EVENT: %d", cc_event(ctx));
      return;
    default:
      outer_log(ctx, "unhandled message: %d", type(ctx));
  }
}

const ADT_SM_STATE_DEF_TYPE a1tOuterStates[] = {
    {IPTV_SCAN_TEST_STATE_IDLE, "IPTV_SCAN_TEST_STATE_IDLE", nullptr, LINE_STATE_THUNK<test_iptv_scan_state_idle>::run},
    {IPTV_SCAN_TEST_STATE_ACTIVATED, "IPTV_SCAN_TEST_STATE_ACTIVATED", nullptr,
     LINE_STATE_THUNK<test_iptv_scan_state_activated>::run},
};

}  // namespace

ADT_SM_TYPE **iptv_scan_sub_machine(TEST_CTX_TYPE &ctx) {
  // One handle per instance, kept by this file: a scan that the framework ended without the outer
  // machine's end leaves its sub-machine here, and the next scan on the instance frees it.
  static ADT_SM_TYPE *a1ptSub[TEST_NOF_INSTANCES] = {};
  // Test ids wrap modulo TEST_NOF_INSTANCES, so ids that differ by that count share a handle.
  return &a1ptSub[inst(ctx).bTestId % TEST_NOF_INSTANCES];
}

void reg_iptv_scan_state_machine(TEST_CTX_TYPE &ctx) {
  // A sub-machine left over from an earlier scan is freed before the outer machine is created.
  unreg_iptv_stream_analyzer_scan_state_machine(ctx);
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tOuterStates, 2, inst(ctx).bTestId);
}

void reg_iptv_stream_analyzer_scan_state_machine(TEST_CTX_TYPE &ctx) {
  ADT_SM_TYPE **sm = iptv_scan_sub_machine(ctx);
  // The same freeing is done when the sub-machine is created, so the handle never holds two
  // machines.
  if (*sm != nullptr) adt_sm_free(sm);
  adt_sm_new_with_states(sm, a1tScanStates, 4, inst(ctx).bTestId);
  scan().pptScanSm = sm;
}

void unreg_iptv_stream_analyzer_scan_state_machine(TEST_CTX_TYPE &ctx) {
  ADT_SM_TYPE **sm = iptv_scan_sub_machine(ctx);
  if (*sm != nullptr) adt_sm_free(sm);
  // The shared pointer is cleared only when it belongs to this instance's handle.
  if (scan().pptScanSm == sm) scan().pptScanSm = nullptr;
}

// Returns 0 when the scan file was written. Any refusal returns ERROR_CHANNELS and writes no file,
// but the statistics are cleared either way.
uint8_t iptv_scan_copy_conf(TEST_CTX_TYPE &ctx) {
  SA_SCAN_TEST_CTRL_TYPE &s = scan();
  clear_statistics();
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  if (ip == nullptr) {
    scan_log(__LINE__, __func__, "no IP profile selected");
    return ERROR_CHANNELS;
  }
  const uint8_t index = reinterpret_cast<const uint8_t *>(ip)[SA_IP_SCAN_PROFILE_AT];
  const ALL_CONF_TYPE &conf = inst(ctx).tConf;
  // Only the three scan profiles 0..2 exist.
  if (index >= 3) {
    scan_log(__LINE__, __func__, "IPTV scan profile index<%u> outside the table", index);
    return ERROR_CHANNELS;
  }
  const uint8_t *profile = conf.a1tIptvScanProfile[index];
  unsigned counted = 0;
  // Each slot is two profile bytes, a channel index and an enabled flag; only a flag of exactly 1
  // selects the slot.
  for (std::size_t i = 0; i < IPTV_SCAN_NOF_SLOTS; ++i) {
    const uint8_t channel = profile[IPTV_SCAN_ENTRIES_AT + 2 * i], enabled = profile[IPTV_SCAN_ENTRIES_AT + 2 * i + 1];
    if (enabled != 1) continue;
    if (channel >= SA_NOF_CHANNELS) {
      scan_log(__LINE__, __func__, "Channel index<%u> outside the channel table !OK", channel);
      return ERROR_CHANNELS;
    }
    const uint8_t *c = conf.a1tIptvChannel[channel];
    const uint16_t port = get_be16(c + 8);
    const bool none = c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0;
    if (none || c[3] < 224 || c[3] > 239 || port == 0) {
      scan_log(__LINE__, __func__, "Channel %d.%d.%d.%d:%d !OK", c[3], c[2], c[1], c[0], port);
      return ERROR_CHANNELS;
    }
    // Each channel goes into its own slot's place, so slot i of the profile stays slot i of the
    // image.
    memcpy(s.abImage + IPTV_SCAN_PROFILE_SIZE + i * SA_CHANNEL_SIZE, c, SA_CHANNEL_SIZE);
    ++counted;
  }
  if (counted == 0) {
    scan_log(__LINE__, __func__, "please configure a list of channels");
    return ERROR_CHANNELS;
  }
  // The profile head is written only after every enabled channel has passed its checks.
  memcpy(s.abImage, profile, IPTV_SCAN_PROFILE_SIZE);
  test_stream_analyzer_make_directory();
  // For example, test 2 gives "/home/str_ana/scan.cnf2".
  snprintf(s.acPath, SA_PATH_SIZE, "%s/scan.cnf%u", DIRECTORY, inst(ctx).bTestId);
  return static_cast<uint8_t>(test_stream_analyzer_write_file(s.acPath, s.abImage, IPTV_SCAN_IMAGE_SIZE));
}

void iptv_scan_finish(TEST_CTX_TYPE &ctx) {
  SA_SCAN_TEST_CTRL_TYPE &s = scan();
  // A summary is sent only for an error-free scan.
  if (inst(ctx).tEndRecord.bError == 0) {
    if (s.dwCount != 0) {
      // Rounded mean: a sum of 1001 over 2 results gives (1001 + 1) / 2 = 501. With no valid
      // result, the minimum is reported as 0 instead of 0xFFFF.
      s.wAverage = static_cast<uint16_t>((s.dwSum + s.dwCount / 2) / s.dwCount);
    } else {
      s.wMin = 0;
    }
    uint8_t rec[7] = {1};
    put_le16(rec + 1, s.wMin);
    put_le16(rec + 3, s.wMax);
    put_le16(rec + 5, s.wAverage);
    send_msg_mc_test_with_union(ctx, IPTV_SCAN_RECORD_SUMMARY, rec, sizeof rec);
  }
  // The scan file is removed when a path was set, and the analyzer queue's descriptor is closed.
  if (s.acPath[0] != '\0') unlink(root_path(s.acPath).c_str());
  close_snd_msg_queue(IPC_STREAM_AN_R);
}

void iptv_scan_set_test_end(TEST_CTX_TYPE &ctx, int status, bool have_status) {
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  // Only the low byte of the status is kept, and only when there is one.
  r.bExitStatus = have_status ? static_cast<uint8_t>(status & 0xFF) : 0;
  r.bResult = r.bError == 0 ? 1 : 0;
  r.boNormalExited = r.bExitStatus == 0 ? 1 : 0;
  if (r.bExitStatus != 0) told(ctx, " exit status", r.bExitStatus);
  if (r.bError != 0) told(ctx, "told COMMON_TEST_ERROR_TYPE", r.bError);
  scan().boReady = 0;
  stop_test_ctrl_timer(ctx);
  // IPTV_SCAN_EV_ENDED makes the outer machine free the sub-machine and send the end record.
  test_send_msg_cc_test_common(ctx, IPTV_SCAN_EV_ENDED);
  sub_go(ctx, IPTV_STREAM_ANALYZER_SCAN_STATE_IDLE);
}

void iptv_scan_abort(TEST_CTX_TYPE &ctx, uint8_t error) {
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  // An abort only records the error and stops the analyzer. The test ends later, with the
  // terminated report or the kill guard.
  r.bResult = error == 0 ? 1 : 0;
  r.bError = error;
  r.boNormalExited = 1;
  if (error != 0) told(ctx, "told COMMON_TEST_ERROR_TYPE", error);
  stop_program(ctx);
}
