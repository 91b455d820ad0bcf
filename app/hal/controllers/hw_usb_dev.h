// The controllers of lines whose device is plugged in and out and served by an outside program: WLAN,
// USB Ethernet, the USB mobile-radio modem, the optical power meter (in an SFP cage or on USB) and
// the ravell spectrum accessory.
//
// They share one five-state machine. An open request of pl_ctrl is held until the record's open
// action list has run and then goes to the program; the program's port-ready indication is held
// until the opened list has run and then goes to pl_ctrl; the close runs the same way with the close
// and closed lists. While the line is open the program is registered with the event process for USB
// notices of its device kind, so that event reports the device to the program directly. What differs
// between the controllers is described by a member record; each controller's entry points
// (<name>_msg_eval, <name>_start, <name>_term, <name>_stop, the state handlers) hand their member to
// the shared machine.
#pragma once

#include <cstdint>

#include "common_lib/adt_sm.h"
#include "hal/hw_ctrl.h"
#include "kerdosem/source/messages.h"

// The private record of a controller (pvHwSpecificMem).
struct USB_DEV_HW_MEM_TYPE {
  ADT_SM_TYPE *ptSm;       // first field: the record is the machine handle
  LX_MSG_TYPE tOpenBuf;    // the open request, from the port-ready indication on that indication
  LX_MSG_TYPE tCloseBuf;   // the close request, from the closed indication on that indication
  uint8_t boLineOpened;    // WLAN: an open for the line wlan was accepted; cleared only by stop
  uint8_t boUsbRegistered; // the program is registered with the event process
};

enum USB_DEV_STATE_TYPE : uint32_t {
  USB_DEV_STATE_IDLE = 0,
  USB_DEV_STATE_OPENING = 1,
  USB_DEV_STATE_OPENED = 2,
  USB_DEV_STATE_CLOSING = 3,
  USB_DEV_STATE_CLOSED = 4,
};
inline constexpr uint32_t USB_DEV_NOF_STATES = 5;

// When the program is registered for USB notices and when that ends.
enum class USB_DEV_REG_RULE : uint8_t {
  ALWAYS,     // on every open (when not yet registered); unregistered on every close
  WLAN_LINE,  // only an open of the line wlan; the close unregisters only what was registered; stop too
  HW_BASIS,   // only when the open asks for the hardware basis (body byte 16); close and stop as WLAN
};

struct USB_DEV_MEMBER_TYPE {
  const char *pcTag;              // log tag
  bool boRed;                     // log lines in red
  const char *apcStateNames[USB_DEV_NOF_STATES];
  uint16_t wReqId;                // the line request of pl_ctrl
  uint16_t wIndId;                // the program's line indication
  uint8_t bClosedType;            // indication type that answers a close
  bool boEvalEveryType;           // every message runs the state (else: the request, indication and 198)
  bool boRelayWhileIdle;          // 198 events 16/18 go to the program and 17/19 back while idle
  bool boOpenWhileOpening;        // a further open while opening goes to the program
  bool boDropType9WhileOpening;   // indication type 9 while opening is dropped without a log
  bool boOtherIndWhileOpeningToPl;  // other indications while opening go to pl_ctrl (else logged)
  bool boLateTextsWMsgType;       // closing and closed log "unknown wMsgType<%d>" (else "unknown msg type<%d>")
  // USB registration with the event process.
  USB_DEV_REG_RULE eRegRule;
  uint32_t adwKinds[2];
  uint8_t bNofKinds;
  uint8_t bInstance;              // the registration's instance; USB_DEV_INST_FROM_LINE: the line of the open
  // The line request that ends the program.
  int32_t (*fpSendReq)(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
};
inline constexpr uint8_t USB_DEV_INST_FROM_LINE = 0xFF;

// The shared operations; pcFunction is the calling entry point's name for the log lines.
void usb_dev_msg_eval(const USB_DEV_MEMBER_TYPE *ptMember, const char *pcFunction, HW_CTRL_TYPE *ptHwCtrl,
                      HW_CTRL_HW_ATTR_TYPE *ptHwAttr, void **ppvHwSpecificMem, LX_MSG_TYPE **pptMsg);
void usb_dev_start(const USB_DEV_MEMBER_TYPE *ptMember, const char *pcFunction, HW_CTRL_TYPE *ptHwCtrl,
                   HW_CTRL_HW_ATTR_TYPE *ptHwAttr, void **ppvHwSpecificMem, ADT_SM_STATE_FUNC_TYPE const *pfpHandlers);
void usb_dev_term(const USB_DEV_MEMBER_TYPE *ptMember, HW_CTRL_TYPE *ptHwCtrl);
void usb_dev_stop(const USB_DEV_MEMBER_TYPE *ptMember, const char *pcFunction, HW_CTRL_TYPE *ptHwCtrl,
                  void **ppvHwSpecificMem);
// Runs state dwStateId of the machine on the message of the current evaluation.
void usb_dev_run_state(const char *pcFunction, uint32_t dwStateId);

// Defines a controller's entry points around its member record M: <p>_state_idle ... _closed,
// <p>_msg_eval, <p>_start, <p>_term, <p>_stop and <p>_hw_func_init.
#define USB_DEV_CONTROLLER(p, M)                                                                            \
  void p##_state_idle(uint32_t) { usb_dev_run_state(__func__, USB_DEV_STATE_IDLE); }                         \
  void p##_state_opening(uint32_t) { usb_dev_run_state(__func__, USB_DEV_STATE_OPENING); }                   \
  void p##_state_opened(uint32_t) { usb_dev_run_state(__func__, USB_DEV_STATE_OPENED); }                     \
  void p##_state_closing(uint32_t) { usb_dev_run_state(__func__, USB_DEV_STATE_CLOSING); }                   \
  void p##_state_closed(uint32_t) { usb_dev_run_state(__func__, USB_DEV_STATE_CLOSED); }                     \
  void p##_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **mem, LX_MSG_TYPE **msg) {               \
    usb_dev_msg_eval(&(M), __func__, r, a, mem, msg);                                                        \
  }                                                                                                          \
  void p##_start(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **mem) {                                     \
    static const ADT_SM_STATE_FUNC_TYPE handlers[USB_DEV_NOF_STATES] = {                                     \
        p##_state_idle, p##_state_opening, p##_state_opened, p##_state_closing, p##_state_closed};            \
    usb_dev_start(&(M), __func__, r, a, mem, handlers);                                                      \
  }                                                                                                          \
  void p##_term(HW_CTRL_TYPE *r) { usb_dev_term(&(M), r); }                                                  \
  void p##_stop(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **mem) { usb_dev_stop(&(M), __func__, r, mem); } \
  void p##_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {                                                             \
    *f = HW_CTRL_FUNCS_TYPE{};                                                                               \
    f->fpMsgEval = p##_msg_eval;                                                                             \
    f->fpStart = p##_start;                                                                                  \
    f->fpTerm = p##_term;                                                                                    \
    f->fpStop = p##_stop;                                                                                    \
  }
