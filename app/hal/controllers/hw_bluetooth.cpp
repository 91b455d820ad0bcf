// The Bluetooth controller (bound to no record on this board): a plugged-device controller of the
// WLAN controller's scheme for MSG_CE_PL_BLUETOOTH_REQ and _IND. Only the USB Bluetooth line
// registers its program for USB notices (device kind 15); the built-in line opens without. A
// further open and the request event 3 go to the program while the line is open; a close is
// answered with indication type 3. A test's data-path request is answered at once.
#include "common_lib/line_types.h"
#include "hal/controllers/hw_usb_dev.h"
#include "hal/framework/hw_common.h"
#include "hal/process/hal_parts.h"

namespace {

HW_LINE_CONTEXT_TYPE &g = tLineCtx;

constexpr uint32_t USB_KIND_BLUETOOTH = 15;
constexpr uint8_t REQ_TO_PROGRAM = 3;  // passed to the program while the line is open
constexpr uint8_t TEST_DATA_PATH = 1, TEST_DATA_PATH_DONE = 2;

bool bluetooth_opened() {
  if (!g.is_req() || g.event() != REQ_TO_PROGRAM) return false;
  g.to_program();
  return true;
}

// test_ctrl's data-path request (MSG_CC_TEST_COMMON event 1) comes back with event 2, whatever the
// state.
bool bluetooth_test_request() {
  if (g.wMsgType != MSG_CC_TEST_COMMON) return false;
  if (g.event() != TEST_DATA_PATH) {
    HW_LINE_LOG("unknown MSG_CC_TEST_COMMON event <%d>", g.event());
    return true;
  }
  g.bytes()[PL_REQ_EVENT_AT] = TEST_DATA_PATH_DONE;
  g.pass_on(IPC_TEST_CTRL);
  return true;
}

const HW_LINE_STATE_TYPE BLUETOOTH_STATES[USB_DEV_NOF_STATES] = {
    {HW_LINE_IDLE, "BLUETOOTH_STATE_IDLE", nullptr},
    {HW_LINE_OPENING, "BLUETOOTH_STATE_OPENING", usb_dev_open_while_opening},
    {HW_LINE_OPENED, "BLUETOOTH_STATE_OPENED", bluetooth_opened},
    {HW_LINE_CLOSING, "BLUETOOTH_STATE_CLOSING", nullptr},
    {HW_LINE_CLOSED, "BLUETOOTH_STATE_CLOSED", nullptr},
};

const USB_DEV_MEMBER_TYPE BLUETOOTH = {USB_DEV_REG_RULE::USB_LINE, {USB_KIND_BLUETOOTH, 0}, 1, PL_BLUETOOTH_USB,
                                       PL_BLUETOOTH_USB, PL_BLUETOOTH};

constexpr HW_LINE_DEF_TYPE bluetooth_def() {
  HW_LINE_DEF_TYPE d = usb_dev_def(USB_DEV_TAG("HW_BLUETOOTH"), "bluetooth", BLUETOOTH_STATES,
                                   MSG_CE_PL_BLUETOOTH_REQ, MSG_CE_PL_BLUETOOTH_IND, BLUETOOTH_IND_CLOSED,
                                   HW_LINE_RELAY_WHILE_IDLE, hw_common_send_bluetooth_req, &BLUETOOTH);
  d.fpPreEval = bluetooth_test_request;
  return d;
}
const HW_LINE_DEF_TYPE BLUETOOTH_DEF = bluetooth_def();

}  // namespace

HW_LINE_CONTROLLER(bluetooth, BLUETOOTH_DEF)
