// The truepace path-MTU sub-test: a first ping (56 bytes) checks that the server answers, then the
// binary search of the path MTU test (the same search and the same ping command lines) finds the
// largest packet that passes with fragmentation forbidden, starting from the MTU of service A's
// first interface. It fills the path-MTU and ping results and reports its end to the main machine
// (MSG_CC_TEST_COMMON event 6 with its end record) once the search has finished, the first ping
// failed or the test was stopped.
//
// The Zelvo-hosted test's ping sub-test (type 36) is this machine with its first ping alone: five
// echoes of 56 bytes, no search; every reply updates the running statistics and the jitter and goes
// to the menu as record 159, and the run's end gives the baseline RTT. The states, the stop and the
// kill handling are the same.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cstring>

#include "test/core/source/test_path_mtu.h"
#include "test/core/source/test_ping.h"
#include "test/core/source/test_program.h"
#include "test/speed/source/test_truepace.h"
#include "test/speed/source/truepace_metrics.h"

enum TRUEPACE_PATH_MTU_STATE_TYPE : uint32_t {
  TRUEPACE_PATH_MTU_STATE_IDLE = 0,
  TRUEPACE_PATH_MTU_STATE_RUNNING = 1,
  TRUEPACE_PATH_MTU_STATE_END_AWAITING = 2,
  TRUEPACE_PATH_MTU_STATE_END_KILL = 3,
};
inline constexpr uint32_t TRUEPACE_PATH_MTU_NOF_STATES = 4;

struct PM_TEST_CTRL_TYPE {
  timespec tStart;
  TIMER_HANDLE_TYPE *ptTimer;
  uint8_t bProgressTimeout;
  uint16_t wIntervalMs;
  uint8_t bDeadlineBase;
  uint8_t bCount;
  uint8_t boSearchRunning;
  uint8_t boSearchFinished;
  uint8_t boReportOnEnd;
  TEST_PATH_MTU_SEARCH_TYPE tSearch;  // low bound, high bound, packet size
  uint16_t wMtuFound;
  uint8_t *pbProfile;
  TRUEPACE_RESULT_TYPE *ptResults;
  TEST_END_RECORD_TYPE tEndRecord;
  ADT_SM_TYPE **pptSm;
  const uint8_t *pboStopRequested;
  const TRUEPACE_SERVER_ADDRESS_TYPE *ptServer;
  const uint8_t *pbIpMode;
  uint8_t bTestId;
  // The run is stopped because it did not end after its report: its end reports the sub-test's end.
  uint8_t boAbandoned;
  uint8_t boRepliesSeen;
  // The machine made at the last registration: a test that was ended without its own end (its type
  // area cleared since) still holds it, and the next registration frees it.
  ADT_SM_TYPE *ptHeldSm;
  uint8_t bHeldOwner;
  // The Zelvo-hosted ping: its results, running statistics and jitter.
  uint8_t boZelvo;
  ZELVO_TRUEPACE_RESULT_TYPE *ptZelvoResults;
  uint32_t a1dwStatistics[3];
  ZELVO_TRUEPACE_JITTER_TYPE tJitter;
  uint32_t dwJitter;
  const TEST_PROGRAM_ROW_TYPE *ptPing, *ptPing6;
  const char *pcTag;
};
using ZELVO_PM_TEST_CTRL_TYPE = PM_TEST_CTRL_TYPE;

namespace {

PM_TEST_CTRL_TYPE tPmTestCtrl, tZelvoPmTestCtrl;
PM_TEST_CTRL_TYPE *ptPmTestCtrl = &tPmTestCtrl;
ZELVO_PM_TEST_CTRL_TYPE *ptZelvoPmTestCtrl = &tZelvoPmTestCtrl;
// The record of the machine that runs now (set by each state's entry).
PM_TEST_CTRL_TYPE *ptCurrent = &tPmTestCtrl;

constexpr uint16_t TIMER_RUN = 1, TIMER_END = 3, TIMER_KILL = 4;
constexpr uint32_t RUN_FIRST_EXTRA_S = 35, RUN_EXTRA_S = 40, END_S = 5, KILL_S = 30;
constexpr int32_t FIRST_SIZE = 56;
constexpr uint8_t ZELVO_COUNT = 5, ZELVO_DEADLINE_BASE = 5;
// A reply of the device's ping: its round-trip time at 22, then its three running round-trip
// statistics at 26, 30 and 34; the final statistics from 37.
constexpr std::size_t REPLY_RTT_AT = 22, REPLY_STATS_AT = 26, STATS_AT = 37;
constexpr uint16_t REPLY_BODY = 2 + 4 + 1 + 16;
constexpr uint8_t ERR_NO_DATA = 3, ERR_NO_ANSWER = 4;
constexpr std::size_t RTT_AT = 37;

}  // namespace

const TEST_PROGRAM_ROW_TYPE tTruepacePing = {
    "source/test_truepace_path_mtu", "truepace_start_path_mtu_ctrl_process", "truepace_path_mtu_ctrl_process",
    "truepace_start_ping_process", 136, 137, 138, 135, SIGINT, &tTestExitRulePing};
const TEST_PROGRAM_ROW_TYPE tTruepacePing6 = {
    "source/test_truepace_path_mtu", "truepace_start_path_mtu_ctrl_process", "truepace_path_mtu_ctrl_process",
    "truepace_start_ping_process", 136, 137, 13, 135, SIGINT, &tTestExitRulePing};
const TEST_PROGRAM_ROW_TYPE tZelvoTruepacePing = {
    "source/test_zelvo_truepace_ping", "zelvo_truepace_start_ping_ctrl_process", "zelvo_truepace_ping_ctrl_process",
    "zelvo_truepace_start_ping_process", 136, 137, 138, 135, SIGINT, &tTestExitRulePing};
const TEST_PROGRAM_ROW_TYPE tZelvoTruepacePing6 = {
    "source/test_zelvo_truepace_ping", "zelvo_truepace_start_ping_ctrl_process", "zelvo_truepace_ping_ctrl_process",
    "zelvo_truepace_start_ping_process", 136, 137, 13, 135, SIGINT, &tTestExitRulePing};

namespace {

#define PM_LOG(fmt, ...) TEST_LOG("%s " fmt, pm().pcTag, ##__VA_ARGS__)

PM_TEST_CTRL_TYPE &pm() { return *ptCurrent; }
TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
void go(uint32_t s) { adt_sm_set_state_id(pm().pptSm, s); }

void start_sub_timer(uint16_t id, uint32_t seconds) {
  TIMER_HANDLE_TYPE &t = *pm().ptTimer;
  if ((t.abId[0] | t.abId[1]) != 0) stop_timer(&t);
  memset(&t, 0, sizeof t);
  put_be16(t.abId, id);
  t.abId[2] = pm().bTestId;
  start_timer(&t, seconds);
}

void stop_sub_timer() {
  TIMER_HANDLE_TYPE &t = *pm().ptTimer;
  if ((t.abId[0] | t.abId[1]) != 0) stop_timer(&t);
  memset(t.abId, 0, 2);
}

bool sub_timer_expired(TEST_CTX_TYPE &ctx) {
  if (!truepace_expiry_of(ctx, *pm().ptTimer)) return false;
  memset(pm().ptTimer->abId, 0, 2);
  return true;
}

void truepace_start_path_mtu_ctrl_process(TEST_CTX_TYPE &ctx) {
  PM_TEST_CTRL_TYPE &p = pm();
  TEST_IP_TARGET_TYPE target{};
  target.tDest = *p.ptServer;
  target.bIpMode = *p.pbIpMode;
  const bool v6 = target.bIpMode == TEST_IP_MODE_V6;
  TEST_PING_CALL_TYPE c{};
  c.wIntervalMs = p.wIntervalMs;
  c.pcMtuMode = "do";
  // The Zelvo-hosted ping passes its packet size itself as the payload.
  c.iSize = p.boZelvo ? p.tSearch.iSize : truepace_ping_payload(v6, p.tSearch.iSize);
  c.iDeadline = p.bDeadlineBase + 1;
  c.dwCount = p.bCount;
  c.pcIfName = inst(ctx).tServiceInfoA.acIfName2;
  start_ping_program(ctx, v6 ? p.ptPing6 : p.ptPing, target, c);
}

void send_end(TEST_CTX_TYPE &ctx) {
  uint8_t u[TRUEPACE_CC_UNION_SIZE] = {};
  memcpy(u, &pm().tEndRecord, sizeof pm().tEndRecord);
  truepace_send_msg_cc_test_common(ctx, TRUEPACE_CC_ENDED, u);
}

// The next run, its timer started: the first run's for its progress timeout + 35 s, every search
// run's for its interval + 40 s.
void next_run(TEST_CTX_TYPE &ctx, bool first) {
  PM_TEST_CTRL_TYPE &p = pm();
  p.bProgressTimeout = static_cast<uint8_t>(p.wIntervalMs / 1000 + 5);
  start_sub_timer(TIMER_RUN, first ? p.bProgressTimeout + RUN_FIRST_EXTRA_S : p.wIntervalMs / 1000 + RUN_EXTRA_S);
  truepace_start_path_mtu_ctrl_process(ctx);
  go(TRUEPACE_PATH_MTU_STATE_RUNNING);
}

// The first ping's exit code in the end record: the ping's own codes (201 and above) mapped as the
// path MTU test maps them, some naming an error.
void first_exit(TEST_CTX_TYPE &ctx, int status) {
  TEST_END_RECORD_TYPE &r = pm().tEndRecord;
  const TEST_EXIT_RULE_TYPE &rule = tTestExitRulePing;
  const uint8_t code = static_cast<uint8_t>(WEXITSTATUS(status));
  r.boNormalExited = 1;
  r.bExitStatus = code;
  if (code < rule.bThreshold) {
    r.boNormalExited = 0;
    return;
  }
  r.bExitStatus = static_cast<uint8_t>(code + rule.bOffset);
  for (const auto &special : rule.a1tSpecial) {
    if (special.bMapped != r.bExitStatus) continue;
    r.bError = special.bError;
    inst(ctx).bErrorDetail = 1;
  }
}

// The Zelvo-hosted run's end: with replies (or a clean exit) the ping-run flag and the baseline RTT.
void zelvo_ping_evaluated() {
  PM_TEST_CTRL_TYPE &p = pm();
  if (p.tEndRecord.bExitStatus == 0 || p.boRepliesSeen) {
    p.ptZelvoResults->boPingRun = 1;
    p.ptZelvoResults->dwBaseRtt = p.a1dwStatistics[0];
  } else {
    p.tEndRecord.bResult = 0;
  }
  p.boRepliesSeen = 0;
}

void zelvo_send_result(TEST_CTX_TYPE &ctx) {
  uint8_t out[ZELVO_TRUEPACE_RESULT_RECORD_SIZE];
  const ZELVO_TRUEPACE_RESULT_TYPE &r = *pm().ptZelvoResults;
  zelvo_truepace_encode_result(r, r.wIntervalReports, out);
  send_msg_mc_test_with_union(ctx, ZELVO_TRUEPACE_RECORD_RESULT, out + 1, ZELVO_TRUEPACE_RESULT_RECORD_SIZE - 1);
}

void zelvo_copy_statistics() {
  PM_TEST_CTRL_TYPE &p = pm();
  memcpy(p.ptZelvoResults->a1dwRtt, p.a1dwStatistics, sizeof p.a1dwStatistics);
  p.ptZelvoResults->dwJitter = p.dwJitter;
}

// One reply: the running statistics and the jitter, record 159.
void zelvo_reply(TEST_CTX_TYPE &ctx) {
  PM_TEST_CTRL_TYPE &p = pm();
  if (!test_ce_long_enough(ctx, REPLY_BODY)) return;
  stop_sub_timer();
  const uint8_t *b = msg_bytes(msg(ctx));
  p.dwJitter = zelvo_truepace_jitter_add(&p.tJitter, get_be32(b + REPLY_RTT_AT));
  for (std::size_t i = 0; i < 3; ++i) p.a1dwStatistics[i] = get_be32(b + REPLY_STATS_AT + 4 * i);
  zelvo_copy_statistics();
  zelvo_send_result(ctx);
}

// The final statistics: with replies, the program's figures and the jitter, record 159.
void zelvo_statistics(TEST_CTX_TYPE &ctx) {
  PM_TEST_CTRL_TYPE &p = pm();
  if (!test_ce_long_enough(ctx, TEST_PING_STATISTICS_BODY)) return;
  const uint8_t *b = msg_bytes(msg(ctx));
  const uint32_t received = get_be32(b + TEST_PING_RECEIVED_AT);
  if (received > 0 && received <= p.bCount) p.boRepliesSeen = 1;
  if (!p.boRepliesSeen) return;
  p.dwJitter = zelvo_truepace_jitter(p.tJitter);
  for (std::size_t i = 0; i < 3; ++i) p.a1dwStatistics[i] = get_be32(b + STATS_AT + 4 * i);
  p.ptZelvoResults->boPingStatistics = 1;
  zelvo_copy_statistics();
  zelvo_send_result(ctx);
}

void truepace_path_mtu_ping_ended(TEST_CTX_TYPE &ctx) {
  PM_TEST_CTRL_TYPE &p = pm();
  int status = 0;
  if (!test_program_ended(ctx, &status)) {
    PM_LOG("end of a program that does not run for the test, ignored");
    return;
  }
  stop_sub_timer();
  if (!*p.pboStopRequested && !p.boAbandoned) {
    if (!p.boSearchRunning) {
      if (!WIFEXITED(status)) {
        p.tEndRecord.boNormalExited = 0;
        // A ping that was killed measured nothing: the Zelvo-hosted run reports it as failed.
        if (p.boZelvo) p.tEndRecord.bResult = 0;
      } else {
        first_exit(ctx, status);
        if (p.boZelvo) {
          zelvo_ping_evaluated();
        } else if (p.tEndRecord.bExitStatus == 0 || p.boRepliesSeen) {
          p.boSearchRunning = 1;
          p.boReportOnEnd = 1;
          p.tSearch.iHigh = test_interface_mtu(inst(ctx).tServiceInfoA);
          p.tSearch.iLow = 0;
          p.tSearch.iSize = p.tSearch.iHigh / 2;
          next_run(ctx, false);
          p.boRepliesSeen = 0;
        } else {
          p.tEndRecord.bResult = 0;
          p.boRepliesSeen = 0;
        }
      }
    } else {
      const bool exited = WIFEXITED(status);
      const int code = exited ? WEXITSTATUS(status) : -1;
      p.tEndRecord.bExitStatus = static_cast<uint8_t>(exited ? code : 0);
      int32_t mtu = 0;
      if (test_path_mtu_search_step(&p.tSearch, code == 0 || p.boRepliesSeen, &mtu)) {
        p.boRepliesSeen = 0;
        next_run(ctx, false);
      } else {
        p.boSearchFinished = 1;
        p.wMtuFound = static_cast<uint16_t>(mtu < 0 ? 0 : mtu);
        p.ptResults->wMtu = p.wMtuFound;
        p.ptResults->boMtuValid = p.wMtuFound != 0 ? 1 : 0;
        if (!p.ptResults->boMtuValid) {
          // Not even the smallest size passed after the first ping: the run measured nothing.
          PM_LOG("no size above the first ping passed, no path MTU");
          p.tEndRecord.bResult = 0;
        }
      }
    }
  }
  if (!p.boReportOnEnd || p.boSearchFinished || *p.pboStopRequested || p.boAbandoned) {
    send_end(ctx);
    go(TRUEPACE_PATH_MTU_STATE_IDLE);
  }
}

void statistics(TEST_CTX_TYPE &ctx) {
  PM_TEST_CTRL_TYPE &p = pm();
  if (p.boZelvo) {
    zelvo_statistics(ctx);
    return;
  }
  if (!test_ce_long_enough(ctx, TEST_PING_STATISTICS_BODY)) return;
  const uint8_t *b = msg_bytes(msg(ctx));
  const uint32_t received = get_be32(b + TEST_PING_RECEIVED_AT);
  if (received > 0 && received <= p.bCount) p.boRepliesSeen = 1;
  if (p.boRepliesSeen) {
    p.ptResults->boPingValid = 1;
    p.ptResults->dwBaseRtt = get_be32(b + RTT_AT);
  }
}

// The ping's stop under the kill guard, which runs whatever the signal did while a control process
// is held: a killed one reports no end, and only the guard ends the run then.
void kill_program(TEST_CTX_TYPE &ctx) {
  if (test_program_stop_held(ctx, pm().ptPing)) start_sub_timer(TIMER_KILL, KILL_S);
  go(TRUEPACE_PATH_MTU_STATE_END_KILL);
}

void log_unhandled(TEST_CTX_TYPE &ctx, const char *ce_text) {
  if (test_msg_type(ctx) == MSG_CE_TEST_COMMON) PM_LOG("%s %d", ce_text, test_ce_event(ctx));
  else if (test_msg_type(ctx) == MSG_CC_TEST_COMMON) PM_LOG("unhandled CC_TEST_COMMON_EVENT: %d", msg(ctx)->abBody[0]);
  else if (test_msg_type(ctx) != MSG_EXPIRY) PM_LOG("unhandled message: %d", test_msg_type(ctx));
}

bool cc_test(TEST_CTX_TYPE &ctx, uint8_t ev) {
  return test_msg_type(ctx) == MSG_CC_TEST_COMMON && msg(ctx)->abBody[0] == ev;
}

void truepace_path_mtu_state_idle(TEST_CTX_TYPE &ctx) {
  if (!cc_test(ctx, TRUEPACE_CC_START)) {
    log_unhandled(ctx, "unhandled CE_TEST_EVENT:");
    return;
  }
  PM_TEST_CTRL_TYPE &p = pm();
  clock_gettime(CLOCK_MONOTONIC, &p.tStart);
  p.wIntervalMs = 1000;
  p.tSearch = {0, 0, FIRST_SIZE};
  p.wMtuFound = 0;
  p.bCount = 3;
  p.boSearchRunning = p.boSearchFinished = p.boReportOnEnd = p.boAbandoned = 0;
  p.bDeadlineBase = 1;
  if (p.boZelvo) {
    p.bCount = ZELVO_COUNT;
    p.bDeadlineBase = ZELVO_DEADLINE_BASE;
    memset(p.a1dwStatistics, 0, sizeof p.a1dwStatistics);
    p.tJitter = {};
    p.dwJitter = 0;
    p.ptZelvoResults->boPingStatistics = 0;
    zelvo_copy_statistics();
  } else {
    p.ptResults->boMtuValid = 0;
    p.ptResults->wMtu = 0;
  }
  p.tEndRecord = {1, 0, 0, 0, {}, 0};
  p.boRepliesSeen = 0;
  next_run(ctx, true);
}

void truepace_path_mtu_state_running(TEST_CTX_TYPE &ctx) {
  PM_TEST_CTRL_TYPE &p = pm();
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started(ctx)) PM_LOG("start report of a program that is not the test's, ignored");
      return;
    case TEST_CE_EV_TERMINATED:
      truepace_path_mtu_ping_ended(ctx);
      return;
    case TEST_PING_EV_NO_ANSWER:
      stop_sub_timer();
      if (p.boZelvo && p.ptZelvoResults->wIntervalReports != UINT16_MAX) ++p.ptZelvoResults->wIntervalReports;
      p.tEndRecord.bError = ERR_NO_ANSWER;
      start_sub_timer(TIMER_RUN, p.bProgressTimeout);
      return;
    case TEST_PING_EV_REPLY:
      if (p.boZelvo) zelvo_reply(ctx);
      return;
    case TEST_PING_EV_STATISTICS:
      statistics(ctx);
      start_sub_timer(TIMER_END, END_S);
      go(TRUEPACE_PATH_MTU_STATE_END_AWAITING);
      return;
    case TEST_PING_EV_FAILED:
      p.tEndRecord.bError = ERR_NO_DATA;
      start_sub_timer(TIMER_END, END_S);
      go(TRUEPACE_PATH_MTU_STATE_END_AWAITING);
      return;
    case 0xFFFF:
      break;
    default:
      PM_LOG("unhandled CE_TEST_EVENT: %d", test_ce_event(ctx));
      return;
  }
  if (cc_test(ctx, TRUEPACE_CC_STOP) || sub_timer_expired(ctx)) {
    kill_program(ctx);
  } else {
    log_unhandled(ctx, "unhandled CE_TEST_EVENT:");
  }
}

void truepace_path_mtu_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_TERMINATED:
      truepace_path_mtu_ping_ended(ctx);
      return;
    case TEST_PING_EV_FAILED:
      return;
    case 0xFFFF:
      break;
    default:
      PM_LOG("unhandled MSG_CE_TEST_COMMON: %d", test_ce_event(ctx));
      return;
  }
  if (sub_timer_expired(ctx)) {
    // The program did not end after its report: stopped as a stop does, its end reports the end record.
    // The run did not end as a run ends: its record says failed, so the test never ends as a success
    // on it.
    PM_LOG("ping did not end after its report, stopped");
    pm().boAbandoned = 1;
    pm().tEndRecord.bResult = 0;
    kill_program(ctx);
  } else if (cc_test(ctx, TRUEPACE_CC_STOP)) {
    kill_program(ctx);
  } else {
    log_unhandled(ctx, "unhandled MSG_CE_TEST_COMMON:");
  }
}

void truepace_path_mtu_state_kill(TEST_CTX_TYPE &ctx) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      if (test_program_started(ctx)) kill_program(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      truepace_path_mtu_ping_ended(ctx);
      return;
    case TEST_PING_EV_NO_ANSWER:
      kill_program(ctx);
      return;
    case TEST_PING_EV_STATISTICS:
      start_sub_timer(TIMER_END, END_S);
      go(TRUEPACE_PATH_MTU_STATE_END_AWAITING);
      return;
    case 0xFFFF:
      break;
    default:
      PM_LOG("unhandled MSG_CE_TEST_COMMON: %d", test_ce_event(ctx));
      return;
  }
  if (sub_timer_expired(ctx)) {
    program_kill(&inst(ctx).tProgram);
    // The run was cut off (its program would not end, or its control process died): no path MTU,
    // no ping run stands, and its record says failed, so the test never ends as a success on it.
    pm().tEndRecord.bResult = 0;
    send_end(ctx);
    __send_mc_system_error(1, pm().ptPing->bOriginNoStop, 0, inst(ctx).bTestId, pm().ptPing->pcSourceFile, __LINE__,
                           nullptr);
    go(TRUEPACE_PATH_MTU_STATE_IDLE);
  } else {
    log_unhandled(ctx, "unhandled MSG_CE_TEST_COMMON:");
  }
}

// Each machine's states run the shared handlers over its own record.
template <PM_TEST_CTRL_TYPE *R, void (*F)(TEST_CTX_TYPE &ctx)>
void on(TEST_CTX_TYPE &ctx) {
  ptCurrent = R;
  F(ctx);
}

const ADT_SM_STATE_DEF_TYPE a1tZelvoPingStates[TRUEPACE_PATH_MTU_NOF_STATES] = {
    {TRUEPACE_PATH_MTU_STATE_IDLE, "ZELVO_TRUEPACE_PING_STATE_IDLE", nullptr,
     LINE_STATE_THUNK<on<&tZelvoPmTestCtrl, truepace_path_mtu_state_idle>>::run},
    {TRUEPACE_PATH_MTU_STATE_RUNNING, "ZELVO_TRUEPACE_PING_STATE_RUNNING", nullptr,
     LINE_STATE_THUNK<on<&tZelvoPmTestCtrl, truepace_path_mtu_state_running>>::run},
    {TRUEPACE_PATH_MTU_STATE_END_AWAITING, "ZELVO_TRUEPACE_PING_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<on<&tZelvoPmTestCtrl, truepace_path_mtu_state_end_awaiting>>::run},
    {TRUEPACE_PATH_MTU_STATE_END_KILL, "ZELVO_TRUEPACE_PING_STATE_END_KILL", nullptr,
     LINE_STATE_THUNK<on<&tZelvoPmTestCtrl, truepace_path_mtu_state_kill>>::run},
};

const ADT_SM_STATE_DEF_TYPE a1tPathMtuStates[TRUEPACE_PATH_MTU_NOF_STATES] = {
    {TRUEPACE_PATH_MTU_STATE_IDLE, "TRUEPACE_PATH_MTU_STATE_IDLE", nullptr,
     LINE_STATE_THUNK<on<&tPmTestCtrl, truepace_path_mtu_state_idle>>::run},
    {TRUEPACE_PATH_MTU_STATE_RUNNING, "TRUEPACE_PATH_MTU_STATE_RUNNING", nullptr,
     LINE_STATE_THUNK<on<&tPmTestCtrl, truepace_path_mtu_state_running>>::run},
    {TRUEPACE_PATH_MTU_STATE_END_AWAITING, "TRUEPACE_PATH_MTU_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<on<&tPmTestCtrl, truepace_path_mtu_state_end_awaiting>>::run},
    {TRUEPACE_PATH_MTU_STATE_END_KILL, "TRUEPACE_PATH_MTU_STATE_END_KILL", nullptr,
     LINE_STATE_THUNK<on<&tPmTestCtrl, truepace_path_mtu_state_kill>>::run},
};

}  // namespace

int truepace_ping_payload(bool v6, int size) {
  const int headers = v6 ? 48 : 28;
  return size < headers + 1 ? 0 : size - headers;
}

namespace {

void reg(TEST_CTX_TYPE &ctx, PM_TEST_CTRL_TYPE &p, ADT_SM_TYPE **sm, TIMER_HANDLE_TYPE *timer, const uint8_t *stop,
         const TRUEPACE_SERVER_ADDRESS_TYPE *server, const uint8_t *ip_mode, const ADT_SM_STATE_DEF_TYPE *states) {
  ADT_SM_TYPE *held = p.ptHeldSm;
  const uint8_t owner = p.bHeldOwner;
  if (truepace_held_machine_orphaned(ctx, held, owner)) adt_sm_free(&held);
  memset(&p, 0, sizeof p);
  p.bHeldOwner = inst(ctx).bTestId;
  p.pptSm = sm;
  p.ptTimer = timer;
  p.pboStopRequested = stop;
  p.ptServer = server;
  p.pbIpMode = ip_mode;
  p.bTestId = inst(ctx).bTestId;
  adt_sm_new_with_states(p.pptSm, states, TRUEPACE_PATH_MTU_NOF_STATES, inst(ctx).bTestId);
  p.ptHeldSm = *p.pptSm;
}

void unreg(PM_TEST_CTRL_TYPE &p) {
  if (p.pptSm != nullptr && *p.pptSm != nullptr) adt_sm_free(p.pptSm);
  p.ptHeldSm = nullptr;
}

}  // namespace

void reg_truepace_path_mtu_state_machine(TEST_CTX_TYPE &ctx, const TRUEPACE_SUBTEST_BIND_TYPE &b) {
  PM_TEST_CTRL_TYPE &p = *ptPmTestCtrl;
  reg(ctx, p, b.pptSm, b.ptTimer, b.pboStopRequested, b.ptServer, b.pbIpMode, a1tPathMtuStates);
  p.pbProfile = b.pbProfile;
  p.ptResults = b.ptResults;
  p.ptPing = &tTruepacePing;
  p.ptPing6 = &tTruepacePing6;
  p.pcTag = "TQ PathMtu";
}

void unreg_truepace_path_mtu_state_machine() { unreg(*ptPmTestCtrl); }

void reg_zelvo_truepace_ping_state_machine(TEST_CTX_TYPE &ctx, const ZELVO_TRUEPACE_PING_BIND_TYPE &b) {
  ZELVO_PM_TEST_CTRL_TYPE &p = *ptZelvoPmTestCtrl;
  reg(ctx, p, b.pptSm, b.ptTimer, b.pboStopRequested, b.ptServer, b.pbIpMode, a1tZelvoPingStates);
  p.boZelvo = 1;
  p.ptZelvoResults = b.ptResults;
  p.ptPing = &tZelvoTruepacePing;
  p.ptPing6 = &tZelvoTruepacePing6;
  p.pcTag = "TQ Ping";
}

void unreg_zelvo_truepace_ping_state_machine() { unreg(*ptZelvoPmTestCtrl); }
