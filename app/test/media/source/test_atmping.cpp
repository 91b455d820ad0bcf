// The ATM OAM ping test (type 5). The settings come from the IP profile that the selected access
// profile names; one request with one loopback entry goes to atm_oam_ping once it is ready and its
// start was reported; its cell indications and its end indication become records 27, 28 and 29.
#include "test/media/source/test_atmping.h"

#include <signal.h>

#include <cstring>

#include "test/media/source/test_atm_oam.h"

namespace {

// ATM_PING_PARAM_TYPE: IP-profile bytes 404..413.
struct ATM_PING_PARAM_TYPE {
  be16 wCount;
  uint8_t bVpi;
  be16 wVci;
  be32 dwLoopbackParam;
  uint8_t bLoopbackKind;   // 0..3
};
static_assert(sizeof(ATM_PING_PARAM_TYPE) == 10);

// ATM_PING_TEST_TYPE: the working record at the start of the type area.
struct ATM_PING_TEST_TYPE {
  ATM_OAM_RUN_TYPE tRun;
  ATM_PING_PARAM_TYPE tParam;
};
static_assert(sizeof(ATM_PING_TEST_TYPE) <= TEST_TYPE_AREA_SIZE);

// Error codes of the end record.
constexpr uint8_t ERR_PRESET = 25, ERR_GUARD = 28;
// The cell code of each loopback kind.
constexpr uint8_t CELL_CODE[] = {4, 5, 3, 4};
constexpr uint32_t KIND_NO_ANSWER = 1;
// Records to the menu.
constexpr uint8_t RECORD_NO_ANSWER = 27, RECORD_ANSWER = 28, RECORD_RESULT = 29;
constexpr std::size_t EV_DATA_AT = 17;
constexpr uint16_t CELL_IND_BODY = 2 + 20;
constexpr std::size_t RESULT_VALUES = 7;

void send_first_request();

const TEST_PROGRAM_ROW_TYPE tAtmPingProgram = {
    "test_atmping", "start_atmping_ctrl_process", "atmping_ctrl_process", "start_atmping_process", 49, 50, 51,
    ATM_OAM_ORIGIN_NO_END, SIGTERM, nullptr};
const ATM_OAM_TEST_ROW_TYPE tRow = {&tAtmPingProgram, ERR_GUARD, true, true, send_first_request};

TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
ATM_PING_TEST_TYPE &area() { return *reinterpret_cast<ATM_PING_TEST_TYPE *>(inst().abTypeArea); }
const uint8_t *data() { return msg_bytes(ptTest->ptMsg) + EV_DATA_AT; }
void go(uint32_t state) { adt_sm_set_state_id(&inst().ptTypeSm, state); }

void send_first_request() {
  const ATM_PING_PARAM_TYPE &p = area().tParam;
  ATM_OAM_REQ_TYPE r = atm_oam_request(p.wCount.get(), 1);
  r.a1tEntry[0].dwVci.set(p.wVci.get());
  r.a1tEntry[0].dwVpi.set(p.bVpi);
  r.a1tEntry[0].bCellCode = CELL_CODE[p.bLoopbackKind];
  r.a1tEntry[0].dwLoopbackParam = p.dwLoopbackParam;
  atm_oam_send_start_req(tRow, r);
}

// Event 23: record 29 from the last result record, the end cause evaluated, the program terminated.
void end_indication(const char *handler) {
  uint32_t cause = 0;
  const uint8_t *last = nullptr;
  if (!atm_oam_end_indication(handler, &cause, &last)) return;
  stop_test_ctrl_timer();
  if (last != nullptr) {
    uint8_t out[RESULT_VALUES * 4];
    for (std::size_t i = 0; i < RESULT_VALUES; ++i) put_le32(out + 4 * i, get_be32(last + 4 * i));
    send_msg_mc_test_with_union(RECORD_RESULT, out, sizeof out);
  }
  evaluate_atmping_error();
  atm_oam_terminate();
}

// Event 21: record 27 without an answer, 28 with one.
void cell_indication(const char *handler) {
  if (msg_body_length(ptTest->ptMsg) < CELL_IND_BODY) {
    atm_oam_log(handler, "cell indication of %u body bytes, dropped", msg_body_length(ptTest->ptMsg));
    return;
  }
  const uint8_t *d = data();
  uint8_t out[10];
  put_le32(out, get_be32(d + 8));
  put_le16(out + 4, static_cast<uint16_t>(get_be32(d + 16)));
  put_le16(out + 6, static_cast<uint16_t>(get_be32(d + 12)));
  if (get_be32(d) == KIND_NO_ANSWER) {
    send_msg_mc_test_with_union(RECORD_NO_ANSWER, out, 8);
  } else {
    put_le16(out + 8, static_cast<uint16_t>(get_be32(d + 4)));
    send_msg_mc_test_with_union(RECORD_ANSWER, out, 10);
  }
}

// The handling of states 1 to 3 that is the same in each: the end indication, the terminated report
// and the guard.
bool common_event(const char *handler) {
  switch (atm_oam_ce_event()) {
    case EVENT_CE_TEST_ATM_OAM_END_IND:
      end_indication(handler);
      return true;
    case TEST_CE_EV_TERMINATED:
      atm_oam_program_ended(tRow, handler);
      return true;
    default:
      break;
  }
  if (atm_oam_own_expiry()) {
    inst().tEndRecord.bError = ERR_GUARD;
    atm_oam_terminate();
    return true;
  }
  return false;
}

void stopped_or_failed() {
  inst().tEndRecord.bError = TEST_ERROR_STOPPED;
  stop_test_ctrl_timer();
}

// ---- the states ----

void atmping_state_idle(uint32_t) {
  // Only hal_ctrl's report that the environment is ready starts the test.
  if (ptTest->ptMsg == nullptr || msg_type(ptTest->ptMsg) != MSG_CC_COMMON ||
      ptTest->ptMsg->abBody[0] != TEST_EV_ACTIVATED) {
    atm_oam_log(__func__, "message %d while no ATM ping runs, ignored",
                ptTest->ptMsg != nullptr ? msg_type(ptTest->ptMsg) : -1);
    return;
  }
  ATM_PING_TEST_TYPE &a = area();
  const IP_PROFILE_TYPE *ip = test_ip_profile();
  if (ip != nullptr) {
    memcpy(&a.tParam, ip->abAtmPing, sizeof a.tParam);
  } else {
    atm_oam_log(__func__, "no IP profile selected, the ping settings are zero");
  }
  a.tRun = {};
  a.tRun.bLineProcessId = atm_oam_line_process_id();
  TEST_END_RECORD_TYPE &r = inst().tEndRecord;
  r.bResult = 0;
  r.bError = ERR_PRESET;
  // A loopback kind the cell-code table does not have: refused, no program is started.
  if (a.tParam.bLoopbackKind >= sizeof CELL_CODE) {
    atm_oam_log(__func__, "loopback kind %d unknown, the ping is refused", a.tParam.bLoopbackKind);
    send_msg_mc_test_end();
    return;
  }
  start_test_ctrl_timer(ATM_OAM_TIMER_START, ATM_OAM_START_S);
  atm_oam_start_program(tRow);
  go(ATM_OAM_STATE_STARTING);
}

void atmping_state_starting(uint32_t) {
  switch (atm_oam_ce_event()) {
    case TEST_CE_EV_STARTED:
      atm_oam_started_while_starting(tRow, __func__);
      return;
    case EVENT_CE_TEST_ATM_OAM_READY:
      atm_oam_ready_while_starting(tRow);
      return;
    default:
      break;
  }
  if (common_event(__func__)) return;
  if (atm_oam_stop_or_failure()) {
    stopped_or_failed();
    atm_oam_terminate();
  } else {
    atm_oam_log_unhandled(tRow, __func__);
  }
}

void atmping_state_running(uint32_t) {
  if (atm_oam_ce_event() == EVENT_CE_TEST_ATM_OAM_CELL_IND) {
    cell_indication(__func__);
    return;
  }
  if (common_event(__func__)) return;
  if (atm_oam_stop_or_failure()) {
    stopped_or_failed();
    atm_oam_send_stop_req(tRow);
    start_test_ctrl_timer(ATM_OAM_TIMER_END, ATM_OAM_END_S);
    go(ATM_OAM_STATE_END_AWAITING);
  } else if (msg_type(ptTest->ptMsg) != MSG_CC_COMMON_INFO) {
    atm_oam_log_unhandled(tRow, __func__);
  }
}

void atmping_state_end_awaiting(uint32_t) {
  if (common_event(__func__)) return;
  if (atm_oam_stop_or_failure()) {
    stopped_or_failed();
    atm_oam_terminate();
  } else {
    atm_oam_log_unhandled(tRow, __func__);
  }
}

void atmping_state_kill(uint32_t) { atm_oam_kill_state(tRow, __func__); }

const ADT_SM_STATE_DEF_TYPE a1tAtmPingStates[ATM_OAM_NOF_STATES] = {
    {ATM_OAM_STATE_IDLE, "ATMPING_STATE_IDLE", atmping_state_idle},
    {ATM_OAM_STATE_STARTING, "ATMPING_STATE_STARTING", atmping_state_starting},
    {ATM_OAM_STATE_RUNNING, "ATMPING_STATE_RUNNING", atmping_state_running},
    {ATM_OAM_STATE_END_AWAITING, "ATMPING_STATE_END_AWAITING", atmping_state_end_awaiting},
    {ATM_OAM_STATE_KILL, "ATMPING_STATE_KILL", atmping_state_kill},
};

}  // namespace

void reg_atmping_state_machine() {
  adt_sm_new_with_states(&inst().ptTypeSm, a1tAtmPingStates, ATM_OAM_NOF_STATES, inst().bTestId);
}

void evaluate_atmping_error() {
  const uint16_t body = msg_body_length(ptTest->ptMsg);
  atm_oam_evaluate_end_cause(body >= 6 ? get_be32(data()) : 0xFFFFFFFF, __func__, "unknown atmping end cause");
}
