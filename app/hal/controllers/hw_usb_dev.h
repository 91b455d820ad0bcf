// The controllers of lines whose device is plugged in and out and served by an outside program: WLAN,
// USB Ethernet, the USB mobile-radio modem, the optical power meter (in an SFP cage or on USB), the
// ravell spectrum accessory and Bluetooth.
//
// They are rows of the open/close machine (hw_line_machine.h) without reconnects, whose kept
// messages go out restored. What is their own: while the line is open the program is registered
// with the event process for USB notices of its device kind, so that event reports the device to
// the program directly. When and for which kinds is each member's registration rule below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/framework/hw_line_machine.h"
#include "hal/include/pl_line_msgs.h"

// The private record of a controller (pvHwSpecificMem).
struct USB_DEV_HW_MEM_TYPE {
  HW_LINE_MEM_TYPE tLine;   // first: the machine, the kept open and close messages, the line
  uint8_t boLineOpened;     // WLAN: an open for the line wlan was accepted; cleared only by stop
  uint8_t boUsbRegistered;  // the program is registered with the event process
};
static_assert(offsetof(USB_DEV_HW_MEM_TYPE, tLine) == 0);

inline constexpr uint32_t USB_DEV_NOF_STATES = 5;

// When the program is registered for USB notices and when that ends.
enum class USB_DEV_REG_RULE : uint8_t {
  ALWAYS,     // on every open (when not yet registered); unregistered on every close
  WLAN_LINE,  // only an open of the line wlan; the close unregisters only what was registered; stop too
  HW_BASIS,   // only when the open asks for the hardware basis (body byte 16); close and stop as WLAN
  USB_LINE,   // only an open of the USB line of a pair (the other line opens without); close and stop
              // as WLAN; any other line is logged
};

// A member's own row data (HW_LINE_DEF_TYPE::pvOwn).
struct USB_DEV_MEMBER_TYPE {
  USB_DEV_REG_RULE eRegRule;
  uint32_t adwKinds[2];
  uint8_t bNofKinds;
  uint8_t bInstance;   // the registration's instance; USB_DEV_INST_FROM_LINE: the line of the open
  uint8_t bLine;       // WLAN_LINE and USB_LINE: the line that registers
  uint8_t bOtherLine;  // USB_LINE: the line that opens without registration
};
inline constexpr uint8_t USB_DEV_INST_FROM_LINE = 0xFF;

// While the line opens a further open goes to the program (WLAN, Bluetooth); any other request is
// logged.
bool usb_dev_open_while_opening();

// The hooks of the registration rule.
void usb_dev_open_request();
void usb_dev_close_request();
void usb_dev_stopping(const HW_LINE_DEF_TYPE *ptDef, const HW_CTRL_TYPE *ptHwCtrl, void *pvMem);

// A member's row: five states named <state prefix>_STATE_IDLE ... _CLOSED, log lines with the tag
// (red or not) and the function names <functions>_state_idle and so on.
#define USB_DEV_STATES(NAME)                                                                    \
  {                                                                                            \
    {HW_LINE_IDLE, NAME "_STATE_IDLE", nullptr}, {HW_LINE_OPENING, NAME "_STATE_OPENING", nullptr}, \
        {HW_LINE_OPENED, NAME "_STATE_OPENED", nullptr}, {HW_LINE_CLOSING, NAME "_STATE_CLOSING", nullptr}, \
        {HW_LINE_CLOSED, NAME "_STATE_CLOSED", nullptr},                                       \
  }
#define USB_DEV_TAG(tag) tag " %4d %s:" LOG_COL(45)

// A member's row; flags beyond the restored kept messages, and its own state list.
constexpr HW_LINE_DEF_TYPE usb_dev_def(const char *pcLogPrefix, const char *pcFunctions,
                                       const HW_LINE_STATE_TYPE *ptStates, uint16_t wReqId, uint16_t wIndId,
                                       uint8_t bIndClosed, uint32_t dwFlags,
                                       int32_t (*fpSendReq)(uint8_t, uint8_t, uint8_t),
                                       const USB_DEV_MEMBER_TYPE *ptMember) {
  return HW_LINE_DEF_TYPE{
      .pcLogPrefix = pcLogPrefix,
      .pcFunctions = pcFunctions,
      .ptStates = ptStates,
      .bNofStates = USB_DEV_NOF_STATES,
      .dwMemSize = sizeof(USB_DEV_HW_MEM_TYPE),
      .wReqId = wReqId,
      .wIndId = wIndId,
      .bIndOpen = PL_IND_PORT_READY,
      .bIndClosed = bIndClosed,
      .dwFlags = HW_LINE_RESTORE_KEPT | dwFlags,
      .fpSendReq = fpSendReq,
      .bTerminateEvent = PL_REQ_TERMINATE,
      .fpOpenRequest = usb_dev_open_request,
      .fpCloseRequest = usb_dev_close_request,
      .fpStopping = usb_dev_stopping,
      .pvOwn = ptMember,
  };
}
