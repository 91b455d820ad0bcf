// The active probe detection test (type 76): tells the menu whether an active probe (USB device kind
// 1 of the event process) is plugged in, sets its port pins on the menu's request and switches its
// LEDs off when the test ends with a probe present. On the hardware basis the first detection ends
// the test with a device-test result.
#include <cstdarg>
#include <cstdio>

#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "test/core/source/test_device_module.h"
#include "test/core/source/test_device_usb.h"

using namespace test_dev;

namespace {

// IDLE waits for activation, DETECTING waits for a probe to be attached, and DETECTED lasts until
// the probe is removed or the test is stopped.
enum ACTIVEPROBE_STATE_TYPE : uint32_t {
  ACTIVEPROBE_STATE_IDLE = 0,
  ACTIVEPROBE_STATE_DETECTING = 1,
  ACTIVEPROBE_STATE_DETECTED = 2,
};
// Must equal the number of rows in a1tActiveProbeStates, because both are passed together to
// adt_sm_new_with_states.
constexpr uint32_t ACTIVEPROBE_NOF_STATES = 3;

// First argument of send_msg_mc_test_activeprobe, which tells the menu whether the test is over,
// waiting for a probe, or has found one.
constexpr uint8_t PROBE_OVER = 0, PROBE_DETECTING = 1, PROBE_DETECTED = 2;
constexpr uint32_t USB_KIND_PROBE = 1;
constexpr uint8_t USB_PORT = 2;
constexpr uint8_t USB_EVENT = 0;
// MSG_CC_EVENT_INFO: byte 16 attached, the kind at 17..20 (its lowest byte the record's).
constexpr std::size_t USB_ATTACHED_AT = 16, USB_KIND_LOW_AT = 20;
// Reports with fewer body bytes than this are logged and dropped before the attached byte is read.
constexpr uint16_t USB_REPORT_BODY = 6;
// The only request event that the DETECTED state acts on.
constexpr int REQ_PORT_PINS = 8;
constexpr uint8_t CODE_ENDED = 1;
// Body of the device-test result. With detected true it is {0, 1, 0}; with false it is {0, 0, 1}.
constexpr uint16_t DEVICE_RESULT_BODY = 3;

// The format attribute lets the compiler check the printf-style arguments of each PROBE_LOG call.
void probe_log(const char *function, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Text longer than ERROR_REPORT_BUFSIZE is cut off by vsnprintf. The calling function's name goes
// in front of it in the report.
void probe_log(const char *function, const char *format, ...) {
  char text[ERROR_REPORT_BUFSIZE];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  error_report(ERR_SYSLOG | ERR_DEBUG_MSG | ERR_STDERR, SEV_PRINT, "TEST ACTIVEPROBE %s" LOG_COL(50) "%s", function,
               text);
}
// Passes the caller's __func__, so each line names the state function that logged it.
#define PROBE_LOG(...) probe_log(__func__, __VA_ARGS__)
// Needs a variable named ctx in scope. For the two known message types it logs the event number,
// and for any other type it logs the message type.
#define PROBE_LOG_UNHANDLED()                                                                                \
  do {                                                                                                       \
    if (type(ctx) == MSG_CC_COMMON) PROBE_LOG("unhandled MSG_CC_COMMON event: %d", event(ctx));              \
    else if (type(ctx) == MSG_CC_EVENT_INFO) PROBE_LOG("unhandled MSG_CC_EVENT_INFO event: %d", event(ctx)); \
    else PROBE_LOG("unhandled message: %d", type(ctx));                                                      \
  } while (0)

// A flag of 1 registers this test instance for events about probe-kind devices on the port; a flag
// of 0 removes that registration when the test ends.
void reg_usb(TEST_CTX_TYPE &ctx, uint8_t flag) {
  send_msg_cc_reg_for_usb_dev_events(flag, USB_KIND_PROBE, USB_PORT, TEST_ID, inst(ctx).bTestId, IPC_TEST_CTRL);
}

// MSG_CC_EVENT_INFO of the USB: 1 attached, 0 removed; -1 for another message, -2 for one that is
// logged and dropped.
int usb_report(TEST_CTX_TYPE &ctx) {
  // -1 tells the state functions to go on and check for stop, failure or requests.
  if (type(ctx) != MSG_CC_EVENT_INFO) return -1;
  if (body(ctx) < 1 || event(ctx) != USB_EVENT) {
    PROBE_LOG_UNHANDLED();
    return -2;
  }
  if (body(ctx) < USB_REPORT_BODY) {
    PROBE_LOG("USB report with %u body bytes too short, dropped", body(ctx));
    return -2;
  }
  // Any nonzero attached byte counts as attached.
  return bytes(ctx)[USB_ATTACHED_AT] != 0 ? 1 : 0;
}

// Reads only the lowest byte of the kind, and only after usb_report has accepted the message,
// because usb_report is what checks the length.
uint8_t usb_kind(TEST_CTX_TYPE &ctx) { return bytes(ctx)[USB_KIND_LOW_AT]; }

void send_device_test_result(TEST_CTX_TYPE &ctx, bool detected) {
  // If no message can be created, no result is sent, yet the test still goes to IDLE.
  LX_MSG_TYPE *m = create_msg(MSG_MC_DEVICE_TEST, DEVICE_RESULT_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = DEVICE_TEST_ID;
  m->tCtrl.bInstId = inst(ctx).bDeviceTestInst;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->abBody[0] = 0;
  m->abBody[1] = detected ? 1 : 0;
  m->abBody[2] = detected ? 0 : 1;
  test_send_to_trace_ctrl(m);
}

}  // namespace

// The one ending for every path: it records CODE_ENDED, drops the USB registration and tells the
// menu the test is over. In hardware-basis mode it sends the device result in place of the test
// end.
void activeprobe_state_end(TEST_CTX_TYPE &ctx, bool detected) {
  inst(ctx).tEndRecord.bError = CODE_ENDED;
  reg_usb(ctx, 0);
  send_msg_mc_test_activeprobe(ctx, PROBE_OVER, 0);
  if (test_hw_basis_mode()) {
    send_device_test_result(ctx, detected);
  } else {
    send_msg_mc_test_end(ctx);
  }
  go(ctx, ACTIVEPROBE_STATE_IDLE);
}

namespace {

void activeprobe_state_idle(TEST_CTX_TYPE &ctx) {
  if (!cc(ctx, TEST_EV_ACTIVATED)) {
    PROBE_LOG_UNHANDLED();
    return;
  }
  // Clears the error left by an earlier run, before registering again.
  inst(ctx).tEndRecord.bError = 0;
  reg_usb(ctx, 1);
  send_msg_mc_test_activeprobe(ctx, PROBE_DETECTING, 0);
  go(ctx, ACTIVEPROBE_STATE_DETECTING);
}

void activeprobe_state_detecting(TEST_CTX_TYPE &ctx) {
  // A removal report or a dropped report is ignored here. Only messages that are not USB reports
  // go on to the stop check.
  switch (usb_report(ctx)) {
    case 1:
      if (test_hw_basis_mode()) {
        // In hardware-basis mode the first attach ends the test as detected, so the DETECTED state
        // is never entered.
        activeprobe_state_end(ctx, true);
      } else {
        send_msg_mc_test_activeprobe(ctx, PROBE_DETECTED, usb_kind(ctx));
        go(ctx, ACTIVEPROBE_STATE_DETECTED);
      }
      return;
    case 0:
    case -2:
      return;
    default:
      break;
  }
  if (cc(ctx, TEST_EV_STOP) || cc(ctx, TEST_EV_FAILED)) {
    activeprobe_state_end(ctx, false);
    return;
  }
  PROBE_LOG_UNHANDLED();
}

void activeprobe_state_detected(TEST_CTX_TYPE &ctx) {
  switch (usb_report(ctx)) {
    case 0:
      // Goes back to waiting and passes on the kind byte from the removal report.
      send_msg_mc_test_activeprobe(ctx, PROBE_DETECTING, usb_kind(ctx));
      go(ctx, ACTIVEPROBE_STATE_DETECTING);
      return;
    case 1:
    case -2:
      return;
    default:
      break;
  }
  if (req_event(ctx) == REQ_PORT_PINS) {
    // The port-pin data takes two bytes starting at TEST_REQ_BLOCK_AT.
    if (!has_data(ctx, 2)) {
      PROBE_LOG("port-pin request with %u body bytes too short, dropped", body(ctx));
      return;
    }
    configure_detected_active_probe_2(bytes(ctx) + TEST_REQ_BLOCK_AT);
    return;
  }
  // A non-negative value means a request with some other event; it is logged and not treated as a
  // stop.
  if (req_event(ctx) >= 0) {
    PROBE_LOG("unhandled MSG_CE_TEST_REQ_COMMON event: %d", req_event(ctx));
    return;
  }
  if (cc(ctx, TEST_EV_STOP) || cc(ctx, TEST_EV_FAILED)) {
    // The LEDs are switched off before the USB registration is dropped in activeprobe_state_end.
    switch_leds_off_detected_active_probe_2();
    activeprobe_state_end(ctx, true);
    return;
  }
  PROBE_LOG_UNHANDLED();
}

// Each row pairs a state id with the name the state machine reports for it and the wrapped state
// function.
const ADT_SM_STATE_DEF_TYPE a1tActiveProbeStates[ACTIVEPROBE_NOF_STATES] = {
    {ACTIVEPROBE_STATE_IDLE, "ACTIVEPROBE_STATE_IDLE", nullptr, LINE_STATE_THUNK<activeprobe_state_idle>::run},
    {ACTIVEPROBE_STATE_DETECTING, "ACTIVEPROBE_STATE_DETECTING", nullptr,
     LINE_STATE_THUNK<activeprobe_state_detecting>::run},
    {ACTIVEPROBE_STATE_DETECTED, "ACTIVEPROBE_STATE_DETECTED", nullptr,
     LINE_STATE_THUNK<activeprobe_state_detected>::run},
};

}  // namespace

void reg_activeprobe_state_machine(TEST_CTX_TYPE &ctx) {
  // The machine is stored in the instance's ptTypeSm and tagged with its test id.
  adt_sm_new_with_states(&inst(ctx).ptTypeSm, a1tActiveProbeStates, ACTIVEPROBE_NOF_STATES, inst(ctx).bTestId);
}
