// The optical power meter test (type 70) and the OFF optical SFP test (type 31). Both keep the queue
// of their control program in the first four bytes of the type area (big-endian) and have no timer:
// a program that never confirms the stop keeps the test stopping until the user ends it otherwise.
#include "test/core/source/test_optical.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "test/core/source/test_device_module.h"

using namespace test_dev;

namespace {

// ---- what both tests share ----

struct OPTICAL_AREA_TYPE {
  // Holds the control program's queue, which the idle handler stores after test_module_queue
  // succeeds; queue() reads it back.
  be32 dwQueue;
};

// Both test types lay this struct over the start of the instance's type area, so the queue stored
// at activation is the one later sends and end_test use.
OPTICAL_AREA_TYPE &area(TEST_CTX_TYPE &ctx) { return *reinterpret_cast<OPTICAL_AREA_TYPE *>(inst(ctx).abTypeArea); }
// Keeps the low eight bits of the stored value, the queue number that the send and close calls
// take.
uint8_t queue(TEST_CTX_TYPE &ctx) { return static_cast<uint8_t>(area(ctx).dwQueue.get()); }

// Precondition: the idle handler has already stored the queue, because every command goes to the
// queue read from the type area.
void send_command(TEST_CTX_TYPE &ctx, uint16_t event, const void *data, uint16_t length) {
  send_msg_ce_test_with_union(ctx, queue(ctx), event, data, length);
}

// The end: the end report, the program's queue closed, back to IDLE.
void end_test(TEST_CTX_TYPE &ctx) {
  // The end report goes out before the queue is closed. State 0 is IDLE in both machines, so the
  // next activation starts over.
  send_msg_mc_test_end(ctx);
  close_snd_msg_queue(queue(ctx));
  go(ctx, 0);
}

// A stop request, or an error report that leaves the program time to stop.
bool stop_request(TEST_CTX_TYPE &ctx) {
  // When failure_at_once holds, a failure is not a stop request. The running handlers test
  // failure_at_once first and end at once in that case.
  return cc(ctx, TEST_EV_STOP) || (cc(ctx, TEST_EV_FAILED) && !failure_at_once(ctx));
}

// ================================================================ the optical power meter (70)

enum OPM_TEST_STATE_TYPE : uint32_t {
  OPM_TEST_STATE_IDLE = 0,
  OPM_TEST_STATE_STARTING = 1,
  OPM_TEST_STATE_RUNNING = 2,
  OPM_TEST_STATE_STOPPING = 3,
};
// Length of a1tOpmStates, whose rows list the states in the order of their ids.
constexpr uint32_t OPM_TEST_NOF_STATES = 4;

// Commands to opm_ctrl and its reports.
constexpr uint16_t EV_OPM_START = 131, EV_OPM_START_ANSWER = 132, EV_OPM_STOP = 133, EV_OPM_STOPPED = 134,
                   EV_OPM_VALUE = 135, EV_OPM_BLOCK = 217, EV_OPM_FINISHED = 218;
constexpr uint16_t OPM_START_ANSWER_DATA = 4;  // the u32 status read of the 518 bytes
// Status in the start answer that means the start failed; any other value lets the test run.
constexpr uint32_t OPM_START_FAILED = 3;
constexpr uint16_t OPM_VALUE_DATA = 3;
// EV_OPM_BLOCK carries 19 big-endian 16-bit values, so it needs 38 data bytes.
constexpr unsigned OPM_BLOCK_VALUES = 19;
constexpr uint16_t OPM_START_PERIOD = 1000;
// The menu's new setting.
constexpr uint8_t REQ_OPM_SETTING = 26;
// Body bytes a setting request needs for the byte at TEST_REQ_BLOCK_AT to lie inside it: that
// offset plus one, less the message header, which body() does not count.
constexpr uint16_t REQ_OPM_SETTING_BODY = TEST_REQ_BLOCK_AT + 1 - LX_MSG_HEADER_SIZE;
// Records to the menu.
constexpr uint8_t RECORD_OPM_VALUE = 107, RECORD_OPM_BLOCK = 136, RECORD_OPM_FINISHED = 137;
// Value record 107 carries when the start answer reports failure.
constexpr uint16_t OPM_FAILED_VALUE = 0x8000;
// End record.
constexpr uint8_t OPM_CODE = 96, OPM_CODE_START_FAILED = 102;

// The printf attribute lets the compiler check the arguments against the format.
void opm_log(unsigned line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
void opm_log(unsigned line, const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  // A text longer than ERROR_REPORT_BUFSIZE is cut off, not overflowed.
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT,
               LOG_RED "TEST OPM %4u %s:" LOG_COL(50) "%s" LOG_RESET, line, function, text);
}
// Passes the caller's line and function, so the log shows where the message was dropped.
#define OPM_LOG(...) opm_log(__LINE__, __func__, __VA_ARGS__)

// Uses the caller's ctx, so it only compiles inside a handler with a variable of that name.
#define OPM_LOG_UNHANDLED()                                                    \
  do {                                                                         \
    switch (type(ctx)) {                                                       \
      case MSG_CC_COMMON:                                                      \
        OPM_LOG("unhandled MSG_CC_COMMON event: %d", event(ctx));              \
        break;                                                                 \
      case MSG_CE_TEST_COMMON:                                                 \
        OPM_LOG("unhandled MSG_CE_TEST_COMMON event: %d", ce_event(ctx));      \
        break;                                                                 \
      case MSG_CE_TEST_REQ_COMMON:                                             \
        OPM_LOG("unhandled MSG_CE_TEST_REQ_COMMON event: %d", req_event(ctx)); \
        break;                                                                 \
      default:                                                                 \
        OPM_LOG("unknown msg type <%d>", type(ctx));                           \
    }                                                                          \
  } while (0)

// Event 131: u32 setting, u16 1000 and a byte the program does not read (0).
void opm_send_start(TEST_CTX_TYPE &ctx, uint32_t setting) {
  // Layout: be32 setting at 0..3, be16 period at 4..5, byte 6 left zero. For example, setting 2
  // gives 00 00 00 02 03 E8 00.
  uint8_t data[7] = {};
  put_be32(data, setting);
  put_be16(data + 4, OPM_START_PERIOD);
  send_command(ctx, EV_OPM_START, data, sizeof data);
}

void opm_send_stop(TEST_CTX_TYPE &ctx) {
  const uint8_t zero = 0;
  send_command(ctx, EV_OPM_STOP, &zero, 1);
}

// Record 107: the byte, then the u16 in the menu's order.
void opm_send_value(TEST_CTX_TYPE &ctx, uint8_t first, uint16_t value) {
  // The byte goes first, then the value little-endian: first 1 and value 0x0064 give 01 64 00.
  uint8_t data[OPM_VALUE_DATA] = {first};
  put_le16(data + 1, value);
  send_msg_mc_test_with_union(ctx, RECORD_OPM_VALUE, data, sizeof data);
}

void opm_test_state_idle(TEST_CTX_TYPE &ctx) {
  // Only the activation starts the test; every other message is logged and dropped.
  if (!cc(ctx, TEST_EV_ACTIVATED)) {
    if (type(ctx) == MSG_CC_COMMON) OPM_LOG("rcvd unknown event <%d>", event(ctx));
    else OPM_LOG("unknown msg type <%d>", type(ctx));
    return;
  }
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  // With IPC_NONE no queue exists: the end report names the start failure, and the machine stays
  // in IDLE.
  const uint8_t q = test_module_queue(ctx, tTestModuleOpm);
  if (q == IPC_NONE) {
    r.bResult = 0;
    r.bError = OPM_CODE_START_FAILED;
    send_msg_mc_test_end(ctx);
    return;
  }
  // Stored before opm_send_start, because send_command reads the queue from the area.
  area(ctx).dwQueue = q;
  r.bResult = 1;
  r.bError = OPM_CODE;
  r.boNormalExited = 1;
  opm_send_start(ctx, test_conf(ctx).tOpm[0]);
  go(ctx, OPM_TEST_STATE_STARTING);
}

void opm_test_state_starting(TEST_CTX_TYPE &ctx) {
  if (ce_event(ctx) == EV_OPM_START_ANSWER) {
    if (!has_data(ctx, OPM_START_ANSWER_DATA)) {
      OPM_LOG("start answer with %u body bytes too short, dropped", body(ctx));
      return;
    }
    const uint8_t *status = bytes(ctx) + TEST_CE_DATA_AT;
    // Any status other than 3 counts as a started measurement.
    if (get_be32(status) != OPM_START_FAILED) {
      go(ctx, OPM_TEST_STATE_RUNNING);
      return;
    }
    TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
    r.bResult = 0;
    r.boNormalExited = 0;
    r.bError = OPM_CODE_START_FAILED;
    // On a failed start the menu gets 0x8000, the stop command echoes the four status bytes, and
    // the test waits in STOPPING for EV_OPM_STOPPED.
    opm_send_value(ctx, 0, OPM_FAILED_VALUE);
    send_command(ctx, EV_OPM_STOP, status, OPM_START_ANSWER_DATA);
    go(ctx, OPM_TEST_STATE_STOPPING);
    return;
  }
  // A stop before the start answer still goes through the program's stop and its confirmation.
  if (cc(ctx, TEST_EV_STOP)) {
    opm_send_stop(ctx);
    go(ctx, OPM_TEST_STATE_STOPPING);
    return;
  }
  // Info messages are expected here and are dropped without a log.
  if (type(ctx) == MSG_CC_COMMON_INFO) return;
  OPM_LOG_UNHANDLED();
}

void opm_test_state_running(TEST_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CE_TEST_COMMON:
      switch (ce_event(ctx)) {
        case EV_OPM_VALUE:
          // Short data breaks out of the switch to the log after it.
          if (!has_data(ctx, OPM_VALUE_DATA)) break;
          // Converts the be16 to the menu's little-endian order: data 01 00 64 becomes record 01
          // 64 00.
          opm_send_value(ctx, bytes(ctx)[TEST_CE_DATA_AT], get_be16(bytes(ctx) + TEST_CE_DATA_AT + 1));
          return;
        case EV_OPM_BLOCK: {
          if (!has_data(ctx, OPM_BLOCK_VALUES * 2)) break;
          uint8_t values[OPM_BLOCK_VALUES * 2];
          for (unsigned i = 0; i < OPM_BLOCK_VALUES; ++i) {
            // Each value is reordered, e.g. bytes 01 F4 (500) become F4 01.
            put_le16(values + 2 * i, get_be16(bytes(ctx) + TEST_CE_DATA_AT + 2 * i));
          }
          send_msg_mc_test_with_union(ctx, RECORD_OPM_BLOCK, values, sizeof values);
          return;
        }
        case EV_OPM_FINISHED: {
          const uint8_t zero = 0;
          send_msg_mc_test_with_union(ctx, RECORD_OPM_FINISHED, &zero, 1);
          return;
        }
        // A repeated start answer, as after a new setting, needs nothing more.
        case EV_OPM_START_ANSWER:
          return;
        default:
          OPM_LOG_UNHANDLED();
          return;
      }
      OPM_LOG("MSG_CE_TEST_COMMON event %d with %u body bytes too short, dropped", ce_event(ctx), body(ctx));
      return;
    // A new setting restarts the measurement with it; the state does not change.
    case MSG_CE_TEST_REQ_COMMON:
      if (req_event(ctx) != REQ_OPM_SETTING) {
        OPM_LOG_UNHANDLED();
      } else if (body(ctx) < REQ_OPM_SETTING_BODY) {
        OPM_LOG("setting request with %u body bytes too short, dropped", body(ctx));
      } else {
        // The single setting byte widens to the u32 of event 131: 5 is sent as 00 00 00 05.
        opm_send_start(ctx, bytes(ctx)[TEST_REQ_BLOCK_AT]);
      }
      return;
    case MSG_CC_COMMON:
      // failure_at_once ends the test without asking the program to stop.
      if (failure_at_once(ctx)) {
        end_test(ctx);
      } else if (stop_request(ctx)) {
        opm_send_stop(ctx);
        go(ctx, OPM_TEST_STATE_STOPPING);
      } else {
        OPM_LOG_UNHANDLED();
      }
      return;
    // Other message types are dropped without a log.
    default:
      return;
  }
}

void opm_test_state_stopping(TEST_CTX_TYPE &ctx) {
  // Only the program's stop report ends the test; measurements still arriving are dropped.
  if (ce_event(ctx) == EV_OPM_STOPPED) {
    end_test(ctx);
    return;
  }
  if (ce_event(ctx) == EV_OPM_VALUE) return;
  if (cc(ctx, TEST_EV_STOP)) {
    OPM_LOG("stop request while stopping: waiting for opm_ctrl's report");
    return;
  }
  OPM_LOG_UNHANDLED();
}

const ADT_SM_STATE_DEF_TYPE a1tOpmStates[OPM_TEST_NOF_STATES] = {
    {OPM_TEST_STATE_IDLE, "OPM_TEST_STATE_IDLE", nullptr, LINE_STATE_THUNK<opm_test_state_idle>::run},
    {OPM_TEST_STATE_STARTING, "OPM_TEST_STATE_STARTING", nullptr, LINE_STATE_THUNK<opm_test_state_starting>::run},
    {OPM_TEST_STATE_RUNNING, "OPM_TEST_STATE_RUNNING", nullptr, LINE_STATE_THUNK<opm_test_state_running>::run},
    {OPM_TEST_STATE_STOPPING, "OPM_TEST_STATE_STOPPING", nullptr, LINE_STATE_THUNK<opm_test_state_stopping>::run},
};

// ================================================================ the OFF optical SFP (31)

enum OFF_TEST_STATE_TYPE : uint32_t {
  OFF_TEST_STATE_IDLE = 0,
  OFF_TEST_STATE_STARTING = 1,
  OFF_TEST_STATE_RUNNING = 2,
  OFF_TEST_STATE_STOPPING = 3,
};
constexpr uint32_t OFF_TEST_NOF_STATES = 4;

constexpr uint16_t EV_OFF_STARTED = 3, EV_OFF_STOPPED = 120, EV_OFF_START = 140, EV_OFF_STOP = 141,
                   EV_OFF_RESULTS = 142;
// Each entry is a u8 followed by a be16.
constexpr uint16_t OFF_ENTRY_SIZE = 3;
constexpr uint8_t RECORD_OFF_RESULT = 111;
constexpr uint8_t OFF_CODE = 101;

// Start and stop both carry a single zero byte.
void off_send(TEST_CTX_TYPE &ctx, uint16_t event) {
  const uint8_t zero = 0;
  send_command(ctx, event, &zero, 1);
}

// The rates of the service are not the test's: event 0 passes; another event is logged.
bool off_info(TEST_CTX_TYPE &ctx, const char *separator) {
  // Messages that are not info return false so the handler goes on; info messages are consumed
  // here.
  if (type(ctx) != MSG_CC_COMMON_INFO) return false;
  if (event(ctx) != TEST_INFO_EV_RATES)
    TEST_LOG("Unknown EVENT for MSG_CC_COMMON_INFO%s event: %d", separator, event(ctx));
  return true;
}

void off_log_unhandled(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON) TEST_LOG("unhandled MSG_CC_COMMON event: %d", event(ctx));
  else TEST_LOG("unknown msg type <%d>", type(ctx));
}

// Event 142: one record 111 per entry {u8, u16, count}; no entry gives one record of zeros.
void off_results(TEST_CTX_TYPE &ctx) {
  if (!has_data(ctx, 1)) {
    TEST_LOG("results without a count, dropped");
    return;
  }
  const uint8_t n = bytes(ctx)[TEST_CE_DATA_AT];
  // With n at most 255, the size is at most 766 and fits the u16. Example: n = 2 needs 7 data
  // bytes.
  if (!has_data(ctx, static_cast<uint16_t>(1 + n * OFF_ENTRY_SIZE))) {
    TEST_LOG("results of %d entries in %u body bytes, dropped", n, body(ctx));
    return;
  }
  // Record layout: the u8, the le16 and n. With no entries, all four bytes stay zero.
  uint8_t record[4] = {};
  if (n == 0) {
    send_msg_mc_test_with_union(ctx, RECORD_OFF_RESULT, record, sizeof record);
    return;
  }
  for (uint8_t i = 0; i < n; ++i) {
    // Entry i starts at data offset 1 + 3i, just after the count byte.
    const uint8_t *entry = bytes(ctx) + TEST_CE_DATA_AT + 1 + i * OFF_ENTRY_SIZE;
    record[0] = entry[0];
    put_le16(record + 1, get_be16(entry + 1));
    record[3] = n;
    send_msg_mc_test_with_union(ctx, RECORD_OFF_RESULT, record, sizeof record);
  }
}

void off_test_state_idle(TEST_CTX_TYPE &ctx) {
  if (off_info(ctx, "")) return;
  if (!cc(ctx, TEST_EV_ACTIVATED)) {
    if (type(ctx) == MSG_CC_COMMON) TEST_LOG("rcvd unknown event <%d>", event(ctx));
    else TEST_LOG("unknown msg type <%d>", type(ctx));
    return;
  }
  TEST_END_RECORD_TYPE &r = inst(ctx).tEndRecord;
  // Set before the queue check, so a failed start also reports code 101.
  r.bError = OFF_CODE;
  const uint8_t q = test_module_queue(ctx, tTestModuleOff);
  // Failed start: result 0, the end report goes out, and the machine stays in IDLE.
  if (q == IPC_NONE) {
    r.bResult = 0;
    send_msg_mc_test_end(ctx);
    return;
  }
  area(ctx).dwQueue = q;
  r.bResult = 1;
  off_send(ctx, EV_OFF_START);
  go(ctx, OFF_TEST_STATE_STARTING);
}

void off_test_state_starting(TEST_CTX_TYPE &ctx) {
  if (off_info(ctx, ",")) return;
  if (ce_event(ctx) == EV_OFF_STARTED) {
    go(ctx, OFF_TEST_STATE_RUNNING);
  } else if (cc(ctx, TEST_EV_STOP)) {
    off_send(ctx, EV_OFF_STOP);
    go(ctx, OFF_TEST_STATE_STOPPING);
  } else if (type(ctx) == MSG_CE_TEST_COMMON) {
    TEST_LOG("rcvd unknown event <%d>", ce_event(ctx));
  } else {
    off_log_unhandled(ctx);
  }
}

void off_test_state_running(TEST_CTX_TYPE &ctx) {
  if (off_info(ctx, ",")) return;
  // Every CE message is consumed here; only the results are passed on, the rest are silently
  // dropped.
  if (type(ctx) == MSG_CE_TEST_COMMON) {
    if (ce_event(ctx) == EV_OFF_RESULTS) off_results(ctx);
    return;
  }
  // failure_at_once ends the test at once; otherwise a stop or failure asks off_ctrl to stop.
  if (failure_at_once(ctx)) {
    end_test(ctx);
  } else if (stop_request(ctx)) {
    off_send(ctx, EV_OFF_STOP);
    go(ctx, OFF_TEST_STATE_STOPPING);
  } else {
    off_log_unhandled(ctx);
  }
}

void off_test_state_stopping(TEST_CTX_TYPE &ctx) {
  switch (ce_event(ctx)) {
    case EV_OFF_STOPPED:
      end_test(ctx);
      return;
    case EV_OFF_RESULTS:
    case EV_OFF_STARTED:
      return;
    // Only event value 0xFFFF reaches the stop and fallback checks below; every other value
    // returns inside the switch.
    case 0xFFFF:
      break;
    default:
      TEST_LOG("rcvd unknown event <%d>", ce_event(ctx));
      return;
  }
  if (cc(ctx, TEST_EV_STOP)) {
    TEST_LOG("stop request while stopping: waiting for off_ctrl's report");
    return;
  }
  off_log_unhandled(ctx);
}

const ADT_SM_STATE_DEF_TYPE a1tOffStates[OFF_TEST_NOF_STATES] = {
    {OFF_TEST_STATE_IDLE, "OFF_TEST_STATE_IDLE", nullptr, LINE_STATE_THUNK<off_test_state_idle>::run},
    {OFF_TEST_STATE_STARTING, "OFF_TEST_STATE_STARTING", nullptr, LINE_STATE_THUNK<off_test_state_starting>::run},
    {OFF_TEST_STATE_RUNNING, "OFF_TEST_STATE_RUNNING", nullptr, LINE_STATE_THUNK<off_test_state_running>::run},
    {OFF_TEST_STATE_STOPPING, "OFF_TEST_STATE_STOPPING", nullptr, LINE_STATE_THUNK<off_test_state_stopping>::run},
};

}  // namespace

// Creates this instance's machine on ptTypeSm under its test id, starting from the OPM state
// table.
void reg_opm_test_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tOpmStates, OPM_TEST_NOF_STATES, inst(ctx).bTestId);
}

// Same as the OPM registration, but with the OFF state table.
void reg_off_test_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tOffStates, OFF_TEST_NOF_STATES, inst(ctx).bTestId);
}
