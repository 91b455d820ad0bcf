// The path MTU test (type 30): the largest IP packet that reaches the destination unfragmented.
// The device's ping runs again and again with fragmentation forbidden ("-M do"): first with 56
// bytes (the pre-test), then with sizes of a binary search between 0 and the MTU of the service's
// interface. The size being tried goes to the menu every second and after every run, the path MTU
// when the bounds have crossed.
#include "test/core/source/test_path_mtu.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error_report.h"
#include "test/core/source/test_ip_diag.h"
#include "test/core/source/test_ping.h"
#include "test/core/source/test_program.h"

namespace {

enum PATH_MTU_STATE_TYPE : uint32_t {
  PATH_MTU_STATE_IDLE = 0,
  PATH_MTU_STATE_STARTING = 1,
  PATH_MTU_STATE_RUNNING = 2,
  PATH_MTU_STATE_END_AWAITING = 3,
  PATH_MTU_STATE_KILL = 4,
};
constexpr uint32_t PATH_MTU_NOF_STATES = 5;

// Timers: the instance's (1, 2, 3, 5) and the periodic progress timer with a handle of its own (4).
constexpr uint16_t TIMER_RUN = 1, TIMER_LOOKUP = 2, TIMER_END = 3, TIMER_PROGRESS = 4, TIMER_GUARD = 5;
constexpr uint32_t RUN_EXTRA_S = 35, LOOKUP_S = 35, END_S = 5, GUARD_S = 30, PROGRESS_S = 1;

constexpr uint8_t RECORD_TRYING = 109, RECORD_FOUND = 110;
constexpr uint8_t ERR_PRESET = 99, ERR_NO_DATA = 3, ERR_NO_ANSWER = 4, ERR_RESOLUTION = 100;
constexpr int32_t PRE_TEST_SIZE = 56, MTU_UNREADABLE = 65535;
constexpr int32_t V4_HEADERS = 28, V6_HEADERS = 48;
constexpr uint16_t NO_ANSWER_BODY = 2 + 4;

// The path-MTU settings of the IP profile (bytes 688..692).
struct PATH_MTU_SETTINGS_TYPE {
  uint8_t bDestIndex;
  be16 wInterval;  // ms
  uint8_t bDeadline;
  uint8_t bCount;  // echo requests per run, 0: none given
};
static_assert(sizeof(PATH_MTU_SETTINGS_TYPE) == 5);

struct PATH_MTU_AREA_TYPE {
  PATH_MTU_SETTINGS_TYPE tSettings;
  TEST_IP_TARGET_TYPE tTarget;
  uint64_t qwStartMs;  // monotonic: the running time does not jump with the wall clock
  TEST_PATH_MTU_SEARCH_TYPE tSearch;
  int32_t iMtu;
  uint8_t boStarted, boRunning, boFinished, boStopped, boRepliesSeen, boProgressRunning;
  TIMER_HANDLE_TYPE tProgress;
};
// Placed at the area's first address suited to its alignment (the area itself is a byte array).
static_assert(sizeof(PATH_MTU_AREA_TYPE) + alignof(PATH_MTU_AREA_TYPE) <= TEST_TYPE_AREA_SIZE);

// The shared failure texts, in red.
void failed_log(const TEST_PROGRAM_FAILURE_TYPE &f) {
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_ERRNO, LOG_RED "TEST %s(): %s" LOG_RESET, f.pcFunction,
               f.pcText);
}

}  // namespace

// One row per program: the exec failure of ping6 has an origin of its own.
const TEST_PROGRAM_ROW_TYPE tPathMtuPing = {
    "source/test_path_mtu", "start_path_mtu_ctrl_process", "path_mtu_ctrl_process", "start_ping_process", 136, 137,
    138, 135, SIGINT, &tTestExitRulePing, 0, nullptr, 0, failed_log};
const TEST_PROGRAM_ROW_TYPE tPathMtuPing6 = {
    "source/test_path_mtu", "start_path_mtu_ctrl_process", "path_mtu_ctrl_process", "start_ping_process", 136, 137,
    13, 135, SIGINT, &tTestExitRulePing, 0, nullptr, 0, failed_log};

namespace {

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
PATH_MTU_AREA_TYPE &area(TEST_CTX_TYPE &ctx) {
  constexpr uintptr_t align = alignof(PATH_MTU_AREA_TYPE);
  uint8_t *at = inst(ctx).abTypeArea;
  at += (align - reinterpret_cast<uintptr_t>(at) % align) % align;
  return *reinterpret_cast<PATH_MTU_AREA_TYPE *>(at);
}
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, state); }
// The program's last report is in: its end is awaited.
void await_end(TEST_CTX_TYPE &ctx) {
  start_test_ctrl_timer(ctx, TIMER_END, END_S);
  go(ctx, PATH_MTU_STATE_END_AWAITING);
}

uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void log_unhandled(TEST_CTX_TYPE &ctx) {
  switch (test_msg_type(ctx)) {
    case MSG_CE_TEST_COMMON:
      TEST_LOG("unhandled MSG_CE_TEST_COMMON: %d", test_ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      TEST_LOG("unhandled MSG_CC_COMMON: %d", msg(ctx)->abBody[0]);
      return;
    case MSG_EXPIRY:
      TEST_LOG("expiry of a timer that no longer runs, ignored");
      return;
    default:
      TEST_LOG("unhandled message: %d", test_msg_type(ctx));
  }
}

// ---- the progress ----

bool progress_expired(TEST_CTX_TYPE &ctx) {
  const PATH_MTU_AREA_TYPE &a = area(ctx);
  return test_msg_type(ctx) == MSG_EXPIRY && a.boProgressRunning && msg_body_length(msg(ctx)) >= TIMER_HANDLE_SIZE &&
         memcmp(msg(ctx)->abBody, &a.tProgress, TIMER_HANDLE_SIZE) == 0;
}

void start_progress(TEST_CTX_TYPE &ctx) {
  PATH_MTU_AREA_TYPE &a = area(ctx);
  if (a.boProgressRunning) return;
  put_be16(a.tProgress.abId, TIMER_PROGRESS);
  a.tProgress.abId[2] = inst(ctx).bTestId;
  a.tProgress.abId[3] = 0;
  start_timer_reloaded(&a.tProgress, PROGRESS_S);
  a.boProgressRunning = 1;
}

void stop_progress(TEST_CTX_TYPE &ctx) {
  PATH_MTU_AREA_TYPE &a = area(ctx);
  if (!a.boProgressRunning) return;
  stop_timer(&a.tProgress);
  a.boProgressRunning = 0;
}

// Record 110 with the path MTU once found (the progress timer then stops), else record 109 with the
// size being tried; each with the running time.
void test_path_mtu_send_progress(TEST_CTX_TYPE &ctx) {
  PATH_MTU_AREA_TYPE &a = area(ctx);
  const uint64_t elapsed = (now_ms() - a.qwStartMs) / 1000u;
  const int32_t value = a.boFinished ? a.iMtu : a.tSearch.iSize;
  uint8_t rec[6];
  put_le16(rec, static_cast<uint16_t>(value < 0 ? 0 : value > 0xFFFF ? 0xFFFF : value));
  rec[2] = static_cast<uint8_t>(elapsed % 60);
  rec[3] = static_cast<uint8_t>(elapsed % 3600 / 60);
  put_le16(rec + 4, static_cast<uint16_t>(elapsed % 86400 / 3600));
  send_msg_mc_test_with_union(ctx, a.boFinished ? RECORD_FOUND : RECORD_TRYING, rec, sizeof rec);
  if (a.boFinished) stop_progress(ctx);
}

// ---- the runs ----

void start_path_mtu_ctrl_process(TEST_CTX_TYPE &ctx) {
  const PATH_MTU_AREA_TYPE &a = area(ctx);
  const bool v6 = a.tTarget.bIpMode == TEST_IP_MODE_V6;
  const int32_t headers = v6 ? V6_HEADERS : V4_HEADERS;
  TEST_PING_CALL_TYPE c{};
  c.wIntervalMs = a.tSettings.wInterval.get();
  c.pcMtuMode = "do";
  c.iSize = a.tSearch.iSize <= headers ? 0 : a.tSearch.iSize - headers;
  c.iDeadline = a.tSettings.bDeadline + 1;
  c.dwCount = a.tSettings.bCount;
  c.pcIfName = inst(ctx).tServiceInfoA.acIfName2;
  start_ping_program(ctx, v6 ? &tPathMtuPing6 : &tPathMtuPing, a.tTarget, c);
}

// The next run, watched by timer 1.
void run(TEST_CTX_TYPE &ctx) {
  inst(ctx).bTimeout = static_cast<uint8_t>(area(ctx).tSettings.wInterval.get() / 1000 + 5);
  start_test_ctrl_timer(ctx, TIMER_RUN, inst(ctx).bTimeout + RUN_EXTRA_S);
  start_path_mtu_ctrl_process(ctx);
  go(ctx, PATH_MTU_STATE_RUNNING);
}

// SIGINT and its guard; without a reported program the start report brings the signal (KILL),
// and the guard runs meanwhile: a control process killed before its report sends none.
void stop_program(TEST_CTX_TYPE &ctx) {
  test_program_stop_guarded(ctx, &tPathMtuPing, TIMER_GUARD, GUARD_S);
  go(ctx, PATH_MTU_STATE_KILL);
}

// A stop or a failure of the service: the end follows the run's (or the lookup's) end.
void note_stop(TEST_CTX_TYPE &ctx) {
  area(ctx).boStopped = 1;
  end_record(ctx).bError = TEST_ERROR_STOPPED;
  stop_test_ctrl_timer(ctx);
  stop_progress(ctx);
}

// ---- the end ----

void end_test(TEST_CTX_TYPE &ctx, bool send) {
  stop_test_ctrl_timer(ctx);
  stop_progress(ctx);
  if (send) send_msg_mc_test_end(ctx);
  go(ctx, PATH_MTU_STATE_IDLE);
}

void end_unresolved(TEST_CTX_TYPE &ctx) {
  end_record(ctx).bResult = 0;
  end_record(ctx).bError = ERR_RESOLUTION;
  end_record(ctx).boNormalExited = 1;
  inst(ctx).bErrorDetail = 1;
  end_test(ctx, true);
}

// Event 4: a run ended; the pre-test starts the search, each run after it moves the bounds.
void test_path_mtu_run_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  if (!test_program_ended_logged(ctx, &status, __LINE__, __func__)) return;
  stop_test_ctrl_timer(ctx);
  PATH_MTU_AREA_TYPE &a = area(ctx);
  if (!a.boStopped) {
    const bool exited = WIFEXITED(status);
    const int code = exited ? WEXITSTATUS(status) : -1;
    const bool passed = code == 0 || a.boRepliesSeen;
    a.boRepliesSeen = 0;
    if (!a.boStarted) {
      if (!exited) {
        // Killed: nothing passed, whatever the preset says.
        end_record(ctx).bResult = 0;
      } else {
        test_end_record_from_wait_status(ctx, tTestExitRulePing, status);
        if (passed) {
          a.boStarted = a.boRunning = 1;
          a.tSearch.iHigh = test_interface_mtu(inst(ctx).tServiceInfoA);
          a.tSearch.iLow = 0;
          a.tSearch.iSize = a.tSearch.iLow + (a.tSearch.iHigh - a.tSearch.iLow) / 2;
          run(ctx);
        } else {
          end_record(ctx).bResult = 0;
        }
      }
    } else {
      if (exited) end_record(ctx).bExitStatus = static_cast<uint8_t>(code);
      int32_t mtu = 0;
      if (test_path_mtu_search_step(&a.tSearch, passed, &mtu)) {
        run(ctx);
      } else if (mtu >= 0) {
        a.boFinished = 1;
        a.iMtu = mtu;
      } else {
        // Not even the smallest size passed after the pre-test: no path MTU was found.
        TEST_LOG("no size above the pre-test passed, no path MTU");
        a.boRunning = 0;
        end_record(ctx).bResult = 0;
      }
    }
    test_path_mtu_send_progress(ctx);
  }
  if (!a.boRunning || a.boFinished || a.boStopped) end_test(ctx, true);
}

// Event 7: the run's statistics; replies within the count keep the size as passed.
void statistics(TEST_CTX_TYPE &ctx) {
  if (!test_ce_long_enough(ctx, TEST_PING_STATISTICS_BODY)) return;
  const uint32_t received = get_be32(msg_bytes(msg(ctx)) + TEST_PING_RECEIVED_AT);
  if (received != 0 && received <= area(ctx).tSettings.bCount) area(ctx).boRepliesSeen = 1;
}

void program_started(TEST_CTX_TYPE &ctx) { test_program_started_logged(ctx, __LINE__, __func__); }

// ---- the states ----

void test_path_mtu_idle(TEST_CTX_TYPE &ctx) {
  // Only hal_ctrl's report that the environment is ready starts the test; what comes after its end
  // (late reports of a run or of the lookup) starts nothing.
  if (!test_cc_event(ctx, TEST_EV_ACTIVATED)) {
    TEST_LOG("message %d (event %d) while no path MTU test runs, ignored", test_msg_type(ctx), msg(ctx)->abBody[0]);
    return;
  }
  PATH_MTU_AREA_TYPE &a = area(ctx);
  const uint8_t progress_running = a.boProgressRunning;
  const TIMER_HANDLE_TYPE progress = a.tProgress;
  memset(&a, 0, sizeof a);
  a.boProgressRunning = progress_running;
  a.tProgress = progress;
  a.qwStartMs = now_ms();
  test_ip_settings_load(ctx, &a.tSettings, &IP_PROFILE_TYPE::abBlock21, &a.tTarget);
  a.tSearch.iSize = PRE_TEST_SIZE;
  start_progress(ctx);
  if (test_ip_diag_begin(ctx, &a.tTarget, ERR_PRESET, TIMER_LOOKUP, LOOKUP_S)) {
    go(ctx, PATH_MTU_STATE_STARTING);
  } else {
    run(ctx);
  }
}

void path_mtu_state_starting(TEST_CTX_TYPE &ctx) {
  if (test_ce_event(ctx) == TEST_CE_EV_LOOKUP_RESULT) {
    test_ip_lookup_answered(ctx, &area(ctx).tTarget, end_unresolved, run);
  } else if (progress_expired(ctx)) {
    test_path_mtu_send_progress(ctx);
  } else if (test_timer_expired(ctx, TIMER_LOOKUP)) {
    end_unresolved(ctx);
  } else if (test_stop_or_failure(ctx)) {
    note_stop(ctx);
    dnslookup_send_msg_lookup_stop(DNSLOOKUP_CALLER_TEST, inst(ctx).bTestId);
    start_test_ctrl_timer(ctx, TIMER_END, END_S);
    go(ctx, PATH_MTU_STATE_END_AWAITING);
  } else if (test_msg_type(ctx) != MSG_CC_COMMON_INFO) {
    log_unhandled(ctx);
  }
}

void path_mtu_state_running(TEST_CTX_TYPE &ctx) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      test_path_mtu_run_ended(ctx);
      return;
    case TEST_PING_EV_NO_ANSWER:
      if (!test_ce_long_enough(ctx, NO_ANSWER_BODY)) return;
      end_record(ctx).bError = ERR_NO_ANSWER;
      start_test_ctrl_timer(ctx, TIMER_RUN, inst(ctx).bTimeout);
      test_path_mtu_send_progress(ctx);
      return;
    case TEST_PING_EV_REPLY:
      test_path_mtu_send_progress(ctx);
      return;
    case TEST_PING_EV_STATISTICS:
      statistics(ctx);
      await_end(ctx);
      return;
    case TEST_PING_EV_FAILED:
      end_record(ctx).bError = ERR_NO_DATA;
      await_end(ctx);
      return;
    default:
      break;
  }
  if (progress_expired(ctx)) {
    test_path_mtu_send_progress(ctx);
  } else if (test_timer_expired(ctx, TIMER_RUN)) {
    stop_program(ctx);
  } else if (test_stop_or_failure(ctx)) {
    note_stop(ctx);
    stop_program(ctx);
  } else if (test_msg_type(ctx) != MSG_CC_COMMON_INFO || msg(ctx)->abBody[0] != TEST_INFO_EV_RATES) {
    log_unhandled(ctx);
  }
}

void path_mtu_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      test_path_mtu_run_ended(ctx);
      return;
    case TEST_PING_EV_FAILED:
      return;
    case TEST_CE_EV_LOOKUP_STOPPED:
      // dnslookup confirms the stop of the lookup; a run of the program is never left behind.
      if (program_running(&inst(ctx).tProgram)) {
        TEST_LOG("lookup stop confirmed while a run goes on, ignored");
        return;
      }
      area(ctx).tTarget.boLookupRunning = 0;
      end_test(ctx, true);
      return;
    default:
      break;
  }
  if (progress_expired(ctx)) {
    test_path_mtu_send_progress(ctx);
  } else if (test_timer_expired(ctx, TIMER_END)) {
    if (program_running(&inst(ctx).tProgram)) {
      stop_program(ctx);
    } else {
      // Stopped during the lookup, and dnslookup did not confirm: no run to wait for.
      end_test(ctx, true);
    }
  } else if (test_stop_or_failure(ctx)) {
    note_stop(ctx);
    stop_program(ctx);
  } else {
    log_unhandled(ctx);
  }
}

void path_mtu_state_kill(TEST_CTX_TYPE &ctx) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      test_program_stop_guarded(ctx, &tPathMtuPing, TIMER_GUARD, GUARD_S);
      return;
    case TEST_CE_EV_TERMINATED:
      test_path_mtu_run_ended(ctx);
      return;
    case TEST_PING_EV_NO_ANSWER:
      test_program_stop(ctx, &tPathMtuPing);
      return;
    case TEST_PING_EV_REPLY:
      return;
    case TEST_PING_EV_STATISTICS:
      await_end(ctx);
      return;
    default:
      break;
  }
  if (progress_expired(ctx)) {
    test_path_mtu_send_progress(ctx);
  } else if (test_timer_expired(ctx, TIMER_GUARD)) {
    test_program_guard_expired(ctx, &tPathMtuPing, __LINE__);
    end_test(ctx, false);
  } else {
    log_unhandled(ctx);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tPathMtuStates[PATH_MTU_NOF_STATES] = {
    {PATH_MTU_STATE_IDLE, "PATH_MTU_STATE_IDLE", nullptr, LINE_STATE_THUNK<test_path_mtu_idle>::run},
    {PATH_MTU_STATE_STARTING, "PATH_MTU_STATE_STARTING", nullptr, LINE_STATE_THUNK<path_mtu_state_starting>::run},
    {PATH_MTU_STATE_RUNNING, "PATH_MTU_STATE_RUNNING", nullptr, LINE_STATE_THUNK<path_mtu_state_running>::run},
    {PATH_MTU_STATE_END_AWAITING, "PATH_MTU_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<path_mtu_state_end_awaiting>::run},
    {PATH_MTU_STATE_KILL, "PATH_MTU_STATE_KILL", nullptr, LINE_STATE_THUNK<path_mtu_state_kill>::run},
};

}  // namespace

int32_t test_interface_mtu(const VL_IP_INFO_TYPE &info) {
  char name[sizeof info.acIfName + 1];
  snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof info.acIfName), info.acIfName);
  if (name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    TEST_LOG("no usable interface name <%s>, MTU %d taken", name, MTU_UNREADABLE);
    return MTU_UNREADABLE;
  }
  char path[64];
  snprintf(path, sizeof path, "/sys/class/net/%s/mtu", name);
  FILE *f = fopen(path, "re");
  char line[32] = {};
  const bool read = f != nullptr && fgets(line, sizeof line, f) != nullptr;
  if (f != nullptr) fclose(f);
  char *end = nullptr;
  const long mtu = read ? strtol(line, &end, 10) : -1;
  if (!read || end == line || (*end != '\n' && *end != '\0') || mtu <= 0 || mtu > MTU_UNREADABLE) {
    TEST_LOG("MTU of %s not readable, %d taken", name, MTU_UNREADABLE);
    return MTU_UNREADABLE;
  }
  return static_cast<int32_t>(mtu);
}

bool test_path_mtu_search_step(TEST_PATH_MTU_SEARCH_TYPE *s, bool passed, int32_t *mtu) {
  if (s->iHigh < s->iLow) {
    *mtu = s->iHigh;
    return false;
  }
  if (passed) {
    s->iLow = s->iSize + 1;
  } else {
    s->iHigh = s->iSize - 1;
  }
  // Integer division truncating toward zero: with the bounds crossed by one the size stays.
  s->iSize = s->iLow + (s->iHigh - s->iLow) / 2;
  return true;
}

void reg_path_mtu_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tPathMtuStates, PATH_MTU_NOF_STATES, inst(ctx).bTestId);
}
