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

TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
NETSCAN_DATA_TYPE &data() { return *reinterpret_cast<NETSCAN_DATA_TYPE *>(inst().abTypeArea); }
TEST_END_RECORD_TYPE &end_record() { return inst().tEndRecord; }
LX_MSG_TYPE *msg() { return ptTest->ptMsg; }
const uint8_t *event_data() { return msg_bytes(msg()) + TEST_CE_DATA_AT; }
void go(uint32_t s) { adt_sm_set_state_id(&inst().ptTypeSm, s); }

#define NETSCAN_LOG(text, ...) TEST_LOG("TEST NetScan %s: " text, __func__ __VA_OPT__(, ) __VA_ARGS__)

void log_unhandled() {
  switch (test_msg_type()) {
    case MSG_CE_TEST_COMMON:
      NETSCAN_LOG("unhandled MSG_CE_TEST_COMMON event: %d", test_ce_event());
      return;
    case MSG_CC_COMMON:
      NETSCAN_LOG("unhandled MSG_CC_COMMON event: %d", msg()->abBody[0]);
      return;
    case MSG_EXPIRY:
      NETSCAN_LOG("expiry of a timer that no longer runs, ignored");
      return;
    default:
      NETSCAN_LOG("unhandled message: %d", test_msg_type());
  }
}

// ---- the program ----

void start_netscan_ctrl_process() {
  const NETSCAN_SETTINGS_TYPE &s = data().tSettings;
  char index[8], target[32], own[IP_ADDR_STR_SIZE], path[256];
  snprintf(index, sizeof index, "%d", inst().bTestId);
  ip_addr_numb_to_str(own, &inst().tServiceInfoA.tIpAddr);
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
  test_program_start(&tNetscanProgram, argv, 0, nullptr, path);
}

void end_report() {
  stop_test_ctrl_timer();
  send_msg_mc_test_end();
  go(NETSCAN_STATE_IDLE);
}

// Event 4: the program has ended.
void program_ended() {
  int status = 0;
  if (!test_program_ended(&status)) {
    NETSCAN_LOG("end of a program that does not run for the test, ignored");
    return;
  }
  stop_test_ctrl_timer();
  TEST_END_RECORD_TYPE &e = end_record();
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
  end_report();
}

// SIGTERM and its guard; a program whose start was not reported yet gets them with the report; with
// no program at all the test ends at once.
void stop_program() {
  if (!program_running(&inst().tProgram)) {
    end_report();
    return;
  }
  // The guard runs also while the start report is awaited: it comes with the program, or the
  // guard ends what runs.
  test_program_stop(&tNetscanProgram);
  start_test_ctrl_timer(TIMER_GUARD, GUARD_S);
  go(NETSCAN_STATE_KILL);
}

void stop_request(uint8_t error) {
  end_record().bError = error;
  end_record().bResult = 0;
  end_record().boNormalExited = 0;
  stop_program();
}

void program_started() {
  if (!test_program_started()) NETSCAN_LOG("start report of a program that is not the test's, ignored");
}

// ---- the records ----

void send_progress(const uint8_t *progress) { send_msg_mc_test_with_union(RECORD_PROGRESS, progress, TEST_NETSCAN_PROGRESS_SIZE); }

void progress() {
  const uint8_t *d = event_data();
  uint8_t *kept = data().abProgress;
  kept[0] = d[0];
  kept[1] = d[1];
  put_le16(kept + 2, get_be16(d + 2));
  kept[4] = d[4];
  send_progress(kept);
}

void done() {
  uint8_t r[TEST_NETSCAN_PROGRESS_SIZE];
  memcpy(r, data().abProgress, sizeof r);
  r[4] = PROGRESS_COMPLETE;
  send_progress(r);
}

void services() {
  uint8_t r[TEST_NETSCAN_SERVICES_SIZE];
  memcpy(r, event_data(), sizeof r);
  constexpr std::size_t first = TEST_NETSCAN_SERVICES_COUNT_AT + 1;
  constexpr std::size_t room = (TEST_NETSCAN_SERVICES_SIZE - first) / 2;
  std::size_t count = r[TEST_NETSCAN_SERVICES_COUNT_AT];
  if (count > room) {
    NETSCAN_LOG("event 67 counts %zu values, only %zu fit", count, room);
    count = room;
  }
  for (std::size_t i = 0; i < count; ++i) put_le16(r + first + 2 * i, get_be16(r + first + 2 * i));
  send_msg_mc_test_with_union(RECORD_SERVICES, r, sizeof r);
}

void detail() {
  uint8_t r[TEST_NETSCAN_DETAIL_SIZE];
  memcpy(r, event_data(), sizeof r);
  put_le16(r + TEST_NETSCAN_DETAIL_U16_AT, get_be16(r + TEST_NETSCAN_DETAIL_U16_AT));
  send_msg_mc_test_with_union(RECORD_DETAIL, r, sizeof r);
}

// The events of the running scan; false when the event is none of them.
bool scan_event(uint16_t event) {
  struct ROW {
    uint16_t wEvent;
    uint16_t wSize;
    void (*fp)();
  };
  static constexpr ROW rows[] = {
      {TEST_NETSCAN_EV_PROGRESS, TEST_NETSCAN_PROGRESS_SIZE, progress},
      {TEST_NETSCAN_EV_DONE, 0, done},
      {TEST_NETSCAN_EV_HOST, TEST_NETSCAN_HOST_SIZE,
       [] { send_msg_mc_test_with_union(RECORD_HOST, event_data(), TEST_NETSCAN_HOST_SIZE); }},
      {TEST_NETSCAN_EV_SERVICES, TEST_NETSCAN_SERVICES_SIZE, services},
      {TEST_NETSCAN_EV_DETAIL, TEST_NETSCAN_DETAIL_SIZE, detail},
  };
  for (const ROW &r : rows) {
    if (r.wEvent != event) continue;
    if (test_ce_long_enough(static_cast<uint16_t>(2 + r.wSize))) r.fp();
    return true;
  }
  return false;
}

// ---- the states ----

void netscan_state_idle(uint32_t) {
  if (!test_cc_event(TEST_EV_ACTIVATED)) {
    NETSCAN_LOG("message %d (event %d) while no scan runs, ignored", test_msg_type(), msg()->abBody[0]);
    return;
  }
  NETSCAN_DATA_TYPE &d = data();
  memset(&d, 0, sizeof d);
  const IP_PROFILE_TYPE *ip = test_ip_profile();
  if (ip != nullptr) {
    memcpy(&d.tSettings, reinterpret_cast<const uint8_t *>(ip) + SETTINGS_AT, sizeof d.tSettings);
  } else {
    NETSCAN_LOG("no IP profile: scan mode 0 of no subnet");
  }
  end_record().bError = ERR_NONE;
  end_record().bResult = 0;
  end_record().bExitStatus = 0;
  start_netscan_ctrl_process();
  start_test_ctrl_timer(TIMER_START, START_S);
  go(NETSCAN_STATE_STARTING);
}

void netscan_state_starting(uint32_t) {
  switch (test_ce_event()) {
    case TEST_CE_EV_STARTED:
      program_started();
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended();
      return;
    case TEST_NETSCAN_EV_BEGIN: {
      stop_test_ctrl_timer();
      const uint8_t zero[TEST_NETSCAN_PROGRESS_SIZE] = {};
      send_progress(zero);
      go(NETSCAN_STATE_RUNNING);
      return;
    }
    case TEST_NETSCAN_EV_70:
      return;
    default:
      break;
  }
  if (test_timer_expired(TIMER_START)) {
    NETSCAN_LOG("the scan did not begin within %u s", START_S);
    stop_request(ERR_NO_START);
  } else if (test_stop_or_failure()) {
    stop_request(ERR_STOPPED);
  } else if (test_msg_type() != MSG_CC_COMMON_INFO) {
    log_unhandled();
  }
}

void netscan_state_running(uint32_t) {
  const uint16_t event = test_ce_event();
  switch (event) {
    case TEST_CE_EV_STARTED:
      program_started();
      return;
    case TEST_CE_EV_TERMINATED:
      program_ended();
      return;
    case TEST_NETSCAN_EV_70:
      return;
    default:
      break;
  }
  if (scan_event(event)) return;
  if (test_stop_or_failure()) {
    stop_request(ERR_STOPPED);
  } else if (test_msg_type() != MSG_CC_COMMON_INFO) {
    log_unhandled();
  }
}

void netscan_state_kill(uint32_t) {
  const uint16_t event = test_ce_event();
  switch (event) {
    case TEST_CE_EV_STARTED:
      program_started();
      if (test_program_stop(&tNetscanProgram)) start_test_ctrl_timer(TIMER_GUARD, GUARD_S);
      return;
    case TEST_CE_EV_TERMINATED:
      // Stopped: unless the scan never began (82), which stays.
      if (end_record().bError != ERR_NO_START) end_record().bError = ERR_STOPPED;
      program_ended();
      return;
    default:
      break;
  }
  if (event >= TEST_NETSCAN_EV_PROGRESS && event <= TEST_NETSCAN_EV_DONE) return;
  if (test_timer_expired(TIMER_GUARD)) {
    test_program_guard_expired(&tNetscanProgram, __LINE__);
    go(NETSCAN_STATE_IDLE);
  } else if (test_msg_type() != MSG_CC_COMMON_INFO && !test_stop_or_failure()) {
    log_unhandled();
  }
}

const ADT_SM_STATE_DEF_TYPE a1tNetscanStates[NETSCAN_NOF_STATES] = {
    {NETSCAN_STATE_IDLE, "NETSCAN_STATE_IDLE", netscan_state_idle},
    {NETSCAN_STATE_STARTING, "NETSCAN_STATE_STARTING", netscan_state_starting},
    {NETSCAN_STATE_RUNNING, "NETSCAN_STATE_RUNNING", netscan_state_running},
    {NETSCAN_STATE_KILL, "NETSCAN_STATE_KILL", netscan_state_kill},
};

}  // namespace

void test_netscan_target(char *out, std::size_t size, const IP_ADDR_NUMB_TYPE &address, const IP_ADDR_NUMB_TYPE &mask) {
  int prefix = 0;
  for (uint8_t b : mask.abAddr) prefix += __builtin_popcount(b);
  snprintf(out, size, "%d.%d.%d.%d/%d", address.abAddr[3], address.abAddr[2], address.abAddr[1], address.abAddr[0],
           prefix);
}

void reg_netscan_state_machine() {
  adt_sm_new_with_states(&inst().ptTypeSm, a1tNetscanStates, NETSCAN_NOF_STATES, inst().bTestId);
}
