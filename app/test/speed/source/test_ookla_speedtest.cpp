// The Ookla speed test (type 32): the device's ookla_ctrl measures, with its own queue (row 72); this
// machine starts it under a control process, hands it the settings, the start and the stop, relays
// its results to the menu and ends the test. A program that does not become ready, or does not end
// after a stop, is killed when its guard runs out and the test ends failed.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/str_func.h"
#include "common_lib/virtual_lines.h"
#include "test/core/source/test_program.h"
#include "test/speed/source/test_ookla_speedtest.h"

namespace {

// The values double as indexes into a1tOoklaStates, so their order must match that table. IDLE
// waits for activation, STARTING waits for ookla_ctrl to be ready, RUNNING relays its results, and
// STOPPING waits for the program to end.
enum OOKLA_SPEEDTEST_STATE_TYPE : uint32_t {
  OOKLA_SPEEDTEST_STATE_IDLE = 0,
  OOKLA_SPEEDTEST_STATE_STARTING = 1,
  OOKLA_SPEEDTEST_STATE_RUNNING = 2,
  OOKLA_SPEEDTEST_STATE_STOPPING = 3,
};
constexpr uint32_t OOKLA_NOF_STATES = 4;

constexpr uint16_t TIMER_READY = 2, TIMER_END = 3;
// READY_S guards the wait for the ready event after the start. END_S guards the wait for the
// program's end after a stop or a finished event.
constexpr uint32_t READY_S = 3, END_S = 5;
constexpr uint16_t EV_READY = 167, EV_FINISHED = 168, EV_SETTINGS = 169, EV_START = 170, EV_STOP = 171,
                   EV_RESULT = 172;
// Event data begins at message byte 17, the offset the header gives for the settings and result
// events.
constexpr std::size_t EV_DATA_AT = 17;
// Both lengths include the 2-byte event word. A finished event carries a status byte and an error
// byte, and a result carries 2 + 184 = 186 bytes.
constexpr uint16_t FINISHED_BODY = 2 + 2, RESULT_BODY = 2 + OOKLA_RESULT_SIZE;
// ERR_PRESET is set at activation and survives a successful run. ERR_REFUSED marks settings that
// forbid a start, and ERR_STOPPED marks a run that was asked to stop.
constexpr uint8_t ERR_STOPPED = 1, ERR_REFUSED = 58, ERR_PRESET = 103;
// A finished status of 5 means the byte after it is ookla_ctrl's own error code, which becomes the
// test's error.
constexpr uint8_t STATUS_OWN_ERROR = 5;
constexpr std::size_t IP_PROFILE_SELECTION_AT = 694, IP_PROFILE_SERVER_AT = 695;
// An IP-profile entry with this virtual-line id has no line record to look up, so its PPP flag is
// 0.
constexpr uint8_t NO_VL = 51;
constexpr uint8_t RECORD_RESULT = 112;

// Per-instance data kept in the instance's type area; the static_assert keeps it within that
// area's size.
struct OOKLA_AREA_TYPE {
  OOKLA_SETTINGS_TYPE tSettings;
  // Passed to ookla_ctrl as its third argument.
  uint8_t boNotLte;
  // Set once a result of the final kind arrives; it decides whether a later finished event counts
  // as success.
  uint8_t boFinalResult;
};
static_assert(sizeof(OOKLA_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);

// The start failures in the test's own form: the instance, then the failing function.
void failed_log(const TEST_PROGRAM_FAILURE_TYPE &f) {
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO, "TEST %d %s %s", f.bTestId, f.pcFunction, f.pcText);
}

}  // namespace

const TEST_PROGRAM_ROW_TYPE tOoklaProgram = {"source/test_ookla_speedtest",
                                             "ookla_speedtest_start_ookla_ctrl_ctrl_process",
                                             "ookla_speedtest_ookla_ctrl_ctrl_process",
                                             "ookla_speedtest_start_ookla_ctrl_process",
                                             139,
                                             140,
                                             141,
                                             0,
                                             SIGKILL,
                                             nullptr,
                                             0,
                                             nullptr,
                                             0,
                                             failed_log};

namespace {

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
OOKLA_AREA_TYPE &area(TEST_CTX_TYPE &ctx) { return *reinterpret_cast<OOKLA_AREA_TYPE *>(inst(ctx).abTypeArea); }
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)); }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t body(TEST_CTX_TYPE &ctx) { return msg_body_length(msg(ctx)); }
// Returns 0xFFFF for any message that is not MSG_CE_TEST_COMMON, so the state switches fall
// through to their default. The event is the big-endian first two body bytes.
uint16_t ce_event(TEST_CTX_TYPE &ctx) { return type(ctx) == MSG_CE_TEST_COMMON ? get_be16(msg(ctx)->abBody) : 0xFFFF; }
bool cc_event(TEST_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && msg(ctx)->abBody[0] == ev; }
// A stop and a failure from the control side take the same stop path.
bool stop_or_failure(TEST_CTX_TYPE &ctx) { return cc_event(ctx, TEST_EV_STOP) || cc_event(ctx, TEST_EV_FAILED); }
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }
const char *state_name(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_as_string(&inst(ctx).ptTypeSm); }

// Logs a message that no state handled; rate-information events are dropped without a log.
void log_other(TEST_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      TEST_LOG("TEST %d %s unhandled MSG_CE_TEST_COMMON event: %d", inst(ctx).bTestId, state_name(ctx), ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      TEST_LOG("TEST %d %s rcvd unknown event <%d>", inst(ctx).bTestId, state_name(ctx), msg(ctx)->abBody[0]);
      return;
    case MSG_CC_COMMON_INFO:
      if (msg(ctx)->abBody[0] != TEST_INFO_EV_RATES) {
        TEST_LOG("TEST %d %s rcvd unknown event <%d>", inst(ctx).bTestId, state_name(ctx), msg(ctx)->abBody[0]);
      }
      return;
    default:
      TEST_LOG("TEST %d %s unknown msg type <%d>", inst(ctx).bTestId, state_name(ctx), type(ctx));
  }
}

void send_command(TEST_CTX_TYPE &ctx, uint16_t event) {
  // Every command has the same 84-byte data part (86 less the event word). Only the settings event
  // fills it, and start and stop send zeros.
  uint8_t data[OOKLA_COMMAND_BODY - 2] = {};
  if (event == EV_SETTINGS) memcpy(data, &area(ctx).tSettings, sizeof area(ctx).tSettings);
  send_msg_ce_test_with_union(ctx, IPC_OOKLA_CTRL, event, data, sizeof data);
}

// Ends the run by stopping the guard, closing the queue to ookla_ctrl and reporting the end to the
// menu. It then returns to IDLE, where the next activation is accepted.
void end_test(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  close_snd_msg_queue(IPC_OOKLA_CTRL);
  send_msg_mc_test_end(ctx);
  go(ctx, OOKLA_SPEEDTEST_STATE_IDLE);
}

// Event 4: the program ended; its control process reaped.
bool program_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  return test_program_ended_logged(ctx, &status, __LINE__, __func__);
}

// Event 4 before the program was asked to end: the test fails.
void ended_early(TEST_CTX_TYPE &ctx) {
  // If the end cannot be confirmed, nothing changes and the state stays as it was.
  if (!program_ended(ctx)) return;
  // Only the result turns to failure; the error keeps its earlier value, ERR_PRESET unless a stop
  // changed it.
  end_record(ctx).bResult = 0;
  end_test(ctx);
}

// After the stop command, the program's end in STOPPING ends the test. If the end does not come
// within 5 s, guard_expired kills the program.
void stop(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  end_record(ctx).bError = ERR_STOPPED;
  start_test_ctrl_timer(ctx, TIMER_END, END_S);
  send_command(ctx, EV_STOP);
  go(ctx, OOKLA_SPEEDTEST_STATE_STOPPING);
}

// A guard ran out: the program is killed (its control process reaped) and the test ends failed.
void guard_expired(TEST_CTX_TYPE &ctx) {
  TEST_LOG("TEST %d %s: ookla_ctrl did not answer in time, killed", inst(ctx).bTestId, state_name(ctx));
  program_kill(&inst(ctx).tProgram);
  end_record(ctx).bResult = 0;
  end_test(ctx);
}

// An expiry counts as the guard's only while started_test_ctrl_timer reports the control timer as
// started; any other expiry is just logged.
bool guard_expiry(TEST_CTX_TYPE &ctx) { return type(ctx) == MSG_EXPIRY && started_test_ctrl_timer(ctx); }

void start_ookla_ctrl(TEST_CTX_TYPE &ctx) {
  // Static, so the pointers placed in argv stay valid after this function returns; each start
  // overwrites them.
  static char index[8], not_lte[8];
  snprintf(index, sizeof index, "%d", inst(ctx).bTestId);
  snprintf(not_lte, sizeof not_lte, "%d", area(ctx).boNotLte);
  static const char *argv[4];
  argv[0] = "ookla_ctrl";
  argv[1] = index;
  argv[2] = not_lte;
  argv[3] = nullptr;
  test_program_start(ctx, &tOoklaProgram, argv, 0);
}

// ---- the result ----

void ookla_speedtest_handle_ookla_result(TEST_CTX_TYPE &ctx) {
  // A short result is dropped unforwarded; for example, a body of 100 bytes is below 186.
  if (body(ctx) < RESULT_BODY) {
    TEST_LOG("TEST %d %s: result with %u body bytes too short, dropped", inst(ctx).bTestId, state_name(ctx), body(ctx));
    return;
  }
  uint8_t record[OOKLA_RESULT_SIZE];
  // The record is copied out of the message, so the conversion changes the copy and not the
  // message.
  memcpy(record, bytes(ctx) + EV_DATA_AT, sizeof record);
  // A record of an unknown kind is only logged and is still forwarded unconverted.
  if (!ookla_convert_result(record)) {
    TEST_LOG("TEST %d %s rcvd unknown ookla result <%d>", inst(ctx).bTestId, state_name(ctx), record[0]);
  } else if (record[0] == OOKLA_RESULT_FINAL) {
    area(ctx).boFinalResult = 1;
  }
  send_msg_mc_test_with_union(ctx, RECORD_RESULT, record, sizeof record);
}

// ---- the states ----

void collect_settings(TEST_CTX_TYPE &ctx) {
  OOKLA_AREA_TYPE &a = area(ctx);
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  OOKLA_SETTINGS_TYPE &s = a.tSettings;
  // Without an IP profile, the selection and the server index keep whatever the area already held.
  if (ip != nullptr) {
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(ip);
    s.bSelection = raw[IP_PROFILE_SELECTION_AT];
    s.bServerIndex = raw[IP_PROFILE_SERVER_AT];
  }
  constexpr std::size_t nof_servers = sizeof conf.a1tOoklaAddress / sizeof conf.a1tOoklaAddress[0];
  // An index beyond the table leaves abServer as it was. With selection 1 and an empty record, the
  // start is refused in IDLE.
  if (s.bServerIndex < nof_servers) {
    memcpy(s.abServer, conf.a1tOoklaAddress[s.bServerIndex], sizeof s.abServer);
  } else {
    TEST_LOG("TEST %d: no Ookla server %d in the table", inst(ctx).bTestId, s.bServerIndex);
  }
  // The line of the test's first service: the first selected entry of its list in the IP profile.
  if (ip != nullptr) {
    const uint32_t svc = inst(ctx).dwServiceA;
    // A service number beyond the line kinds falls back to the data line.
    const uint32_t kind = svc < NOF_IP_PROFILE_LINE_KINDS ? svc : static_cast<uint32_t>(IP_LINE_DATA);
    const IP_PROFILE_LINE_TYPE &line = ip->atLines[kind];
    // Only the first used entry decides the PPP flag; with no used entry the flag keeps its old
    // value.
    for (const IP_PROFILE_VL_TYPE &e : line.atVl) {
      if (e.bUsed != 1) continue;
      const VIRTUAL_PROFILE_TYPE *vl = e.bVlId != NO_VL ? conf_vl_record(&conf, e.bVlId) : nullptr;
      // ookla_ctrl's flag is connection type 1 exactly: a line ip_ctrl hands to ppp_ctrl (3) is not one.
      s.boPppLine = vl != nullptr && vl->bConnectionType == VL_CONNECTION_PPP ? 1 : 0;
      break;
    }
  }
  s.bLineByte = inst(ctx).tServiceInfoA.bIpVersion;
  a.boNotLte = lte_mode_is_configured() ? 0 : 1;
  // Cleared so that a final result from an earlier run cannot count for this one.
  a.boFinalResult = 0;
}

// Only bytes 0 to 4 are checked: a record whose first five bytes are zero counts as none, whatever
// follows.
bool server_given(const uint8_t server[80]) { return (server[0] | server[1] | server[2] | server[3] | server[4]) != 0; }

void ookla_speedtest_state_idle(TEST_CTX_TYPE &ctx) {
  if (!cc_event(ctx, TEST_EV_ACTIVATED)) {
    if (type(ctx) == MSG_CC_COMMON) log_other(ctx);
    else TEST_LOG("message %d while no Ookla test runs, ignored", type(ctx));
    return;
  }
  collect_settings(ctx);
  const OOKLA_SETTINGS_TYPE &s = area(ctx).tSettings;
  // Success with ERR_PRESET is the default; a run that ends after a final result keeps both
  // values.
  end_record(ctx).bError = ERR_PRESET;
  end_record(ctx).bResult = 1;
  // The start is refused for selection 0 with line byte 1, or selection 1 without a server. The
  // test then ends at once, no program starts and the state stays IDLE.
  if ((s.bSelection == 0 && s.bLineByte == 1) || (s.bSelection == 1 && !server_given(s.abServer))) {
    end_record(ctx).bError = ERR_REFUSED;
    end_record(ctx).bResult = 0;
    send_msg_mc_test_end(ctx);
    return;
  }
  // The guard is started before the program, so a program that never becomes ready is killed after
  // 3 s.
  start_test_ctrl_timer(ctx, TIMER_READY, READY_S);
  start_ookla_ctrl(ctx);
  go(ctx, OOKLA_SPEEDTEST_STATE_STARTING);
}

void ookla_speedtest_state_starting(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      // The start is only logged here; the move on waits for the ready event.
      test_program_started_logged(ctx, __LINE__, __func__);
      return;
    case EV_READY:
      stop_test_ctrl_timer(ctx);
      // The settings must reach ookla_ctrl before the start.
      send_command(ctx, EV_SETTINGS);
      send_command(ctx, EV_START);
      go(ctx, OOKLA_SPEEDTEST_STATE_RUNNING);
      return;
    case TEST_CE_EV_TERMINATED:
      ended_early(ctx);
      return;
    default:
      break;
  }
  // A stop here reaches a program that is not ready yet; STOPPING then ignores its ready event.
  if (stop_or_failure(ctx)) {
    stop(ctx);
  } else if (guard_expiry(ctx)) {
    guard_expired(ctx);
  } else {
    log_other(ctx);
  }
}

void ookla_speedtest_state_running(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case EV_RESULT:
      ookla_speedtest_handle_ookla_result(ctx);
      return;
    case EV_FINISHED:
      if (body(ctx) < FINISHED_BODY) {
        TEST_LOG("TEST %d %s: finished event with %u body bytes too short, dropped", inst(ctx).bTestId, state_name(ctx),
                 body(ctx));
        return;
      }
      // A finish without a final result is a failure. Status 5 takes ookla_ctrl's error byte at
      // 18, and any other status gives 103. For example, bytes 17 and 18 of 5 and 42 give error
      // 42.
      if (!area(ctx).boFinalResult) {
        end_record(ctx).bError = bytes(ctx)[EV_DATA_AT] == STATUS_OWN_ERROR ? bytes(ctx)[EV_DATA_AT + 1] : ERR_PRESET;
        end_record(ctx).bResult = 0;
      }
      // The program ends now; its end is guarded as after a stop.
      start_test_ctrl_timer(ctx, TIMER_END, END_S);
      go(ctx, OOKLA_SPEEDTEST_STATE_STOPPING);
      return;
    case TEST_CE_EV_TERMINATED:
      ended_early(ctx);
      return;
    default:
      break;
  }
  if (stop_or_failure(ctx)) {
    stop(ctx);
  } else {
    // RUNNING starts no guard, so a timer expiry here is only logged.
    log_other(ctx);
  }
}

void ookla_speedtest_state_stopping(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      // If the program's start is confirmed only after the stop, the stop state, a fresh guard and
      // the stop command are all set again.
      if (!test_program_started_logged(ctx, __LINE__, __func__)) return;
      end_record(ctx).bError = ERR_STOPPED;
      start_test_ctrl_timer(ctx, TIMER_END, END_S);
      send_command(ctx, EV_STOP);
      return;
    case TEST_CE_EV_TERMINATED:
      // Only a confirmed end finishes the test, with the result set earlier, such as success after
      // a final result.
      if (program_ended(ctx)) end_test(ctx);
      return;
    case EV_FINISHED:
      // Its end follows; the guard waits for it.
      start_test_ctrl_timer(ctx, TIMER_END, END_S);
      return;
    case EV_READY:
      // A late ready event is ignored, so no settings or start are sent after a stop.
      return;
    default:
      break;
  }
  if (guard_expiry(ctx)) {
    guard_expired(ctx);
  } else {
    log_other(ctx);
  }
}

// The table is indexed by state id in enum order; each thunk adapts a handler to the machine's
// call form.
const ADT_SM_STATE_DEF_TYPE a1tOoklaStates[OOKLA_NOF_STATES] = {
    {OOKLA_SPEEDTEST_STATE_IDLE, "OOKLA_SPEEDTEST_STATE_IDLE", nullptr,
     LINE_STATE_THUNK<ookla_speedtest_state_idle>::run},
    {OOKLA_SPEEDTEST_STATE_STARTING, "OOKLA_SPEEDTEST_STATE_STARTING", nullptr,
     LINE_STATE_THUNK<ookla_speedtest_state_starting>::run},
    {OOKLA_SPEEDTEST_STATE_RUNNING, "OOKLA_SPEEDTEST_STATE_RUNNING", nullptr,
     LINE_STATE_THUNK<ookla_speedtest_state_running>::run},
    {OOKLA_SPEEDTEST_STATE_STOPPING, "OOKLA_SPEEDTEST_STATE_STOPPING", nullptr,
     LINE_STATE_THUNK<ookla_speedtest_state_stopping>::run},
};

// The fields of each result kind: texts of 30 bytes and u32 values, by record offset.
struct KIND_FIELDS_TYPE {
  // Record offsets of the kind's 30-byte texts. Only the first bNofTexts are used, and likewise
  // bNofU32 for the u32 offsets.
  uint8_t a1bTexts[4];
  uint8_t bNofTexts;
  uint8_t a1bU32[10];
  uint8_t bNofU32;
};
// One row for each kind from 0 to 4. For example, kind 1 has no texts and u32 fields at offsets 1
// and 5.
constexpr KIND_FIELDS_TYPE a1tKinds[OOKLA_RESULT_FINAL + 1] = {
    {{1, 35, 65, 95}, 4, {31}, 1},
    {{}, 0, {1, 5}, 2},
    {{}, 0, {1, 6, 10}, 3},
    {{}, 0, {1, 6, 10}, 3},
    {{39, 73, 103, 133}, 4, {1, 5, 9, 14, 18, 22, 27, 31, 35, 69}, 10},
};
constexpr std::size_t TEXT_SIZE = 30;

}  // namespace

bool ookla_convert_result(uint8_t record[OOKLA_RESULT_SIZE]) {
  // A kind above 4 returns false with the record left untouched.
  if (record[0] > OOKLA_RESULT_FINAL) return false;
  const KIND_FIELDS_TYPE &k = a1tKinds[record[0]];
  for (uint8_t i = 0; i < k.bNofTexts; ++i) {
    char *field = reinterpret_cast<char *>(record + k.a1bTexts[i]);
    // A text may fill all 30 bytes without a terminator. If a conversion fails, that field keeps
    // its original bytes.
    const std::size_t length = strnlen(field, TEXT_SIZE);
    char *converted = convert_character_encoding("UTF-8", "ISO-8859-1", field, static_cast<uint32_t>(length));
    if (converted == nullptr) continue;
    // The field is cleared first, so a shorter converted text leaves zero padding; the copy is
    // capped at 30 bytes.
    memset(field, 0, TEXT_SIZE);
    memcpy(field, converted, strnlen(converted, TEXT_SIZE));
    free(converted);
  }
  // Each u32 goes from big-endian to little-endian in place. For example, bytes 00 00 01 02 give
  // 258, which is written back as 02 01 00 00.
  for (uint8_t i = 0; i < k.bNofU32; ++i) put_le32(record + k.a1bU32[i], get_be32(record + k.a1bU32[i]));
  return true;
}

void reg_ookla_speedtest_state_machine(TEST_CTX_TYPE &ctx) {
  // Builds the instance's type machine from the four states, tagged with its test id.
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tOoklaStates, OOKLA_NOF_STATES, inst(ctx).bTestId);
}
