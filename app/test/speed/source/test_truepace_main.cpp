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

// Runs two speed-test variants as one message-driven state machine. Activation in the idle state
// copies the variant's profile and registers its sub-machines, then picks one of three paths: a
// direct address, a plain name lookup, or a load-balancer lookup that starts a client. Each state
// handler is wrapped by on<>, which sets the global ptVariant first, so the shared handlers reach
// the right profile, results, stages and sub-machines through variant(). Progress lives in the
// common part at the start of the instance's type area, and the sub-machines hold pointers into
// it. A sub-test starts through a CC event sent to the process's own queue, and the test ends
// through end_test.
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
// One more than the highest state id; the type-35 state table below has exactly this many rows.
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
// One more than the highest type-36 state id; the type-36 state table below has exactly this many
// rows.
inline constexpr uint32_t ZELVO_TRUEPACE_MAIN_NOF_STATES = 7;

// What both variants keep alike in the instance.
struct TRUEPACE_MAIN_COMMON_TYPE {
  // The server the sub-tests use. It is copied from the profile's first bytes at activation, then
  // given the address that the lookup or the load balancer found; the sub-machines read it through
  // a pointer.
  TRUEPACE_SERVER_ADDRESS_TYPE tServer;
  // The profile's server name, bounded by the size of tServer.acName, used for the plain lookup
  // and for the service-host check in truepace_main_init.
  char acLookupName[50];
  // The load balancer's resolved address, zeroed first; bKind holds the family that
  // truepace_choose_family returned, and only the matching address field is filled.
  TRUEPACE_SERVER_ADDRESS_TYPE tLbAddress;
  char acLb1Name[80];
  char acLb2Name[80];
  // 1 or 2: which of acLb1Name and acLb2Name is in use; lb_failed moves it from 1 to 2 at most
  // once.
  uint8_t bLbIndex;
  // Set by the first protocol-version event, so the device info goes out only once per test.
  uint8_t boProtocolVersion;
  // Set when the load balancer's server answer is taken; at the client's end it decides between
  // the first sub-test and error 164.
  uint8_t boServerReceived;
  // From the configuration's tIpVersionTest[0], as truepace_choose_family reads it: 0 lets both
  // families (IPv6 first), 1 only IPv4, 2 only IPv6.
  uint8_t bIpPreference;
  // The family the sub-tests use; it goes to the measurement side before the first start and is
  // lent to the sub-machines.
  uint8_t bIpMode;
  // Set only for the service's default host name; the server then comes from a load balancer
  // instead of from a lookup.
  uint8_t boUseLb;
  // The running run in the variant's stage numbering. It holds the variant's dwStageNone until the
  // first start, and end-awaiting uses that value to tell the client phase from the sub-test
  // phase.
  uint32_t dwStage;
  // The last elapsed time split into parts; these go with the stage in the elapsed record.
  uint8_t bSeconds, bMinutes;
  uint16_t wHours;
  timespec tStart;  // monotonic: the elapsed time does not jump with the wall clock
  // Its id is TIMER_ELAPSED as a big-endian u16 followed by the test id, which is what
  // elapsed_expiry compares.
  TIMER_HANDLE_TYPE tElapsedTimer;
  // Lent to the sub-machines. An id whose first two bytes are zero counts as not running: end_test
  // checks this, and truepace_expiry_of never matches such an id.
  TIMER_HANDLE_TYPE tSubTimer;
  // Set by a stop. The sub-machines see it through a pointer, and in the requesting state it makes
  // the client's end end the test.
  uint8_t boStopRequested;
  // Keeps truepace_main_init from starting the elapsed timer twice, and tells end_test to stop it.
  uint8_t boElapsedRunning;
  // The client was told to stop (a stop, or both load balancers failed): its end ends the test.
  uint8_t boClientEnding;
};

// Type-35 instance data, placed by area_as in the instance's type area at the first suitably
// aligned byte.
struct TRUEPACE_MAIN_DATA_TYPE {
  TRUEPACE_MAIN_COMMON_TYPE tMain;
  uint8_t abProfile[TRUEPACE_PROFILE_SIZE];
  // Filled by the sub-machines. truepace_prepare presets every block, and
  // truepace_main_subtest_valid reads the run flags after each run.
  TRUEPACE_RESULT_TYPE tResults;
  ADT_SM_TYPE *a1ptSubSm[3];  // path MTU, bottleneck bandwidth, throughput
};
// Allows truepace_own_host to view abProfile as an IPERF_PROFILE_TYPE.
static_assert(sizeof(IPERF_PROFILE_TYPE) == TRUEPACE_PROFILE_SIZE);
// The added alignment covers the bytes that area_as may skip to align the start of the data.
static_assert(sizeof(TRUEPACE_MAIN_DATA_TYPE) + alignof(TRUEPACE_MAIN_DATA_TYPE) <= TEST_TYPE_AREA_SIZE);

// The Zelvo-hosted variant: its 188-byte profile (the server address, then the account: byte 71
// credentials present, 72.. user name, 122.. password), its results, the ping and throughput
// sub-machines and the throughput settings it sets for every test.
inline constexpr std::size_t ZELVO_PROFILE_SIZE = 188, ZELVO_PROFILE_ACCOUNT_AT = 71, ZELVO_PROFILE_USER_AT = 72,
                             ZELVO_PROFILE_PASSWORD_AT = 122;
// Type-36 instance data; it begins with the same common part as type 35.
struct ZELVO_TRUEPACE_MAIN_DATA_TYPE {
  TRUEPACE_MAIN_COMMON_TYPE tMain;
  uint8_t abProfile[ZELVO_PROFILE_SIZE];
  ZELVO_TRUEPACE_RESULT_TYPE tResults;
  ADT_SM_TYPE *a1ptSubSm[2];  // ping, throughput
  // Set to 1 by zelvo_prepare and lent to the throughput sub-machine.
  uint8_t bProgram;
  uint8_t abPorts[80];  // 20 x u16 port (big-endian), 20 x {port index, selected}
  // Duration, streams and MTU, which zelvo_prepare sets to 15, 3 and 1500 for every test and lends
  // to the throughput sub-machine.
  uint16_t wDuration;
  uint8_t bStreams;
  uint16_t wMtu;
};
static_assert(sizeof(ZELVO_TRUEPACE_MAIN_DATA_TYPE) + alignof(ZELVO_TRUEPACE_MAIN_DATA_TYPE) <= TEST_TYPE_AREA_SIZE);

namespace {

// Ids for the test-control timer: TIMER_LOOKUP guards both the lookups and the load balancer's
// answer, TIMER_CLIENT_END the client's end after SIGTERM, and TIMER_END a stop. TIMER_ELAPSED
// names only the elapsed timer's own handle.
constexpr uint16_t TIMER_LOOKUP = 2, TIMER_CLIENT_END = 4, TIMER_ELAPSED = 5, TIMER_END = 7;
// Guard times in seconds for the lookup, the client's end and a stop, in that order.
constexpr uint32_t LOOKUP_S = 15, CLIENT_END_S = 5, END_S = 10;
// Error codes written to the end record; ERR_PRESET is set at activation.
constexpr uint8_t ERR_PRESET = 99, ERR_STOPPED = 1, ERR_RESOLUTION = 133, ERR_LB = 164;
// Record number of the server-info record that lb_server sends.
constexpr uint8_t RECORD_SERVER_INFO = 161;
// Type-35 stages: truepace_sub_machine maps 0 to the path-MTU machine, 1 and 2 to the bottleneck
// machine, 3 and 4 to the throughput machine, and 5 to none.
constexpr uint32_t STAGE_PATH_MTU = 0, STAGE_BOTTLENECK_1 = 1, STAGE_BOTTLENECK_2 = 2, STAGE_THROUGHPUT_1 = 3,
                   STAGE_THROUGHPUT_2 = 4, STAGE_THROUGHPUT_DONE = 5;
// Type-36 stages: 0 is the ping run, 1 and 2 are the two throughput runs, and 3 follows the last
// run.
constexpr uint32_t ZELVO_STAGE_PING = 0, ZELVO_STAGE_THROUGHPUT_1 = 1, ZELVO_STAGE_THROUGHPUT_2 = 2,
                   ZELVO_STAGE_THROUGHPUT_DONE = 3;
constexpr uint16_t ZELVO_DURATION_S = 15, ZELVO_MTU = 1500;
constexpr uint8_t ZELVO_STREAMS = 3;
// Byte offset in the IP profile of the iperf client profile index that truepace_copy_profile
// reads.
constexpr std::size_t IP_PROFILE_IPERF_CLIENT_AT = 389;
// CC_UNION_AT is where the end record starts in an end report's message bytes; CC_RUN_MODE is the
// run-mode byte in the union that send_cc sends.
constexpr std::size_t CC_UNION_AT = 16, CC_RUN_MODE = 7;

}  // namespace

// The load-balancer client writes to test_ctrl's own output (its output is not redirected).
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
                                                nullptr,
                                                1};
// Differs from the type-35 row only in its names; both use SIGTERM for the stop.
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
                                                     nullptr,
                                                     1};

namespace {

// What a variant brings to the shared machine.
struct TRUEPACE_MAIN_VARIANT_TYPE {
  // Record number of the elapsed-time record: 142 for type 35 and 158 for type 36.
  uint8_t bElapsedRecord;
  // One past each variant's last stage (6 and 4), so it never equals a real stage.
  uint32_t dwStageNone;  // no sub-test yet
  // The variant's ids for these two states; the ids differ between the variants, so subtest_state
  // and the stop paths read them from here.
  uint32_t dwStateThroughput, dwStateEndAwaiting;
  // The client's program row, used by stop_client, test_program_start and the stop of a
  // late-started client.
  const TEST_PROGRAM_ROW_TYPE *ptClient;
  // The profile copied from the configuration; the server address is its first 71 bytes.
  uint8_t *(*profile)(TEST_CTX_TYPE &ctx);
  // Fills the instance's profile from the configuration; truepace_main_init runs it before reading
  // the server address from the profile.
  void (*copy_profile)(TEST_CTX_TYPE &ctx);
  // A host of the service's own: the account from the settings (and the truepace service ports).
  void (*own_host)(TEST_CTX_TYPE &ctx, const TRUEPACE_SERVICE_TYPE &svc);
  // The results preset, the settings of every test, the sub-machines registered.
  void (*prepare)(TEST_CTX_TYPE &ctx);
  // Called from end_test on every ending, whichever sub-test ran.
  void (*unreg_subtests)(TEST_CTX_TYPE &ctx);
  ADT_SM_TYPE **(*sub_machine)(TEST_CTX_TYPE &ctx, uint32_t stage);  // nullptr: no sub-test at that stage
  // Event 6 with the sub-test's end record: on to the next run, or the end.
  void (*subtest_ended)(TEST_CTX_TYPE &ctx);
};
// Set by on<> before each state handler runs, so it names the variant of the machine now handling
// a message; it is null before the first handler call.
const TRUEPACE_MAIN_VARIANT_TYPE *ptVariant;
const TRUEPACE_MAIN_VARIANT_TYPE &variant() { return *ptVariant; }

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
template <class T>
T &area_as(TEST_CTX_TYPE &ctx) {
  constexpr uintptr_t align = alignof(T);
  uint8_t *at = inst(ctx).abTypeArea;
  // Rounds the area's address up to T's alignment: with align 8 and an address ending in 3, (8 -
  // 3) % 8 = 5 bytes are skipped, while an aligned address gives (8 - 0) % 8 = 0.
  at += (align - reinterpret_cast<uintptr_t>(at) % align) % align;
  return *reinterpret_cast<T *>(at);
}
TRUEPACE_MAIN_DATA_TYPE &tp(TEST_CTX_TYPE &ctx) { return area_as<TRUEPACE_MAIN_DATA_TYPE>(ctx); }
ZELVO_TRUEPACE_MAIN_DATA_TYPE &zelvo(TEST_CTX_TYPE &ctx) { return area_as<ZELVO_TRUEPACE_MAIN_DATA_TYPE>(ctx); }
// Both variants' data begin with the common part at the same place.
static_assert(offsetof(TRUEPACE_MAIN_DATA_TYPE, tMain) == 0 && offsetof(ZELVO_TRUEPACE_MAIN_DATA_TYPE, tMain) == 0);
static_assert(alignof(TRUEPACE_MAIN_DATA_TYPE) == alignof(ZELVO_TRUEPACE_MAIN_DATA_TYPE));
// Reads the common part through the type-35 layout for both variants; the offset and alignment
// asserts above make it land at the same bytes.
TRUEPACE_MAIN_COMMON_TYPE &area(TEST_CTX_TYPE &ctx) { return tp(ctx).tMain; }
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *bytes(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)); }
// go, state and state_name all work on the instance's type machine, not on a sub-machine.
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }
uint32_t state(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_id(&inst(ctx).ptTypeSm); }
const char *state_name(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_as_string(&inst(ctx).ptTypeSm); }
// True only for a CC test-common message whose first body byte is ev.
bool cc_test_event(TEST_CTX_TYPE &ctx, uint8_t ev) {
  return test_msg_type(ctx) == MSG_CC_TEST_COMMON && msg(ctx)->abBody[0] == ev;
}

// Prefixes every log line of this file with "TQ Main ".
#define TQ_LOG(...) TEST_LOG("TQ Main " __VA_ARGS__)

// ---- the elapsed time ----

void truepace_main_send_elapsed_time(TEST_CTX_TYPE &ctx) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole seconds since activation on the monotonic clock; the nanoseconds are dropped.
  const uint64_t d = static_cast<uint64_t>(now.tv_sec - a.tStart.tv_sec);
  truepace_split_elapsed(d, &a.bSeconds, &a.bMinutes, &a.wHours);
  // The record is the stage's low byte, seconds, minutes, then the hours big-endian: 1 h 2 min 5 s
  // at stage 3 gives {3, 5, 2, 0, 1}.
  uint8_t rec[5] = {static_cast<uint8_t>(a.dwStage), a.bSeconds, a.bMinutes, static_cast<uint8_t>(a.wHours >> 8),
                    static_cast<uint8_t>(a.wHours)};
  send_msg_mc_test_with_union(ctx, variant().bElapsedRecord, rec, sizeof rec);
}

bool elapsed_expiry(TEST_CTX_TYPE &ctx) {
  const TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  // Matches only while the timer runs, when byte 1 of its id is TIMER_ELAPSED (put_be16 wrote 0
  // and 5), and the expiry carries this exact handle.
  return a.boElapsedRunning && a.tElapsedTimer.abId[1] == TIMER_ELAPSED && truepace_expiry_of(ctx, a.tElapsedTimer);
}

// ---- ending ----

void end_test(TEST_CTX_TYPE &ctx) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  // All timers stop before the end is sent. A later expiry would reach the idle state, which only
  // logs it.
  stop_test_ctrl_timer(ctx);
  if (a.boElapsedRunning) {
    stop_timer(&a.tElapsedTimer);
    a.boElapsedRunning = 0;
  }
  if (a.tSubTimer.abId[0] != 0 || a.tSubTimer.abId[1] != 0) {
    stop_timer(&a.tSubTimer);
    // Zeroing the id marks the sub timer as stopped, so a later stray expiry cannot match it.
    memset(a.tSubTimer.abId, 0, 2);
  }
  close_snd_msg_queue(TRUEPACE_TQ_LB_QUEUE);
  send_msg_mc_test_end(ctx);
  variant().unreg_subtests(ctx);
  go(ctx, TRUEPACE_MAIN_STATE_IDLE);
}

// Sets a failed result with the given error without ending the test. Error 133 also sets
// normal-exited and error detail 1, error 164 clears normal-exited, and any other error leaves
// both as they were.
void end_with(TEST_CTX_TYPE &ctx, uint8_t error) {
  end_record(ctx).bResult = 0;
  end_record(ctx).bError = error;
  if (error == ERR_RESOLUTION) {
    end_record(ctx).boNormalExited = 1;
    inst(ctx).bErrorDetail = 1;
  } else if (error == ERR_LB) {
    end_record(ctx).boNormalExited = 0;
  }
}

// The client is told to stop: SIGTERM now or, while its start report is still on its way, when that
// report comes (the start report's handling in the states that wait for the client's end). False
// when no client runs for the test. A started client that nobody stops would wait for a request
// without end, after its test.
bool stop_client(TEST_CTX_TYPE &ctx) {
  // For a known program, test_program_stop answers; otherwise the running flag tells whether a
  // start report is still awaited.
  if (test_program_known(ctx)) return test_program_stop(ctx, variant().ptClient);
  return program_running(&inst(ctx).tProgram);
}

// The client runs: SIGTERM and 5 s for its end, which then ends the test; else the test ends now.
void end_stopping_client(TEST_CTX_TYPE &ctx) {
  // Going to the requesting state makes the client's termination event end the test there, and
  // boClientEnding keeps its later load-balancer events from being acted on.
  if (stop_client(ctx)) {
    area(ctx).boClientEnding = 1;
    start_test_ctrl_timer(ctx, TIMER_CLIENT_END, CLIENT_END_S);
    go(ctx, TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING);
    return;
  }
  end_test(ctx);
}

// ---- the sub-tests ----

void send_cc(TEST_CTX_TYPE &ctx, uint8_t event, uint8_t run_mode = 0) {
  // The union is zeroed except for the run mode at byte 7. The event goes to this process's own
  // queue and is handled after the current handler returns.
  uint8_t u[TRUEPACE_CC_UNION_SIZE] = {};
  u[CC_RUN_MODE] = run_mode;
  truepace_send_msg_cc_test_common(ctx, event, u);
}

void truepace_main_start_first_subtest(TEST_CTX_TYPE &ctx) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  // The IP mode goes out before the start, and stage and state are set before the start comes
  // back, so subtest_state hands it to the stage-0 machine.
  send_msg_mc_test_ip_mode(ctx, &a.bIpMode);
  send_cc(ctx, TRUEPACE_CC_START);
  a.dwStage = STAGE_PATH_MTU;  // the ping run's stage (0) in the Zelvo-hosted variant
  go(ctx, TRUEPACE_MAIN_STATE_PATH_MTU);
}

void truepace_main_exec_substate(TEST_CTX_TYPE &ctx) {
  // A null result means a stage with no machine (type 35's 5, type 36's 3) and is logged; a slot
  // that is still null drops the message without a log.
  ADT_SM_TYPE **sm = variant().sub_machine(ctx, area(ctx).dwStage);
  if (sm == nullptr) {
    TQ_LOG("unexpected stage: %u", area(ctx).dwStage);
    return;
  }
  if (*sm != nullptr) line_run(ctx, sm);
}

// Event 6 with too short a body: dropped (true).
bool end_report_short(TEST_CTX_TYPE &ctx) {
  // The end record is read from this body, so a shorter body is not used at all.
  if (msg_body_length(msg(ctx)) >= TEST_CC_TEST_COMMON_BODY) return false;
  TQ_LOG("sub-test end with %u body bytes too short, dropped", msg_body_length(msg(ctx)));
  return true;
}

// A run that is not valid ends the test with the sub-test's end record.
void end_with_subtest_record(TEST_CTX_TYPE &ctx) {
  // Copies the sub-test's record from byte CC_UNION_AT (16) of the message, over whatever the main
  // record held.
  memcpy(&end_record(ctx), bytes(ctx) + CC_UNION_AT, sizeof(TEST_END_RECORD_TYPE));
  end_test(ctx);
}

void end_successfully(TEST_CTX_TYPE &ctx) {
  // Sets the first three members to 1, 0 and 1; the exit status, code and bByte6 keep their
  // values.
  end_record(ctx) = {1, 0, 1, end_record(ctx).bExitStatus, end_record(ctx).wCode, end_record(ctx).bByte6};
  inst(ctx).bErrorDetail = 0;
  end_test(ctx);
}

// ---- the truepace variant (type 35) ----

ADT_SM_TYPE **truepace_sub_machine(TEST_CTX_TYPE &ctx, uint32_t stage) {
  TRUEPACE_MAIN_DATA_TYPE &a = tp(ctx);
  switch (stage) {
    // Each slot is the one truepace_prepare registered for that machine.
    case STAGE_PATH_MTU: return &a.a1ptSubSm[0];
    case STAGE_BOTTLENECK_1:
    case STAGE_BOTTLENECK_2: return &a.a1ptSubSm[1];
    case STAGE_THROUGHPUT_1:
    case STAGE_THROUGHPUT_2: return &a.a1ptSubSm[2];
    default: return nullptr;
  }
}

bool truepace_main_subtest_valid(TEST_CTX_TYPE &ctx) {
  const TRUEPACE_MAIN_DATA_TYPE &a = tp(ctx);
  const TRUEPACE_RESULT_TYPE &r = a.tResults;
  const uint32_t stage = a.tMain.dwStage;
  // The result depends on both state and stage: stage 1 reads run flag 0, stage 2 flag 1, stage 3
  // flag 2, and stages 4 and 5 flag 3. The path-MTU run needs both its MTU flag and its ping flag.
  switch (state(ctx)) {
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
      TQ_LOG("unexpected state: %s", state_name(ctx));
      return false;
  }
  // A state that fits with a stage outside its pair lands here and counts as not valid, so the
  // test ends with the sub-test's record.
  TQ_LOG("unexpected stage: %u", stage);
  return false;
}

// Profile byte TRUEPACE_PROFILE_IPERF3_AT equal to 1 gives run mode 0; any other value gives 2.
uint8_t first_run_mode(TEST_CTX_TYPE &ctx) { return tp(ctx).abProfile[TRUEPACE_PROFILE_IPERF3_AT] == 1 ? 0 : 2; }

// Event 6: the sub-test's end record; a valid run goes on, another ends the test with its record.
void truepace_subtest_ended(TEST_CTX_TYPE &ctx) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  if (end_report_short(ctx)) return;
  const uint32_t st = state(ctx);
  // The last run moves to stage 5 before the check, so its final elapsed record carries 5; the
  // check then reads flag 3, as for stage 4.
  if (st == TRUEPACE_MAIN_STATE_THROUGHPUT && a.dwStage == STAGE_THROUGHPUT_2) {
    a.dwStage = STAGE_THROUGHPUT_DONE;
    truepace_main_send_elapsed_time(ctx);
  }
  if (!truepace_main_subtest_valid(ctx)) {
    end_with_subtest_record(ctx);
    return;
  }
  switch (a.dwStage) {
    // A valid path-MTU run, or second bottleneck run, goes on to throughput run 1 with the
    // profile's run mode and the throughput state. The start comes back only after this handler
    // returns, so the machine sees stage 3.
    case STAGE_PATH_MTU:
    case STAGE_BOTTLENECK_2:
      send_cc(ctx, TRUEPACE_CC_START, first_run_mode(ctx));
      a.dwStage = STAGE_THROUGHPUT_1;
      truepace_main_send_elapsed_time(ctx);
      go(ctx, TRUEPACE_MAIN_STATE_THROUGHPUT);
      return;
    // The first bottleneck run and the first throughput run each go on in the same state, with run
    // mode 1 and the next stage.
    case STAGE_BOTTLENECK_1:
      send_cc(ctx, TRUEPACE_CC_START, 1);
      a.dwStage = STAGE_BOTTLENECK_2;
      truepace_main_send_elapsed_time(ctx);
      return;
    case STAGE_THROUGHPUT_1:
      send_cc(ctx, TRUEPACE_CC_START, 1);
      a.dwStage = STAGE_THROUGHPUT_2;
      truepace_main_send_elapsed_time(ctx);
      return;
    // Stage 5, after the second throughput run was valid: the test ends as a success.
    default:
      end_successfully(ctx);
  }
}

// ---- the Zelvo-hosted variant (type 36) ----

ADT_SM_TYPE **zelvo_sub_machine(TEST_CTX_TYPE &ctx, uint32_t stage) {
  ZELVO_TRUEPACE_MAIN_DATA_TYPE &a = zelvo(ctx);
  // Stage 3 (done) and any other stage give nullptr.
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
bool zelvo_truepace_main_subtest_valid(TEST_CTX_TYPE &ctx) {
  const ZELVO_TRUEPACE_MAIN_DATA_TYPE &a = zelvo(ctx);
  const ZELVO_TRUEPACE_RESULT_TYPE &r = a.tResults;
  const uint32_t stage = a.tMain.dwStage;
  switch (state(ctx)) {
    case ZELVO_TRUEPACE_MAIN_STATE_PING:
      return r.boPingStatistics != 0 && r.boPingRun != 0;
    case ZELVO_TRUEPACE_MAIN_STATE_THROUGHPUT:
      if (stage == ZELVO_STAGE_THROUGHPUT_1) return r.a1boRunValid[1] != 0;
      if (stage == ZELVO_STAGE_THROUGHPUT_2 || stage == ZELVO_STAGE_THROUGHPUT_DONE) return r.a1boRunValid[0] != 0;
      break;
    default:
      TQ_LOG("unexpected state: %s", state_name(ctx));
      return false;
  }
  TQ_LOG("unexpected stage: %u", stage);
  return false;
}

void zelvo_subtest_ended(TEST_CTX_TYPE &ctx) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  if (end_report_short(ctx)) return;
  // Only the ping and first-throughput combinations go on. Any other state and stage pair is
  // treated as the last run: stage 3, an elapsed record, then the check and the end.
  const bool ping = state(ctx) == ZELVO_TRUEPACE_MAIN_STATE_PING && a.dwStage == ZELVO_STAGE_PING;
  const bool first = state(ctx) == ZELVO_TRUEPACE_MAIN_STATE_THROUGHPUT && a.dwStage == ZELVO_STAGE_THROUGHPUT_1;
  if (!ping && !first) {
    a.dwStage = ZELVO_STAGE_THROUGHPUT_DONE;
    truepace_main_send_elapsed_time(ctx);
  }
  if (!zelvo_truepace_main_subtest_valid(ctx)) {
    end_with_subtest_record(ctx);
    return;
  }
  // After the ping, the machine moves to throughput run 1 (mode 1) and the throughput state. After
  // the first run, it starts run 2 (mode 0) and stays in the same state.
  if (ping) {
    send_cc(ctx, TRUEPACE_CC_START, 1);
    a.dwStage = ZELVO_STAGE_THROUGHPUT_1;
    truepace_main_send_elapsed_time(ctx);
    go(ctx, ZELVO_TRUEPACE_MAIN_STATE_THROUGHPUT);
  } else if (first) {
    send_cc(ctx, TRUEPACE_CC_START, 0);
    a.dwStage = ZELVO_STAGE_THROUGHPUT_2;
    truepace_main_send_elapsed_time(ctx);
  } else {
    end_successfully(ctx);
  }
}

// ---- the lookups ----

void lookup_start(TEST_CTX_TYPE &ctx, const char *name) {
  // Name servers come from the service line's interface info; the answer comes back to test_ctrl
  // for this test id.
  const VL_IP_INFO_TYPE &info = inst(ctx).tServiceInfoA;
  const DNSLOOKUP_LINE_DATA_TYPE line = dnslookup_line_data(info, info.acIfName);
  // A DS-Lite line (IP version 3) asks its IPv6 name servers only.
  dnslookup_send_msg_lookup_start_with_test_ip_type(DNSLOOKUP_CALLER_TEST, IPC_TEST_CTRL, inst(ctx).bTestId, name,
                                                    area(ctx).bIpPreference, info.bIpVersion == 3, &line);
}

// Used for both load balancers; each call restarts the same 15 s guard.
void truepace_main_lookup_load_balancer(TEST_CTX_TYPE &ctx, const char *name) {
  start_test_ctrl_timer(ctx, TIMER_LOOKUP, LOOKUP_S);
  lookup_start(ctx, name);
  go(ctx, TRUEPACE_MAIN_STATE_TQ_LB_DNSLOOKUP);
}

bool lookup_result(TEST_CTX_TYPE &ctx, DNSLOOKUP_RESULT_TYPE *r) {
  // The event data must hold the whole result. A short one is dropped and the guard keeps running.
  if (!test_ce_long_enough(ctx, 2 + sizeof *r)) return false;
  memcpy(r, bytes(ctx) + TEST_CE_DATA_AT, sizeof *r);
  return true;
}

void truepace_main_send_lookup_result(TEST_CTX_TYPE &ctx, const DNSLOOKUP_RESULT_TYPE &r) {
  // Reports the lookup result to the measurement side under this test id.
  dnslookup_send_msg_mc_results(&r, inst(ctx).bTestId);
}

// Any index other than 1 gives the second name.
const char *lb_name(TEST_CTX_TYPE &ctx) { return area(ctx).bLbIndex == 1 ? area(ctx).acLb1Name : area(ctx).acLb2Name; }

// ---- the load-balancer client ----

void truepace_start_tq_lb_client_ctrl_process(TEST_CTX_TYPE &ctx) {
  // Static, so the argument strings do not live on this call's stack; the test id (at most 255)
  // fits the 8 bytes as decimal.
  static char index[8];
  snprintf(index, sizeof index, "%d", inst(ctx).bTestId);
  static char path[512];
  // The client's path is built by root_path.
  root_path(path, sizeof path, "/usr/sbin/tq_lb_client");
  static const char *argv[4];
  argv[0] = "tq_lb_client";
  argv[1] = "--testid";
  argv[2] = index;
  argv[3] = nullptr;
  test_program_start(ctx, variant().ptClient, argv, 0, nullptr, path);
}

void truepace_main_send_tq_lb_request(TEST_CTX_TYPE &ctx, const char *name) {
  const TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  TQ_LB_REQUEST_TYPE req{};
  req.tAddress = a.tLbAddress;
  // The name goes only with a name address; for resolved addresses it stays empty from the zero
  // initialisation.
  if (a.tLbAddress.bKind == TEST_DEST_NAME) snprintf(req.acName, sizeof req.acName, "%s", name);
  req.wPort = TRUEPACE_LB_PORT;
  send_msg_ce_test_with_union(ctx, TRUEPACE_TQ_LB_QUEUE, EVENT_CE_TEST_TQ_LB_REQUEST, &req, sizeof req);
  // The load balancer's answer is guarded as the lookup was.
  start_test_ctrl_timer(ctx, TIMER_LOOKUP, LOOKUP_S);
}

void send_device_info(TEST_CTX_TYPE &ctx) {
  const ALL_CONF_TYPE &conf = test_process_conf();
  TQ_LB_DEVICE_INFO_TYPE info{};
  // A model id with no designation gives an empty string.
  const char *designation = str_of_id(a1tModelDesignations, conf.tDeviceConfig.bModelId);
  snprintf(info.acDesignation, sizeof info.acDesignation, "%s", designation != nullptr ? designation : "");
  info.dwSerial = conf.tDeviceConfig.dwSerialNumber.get();
  // The load balancer also gets this test's IP preference.
  info.bIpPreference = area(ctx).bIpPreference;
  send_msg_ce_test_with_union(ctx, TRUEPACE_TQ_LB_QUEUE, EVENT_CE_TEST_TQ_LB_DEVICE_INFO, &info, sizeof info);
}

// A load balancer failed (no usable address, or its failure with the retry byte): the second one,
// or the end with error 164.
void lb_failed(TEST_CTX_TYPE &ctx, bool retry) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  // Only a retriable failure of the first load balancer moves to the second. Its lookup starts
  // while any client keeps running, and the request later goes to that client.
  if (retry && a.bLbIndex == 1) {
    a.bLbIndex = 2;
    truepace_main_lookup_load_balancer(ctx, a.acLb2Name);
    return;
  }
  // Otherwise a running client is stopped before the end, or the test ends at once if none runs.
  end_with(ctx, ERR_LB);
  end_stopping_client(ctx);
}

void lb_server(TEST_CTX_TYPE &ctx, TRUEPACE_MAIN_COMMON_TYPE &a) {
  // An answer that is too short is dropped with no effect on the state.
  if (!test_ce_long_enough(ctx, 2 + sizeof(TQ_LB_ANSWER_TYPE))) return;
  TQ_LB_ANSWER_TYPE ans;
  memcpy(&ans, bytes(ctx) + TEST_CE_DATA_AT, sizeof ans);
  a.boServerReceived = 1;
  // An answer with IPv6 gives the IPv6 server and IPv6 mode, even when it has IPv4 too.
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
  // The host is the profile's server name, bounded by its field size.
  snprintf(r.acHost, sizeof r.acHost, "%.*s", static_cast<int>(sizeof a.tServer.acName), a.tServer.acName);
  // The lookup type is 2 with both families, 1 with IPv6 only, and 0 without IPv6.
  r.eLookupType = ans.boIpv6 ? (ans.boIpv4 ? 2 : 1) : 0;
  r.boIpv6Found = ans.boIpv6 ? 1 : 0;
  r.boIpv4Found = ans.boIpv4 ? 1 : 0;
  // A missing family gets a fixed code character in place of its address.
  if (ans.boIpv6) r.tIpv6 = ans.tIpv6; else r.bIpv6Code = '0';
  if (ans.boIpv4) r.tIpv4 = ans.tIpv4; else r.bIpv4Code = '.';
  truepace_main_send_lookup_result(ctx, r);
  TRUEPACE_SERVER_INFO_TYPE info{};
  info.boIpv4 = ans.boIpv4;
  info.tIpv4 = ans.tIpv4;
  info.boIpv6 = ans.boIpv6;
  info.tIpv6 = ans.tIpv6;
  snprintf(info.acLbName, sizeof info.acLbName, "%s", lb_name(ctx));
  // The server-info record carries both addresses and the name of the load balancer in use.
  send_msg_mc_test_with_union(ctx, RECORD_SERVER_INFO, &info, sizeof info);
  // The acknowledgement's single byte is the answer's IPv4 flag.
  const uint8_t ack = ans.boIpv4;
  send_msg_ce_test_with_union(ctx, TRUEPACE_TQ_LB_QUEUE, EVENT_CE_TEST_TQ_LB_SERVER_ACK, &ack, sizeof ack);
}

// Event 4 of the client's control process: reaped, its exit in the end record.
bool client_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  // Only the test's own program is reaped; another program's end leaves state and timers alone.
  if (!test_program_ended(ctx, &status)) {
    TQ_LOG("end of a program that does not run for the test, ignored");
    return false;
  }
  stop_test_ctrl_timer(ctx);
  // An exit with code 3 gives normal-exited 1 and status 3; an end by a signal gives 0 and 0.
  end_record(ctx).boNormalExited = WIFEXITED(status) ? 1 : 0;
  end_record(ctx).bExitStatus = WIFEXITED(status) ? static_cast<uint8_t>(WEXITSTATUS(status)) : 0;
  // The client's queue is closed once the client has ended.
  close_snd_msg_queue(TRUEPACE_TQ_LB_QUEUE);
  return true;
}

// ---- activation ----

bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }
bool ends_with(const char *s, const char *suffix) {
  // "a.b.c" ends with ".c": n is 5 and m is 2, so the compare starts at offset 3. A suffix longer
  // than s gives false.
  const std::size_t n = strlen(s), m = strlen(suffix);
  return m <= n && strcmp(s + n - m, suffix) == 0;
}

// The profile: until the configuration places a table of its own, the iperf client profile that the
// IP profile names (the same 369-byte layout).
void truepace_copy_profile(TEST_CTX_TYPE &ctx) {
  TRUEPACE_MAIN_DATA_TYPE &a = tp(ctx);
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  // 0xFF when there is no IP profile.
  const uint8_t index = ip != nullptr ? reinterpret_cast<const uint8_t *>(ip)[IP_PROFILE_IPERF_CLIENT_AT] : 0xFF;
  constexpr std::size_t nof = sizeof conf.a1tIperfProfile / sizeof conf.a1tIperfProfile[0];
  // An index at or past the table's count leaves abProfile as it was and only logs.
  if (index < nof) {
    memcpy(a.abProfile, conf.a1tIperfProfile[index], sizeof a.abProfile);
  } else {
    TQ_LOG("no truepace profile %d in the table", index);
  }
}

// Only the account and the iperf3 port list are the service's; the rest of the profile (the allowed
// time difference, the server ports, the iperf port table) stays as configured.
void truepace_own_host(TEST_CTX_TYPE &ctx, const TRUEPACE_SERVICE_TYPE &svc) {
  IPERF_PROFILE_TYPE &p = *reinterpret_cast<IPERF_PROFILE_TYPE *>(tp(ctx).abProfile);
  // Credentials are cleared first, so the profile's own account never stays beside the service's
  // account.
  p.boAuth = 0;
  memset(p.acPassword, 0, sizeof p.acPassword);
  memset(p.acUser, 0, sizeof p.acUser);
  if (svc.boAccount) {
    p.boAuth = 1;
    snprintf(p.acPassword, sizeof p.acPassword, "%s", svc.acPassword);
    snprintf(p.acUser, sizeof p.acUser, "%s", svc.acUser);
  } else {
    TQ_LOG("no service account set, the service's host is used without credentials");
  }
  memset(p.a1wIperf3Ports, 0, sizeof p.a1wIperf3Ports);
  memset(p.a1tIperf3Prio, 0, sizeof p.a1tIperf3Prio);
  // Port i is TRUEPACE_FIRST_PORT + i, with priority entry {i, 1}; the other entries stay zero.
  for (uint8_t i = 0; i < TRUEPACE_NOF_SERVICE_PORTS; ++i) {
    p.a1wIperf3Ports[i] = static_cast<uint16_t>(TRUEPACE_FIRST_PORT + i);
    p.a1tIperf3Prio[i] = {i, 1};
  }
}

void truepace_prepare(TEST_CTX_TYPE &ctx) {
  TRUEPACE_MAIN_DATA_TYPE &a = tp(ctx);
  // Every 34-byte block gets marker values: 0xFE at bytes 0, 5 and 13, each followed by
  // 0xFFFFFFFE; 0xFD at 10 followed by 0xFFFD; and the fixed values at 18 to 33 below.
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
  // One bind lends the same timer, profile, results, stop flag, server, IP mode and stage to all
  // three machines; only the machine slot changes between registrations.
  TRUEPACE_SUBTEST_BIND_TYPE b = {nullptr, &m.tSubTimer, a.abProfile, &a.tResults,
                                  &m.boStopRequested, &m.tServer, &m.bIpMode, &m.dwStage};
  b.pptSm = &a.a1ptSubSm[0];
  reg_truepace_path_mtu_state_machine(ctx, b);
  b.pptSm = &a.a1ptSubSm[1];
  reg_truepace_bottleneck_bandwidth_state_machine(ctx, b);
  b.pptSm = &a.a1ptSubSm[2];
  reg_truepace_throughput_state_machine(ctx, b);
}

void truepace_unreg_subtests(TEST_CTX_TYPE &) {
  // All three are unregistered, whichever of them ran.
  unreg_truepace_path_mtu_state_machine();
  unreg_truepace_bottleneck_bandwidth_state_machine();
  unreg_truepace_throughput_state_machine();
}

// The Zelvo-hosted profile: record 0 of its table until the configuration places a selector for it.
// The configuration store has turned the IPv6 address's eight words into network order already.
void zelvo_copy_profile(TEST_CTX_TYPE &ctx) {
  ZELVO_TRUEPACE_MAIN_DATA_TYPE &a = zelvo(ctx);
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  static_assert(sizeof conf.a1tTruepace[0] == ZELVO_PROFILE_SIZE);
  // Copies the whole 188-byte record; no index is read.
  memcpy(a.abProfile, conf.a1tTruepace[0], sizeof a.abProfile);
}

void zelvo_own_host(TEST_CTX_TYPE &ctx, const TRUEPACE_SERVICE_TYPE &svc) {
  uint8_t *p = zelvo(ctx).abProfile;
  // Clears from byte 71 to the password's end: the account flag, the user name and the password.
  memset(p + ZELVO_PROFILE_ACCOUNT_AT, 0, ZELVO_PROFILE_PASSWORD_AT + IPERF_PASSWORD_SIZE - ZELVO_PROFILE_ACCOUNT_AT);
  if (!svc.boAccount) {
    TQ_LOG("no service account set, the service's host is used without credentials");
    return;
  }
  // Sets flag 1, then the user name and password, each cut to its field size by snprintf.
  p[ZELVO_PROFILE_ACCOUNT_AT] = 1;
  snprintf(reinterpret_cast<char *>(p + ZELVO_PROFILE_USER_AT), IPERF_USER_SIZE, "%s", svc.acUser);
  snprintf(reinterpret_cast<char *>(p + ZELVO_PROFILE_PASSWORD_AT), IPERF_PASSWORD_SIZE, "%s", svc.acPassword);
}

// Every test, whatever the host: iperf3 on the ten service ports, 15 s, 3 streams, MTU 1500.
void zelvo_prepare(TEST_CTX_TYPE &ctx) {
  ZELVO_TRUEPACE_MAIN_DATA_TYPE &a = zelvo(ctx);
  a.bProgram = 1;
  memset(a.abPorts, 0, sizeof a.abPorts);
  for (uint8_t i = 0; i < TRUEPACE_NOF_SERVICE_PORTS; ++i) {
    // Port i goes big-endian at bytes 2i and 2i+1, and its entry {i, 1} at 40+2i. For i = 3 that
    // is bytes 6-7 and bytes 46-47 = {3, 1}.
    put_be16(a.abPorts + 2 * i, static_cast<uint16_t>(TRUEPACE_FIRST_PORT + i));
    a.abPorts[40 + 2 * i] = i;
    a.abPorts[40 + 2 * i + 1] = 1;
  }
  a.wDuration = ZELVO_DURATION_S;
  a.bStreams = ZELVO_STREAMS;
  a.wMtu = ZELVO_MTU;
  // Resets the interval reports and presets every block with zelvo_truepace_preset_block.
  a.tResults.wIntervalReports = 0;
  for (uint8_t(&block)[ZELVO_BLK_SIZE] : a.tResults.a1abBlock) zelvo_truepace_preset_block(block);
  TRUEPACE_MAIN_COMMON_TYPE &m = a.tMain;
  // The ping machine gets no stage pointer. The throughput machine gets the stage and the
  // profile's account part from byte 71.
  reg_zelvo_truepace_ping_state_machine(
      ctx, {&a.a1ptSubSm[0], &m.tSubTimer, &a.tResults, &m.boStopRequested, &m.tServer, &m.bIpMode});
  reg_zelvo_truepace_throughput_state_machine(
      ctx, {&a.a1ptSubSm[1], &m.tSubTimer, &a.bProgram, a.abPorts, &a.wDuration, a.abProfile + ZELVO_PROFILE_ACCOUNT_AT,
            &a.bStreams, &a.wMtu, &a.tResults, &m.tServer, &m.bIpMode, &m.dwStage});
}

void zelvo_unreg_subtests(TEST_CTX_TYPE &) {
  unreg_zelvo_truepace_ping_state_machine();
  unreg_zelvo_truepace_throughput_state_machine();
}

uint8_t *truepace_profile(TEST_CTX_TYPE &ctx) { return tp(ctx).abProfile; }
uint8_t *zelvo_profile(TEST_CTX_TYPE &ctx) { return zelvo(ctx).abProfile; }

// Type 35: elapsed record 142, no-stage value 6, its own state ids, its client row and its
// callbacks.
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
// Type 36: elapsed record 158, no-stage value 4, its own state ids, its client row and its
// callbacks.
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

void truepace_main_init(TEST_CTX_TYPE &ctx) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  const TRUEPACE_MAIN_VARIANT_TYPE &v = variant();
  // The start time for the elapsed records, taken on each activation.
  clock_gettime(CLOCK_MONOTONIC, &a.tStart);
  a.dwStage = v.dwStageNone;
  v.copy_profile(ctx);
  // The profile's first sizeof tServer bytes are the server address.
  memcpy(&a.tServer, v.profile(ctx), sizeof a.tServer);
  snprintf(a.acLookupName, sizeof a.acLookupName, "%.*s", static_cast<int>(sizeof a.tServer.acName),
           a.tServer.acName);
  a.bIpPreference = test_conf(ctx).tIpVersionTest[0];
  a.boUseLb = 0;
  if (a.tServer.bKind == TEST_DEST_NAME) {
    a.bLbIndex = 1;
    a.boProtocolVersion = 0;
    a.boServerReceived = 0;
    TRUEPACE_SERVICE_TYPE svc;
    truepace_read_service(&svc);
    // Has room for the whole of acDomain plus a terminator.
    char domain_suffix[sizeof svc.acDomain + 1];
    snprintf(domain_suffix, sizeof domain_suffix, "%s", svc.acDomain);
    // A service host is a name that starts with the service word and ends in the service domain,
    // and it gets the service account. With word W and domain D, "W.D" also uses the load
    // balancers, while "W-x.D" only gets the account.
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
      v.own_host(ctx, svc);
    }
  }
  a.boStopRequested = 0;
  // Presets result 1 with error ERR_PRESET.
  end_record(ctx).bResult = 1;
  end_record(ctx).bError = ERR_PRESET;
  if (!a.boElapsedRunning) {
    memset(&a.tElapsedTimer, 0, sizeof a.tElapsedTimer);
    // The id is TIMER_ELAPSED big-endian in bytes 0-1 and the test id in byte 2. The reloaded
    // timer fires repeatedly, and each expiry sends an elapsed record.
    put_be16(a.tElapsedTimer.abId, TIMER_ELAPSED);
    a.tElapsedTimer.abId[2] = inst(ctx).bTestId;
    start_timer_reloaded(&a.tElapsedTimer, 1);
    a.boElapsedRunning = 1;
  }
  // A kind above TEST_DEST_NAME is only logged here, and it takes the last branch below, in IPv4
  // mode.
  if (a.tServer.bKind > TEST_DEST_NAME) TQ_LOG("IP_TYPE %d not valid!", a.tServer.bKind);
  // The sub-machines are registered before any start can come back.
  v.prepare(ctx);

  if (a.boUseLb) {
    a.bLbIndex = 1;
    truepace_main_lookup_load_balancer(ctx, a.acLb1Name);
  } else if (a.tServer.bKind == TEST_DEST_IPV4 || a.tServer.bKind == TEST_DEST_IPV6) {
    // The address kind goes straight into the IP mode.
    a.bIpMode = a.tServer.bKind;
    truepace_main_start_first_subtest(ctx);
  } else if (a.tServer.bKind == TEST_DEST_NAME) {
    start_test_ctrl_timer(ctx, TIMER_LOOKUP, LOOKUP_S);
    lookup_start(ctx, a.acLookupName);
    go(ctx, TRUEPACE_MAIN_STATE_DNSLOOKUP);
  } else {
    a.bIpMode = TEST_IP_MODE_V4;
    truepace_main_start_first_subtest(ctx);
  }
}

// ---- the states ----

void log_other(TEST_CTX_TYPE &ctx, const char *ce_text) {
  // Info and expiry messages are dropped silently; everything else is logged with its event or
  // type.
  switch (test_msg_type(ctx)) {
    case MSG_CE_TEST_COMMON:
      TQ_LOG("%s %d", ce_text, test_ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      TQ_LOG("unhandled CC_COMMON_EVENT: %d", msg(ctx)->abBody[0]);
      return;
    case MSG_CC_TEST_COMMON:
      TQ_LOG("unhandled CC_TEST_COMMON_EVENT: %d", msg(ctx)->abBody[0]);
      return;
    case MSG_CC_COMMON_INFO: return;
    case MSG_EXPIRY: return;
    default:
      TQ_LOG("unhandled message: %d", test_msg_type(ctx));
  }
}

void truepace_main_state_idle(TEST_CTX_TYPE &ctx) {
  // Only activation does anything in idle; every other message is logged.
  if (test_cc_event(ctx, TEST_EV_ACTIVATED)) {
    truepace_main_init(ctx);
  } else if (test_msg_type(ctx) == MSG_CC_COMMON) {
    TQ_LOG("unhandled MSG_CC_COMMON event: %d", msg(ctx)->abBody[0]);
  } else {
    TQ_LOG("unhandled message: %d", test_msg_type(ctx));
  }
}

// A stop in a lookup state: the lookup is cancelled, its stop confirmation ends the test.
void stop_in_lookup(TEST_CTX_TYPE &ctx) {
  // Sets error 1. TEST_CE_EV_LOOKUP_STOPPED then goes on in end-awaiting, or TIMER_END ends the
  // test after 10 s.
  area(ctx).boStopRequested = 1;
  stop_test_ctrl_timer(ctx);
  end_record(ctx).bError = ERR_STOPPED;
  dnslookup_send_msg_lookup_stop(DNSLOOKUP_CALLER_TEST, inst(ctx).bTestId);
  start_test_ctrl_timer(ctx, TIMER_END, END_S);
  go(ctx, variant().dwStateEndAwaiting);
}

void truepace_main_state_tq_lb_dnslookup(TEST_CTX_TYPE &ctx) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  if (test_ce_event(ctx) == TEST_CE_EV_LOOKUP_RESULT) {
    DNSLOOKUP_RESULT_TYPE r;
    if (!lookup_result(ctx, &r)) return;
    stop_test_ctrl_timer(ctx);
    // Preference 0 with both families found gives 1 (IPv6). Preference 1 with only IPv6 gives -1,
    // a failure that lets the second load balancer be tried.
    const int family = truepace_choose_family(a.bIpPreference, r);
    if (family < 0) {
      lb_failed(ctx, true);
      return;
    }
    memset(&a.tLbAddress, 0, sizeof a.tLbAddress);
    a.tLbAddress.bKind = static_cast<uint8_t>(family);
    if (family == 1) a.tLbAddress.tIpv6 = r.tIpv6; else a.tLbAddress.tIpv4 = r.tIpv4;
    // A client that runs (its start report may still be on its way) is asked; a second one is not
    // started beside it.
    if (program_running(&inst(ctx).tProgram)) {
      truepace_main_send_tq_lb_request(ctx, lb_name(ctx));
    } else {
      // The client is started for whichever load balancer resolved first; its ready brings the request.
      start_test_ctrl_timer(ctx, TIMER_LOOKUP, LOOKUP_S);
      truepace_start_tq_lb_client_ctrl_process(ctx);
    }
    go(ctx, TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING);
  } else if (test_ce_event(ctx) == TEST_CE_EV_TERMINATED) {
    // The client ended during this lookup: error 164, the lookup is stopped, and end-awaiting
    // waits for its confirmation.
    if (!client_ended(ctx)) return;
    end_with(ctx, ERR_LB);
    dnslookup_send_msg_lookup_stop(DNSLOOKUP_CALLER_TEST, inst(ctx).bTestId);
    start_test_ctrl_timer(ctx, TIMER_END, END_S);
    go(ctx, variant().dwStateEndAwaiting);
  } else if (test_ce_event(ctx) == TEST_CE_EV_STARTED) {
    // Records the client's start, since its start report can arrive in this state.
    test_program_started(ctx);
  } else if (test_stop_or_failure(ctx)) {
    stop_in_lookup(ctx);
  } else if (test_timer_expired(ctx, TIMER_LOOKUP)) {
    // No answer within 15 s: error 133, and a running client is stopped before the end.
    end_with(ctx, ERR_RESOLUTION);
    end_stopping_client(ctx);
  } else if (elapsed_expiry(ctx)) {
    truepace_main_send_elapsed_time(ctx);
  } else {
    log_other(ctx, "unhandled CE_TEST_COMMON_EVENT:");
  }
}

void truepace_main_state_tq_lb_requesting(TEST_CTX_TYPE &ctx) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      // A start report for a client already told to stop is answered with the stop now, as
      // stop_client deferred it.
      if (!test_program_started(ctx)) TQ_LOG("start report of a program that is not the test's, ignored");
      else if (a.boClientEnding) test_program_stop(ctx, variant().ptClient);
      return;
    case TEST_CE_EV_TERMINATED:
      if (!client_ended(ctx)) return;
      if (a.boClientEnding || a.boStopRequested) {
        // The cause given when the client was told to stop stands (the lookup guard's 133 with its
        // normal-exit flag, or 164); a stop keeps error 1.
        if (a.boClientEnding && !a.boStopRequested)
          end_with(ctx, end_record(ctx).bError == ERR_RESOLUTION ? ERR_RESOLUTION : ERR_LB);
        end_test(ctx);
      } else if (a.boServerReceived) {
        truepace_main_start_first_subtest(ctx);
      } else {
        // The client ended without a server answer.
        end_with(ctx, ERR_LB);
        end_test(ctx);
      }
      return;
    case EVENT_CE_TEST_TQ_LB_READY:
      if (a.boClientEnding) return;
      // Stopping the start guard and then sending the request restarts the guard for the answer.
      stop_test_ctrl_timer(ctx);
      truepace_main_send_tq_lb_request(ctx, lb_name(ctx));
      return;
    case EVENT_CE_TEST_TQ_LB_PROTOCOL_VERSION:
      if (a.boProtocolVersion) {
        TQ_LOG("Protocol Version already received!");
        return;
      }
      a.boProtocolVersion = 1;
      send_device_info(ctx);
      return;
    case EVENT_CE_TEST_TQ_LB_QUERY: {
      // The query is answered with as many zero bytes as the device-info record has.
      uint8_t answer[sizeof(TQ_LB_DEVICE_INFO_TYPE)] = {};
      send_msg_ce_test_with_union(ctx, TRUEPACE_TQ_LB_QUEUE, EVENT_CE_TEST_TQ_LB_QUERY_ANSWER, answer, sizeof answer);
      return;
    }
    case EVENT_CE_TEST_TQ_LB_SERVER:
      if (a.boClientEnding) return;
      lb_server(ctx, a);
      return;
    case EVENT_CE_TEST_TQ_LB_FAILED:
      // Needs one data byte; a nonzero byte lets the second load balancer be tried.
      if (a.boClientEnding || !test_ce_long_enough(ctx, 3)) return;
      lb_failed(ctx, bytes(ctx)[TEST_CE_DATA_AT] != 0);
      return;
    default:
      break;
  }
  // Messages the switch did not take: stop, guards and elapsed time.
  if (test_stop_or_failure(ctx)) {
    // Sets error 1; the client's end then ends the test in the TERMINATED case above.
    a.boStopRequested = 1;
    stop_test_ctrl_timer(ctx);
    end_record(ctx).bError = ERR_STOPPED;
    end_stopping_client(ctx);
  } else if (test_timer_expired(ctx, TIMER_LOOKUP)) {
    end_with(ctx, ERR_RESOLUTION);
    end_stopping_client(ctx);
  } else if (test_timer_expired(ctx, TIMER_CLIENT_END)) {
    // The client did not end after SIGTERM: killed, its control process reaped.
    program_kill(&inst(ctx).tProgram);
    close_snd_msg_queue(TRUEPACE_TQ_LB_QUEUE);
    end_test(ctx);
  } else if (elapsed_expiry(ctx)) {
    truepace_main_send_elapsed_time(ctx);
  } else {
    log_other(ctx, "unhandled CE_TEST_COMMON_EVENT:");
  }
}

void truepace_main_state_dnslookup(TEST_CTX_TYPE &ctx) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  if (test_ce_event(ctx) == TEST_CE_EV_LOOKUP_RESULT) {
    DNSLOOKUP_RESULT_TYPE r;
    if (!lookup_result(ctx, &r)) return;
    stop_test_ctrl_timer(ctx);
    // The lookup result goes to the measurement side before the family is chosen, so it is sent on
    // failure too.
    truepace_main_send_lookup_result(ctx, r);
    const int family = truepace_choose_family(a.bIpPreference, r);
    if (family < 0) {
      // No family allowed by the preference: error 133, and the test ends at once, since no client
      // runs on this path.
      end_with(ctx, ERR_RESOLUTION);
      end_test(ctx);
      return;
    }
    // The family becomes the IP mode, and the resolved address fills tServer's matching field.
    a.bIpMode = static_cast<uint8_t>(family);
    if (family == 1) a.tServer.tIpv6 = r.tIpv6; else a.tServer.tIpv4 = r.tIpv4;
    truepace_main_start_first_subtest(ctx);
  } else if (test_stop_or_failure(ctx)) {
    stop_in_lookup(ctx);
  } else if (test_timer_expired(ctx, TIMER_LOOKUP)) {
    end_with(ctx, ERR_RESOLUTION);
    end_test(ctx);
  } else if (elapsed_expiry(ctx)) {
    truepace_main_send_elapsed_time(ctx);
  } else {
    log_other(ctx, "unhandled CE_TEST_COMMON_EVENT:");
  }
}

// A program event that the sub-test state does not expect is logged before it is handed on: the
// path-MTU (and ping) state expects the ping's events 3..8, the others the iperf events 3, 4 and
// 223..227.
void log_unexpected_program_event(TEST_CTX_TYPE &ctx) {
  const uint16_t ev = test_ce_event(ctx);
  const uint32_t st = state(ctx);
  static_assert(static_cast<uint32_t>(TRUEPACE_MAIN_STATE_PATH_MTU) == static_cast<uint32_t>(ZELVO_TRUEPACE_MAIN_STATE_PING));
  if (st == TRUEPACE_MAIN_STATE_PATH_MTU) {
    if (ev < 3 || ev > 8) TQ_LOG("%s:   unhandled MSG_CE_TEST_COMMON event: %d", state_name(ctx), ev);
    return;
  }
  if (ev == 3 || ev == 4 || (ev >= 223 && ev <= 227)) return;
  // Only type 35's bottleneck state uses the other log text.
  if (st == TRUEPACE_MAIN_STATE_BOTTLENECK_BANDWIDTH && ptVariant == &tTruepace) {
    TQ_LOG("unhandled CE_TEST_COMMON_EVENT: %d", ev);
  } else {
    TQ_LOG("unhandled CE_TEST_EVENT: %d", ev);
  }
}

// The sub-test states share one handler; what differs is what a stop does and the logs.
void subtest_state(TEST_CTX_TYPE &ctx) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  const uint32_t st = state(ctx);
  // Every program event goes to the running sub-machine, after a log if it is unexpected.
  if (test_msg_type(ctx) == MSG_CE_TEST_COMMON) {
    log_unexpected_program_event(ctx);
    truepace_main_exec_substate(ctx);
    return;
  }
  if (test_stop_or_failure(ctx)) {
    a.boStopRequested = 1;
    end_record(ctx).bError = ERR_STOPPED;
    // From the throughput state the machine enters end-awaiting at once with a 10 s guard, and the
    // returning stop is handed over there. From other sub-test states, the returning stop is
    // handled by the branch below.
    if (st == variant().dwStateThroughput) {
      start_test_ctrl_timer(ctx, TIMER_END, END_S);
      send_cc(ctx, TRUEPACE_CC_STOP);
      go(ctx, variant().dwStateEndAwaiting);
    } else {
      send_cc(ctx, TRUEPACE_CC_STOP);
    }
  } else if (cc_test_event(ctx, TRUEPACE_CC_START)) {
    truepace_main_exec_substate(ctx);
  } else if (cc_test_event(ctx, TRUEPACE_CC_STOP) && st != variant().dwStateThroughput) {
    truepace_main_exec_substate(ctx);
    start_test_ctrl_timer(ctx, TIMER_END, END_S);
    go(ctx, variant().dwStateEndAwaiting);
  } else if (cc_test_event(ctx, TRUEPACE_CC_ENDED)) {
    // The variant decides between the next run and the end.
    variant().subtest_ended(ctx);
  } else if (elapsed_expiry(ctx)) {
    truepace_main_send_elapsed_time(ctx);
  } else if (test_msg_type(ctx) == MSG_EXPIRY && truepace_expiry_of(ctx, a.tSubTimer)) {
    truepace_main_exec_substate(ctx);
  } else if (test_msg_type(ctx) == MSG_CC_COMMON_INFO) {
    // Rate info is expected and dropped; other info events are logged.
    if (msg(ctx)->abBody[0] != TEST_INFO_EV_RATES) TQ_LOG("unhandled MSG_CC_COMMON event: %d", msg(ctx)->abBody[0]);
  } else {
    log_other(ctx, "unhandled CE_TEST_EVENT:");
  }
}

void truepace_main_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  TRUEPACE_MAIN_COMMON_TYPE &a = area(ctx);
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      // A stage still at dwStageNone means no sub-test started, so program events belong to the
      // load-balancer client.
      if (a.dwStage == variant().dwStageNone) {
        // A client started while the test stops: stopped at once.
        if (test_program_started(ctx)) test_program_stop(ctx, variant().ptClient);
        return;
      }
      truepace_main_exec_substate(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      if (a.dwStage == variant().dwStageNone) {
        // The client ended while the test stops: nothing is left to wait for.
        if (!client_ended(ctx)) return;
        // Error 164, whatever error the stop had set.
        end_with(ctx, ERR_LB);
        end_test(ctx);
        return;
      }
      truepace_main_exec_substate(ctx);
      return;
    case TEST_CE_EV_LOOKUP_STOPPED:
      // Lookup stopped: a running client gets SIGTERM and 5 s, and its end then comes as
      // TEST_CE_EV_TERMINATED above.
      stop_test_ctrl_timer(ctx);
      if (stop_client(ctx)) {
        start_test_ctrl_timer(ctx, TIMER_CLIENT_END, CLIENT_END_S);
        return;
      }
      end_test(ctx);
      return;
    // The 0xFFFF case goes on to the checks below; every other event value goes to the
    // sub-machine.
    case 0xFFFF:
      break;
    default:
      truepace_main_exec_substate(ctx);
      return;
  }
  // The stop that subtest_state sent from the throughput state comes back here and is handed to
  // the sub-machine.
  if (cc_test_event(ctx, TRUEPACE_CC_STOP)) {
    truepace_main_exec_substate(ctx);
  } else if (cc_test_event(ctx, TRUEPACE_CC_ENDED)) {
    // The test ends with the end record it holds (the stop's, or the client's failure).
    end_test(ctx);
  } else if (elapsed_expiry(ctx)) {
    truepace_main_send_elapsed_time(ctx);
  } else if (test_msg_type(ctx) == MSG_EXPIRY && truepace_expiry_of(ctx, a.tSubTimer)) {
    // The stopping sub-test's own guards (its second stop signal, its kill).
    truepace_main_exec_substate(ctx);
  } else if (test_msg_type(ctx) == MSG_EXPIRY && started_test_ctrl_timer(ctx)) {
    if (program_running(&inst(ctx).tProgram)) {
      program_kill(&inst(ctx).tProgram);
      TQ_LOG("a program did not end after the stop, killed");
    }
    end_test(ctx);
  } else if (test_stop_or_failure(ctx)) {
    return;
  } else {
    log_other(ctx, "unhandled CE_TEST_EVENT :");
  }
}

// Each variant's states run the shared handlers with the variant set.
template <const TRUEPACE_MAIN_VARIANT_TYPE *V, void (*F)(TEST_CTX_TYPE &ctx)>
void on(TEST_CTX_TYPE &ctx) {
  // Set before every call, so all shared handlers see this machine's variant.
  ptVariant = V;
  F(ctx);
}

// One row per state in id order, with its id, its name for the logs and its handler wrapped by
// on<> for type 35; the three sub-test states share subtest_state.
const ADT_SM_STATE_DEF_TYPE a1tTruepaceMainStates[TRUEPACE_MAIN_NOF_STATES] = {
    {TRUEPACE_MAIN_STATE_IDLE, "TRUEPACE_MAIN_STATE_IDLE", nullptr,
     LINE_STATE_THUNK<on<&tTruepace, truepace_main_state_idle>>::run},
    {TRUEPACE_MAIN_STATE_TQ_LB_DNSLOOKUP, "TRUEPACE_MAIN_STATE_TQ_LB_DNSLOOKUP", nullptr,
     LINE_STATE_THUNK<on<&tTruepace, truepace_main_state_tq_lb_dnslookup>>::run},
    {TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING, "TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING", nullptr,
     LINE_STATE_THUNK<on<&tTruepace, truepace_main_state_tq_lb_requesting>>::run},
    {TRUEPACE_MAIN_STATE_DNSLOOKUP, "TRUEPACE_MAIN_STATE_DNSLOOKUP", nullptr,
     LINE_STATE_THUNK<on<&tTruepace, truepace_main_state_dnslookup>>::run},
    {TRUEPACE_MAIN_STATE_PATH_MTU, "TRUEPACE_MAIN_STATE_PATH_MTU", nullptr,
     LINE_STATE_THUNK<on<&tTruepace, subtest_state>>::run},
    {TRUEPACE_MAIN_STATE_BOTTLENECK_BANDWIDTH, "TRUEPACE_MAIN_STATE_BOTTLENECK_BANDWIDTH", nullptr,
     LINE_STATE_THUNK<on<&tTruepace, subtest_state>>::run},
    {TRUEPACE_MAIN_STATE_THROUGHPUT, "TRUEPACE_MAIN_STATE_THROUGHPUT", nullptr,
     LINE_STATE_THUNK<on<&tTruepace, subtest_state>>::run},
    {TRUEPACE_MAIN_STATE_END_AWAITING, "TRUEPACE_MAIN_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<on<&tTruepace, truepace_main_state_end_awaiting>>::run},
};

// The same layout for type 36's seven states; the ping and throughput states share subtest_state.
const ADT_SM_STATE_DEF_TYPE a1tZelvoTruepaceMainStates[ZELVO_TRUEPACE_MAIN_NOF_STATES] = {
    {ZELVO_TRUEPACE_MAIN_STATE_IDLE, "ZELVO_TRUEPACE_MAIN_STATE_IDLE", nullptr,
     LINE_STATE_THUNK<on<&tZelvoTruepace, truepace_main_state_idle>>::run},
    {ZELVO_TRUEPACE_MAIN_STATE_TQ_LB_DNSLOOKUP, "ZELVO_TRUEPACE_MAIN_STATE_TQ_LB_DNSLOOKUP", nullptr,
     LINE_STATE_THUNK<on<&tZelvoTruepace, truepace_main_state_tq_lb_dnslookup>>::run},
    {ZELVO_TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING, "ZELVO_TRUEPACE_MAIN_STATE_TQ_LB_REQUESTING", nullptr,
     LINE_STATE_THUNK<on<&tZelvoTruepace, truepace_main_state_tq_lb_requesting>>::run},
    {ZELVO_TRUEPACE_MAIN_STATE_DNSLOOKUP, "ZELVO_TRUEPACE_MAIN_STATE_DNSLOOKUP", nullptr,
     LINE_STATE_THUNK<on<&tZelvoTruepace, truepace_main_state_dnslookup>>::run},
    {ZELVO_TRUEPACE_MAIN_STATE_PING, "ZELVO_TRUEPACE_MAIN_STATE_PING", nullptr,
     LINE_STATE_THUNK<on<&tZelvoTruepace, subtest_state>>::run},
    {ZELVO_TRUEPACE_MAIN_STATE_THROUGHPUT, "ZELVO_TRUEPACE_MAIN_STATE_THROUGHPUT", nullptr,
     LINE_STATE_THUNK<on<&tZelvoTruepace, subtest_state>>::run},
    {ZELVO_TRUEPACE_MAIN_STATE_END_AWAITING, "ZELVO_TRUEPACE_MAIN_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<on<&tZelvoTruepace, truepace_main_state_end_awaiting>>::run},
};

// Callback for settings_file_read: each known key replaces its default, cut to its field's size;
// an unknown key is only logged.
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
  // Defaults first, then the file's values override them.
  memset(s, 0, sizeof *s);
  snprintf(s->acDomain, sizeof s->acDomain, "%s", TRUEPACE_DEFAULT_DOMAIN);
  snprintf(s->acUser, sizeof s->acUser, "%s", TRUEPACE_DEFAULT_USER);
  snprintf(s->acPassword, sizeof s->acPassword, "%s", TRUEPACE_DEFAULT_PASSWORD);
  settings_file_read(TRUEPACE_SERVICE_FILE, service_setting, s, true);
  // The account counts only when both user and password are non-empty.
  s->boAccount = s->acUser[0] != '\0' && s->acPassword[0] != '\0' ? 1 : 0;
}

// 3725 s gives 1 h 2 min 5 s. Hours are taken modulo 86400 s, so 90061 s gives 1 h 1 min 1 s.
void truepace_split_elapsed(uint64_t d, uint8_t *seconds, uint8_t *minutes, uint16_t *hours) {
  *hours = static_cast<uint16_t>(d % 86400 / 3600);
  *minutes = static_cast<uint8_t>(d % 3600 / 60);
  *seconds = static_cast<uint8_t>(d % 60);
}

// Returns 1 for IPv6, 0 for IPv4 and -1 when no found family is allowed; IPv6 is tried first.
int truepace_choose_family(uint8_t preference, const DNSLOOKUP_RESULT_TYPE &r) {
  if ((preference == 0 || preference == 2) && r.boIpv6Found) return 1;
  if ((preference == 0 || preference == 1) && r.boIpv4Found) return 0;
  return -1;
}

// False without a held machine or with an owner index out of range. True when this instance is the
// owner, or when the owner's instance has no type machine.
bool truepace_held_machine_orphaned(TEST_CTX_TYPE &ctx, const ADT_SM_TYPE *held, uint8_t owner) {
  if (held == nullptr || owner >= TEST_NOF_INSTANCES) return false;
  return owner == ctx.ptInst->bTestId || ptTest->a1tInst[owner].ptTypeSm == nullptr;
}

void truepace_send_msg_cc_test_common(TEST_CTX_TYPE &ctx, uint8_t event, const uint8_t u[TRUEPACE_CC_UNION_SIZE]) {
  // Body byte 0 is the event and bytes 1 onward the union; the message is addressed by TEST_ID and
  // this test id and goes to test_ctrl's queue.
  LX_MSG_TYPE *m = create_msg(MSG_CC_TEST_COMMON, TEST_CC_TEST_COMMON_BODY);
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bTestId = ctx.ptInst->bTestId;
  m->abBody[0] = event;
  memcpy(m->abBody + 1, u, TRUEPACE_CC_UNION_SIZE);
  __snd_msg(IPC_TEST_CTRL, &m, 1);
  release_msg(&m);
}

// Matches only an expiry whose body starts with this handle; a handle whose first two id bytes are
// zero never matches.
bool truepace_expiry_of(TEST_CTX_TYPE &ctx, const TIMER_HANDLE_TYPE &h) {
  return test_msg_type(ctx) == MSG_EXPIRY && msg_body_length(msg(ctx)) >= TIMER_HANDLE_SIZE &&
         (h.abId[0] | h.abId[1]) != 0 && memcmp(msg(ctx)->abBody, &h, TIMER_HANDLE_SIZE) == 0;
}

// Creates the instance's type machine from the type-35 table for this test id.
void reg_truepace_main_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tTruepaceMainStates, TRUEPACE_MAIN_NOF_STATES, inst(ctx).bTestId);
}

// Creates the instance's type machine from the type-36 table for this test id.
void reg_zelvo_truepace_main_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tZelvoTruepaceMainStates, ZELVO_TRUEPACE_MAIN_NOF_STATES,
                         inst(ctx).bTestId);
}
