// The xDSL echo test (type 25) and the optical power meter device test (type 81).
#include "test/core/source/test_xdsl_echo.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "base/error_report.h"
#include "test/core/source/test_device_module.h"

using namespace test_dev;

namespace {

// ================================================================ the xDSL echo test (25)

enum XDSL_ECHO_STATE_TYPE : uint32_t {
  XDSL_ECHO_STATE_IDLE = 0,
  XDSL_ECHO_STATE_RUNNING = 1,
  XDSL_ECHO_STATE_END_AWAITING = 2,
};
constexpr uint32_t XDSL_ECHO_NOF_STATES = 3;

// MSG_CE_DEVICE_TEST_COMMON: body byte 0 the report kind, 1 and 2 the end result of kind 3; to
// xdsl_ctrl body byte 1 = 0 start, 1 stop.
constexpr uint8_t KIND_END = 3;
constexpr uint8_t COMMAND_START = 0, COMMAND_STOP = 1;
constexpr uint16_t END_REPORT_BODY = 3;
constexpr uint16_t XDSL_TIMER = 1;
constexpr uint32_t XDSL_TIMEOUT_S = 120;
constexpr uint8_t XDSL_CODE_TIMEOUT = 4;
constexpr uint8_t XDSL_RESULT_FAILED = 2;  // end result byte 2 of a test without the program's end

// The end result in the type area.
constexpr std::size_t RESULT_AT = 4;

// xdsl_ctrl's queue: one for the whole process, only ever one of xdsl_ctrl's rows.
uint8_t g_xdsl_queue = IPC_XDSL_CTRL;

void xdsl_log(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
void xdsl_log(const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, LOG_RED "TEST %s" LOG_COL(50) "%s" LOG_RESET,
               function, text);
}
#define XDSL_LOG(...) xdsl_log(__func__, __VA_ARGS__)
#define XDSL_LOG_UNHANDLED()                                                   \
  do {                                                                         \
    switch (type(ctx)) {                                                       \
      case MSG_CC_COMMON:                                                      \
        XDSL_LOG("unhandled MSG_CC_COMMON event %d", event(ctx));              \
        break;                                                                 \
      case MSG_CE_TEST_COMMON:                                                 \
        XDSL_LOG("unhandled MSG_CE_TEST_COMMON event %d", ce_event(ctx));      \
        break;                                                                 \
      case MSG_CE_TEST_REQ_COMMON:                                             \
        XDSL_LOG("unhandled MSG_CE_TEST_REQ_COMMON event %d", req_event(ctx)); \
        break;                                                                 \
      case MSG_CE_DEVICE_TEST_COMMON:                                          \
        XDSL_LOG("unhandled MSG_CE_DEVICE_TEST_COMMON event %d", event(ctx));  \
        break;                                                                 \
      default:                                                                 \
        XDSL_LOG("unhandled message: %d", type(ctx));                          \
    }                                                                          \
  } while (0)

// The header of the test's records: a device test on the hardware basis, else the test's own.
void device_test_header(TEST_CTX_TYPE &ctx, LX_MSG_TYPE *m) {
  if (test_hw_basis_mode()) {
    m->tCtrl.bMsgTypeId = DEVICE_TEST_ID;
    m->tCtrl.bInstId = inst(ctx).bDeviceTestInst;
  } else {
    m->tCtrl.bMsgTypeId = TEST_ID;
    m->tCtrl.bInstId = inst(ctx).bTestId;
  }
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->tCtrl.eReceiver = IPC_NONE;
}

void xdsl_send_command(TEST_CTX_TYPE &ctx, uint8_t command) {
  LX_MSG_TYPE *m = create_msg(MSG_CE_DEVICE_TEST_COMMON, XDSL_ECHO_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = inst(ctx).bTestId;
  m->tCtrl.bTestId = inst(ctx).bTestId;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->abBody[1] = command;
  if (__snd_msg(g_xdsl_queue, &m, 1) < 0) release_msg(&m);
}

// Record 0 with the end result, kept in the type area.
void send_end_record(TEST_CTX_TYPE &ctx, uint8_t result1, uint8_t result2) {
  inst(ctx).abTypeArea[RESULT_AT] = result1;
  inst(ctx).abTypeArea[RESULT_AT + 1] = result2;
  LX_MSG_TYPE *m = create_msg(MSG_MC_DEVICE_TEST, 3);
  if (m == nullptr) return;
  device_test_header(ctx, m);
  m->abBody[0] = TEST_RECORD_END;
  m->abBody[1] = result1;
  m->abBody[2] = result2;
  test_send_to_trace_ctrl(m);
}

// The end: record 0, the program's queue closed, IDLE.
void xdsl_end(TEST_CTX_TYPE &ctx, uint8_t result1, uint8_t result2) {
  stop_test_ctrl_timer(ctx);
  send_end_record(ctx, result1, result2);
  close_snd_msg_queue(g_xdsl_queue);
  go(ctx, XDSL_ECHO_STATE_IDLE);
}

void xdsl_timeout(TEST_CTX_TYPE &ctx) {
  inst(ctx).tEndRecord.bError = XDSL_CODE_TIMEOUT;
  xdsl_end(ctx, 0, XDSL_RESULT_FAILED);
}

bool own_expiry(TEST_CTX_TYPE &ctx) {
  return type(ctx) == MSG_EXPIRY && test_ctrl_timer_id(ctx) == XDSL_TIMER && started_test_ctrl_timer(ctx);
}

// An intermediate report goes to the menu as it came, re-typed: kind 2, 4, 5 -> record 2, 1, 3.
void xdsl_relay(TEST_CTX_TYPE &ctx, uint8_t record) {
  if (body(ctx) < XDSL_ECHO_BODY) {
    XDSL_LOG("report of kind %d with %u body bytes too short, dropped", event(ctx), body(ctx));
    return;
  }
  LX_MSG_TYPE *m = msg(ctx);
  m->wMsgTyp = MSG_MC_DEVICE_TEST;
  // The report's own bytes: what a longer one carries beyond them the menu link would refuse.
  m->wLength = static_cast<uint16_t>(LX_MSG_MIN_LENGTH + XDSL_ECHO_BODY);
  m->abBody[0] = record;
  device_test_header(ctx, m);
  // The buffer is passed on: the loop must not free it.
  ctx.ptMsg = nullptr;
  test_send_to_trace_ctrl(m);
}

int record_of_kind(uint8_t kind) {
  switch (kind) {
    case 2: return 2;
    case 4: return 1;
    case 5: return 3;
    default: return -1;
  }
}

bool xdsl_end_report(TEST_CTX_TYPE &ctx) {
  if (type(ctx) != MSG_CE_DEVICE_TEST_COMMON || event(ctx) != KIND_END) return false;
  if (body(ctx) < END_REPORT_BODY) {
    XDSL_LOG("end report with %u body bytes too short, dropped", body(ctx));
    return true;
  }
  xdsl_end(ctx, msg(ctx)->abBody[1], msg(ctx)->abBody[2]);
  return true;
}

void xdsl_echo_state_idle(TEST_CTX_TYPE &ctx) {
  if (!cc(ctx, TEST_EV_ACTIVATED)) {
    XDSL_LOG_UNHANDLED();
    return;
  }
  // A queue that is no row of xdsl_ctrl is not kept: another instance's test may still use the one
  // before.
  const uint8_t queue = test_module_queue(ctx, tTestModuleXdsl);
  if (queue == IPC_NONE) {
    inst(ctx).tEndRecord.bResult = 0;
    inst(ctx).tEndRecord.bError = XDSL_CODE_TIMEOUT;
    send_end_record(ctx, 0, XDSL_RESULT_FAILED);
    return;
  }
  g_xdsl_queue = queue;
  xdsl_send_command(ctx, COMMAND_START);
  start_test_ctrl_timer(ctx, XDSL_TIMER, XDSL_TIMEOUT_S);
  go(ctx, XDSL_ECHO_STATE_RUNNING);
}

void xdsl_echo_state_running(TEST_CTX_TYPE &ctx) {
  if (xdsl_end_report(ctx)) return;
  if (own_expiry(ctx)) {
    xdsl_timeout(ctx);
    return;
  }
  if (type(ctx) == MSG_CE_DEVICE_TEST_COMMON && record_of_kind(event(ctx)) >= 0) {
    xdsl_relay(ctx, static_cast<uint8_t>(record_of_kind(event(ctx))));
    return;
  }
  if (cc(ctx, TEST_EV_STOP) || cc(ctx, TEST_EV_FAILED)) {
    // The guard keeps running: a program that never ends the test ends it 120 s after its start.
    xdsl_send_command(ctx, COMMAND_STOP);
    go(ctx, XDSL_ECHO_STATE_END_AWAITING);
    return;
  }
  XDSL_LOG_UNHANDLED();
}

void xdsl_echo_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  if (xdsl_end_report(ctx)) return;
  if (own_expiry(ctx)) {
    xdsl_timeout(ctx);
    return;
  }
  XDSL_LOG_UNHANDLED();
}

const ADT_SM_STATE_DEF_TYPE a1tXdslEchoStates[XDSL_ECHO_NOF_STATES] = {
    {XDSL_ECHO_STATE_IDLE, "XDSL_ECHO_STATE_IDLE", nullptr, LINE_STATE_THUNK<xdsl_echo_state_idle>::run},
    {XDSL_ECHO_STATE_RUNNING, "XDSL_ECHO_STATE_RUNNING", nullptr, LINE_STATE_THUNK<xdsl_echo_state_running>::run},
    {XDSL_ECHO_STATE_END_AWAITING, "XDSL_ECHO_STATE_END_AWAITING", nullptr,
     LINE_STATE_THUNK<xdsl_echo_state_end_awaiting>::run},
};

// ================================================================ the optical power meter device test (81)

enum OPM_DEVICE_STATE_TYPE : uint32_t {
  OPM_DEVICE_STATE_IDLE = 0,
  OPM_DEVICE_STATE_STARTING = 1,
  OPM_DEVICE_STATE_RUNNING = 2,
  OPM_DEVICE_STATE_STOPPING = 3,
};
constexpr uint32_t OPM_DEVICE_NOF_STATES = 4;

constexpr uint16_t EV_OPM_DEVICE_START = 153, EV_OPM_DEVICE_REPEAT = 198;
constexpr uint16_t EV_OPM_DEVICE_RESULT = 196, EV_OPM_DEVICE_RESULT_B = 197, EV_OPM_DEVICE_RESULT_C = 154;
constexpr uint8_t RECORD_OPM_DEVICE_START = 12, RECORD_OPM_DEVICE_RESULT = 13, RECORD_OPM_DEVICE_RESULT_B = 14;
constexpr std::size_t OPM_DEVICE_DATA_AT = 17;               // the bytes a record carries: 17..39
constexpr uint16_t OPM_DEVICE_DATA = OPM_DEVICE_RECORD_BODY - 1;
constexpr uint16_t OPM_DEVICE_COMMAND_DATA = 7;            // bytes 17..23
constexpr std::size_t OPM_DEVICE_P_FLAG = 6;                // byte 23
constexpr uint8_t OPM_DEVICE_CODE_STOPPED = 1;
constexpr uint16_t OPM_DEVICE_STOP_EVENT = 2;                // MSG_CC_TEST_COMMON in STOPPING
constexpr char EDITION_P = 'P';

// opm_ctrl's queue, in the first four bytes of the type area (big-endian); set at the activation to
// one of opm_ctrl's rows.
uint8_t opm_device_queue(TEST_CTX_TYPE &ctx) { return static_cast<uint8_t>(get_be32(inst(ctx).abTypeArea)); }

void opm_device_log(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
void opm_device_log(const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG, SEV_PRINT, LOG_RED "TEST OPM DEVICE %s" LOG_COL(50) "%s" LOG_RESET,
               function, text);
}
#define OPM_DEVICE_LOG(...) opm_device_log(__func__, __VA_ARGS__)
#define OPM_DEVICE_LOG_UNHANDLED()                                                                                \
  do {                                                                                                            \
    if (type(ctx) == MSG_CE_TEST_COMMON) OPM_DEVICE_LOG("unhandled MSG_CE_TEST_COMMON event: %d", ce_event(ctx)); \
    else if (type(ctx) == MSG_CC_COMMON) OPM_DEVICE_LOG("unhandled MSG_CC_COMMON event: %d", event(ctx));         \
    else OPM_DEVICE_LOG("unhandled message: %d", type(ctx));                                                      \
  } while (0)

// A record: its id, then bytes 17..39 of the message in hand (what of them the message has).
void opm_device_record(TEST_CTX_TYPE &ctx, uint8_t record) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_DEVICE_TEST, OPM_DEVICE_RECORD_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = DEVICE_TEST_ID;
  m->tCtrl.bInstId = inst(ctx).bDeviceTestInst;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->abBody[0] = record;
  const uint16_t end = static_cast<uint16_t>(LX_MSG_HEADER_SIZE + body(ctx));
  if (end > OPM_DEVICE_DATA_AT) {
    const uint16_t n = std::min<uint16_t>(OPM_DEVICE_DATA, static_cast<uint16_t>(end - OPM_DEVICE_DATA_AT));
    memcpy(&m->abBody[1], bytes(ctx) + OPM_DEVICE_DATA_AT, n);
  }
  test_send_to_trace_ctrl(m);
}

void opm_device_command(TEST_CTX_TYPE &ctx, uint16_t event) {
  uint8_t data[OPM_DEVICE_COMMAND_DATA] = {};
  data[OPM_DEVICE_P_FLAG] = test_process_conf().tDeviceConfig.bEditionChar == EDITION_P ? 1 : 0;
  send_msg_ce_test_with_union(ctx, opm_device_queue(ctx), event, data, sizeof data);
}

void opm_device_end(TEST_CTX_TYPE &ctx) {
  inst(ctx).tEndRecord.bError = OPM_DEVICE_CODE_STOPPED;
  opm_device_record(ctx, TEST_RECORD_END);
}

void opm_device_state_starting(TEST_CTX_TYPE &ctx);

// The activation is the first message the instance hands to the machine; after the end, what comes
// late starts nothing.
void opm_device_state_idle(TEST_CTX_TYPE &ctx) {
  if (!cc(ctx, TEST_EV_ACTIVATED)) {
    OPM_DEVICE_LOG_UNHANDLED();
    return;
  }
  inst(ctx).tEndRecord.bError = 0;
  opm_device_record(ctx, RECORD_OPM_DEVICE_START);
  go(ctx, OPM_DEVICE_STATE_STARTING);
  opm_device_state_starting(ctx);
}

void opm_device_state_starting(TEST_CTX_TYPE &ctx) {
  const uint8_t queue = test_module_queue(ctx, tTestModuleOpm);
  if (queue == IPC_NONE) {
    inst(ctx).tEndRecord.bResult = 0;
    opm_device_end(ctx);
    go(ctx, OPM_DEVICE_STATE_IDLE);
    return;
  }
  put_be32(inst(ctx).abTypeArea, queue);
  opm_device_command(ctx, EV_OPM_DEVICE_START);
  go(ctx, OPM_DEVICE_STATE_RUNNING);
}

void opm_device_state_running(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case EV_OPM_DEVICE_RESULT:
    case EV_OPM_DEVICE_RESULT_B:
    case EV_OPM_DEVICE_RESULT_C:
      if (!has_data(ctx, OPM_DEVICE_DATA)) {
        OPM_DEVICE_LOG("report %d with %u body bytes too short, dropped", ce_event(ctx), body(ctx));
        return;
      }
      opm_device_record(ctx,
                        ce_event(ctx) == EV_OPM_DEVICE_RESULT ? RECORD_OPM_DEVICE_RESULT : RECORD_OPM_DEVICE_RESULT_B);
      return;
    case 0xFFFF:
      break;
    default:
      OPM_DEVICE_LOG_UNHANDLED();
      return;
  }
  if (cc(ctx, TEST_EV_RESTART)) {
    opm_device_command(ctx, EV_OPM_DEVICE_REPEAT);
  } else if (cc(ctx, TEST_EV_STOP) || cc(ctx, TEST_EV_FAILED)) {
    // opm_ctrl is not told, and its queue stays open for the next test.
    opm_device_end(ctx);
    go(ctx, OPM_DEVICE_STATE_IDLE);
  } else {
    OPM_DEVICE_LOG_UNHANDLED();
  }
}

// No transition leads here; a stop report of the test's own ends it.
void opm_device_state_stopping(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_TEST_COMMON && event(ctx) == OPM_DEVICE_STOP_EVENT) {
    opm_device_end(ctx);
    if (opm_device_queue(ctx) != 0) close_snd_msg_queue(opm_device_queue(ctx));
    go(ctx, OPM_DEVICE_STATE_IDLE);
    return;
  }
  OPM_DEVICE_LOG_UNHANDLED();
}

const ADT_SM_STATE_DEF_TYPE a1tOpmDeviceStates[OPM_DEVICE_NOF_STATES] = {
    {OPM_DEVICE_STATE_IDLE, "OPM_DEVICE_STATE_IDLE", nullptr, LINE_STATE_THUNK<opm_device_state_idle>::run},
    {OPM_DEVICE_STATE_STARTING, "OPM_DEVICE_STATE_STARTING", nullptr, LINE_STATE_THUNK<opm_device_state_starting>::run},
    {OPM_DEVICE_STATE_RUNNING, "OPM_DEVICE_STATE_RUNNING", nullptr, LINE_STATE_THUNK<opm_device_state_running>::run},
    {OPM_DEVICE_STATE_STOPPING, "OPM_DEVICE_STATE_STOPPING", nullptr, LINE_STATE_THUNK<opm_device_state_stopping>::run},
};

}  // namespace

void reg_xdsl_echo_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tXdslEchoStates, XDSL_ECHO_NOF_STATES, inst(ctx).bTestId);
}

void reg_opm_device_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tOpmDeviceStates, OPM_DEVICE_NOF_STATES, inst(ctx).bTestId);
}
