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

void send_first_request(TEST_CTX_TYPE &ctx);

}  // namespace

const TEST_PROGRAM_ROW_TYPE tAtmPingProgram = {
    "test_atmping", "start_atmping_ctrl_process", "atmping_ctrl_process", "start_atmping_process", 49, 50, 51,
    ATM_OAM_ORIGIN_NO_END, SIGTERM, nullptr};

namespace {
const ATM_OAM_TEST_ROW_TYPE tRow = {&tAtmPingProgram, ERR_GUARD, true, true, send_first_request};

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
ATM_PING_TEST_TYPE &area(TEST_CTX_TYPE &ctx) { return *reinterpret_cast<ATM_PING_TEST_TYPE *>(inst(ctx).abTypeArea); }
const uint8_t *data(TEST_CTX_TYPE &ctx) { return msg_bytes(ctx.ptMsg) + EV_DATA_AT; }

void send_first_request(TEST_CTX_TYPE &ctx) {
  const ATM_PING_PARAM_TYPE &p = area(ctx).tParam;
  ATM_OAM_REQ_TYPE r = atm_oam_request(ctx, p.wCount.get(), 1);
  r.a1tEntry[0].dwVci.set(p.wVci.get());
  r.a1tEntry[0].dwVpi.set(p.bVpi);
  r.a1tEntry[0].bCellCode = CELL_CODE[p.bLoopbackKind];
  r.a1tEntry[0].dwLoopbackParam = p.dwLoopbackParam;
  atm_oam_send_start_req(ctx, tRow, r);
}

// Event 23: record 29 from the last result record, the end cause evaluated, the program terminated.
void end_indication(TEST_CTX_TYPE &ctx, const char *handler) {
  uint32_t cause = 0;
  const uint8_t *last = nullptr;
  if (!atm_oam_end_indication(ctx, handler, &cause, &last)) return;
  stop_test_ctrl_timer(ctx);
  if (last != nullptr) {
    uint8_t out[RESULT_VALUES * 4];
    for (std::size_t i = 0; i < RESULT_VALUES; ++i) put_le32(out + 4 * i, get_be32(last + 4 * i));
    send_msg_mc_test_with_union(ctx, RECORD_RESULT, out, sizeof out);
  }
  evaluate_atmping_error(ctx);
  atm_oam_terminate(ctx);
}

// Event 21: record 27 without an answer, 28 with one.
void cell_indication(TEST_CTX_TYPE &ctx, const char *handler) {
  if (msg_body_length(ctx.ptMsg) < CELL_IND_BODY) {
    atm_oam_log(handler, "cell indication of %u body bytes, dropped", msg_body_length(ctx.ptMsg));
    return;
  }
  const uint8_t *d = data(ctx);
  uint8_t out[10];
  put_le32(out, get_be32(d + 8));
  put_le16(out + 4, static_cast<uint16_t>(get_be32(d + 16)));
  put_le16(out + 6, static_cast<uint16_t>(get_be32(d + 12)));
  if (get_be32(d) == KIND_NO_ANSWER) {
    send_msg_mc_test_with_union(ctx, RECORD_NO_ANSWER, out, 8);
  } else {
    put_le16(out + 8, static_cast<uint16_t>(get_be32(d + 4)));
    send_msg_mc_test_with_union(ctx, RECORD_ANSWER, out, 10);
  }
}

// The handling of states 1 to 3 that is the same in each: the end indication, the terminated report
// and the guard.
bool common_event(TEST_CTX_TYPE &ctx, const char *handler) {
  switch (atm_oam_ce_event(ctx)) {
    case EVENT_CE_TEST_ATM_OAM_END_IND:
      end_indication(ctx, handler);
      return true;
    case TEST_CE_EV_TERMINATED:
      atm_oam_program_ended(ctx, tRow, handler);
      return true;
    default:
      break;
  }
  return atm_oam_guard(ctx, tRow);
}

// ---- the states ----

void atmping_state_idle(TEST_CTX_TYPE &ctx) {
  // Only hal_ctrl's report that the environment is ready starts the test.
  if (!atm_oam_activated(ctx, __func__, "ATM ping")) return;
  ATM_PING_TEST_TYPE &a = area(ctx);
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  if (ip != nullptr) {
    memcpy(&a.tParam, ip->abAtmPing, sizeof a.tParam);
  } else {
    atm_oam_log(__func__, "no IP profile selected, the ping settings are zero");
  }
  a.tRun = {};
  a.tRun.bLineProcessId = atm_oam_line_process_id(ctx);
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  r.bResult = 0;
  r.bError = ERR_PRESET;
  // A loopback kind the cell-code table does not have: refused, no program is started.
  if (a.tParam.bLoopbackKind >= sizeof CELL_CODE) {
    atm_oam_log(__func__, "loopback kind %d unknown, the ping is refused", a.tParam.bLoopbackKind);
    send_msg_mc_test_end(ctx);
    return;
  }
  atm_oam_begin(ctx, tRow);
}

void atmping_state_starting(TEST_CTX_TYPE &ctx) {
  if (atm_oam_starting_event(ctx, tRow, __func__) || common_event(ctx, __func__)) return;
  atm_oam_stop_or_log(ctx, tRow, __func__);
}

void atmping_state_running(TEST_CTX_TYPE &ctx) {
  if (atm_oam_ce_event(ctx) == EVENT_CE_TEST_ATM_OAM_CELL_IND) {
    cell_indication(ctx, __func__);
    return;
  }
  if (common_event(ctx, __func__)) return;
  atm_oam_running_stop_or_log(ctx, tRow, __func__);
}

void atmping_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  if (common_event(ctx, __func__)) return;
  atm_oam_stop_or_log(ctx, tRow, __func__);
}

void atmping_state_kill(TEST_CTX_TYPE &ctx) { atm_oam_kill_state(ctx, tRow, __func__); }

const ADT_SM_STATE_DEF_TYPE a1tAtmPingStates[ATM_OAM_NOF_STATES] = {
    {ATM_OAM_STATE_IDLE, "ATMPING_STATE_IDLE", nullptr, LINE_STATE_THUNK<atmping_state_idle>::run},
    {ATM_OAM_STATE_STARTING, "ATMPING_STATE_STARTING", nullptr, LINE_STATE_THUNK<atmping_state_starting>::run},
    {ATM_OAM_STATE_RUNNING, "ATMPING_STATE_RUNNING", nullptr, LINE_STATE_THUNK<atmping_state_running>::run},
    {ATM_OAM_STATE_END_AWAITING, "ATMPING_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<atmping_state_end_awaiting>::run},
    {ATM_OAM_STATE_KILL, "ATMPING_STATE_KILL", nullptr, LINE_STATE_THUNK<atmping_state_kill>::run},
};

}  // namespace

void reg_atmping_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tAtmPingStates, ATM_OAM_NOF_STATES, inst(ctx).bTestId);
}

void evaluate_atmping_error(TEST_CTX_TYPE &ctx) {
  const uint16_t body = msg_body_length(ctx.ptMsg);
  atm_oam_evaluate_end_cause(ctx, body >= 6 ? get_be32(data(ctx)) : 0xFFFFFFFF, __func__, "unknown atmping end cause");
}
