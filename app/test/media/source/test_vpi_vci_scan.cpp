// The ATM VPI/VCI scan (type 6). Phase 1 sweeps the VPIs at the path level (F4 cells on VCI 4 and
// 3); a VPI that answers is swept over the VCI range at once (phase 2); at the end the VPIs that
// did not answer at the path level are swept over the VCI range (phase 3). Each request carries two
// loopback entries; the end indication of a request decides what comes next.
#include "test/media/source/test_vpi_vci_scan.h"

#include <signal.h>

#include <cstring>

#include "test/media/source/test_atm_oam.h"

namespace {

// VPI_VCI_SCAN_PARAM_TYPE: IP-profile bytes 391..403.
struct VPI_VCI_SCAN_PARAM_TYPE {
  uint8_t bFirstVpi;
  uint8_t bLastVpi;
  be16 wFirstVci;
  be16 wLastVci;
  be16 wCount;
  be32 dwLoopbackParam;
  uint8_t bUnused;
};
static_assert(sizeof(VPI_VCI_SCAN_PARAM_TYPE) == 13);

enum SCAN_PHASE_TYPE : uint32_t { PHASE_PATHS = 1, PHASE_CONNECTIONS_OF_PATH = 2, PHASE_REMAINING = 3 };
constexpr std::size_t NOF_VPIS = 256;

// VPI_VCI_SCAN_TEST_TYPE: the working record at the start of the type area.
struct VPI_VCI_SCAN_TEST_TYPE {
  ATM_OAM_RUN_TYPE tRun;
  uint8_t boVcAnswer;        // a connection-level cell was answered during the scan
  uint8_t boVpAnswer;        // a path-level cell was answered during the current request
  uint8_t boLastVpi;         // the request just sent was for the last VPI
  uint8_t boLastVci;         // the request just sent was for the last VCI
  be16 wVpi;
  be16 wVci;
  uint8_t boNoAnswerReported;
  uint8_t boAnswerReported;
  be32 dwPhase;
  // The path-answer table: one flag per VPI; it exists once the first VPI answered at the path level.
  uint8_t boPathTable;
  uint8_t abPathAnswered[NOF_VPIS];
  VPI_VCI_SCAN_PARAM_TYPE tParam;
};
static_assert(sizeof(VPI_VCI_SCAN_TEST_TYPE) <= TEST_TYPE_AREA_SIZE);

// Error codes of the end record.
constexpr uint8_t ERR_PRESET = 37, ERR_NOTHING_FOUND = 38, ERR_GUARD = 39;
constexpr uint32_t KIND_NO_ANSWER = 1;
constexpr uint8_t CODE_PATH = 0, CODE_END_TO_END = 5, CODE_SEGMENT = 4;
// Records to the menu.
constexpr uint8_t RECORD_PATH_NO_ANSWER = 42, RECORD_PATH_ANSWER = 43, RECORD_CONN_NO_ANSWER = 44,
                  RECORD_CONN_ANSWER = 45, RECORD_SCAN_END = 46;
constexpr std::size_t EV_DATA_AT = 17;
constexpr uint16_t CELL_IND_BODY = 2 + 20;

void send_first_request(TEST_CTX_TYPE &ctx) { send_msg_start_vpi_vci_scan(ctx); }

}  // namespace

const TEST_PROGRAM_ROW_TYPE tVpiVciScanProgram = {
    "test_vpi_vci_scan", "start_vpi_vci_scan_ctrl_process", "vpi_vci_scan_ctrl_process", "start_vpi_vci_scan_process",
    49, 50, 51, ATM_OAM_ORIGIN_NO_END, SIGTERM, nullptr};

namespace {
const ATM_OAM_TEST_ROW_TYPE tRow = {&tVpiVciScanProgram, ERR_GUARD, false, false, send_first_request};

TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
VPI_VCI_SCAN_TEST_TYPE &area(TEST_CTX_TYPE &ctx) {
  return *reinterpret_cast<VPI_VCI_SCAN_TEST_TYPE *>(inst(ctx).abTypeArea);
}
const uint8_t *data(TEST_CTX_TYPE &ctx) { return msg_bytes(ctx.ptMsg) + EV_DATA_AT; }

void release_path_table(TEST_CTX_TYPE &ctx) {
  area(ctx).boPathTable = 0;
  memset(area(ctx).abPathAnswered, 0, sizeof area(ctx).abPathAnswered);
}

// ---- the end of the scan by its own decision ----

void scan_ends(TEST_CTX_TYPE &ctx, bool found) {
  release_path_table(ctx);
  const uint8_t vc = area(ctx).boVcAnswer;
  send_msg_mc_test_with_union(ctx, RECORD_SCAN_END, &vc, 1);
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  r.bResult = found ? 1 : 0;
  r.bError = found ? 0 : ERR_NOTHING_FOUND;
  atm_oam_terminate(ctx);
}

// The VPI from `vpi` on that did not answer at the path level; false when none is left up to the
// last VPI.
bool next_unanswered_vpi(TEST_CTX_TYPE &ctx, uint32_t vpi) {
  VPI_VCI_SCAN_TEST_TYPE &a = area(ctx);
  while (vpi <= a.tParam.bLastVpi && a.boPathTable && a.abPathAnswered[vpi]) ++vpi;
  if (vpi > a.tParam.bLastVpi) return false;
  a.wVpi.set(static_cast<uint16_t>(vpi));
  return true;
}

// Phase 3 from the first VPI. Passing the last VPI by skipping counts as found: the table exists
// only when some VPI answered at the path level.
void go_to_remaining_paths(TEST_CTX_TYPE &ctx) {
  VPI_VCI_SCAN_TEST_TYPE &a = area(ctx);
  a.dwPhase.set(PHASE_REMAINING);
  if (!next_unanswered_vpi(ctx, a.tParam.bFirstVpi)) {
    scan_ends(ctx, a.boPathTable != 0);
    return;
  }
  a.boLastVpi = 0;
  a.boLastVci = 0;
  a.wVci.set(a.tParam.wFirstVci.get());
  send_msg_start_vpi_vci_scan(ctx);
}

// Event 23 in RUNNING: a failed request ends the scan; a done one decides the next.
void handle_vpi_vci_scan_end_rcvd(TEST_CTX_TYPE &ctx) {
  uint32_t cause = 0;
  const uint8_t *last = nullptr;
  if (!atm_oam_end_indication(ctx, __func__, &cause, &last)) return;
  if (cause != 0) {
    release_path_table(ctx);
    evaluate_vpi_vci_scan_error(ctx);
    atm_oam_terminate(ctx);
    return;
  }
  VPI_VCI_SCAN_TEST_TYPE &a = area(ctx);
  switch (a.dwPhase.get()) {
    case PHASE_PATHS:
      if (a.boVpAnswer) {
        a.boPathTable = 1;
        a.abPathAnswered[a.wVpi.get() & 0xFF] = 1;
        a.boVpAnswer = 0;
        a.boLastVci = 0;
        a.dwPhase.set(PHASE_CONNECTIONS_OF_PATH);
        send_msg_start_vpi_vci_scan(ctx);
      } else if (!a.boLastVpi) {
        a.wVpi.set(static_cast<uint16_t>(a.wVpi.get() + 1));
        a.wVci.set(a.tParam.wFirstVci.get());
        send_msg_start_vpi_vci_scan(ctx);
      } else {
        go_to_remaining_paths(ctx);
      }
      return;
    case PHASE_CONNECTIONS_OF_PATH:
      if (!a.boLastVci) {
        send_msg_start_vpi_vci_scan(ctx);
      } else if (!a.boLastVpi) {
        a.wVci.set(a.tParam.wFirstVci.get());
        a.wVpi.set(static_cast<uint16_t>(a.wVpi.get() + 1));
        a.dwPhase.set(PHASE_PATHS);
        send_msg_start_vpi_vci_scan(ctx);
      } else {
        go_to_remaining_paths(ctx);
      }
      return;
    default:
      if (!a.boLastVci) {
        send_msg_start_vpi_vci_scan(ctx);
      } else if (a.boLastVpi) {
        scan_ends(ctx, a.boVcAnswer != 0);
      } else if (!next_unanswered_vpi(ctx, a.wVpi.get() + 1u)) {
        scan_ends(ctx, a.boPathTable != 0);
      } else {
        a.wVci.set(a.tParam.wFirstVci.get());
        a.boLastVci = 0;
        send_msg_start_vpi_vci_scan(ctx);
      }
      return;
  }
}

// Event 21: at most one record without an answer and one with an answer per request.
void cell_indication(TEST_CTX_TYPE &ctx, bool running, const char *handler) {
  if (msg_body_length(ctx.ptMsg) < CELL_IND_BODY) {
    atm_oam_log(handler, "cell indication of %u body bytes, dropped", msg_body_length(ctx.ptMsg));
    return;
  }
  VPI_VCI_SCAN_TEST_TYPE &a = area(ctx);
  const uint8_t *d = data(ctx);
  const uint16_t vci = static_cast<uint16_t>(get_be32(d + 12)), vpi = static_cast<uint16_t>(get_be32(d + 16));
  const bool path = vci == 3 || vci == 4;
  uint8_t out[4];
  put_le16(out, vpi);
  put_le16(out + 2, vci);
  if (get_be32(d) == KIND_NO_ANSWER) {
    if (running) inst(ctx).tEndRecord.bError = ERR_GUARD;
    if (!a.boNoAnswerReported) {
      a.boNoAnswerReported = 1;
      send_msg_mc_test_with_union(ctx, path ? RECORD_PATH_NO_ANSWER : RECORD_CONN_NO_ANSWER, out, path ? 2 : 4);
    }
    return;
  }
  (path ? a.boVpAnswer : a.boVcAnswer) = 1;
  if (!a.boAnswerReported) {
    a.boAnswerReported = 1;
    send_msg_mc_test_with_union(ctx, path ? RECORD_PATH_ANSWER : RECORD_CONN_ANSWER, out, path ? 2 : 4);
  }
}

// The terminated report and the guard, the same in states 1 to 3.
bool common_event(TEST_CTX_TYPE &ctx, const char *handler) {
  if (atm_oam_ce_event(ctx) == TEST_CE_EV_TERMINATED) {
    release_path_table(ctx);
    atm_oam_program_ended(ctx, tRow, handler);
    return true;
  }
  return atm_oam_guard(ctx, tRow);
}

// ---- the states ----

void vpi_vci_scan_state_idle(TEST_CTX_TYPE &ctx) {
  if (!atm_oam_activated(ctx, __func__, "VPI/VCI scan")) return;
  VPI_VCI_SCAN_TEST_TYPE &a = area(ctx);
  memset(&a, 0, sizeof a);
  const IP_PROFILE_TYPE *ip = test_ip_profile(ctx);
  if (ip != nullptr) {
    memcpy(&a.tParam, ip->abBlock9, sizeof a.tParam);
  } else {
    atm_oam_log(__func__, "no IP profile selected, the scan settings are zero");
  }
  a.tRun.bLineProcessId = atm_oam_line_process_id(ctx);
  a.wVpi.set(a.tParam.bFirstVpi);
  a.wVci.set(a.tParam.wFirstVci.get());
  a.dwPhase.set(PHASE_PATHS);
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  r.bResult = 0;
  r.bError = ERR_PRESET;
  // A range whose first value lies above its last would run until the counters wrap: refused.
  if (a.tParam.bFirstVpi > a.tParam.bLastVpi || a.tParam.wFirstVci.get() > a.tParam.wLastVci.get()) {
    atm_oam_log(__func__, "scan range VPI %u..%u VCI %u..%u runs backwards, the scan is refused", a.tParam.bFirstVpi,
                a.tParam.bLastVpi, a.tParam.wFirstVci.get(), a.tParam.wLastVci.get());
    send_msg_mc_test_end(ctx);
    return;
  }
  atm_oam_begin(ctx, tRow);
}

void vpi_vci_scan_state_starting(TEST_CTX_TYPE &ctx) {
  if (atm_oam_starting_event(ctx, tRow, __func__)) return;
  switch (atm_oam_ce_event(ctx)) {
    case EVENT_CE_TEST_ATM_OAM_END_IND: {
      uint32_t cause = 0;
      const uint8_t *last = nullptr;
      if (!atm_oam_end_indication(ctx, __func__, &cause, &last)) return;
      stop_test_ctrl_timer(ctx);
      const uint8_t vc = area(ctx).boVcAnswer;
      send_msg_mc_test_with_union(ctx, RECORD_SCAN_END, &vc, 1);
      evaluate_vpi_vci_scan_error(ctx);
      atm_oam_terminate(ctx);
      return;
    }
    default:
      break;
  }
  if (common_event(ctx, __func__)) return;
  atm_oam_stop_or_log(ctx, tRow, __func__);
}

void vpi_vci_scan_state_running(TEST_CTX_TYPE &ctx) {
  switch (atm_oam_ce_event(ctx)) {
    case EVENT_CE_TEST_ATM_OAM_CELL_IND:
      cell_indication(ctx, true, __func__);
      return;
    case EVENT_CE_TEST_ATM_OAM_END_IND:
      handle_vpi_vci_scan_end_rcvd(ctx);
      return;
    default:
      break;
  }
  if (common_event(ctx, __func__)) return;
  atm_oam_running_stop_or_log(ctx, tRow, __func__);
}

void vpi_vci_scan_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  switch (atm_oam_ce_event(ctx)) {
    case EVENT_CE_TEST_ATM_OAM_CELL_IND:
      cell_indication(ctx, false, __func__);
      return;
    case EVENT_CE_TEST_ATM_OAM_END_IND: {
      uint32_t cause = 0;
      const uint8_t *last = nullptr;
      if (!atm_oam_end_indication(ctx, __func__, &cause, &last)) return;
      release_path_table(ctx);
      evaluate_vpi_vci_scan_error(ctx);
      atm_oam_terminate(ctx);
      return;
    }
    default:
      break;
  }
  if (common_event(ctx, __func__)) return;
  atm_oam_stop_or_log(ctx, tRow, __func__);
}

void vpi_vci_scan_state_kill(TEST_CTX_TYPE &ctx) {
  release_path_table(ctx);
  atm_oam_kill_state(ctx, tRow, __func__);
}

const ADT_SM_STATE_DEF_TYPE a1tScanStates[ATM_OAM_NOF_STATES] = {
    {ATM_OAM_STATE_IDLE, "VPI_VCI_SCAN_STATE_IDLE", nullptr, LINE_STATE_THUNK<vpi_vci_scan_state_idle>::run},
    {ATM_OAM_STATE_STARTING, "VPI_VCI_SCAN_STATE_STARTING", nullptr,
     LINE_STATE_THUNK<vpi_vci_scan_state_starting>::run},
    {ATM_OAM_STATE_RUNNING, "VPI_VCI_SCAN_STATE_RUNNING", nullptr, LINE_STATE_THUNK<vpi_vci_scan_state_running>::run},
    {ATM_OAM_STATE_END_AWAITING, "VPI_VCI_SCAN_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<vpi_vci_scan_state_end_awaiting>::run},
    {ATM_OAM_STATE_KILL, "VPI_VCI_SCAN_STATE_KILL", nullptr, LINE_STATE_THUNK<vpi_vci_scan_state_kill>::run},
};

}  // namespace

void reg_vpi_vci_scan_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tScanStates, ATM_OAM_NOF_STATES, inst(ctx).bTestId);
}

void send_msg_start_vpi_vci_scan(TEST_CTX_TYPE &ctx) {
  VPI_VCI_SCAN_TEST_TYPE &a = area(ctx);
  a.boNoAnswerReported = 0;
  a.boAnswerReported = 0;
  ATM_OAM_REQ_TYPE r = atm_oam_request(ctx, a.tParam.wCount.get(), 2);
  const bool paths = a.dwPhase.get() == PHASE_PATHS;
  const uint32_t vci[2] = {paths ? 4u : a.wVci.get(), paths ? 3u : a.wVci.get()};
  const uint8_t code[2] = {paths ? CODE_PATH : CODE_END_TO_END, paths ? CODE_PATH : CODE_SEGMENT};
  for (int i = 0; i < 2; ++i) {
    r.a1tEntry[i].dwVci.set(vci[i]);
    r.a1tEntry[i].dwVpi.set(a.wVpi.get());
    r.a1tEntry[i].bCellCode = code[i];
    r.a1tEntry[i].dwLoopbackParam = a.tParam.dwLoopbackParam;
  }
  atm_oam_send_start_req(ctx, tRow, r);
  const bool last_vpi = a.wVpi.get() == a.tParam.bLastVpi;
  if (paths) {
    if (last_vpi) a.boLastVpi = 1;
    return;
  }
  if (a.wVci.get() == a.tParam.wLastVci.get()) {
    a.boLastVci = 1;
  } else {
    a.wVci.set(static_cast<uint16_t>(a.wVci.get() + 1));
  }
  if (a.dwPhase.get() == PHASE_REMAINING && last_vpi) a.boLastVpi = 1;
}

void evaluate_vpi_vci_scan_error(TEST_CTX_TYPE &ctx) {
  const uint16_t body = msg_body_length(ctx.ptMsg);
  atm_oam_evaluate_end_cause(ctx, body >= 6 ? get_be32(data(ctx)) : 0xFFFFFFFF, __func__,
                             "unknown atm_oam_ping end cause");
}
