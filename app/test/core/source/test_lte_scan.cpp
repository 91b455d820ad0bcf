// The LTE provider and cell scan test (type 55): up to three passes in which usb_mobile_radio_ctrl
// lists the mobile networks it sees ("SCANNER") and, for each network that allows it, gives the
// serving cell's information ("CELL_INFO"); every provider of every pass gives the menu one record
// 78. "END" finishes the program's scan.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "test/core/source/test_device_module.h"
#include "test/core/source/test_device_usb.h"

using namespace test_dev;

namespace {

enum LTE_TEST_STATE_TYPE : uint32_t {
  LTE_TEST_STATE_IDLE = 0,
  LTE_TEST_STATE_GET_PROVIDERS = 1,
  LTE_TEST_STATE_GET_CELL_INFO = 2,
  LTE_TEST_STATE_STOPPING = 3,
};
constexpr uint32_t LTE_NOF_STATES = 4;

// The scan context at the start of the type area.
constexpr std::size_t CTX_QUEUE_AT = 4, CTX_PASS_AT = 9, CTX_TABLE_AT = 10, CTX_INDEX_AT = 490;
constexpr std::size_t CTX_SIZE = 492;
constexpr uint8_t LAST_PASS = 3;
// A provider entry.
constexpr std::size_t ENTRY_VALID = 0, ENTRY_KIND = 1, ENTRY_DATA = 2, ENTRY_A = 22, ENTRY_B = 23;
// The request's data after its event: mode, pass, provider data, bytes A and B.
constexpr std::size_t REQ_MODE = 0, REQ_PASS = 4, REQ_DATA = 5, REQ_A = 25, REQ_B = 26;
constexpr uint16_t REQ_DATA_SIZE = LTE_REQUEST_BODY - 2;
// The cell information of a result (message bytes).
constexpr std::size_t CELL_VALUES_AT = 22, CELL_DATA_AT = 28, CELL_A_AT = 48, CELL_B_AT = 53, CELL_U32_AT = 64;
// A record without cell information.
constexpr uint16_t NO_CELL_U16 = 32772;
constexpr uint32_t NO_CELL_U32 = static_cast<uint32_t>(-5);

const char *const MODE_NAME[] = {"END", "SCANNER", "CELL_INFO"};

void lte_log(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
void lte_log(const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT,
               LOG_RED "TEST LTE SCAN %s" LOG_COL(55) "%s" LOG_RESET, function, text);
}
#define LTE_LOG(...) lte_log(__func__, __VA_ARGS__)

uint8_t *scan_area(TEST_CTX_TYPE &ctx) { return inst(ctx).abTypeArea; }
uint8_t queue(TEST_CTX_TYPE &ctx) { return static_cast<uint8_t>(get_be32(scan_area(ctx) + CTX_QUEUE_AT)); }
uint8_t pass(TEST_CTX_TYPE &ctx) { return scan_area(ctx)[CTX_PASS_AT]; }
uint8_t *entry(TEST_CTX_TYPE &ctx, unsigned i) { return scan_area(ctx) + CTX_TABLE_AT + i * LTE_PROVIDER_SIZE; }

void send_request(TEST_CTX_TYPE &ctx, LTE_TEST_MODE_TYPE mode, const uint8_t *provider) {
  uint8_t data[REQ_DATA_SIZE] = {};
  put_be32(data + REQ_MODE, mode);
  if (mode != LTE_MODE_END) data[REQ_PASS] = pass(ctx);
  if (mode == LTE_MODE_CELL_INFO && provider != nullptr) {
    memcpy(data + REQ_DATA, provider + ENTRY_DATA, LTE_PROVIDER_DATA);
    data[REQ_A] = provider[ENTRY_A];
    data[REQ_B] = provider[ENTRY_B];
  }
  send_msg_ce_test_with_union(ctx, queue(ctx), LTE_EV_REQUEST, data, sizeof data);
}

// One cell record in processor order: provider data, bytes A and B, three u16 and one u32.
struct LTE_CELL_TYPE {
  uint8_t abData[LTE_PROVIDER_DATA];
  uint8_t bA, bB;
  uint16_t a1wValue[3];
  uint32_t dwValue;
};

void end_now(TEST_CTX_TYPE &ctx) {
  send_msg_mc_test_end(ctx);
  close_snd_msg_queue(queue(ctx));
  go(ctx, LTE_TEST_STATE_IDLE);
}

// The menu takes the values least significant byte first.
void test_lte_scan_send_cell_record(TEST_CTX_TYPE &ctx, const LTE_CELL_TYPE &cell) {
  uint8_t r[LTE_CELL_RECORD_DATA];
  memcpy(r, cell.abData, LTE_PROVIDER_DATA);
  r[20] = cell.bA;
  r[21] = cell.bB;
  for (unsigned i = 0; i < 3; ++i) put_le16(r + 22 + 2 * i, cell.a1wValue[i]);
  put_le32(r + 28, cell.dwValue);
  send_msg_mc_test_with_union(ctx, LTE_RECORD_CELL, r, sizeof r);
}

void test_lte_scan_stop(TEST_CTX_TYPE &ctx) {
  send_request(ctx, LTE_MODE_END, nullptr);
  go(ctx, LTE_TEST_STATE_STOPPING);
}

bool test_lte_scan_next_pass(TEST_CTX_TYPE &ctx) {
  ++scan_area(ctx)[CTX_PASS_AT];
  if (pass(ctx) > LAST_PASS) return false;
  send_request(ctx, LTE_MODE_SCANNER, nullptr);
  go(ctx, LTE_TEST_STATE_GET_PROVIDERS);
  return true;
}

bool test_lte_scan_next_provider(TEST_CTX_TYPE &ctx) {
  for (;;) {
    const uint8_t index = scan_area(ctx)[CTX_INDEX_AT];
    if (index >= LTE_NOF_PROVIDERS || entry(ctx, index)[ENTRY_VALID] == 0) return test_lte_scan_next_pass(ctx);
    const uint8_t *e = entry(ctx, index);
    if (e[ENTRY_KIND] == 1 || e[ENTRY_KIND] == 2) {
      go(ctx, LTE_TEST_STATE_GET_CELL_INFO);
      send_request(ctx, LTE_MODE_CELL_INFO, e);
      return true;
    }
    LTE_CELL_TYPE cell{};
    memcpy(cell.abData, e + ENTRY_DATA, LTE_PROVIDER_DATA);
    cell.bA = e[ENTRY_A];
    cell.bB = pass(ctx);
    cell.a1wValue[0] = cell.a1wValue[1] = cell.a1wValue[2] = NO_CELL_U16;
    cell.dwValue = NO_CELL_U32;
    test_lte_scan_send_cell_record(ctx, cell);
    scan_area(ctx)[CTX_INDEX_AT] = static_cast<uint8_t>(index + 1);
  }
}

// A result of the program in the mode the state expects, with every byte the mode reads; anything
// else is logged and dropped (false).
bool result_in_mode(TEST_CTX_TYPE &ctx, LTE_TEST_MODE_TYPE expected, const char *function) {
  if (type(ctx) != MSG_CE_TEST_COMMON) {
    lte_log(function, "unknown message type <%d>", type(ctx));
    return false;
  }
  if (ce_event(ctx) != LTE_EV_RESULT) {
    lte_log("test_lte_scan_check_event", "unknown event <%d>", ce_event(ctx));
    return false;
  }
  if (!has_data(ctx, 4)) {
    lte_log(function, "result of %u body bytes without its test mode, dropped", body(ctx));
    return false;
  }
  if (get_be32(bytes(ctx) + LTE_RESULT_MODE_AT) != expected) {
    lte_log("test_lte_scan_check_result_test_mode", "unexpected test mode <%s>", MODE_NAME[expected]);
    return false;
  }
  const std::size_t need = expected == LTE_MODE_SCANNER    ? LTE_RESULT_SCANNER_END
                           : expected == LTE_MODE_CELL_INFO ? LTE_RESULT_CELL_END
                                                            : LTE_RESULT_MODE_AT + 4;
  if (static_cast<std::size_t>(LX_MSG_HEADER_SIZE + body(ctx)) < need) {
    lte_log(function, "result of %u body bytes too short for <%s>, dropped", body(ctx), MODE_NAME[expected]);
    return false;
  }
  return true;
}

// Stop and error requests while the scan runs; true when the message was one.
bool stop_or_error(TEST_CTX_TYPE &ctx) {
  if (type(ctx) != MSG_CC_COMMON) return false;
  if (failure_at_once(ctx)) {
    end_now(ctx);
  } else if (cc(ctx, TEST_EV_STOP) || cc(ctx, TEST_EV_FAILED)) {
    test_lte_scan_stop(ctx);
  }
  return true;
}

void test_lte_scan_state_idle(TEST_CTX_TYPE &ctx) {
  if (!cc(ctx, TEST_EV_ACTIVATED)) {
    LTE_LOG("unknown message type <%d>", type(ctx));
    return;
  }
  inst(ctx).tEndRecord.bResult = 1;
  inst(ctx).dwEndCause = TEST_END_NONE;
  memset(scan_area(ctx), 0, CTX_SIZE);
  const uint8_t q = test_module_queue(ctx, tTestModuleMobileRadio);
  if (q == IPC_NONE) {
    inst(ctx).tEndRecord.bResult = 0;
    send_msg_mc_test_end(ctx);
    return;
  }
  put_be32(scan_area(ctx) + CTX_QUEUE_AT, q);
  scan_area(ctx)[CTX_PASS_AT] = 1;
  go(ctx, LTE_TEST_STATE_GET_PROVIDERS);
  send_request(ctx, LTE_MODE_SCANNER, nullptr);
}

void test_lte_scan_state_get_providers(TEST_CTX_TYPE &ctx) {
  if (stop_or_error(ctx)) return;
  if (!result_in_mode(ctx, LTE_MODE_SCANNER, __func__)) return;
  memcpy(scan_area(ctx) + CTX_TABLE_AT, bytes(ctx) + LTE_RESULT_TABLE_AT, LTE_NOF_PROVIDERS * LTE_PROVIDER_SIZE);
  scan_area(ctx)[CTX_INDEX_AT] = 0;
  const bool more = entry(ctx, 0)[ENTRY_VALID] != 0 ? test_lte_scan_next_provider(ctx) : test_lte_scan_next_pass(ctx);
  if (!more) test_lte_scan_stop(ctx);
}

void test_lte_scan_state_get_cell_info(TEST_CTX_TYPE &ctx) {
  if (stop_or_error(ctx)) return;
  if (!result_in_mode(ctx, LTE_MODE_CELL_INFO, __func__)) return;
  const uint8_t *m = bytes(ctx);
  LTE_CELL_TYPE cell{};
  memcpy(cell.abData, m + CELL_DATA_AT, LTE_PROVIDER_DATA);
  cell.bA = m[CELL_A_AT];
  cell.bB = m[CELL_B_AT];
  for (unsigned i = 0; i < 3; ++i) cell.a1wValue[i] = get_be16(m + CELL_VALUES_AT + 2 * i);
  cell.dwValue = get_be32(m + CELL_U32_AT);
  test_lte_scan_send_cell_record(ctx, cell);
  ++scan_area(ctx)[CTX_INDEX_AT];
  if (!test_lte_scan_next_provider(ctx)) test_lte_scan_stop(ctx);
}

void test_lte_scan_state_stopping(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON) return;
  if (!result_in_mode(ctx, LTE_MODE_END, __func__)) return;
  end_now(ctx);
}

const ADT_SM_STATE_DEF_TYPE a1tLteScanStates[LTE_NOF_STATES] = {
    {LTE_TEST_STATE_IDLE, "LTE_TEST_STATE_IDLE", nullptr, LINE_STATE_THUNK<test_lte_scan_state_idle>::run},
    {LTE_TEST_STATE_GET_PROVIDERS, "LTE_TEST_STATE_GET_PROVIDERS", nullptr,
     LINE_STATE_THUNK<test_lte_scan_state_get_providers>::run},
    {LTE_TEST_STATE_GET_CELL_INFO, "LTE_TEST_STATE_GET_CELL_INFO", nullptr,
     LINE_STATE_THUNK<test_lte_scan_state_get_cell_info>::run},
    {LTE_TEST_STATE_STOPPING, "LTE_TEST_STATE_STOPPING", nullptr, LINE_STATE_THUNK<test_lte_scan_state_stopping>::run},
};

}  // namespace

void reg_lte_scan_state_machine(TEST_CTX_TYPE &ctx) {
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tLteScanStates, LTE_NOF_STATES, inst(ctx).bTestId);
}
