// The truepace path-MTU sub-test: a first ping (56 bytes) checks that the server answers, then the
// binary search of the path MTU test (the same search and the same ping command lines) finds the
// largest packet that passes with fragmentation forbidden, starting from the MTU of service A's
// first interface. It fills the path-MTU and ping results and reports its end to the main machine
// (MSG_CC_TEST_COMMON event 6 with its end record) once the search has finished, the first ping
// failed or the test was stopped.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cstring>

#include "test/core/source/test_path_mtu.h"
#include "test/core/source/test_ping.h"
#include "test/core/source/test_program.h"
#include "test/speed/source/test_truepace.h"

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
};

namespace {

PM_TEST_CTRL_TYPE tPmTestCtrl;
PM_TEST_CTRL_TYPE *ptPmTestCtrl = &tPmTestCtrl;
uint8_t boRepliesSeen;
// The machine made at the last registration: a test that was ended without its own end (its type
// area cleared since) still holds it, and the next registration frees it.
ADT_SM_TYPE *ptHeldSm;
uint8_t bHeldOwner;

constexpr uint16_t TIMER_RUN = 1, TIMER_END = 3, TIMER_KILL = 4;
constexpr uint32_t RUN_FIRST_EXTRA_S = 35, RUN_EXTRA_S = 40, END_S = 5, KILL_S = 30;
constexpr int32_t FIRST_SIZE = 56;
constexpr uint8_t ERR_NO_DATA = 3, ERR_NO_ANSWER = 4;
constexpr std::size_t RTT_AT = 37;

const TEST_PROGRAM_ROW_TYPE tPing = {"source/test_truepace_path_mtu", "truepace_start_path_mtu_ctrl_process",
                                     "truepace_path_mtu_ctrl_process", "truepace_start_ping_process", 136, 137, 138,
                                     135, SIGINT, &tTestExitRulePing};
const TEST_PROGRAM_ROW_TYPE tPing6 = {"source/test_truepace_path_mtu", "truepace_start_path_mtu_ctrl_process",
                                      "truepace_path_mtu_ctrl_process", "truepace_start_ping_process", 136, 137, 13,
                                      135, SIGINT, &tTestExitRulePing};

#define PM_LOG(...) TEST_LOG("TQ PathMtu " __VA_ARGS__)

PM_TEST_CTRL_TYPE &pm() { return *ptPmTestCtrl; }
TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
LX_MSG_TYPE *msg() { return ptTest->ptMsg; }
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

bool sub_timer_expired() {
  if (!truepace_expiry_of(*pm().ptTimer)) return false;
  memset(pm().ptTimer->abId, 0, 2);
  return true;
}

void truepace_start_path_mtu_ctrl_process() {
  PM_TEST_CTRL_TYPE &p = pm();
  TEST_IP_TARGET_TYPE target{};
  target.tDest = *p.ptServer;
  target.bIpMode = *p.pbIpMode;
  const bool v6 = target.bIpMode == TEST_IP_MODE_V6;
  TEST_PING_CALL_TYPE c{};
  c.wIntervalMs = p.wIntervalMs;
  c.pcMtuMode = "do";
  c.iSize = truepace_ping_payload(v6, p.tSearch.iSize);
  c.iDeadline = p.bDeadlineBase + 1;
  c.dwCount = p.bCount;
  c.pcIfName = inst().tServiceInfoA.acIfName2;
  start_ping_program(v6 ? &tPing6 : &tPing, target, c);
}

void send_end() {
  uint8_t u[TRUEPACE_CC_UNION_SIZE] = {};
  memcpy(u, &pm().tEndRecord, sizeof pm().tEndRecord);
  truepace_send_msg_cc_test_common(TRUEPACE_CC_ENDED, u);
}

// The next run, its timer started: the first run's for its progress timeout + 35 s, every search
// run's for its interval + 40 s.
void next_run(bool first) {
  PM_TEST_CTRL_TYPE &p = pm();
  p.bProgressTimeout = static_cast<uint8_t>(p.wIntervalMs / 1000 + 5);
  start_sub_timer(TIMER_RUN, first ? p.bProgressTimeout + RUN_FIRST_EXTRA_S : p.wIntervalMs / 1000 + RUN_EXTRA_S);
  truepace_start_path_mtu_ctrl_process();
  go(TRUEPACE_PATH_MTU_STATE_RUNNING);
}

// The first ping's exit code in the end record: the ping's own codes (201 and above) mapped as the
// path MTU test maps them, some naming an error.
void first_exit(int status) {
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
    inst().bErrorDetail = 1;
  }
}

void truepace_path_mtu_ping_ended() {
  PM_TEST_CTRL_TYPE &p = pm();
  int status = 0;
  if (!test_program_ended(&status)) {
    PM_LOG("end of a program that does not run for the test, ignored");
    return;
  }
  stop_sub_timer();
  if (!*p.pboStopRequested && !p.boAbandoned) {
    if (!p.boSearchRunning) {
      if (!WIFEXITED(status)) {
        p.tEndRecord.boNormalExited = 0;
      } else {
        first_exit(status);
        if (p.tEndRecord.bExitStatus == 0 || boRepliesSeen) {
          p.boSearchRunning = 1;
          p.boReportOnEnd = 1;
          p.tSearch.iHigh = test_interface_mtu(inst().tServiceInfoA);
          p.tSearch.iLow = 0;
          p.tSearch.iSize = p.tSearch.iHigh / 2;
          next_run(false);
          boRepliesSeen = 0;
        } else {
          p.tEndRecord.bResult = 0;
          boRepliesSeen = 0;
        }
      }
    } else {
      const bool exited = WIFEXITED(status);
      const int code = exited ? WEXITSTATUS(status) : -1;
      p.tEndRecord.bExitStatus = static_cast<uint8_t>(exited ? code : 0);
      int32_t mtu = 0;
      if (test_path_mtu_search_step(&p.tSearch, code == 0 || boRepliesSeen, &mtu)) {
        boRepliesSeen = 0;
        next_run(false);
      } else {
        p.boSearchFinished = 1;
        p.wMtuFound = static_cast<uint16_t>(mtu < 0 ? 0 : mtu);
        p.ptResults->wMtu = p.wMtuFound;
        p.ptResults->boMtuValid = p.wMtuFound != 0 ? 1 : 0;
      }
    }
  }
  if (!p.boReportOnEnd || p.boSearchFinished || *p.pboStopRequested || p.boAbandoned) {
    send_end();
    go(TRUEPACE_PATH_MTU_STATE_IDLE);
  }
}

void statistics() {
  PM_TEST_CTRL_TYPE &p = pm();
  if (!test_ce_long_enough(TEST_PING_STATISTICS_BODY)) return;
  const uint8_t *b = msg_bytes(msg());
  const uint32_t received = get_be32(b + TEST_PING_RECEIVED_AT);
  if (received > 0 && received <= p.bCount) boRepliesSeen = 1;
  if (boRepliesSeen) {
    p.ptResults->boPingValid = 1;
    p.ptResults->dwBaseRtt = get_be32(b + RTT_AT);
  }
}

void kill_program() {
  if (test_program_stop(&tPing)) {
    start_sub_timer(TIMER_KILL, KILL_S);
  }
  go(TRUEPACE_PATH_MTU_STATE_END_KILL);
}

void log_unhandled(const char *ce_text) {
  if (test_msg_type() == MSG_CE_TEST_COMMON) PM_LOG("%s %d", ce_text, test_ce_event());
  else if (test_msg_type() == MSG_CC_TEST_COMMON) PM_LOG("unhandled CC_TEST_COMMON_EVENT: %d", msg()->abBody[0]);
  else if (test_msg_type() != MSG_EXPIRY) PM_LOG("unhandled message: %d", test_msg_type());
}

bool cc_test(uint8_t ev) { return test_msg_type() == MSG_CC_TEST_COMMON && msg()->abBody[0] == ev; }

void truepace_path_mtu_state_idle(uint32_t) {
  if (!cc_test(TRUEPACE_CC_START)) {
    log_unhandled("unhandled CE_TEST_EVENT:");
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
  p.ptResults->boMtuValid = 0;
  p.ptResults->wMtu = 0;
  p.tEndRecord = {1, 0, 0, 0, {}, 0};
  boRepliesSeen = 0;
  next_run(true);
}

void truepace_path_mtu_state_running(uint32_t) {
  PM_TEST_CTRL_TYPE &p = pm();
  switch (test_ce_event()) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started()) PM_LOG("start report of a program that is not the test's, ignored");
      return;
    case TEST_CE_EV_TERMINATED:
      truepace_path_mtu_ping_ended();
      return;
    case TEST_PING_EV_NO_ANSWER:
      p.tEndRecord.bError = ERR_NO_ANSWER;
      start_sub_timer(TIMER_RUN, p.bProgressTimeout);
      return;
    case TEST_PING_EV_REPLY:
      return;
    case TEST_PING_EV_STATISTICS:
      statistics();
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
      PM_LOG("unhandled CE_TEST_EVENT: %d", test_ce_event());
      return;
  }
  if (cc_test(TRUEPACE_CC_STOP) || sub_timer_expired()) {
    kill_program();
  } else {
    log_unhandled("unhandled CE_TEST_EVENT:");
  }
}

void truepace_path_mtu_state_end_awaiting(uint32_t) {
  switch (test_ce_event()) {
    case TEST_CE_EV_TERMINATED:
      truepace_path_mtu_ping_ended();
      return;
    case TEST_PING_EV_FAILED:
      return;
    case 0xFFFF:
      break;
    default:
      PM_LOG("unhandled MSG_CE_TEST_COMMON: %d", test_ce_event());
      return;
  }
  if (sub_timer_expired()) {
    // The program did not end after its report: stopped as a stop does, its end reports the end record.
    PM_LOG("ping did not end after its report, stopped");
    pm().boAbandoned = 1;
    kill_program();
  } else if (cc_test(TRUEPACE_CC_STOP)) {
    kill_program();
  } else {
    log_unhandled("unhandled MSG_CE_TEST_COMMON:");
  }
}

void truepace_path_mtu_state_kill(uint32_t) {
  switch (test_ce_event()) {
    case TEST_CE_EV_STARTED:
      if (test_program_started()) kill_program();
      return;
    case TEST_CE_EV_TERMINATED:
      truepace_path_mtu_ping_ended();
      return;
    case TEST_PING_EV_NO_ANSWER:
      kill_program();
      return;
    case TEST_PING_EV_STATISTICS:
      start_sub_timer(TIMER_END, END_S);
      go(TRUEPACE_PATH_MTU_STATE_END_AWAITING);
      return;
    case 0xFFFF:
      break;
    default:
      PM_LOG("unhandled MSG_CE_TEST_COMMON: %d", test_ce_event());
      return;
  }
  if (sub_timer_expired()) {
    program_kill(&inst().tProgram);
    send_end();
    __send_mc_system_error(1, tPing.bOriginNoStop, 0, inst().bTestId, tPing.pcSourceFile, __LINE__, nullptr);
    go(TRUEPACE_PATH_MTU_STATE_IDLE);
  } else {
    log_unhandled("unhandled MSG_CE_TEST_COMMON:");
  }
}

const ADT_SM_STATE_DEF_TYPE a1tPathMtuStates[TRUEPACE_PATH_MTU_NOF_STATES] = {
    {TRUEPACE_PATH_MTU_STATE_IDLE, "TRUEPACE_PATH_MTU_STATE_IDLE", truepace_path_mtu_state_idle},
    {TRUEPACE_PATH_MTU_STATE_RUNNING, "TRUEPACE_PATH_MTU_STATE_RUNNING", truepace_path_mtu_state_running},
    {TRUEPACE_PATH_MTU_STATE_END_AWAITING, "TRUEPACE_PATH_MTU_STATE_END_AWAITING",
     truepace_path_mtu_state_end_awaiting},
    {TRUEPACE_PATH_MTU_STATE_END_KILL, "TRUEPACE_PATH_MTU_STATE_END_KILL", truepace_path_mtu_state_kill},
};

}  // namespace

int truepace_ping_payload(bool v6, int size) {
  const int headers = v6 ? 48 : 28;
  return size < headers + 1 ? 0 : size - headers;
}

void reg_truepace_path_mtu_state_machine(const TRUEPACE_SUBTEST_BIND_TYPE &b) {
  PM_TEST_CTRL_TYPE &p = pm();
  if (truepace_held_machine_orphaned(ptHeldSm, bHeldOwner)) adt_sm_free(&ptHeldSm);
  bHeldOwner = inst().bTestId;
  memset(&p, 0, sizeof p);
  p.pptSm = b.pptSm;
  p.ptTimer = b.ptTimer;
  p.pbProfile = b.pbProfile;
  p.ptResults = b.ptResults;
  p.pboStopRequested = b.pboStopRequested;
  p.ptServer = b.ptServer;
  p.pbIpMode = b.pbIpMode;
  p.bTestId = inst().bTestId;
  adt_sm_new_with_states(p.pptSm, a1tPathMtuStates, TRUEPACE_PATH_MTU_NOF_STATES, inst().bTestId);
  ptHeldSm = *p.pptSm;
}

void unreg_truepace_path_mtu_state_machine() {
  if (pm().pptSm != nullptr && *pm().pptSm != nullptr) adt_sm_free(pm().pptSm);
  ptHeldSm = nullptr;
}
