// The network scan test (type 27): the device's scan program ("/usr/sbin/nmap", under a control
// process) scans the line's IPv4 network, or a configured subnet, and reports what it finds as
// events, which the test hands to the menu with the byte orders the menu reads.
#include "test/core/source/test_netscan.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>

#include "base/root_path.h"
#include "test/core/source/test_ip_diag.h"
#include "test/core/source/test_program.h"

namespace {

enum NETSCAN_STATE_TYPE : uint32_t {
  NETSCAN_STATE_IDLE = 0,
  NETSCAN_STATE_STARTING = 1,
  NETSCAN_STATE_RUNNING = 2,
  NETSCAN_STATE_KILL = 3,
};
constexpr uint32_t NETSCAN_NOF_STATES = 4;

constexpr uint16_t TIMER_START = 1, TIMER_GUARD = 3;
constexpr uint32_t START_S = 25, GUARD_S = 5;
constexpr uint8_t ERR_NONE = 0, ERR_OTHER_STATUS = 78, ERR_STOPPED = 79, ERR_STATUS_2 = 80, ERR_STATUS_1 = 81,
                  ERR_NO_START = 82, ERR_STATUS_3 = 83;
constexpr uint8_t RECORD_HOST = 84, RECORD_SERVICES = 85, RECORD_DETAIL = 86, RECORD_PROGRESS = 87;
constexpr uint8_t PROGRESS_COMPLETE = 3;
constexpr std::size_t SETTINGS_AT = 677;  // IP-profile bytes 677..685
constexpr uint8_t MODE_SUBNET = 0, MODE_AUTO = 1;

struct NETSCAN_SETTINGS_TYPE {
  uint8_t bMode;
  IP_ADDR_NUMB_TYPE tAddress;
  IP_ADDR_NUMB_TYPE tNetmask;
};
static_assert(sizeof(NETSCAN_SETTINGS_TYPE) == 9);

struct NETSCAN_DATA_TYPE {
  NETSCAN_SETTINGS_TYPE tSettings;
  uint8_t abProgress[TEST_NETSCAN_PROGRESS_SIZE];  // record 87 of the latest progress
};
static_assert(sizeof(NETSCAN_DATA_TYPE) <= TEST_TYPE_AREA_SIZE);

}  // namespace

const TEST_PROGRAM_ROW_TYPE tNetscanProgram = {"source/test_netscan",
                                               "start_netscan_ctrl_process",
                                               "netscan_ctrl_process",
                                               "start_netscan_process",
                                               109,
                                               110,
                                               111,
                                               112,
                                               SIGTERM,
                                               nullptr};

namespace {

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
NETSCAN_DATA_TYPE &data(TEST_CTX_TYPE &ctx) { return *reinterpret_cast<NETSCAN_DATA_TYPE *>(inst(ctx).abTypeArea); }
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
const uint8_t *event_data(TEST_CTX_TYPE &ctx) { return msg_bytes(msg(ctx)) + TEST_CE_DATA_AT; }
void go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }

#define NETSCAN_LOG(text, ...) TEST_LOG("TEST NetScan %s: " text, __func__ __VA_OPT__(, ) __VA_ARGS__)

void log_unhandled(TEST_CTX_TYPE &ctx) {
  switch (test_msg_type(ctx)) {
    case MSG_CE_TEST_COMMON:
      NETSCAN_LOG("unhandled MSG_CE_TEST_COMMON event: %d", test_ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      NETSCAN_LOG("unhandled MSG_CC_COMMON event: %d", msg(ctx)->abBody[0]);
      return;
    case MSG_EXPIRY:
      NETSCAN_LOG("expiry of a timer that no longer runs, ignored");
      return;
    default:
      NETSCAN_LOG("unhandled message: %d", test_msg_type(ctx));
  }
}

// ---- the program ----

void start_netscan_ctrl_process(TEST_CTX_TYPE &ctx) {
  const NETSCAN_SETTINGS_TYPE &s = data(ctx).tSettings;
  char index[8], target[32], own[IP_ADDR_STR_SIZE], path[256];
  snprintf(index, sizeof index, "%d", inst(ctx).bTestId);
  ip_addr_numb_to_str(own, &inst(ctx).tServiceInfoA.tIpAddr);
  if (root_path(path, sizeof path, "/usr/sbin/nmap") != 0) path[0] = '\0';
  if (s.bMode == MODE_AUTO) {
    snprintf(target, sizeof target, "AUTO");
  } else {
    test_netscan_target(target, sizeof target, s.tAddress, s.tNetmask);
  }
  if (s.bMode != MODE_AUTO && s.bMode != MODE_SUBNET) {
    // No program for this mode: the program process reports the failed execution and ends with 1.
    NETSCAN_LOG("scan mode %d unknown, nothing scanned", s.bMode);
    path[0] = '\0';
  }
  const char *argv[] = {"/usr/sbin/nmap", index, target, own, nullptr};
  test_program_start(ctx, &tNetscanProgram, argv, 0, nullptr, path);
}

void end_report(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  send_msg_mc_test_end(ctx);
  go(ctx, NETSCAN_STATE_IDLE);
}

// Event 4: the program has ended.
void program_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  if (!test_program_ended(ctx, &status)) {
    NETSCAN_LOG("end of a program that does not run for the test, ignored");
    return;
  }
  stop_test_ctrl_timer(ctx);
  TEST_END_RECORD_TYPE &e = end_record(ctx);
  e.boNormalExited = WIFEXITED(status) ? 1 : 0;
  if (WIFEXITED(status)) e.bExitStatus = static_cast<uint8_t>(WEXITSTATUS(status));
  if (e.bError == ERR_STOPPED || e.bError == ERR_NO_START) {
    // A stopped scan keeps why it was stopped, whatever the program's status after the stop.
    e.bResult = 0;
    e.boNormalExited = 0;
  } else if (WIFEXITED(status)) {
    e.bError = ERR_NONE;
    e.bResult = 1;
    if (e.bExitStatus != 0) {
      static constexpr uint8_t by_status[4] = {ERR_NONE, ERR_STATUS_1, ERR_STATUS_2, ERR_STATUS_3};
      e.bResult = 0;
      e.boNormalExited = 0;
      e.bError = e.bExitStatus < 4 ? by_status[e.bExitStatus] : ERR_OTHER_STATUS;
    }
  }
  end_report(ctx);
}

// SIGTERM and its guard; a program whose start was not reported yet gets them with the report; with
// no program at all the test ends at once.
void stop_program(TEST_CTX_TYPE &ctx) {
  if (!program_running(&inst(ctx).tProgram)) {
    end_report(ctx);
    return;
  }
  // The guard runs also while the start report is awaited: it comes with the program, or the
  // guard ends what runs.
  test_program_stop(ctx, &tNetscanProgram);
  start_test_ctrl_timer(ctx, TIMER_GUARD, GUARD_S);
  go(ctx, NETSCAN_STATE_KILL);
}

void stop_request(TEST_CTX_TYPE &ctx, uint8_t error) {
  end_record(ctx).bError = error;
  end_record(ctx).bResult = 0;
  end_record(ctx).boNormalExited = 0;
  stop_program(ctx);
}

void program_started(TEST_CTX_TYPE &ctx) {
  if (!test_program_started(ctx)) NETSCAN_LOG("start report of a program that is not the test's, ignored");
}

// ---- the records ----

void send_progress(TEST_CTX_TYPE &ctx, const uint8_t *progress) {
  send_msg_mc_test_with_union(ctx, RECORD_PROGRESS, progress, TEST_NETSCAN_PROGRESS_SIZE);
}

void progress(TEST_CTX_TYPE &ctx) {
  const uint8_t *d = event_data(ctx);
  uint8_t *kept = data(ctx).abProgress;
  kept[0] = d[0];
  kept[1] = d[1];
  put_le16(kept + 2, get_be16(d + 2));
  kept[4] = d[4];
  send_progress(ctx, kept);
}

void done(TEST_CTX_TYPE &ctx) {
  uint8_t r[TEST_NETSCAN_PROGRESS_SIZE];
  memcpy(r, data(ctx).abProgress, sizeof r);
  r[4] = PROGRESS_COMPLETE;
  send_progress(ctx, r);
}

void services(TEST_CTX_TYPE &ctx) {
  uint8_t r[TEST_NETSCAN_SERVICES_SIZE];
  memcpy(r, event_data(ctx), sizeof r);
  constexpr std::size_t first = TEST_NETSCAN_SERVICES_COUNT_AT + 1;
  constexpr std::size_t room = (TEST_NETSCAN_SERVICES_SIZE - first) / 2;
  std::size_t count = r[TEST_NETSCAN_SERVICES_COUNT_AT];
  if (count > room) {
    NETSCAN_LOG("event 67 counts %zu values, only %zu fit", count, room);
    count = room;
  }
  for (std::size_t i = 0; i < count; ++i) put_le16(r + first + 2 * i, get_be16(r + first + 2 * i));
  send_msg_mc_test_with_union(ctx, RECORD_SERVICES, r, sizeof r);
}

void detail(TEST_CTX_TYPE &ctx) {
  uint8_t r[TEST_NETSCAN_DETAIL_SIZE];
  memcpy(r, event_data(ctx), sizeof r);
  put_le16(r + TEST_NETSCAN_DETAIL_U16_AT, get_be16(r + TEST_NETSCAN_DETAIL_U16_AT));
  send_msg_mc_test_with_union(ctx, RECORD_DETAIL, r, sizeof r);
}

// The events of the running scan; false when the event is none of them.
bool scan_event(TEST_CTX_TYPE &ctx, uint16_t event) {
  struct ROW {
    uint16_t wEvent;
    uint16_t wSize;
    void (*fp)(TEST_CTX_TYPE &ctx);
  };
  static constexpr ROW rows[] = {
      {TEST_NETSCAN_EV_PROGRESS, TEST_NETSCAN_PROGRESS_SIZE, progress},
      {TEST_NETSCAN_EV_DONE, 0, done},
      {TEST_NETSCAN_EV_HOST, TEST_NETSCAN_HOST_SIZE,
       [](TEST_CTX_TYPE &ctx) {
         send_msg_mc_test_with_union(ctx, RECORD_HOST, event_data(ctx), TEST_NETSCAN_HOST_SIZE);
       }},
      {TEST_NETSCAN_EV_SERVICES, TEST_NETSCAN_SERVICES_SIZE, services},
      {TEST_NETSCAN_EV_DETAIL, TEST_NETSCAN_DETAIL_SIZE, detail},
  };
  for (const ROW &r : rows) {
    if (r.wEvent != event) continue;
    if (test_ce_long_enough(ctx, static_cast<uint16_t>(2 + r.wSize))) r.fp(ctx);
    return true;
  }
  return false;
}

// ---- the states ----

void netscan_state_idle(TEST_CTX_TYPE &ctx) {
  if (!test_cc_event(ctx, TEST_EV_ACTIVATED)) {
    NETSCAN_LOG("message %d (event %d) while no scan runs, ignored", test_msg_type(ctx), msg(ctx)->abBody[0]);
    return;
  }
  NETSCAN_DATA_TYPE &d = data(ctx);
  memset(&d, 0, sizeof d);
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  if (ip != nullptr) {
    memcpy(&d.tSettings, reinterpret_cast<const uint8_t *>(ip) + SETTINGS_AT, sizeof d.tSettings);
  } else {
    NETSCAN_LOG("no IP profile: scan mode 0 of no subnet");
  }
  end_record(ctx).bError = ERR_NONE;
  end_record(ctx).bResult = 0;
  end_record(ctx).bExitStatus = 0;
  start_netscan_ctrl_process(ctx);
  start_test_ctrl_timer(ctx, TIMER_START, START_S);
  go(ctx, NETSCAN_STATE_STARTING);
}

void netscan_state_starting(TEST_CTX_TYPE &ctx) {
  switch (test_ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    case TEST_NETSCAN_EV_BEGIN: {
      stop_test_ctrl_timer(ctx);
      const uint8_t zero[TEST_NETSCAN_PROGRESS_SIZE] = {};
      send_progress(ctx, zero);
      go(ctx, NETSCAN_STATE_RUNNING);
      return;
    }
    case TEST_NETSCAN_EV_70:
      return;
    default:
      break;
  }
  if (test_timer_expired(ctx, TIMER_START)) {
    NETSCAN_LOG("the scan did not begin within %u s", START_S);
    stop_request(ctx, ERR_NO_START);
  } else if (test_stop_or_failure(ctx)) {
    stop_request(ctx, ERR_STOPPED);
  } else if (test_msg_type(ctx) != MSG_CC_COMMON_INFO) {
    log_unhandled(ctx);
  }
}

void netscan_state_running(TEST_CTX_TYPE &ctx) {
  const uint16_t event = test_ce_event(ctx);
  switch (event) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended(ctx);
      return;
    case TEST_NETSCAN_EV_70:
      return;
    default:
      break;
  }
  if (scan_event(ctx, event)) return;
  if (test_stop_or_failure(ctx)) {
    stop_request(ctx, ERR_STOPPED);
  } else if (test_msg_type(ctx) != MSG_CC_COMMON_INFO) {
    log_unhandled(ctx);
  }
}

void netscan_state_kill(TEST_CTX_TYPE &ctx) {
  const uint16_t event = test_ce_event(ctx);
  switch (event) {
    case TEST_CE_EV_STARTED:
      program_started(ctx);
      if (test_program_stop(ctx, &tNetscanProgram)) start_test_ctrl_timer(ctx, TIMER_GUARD, GUARD_S);
      return;
    case TEST_CE_EV_TERMINATED:
      // Stopped: unless the scan never began (82), which stays.
      if (end_record(ctx).bError != ERR_NO_START) end_record(ctx).bError = ERR_STOPPED;
      program_ended(ctx);
      return;
    default:
      break;
  }
  if (event >= TEST_NETSCAN_EV_PROGRESS && event <= TEST_NETSCAN_EV_DONE) return;
  if (test_timer_expired(ctx, TIMER_GUARD)) {
    test_program_guard_expired(ctx, &tNetscanProgram, __LINE__);
    go(ctx, NETSCAN_STATE_IDLE);
  } else if (test_msg_type(ctx) != MSG_CC_COMMON_INFO && !test_stop_or_failure(ctx)) {
    log_unhandled(ctx);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tNetscanStates[NETSCAN_NOF_STATES] = {
    {NETSCAN_STATE_IDLE, "NETSCAN_STATE_IDLE", nullptr, LINE_STATE_THUNK<netscan_state_idle>::run},
    {NETSCAN_STATE_STARTING, "NETSCAN_STATE_STARTING", nullptr, LINE_STATE_THUNK<netscan_state_starting>::run},
    {NETSCAN_STATE_RUNNING, "NETSCAN_STATE_RUNNING", nullptr, LINE_STATE_THUNK<netscan_state_running>::run},
    {NETSCAN_STATE_KILL, "NETSCAN_STATE_KILL", nullptr, LINE_STATE_THUNK<netscan_state_kill>::run},
};

}  // namespace

void test_netscan_target(char *out, std::size_t size, const IP_ADDR_NUMB_TYPE &address, const IP_ADDR_NUMB_TYPE &mask) {
  int prefix = 0;
  for (uint8_t b : mask.abAddr) prefix += __builtin_popcount(b);
  snprintf(out, size, "%d.%d.%d.%d/%d", address.abAddr[3], address.abAddr[2], address.abAddr[1], address.abAddr[0],
           prefix);
}

void reg_netscan_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tNetscanStates, NETSCAN_NOF_STATES, inst(ctx).bTestId);
}
