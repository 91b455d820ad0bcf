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

// IDLE launches the download and goes to STARTING, which waits for the start report before
// RUNNING; the program's end always leads back to IDLE. A stop in STARTING or RUNNING leads to
// KILL.
enum CONFIG_UPDATE_STATE_TYPE : uint32_t {
  CONFIG_UPDATE_STATE_IDLE = 0,
  CONFIG_UPDATE_STATE_CONFIG_AWAIT = 1,  // registered; nothing leads to it
  CONFIG_UPDATE_STATE_STARTING = 2,
  CONFIG_UPDATE_STATE_RUNNING = 3,
  CONFIG_UPDATE_STATE_KILL = 4,
};
// Must equal the number of rows in a1tConfigUpdateStates.
constexpr uint32_t CONFIG_UPDATE_NOF_STATES = 5;

// TIMER_START runs from the launch until the download reports EV_BEGIN. TIMER_KILL guards the stop
// signal for KILL_S seconds.
constexpr uint16_t TIMER_START = 1, TIMER_KILL = 3;
constexpr uint32_t START_S = 20, KILL_S = 30;
// Events from the download in RUNNING: EV_BEGIN stops the start timer, EV_PROGRESS is forwarded as
// record 93, and EV_DONE is ignored because the end comes with termination.
constexpr uint16_t EV_BEGIN = 12, EV_PROGRESS = 13, EV_DONE = 14;
constexpr uint8_t RECORD_PROGRESS = 93;
// ERR_STOPPED and ERR_DOWNLOAD go into the end record; test_update_end_record also gets
// EXIT_DOWNLOAD.
constexpr uint8_t ERR_DOWNLOAD = 84, ERR_STOPPED = 85, EXIT_DOWNLOAD = 34;
// CONFIGURATION UPDATE item: the server index at 0, the status record from 3 with the file name at 9.
constexpr std::size_t SERVER_AT = 0, NAME_AT = 3 + CFG_NAME_AT;

}  // namespace

// The program row passed to test_program_stop and test_program_guard_expired; SIGTERM is the stop
// signal it names.
const TEST_PROGRAM_ROW_TYPE tConfigUpdateProgram = {
    "source/test_config_update", "start_config_update_ctrl_process", "config_update_ctrl_process",
    "start_config_update_process", 121, 122, 123, 124, SIGTERM, nullptr, 0};

namespace {

// Lives in the instance's abTypeArea. The extra byte in acFileName keeps the name NUL-terminated
// after a full CFG_NAME_SIZE copy into the zeroed area.
struct CONFIG_UPDATE_AREA_TYPE {
  char acFileName[CFG_NAME_SIZE + 1];
  char acLogin[TEST_UPDATE_LOGIN_SIZE];
};

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
CONFIG_UPDATE_AREA_TYPE &area(TEST_CTX_TYPE &ctx) {
  return *reinterpret_cast<CONFIG_UPDATE_AREA_TYPE *>(inst(ctx).abTypeArea);
}
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
uint16_t ce_event(TEST_CTX_TYPE &ctx) {
  // Reads the event as big-endian from the first two body bytes; for example 00 0E gives 14, which
  // is EV_DONE. The value 0xFFFF, used for other types or short bodies, matches no case, so the
  // switches fall through.
  return type(ctx) == MSG_CE_TEST_COMMON && msg_body_length(msg(ctx)) >= 2 ? get_be16(msg(ctx)->abBody) : 0xFFFF;
}
void go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }

void log_unhandled(TEST_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      TEST_LOG("TEST FW UPD %s: unhandled MSG_CE_TEST_COMMON event: %d",
               adt_sm_get_state_as_string(&inst(ctx).ptTypeSm), ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      TEST_LOG("TEST FW UPD %s: unhandled MSG_CC_COMMON event: %d", adt_sm_get_state_as_string(&inst(ctx).ptTypeSm),
               msg(ctx)->abBody[0]);
      return;
    default:
      TEST_LOG("TEST FW UPD %s: unhandled message: %d", adt_sm_get_state_as_string(&inst(ctx).ptTypeSm), type(ctx));
  }
}

// Every normal end removes the stored login before reporting the end, so none is left behind.
void finish(TEST_CTX_TYPE &ctx) {
  test_update_remove_login(area(ctx).acLogin);
  send_msg_mc_test_end(ctx);
  go(ctx, CONFIG_UPDATE_STATE_IDLE);
}

// The end of the download (event 4): its wait status decides the end record.
void download_ended(TEST_CTX_TYPE &ctx) {
  int status = 0;
  if (!test_program_ended(ctx, &status)) {
    TEST_LOG("end of a program that does not run for the test, ignored");
    return;
  }
  stop_test_ctrl_timer(ctx);
  // The wait status decides the result; ERR_STOPPED, ERR_DOWNLOAD and EXIT_DOWNLOAD are given so
  // it can tell a stop from a failed download.
  test_update_end_record(ctx, status, ERR_STOPPED, ERR_DOWNLOAD, EXIT_DOWNLOAD);
  finish(ctx);
}

// A stop: the program gets its stop signal and the guard runs. A stop before the program's start
// was reported waits for that report (which sends the signal) rather than leaving the download
// running without its test.
void stopping(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  // Preset so that a stop is recorded even if no end record is built from a wait status.
  r.bResult = 0;
  r.bError = ERR_STOPPED;
  r.boNormalExited = 0;
  test_program_stop(ctx, &tConfigUpdateProgram);
  start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
  go(ctx, CONFIG_UPDATE_STATE_KILL);
}

void config_update_state_idle(TEST_CTX_TYPE &ctx) {
  if (!test_cc_event(ctx, TEST_EV_ACTIVATED)) {
    log_unhandled(ctx);
    return;
  }
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  CONFIG_UPDATE_AREA_TYPE &a = area(ctx);
  // Zeroing the whole area clears the login and the name terminator left by an earlier run.
  memset(&a, 0, sizeof a);
  memcpy(a.acFileName, &conf.tConfigUpdate[NAME_AT], CFG_NAME_SIZE);
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  r.bError = 0;
  const std::string folder = update_check_config_folder();
  if (!folder.empty()) update_check_clear_folder(folder, "zcn");
  const uint8_t server = conf.tConfigUpdate[SERVER_AT];
  // A server index beyond a1tCloudServer passes a null record rather than reading outside the
  // array.
  const uint8_t *record = server < sizeof conf.a1tCloudServer / sizeof conf.a1tCloudServer[0]
                              ? conf.a1tCloudServer[server]
                              : nullptr;
  // With no folder, or a launch that fails, the test ends at once with ERR_DOWNLOAD and no timer
  // is started.
  if (folder.empty() || !test_update_start_download(ctx, &tConfigUpdateProgram, "CFG_DL", folder.c_str(), a.acFileName,
                                                    record, true, a.acLogin)) {
    r.bResult = 0;
    r.bError = ERR_DOWNLOAD;
    r.boNormalExited = 0;
    finish(ctx);
    return;
  }
  start_test_ctrl_timer(ctx, TIMER_START, START_S);
  go(ctx, CONFIG_UPDATE_STATE_STARTING);
}

// Nothing moves the machine here, so every message is logged.
void config_update_state_config_await(TEST_CTX_TYPE &ctx) { log_unhandled(ctx); }

void config_update_state_starting(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started(ctx)) {
        TEST_LOG("start report of a program that is not the test's, ignored");
        return;
      }
      go(ctx, CONFIG_UPDATE_STATE_RUNNING);
      return;
    // A termination before the start report is still handled as the end of the download.
    case TEST_CE_EV_TERMINATED:
      download_ended(ctx);
      return;
    default:
      break;
  }
  if (test_stop_or_failure(ctx)) {
    stopping(ctx);
  } else {
    log_unhandled(ctx);
  }
}

void config_update_state_running(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_TERMINATED:
      download_ended(ctx);
      return;
    case EV_BEGIN:
      stop_test_ctrl_timer(ctx);
      return;
    case EV_PROGRESS:
      test_update_send_progress(ctx, RECORD_PROGRESS);
      return;
    case EV_DONE:
      return;
    default:
      break;
  }
  if (test_stop_or_failure(ctx)) {
    stopping(ctx);
  } else if (!test_cc_event(ctx, TEST_EV_ACTIVATED)) {
    log_unhandled(ctx);
  }
}

void config_update_state_kill(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      if (!test_program_started(ctx)) {
        TEST_LOG("start report of a program that is not the test's, ignored");
        return;
      }
      // A start report that arrives after the stop gets the stop signal now, and the guard starts
      // again for the full KILL_S.
      if (test_program_stop(ctx, &tConfigUpdateProgram)) start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
      return;
    case TEST_CE_EV_TERMINATED:
      // Set before the end record is built, so the stop is kept as its error.
      end_record(ctx).bError = ERR_STOPPED;
      download_ended(ctx);
      return;
    default:
      break;
  }
  // When the guard runs out, the login is removed and the expiry is reported, and the machine goes
  // to IDLE without sending a test end. Other expiry messages are ignored without a log.
  if (test_timer_expired(ctx, TIMER_KILL)) {
    test_update_remove_login(area(ctx).acLogin);
    test_program_guard_expired(ctx, &tConfigUpdateProgram, __LINE__);
    go(ctx, CONFIG_UPDATE_STATE_IDLE);
  } else if (type(ctx) != MSG_EXPIRY) {
    log_unhandled(ctx);
  }
}

const ADT_SM_STATE_DEF_TYPE a1tConfigUpdateStates[CONFIG_UPDATE_NOF_STATES] = {
    {CONFIG_UPDATE_STATE_IDLE, "CONFIG_UPDATE_STATE_IDLE", nullptr, LINE_STATE_THUNK<config_update_state_idle>::run},
    {CONFIG_UPDATE_STATE_CONFIG_AWAIT, "CONFIG_UPDATE_STATE_CONFIG_AWAIT", nullptr,
     LINE_STATE_THUNK<config_update_state_config_await>::run},
    {CONFIG_UPDATE_STATE_STARTING, "CONFIG_UPDATE_STATE_STARTING", nullptr,
     LINE_STATE_THUNK<config_update_state_starting>::run},
    {CONFIG_UPDATE_STATE_RUNNING, "CONFIG_UPDATE_STATE_RUNNING", nullptr,
     LINE_STATE_THUNK<config_update_state_running>::run},
    {CONFIG_UPDATE_STATE_KILL, "CONFIG_UPDATE_STATE_KILL", nullptr, LINE_STATE_THUNK<config_update_state_kill>::run},
};

}  // namespace

void reg_config_update_state_machine(TEST_CTX_TYPE &ctx) {
  // Builds the instance's ptTypeSm from the table under the test id.
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tConfigUpdateStates, CONFIG_UPDATE_NOF_STATES, inst(ctx).bTestId);
}
