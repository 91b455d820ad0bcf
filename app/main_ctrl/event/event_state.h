// The event process's state and the steps its source files share.
#pragma once

#include <cstdint>

#include "base/byteorder.h"
#include "base/error_report.h"
#include "kerdosem/source/messages.h"
#include "common_lib/configuration/source/configuration.h"
#include "main_ctrl/event/event_list.h"
#include "kerdosem/source/timer.h"
#include "main_ctrl/event/event_usb_table.h"

#define EVENT_LOG(sev, fmt, ...) \
  error_report(7, (sev), LOG_RED "EVENT %4d %s:" LOG_COL(50) fmt LOG_RESET, __LINE__, __func__, ##__VA_ARGS__)

inline constexpr uint8_t MSG_TYPE_ID_CONTROL = 4;   // CONTROL_ID
inline constexpr uint8_t MSG_TYPE_ID_SYS_CTRL = 13; // SYS_CTRL_ID
inline constexpr uint8_t ACCESS_HW_BASIS = 19;       // `bAccess` of the hardware-basis access profile
inline constexpr uint8_t USB_PORT_NONE = 0xFF;
inline constexpr uint32_t POLL_OFF_PHASE_MS = 2000;
inline constexpr uint16_t USB_IND_BODY_LENGTH = 7;

// A USB device as the hot-plug events describe it (the first four bytes go into notifications).
struct USB_DEVICE_INFO_TYPE {
  be16 wVendorId;
  be16 wProductId;
  be16 wBusNumber;          // bus 3: port 0, bus 1: port 1
  be16 wDeviceNumber;
  char acPortPath[16];      // after the bus number and the dash, e.g. "2.1" for 3-2.1
};
static_assert(sizeof(USB_DEVICE_INFO_TYPE) == 24);
RECORD_OFFSET(USB_DEVICE_INFO_TYPE, acPortPath, 8);

struct USB_KIND_SLOT_TYPE {
  uint8_t bPresent;
  uint8_t bReady;
  be16 wRow;
  char acDevName[32];
  USB_DEVICE_INFO_TYPE tInfo;
};
static_assert(sizeof(USB_KIND_SLOT_TYPE) == 60);

struct USB_REGISTRANT_TYPE {
  uint8_t bMsgTypeId;
  uint8_t bInstId;
  uint32_t dwKind;
  uint8_t eProcess;
};

struct HELD_MSG_TYPE {
  LX_MSG_TYPE *ptMsg;
  uint32_t dwDest;
};

struct EVENT_STATE_TYPE {
  // port power
  uint8_t abPortOn[2];
  uint8_t bNfsRoot;
  // polling
  uint8_t bPollActive;
  uint8_t abPollPort[2];
  uint8_t bPort0Turn;
  uint8_t bOnPhase;
  uint32_t dwPollIntervalMs;
  TIMER_HANDLE_TYPE tPollTimer;       // id 1, instance 255
  ALL_CONF_TYPE tConf;
  EVENT_LIST<USB_REGISTRANT_TYPE> tRegistrants;
  EVENT_LIST<USB_DEVICE_INFO_TYPE> tUsbDevices;
  USB_KIND_SLOT_TYPE a1tSlots[USB_NOF_KINDS];
  EVENT_LIST<HELD_MSG_TYPE> tHeld;
  uint8_t bFullConfigRcvd;
  int iNetlinkFd;
  int iSdrvFd;
};

extern EVENT_STATE_TYPE tEvent;

// What one message's handling runs on: the message in hand and its type as the dispatch read it.
// A handler that passes the buffer on leaves NULL here; the dispatch releases what is left.
struct EVENT_CTX_TYPE {
  LX_MSG_TYPE *ptMsg = nullptr;
  uint16_t wType = 0;
};

// The selected access profile is the hardware basis: ports follow the registrations directly.
bool event_access_check();
// The port of a bus number: 0, 1 or USB_PORT_NONE.
uint8_t event_port_of_bus(uint16_t bus);
bool event_kind_has_registrant(uint32_t kind);
// Some registrant's kind has no present slot.
bool event_registered_kind_missing();
// A present slot other than `except` (USB_NOF_KINDS for none) holds a device on the port whose
// kind has a registrant.
bool event_port_serves_registrant(uint8_t port, uint32_t except);
void event_notify_kind(uint32_t kind, uint8_t event);
void event_recompute_poll_interval();

// Polling (event_usb_ports.cpp).
void event_compute_ports_to_poll();
void event_start_polling();
void event_stop_polling();
void event_port_off_unwanted(uint8_t port);
void event_reevaluate_after_removal(const USB_KIND_SLOT_TYPE &removed);

// An over-current on port 1 or 2 (as the hub numbers them): reported, and the port's power reset.
void event_report_over_current(uint8_t port);

// Registration and notifications (event_registration.cpp).
void event_handle_registration(const LX_MSG_TYPE *msg);
// `MSG_MC_USB_IND` with the body to trace_ctrl.
void event_send_usb_ind(const uint8_t body[USB_IND_BODY_LENGTH]);

// Full configuration and the held messages (event_sdrv.cpp).
void event_full_configuration_received();
