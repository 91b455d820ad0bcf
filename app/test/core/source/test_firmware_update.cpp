// The firmware update test: the listing program (ncftpls) names the newest firmware file of the
// device on the update server; the found version goes to the menu as the firmware update item and,
// after the menu's acknowledgement and the user's confirmation, ncftpget downloads the file into the
// device's /dev/shm, where the firmware update proper takes it. Over the maintenance service the
// check is skipped: the stored version is downloaded from the maintenance server at once.
#include "test/core/source/test_firmware_update.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/root_path.h"
#include "common_lib/configuration/source/configuration.h"
#include "test/core/source/test_ip_diag.h"
#include "test/core/source/test_update_download.h"

namespace {

// The states follow one run: IDLE, then CONFIG_AWAIT only when an edition "P" device has no stored
// version, then STARTING_CHECK and RUNNING_CHECK for the listing, CONFIRM_AWAIT for the menu and
// the user, then STARTING and RUNNING for the download. The maintenance slot goes from the
// decision straight to STARTING, and KILL is reached only from a stop while a program runs.
enum FIRMWARE_UPDATE_STATE_TYPE : uint32_t {
  FIRMWARE_UPDATE_STATE_IDLE = 0,
  FIRMWARE_UPDATE_STATE_CONFIG_AWAIT = 1,
  FIRMWARE_UPDATE_STATE_STARTING_CHECK = 2,
  FIRMWARE_UPDATE_STATE_RUNNING_CHECK = 3,
  FIRMWARE_UPDATE_STATE_CONFIRM_AWAIT = 4,
  FIRMWARE_UPDATE_STATE_STARTING = 5,
  FIRMWARE_UPDATE_STATE_RUNNING = 6,
  FIRMWARE_UPDATE_STATE_KILL = 7,
};
// Gives the row count of a1tFirmwareUpdateStates and the count handed to adt_sm_new_with_states,
// so it must equal the number of enum values.
constexpr uint32_t FIRMWARE_UPDATE_NOF_STATES = 8;

// Timer ids are told apart by test_timer_expired, so an expiry of an id the current state does not
// check falls to log_unhandled, which drops MSG_EXPIRY silently.
constexpr uint16_t TIMER_CONFIG = 1, TIMER_CHECK = 2, TIMER_CONFIRM = 3, TIMER_DOWNLOAD = 4, TIMER_KILL = 5;
// Durations handed to start_test_ctrl_timer with the timer id of the same name.
constexpr uint32_t CONFIG_S = 2, CHECK_S = 20, CONFIRM_S = 30, DOWNLOAD_S = 20, KILL_S = 30;
// Values of the big-endian 16-bit event that ce_event reads from MSG_CE_TEST_COMMON. List events
// are handled only in RUNNING_CHECK and get events only in RUNNING.
constexpr uint16_t EV_LIST_BEGIN = 126, EV_LIST_ENTRY = 127, EV_LIST_END = 128;
constexpr uint16_t EV_GET_BEGIN = 12, EV_GET_PROGRESS = 13, EV_GET_DONE = 14;
// Compared with the first body byte of MSG_CE_TEST_REQ_COMMON in CONFIRM_AWAIT.
constexpr uint8_t EV_CONFIRM = 44;
constexpr uint8_t RECORD_AVAILABLE = 83, RECORD_PROGRESS = 81;
// ERR_NOTHING ends a check that named no new firmware; ERR_STOPPED and ERR_FAILED are also handed
// to test_update_end_record.
constexpr uint8_t ERR_FAILED = 76, ERR_STOPPED = 77, ERR_NOTHING = 166;
// Handed to test_update_end_record as the failed_exit of the check or of the download.
constexpr uint8_t EXIT_CHECK = 36, EXIT_DOWNLOAD = 33;
// Origins sent with __send_mc_system_error when the check or confirm timer runs out.
constexpr uint8_t ORIGIN_CHECK_TIMER = 172, ORIGIN_CONFIRM_TIMER = 173;
constexpr uint16_t FIRMWARE_UPDATE_ITEM = 35;
// FIRMWARE UPDATE item: the stored status at 0..3, the server index at 4.
constexpr std::size_t SERVER_AT = 4;
// Offsets count from the start of the whole message, header included: the found flag is at byte
// 17, and the entry text starts at byte 18 and is cut to 180 bytes.
constexpr std::size_t ENTRY_FOUND_AT = 17, ENTRY_TEXT_AT = 18, ENTRY_TEXT_SIZE = 180;
constexpr const char *SOURCE = "source/test_firmware_update";

// The listing's failed exec is its text alone; its forks keep the shared texts.
void check_failed_log(const TEST_PROGRAM_FAILURE_TYPE &f) {
  (f.eWhere == CTRL_FAIL_EXEC ? test_program_failed_log_text : test_program_failed_log)(f);
}

}  // namespace

// The check row gets check_failed_log, so a failed exec of the listing is logged by its own text.
const TEST_PROGRAM_ROW_TYPE tFirmwareCheckProgram = {
    SOURCE, "start_firmware_update_check_process", "firmware_update_check_ctrl_process",
    "start_firmware_update_check_process", 169, 170, 0, 108, SIGTERM, nullptr, 0, nullptr, 0, check_failed_log};
const TEST_PROGRAM_ROW_TYPE tFirmwareDownloadProgram = {
    SOURCE, "start_firmware_update_process", "firmware_update_ctrl_process", "start_firmware_update_process",
    105, 106, 107, 108, SIGTERM, nullptr, 0};

namespace {

// Overlaid on the instance's abTypeArea, so its fields keep their values from one message of a run
// to the next. acFileName holds the download's file name, abFound holds the status the listing
// builds, and acLogin holds the path of the login file.
struct FIRMWARE_UPDATE_AREA_TYPE {
  char acFileName[61];
  uint8_t abFound[FW_UPDATE_STATUS_SIZE];
  char acLogin[TEST_UPDATE_LOGIN_SIZE];
};

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
FIRMWARE_UPDATE_AREA_TYPE &area(TEST_CTX_TYPE &ctx) {
  return *reinterpret_cast<FIRMWARE_UPDATE_AREA_TYPE *>(inst(ctx).abTypeArea);
}
TEST_END_RECORD_TYPE &end_record(TEST_CTX_TYPE &ctx) { return inst(ctx).tEndRecord; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t type(TEST_CTX_TYPE &ctx) { return msg_type(msg(ctx)); }
// Gives 0xFFFF for any other message type or a body under two bytes, so no event case of a state
// matches those.
uint16_t ce_event(TEST_CTX_TYPE &ctx) {
  return type(ctx) == MSG_CE_TEST_COMMON && msg_body_length(msg(ctx)) >= 2 ? get_be16(msg(ctx)->abBody) : 0xFFFF;
}
// Only sets the state id: whatever the new state needs, such as a timer, is started by the caller.
void go(TEST_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&inst(ctx).ptTypeSm, s); }
const char *state_name(TEST_CTX_TYPE &ctx) { return adt_sm_get_state_as_string(&inst(ctx).ptTypeSm); }

void log_unhandled(TEST_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      TEST_LOG("TEST FW UPD %s: Unhandled MSG_CE_TEST_COMMON wEvent: %u", state_name(ctx), ce_event(ctx));
      return;
    case MSG_CC_COMMON:
      TEST_LOG("TEST FW UPD %s: Unhandled MSG_CC_COMMON bEvent: %u", state_name(ctx), msg(ctx)->abBody[0]);
      return;
    case MSG_CE_TEST_REQ_COMMON:
      TEST_LOG("TEST FW UPD %s: Unhandled MSG_CE_TEST_REQ_COMMON bEvent: %u", state_name(ctx), msg(ctx)->abBody[0]);
      return;
    case MSG_EXPIRY:
      return;  // not the instance's running timer
    default:
      TEST_LOG("TEST FW UPD %s: Unhandled wMsgTyp: %u", state_name(ctx), type(ctx));
  }
}

// Points into the instance's copy of the configuration. Bytes 0..3 hold the stored status {state,
// major, minor, build} and byte 4 holds the server index; send_found_item writes into it.
uint8_t *stored(TEST_CTX_TYPE &ctx) { return inst(ctx).tConf.tFirmwareUpdate; }

// Callers set the end record's result and error first: the end message carries whatever is in the
// record when it is sent.
void finish(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  test_update_remove_login(area(ctx).acLogin);
  send_msg_mc_test_end(ctx);
  go(ctx, FIRMWARE_UPDATE_STATE_IDLE);
}

// A timer ran out with a program or a wait: the program (if any) killed and reaped, the fault
// reported with the end.
void timer_fault(TEST_CTX_TYPE &ctx, uint8_t origin, int line) {
  // Kills the program only if one runs, so the same path also serves a wait for the menu with no
  // program.
  if (program_running(&inst(ctx).tProgram)) program_kill(&inst(ctx).tProgram);
  test_update_remove_login(area(ctx).acLogin);
  end_record(ctx).bResult = 0;
  send_msg_mc_test_end(ctx);
  __send_mc_system_error(1, origin, 0, inst(ctx).bTestId, SOURCE, line, nullptr);
  go(ctx, FIRMWARE_UPDATE_STATE_IDLE);
}

// Bounds-checks the configured index against a1tCloudServer and gives nullptr when it is out of
// range. The record's text that the listing and download targets are read from begins at its byte
// 1.
const uint8_t *server_record(TEST_CTX_TYPE &ctx) {
  const ALL_CONF_TYPE &conf = test_conf(ctx);
  const uint8_t server = conf.tFirmwareUpdate[SERVER_AT];
  return server < sizeof conf.a1tCloudServer / sizeof conf.a1tCloudServer[0] ? conf.a1tCloudServer[server] : nullptr;
}

// The download of the stored version: older firmware files leave /dev/shm first.
void start_download(TEST_CTX_TYPE &ctx) {
  const UPDATE_CHECK_DEVICE d = test_update_device();
  FIRMWARE_UPDATE_AREA_TYPE &a = area(ctx);
  // Traces as: stored build 0, major 5, minor 1 gives "<prefix>-R050100<letter><variant>.BI5".
  // snprintf cuts the name to the 60 characters acFileName holds.
  snprintf(a.acFileName, sizeof a.acFileName, "%s", test_firmware_file_name(stored(ctx), d).c_str());
  const std::string folder = root_path("/dev/shm");
  update_check_clear_folder(folder, "BI5");
  // The server record goes in as server_record returns it, nullptr included. When the start fails,
  // the test ends at once as failed with ERR_FAILED.
  if (!test_update_start_download(ctx, &tFirmwareDownloadProgram, "DL", folder.c_str(), a.acFileName,
                                  server_record(ctx), false, a.acLogin)) {
    end_record(ctx).bResult = 0;
    end_record(ctx).bError = ERR_FAILED;
    finish(ctx);
    return;
  }
  // Guards only the wait for the start report: RUNNING stops it on EV_GET_BEGIN.
  start_test_ctrl_timer(ctx, TIMER_DOWNLOAD, DOWNLOAD_S);
  go(ctx, FIRMWARE_UPDATE_STATE_STARTING);
}

// The listing of the firmware files for the device, with the record's own account.
bool start_check(TEST_CTX_TYPE &ctx) {
  const UPDATE_CHECK_DEVICE d = test_update_device();
  const uint8_t *record = server_record(ctx);
  // An out-of-range server index makes start_decision end the test with ERR_FAILED.
  if (record == nullptr) {
    TEST_LOG("no server record of the index configured, no check");
    return false;
  }
  const UPDATE_CHECK_LISTING_TARGET t = update_check_listing_target(reinterpret_cast<const char *>(&record[1]));
  const UPDATE_CHECK_DOWNLOAD_TARGET host = update_check_download_target(reinterpret_cast<const char *>(&record[1]));
  std::string user, password;
  update_check_account(record, d, false, &user, &password);
  FIRMWARE_UPDATE_AREA_TYPE &a = area(ctx);
  // Any login file of an earlier run goes before a new one is written, so one run leaves at most
  // one file.
  test_update_remove_login(a.acLogin);
  const std::string secrets = update_check_private_folder();
  // With no private folder the name stays empty, which fails like a failed write.
  const std::string file = secrets.empty() ? "" : update_check_write_login_file(secrets, host.host, user, password);
  // The path needs room for its terminator in acLogin. A file that is written but too long is
  // unlinked so that no account stays on disk.
  if (file.empty() || file.size() >= sizeof a.acLogin) {
    if (!file.empty()) unlink(file.c_str());
    TEST_LOG("cannot write the login file of the check");
    return false;
  }
  snprintf(a.acLogin, sizeof a.acLogin, "%s", file.c_str());
  // The firmware listing names its folder from the server's root ("/fw/new/..."), unlike the
  // update checks of the lines, which list relative to the login folder.
  const std::string pattern = update_check_fw_pattern(t.path.empty() ? t.path : "/" + t.path, d);
  // Passes the program its type (1), the test id and an empty client through the environment
  // rather than the arguments.
  char type_env[32], testno_env[32];
  snprintf(type_env, sizeof type_env, "NCFTPLS_TYPE=%hhu", static_cast<unsigned char>(1));
  snprintf(testno_env, sizeof testno_env, "NCFTPLS_TESTNO=%hhu", inst(ctx).bTestId);
  const char *env[] = {type_env, testno_env, "NCFTPLS_CLNT=", nullptr};
  // The account reaches ncftpls only through the login file named after "-f".
  const char *argv[] = {"ncftpls", "-l", "-i", pattern.c_str(), "-b", update_check_file_prefix(d.bModel), "-f",
                        a.acLogin, t.url.c_str(), nullptr};
  test_program_start(ctx, &tFirmwareCheckProgram, argv, 0, env);
  return true;
}

// The start, and the same decision after the wait for a firmware to be named.
void start_decision(TEST_CTX_TYPE &ctx, bool again) {
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  r.bError = 0;
  // Every decision starts from UNDETERMINED, so a listing with no matching entry leaves that state
  // and CONFIRM_AWAIT then ends the test with ERR_NOTHING.
  const uint8_t undetermined[FW_UPDATE_STATUS_SIZE] = {UPDATE_CHECK_UNDETERMINED, 0, 0, 0};
  memcpy(area(ctx).abFound, undetermined, sizeof undetermined);
  const UPDATE_CHECK_DEVICE d = test_update_device();
  // Edition "P" with major and minor 0 means no version is stored. The first decision waits
  // CONFIG_S for a configuration and then reads the stored values again; a second miss fails the
  // test.
  if (d.cEdition == 'P' && stored(ctx)[1] == 0 && stored(ctx)[2] == 0) {
    if (!again) {
      start_test_ctrl_timer(ctx, TIMER_CONFIG, CONFIG_S);
      go(ctx, FIRMWARE_UPDATE_STATE_CONFIG_AWAIT);
      return;
    }
    r.bError = ERR_FAILED;
    r.bResult = 0;
    r.boNormalExited = 0;
    finish(ctx);
    return;
  }
  // Over the maintenance service the stored version is downloaded without a listing or a
  // confirmation.
  if (inst(ctx).dwServiceA == TEST_UPDATE_MAINTENANCE_SLOT) {
    start_download(ctx);
    return;
  }
  if (!start_check(ctx)) {
    r.bResult = 0;
    r.bError = ERR_FAILED;
    finish(ctx);
    return;
  }
  start_test_ctrl_timer(ctx, TIMER_CHECK, CHECK_S);
  go(ctx, FIRMWARE_UPDATE_STATE_STARTING_CHECK);
}

// The program's end: false when it was none of the test's. Sets the exit fields and the result by
// the rules shared by check and download.
bool program_end_rules(TEST_CTX_TYPE &ctx, uint8_t failed_exit) {
  int status = 0;
  // A termination report of a process that is not the test's leaves the state, the timer and the
  // login file as they are.
  if (!test_program_ended(ctx, &status)) {
    TEST_LOG("end of a program that does not run for the test, ignored");
    return false;
  }
  stop_test_ctrl_timer(ctx);
  test_update_remove_login(area(ctx).acLogin);
  // The end record's result and exit fields come from the wait status together with the errors
  // given.
  test_update_end_record(ctx, status, ERR_STOPPED, ERR_FAILED, failed_exit);
  return true;
}

void send_found_item(TEST_CTX_TYPE &ctx) {
  // The found status also becomes the stored one, so a confirmed download names its file from it.
  // The item's payload is two zero bytes followed by the status.
  memcpy(stored(ctx), area(ctx).abFound, FW_UPDATE_STATUS_SIZE);
  CONFIGURATION_ITEM_TYPE item{};
  item.wConfigurationTypeId.set(FIRMWARE_UPDATE_ITEM);
  item.abPayload[0] = 0;
  item.abPayload[1] = 0;  // SIG 0
  memcpy(&item.abPayload[2], stored(ctx), FW_UPDATE_STATUS_SIZE);
  send_configuration(IPC_TEST_CTRL, inst(ctx).bTestId, &item, 4 + FW_UPDATE_STATUS_SIZE, &inst(ctx).tConf);
}

void check_ended(TEST_CTX_TYPE &ctx) {
  if (!program_end_rules(ctx, EXIT_CHECK)) return;
  // A failed or stopped listing ends the test with the record test_update_end_record set.
  if (end_record(ctx).bResult != 1) {
    finish(ctx);
    return;
  }
  // States above UNDETERMINED are unknown: the test ends without sending the item.
  if (area(ctx).abFound[0] > UPDATE_CHECK_UNDETERMINED) {
    TEST_LOG("Unknown bFwUpdateState: %u", area(ctx).abFound[0]);
    finish(ctx);
    return;
  }
  send_found_item(ctx);
  // This waits for the menu's acknowledgement of the item. The same timer is stopped on that
  // acknowledgement, so the user's confirmation has no time limit.
  start_test_ctrl_timer(ctx, TIMER_CONFIRM, CONFIRM_S);
  go(ctx, FIRMWARE_UPDATE_STATE_CONFIRM_AWAIT);
}

void download_ended(TEST_CTX_TYPE &ctx) {
  if (program_end_rules(ctx, EXIT_DOWNLOAD)) finish(ctx);
}

void listing_entry(TEST_CTX_TYPE &ctx) {
  const uint8_t *b = msg_bytes(msg(ctx));
  const std::size_t end = LX_MSG_HEADER_SIZE + msg_body_length(msg(ctx));
  // With end 17 or less the flag byte is missing and the entry is dropped. With end 18 the flag is
  // read and the text is empty; with end 250 the text size is min(232, 180) = 180.
  if (end <= ENTRY_FOUND_AT) {
    TEST_LOG("listing report too short, ignored");
    return;
  }
  const std::size_t size = end > ENTRY_TEXT_AT ? std::min(end - ENTRY_TEXT_AT, ENTRY_TEXT_SIZE) : 0;
  // Each entry is given to update_check_fw_entry with abFound, which holds the listing's result
  // across entries.
  update_check_fw_entry(area(ctx).abFound, b[ENTRY_FOUND_AT] != 0, reinterpret_cast<const char *>(&b[ENTRY_TEXT_AT]),
                        size, update_check_file_prefix(test_update_device().bModel));
}

// A stop: a running program gets its stop signal under the guard (one whose start is not reported
// yet gets it with the report); without a program the test ends at once.
void stopping(TEST_CTX_TYPE &ctx) {
  stop_test_ctrl_timer(ctx);
  // The stop result is written first so that both the immediate end and a later termination report
  // carry ERR_STOPPED.
  TEST_END_RECORD_TYPE &r = end_record(ctx);
  r.bResult = 0;
  r.bError = ERR_STOPPED;
  r.boNormalExited = 0;
  if (!program_running(&inst(ctx).tProgram)) {
    finish(ctx);
    return;
  }
  test_program_stop(ctx, &tFirmwareDownloadProgram);
  start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
  go(ctx, FIRMWARE_UPDATE_STATE_KILL);
}

void firmware_update_state_idle(TEST_CTX_TYPE &ctx) {
  // Only the activation event starts a run; anything else in IDLE is just logged.
  if (test_cc_event(ctx, TEST_EV_ACTIVATED)) {
    start_decision(ctx, false);
  } else {
    log_unhandled(ctx);
  }
}

void firmware_update_state_config_await(TEST_CTX_TYPE &ctx) {
  // After the configuration wait the decision runs again with again set, so it cannot wait a
  // second time.
  if (test_timer_expired(ctx, TIMER_CONFIG)) {
    start_decision(ctx, true);
  } else if (test_stop_or_failure(ctx)) {
    stopping(ctx);
  } else {
    log_unhandled(ctx);
  }
}

// With starting set, only the start report is taken; the list events are taken only while running.
// A termination is taken in both, and everything else goes to the stop, timer and log checks
// below.
void check_states(TEST_CTX_TYPE &ctx, bool starting) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      if (!starting) break;
      // A start report that test_program_started rejects leaves the state unchanged.
      if (test_program_started(ctx)) go(ctx, FIRMWARE_UPDATE_STATE_RUNNING_CHECK);
      return;
    case TEST_CE_EV_TERMINATED:
      check_ended(ctx);
      return;
    case EV_LIST_BEGIN:
      if (starting) break;
      // Once the listing begins the check timer is stopped, so a long listing is not cut off.
      stop_test_ctrl_timer(ctx);
      return;
    case EV_LIST_ENTRY:
      if (starting) break;
      listing_entry(ctx);
      return;
    case EV_LIST_END:
      if (starting) break;
      return;
    default:
      break;
  }
  if (test_stop_or_failure(ctx)) {
    stopping(ctx);
  } else if (test_timer_expired(ctx, TIMER_CHECK)) {
    TEST_LOG(starting ? "Start timer expired in starting state" : "Start timer expired in running state");
    timer_fault(ctx, ORIGIN_CHECK_TIMER, __LINE__);
  } else {
    log_unhandled(ctx);
  }
}

void firmware_update_state_starting_check(TEST_CTX_TYPE &ctx) { check_states(ctx, true); }
void firmware_update_state_running_check(TEST_CTX_TYPE &ctx) { check_states(ctx, false); }

void firmware_update_state_confirm_await(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_CONFIGURATION_SET) {
    stop_test_ctrl_timer(ctx);
    const uint8_t state = area(ctx).abFound[0];
    // On the menu's acknowledgement of a found firmware, record 83 tells the user, and the test
    // then stays here for EV_CONFIRM.
    if (state == UPDATE_CHECK_FOUND) {
      const uint8_t r[1] = {0};
      send_msg_mc_test_with_union(ctx, RECORD_AVAILABLE, r, sizeof r);
      return;
    }
    // An unknown state ends the test with the record as the listing left it. No new firmware or an
    // undetermined one ends it as failed with ERR_NOTHING.
    if (state != UPDATE_CHECK_NOTHING_NEW && state != UPDATE_CHECK_UNDETERMINED) {
      TEST_LOG("Unknown bFwUpdateState: %u", state);
    } else {
      end_record(ctx).bResult = 0;
      end_record(ctx).bError = ERR_NOTHING;
    }
    finish(ctx);
  } else if (type(ctx) == MSG_CE_TEST_REQ_COMMON && msg_body_length(msg(ctx)) >= 1 &&
             msg(ctx)->abBody[0] == EV_CONFIRM) {
    stop_test_ctrl_timer(ctx);
    // The confirmed download uses the stored status that send_found_item copied from the found
    // one.
    start_download(ctx);
  } else if (test_stop_or_failure(ctx)) {
    stopping(ctx);
  } else if (test_timer_expired(ctx, TIMER_CONFIRM)) {
    TEST_LOG("Config timer expired in confirm await state");
    timer_fault(ctx, ORIGIN_CONFIRM_TIMER, __LINE__);
  } else {
    log_unhandled(ctx);
  }
}

void firmware_update_state_starting(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      if (test_program_started(ctx)) go(ctx, FIRMWARE_UPDATE_STATE_RUNNING);
      return;
    case TEST_CE_EV_TERMINATED:
      download_ended(ctx);
      return;
    default:
      break;
  }
  if (test_stop_or_failure(ctx)) {
    stopping(ctx);
  } else if (test_timer_expired(ctx, TIMER_DOWNLOAD)) {
    // The expiry is only logged: the state stays STARTING and the test goes on waiting for the
    // start report or a stop.
    TEST_LOG("TEST FW UPD %s: download start timer expired", state_name(ctx));
  } else {
    log_unhandled(ctx);
  }
}

void firmware_update_state_running(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_TERMINATED:
      download_ended(ctx);
      return;
    case EV_GET_BEGIN:
      // Once the transfer begins the download timer is stopped, so the transfer itself has no
      // limit here.
      stop_test_ctrl_timer(ctx);
      return;
    case EV_GET_PROGRESS:
      test_update_send_progress(ctx, RECORD_PROGRESS);
      return;
    // The end of the transfer waits for the program's termination report, which sets the result.
    case EV_GET_DONE:
      return;
    default:
      break;
  }
  if (test_stop_or_failure(ctx)) {
    stopping(ctx);
  } else if (type(ctx) == MSG_CC_COMMON && !test_cc_event(ctx, TEST_EV_ACTIVATED)) {
    log_unhandled(ctx);
  } else if (type(ctx) == MSG_CE_TEST_COMMON) {
    log_unhandled(ctx);
  }
}

void firmware_update_state_kill(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case TEST_CE_EV_STARTED:
      // A program whose start is reported only now gets its stop signal here, and the kill timer
      // is restarted only when the stop call succeeds.
      if (!test_program_started(ctx)) return;
      if (test_program_stop(ctx, &tFirmwareDownloadProgram)) start_test_ctrl_timer(ctx, TIMER_KILL, KILL_S);
      return;
    case TEST_CE_EV_TERMINATED:
      // ERR_STOPPED is set again before the end rules, so the end record reports the stop and not
      // an ordinary failure.
      end_record(ctx).bError = ERR_STOPPED;
      download_ended(ctx);
      return;
    default:
      break;
  }
  // When the program ignores the stop, test_program_guard_expired handles the guard's expiry; the
  // login file is removed before that and the machine goes back to IDLE.
  if (test_timer_expired(ctx, TIMER_KILL)) {
    test_update_remove_login(area(ctx).acLogin);
    test_program_guard_expired(ctx, &tFirmwareDownloadProgram, __LINE__);
    go(ctx, FIRMWARE_UPDATE_STATE_IDLE);
  } else {
    log_unhandled(ctx);
  }
}

// Rows are in the order of the enum values, so each state id matches its row.
const ADT_SM_STATE_DEF_TYPE a1tFirmwareUpdateStates[FIRMWARE_UPDATE_NOF_STATES] = {
    {FIRMWARE_UPDATE_STATE_IDLE, "FIRMWARE_UPDATE_STATE_IDLE", nullptr,
     LINE_STATE_THUNK<firmware_update_state_idle>::run},
    {FIRMWARE_UPDATE_STATE_CONFIG_AWAIT, "FIRMWARE_UPDATE_STATE_CONFIG_AWAIT", nullptr,
     LINE_STATE_THUNK<firmware_update_state_config_await>::run},
    {FIRMWARE_UPDATE_STATE_STARTING_CHECK, "FIRMWARE_UPDATE_STATE_STARTING_CHECK", nullptr,
     LINE_STATE_THUNK<firmware_update_state_starting_check>::run},
    {FIRMWARE_UPDATE_STATE_RUNNING_CHECK, "FIRMWARE_UPDATE_STATE_RUNNING_CHECK", nullptr,
     LINE_STATE_THUNK<firmware_update_state_running_check>::run},
    {FIRMWARE_UPDATE_STATE_CONFIRM_AWAIT, "FIRMWARE_UPDATE_STATE_CONFIRM_AWAIT", nullptr,
     LINE_STATE_THUNK<firmware_update_state_confirm_await>::run},
    {FIRMWARE_UPDATE_STATE_STARTING, "FIRMWARE_UPDATE_STATE_STARTING", nullptr,
     LINE_STATE_THUNK<firmware_update_state_starting>::run},
    {FIRMWARE_UPDATE_STATE_RUNNING, "FIRMWARE_UPDATE_STATE_RUNNING", nullptr,
     LINE_STATE_THUNK<firmware_update_state_running>::run},
    {FIRMWARE_UPDATE_STATE_KILL, "FIRMWARE_UPDATE_STATE_KILL", nullptr,
     LINE_STATE_THUNK<firmware_update_state_kill>::run},
};

}  // namespace

std::string test_firmware_file_name(const uint8_t status[4], const UPDATE_CHECK_DEVICE &d) {
  // Edition "P" matches any letter and variant with "*". Other editions use the device letter
  // followed by the variant character, which is left out when it is 0.
  std::string variant = "*";
  if (d.cEdition != 'P') {
    variant = update_check_letter(d.bLetter);
    if (d.cVariant != 0) variant += d.cVariant;
  }
  char name[80];
  // Each version byte takes at least two digits. Build 3 with major 5 and minor 1 gives "B050103",
  // while build 0 gives "R050100".
  snprintf(name, sizeof name, "%s-%s%02d%02d%02d%s.%s", update_check_file_prefix(d.bModel), status[3] != 0 ? "B" : "R",
           status[1], status[2], status[3], variant.c_str(), "BI5");
  return name;
}

void reg_firmware_update_state_machine(TEST_CTX_TYPE &ctx) {
  // The machine is tagged with the instance's test id and starts in the IDLE state.
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tFirmwareUpdateStates, FIRMWARE_UPDATE_NOF_STATES, inst(ctx).bTestId);
}
