// The truepace speed test's main machine (type 35). It measures nothing itself: it finds the
// server, starts the sub-tests one after another through messages to its own process, hands the
// running one what belongs to it and decides from each end report whether to go on. The service's
// default host is reached through a load balancer: its client program (queue 75) asks it for a
// server and ends; only then does the measurement start.
//
// The Zelvo-hosted test (type 36) is the same machine over a variant descriptor: its own profile,
// results and sub-tests (a ping run, then two throughput runs), its stages and record 158 for the
// elapsed time; everything else (the lookups, the load-balancer exchange, stops and ends) is shared.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "base/root_path.h"
#include "common_lib/configuration/source/model_designation.h"
#include "common_lib/id_str_func.h"
#include "common_lib/settings_file.h"
#include "test/core/source/test_program.h"
#include "test/speed/source/iperf_types.h"
#include "test/speed/source/test_truepace.h"
#include "test/speed/source/truepace_metrics.h"

enum TRUEPACE_MAIN_STATE_TYPE : uint32_t {
  TRUEPACE_MAIN_STATE_IDLE = 0,
  TRUEPACE_MAIN_STATE_TQ_LB_DNSLOOKUP = 1,
  TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING = 2,
  TRUEPACE_MAIN_STATE_DNSLOOKUP = 3,
  TRUEPACE_MAIN_STATE_PATH_MTU = 4,
  TRUEPACE_MAIN_STATE_BOTTLENECK_BANDWIDTH = 5,
  TRUEPACE_MAIN_STATE_THROUGHPUT = 6,
  TRUEPACE_MAIN_STATE_END_AWAITING = 7,
};
inline constexpr uint32_t TRUEPACE_MAIN_NOF_STATES = 8;

enum ZELVO_TRUEPACE_MAIN_STATE_TYPE : uint32_t {
  ZELVO_TRUEPACE_MAIN_STATE_IDLE = 0,
  ZELVO_TRUEPACE_MAIN_STATE_TQ_LB_DNSLOOKUP = 1,
  ZELVO_TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING = 2,
  ZELVO_TRUEPACE_MAIN_STATE_DNSLOOKUP = 3,
  ZELVO_TRUEPACE_MAIN_STATE_PING = 4,
  ZELVO_TRUEPACE_MAIN_STATE_THROUGHPUT = 5,
  ZELVO_TRUEPACE_MAIN_STATE_END_AWAITING = 6,
};
inline constexpr uint32_t ZELVO_TRUEPACE_MAIN_NOF_STATES = 7;

// What both variants keep alike in the instance.
struct TRUEPACE_MAIN_COMMON_TYPE {
  TRUEPACE_SERVER_ADDRESS_TYPE tServer;
  char acLookupName[50];
  TRUEPACE_SERVER_ADDRESS_TYPE tLbAddress;
  char acLb1Name[80];
  char acLb2Name[80];
  uint8_t bLbIndex;
  uint8_t boProtocolVersion;
  uint8_t boServerReceived;
  uint8_t bIpPreference;
  uint8_t bIpMode;
  uint8_t boUseLb;
  uint32_t dwStage;
  uint8_t bSeconds, bMinutes;
  uint16_t wHours;
  timespec tStart;  // monotonic: the elapsed time does not jump with the wall clock
  TIMER_HANDLE_TYPE tElapsedTimer;
  TIMER_HANDLE_TYPE tSubTimer;
  uint8_t boStopRequested;
  uint8_t boElapsedRunning;
  // The client was told to stop (a stop, or both load balancers failed): its end ends the test.
  uint8_t boClientEnding;
};

struct TRUEPACE_MAIN_DATA_TYPE {
  TRUEPACE_MAIN_COMMON_TYPE tMain;
  uint8_t abProfile[TRUEPACE_PROFILE_SIZE];
  TRUEPACE_RESULT_TYPE tResults;
  ADT_SM_TYPE *a1ptSubSm[3];  // path MTU, bottleneck bandwidth, throughput
};
static_assert(sizeof(TRUEPACE_MAIN_DATA_TYPE) + alignof(TRUEPACE_MAIN_DATA_TYPE) <= TEST_TYPE_AREA_SIZE);

// The Zelvo-hosted variant: its 188-byte profile (the server address, then the account: byte 71
// credentials present, 72.. user name, 122.. password), its results, the ping and throughput
// sub-machines and the throughput settings it sets for every test.
inline constexpr std::size_t ZELVO_PROFILE_SIZE = 188, ZELVO_PROFILE_ACCOUNT_AT = 71, ZELVO_PROFILE_USER_AT = 72,
                             ZELVO_PROFILE_PASSWORD_AT = 122;
struct ZELVO_TRUEPACE_MAIN_DATA_TYPE {
  TRUEPACE_MAIN_COMMON_TYPE tMain;
  uint8_t abProfile[ZELVO_PROFILE_SIZE];
  ZELVO_TRUEPACE_RESULT_TYPE tResults;
  ADT_SM_TYPE *a1ptSubSm[2];  // ping, throughput
  uint8_t bProgram;
  uint8_t abPorts[80];  // 20 x u16 port (big-endian), 20 x {port index, selected}
  uint16_t wDuration;
  uint8_t bStreams;
  uint16_t wMtu;
};
static_assert(sizeof(ZELVO_TRUEPACE_MAIN_DATA_TYPE) + alignof(ZELVO_TRUEPACE_MAIN_DATA_TYPE) <= TEST_TYPE_AREA_SIZE);

namespace {

constexpr uint16_t TIMER_LOOKUP = 2, TIMER_CLIENT_END = 4, TIMER_ELAPSED = 5, TIMER_END = 7;
constexpr uint32_t LOOKUP_S = 15, CLIENT_END_S = 5, END_S = 10;
constexpr uint8_t ERR_PRESET = 99, ERR_STOPPED = 1, ERR_RESOLUTION = 133, ERR_LB = 164;
constexpr uint8_t RECORD_SERVER_INFO = 161;
constexpr uint32_t STAGE_PATH_MTU = 0, STAGE_BOTTLENECK_1 = 1, STAGE_BOTTLENECK_2 = 2, STAGE_THROUGHPUT_1 = 3,
                   STAGE_THROUGHPUT_2 = 4, STAGE_THROUGHPUT_DONE = 5;
constexpr uint32_t ZELVO_STAGE_PING = 0, ZELVO_STAGE_THROUGHPUT_1 = 1, ZELVO_STAGE_THROUGHPUT_2 = 2,
                   ZELVO_STAGE_THROUGHPUT_DONE = 3;
constexpr uint16_t ZELVO_DURATION_S = 15, ZELVO_MTU = 1500;
constexpr uint8_t ZELVO_STREAMS = 3;
constexpr std::size_t IP_PROFILE_IPERF_CLIENT_AT = 389;
constexpr std::size_t CC_UNION_AT = 16, CC_RUN_MODE = 7;

const TEST_PROGRAM_ROW_TYPE tLbClientProgram = {"source/test_truepace_main",
                                                "truepace_start_tq_lb_client_ctrl_process",
                                                "truepace_tq_lb_client_ctrl_process",
                                                "truepace_start_tq_lb_client_process",
                                                166,
                                                167,
                                                168,
                                                0,
                                                SIGTERM,
                                                nullptr,
                                                0,
                                                nullptr};
const TEST_PROGRAM_ROW_TYPE tZelvoLbClientProgram = {"source/test_zelvo_truepace_main",
                                                     "zelvo_truepace_start_tq_lb_client_ctrl_process",
                                                     "zelvo_truepace_tq_lb_client_ctrl_process",
                                                     "zelvo_truepace_start_tq_lb_client_process",
                                                     166,
                                                     167,
                                                     168,
                                                     0,
                                                     SIGTERM,
                                                     nullptr,
                                                     0,
                                                     nullptr};

// What a variant brings to the shared machine.
struct TRUEPACE_MAIN_VARIANT_TYPE {
  uint8_t bElapsedRecord;
  uint32_t dwStageNone;  // no sub-test yet
  uint32_t dwStateThroughput, dwStateEndAwaiting;
  const TEST_PROGRAM_ROW_TYPE *ptClient;
  // The profile copied from the configuration; the server address is its first 71 bytes.
  uint8_t *(*profile)();
  void (*copy_profile)();
  // A host of the service's own: the account from the settings (and the truepace service ports).
  void (*own_host)(const TRUEPACE_SERVICE_TYPE &svc);
  // The results preset, the settings of every test, the sub-machines registered.
  void (*prepare)();
  void (*unreg_subtests)();
  ADT_SM_TYPE **(*sub_machine)(uint32_t stage);  // nullptr: no sub-test at that stage
  // Event 6 with the sub-test's end record: on to the next run, or the end.
  void (*subtest_ended)();
};
const TRUEPACE_MAIN_VARIANT_TYPE *ptVariant;
const TRUEPACE_MAIN_VARIANT_TYPE &variant() { return *ptVariant; }


TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
template <class T>
T &area_as() {
  constexpr uintptr_t align = alignof(T);
  uint8_t *at = inst().abTypeArea;
  at += (align - reinterpret_cast<uintptr_t>(at) % align) % align;
  return *reinterpret_cast<T *>(at);
}
TRUEPACE_MAIN_DATA_TYPE &tp() { return area_as<TRUEPACE_MAIN_DATA_TYPE>(); }
ZELVO_TRUEPACE_MAIN_DATA_TYPE &zelvo() { return area_as<ZELVO_TRUEPACE_MAIN_DATA_TYPE>(); }
// Both variants' data begin with the common part at the same place.
static_assert(offsetof(TRUEPACE_MAIN_DATA_TYPE, tMain) == 0 && offsetof(ZELVO_TRUEPACE_MAIN_DATA_TYPE, tMain) == 0);
static_assert(alignof(TRUEPACE_MAIN_DATA_TYPE) == alignof(ZELVO_TRUEPACE_MAIN_DATA_TYPE));
TRUEPACE_MAIN_COMMON_TYPE &area() { return tp().tMain; }
TEST_END_RECORD_TYPE &end_record() { return inst().tEndRecord; }
LX_MSG_TYPE *msg() { return ptTest->ptMsg; }
const uint8_t *bytes() { return msg_bytes(msg()); }
void go(uint32_t state) { adt_sm_set_state_id(&inst().ptTypeSm, state); }
uint32_t state() { return adt_sm_get_state_id(&inst().ptTypeSm); }
const char *state_name() { return adt_sm_get_state_as_string(&inst().ptTypeSm); }
bool cc_test_event(uint8_t ev) { return test_msg_type() == MSG_CC_TEST_COMMON && msg()->abBody[0] == ev; }

#define TQ_LOG(...) TEST_LOG("TQ Main " __VA_ARGS__)

// ---- the elapsed time ----

void truepace_main_send_elapsed_time() {
  TRUEPACE_MAIN_COMMON_TYPE &a = area();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t d = static_cast<uint64_t>(now.tv_sec - a.tStart.tv_sec);
  truepace_split_elapsed(d, &a.bSeconds, &a.bMinutes, &a.wHours);
  uint8_t rec[5] = {static_cast<uint8_t>(a.dwStage), a.bSeconds, a.bMinutes, static_cast<uint8_t>(a.wHours >> 8),
                    static_cast<uint8_t>(a.wHours)};
  send_msg_mc_test_with_union(variant().bElapsedRecord, rec, sizeof rec);
}

bool elapsed_expiry() {
  const TRUEPACE_MAIN_COMMON_TYPE &a = area();
  return a.boElapsedRunning && a.tElapsedTimer.abId[1] == TIMER_ELAPSED && truepace_expiry_of(a.tElapsedTimer);
}

// ---- ending ----

void end_test() {
  TRUEPACE_MAIN_COMMON_TYPE &a = area();
  stop_test_ctrl_timer();
  if (a.boElapsedRunning) {
    stop_timer(&a.tElapsedTimer);
    a.boElapsedRunning = 0;
  }
  if (a.tSubTimer.abId[0] != 0 || a.tSubTimer.abId[1] != 0) {
    stop_timer(&a.tSubTimer);
    memset(a.tSubTimer.abId, 0, 2);
  }
  close_snd_msg_queue(TRUEPACE_TQ_LB_QUEUE);
  send_msg_mc_test_end();
  variant().unreg_subtests();
  go(TRUEPACE_MAIN_STATE_IDLE);
}

void end_with(uint8_t error) {
  end_record().bResult = 0;
  end_record().bError = error;
  if (error == ERR_RESOLUTION) {
    end_record().boNormalExited = 1;
    inst().bErrorDetail = 1;
  } else if (error == ERR_LB) {
    end_record().boNormalExited = 0;
  }
}

// The client runs: SIGTERM and 5 s for its end, which then ends the test; else the test ends now.
void end_stopping_client() {
  if (test_program_known() && test_program_stop(variant().ptClient)) {
    area().boClientEnding = 1;
    start_test_ctrl_timer(TIMER_CLIENT_END, CLIENT_END_S);
    go(TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING);
    return;
  }
  end_test();
}

// ---- the sub-tests ----

void send_cc(uint8_t event, uint8_t run_mode = 0) {
  uint8_t u[TRUEPACE_CC_UNION_SIZE] = {};
  u[CC_RUN_MODE] = run_mode;
  truepace_send_msg_cc_test_common(event, u);
}

void truepace_main_start_first_subtest() {
  TRUEPACE_MAIN_COMMON_TYPE &a = area();
  send_msg_mc_test_ip_mode(&a.bIpMode);
  send_cc(TRUEPACE_CC_START);
  a.dwStage = STAGE_PATH_MTU;  // the ping run's stage (0) in the Zelvo-hosted variant
  go(TRUEPACE_MAIN_STATE_PATH_MTU);
}

void truepace_main_exec_substate() {
  ADT_SM_TYPE **sm = variant().sub_machine(area().dwStage);
  if (sm == nullptr) {
    TQ_LOG("unexpected stage: %u", area().dwStage);
    return;
  }
  if (*sm != nullptr) adt_sm_exec_state(sm);
}

// Event 6 with too short a body: dropped (true).
bool end_report_short() {
  if (msg_body_length(msg()) >= TEST_CC_TEST_COMMON_BODY) return false;
  TQ_LOG("sub-test end with %u body bytes too short, dropped", msg_body_length(msg()));
  return true;
}

// A run that is not valid ends the test with the sub-test's end record.
void end_with_subtest_record() {
  memcpy(&end_record(), bytes() + CC_UNION_AT, sizeof(TEST_END_RECORD_TYPE));
  end_test();
}

void end_successfully() {
  end_record() = {1, 0, 1, end_record().bExitStatus, end_record().wCode, end_record().bByte6};
  inst().bErrorDetail = 0;
  end_test();
}

// ---- the truepace variant (type 35) ----

ADT_SM_TYPE **truepace_sub_machine(uint32_t stage) {
  TRUEPACE_MAIN_DATA_TYPE &a = tp();
  switch (stage) {
    case STAGE_PATH_MTU: return &a.a1ptSubSm[0];
    case STAGE_BOTTLENECK_1:
    case STAGE_BOTTLENECK_2: return &a.a1ptSubSm[1];
    case STAGE_THROUGHPUT_1:
    case STAGE_THROUGHPUT_2: return &a.a1ptSubSm[2];
    default: return nullptr;
  }
}

bool truepace_main_subtest_valid() {
  const TRUEPACE_MAIN_DATA_TYPE &a = tp();
  const TRUEPACE_RESULT_TYPE &r = a.tResults;
  const uint32_t stage = a.tMain.dwStage;
  switch (state()) {
    case TRUEPACE_MAIN_STATE_PATH_MTU:
      return r.boMtuValid != 0 && r.boPingValid != 0;
    case TRUEPACE_MAIN_STATE_BOTTLENECK_BANDWIDTH:
      if (stage == STAGE_BOTTLENECK_1 || stage == STAGE_BOTTLENECK_2) return r.a1boRunValid[stage - 1] != 0;
      break;
    case TRUEPACE_MAIN_STATE_THROUGHPUT:
      if (stage == STAGE_THROUGHPUT_1) return r.a1boRunValid[2] != 0;
      if (stage == STAGE_THROUGHPUT_2 || stage == STAGE_THROUGHPUT_DONE) return r.a1boRunValid[3] != 0;
      break;
    default:
      TQ_LOG("unexpected state: %s", state_name());
      return false;
  }
  TQ_LOG("unexpected stage: %u", stage);
  return false;
}

uint8_t first_run_mode() { return tp().abProfile[TRUEPACE_PROFILE_IPERF3_AT] == 1 ? 0 : 2; }

// Event 6: the sub-test's end record; a valid run goes on, another ends the test with its record.
void truepace_subtest_ended() {
  TRUEPACE_MAIN_COMMON_TYPE &a = area();
  if (end_report_short()) return;
  const uint32_t st = state();
  if (st == TRUEPACE_MAIN_STATE_THROUGHPUT && a.dwStage == STAGE_THROUGHPUT_2) {
    a.dwStage = STAGE_THROUGHPUT_DONE;
    truepace_main_send_elapsed_time();
  }
  if (!truepace_main_subtest_valid()) {
    end_with_subtest_record();
    return;
  }
  switch (a.dwStage) {
    case STAGE_PATH_MTU:
    case STAGE_BOTTLENECK_2:
      send_cc(TRUEPACE_CC_START, first_run_mode());
      a.dwStage = STAGE_THROUGHPUT_1;
      truepace_main_send_elapsed_time();
      go(TRUEPACE_MAIN_STATE_THROUGHPUT);
      return;
    case STAGE_BOTTLENECK_1:
      send_cc(TRUEPACE_CC_START, 1);
      a.dwStage = STAGE_BOTTLENECK_2;
      truepace_main_send_elapsed_time();
      return;
    case STAGE_THROUGHPUT_1:
      send_cc(TRUEPACE_CC_START, 1);
      a.dwStage = STAGE_THROUGHPUT_2;
      truepace_main_send_elapsed_time();
      return;
    default:
      end_successfully();
  }
}

// ---- the Zelvo-hosted variant (type 36) ----

ADT_SM_TYPE **zelvo_sub_machine(uint32_t stage) {
  ZELVO_TRUEPACE_MAIN_DATA_TYPE &a = zelvo();
  switch (stage) {
    case ZELVO_STAGE_PING: return &a.a1ptSubSm[0];
    case ZELVO_STAGE_THROUGHPUT_1:
    case ZELVO_STAGE_THROUGHPUT_2: return &a.a1ptSubSm[1];
    default: return nullptr;
  }
}

// The ping run needs its statistics and its run flag. Each throughput run is judged by its own
// run-valid byte: the first run (mode 1) writes byte 29, the second (mode 0) byte 28, so the check
// after the second run (stage 2, or 3 once finished) reads byte 28; a failed second run never
// passes for a success on the first run's byte.
bool zelvo_truepace_main_subtest_valid() {
  const ZELVO_TRUEPACE_MAIN_DATA_TYPE &a = zelvo();
  const ZELVO_TRUEPACE_RESULT_TYPE &r = a.tResults;
  const uint32_t stage = a.tMain.dwStage;
  switch (state()) {
    case ZELVO_TRUEPACE_MAIN_STATE_PING:
      return r.boPingStatistics != 0 && r.boPingRun != 0;
    case ZELVO_TRUEPACE_MAIN_STATE_THROUGHPUT:
      if (stage == ZELVO_STAGE_THROUGHPUT_1) return r.a1boRunValid[1] != 0;
      if (stage == ZELVO_STAGE_THROUGHPUT_2 || stage == ZELVO_STAGE_THROUGHPUT_DONE) return r.a1boRunValid[0] != 0;
      break;
    default:
      TQ_LOG("unexpected state: %s", state_name());
      return false;
  }
  TQ_LOG("unexpected stage: %u", stage);
  return false;
}

void zelvo_subtest_ended() {
  TRUEPACE_MAIN_COMMON_TYPE &a = area();
  if (end_report_short()) return;
  const bool ping = state() == ZELVO_TRUEPACE_MAIN_STATE_PING && a.dwStage == ZELVO_STAGE_PING;
  const bool first = state() == ZELVO_TRUEPACE_MAIN_STATE_THROUGHPUT && a.dwStage == ZELVO_STAGE_THROUGHPUT_1;
  if (!ping && !first) {
    a.dwStage = ZELVO_STAGE_THROUGHPUT_DONE;
    truepace_main_send_elapsed_time();
  }
  if (!zelvo_truepace_main_subtest_valid()) {
    end_with_subtest_record();
    return;
  }
  if (ping) {
    send_cc(TRUEPACE_CC_START, 1);
    a.dwStage = ZELVO_STAGE_THROUGHPUT_1;
    truepace_main_send_elapsed_time();
    go(ZELVO_TRUEPACE_MAIN_STATE_THROUGHPUT);
  } else if (first) {
    send_cc(TRUEPACE_CC_START, 0);
    a.dwStage = ZELVO_STAGE_THROUGHPUT_2;
    truepace_main_send_elapsed_time();
  } else {
    end_successfully();
  }
}

// ---- the lookups ----

void lookup_start(const char *name) {
  const VL_IP_INFO_TYPE &info = inst().tServiceInfoA;
  const DNSLOOKUP_LINE_DATA_TYPE line = dnslookup_line_data(info, info.acIfName);
  dnslookup_send_msg_lookup_start_with_test_ip_type(DNSLOOKUP_CALLER_TEST, IPC_TEST_CTRL, inst().bTestId, name,
                                                    area().bIpPreference, 0, &line);
}

void truepace_main_lookup_load_balancer(const char *name) {
  start_test_ctrl_timer(TIMER_LOOKUP, LOOKUP_S);
  lookup_start(name);
  go(TRUEPACE_MAIN_STATE_TQ_LB_DNSLOOKUP);
}

bool lookup_result(DNSLOOKUP_RESULT_TYPE *r) {
  if (!test_ce_long_enough(2 + sizeof *r)) return false;
  memcpy(r, bytes() + TEST_CE_DATA_AT, sizeof *r);
  return true;
}

void truepace_main_send_lookup_result(const DNSLOOKUP_RESULT_TYPE &r) { dnslookup_send_msg_mc_results(&r, inst().bTestId); }

const char *lb_name() { return area().bLbIndex == 1 ? area().acLb1Name : area().acLb2Name; }

// ---- the load-balancer client ----

void truepace_start_tq_lb_client_ctrl_process() {
  static char index[8];
  snprintf(index, sizeof index, "%d", inst().bTestId);
  static char path[512];
  root_path(path, sizeof path, "/usr/sbin/tq_lb_client");
  static const char *argv[4];
  argv[0] = "tq_lb_client";
  argv[1] = "--testid";
  argv[2] = index;
  argv[3] = nullptr;
  test_program_start(variant().ptClient, argv, 0, nullptr, path);
}

void truepace_main_send_tq_lb_request(const char *name) {
  const TRUEPACE_MAIN_COMMON_TYPE &a = area();
  TQ_LB_REQUEST_TYPE req{};
  req.tAddress = a.tLbAddress;
  if (a.tLbAddress.bKind == TEST_DEST_NAME) snprintf(req.acName, sizeof req.acName, "%s", name);
  req.wPort = TRUEPACE_LB_PORT;
  send_msg_ce_test_with_union(TRUEPACE_TQ_LB_QUEUE, EVENT_CE_TEST_TQ_LB_REQUEST, &req, sizeof req);
  // The load balancer's answer is guarded as the lookup was.
  start_test_ctrl_timer(TIMER_LOOKUP, LOOKUP_S);
}

void send_device_info() {
  const ALL_CONF_TYPE &conf = test_process_conf();
  TQ_LB_DEVICE_INFO_TYPE info{};
  const char *designation = str_of_id(a1tModelDesignations, conf.tDeviceConfig.bModelId);
  snprintf(info.acDesignation, sizeof info.acDesignation, "%s", designation != nullptr ? designation : "");
  info.dwSerial = conf.tDeviceConfig.dwSerialNumber.get();
  info.bIpPreference = area().bIpPreference;
  send_msg_ce_test_with_union(TRUEPACE_TQ_LB_QUEUE, EVENT_CE_TEST_TQ_LB_DEVICE_INFO, &info, sizeof info);
}

// A load balancer failed (no usable address, or its failure with the retry byte): the second one,
// or the end with error 164.
void lb_failed(bool retry) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area();
  if (retry && a.bLbIndex == 1) {
    a.bLbIndex = 2;
    truepace_main_lookup_load_balancer(a.acLb2Name);
    return;
  }
  end_with(ERR_LB);
  end_stopping_client();
}

void lb_server(TRUEPACE_MAIN_COMMON_TYPE &a) {
  if (!test_ce_long_enough(2 + sizeof(TQ_LB_ANSWER_TYPE))) return;
  TQ_LB_ANSWER_TYPE ans;
  memcpy(&ans, bytes() + TEST_CE_DATA_AT, sizeof ans);
  a.boServerReceived = 1;
  if (ans.boIpv6) {
    a.tServer.bKind = TEST_DEST_IPV6;
    a.tServer.tIpv6 = ans.tIpv6;
    a.bIpMode = TEST_IP_MODE_V6;
  } else {
    a.tServer.bKind = TEST_DEST_IPV4;
    a.tServer.tIpv4 = ans.tIpv4;
    a.bIpMode = TEST_IP_MODE_V4;
  }
  DNSLOOKUP_RESULT_TYPE r{};
  snprintf(r.acHost, sizeof r.acHost, "%.*s", static_cast<int>(sizeof a.tServer.acName), a.tServer.acName);
  r.eLookupType = ans.boIpv6 ? (ans.boIpv4 ? 2 : 1) : 0;
  r.boIpv6Found = ans.boIpv6 ? 1 : 0;
  r.boIpv4Found = ans.boIpv4 ? 1 : 0;
  if (ans.boIpv6) r.tIpv6 = ans.tIpv6; else r.bIpv6Code = '0';
  if (ans.boIpv4) r.tIpv4 = ans.tIpv4; else r.bIpv4Code = '.';
  truepace_main_send_lookup_result(r);
  TRUEPACE_SERVER_INFO_TYPE info{};
  info.boIpv4 = ans.boIpv4;
  info.tIpv4 = ans.tIpv4;
  info.boIpv6 = ans.boIpv6;
  info.tIpv6 = ans.tIpv6;
  snprintf(info.acLbName, sizeof info.acLbName, "%s", lb_name());
  send_msg_mc_test_with_union(RECORD_SERVER_INFO, &info, sizeof info);
  const uint8_t ack = ans.boIpv4;
  send_msg_ce_test_with_union(TRUEPACE_TQ_LB_QUEUE, EVENT_CE_TEST_TQ_LB_SERVER_ACK, &ack, sizeof ack);
}

// Event 4 of the client's control process: reaped, its exit in the end record.
bool client_ended() {
  int status = 0;
  if (!test_program_ended(&status)) {
    TQ_LOG("end of a program that does not run for the test, ignored");
    return false;
  }
  stop_test_ctrl_timer();
  end_record().boNormalExited = WIFEXITED(status) ? 1 : 0;
  end_record().bExitStatus = WIFEXITED(status) ? static_cast<uint8_t>(WEXITSTATUS(status)) : 0;
  close_snd_msg_queue(TRUEPACE_TQ_LB_QUEUE);
  return true;
}

// ---- activation ----

bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }
bool ends_with(const char *s, const char *suffix) {
  const std::size_t n = strlen(s), m = strlen(suffix);
  return m <= n && strcmp(s + n - m, suffix) == 0;
}

// The profile: until the configuration places a table of its own, the iperf client profile that the
// IP profile names (the same 369-byte layout).
void truepace_copy_profile() {
  TRUEPACE_MAIN_DATA_TYPE &a = tp();
  const ALL_CONF_TYPE &conf = test_conf();
  const IP_PROFILE_TYPE *ip = test_ip_profile();
  const uint8_t index = ip != nullptr ? reinterpret_cast<const uint8_t *>(ip)[IP_PROFILE_IPERF_CLIENT_AT] : 0xFF;
  constexpr std::size_t nof = sizeof conf.a1tIperfProfile / sizeof conf.a1tIperfProfile[0];
  if (index < nof) {
    memcpy(a.abProfile, conf.a1tIperfProfile[index], sizeof a.abProfile);
  } else {
    TQ_LOG("no truepace profile %d in the table", index);
  }
}

void truepace_own_host(const TRUEPACE_SERVICE_TYPE &svc) {
  uint8_t *p = tp().abProfile;
  memset(p + TRUEPACE_PROFILE_CREDENTIALS_AT, 0, TRUEPACE_PROFILE_PORTS_AT - TRUEPACE_PROFILE_CREDENTIALS_AT);
  if (svc.boAccount) {
    p[TRUEPACE_PROFILE_CREDENTIALS_AT] = 1;
    snprintf(reinterpret_cast<char *>(p + TRUEPACE_PROFILE_PASSWORD_AT), 41, "%s", svc.acPassword);
    snprintf(reinterpret_cast<char *>(p + TRUEPACE_PROFILE_USER_AT), 41, "%s", svc.acUser);
  } else {
    TQ_LOG("no service account set, the service's host is used without credentials");
  }
  memset(p + TRUEPACE_PROFILE_PORTS_AT, 0, 80);
  for (uint8_t i = 0; i < TRUEPACE_NOF_SERVICE_PORTS; ++i) {
    put_be16(p + TRUEPACE_PROFILE_PORTS_AT + 2 * i, static_cast<uint16_t>(TRUEPACE_FIRST_PORT + i));
    p[TRUEPACE_PROFILE_PORTS_AT + 40 + 2 * i] = i;
    p[TRUEPACE_PROFILE_PORTS_AT + 40 + 2 * i + 1] = 1;
  }
}

void truepace_prepare() {
  TRUEPACE_MAIN_DATA_TYPE &a = tp();
  for (uint8_t(&block)[34] : a.tResults.a1abBlock) {
    for (std::size_t at : {0u, 5u, 13u}) {
      block[at] = 0xFE;
      put_be32(block + at + 1, 0xFFFFFFFE);
    }
    block[10] = 0xFD;
    put_be16(block + 11, 0xFFFD);
    put_be32(block + 18, 0xFFFFFFFE);
    put_be32(block + 22, 0xFFFFFFFE);
    put_be16(block + 26, 0xFFFE);
    put_be16(block + 28, 0xFFFE);
    put_be32(block + 30, 0xFFFFFFFE);
  }
  TRUEPACE_MAIN_COMMON_TYPE &m = a.tMain;
  TRUEPACE_SUBTEST_BIND_TYPE b = {nullptr, &m.tSubTimer, a.abProfile, &a.tResults,
                                  &m.boStopRequested, &m.tServer, &m.bIpMode, &m.dwStage};
  b.pptSm = &a.a1ptSubSm[0];
  reg_truepace_path_mtu_state_machine(b);
  b.pptSm = &a.a1ptSubSm[1];
  reg_truepace_bottleneck_bandwidth_state_machine(b);
  b.pptSm = &a.a1ptSubSm[2];
  reg_truepace_throughput_state_machine(b);
}

void truepace_unreg_subtests() {
  unreg_truepace_path_mtu_state_machine();
  unreg_truepace_bottleneck_bandwidth_state_machine();
  unreg_truepace_throughput_state_machine();
}

// The Zelvo-hosted profile: record 0 of its table until the configuration places a selector for it.
// The configuration store has turned the IPv6 address's eight words into network order already.
void zelvo_copy_profile() {
  ZELVO_TRUEPACE_MAIN_DATA_TYPE &a = zelvo();
  const ALL_CONF_TYPE &conf = test_conf();
  static_assert(sizeof conf.a1tTruepace[0] == ZELVO_PROFILE_SIZE);
  memcpy(a.abProfile, conf.a1tTruepace[0], sizeof a.abProfile);
}

void zelvo_own_host(const TRUEPACE_SERVICE_TYPE &svc) {
  uint8_t *p = zelvo().abProfile;
  memset(p + ZELVO_PROFILE_ACCOUNT_AT, 0, ZELVO_PROFILE_PASSWORD_AT + IPERF_PASSWORD_SIZE - ZELVO_PROFILE_ACCOUNT_AT);
  if (!svc.boAccount) {
    TQ_LOG("no service account set, the service's host is used without credentials");
    return;
  }
  p[ZELVO_PROFILE_ACCOUNT_AT] = 1;
  snprintf(reinterpret_cast<char *>(p + ZELVO_PROFILE_USER_AT), IPERF_USER_SIZE, "%s", svc.acUser);
  snprintf(reinterpret_cast<char *>(p + ZELVO_PROFILE_PASSWORD_AT), IPERF_PASSWORD_SIZE, "%s", svc.acPassword);
}

// Every test, whatever the host: iperf3 on the ten service ports, 15 s, 3 streams, MTU 1500.
void zelvo_prepare() {
  ZELVO_TRUEPACE_MAIN_DATA_TYPE &a = zelvo();
  a.bProgram = 1;
  memset(a.abPorts, 0, sizeof a.abPorts);
  for (uint8_t i = 0; i < TRUEPACE_NOF_SERVICE_PORTS; ++i) {
    put_be16(a.abPorts + 2 * i, static_cast<uint16_t>(TRUEPACE_FIRST_PORT + i));
    a.abPorts[40 + 2 * i] = i;
    a.abPorts[40 + 2 * i + 1] = 1;
  }
  a.wDuration = ZELVO_DURATION_S;
  a.bStreams = ZELVO_STREAMS;
  a.wMtu = ZELVO_MTU;
  a.tResults.wIntervalReports = 0;
  for (uint8_t(&block)[ZELVO_BLK_SIZE] : a.tResults.a1abBlock) zelvo_truepace_preset_block(block);
  TRUEPACE_MAIN_COMMON_TYPE &m = a.tMain;
  reg_zelvo_truepace_ping_state_machine(
      {&a.a1ptSubSm[0], &m.tSubTimer, &a.tResults, &m.boStopRequested, &m.tServer, &m.bIpMode});
  reg_zelvo_truepace_throughput_state_machine({&a.a1ptSubSm[1], &m.tSubTimer, &a.bProgram, a.abPorts, &a.wDuration,
                                               a.abProfile + ZELVO_PROFILE_ACCOUNT_AT, &a.bStreams, &a.wMtu,
                                               &a.tResults, &m.tServer, &m.bIpMode, &m.dwStage});
}

void zelvo_unreg_subtests() {
  unreg_zelvo_truepace_ping_state_machine();
  unreg_zelvo_truepace_throughput_state_machine();
}

uint8_t *truepace_profile() { return tp().abProfile; }
uint8_t *zelvo_profile() { return zelvo().abProfile; }

const TRUEPACE_MAIN_VARIANT_TYPE tTruepace = {142,
                                              6,
                                              TRUEPACE_MAIN_STATE_THROUGHPUT,
                                              TRUEPACE_MAIN_STATE_END_AWAITING,
                                              &tLbClientProgram,
                                              truepace_profile,
                                              truepace_copy_profile,
                                              truepace_own_host,
                                              truepace_prepare,
                                              truepace_unreg_subtests,
                                              truepace_sub_machine,
                                              truepace_subtest_ended};
const TRUEPACE_MAIN_VARIANT_TYPE tZelvoTruepace = {158,
                                                   4,
                                                   ZELVO_TRUEPACE_MAIN_STATE_THROUGHPUT,
                                                   ZELVO_TRUEPACE_MAIN_STATE_END_AWAITING,
                                                   &tZelvoLbClientProgram,
                                                   zelvo_profile,
                                                   zelvo_copy_profile,
                                                   zelvo_own_host,
                                                   zelvo_prepare,
                                                   zelvo_unreg_subtests,
                                                   zelvo_sub_machine,
                                                   zelvo_subtest_ended};

void truepace_main_init() {
  TRUEPACE_MAIN_COMMON_TYPE &a = area();
  const TRUEPACE_MAIN_VARIANT_TYPE &v = variant();
  clock_gettime(CLOCK_MONOTONIC, &a.tStart);
  a.dwStage = v.dwStageNone;
  v.copy_profile();
  memcpy(&a.tServer, v.profile(), sizeof a.tServer);
  snprintf(a.acLookupName, sizeof a.acLookupName, "%.*s", static_cast<int>(sizeof a.tServer.acName),
           a.tServer.acName);
  a.bIpPreference = test_conf().tIpVersionTest[0];
  a.boUseLb = 0;
  if (a.tServer.bKind == TEST_DEST_NAME) {
    a.bLbIndex = 1;
    a.boProtocolVersion = 0;
    a.boServerReceived = 0;
    TRUEPACE_SERVICE_TYPE svc;
    truepace_read_service(&svc);
    char domain_suffix[sizeof svc.acDomain + 1];
    snprintf(domain_suffix, sizeof domain_suffix, "%s", svc.acDomain);
    if (ends_with(a.acLookupName, domain_suffix) && starts_with(a.acLookupName, TRUEPACE_SERVICE_WORD)) {
      char def[128];
      snprintf(def, sizeof def, "%s.%s", TRUEPACE_SERVICE_WORD, svc.acDomain);
      if (starts_with(a.acLookupName, def)) {
        a.boUseLb = 1;
        snprintf(a.acLb1Name, sizeof a.acLb1Name, "%s-lb1.%s", TRUEPACE_SERVICE_WORD, svc.acDomain);
        snprintf(a.acLb2Name, sizeof a.acLb2Name, "%s-lb2.%s", TRUEPACE_SERVICE_WORD, svc.acDomain);
        TQ_LOG("TQ Load Balancer 1: %s", a.acLb1Name);
        TQ_LOG("TQ Load Balancer 2: %s", a.acLb2Name);
      }
      v.own_host(svc);
    }
  }
  a.boStopRequested = 0;
  end_record().bResult = 1;
  end_record().bError = ERR_PRESET;
  if (!a.boElapsedRunning) {
    memset(&a.tElapsedTimer, 0, sizeof a.tElapsedTimer);
    put_be16(a.tElapsedTimer.abId, TIMER_ELAPSED);
    a.tElapsedTimer.abId[2] = inst().bTestId;
    start_timer_reloaded(&a.tElapsedTimer, 1);
    a.boElapsedRunning = 1;
  }
  if (a.tServer.bKind > TEST_DEST_NAME) TQ_LOG("IP_TYPE %d not valid!", a.tServer.bKind);
  v.prepare();

  if (a.boUseLb) {
    a.bLbIndex = 1;
    truepace_main_lookup_load_balancer(a.acLb1Name);
  } else if (a.tServer.bKind == TEST_DEST_IPV4 || a.tServer.bKind == TEST_DEST_IPV6) {
    a.bIpMode = a.tServer.bKind;
    truepace_main_start_first_subtest();
  } else if (a.tServer.bKind == TEST_DEST_NAME) {
    start_test_ctrl_timer(TIMER_LOOKUP, LOOKUP_S);
    lookup_start(a.acLookupName);
    go(TRUEPACE_MAIN_STATE_DNSLOOKUP);
  } else {
    a.bIpMode = TEST_IP_MODE_V4;
    truepace_main_start_first_subtest();
  }
}

// ---- the states ----

void log_other(const char *ce_text) {
  switch (test_msg_type()) {
    case MSG_CE_TEST_COMMON: TQ_LOG("%s %d", ce_text, test_ce_event()); return;
    case MSG_CC_COMMON: TQ_LOG("unhandled CC_COMMON_EVENT: %d", msg()->abBody[0]); return;
    case MSG_CC_TEST_COMMON: TQ_LOG("unhandled CC_TEST_COMMON_EVENT: %d", msg()->abBody[0]); return;
    case MSG_CC_COMMON_INFO: return;
    case MSG_EXPIRY: return;
    default: TQ_LOG("unhandled message: %d", test_msg_type());
  }
}

void truepace_main_state_idle(uint32_t) {
  if (test_cc_event(TEST_EV_ACTIVATED)) {
    truepace_main_init();
  } else if (test_msg_type() == MSG_CC_COMMON) {
    TQ_LOG("unhandled MSG_CC_COMMON event: %d", msg()->abBody[0]);
  } else {
    TQ_LOG("unhandled message: %d", test_msg_type());
  }
}

// A stop in a lookup state: the lookup is cancelled, its stop confirmation ends the test.
void stop_in_lookup() {
  area().boStopRequested = 1;
  stop_test_ctrl_timer();
  end_record().bError = ERR_STOPPED;
  dnslookup_send_msg_lookup_stop(DNSLOOKUP_CALLER_TEST, inst().bTestId);
  start_test_ctrl_timer(TIMER_END, END_S);
  go(variant().dwStateEndAwaiting);
}

void truepace_main_state_tq_lb_dnslookup(uint32_t) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area();
  if (test_ce_event() == TEST_CE_EV_LOOKUP_RESULT) {
    DNSLOOKUP_RESULT_TYPE r;
    if (!lookup_result(&r)) return;
    stop_test_ctrl_timer();
    const int family = truepace_choose_family(a.bIpPreference, r);
    if (family < 0) {
      lb_failed(true);
      return;
    }
    memset(&a.tLbAddress, 0, sizeof a.tLbAddress);
    a.tLbAddress.bKind = static_cast<uint8_t>(family);
    if (family == 1) a.tLbAddress.tIpv6 = r.tIpv6; else a.tLbAddress.tIpv4 = r.tIpv4;
    if (test_program_known()) {
      truepace_main_send_tq_lb_request(lb_name());
    } else {
      // The client is started for whichever load balancer resolved first; its ready brings the request.
      start_test_ctrl_timer(TIMER_LOOKUP, LOOKUP_S);
      truepace_start_tq_lb_client_ctrl_process();
    }
    go(TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING);
  } else if (test_ce_event() == TEST_CE_EV_TERMINATED) {
    if (!client_ended()) return;
    end_with(ERR_LB);
    dnslookup_send_msg_lookup_stop(DNSLOOKUP_CALLER_TEST, inst().bTestId);
    start_test_ctrl_timer(TIMER_END, END_S);
    go(variant().dwStateEndAwaiting);
  } else if (test_ce_event() == TEST_CE_EV_STARTED) {
    test_program_started();
  } else if (test_stop_or_failure()) {
    stop_in_lookup();
  } else if (test_timer_expired(TIMER_LOOKUP)) {
    end_with(ERR_RESOLUTION);
    end_stopping_client();
  } else if (elapsed_expiry()) {
    truepace_main_send_elapsed_time();
  } else {
    log_other("unhandled CE_TEST_COMMON_EVENT:");
  }
}

void truepace_main_state_tq_lb_requesting(uint32_t) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area();
  switch (test_ce_event()) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started()) TQ_LOG("start report of a program that is not the test's, ignored");
      else if (a.boClientEnding) test_program_stop(variant().ptClient);
      return;
    case TEST_CE_EV_TERMINATED:
      if (!client_ended()) return;
      if (a.boClientEnding || a.boStopRequested) {
        // The cause given when the client was told to stop stands (the lookup guard's 133 with its
        // normal-exit flag, or 164); a stop keeps error 1.
        if (a.boClientEnding && !a.boStopRequested) end_with(end_record().bError == ERR_RESOLUTION ? ERR_RESOLUTION : ERR_LB);
        end_test();
      } else if (a.boServerReceived) {
        truepace_main_start_first_subtest();
      } else {
        end_with(ERR_LB);
        end_test();
      }
      return;
    case EVENT_CE_TEST_TQ_LB_READY:
      if (a.boClientEnding) return;
      stop_test_ctrl_timer();
      truepace_main_send_tq_lb_request(lb_name());
      return;
    case EVENT_CE_TEST_TQ_LB_PROTOCOL_VERSION:
      if (a.boProtocolVersion) {
        TQ_LOG("Protocol Version already received!");
        return;
      }
      a.boProtocolVersion = 1;
      send_device_info();
      return;
    case EVENT_CE_TEST_TQ_LB_QUERY: {
      uint8_t answer[sizeof(TQ_LB_DEVICE_INFO_TYPE)] = {};
      send_msg_ce_test_with_union(TRUEPACE_TQ_LB_QUEUE, EVENT_CE_TEST_TQ_LB_QUERY_ANSWER, answer, sizeof answer);
      return;
    }
    case EVENT_CE_TEST_TQ_LB_SERVER:
      if (a.boClientEnding) return;
      lb_server(a);
      return;
    case EVENT_CE_TEST_TQ_LB_FAILED:
      if (a.boClientEnding || !test_ce_long_enough(3)) return;
      lb_failed(bytes()[TEST_CE_DATA_AT] != 0);
      return;
    default:
      break;
  }
  if (test_stop_or_failure()) {
    a.boStopRequested = 1;
    stop_test_ctrl_timer();
    end_record().bError = ERR_STOPPED;
    end_stopping_client();
  } else if (test_timer_expired(TIMER_LOOKUP)) {
    end_with(ERR_RESOLUTION);
    end_stopping_client();
  } else if (test_timer_expired(TIMER_CLIENT_END)) {
    // The client did not end after SIGTERM: killed, its control process reaped.
    program_kill(&inst().tProgram);
    close_snd_msg_queue(TRUEPACE_TQ_LB_QUEUE);
    end_test();
  } else if (elapsed_expiry()) {
    truepace_main_send_elapsed_time();
  } else {
    log_other("unhandled CE_TEST_COMMON_EVENT:");
  }
}

void truepace_main_state_dnslookup(uint32_t) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area();
  if (test_ce_event() == TEST_CE_EV_LOOKUP_RESULT) {
    DNSLOOKUP_RESULT_TYPE r;
    if (!lookup_result(&r)) return;
    stop_test_ctrl_timer();
    truepace_main_send_lookup_result(r);
    const int family = truepace_choose_family(a.bIpPreference, r);
    if (family < 0) {
      end_with(ERR_RESOLUTION);
      end_test();
      return;
    }
    a.bIpMode = static_cast<uint8_t>(family);
    if (family == 1) a.tServer.tIpv6 = r.tIpv6; else a.tServer.tIpv4 = r.tIpv4;
    truepace_main_start_first_subtest();
  } else if (test_stop_or_failure()) {
    stop_in_lookup();
  } else if (test_timer_expired(TIMER_LOOKUP)) {
    end_with(ERR_RESOLUTION);
    end_test();
  } else if (elapsed_expiry()) {
    truepace_main_send_elapsed_time();
  } else {
    log_other("unhandled CE_TEST_COMMON_EVENT:");
  }
}

// The sub-test states share one handler; what differs is what a stop does and the logs.
void subtest_state(uint32_t) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area();
  const uint32_t st = state();
  if (test_msg_type() == MSG_CE_TEST_COMMON) {
    truepace_main_exec_substate();
    return;
  }
  if (test_stop_or_failure()) {
    a.boStopRequested = 1;
    end_record().bError = ERR_STOPPED;
    if (st == variant().dwStateThroughput) {
      start_test_ctrl_timer(TIMER_END, END_S);
      send_cc(TRUEPACE_CC_STOP);
      go(variant().dwStateEndAwaiting);
    } else {
      send_cc(TRUEPACE_CC_STOP);
    }
  } else if (cc_test_event(TRUEPACE_CC_START)) {
    truepace_main_exec_substate();
  } else if (cc_test_event(TRUEPACE_CC_STOP) && st != variant().dwStateThroughput) {
    truepace_main_exec_substate();
    start_test_ctrl_timer(TIMER_END, END_S);
    go(variant().dwStateEndAwaiting);
  } else if (cc_test_event(TRUEPACE_CC_ENDED)) {
    variant().subtest_ended();
  } else if (elapsed_expiry()) {
    truepace_main_send_elapsed_time();
  } else if (test_msg_type() == MSG_EXPIRY && truepace_expiry_of(a.tSubTimer)) {
    truepace_main_exec_substate();
  } else if (test_msg_type() == MSG_CC_COMMON_INFO) {
    if (msg()->abBody[0] != TEST_INFO_EV_RATES) TQ_LOG("unhandled MSG_CC_COMMON event: %d", msg()->abBody[0]);
  } else {
    log_other("unhandled CE_TEST_EVENT:");
  }
}

void truepace_main_state_end_awaiting(uint32_t) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area();
  switch (test_ce_event()) {
    case TEST_CE_EV_STARTED:
      if (a.dwStage == variant().dwStageNone) {
        // A client started while the test stops: stopped at once.
        if (test_program_started()) test_program_stop(variant().ptClient);
        return;
      }
      truepace_main_exec_substate();
      return;
    case TEST_CE_EV_TERMINATED:
      if (a.dwStage == variant().dwStageNone) {
        // The client ended while the test stops: nothing is left to wait for.
        if (!client_ended()) return;
        end_with(ERR_LB);
        end_test();
        return;
      }
      truepace_main_exec_substate();
      return;
    case TEST_CE_EV_LOOKUP_STOPPED:
      stop_test_ctrl_timer();
      if (test_program_known() && test_program_stop(variant().ptClient)) {
        start_test_ctrl_timer(TIMER_CLIENT_END, CLIENT_END_S);
        return;
      }
      end_test();
      return;
    case 0xFFFF:
      break;
    default:
      truepace_main_exec_substate();
      return;
  }
  if (cc_test_event(TRUEPACE_CC_STOP)) {
    truepace_main_exec_substate();
  } else if (cc_test_event(TRUEPACE_CC_ENDED)) {
    // The test ends with the end record it holds (the stop's, or the client's failure).
    end_test();
  } else if (elapsed_expiry()) {
    truepace_main_send_elapsed_time();
  } else if (test_msg_type() == MSG_EXPIRY && truepace_expiry_of(a.tSubTimer)) {
    // The stopping sub-test's own guards (its second stop signal, its kill).
    truepace_main_exec_substate();
  } else if (test_msg_type() == MSG_EXPIRY && started_test_ctrl_timer()) {
    if (program_running(&inst().tProgram)) {
      program_kill(&inst().tProgram);
      TQ_LOG("a program did not end after the stop, killed");
    }
    end_test();
  } else if (test_stop_or_failure()) {
    return;
  } else {
    log_other("unhandled CE_TEST_EVENT :");
  }
}

// Each variant's states run the shared handlers with the variant set.
template <const TRUEPACE_MAIN_VARIANT_TYPE *V, void (*F)(uint32_t)>
void on(uint32_t s) {
  ptVariant = V;
  F(s);
}

const ADT_SM_STATE_DEF_TYPE a1tTruepaceMainStates[TRUEPACE_MAIN_NOF_STATES] = {
    {TRUEPACE_MAIN_STATE_IDLE, "TRUEPACE_MAIN_STATE_IDLE", on<&tTruepace, truepace_main_state_idle>},
    {TRUEPACE_MAIN_STATE_TQ_LB_DNSLOOKUP, "TRUEPACE_MAIN_STATE_TQ_LB_DNSLOOKUP",
     on<&tTruepace, truepace_main_state_tq_lb_dnslookup>},
    {TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING, "TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING",
     on<&tTruepace, truepace_main_state_tq_lb_requesting>},
    {TRUEPACE_MAIN_STATE_DNSLOOKUP, "TRUEPACE_MAIN_STATE_DNSLOOKUP", on<&tTruepace, truepace_main_state_dnslookup>},
    {TRUEPACE_MAIN_STATE_PATH_MTU, "TRUEPACE_MAIN_STATE_PATH_MTU", on<&tTruepace, subtest_state>},
    {TRUEPACE_MAIN_STATE_BOTTLENECK_BANDWIDTH, "TRUEPACE_MAIN_STATE_BOTTLENECK_BANDWIDTH", on<&tTruepace, subtest_state>},
    {TRUEPACE_MAIN_STATE_THROUGHPUT, "TRUEPACE_MAIN_STATE_THROUGHPUT", on<&tTruepace, subtest_state>},
    {TRUEPACE_MAIN_STATE_END_AWAITING, "TRUEPACE_MAIN_STATE_END_AWAITING",
     on<&tTruepace, truepace_main_state_end_awaiting>},
};

const ADT_SM_STATE_DEF_TYPE a1tZelvoTruepaceMainStates[ZELVO_TRUEPACE_MAIN_NOF_STATES] = {
    {ZELVO_TRUEPACE_MAIN_STATE_IDLE, "ZELVO_TRUEPACE_MAIN_STATE_IDLE", on<&tZelvoTruepace, truepace_main_state_idle>},
    {ZELVO_TRUEPACE_MAIN_STATE_TQ_LB_DNSLOOKUP, "ZELVO_TRUEPACE_MAIN_STATE_TQ_LB_DNSLOOKUP",
     on<&tZelvoTruepace, truepace_main_state_tq_lb_dnslookup>},
    {ZELVO_TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING, "ZELVO_TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING",
     on<&tZelvoTruepace, truepace_main_state_tq_lb_requesting>},
    {ZELVO_TRUEPACE_MAIN_STATE_DNSLOOKUP, "ZELVO_TRUEPACE_MAIN_STATE_DNSLOOKUP",
     on<&tZelvoTruepace, truepace_main_state_dnslookup>},
    {ZELVO_TRUEPACE_MAIN_STATE_PING, "ZELVO_TRUEPACE_MAIN_STATE_PING", on<&tZelvoTruepace, subtest_state>},
    {ZELVO_TRUEPACE_MAIN_STATE_THROUGHPUT, "ZELVO_TRUEPACE_MAIN_STATE_THROUGHPUT", on<&tZelvoTruepace, subtest_state>},
    {ZELVO_TRUEPACE_MAIN_STATE_END_AWAITING, "ZELVO_TRUEPACE_MAIN_STATE_END_AWAITING",
     on<&tZelvoTruepace, truepace_main_state_end_awaiting>},
};

void service_setting(const char *key, const char *value, void *user) {
  auto *s = static_cast<TRUEPACE_SERVICE_TYPE *>(user);
  if (strcmp(key, "domain") == 0) {
    snprintf(s->acDomain, sizeof s->acDomain, "%s", value);
  } else if (strcmp(key, "user") == 0) {
    snprintf(s->acUser, sizeof s->acUser, "%s", value);
  } else if (strcmp(key, "password") == 0) {
    snprintf(s->acPassword, sizeof s->acPassword, "%s", value);
  } else {
    TQ_LOG("unknown service setting <%s>, ignored", key);
  }
}

}  // namespace

void truepace_read_service(TRUEPACE_SERVICE_TYPE *s) {
  memset(s, 0, sizeof *s);
  snprintf(s->acDomain, sizeof s->acDomain, "%s", TRUEPACE_DEFAULT_DOMAIN);
  snprintf(s->acUser, sizeof s->acUser, "%s", TRUEPACE_DEFAULT_USER);
  snprintf(s->acPassword, sizeof s->acPassword, "%s", TRUEPACE_DEFAULT_PASSWORD);
  settings_file_read(TRUEPACE_SERVICE_FILE, service_setting, s, true);
  s->boAccount = s->acUser[0] != '\0' && s->acPassword[0] != '\0' ? 1 : 0;
}

void truepace_split_elapsed(uint64_t d, uint8_t *seconds, uint8_t *minutes, uint16_t *hours) {
  *hours = static_cast<uint16_t>(d % 86400 / 3600);
  *minutes = static_cast<uint8_t>(d % 3600 / 60);
  *seconds = static_cast<uint8_t>(d % 60);
}

int truepace_choose_family(uint8_t preference, const DNSLOOKUP_RESULT_TYPE &r) {
  if ((preference == 0 || preference == 2) && r.boIpv6Found) return 1;
  if ((preference == 0 || preference == 1) && r.boIpv4Found) return 0;
  return -1;
}

bool truepace_held_machine_orphaned(const ADT_SM_TYPE *held, uint8_t owner) {
  if (held == nullptr || owner >= TEST_NOF_INSTANCES) return false;
  return owner == ptTest->ptInst->bTestId || ptTest->a1tInst[owner].ptTypeSm == nullptr;
}

void truepace_send_msg_cc_test_common(uint8_t event, const uint8_t u[TRUEPACE_CC_UNION_SIZE]) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_TEST_COMMON, TEST_CC_TEST_COMMON_BODY);
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bTestId = ptTest->ptInst->bTestId;
  m->abBody[0] = event;
  memcpy(m->abBody + 1, u, TRUEPACE_CC_UNION_SIZE);
  __snd_msg(IPC_TEST_CTRL, &m, 1);
  release_msg(&m);
}

bool truepace_expiry_of(const TIMER_HANDLE_TYPE &h) {
  return test_msg_type() == MSG_EXPIRY && msg_body_length(msg()) >= TIMER_HANDLE_SIZE &&
         (h.abId[0] | h.abId[1]) != 0 && memcmp(msg()->abBody, &h, TIMER_HANDLE_SIZE) == 0;
}

void reg_truepace_main_state_machine() {
  adt_sm_new_with_states(&inst().ptTypeSm, a1tTruepaceMainStates, TRUEPACE_MAIN_NOF_STATES, inst().bTestId);
}

void reg_zelvo_truepace_main_state_machine() {
  adt_sm_new_with_states(&inst().ptTypeSm, a1tZelvoTruepaceMainStates, ZELVO_TRUEPACE_MAIN_NOF_STATES,
                         inst().bTestId);
}
