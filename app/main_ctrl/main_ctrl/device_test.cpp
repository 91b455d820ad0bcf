// Device tests: the menu starts, stops and restarts them with MSG_MC_DEVICE_TEST_REQ, and
// main_ctrl turns each into an ordinary test request for test_ctrl. Most tests need the hardware
// basis switched first: the start changes the hardware-basis item of main_ctrl's copy and sends it
// to the menu, and the test is started only when the menu acknowledges that item. The USB data
// test registers for USB events instead and starts at once.
#include <cstdio>
#include <cstring>

#include "common_lib/configuration/source/configuration.h"
#include "common_lib/msg_builders.h"
#include "common_lib/outside_program.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "main_ctrl/main_ctrl/main_ctrl_log.h"

namespace {

enum DEVICE_TEST_EVENT : uint8_t {
  DEVICE_TEST_NONE = 0,
  DEVICE_TEST_START = 1,
  DEVICE_TEST_STOP = 2,
  DEVICE_TEST_RESTART = 4,
};

// What a restart request does.
enum RESTART_KIND : uint8_t {
  RESTART_NOTHING,
  RESTART_REQUEST,  // a test request with the restart event
};

constexpr uint8_t BASIS_AT_NONE = 0xFF;
constexpr uint8_t BASIS_VALUE_TYPE = 0xFF;  // the byte takes the device-test type
constexpr unsigned HW_BASIS_SIZE = sizeof(ALL_CONF_TYPE::tHwBasis);

struct BASIS_BYTE_TYPE {
  uint8_t bAt;  // BASIS_AT_NONE: unused
  uint8_t bValue;
};

struct DEVICE_TEST_KIND_TYPE {
  uint8_t bType;
  uint8_t bTestType;  // the request template
  uint8_t bService1;
  uint8_t bService2;
  BASIS_BYTE_TYPE a1tBasis[3];  // the start's change of the hardware basis
  bool boUsb;                   // the USB data test: no hardware basis, started at once
  bool boSwitch;                // runs the switch script on start (-on) and stop (-off)
  const char *pcStartText;      // written to standard output on start
  const char *pcRestartText;    // written to standard output on restart
  RESTART_KIND eRestart;
};

constexpr BASIS_BYTE_TYPE NO_BYTE = {BASIS_AT_NONE, 0};
constexpr BASIS_BYTE_TYPE B(uint8_t at, uint8_t value) { return {at, value}; }

const DEVICE_TEST_KIND_TYPE a1tDeviceTests[] = {
    {0, 25, 6, 15, {B(0, 0), B(2, 0), B(3, 16)}, false, false, nullptr, nullptr, RESTART_NOTHING},
    {29, 25, 6, 15, {B(0, 0), B(2, 0), B(3, 16)}, false, false, nullptr, nullptr, RESTART_NOTHING},
    {1, 25, 6, 15, {B(0, 0), B(2, 1), B(3, 16)}, false, false, nullptr, nullptr, RESTART_NOTHING},
    {2, 76, 15, 15, {NO_BYTE, NO_BYTE, NO_BYTE}, true, false, nullptr, nullptr, RESTART_REQUEST},
    {3, 76, 15, 15, {NO_BYTE, NO_BYTE, NO_BYTE}, true, false, nullptr, nullptr, RESTART_REQUEST},
    {4, 25, 6, 15, {B(0, 0), B(1, BASIS_VALUE_TYPE), B(3, 16)}, false, false, nullptr, nullptr, RESTART_NOTHING},
    {5, 25, 6, 15, {B(0, 0), B(1, BASIS_VALUE_TYPE), B(3, 16)}, false, false, nullptr, nullptr, RESTART_NOTHING},
    {12, 25, 6, 15, {B(0, 0), B(1, 12), B(3, 32)}, false, false, nullptr, nullptr, RESTART_NOTHING},
    {22, 81, 6, 15, {B(0, 11), NO_BYTE, NO_BYTE}, false, false, "handle_opm_test_start", "EVENT_CC_RESTART detected",
     RESTART_REQUEST},
    {23, 105, 6, 15, {B(0, 34), NO_BYTE, NO_BYTE}, false, false, nullptr, nullptr, RESTART_REQUEST},
    {35, 106, 6, 29, {B(0, 34), NO_BYTE, NO_BYTE}, false, true, nullptr, nullptr, RESTART_REQUEST},
    {37, 107, 6, 15, {B(0, 34), NO_BYTE, NO_BYTE}, false, false, nullptr, nullptr, RESTART_REQUEST},
    {38, 108, 6, 29, {B(0, 34), NO_BYTE, NO_BYTE}, false, true, nullptr, nullptr, RESTART_REQUEST},
};

constexpr const char *SWITCH_SCRIPT = "/usr/appl/switch_prx.sh";
constexpr uint32_t USB_DATA_DEVICE_KIND = 1;

struct DEVICE_TEST_STATE_TYPE {
  uint8_t boRunning;
  uint8_t bType;
  uint8_t bUsbPort;
  uint8_t bTestType;  // the request template
  uint8_t bService1;
  uint8_t bService2;
};
DEVICE_TEST_STATE_TYPE tDeviceTest;

// The test request of MSG_MC_REQ as the menu would send it for test instance 0.
constexpr uint16_t TEST_REQUEST_BODY = 30;
constexpr unsigned TEST_REQUEST_START_BYTE = 10;  // header byte passed on to the test

const DEVICE_TEST_KIND_TYPE *kind_of(uint8_t type) {
  for (const auto &k : a1tDeviceTests) {
    if (k.bType == type) return &k;
  }
  return nullptr;
}

// Builds the request and hands it to the test class's route in place of the message in hand.
void send_test_request(MC_CTX_TYPE &ctx, uint8_t event) {
  LX_MSG_TYPE *request = create_msg(MSG_MC_REQ, TEST_REQUEST_BODY);
  if (request == nullptr) return;
  request->tCtrl.bMsgTypeId = TEST_ID;
  request->tCtrl.bInstId = 0;
  msg_bytes(request)[TEST_REQUEST_START_BYTE] = tDeviceTest.bType;
  request->abBody[0] = event;
  request->abBody[1] = tDeviceTest.bTestType;
  request->abBody[2] = tDeviceTest.bService1;
  request->abBody[3] = tDeviceTest.bService2;
  release_msg(&ctx.ptRecMsg);
  ctx.ptRecMsg = request;
  ctx.bClass = TEST_ID;
  handle_msg_type_id_test(ctx);
}

void run_switch_script(const char *option) {
  const char *const argv[] = {SWITCH_SCRIPT, option, nullptr};
  outside_program_run(argv);  // its outcome shows in the test, not here
}

// The start of the tests on the hardware basis: the changed item goes to the menu, whose
// acknowledgement starts the test.
void change_hardware_basis(const DEVICE_TEST_KIND_TYPE &k) {
  ALL_CONF_TYPE *copy = main_ctrl_configuration();
  for (const BASIS_BYTE_TYPE &b : k.a1tBasis) {
    if (b.bAt != BASIS_AT_NONE) copy->tHwBasis[b.bAt] = b.bValue == BASIS_VALUE_TYPE ? k.bType : b.bValue;
  }
  CONFIGURATION_ITEM_TYPE item{};
  item.wConfigurationTypeId = HW_BASIS_CONFIGURATION_ID;
  memcpy(item.abPayload, copy->tHwBasis, HW_BASIS_SIZE);
  send_configuration(IPC_MAIN_CTRL, 0, &item, 2 + HW_BASIS_SIZE, copy);
}

void write_out(const char *text) {
  fputs(text, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

void handle_usb_data_test(MC_CTX_TYPE &ctx, uint8_t event) {
  if (event == DEVICE_TEST_START || event == DEVICE_TEST_STOP) {
    const uint8_t reg = event == DEVICE_TEST_START ? 1 : 0;
    send_msg_cc_reg_for_usb_dev_events(reg, USB_DATA_DEVICE_KIND, tDeviceTest.bUsbPort, CONTROL_ID, 0, IPC_MAIN_CTRL);
    MC_PLAIN("handle_usb_data_test: %s,  usb port %d", reg != 0 ? "START" : "STOP", tDeviceTest.bUsbPort);
  }
  send_test_request(ctx, event == DEVICE_TEST_START || event == DEVICE_TEST_STOP ? event : uint8_t{DEVICE_TEST_NONE});
}

void act(MC_CTX_TYPE &ctx, const DEVICE_TEST_KIND_TYPE &k, uint8_t event) {
  if (k.boUsb) {
    handle_usb_data_test(ctx, event);
    return;
  }
  switch (event) {
    case DEVICE_TEST_START:
      if (k.pcStartText != nullptr) write_out(k.pcStartText);
      if (k.boSwitch) run_switch_script("-on");
      change_hardware_basis(k);
      break;
    case DEVICE_TEST_STOP:
      if (k.boSwitch) run_switch_script("-off");
      send_test_request(ctx, DEVICE_TEST_STOP);
      break;
    case DEVICE_TEST_RESTART:
      if (k.pcRestartText != nullptr) write_out(k.pcRestartText);
      if (k.eRestart == RESTART_REQUEST) send_test_request(ctx, DEVICE_TEST_RESTART);
      break;
    default:
      break;
  }
}

}  // namespace

void clear_device_test_state() { tDeviceTest = DEVICE_TEST_STATE_TYPE{}; }

void handle_msg_type_id_device_test(MC_CTX_TYPE &ctx) {
  if (msg_type(ctx.ptRecMsg) != MSG_MC_DEVICE_TEST_REQ) {
    MC_PLAIN("default -> unknown DEVICE_TEST_ID msg -> ignore: %d", msg_type(ctx.ptRecMsg));
    return;
  }
  if (!main_ctrl_body_has(ctx.ptRecMsg, 2)) {
    MC_PLAIN("MSG_MC_DEVICE_TEST_REQ of %u body bytes dropped: no event and type", msg_body_length(ctx.ptRecMsg));
    return;
  }
  const uint8_t event = ctx.ptRecMsg->abBody[0];
  const uint8_t type = ctx.ptRecMsg->abBody[1];
  const DEVICE_TEST_KIND_TYPE *k = kind_of(type);
  if (k == nullptr) {
    MC_PLAIN("default -> unknown test type -> ignore: %d", type);
    return;
  }
  if (event == DEVICE_TEST_START) tDeviceTest.boRunning = 1;
  if (event == DEVICE_TEST_STOP) tDeviceTest.boRunning = 0;
  tDeviceTest.bType = type;
  if (k->boUsb) tDeviceTest.bUsbPort = type == 2 ? 0 : 1;
  tDeviceTest.bTestType = k->bTestType;
  tDeviceTest.bService1 = k->bService1;
  tDeviceTest.bService2 = k->bService2;
  act(ctx, *k, event);
}

void device_test_configuration_set(MC_CTX_TYPE &ctx) {
  if (tDeviceTest.boRunning != 0) send_test_request(ctx, DEVICE_TEST_START);
}
