// The configuration update test: downloads the configuration file that the configuration names
// (the name an update check of a line or the menu stored) with ncftpget into the folder the
// configuration reader takes its files from. Older configuration files there are removed first, so
// that the reader finds only the new one.
#include "test/core/source/test_config_update.h"

#include <signal.h>

#include <cstring>
#include <string>

#include "test/core/source/test_ip_diag.h"
#include "test/core/source/test_update_download.h"

namespace {

enum CONFIG_UPDATE_STATE_TYPE : uint32_t {
  CONFIG_UPDATE_STATE_IDLE = 0,
  CONFIG_UPDATE_STATE_CONFIG_AWAIT = 1,  // registered; nothing leads to it
  CONFIG_UPDATE_STATE_STARTING = 2,
  CONFIG_UPDATE_STATE_RUNNING = 3,
  CONFIG_UPDATE_STATE_KILL = 4,
};
constexpr uint32_t CONFIG_UPDATE_NOF_STATES = 5;

constexpr uint16_t TIMER_START = 1, TIMER_KILL = 3;
constexpr uint32_t START_S = 20, KILL_S = 30;
constexpr uint16_t EV_BEGIN = 12, EV_PROGRESS = 13, EV_DONE = 14;
constexpr uint8_t RECORD_PROGRESS = 93;
constexpr uint8_t ERR_DOWNLOAD = 84, ERR_STOPPED = 85, EXIT_DOWNLOAD = 34;
// CONFIGURATION UPDATE item: the server index at 0, the status record from 3 with the file name at 9.
constexpr std::size_t SERVER_AT = 0, NAME_AT = 3 + CFG_NAME_AT;

const TEST_PROGRAM_ROW_TYPE tConfigUpdateProgram = {
    "source/test_config_update", "start_config_update_ctrl_process", "config_update_ctrl_process",
    "start_config_update_process", 121, 122, 123, 124, SIGTERM, nullptr, 0};

struct CONFIG_UPDATE_AREA_TYPE {
  char acFileName[CFG_NAME_SIZE + 1];
  char acLogin[TEST_UPDATE_LOGIN_SIZE];
};

TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
CONFIG_UPDATE_AREA_TYPE &area() { return *reinterpret_cast<CONFIG_UPDATE_AREA_TYPE *>(inst().abTypeArea); }
TEST_END_RECORD_TYPE &end_record() { return inst().tEndRecord; }
LX_MSG_TYPE *msg() { return ptTest->ptMsg; }
uint16_t type() { return msg_type(msg()); }
uint16_t ce_event() {
  return type() == MSG_CE_TEST_COMMON && msg_body_length(msg()) >= 2 ? get_be16(msg()->abBody) : 0xFFFF;
}
void go(uint32_t s) { adt_sm_set_state_id(&inst().ptTypeSm, s); }

void log_unhandled() {
  switch (type()) {
    case MSG_CE_TEST_COMMON:
      TEST_LOG("TEST FW UPD %s: unhandled MSG_CE_TEST_COMMON event: %d", adt_sm_get_state_as_string(&inst().ptTypeSm),
               ce_event());
      return;
    case MSG_CC_COMMON:
      TEST_LOG("TEST FW UPD %s: unhandled MSG_CC_COMMON event: %d", adt_sm_get_state_as_string(&inst().ptTypeSm),
               msg()->abBody[0]);
      return;
    default:
      TEST_LOG("TEST FW UPD %s: unhandled message: %d", adt_sm_get_state_as_string(&inst().ptTypeSm), type());
  }
}

void finish() {
  test_update_remove_login(area().acLogin);
  send_msg_mc_test_end();
  go(CONFIG_UPDATE_STATE_IDLE);
}

// The end of the download (event 4): its wait status decides the end record.
void download_ended() {
  int status = 0;
  if (!test_program_ended(&status)) {
    TEST_LOG("end of a program that does not run for the test, ignored");
    return;
  }
  stop_test_ctrl_timer();
  test_update_end_record(status, ERR_STOPPED, ERR_DOWNLOAD, EXIT_DOWNLOAD);
  finish();
}

// A stop: the program gets its stop signal and the guard runs. A stop before the program's start
// was reported waits for that report (which sends the signal) rather than leaving the download
// running without its test.
void stopping() {
  stop_test_ctrl_timer();
  TEST_END_RECORD_TYPE &r = end_record();
  r.bResult = 0;
  r.bError = ERR_STOPPED;
  r.boNormalExited = 0;
  test_program_stop(&tConfigUpdateProgram);
  start_test_ctrl_timer(TIMER_KILL, KILL_S);
  go(CONFIG_UPDATE_STATE_KILL);
}

void config_update_state_idle(uint32_t) {
  if (!test_cc_event(TEST_EV_ACTIVATED)) {
    log_unhandled();
    return;
  }
  const ALL_CONF_TYPE &conf = test_conf();
  CONFIG_UPDATE_AREA_TYPE &a = area();
  memset(&a, 0, sizeof a);
  memcpy(a.acFileName, &conf.tConfigUpdate[NAME_AT], CFG_NAME_SIZE);
  TEST_END_RECORD_TYPE &r = end_record();
  r.bError = 0;
  const std::string folder = update_check_config_folder();
  if (!folder.empty()) update_check_clear_folder(folder, "zcn");
  const uint8_t server = conf.tConfigUpdate[SERVER_AT];
  const uint8_t *record = server < sizeof conf.a1tCloudServer / sizeof conf.a1tCloudServer[0]
                              ? conf.a1tCloudServer[server]
                              : nullptr;
  if (folder.empty() ||
      !test_update_start_download(&tConfigUpdateProgram, "CFG_DL", folder.c_str(), a.acFileName, record, true,
                                  a.acLogin)) {
    r.bResult = 0;
    r.bError = ERR_DOWNLOAD;
    r.boNormalExited = 0;
    finish();
    return;
  }
  start_test_ctrl_timer(TIMER_START, START_S);
  go(CONFIG_UPDATE_STATE_STARTING);
}

void config_update_state_config_await(uint32_t) { log_unhandled(); }

void config_update_state_starting(uint32_t) {
  switch (ce_event()) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started()) {
        TEST_LOG("start report of a program that is not the test's, ignored");
        return;
      }
      go(CONFIG_UPDATE_STATE_RUNNING);
      return;
    case TEST_CE_EV_TERMINATED:
      download_ended();
      return;
    default:
      break;
  }
  if (test_stop_or_failure()) {
    stopping();
  } else {
    log_unhandled();
  }
}

void config_update_state_running(uint32_t) {
  switch (ce_event()) {
    case TEST_CE_EV_TERMINATED:
      download_ended();
      return;
    case EV_BEGIN:
      stop_test_ctrl_timer();
      return;
    case EV_PROGRESS:
      test_update_send_progress(RECORD_PROGRESS);
      return;
    case EV_DONE:
      return;
    default:
      break;
  }
  if (test_stop_or_failure()) {
    stopping();
  } else if (!test_cc_event(TEST_EV_ACTIVATED)) {
    log_unhandled();
  }
}

void config_update_state_kill(uint32_t) {
  switch (ce_event()) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started()) {
        TEST_LOG("start report of a program that is not the test's, ignored");
        return;
      }
      if (test_program_stop(&tConfigUpdateProgram)) start_test_ctrl_timer(TIMER_KILL, KILL_S);
      return;
    case TEST_CE_EV_TERMINATED:
      end_record().bError = ERR_STOPPED;
      download_ended();
      return;
    default:
      break;
  }
  if (test_timer_expired(TIMER_KILL)) {
    test_update_remove_login(area().acLogin);
    test_program_guard_expired(&tConfigUpdateProgram, __LINE__);
    go(CONFIG_UPDATE_STATE_IDLE);
  } else if (type() != MSG_EXPIRY) {
    log_unhandled();
  }
}

const ADT_SM_STATE_DEF_TYPE a1tConfigUpdateStates[CONFIG_UPDATE_NOF_STATES] = {
    {CONFIG_UPDATE_STATE_IDLE, "CONFIG_UPDATE_STATE_IDLE", config_update_state_idle},
    {CONFIG_UPDATE_STATE_CONFIG_AWAIT, "CONFIG_UPDATE_STATE_CONFIG_AWAIT", config_update_state_config_await},
    {CONFIG_UPDATE_STATE_STARTING, "CONFIG_UPDATE_STATE_STARTING", config_update_state_starting},
    {CONFIG_UPDATE_STATE_RUNNING, "CONFIG_UPDATE_STATE_RUNNING", config_update_state_running},
    {CONFIG_UPDATE_STATE_KILL, "CONFIG_UPDATE_STATE_KILL", config_update_state_kill},
};

}  // namespace

void reg_config_update_state_machine() {
  adt_sm_new_with_states(&inst().ptTypeSm, a1tConfigUpdateStates, CONFIG_UPDATE_NOF_STATES, inst().bTestId);
}
