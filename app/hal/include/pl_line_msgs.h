// The line protocol between pl_ctrl and hal_ctrl: what crosses between a physical-line instance,
// the HAL instance of its line and the hardware controller and control program behind it.
//
// - MSG_CC_COMMON (144, class 0, header byte 11 the line): pl_ctrl asks for the line's hardware
//   (event 7) and gives it back (event 9); hal_ctrl reports it ready (event 8, with the line data
//   below), released (event 10, empty union) and a new base interface (event 14). test_ctrl's test
//   environments use the same events with class 3.
// - MSG_CE_PL_<medium>_REQ / _IND (class 0, header byte 11 the line): pl_ctrl's port handlers open
//   and close the line with the medium's request; hal_ctrl hands it to the line's controller, which
//   passes it to the control program when its action lists have run; the program answers with the
//   medium's indications, which come back to pl_ctrl the same way. The menu copy of an indication
//   is pl_ctrl's.
//
// Byte positions count from the start of the message buffer (body from byte 15); multi-byte fields
// are big-endian unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"
#include "kerdosem/source/msg_ids.h"

// ---- MSG_CC_COMMON between pl_ctrl and hal_ctrl ----

inline constexpr uint16_t PL_HAL_CC_COMMON_BODY = 1986;  // the event, then a 1985-byte union
inline constexpr size_t PL_HAL_EVENT_AT = 15;
inline constexpr size_t PL_HAL_UNION_AT = 16;
inline constexpr size_t PL_HAL_UNION_SIZE = PL_HAL_CC_COMMON_BODY - 1;

enum PL_HAL_EVENT_TYPE : uint8_t {
  PL_HAL_EVENT_ACTIVATE = 7,      // pl_ctrl -> hal_ctrl: prepare the line's hardware (kept request)
  PL_HAL_EVENT_ACTIVATED = 8,     // hal_ctrl -> pl_ctrl: hardware ready; the union carries the line data
  PL_HAL_EVENT_DEACTIVATE = 9,    // pl_ctrl -> hal_ctrl: take the line's hardware down
  PL_HAL_EVENT_DEACTIVATED = 10,  // hal_ctrl -> pl_ctrl: hardware released; empty union
  PL_HAL_EVENT_IF_UPDATE = 14,    // hal_ctrl -> pl_ctrl: the line's base interface changed (name only)
};

// The line data of events 8 and 14, at the end of the union (event 14 fills only the name).
inline constexpr size_t PL_HAL_IF_NAME_SIZE = 20;
struct PL_HAL_LINE_DATA_TYPE {
  uint8_t bLine;                         // LX_PL_TYPE of the line (event 8)
  uint8_t bLineAgain;                    // the same again
  be32 eIpcId;                           // queue of the controller's program; 0 none
  char caIfName[PL_HAL_IF_NAME_SIZE];    // base interface name, NUL-padded; "if_no_name" none
};
static_assert(sizeof(PL_HAL_LINE_DATA_TYPE) == 26);
RECORD_OFFSET(PL_HAL_LINE_DATA_TYPE, eIpcId, 2);
RECORD_OFFSET(PL_HAL_LINE_DATA_TYPE, caIfName, 6);

// Message offsets of the line data, and the same offsets inside the union (pl_ctrl keeps the union).
inline constexpr size_t PL_HAL_LINE_AT = 1968;
inline constexpr size_t PL_HAL_IPC_AT = PL_HAL_LINE_AT + offsetof(PL_HAL_LINE_DATA_TYPE, eIpcId);
inline constexpr size_t PL_HAL_IF_NAME_AT = PL_HAL_LINE_AT + offsetof(PL_HAL_LINE_DATA_TYPE, caIfName);
inline constexpr size_t PL_HAL_UNION_LINE_AT = PL_HAL_LINE_AT - PL_HAL_UNION_AT;
inline constexpr size_t PL_HAL_UNION_IF_NAME_AT = PL_HAL_IF_NAME_AT - PL_HAL_UNION_AT;
static_assert(PL_HAL_IPC_AT == 1970);
static_assert(PL_HAL_IF_NAME_AT == 1974);
static_assert(PL_HAL_UNION_IF_NAME_AT == 1958);
static_assert(PL_HAL_LINE_AT + sizeof(PL_HAL_LINE_DATA_TYPE) <= PL_HAL_UNION_AT + PL_HAL_UNION_SIZE,
              "the line data lies inside the union");

// ---- the media ----

// One row per medium: its request (with the body length every sender uses), its indication and the
// menu copy pl_ctrl makes of the indication (0: none).
struct PL_MEDIUM_MSGS_TYPE {
  const char *pcMedium;
  uint16_t wReqId;
  uint16_t wReqBody;
  uint16_t wIndId;
  uint16_t wMenuCopyId;
  uint16_t wMenuCopyBody;
};
inline constexpr PL_MEDIUM_MSGS_TYPE PL_MEDIA[] = {
    {"xdsl", MSG_CE_PL_XDSL_REQ, 295, MSG_CE_PL_XDSL_IND, MSG_MC_PL_XDSL_IND, 262},
    {"eth", MSG_CE_PL_ETH_REQ, 104, MSG_CE_PL_ETH_IND, MSG_MC_PL_ETH_IND, 21},
    {"gpon", MSG_CE_PL_GPON_REQ, 116, MSG_CE_PL_GPON_IND, MSG_MC_PL_GPON_IND, 210},
    {"mobile_radio", MSG_CE_PL_MOBILE_RADIO_REQ, 75, MSG_CE_PL_MOBILE_RADIO_IND, MSG_MC_PL_LTE_IND, 169},
    {"wlan", MSG_CE_PL_WLAN_REQ, 200, MSG_CE_PL_WLAN_IND, MSG_MC_PL_WLAN_IND, 113},
    {"bluetooth", MSG_CE_PL_BLUETOOTH_REQ, 7, MSG_CE_PL_BLUETOOTH_IND, MSG_MC_PL_BLUETOOTH_IND, 113},
    {"cu", MSG_CE_PL_CU_REQ, 2, MSG_CE_PL_CU_IND, MSG_MC_PL_CU_IND, 2},
    {"e1", MSG_CE_PL_E1_REQ, 18, MSG_CE_PL_E1_IND, MSG_MC_PL_E1_IND, 481},
    {"opm", MSG_CE_PL_OPM_REQ, 3, MSG_CE_PL_OPM_IND, MSG_MC_PL_OPM_IND, 259},
    {"ravell", MSG_CE_PL_RAVELL_REQ, 2, MSG_CE_PL_RAVELL_IND, MSG_MC_PL_RAVELL_IND, 88},
    {"tel", MSG_CE_PL_TEL_REQ, 18, MSG_CE_PL_TEL_IND, MSG_MC_PL_TEL_IND, 481},
    {"fms", MSG_CE_PL_FMS_REQ, 2, MSG_CE_PL_FMS_IND, MSG_MC_PL_FMS_IND, 2},
    {"cal", MSG_CE_PL_CAL_REQ, 2, MSG_CE_PL_CAL_IND, 0, 0},
    {"ghn", MSG_CE_PL_GHN_REQ, 68, MSG_CE_PL_GHN_IND, MSG_MC_PL_GHN_IND, 226},
    {"rpf", MSG_CE_PL_RPF_REQ, 1, MSG_CE_PL_RPF_IND, MSG_MC_PL_RPF_IND, 1},
    {"spare", MSG_CE_PL_SPARE_REQ, 2, MSG_CE_PL_SPARE_IND, 0, 0},
};
inline constexpr size_t PL_NOF_MEDIA = sizeof PL_MEDIA / sizeof PL_MEDIA[0];
static_assert(PL_NOF_MEDIA == 16);

// The row of a request or indication id; nullptr for any other message.
constexpr const PL_MEDIUM_MSGS_TYPE *pl_medium_of(uint16_t wMsgId) {
  for (const PL_MEDIUM_MSGS_TYPE &m : PL_MEDIA) {
    if (m.wReqId == wMsgId || m.wIndId == wMsgId) return &m;
  }
  return nullptr;
}
constexpr bool pl_is_medium_msg(uint16_t wMsgId) { return pl_medium_of(wMsgId) != nullptr; }
static_assert(pl_medium_of(MSG_CE_PL_ETH_IND)->wReqId == MSG_CE_PL_ETH_REQ);
static_assert(!pl_is_medium_msg(MSG_CC_COMMON));

// The OFF SFP lines speak the Ethernet request and indication; pl_ctrl's menu copy of them is
// MSG_MC_PL_OFF_IND with two bytes {kind, value}. MSG_MC_PL_OTDR_IND has the same two bytes {type,
// value}.
inline constexpr uint16_t PL_TWO_BYTE_MENU_COPY_BODY = 2;

// ---- requests (byte 15: the event) ----
inline constexpr size_t PL_REQ_EVENT_AT = 15;
enum PL_REQ_EVENT_TYPE : uint8_t {
  PL_REQ_OPEN = 0,
  PL_REQ_CLOSE = 1,
  PL_REQ_TERMINATE = 2,  // hal_ctrl to the control program when the controller stops (not GPON)
};
// The GPON request has a third event before its terminate.
inline constexpr uint8_t PL_GPON_REQ_TOGGLE_LINK = 2;
inline constexpr uint8_t PL_GPON_REQ_TERMINATE = 3;

// ---- indications (byte 15: the type, byte 16 its value) ----
inline constexpr size_t PL_IND_TYPE_AT = 15;
inline constexpr size_t PL_IND_VALUE_AT = 16;
inline constexpr size_t PL_IND_SPEED_AT = 17;  // link-speed code where a link comes up

// Every medium reports its port ready with type 0, but for xDSL (8) and SHDSL (72).
inline constexpr uint8_t PL_IND_PORT_READY = 0;

// Values of the link-status indications (Ethernet, WLAN, GPON, G.hn); 0 and 1 change nothing.
enum PL_LINK_STATUS_TYPE : uint8_t {
  PL_LINK_DOWN = 2,
  PL_LINK_UP = 3,
};
// Link-speed codes (byte 17 with link up).
enum PL_LINK_SPEED_TYPE : uint8_t {
  PL_SPEED_1G = 0,
  PL_SPEED_100M = 1,
  PL_SPEED_10M = 2,
  PL_SPEED_2G5 = 3,
  PL_SPEED_5G = 4,
  PL_SPEED_10G = 5,
};
// Values of the device-status indications.
enum PL_DEVICE_STATUS_TYPE : uint8_t {
  PL_DEVICE_REMOVED = 0,
  PL_DEVICE_PRESENT = 1,
};

// "Closed" is the program's answer to a close; pl_ctrl takes it as the port asking for its
// hardware to be taken down.
enum ETH_IND_TYPE : uint8_t {
  ETH_IND_PORT_READY = 0,
  ETH_IND_LINK_STATUS = 1,
  ETH_IND_CLOSED = 2,
  ETH_IND_DEVICE_STATUS = 3,
};

// xDSL (line 0) and SHDSL (line 1) share MSG_CE_PL_XDSL_REQ / _IND.
enum XDSL_IND_TYPE : uint8_t {
  XDSL_IND_ACCESS_IN_USE = 3,  // 17 the access running, 18-19 its platform
  XDSL_IND_OPEN = 8,           // port ready
  XDSL_IND_CLOSED = 9,
  XDSL_IND_ADSL_RATES = 11,
  XDSL_IND_ADSL_COUNTERS = 13,
  XDSL_IND_ADSL_LINK_DOWN = 17,
  XDSL_IND_ADSL_LINE_UP = 18,
  XDSL_IND_VDSL_RATES = 34,
  XDSL_IND_VDSL_LINK_DOWN = 37,
  XDSL_IND_VDSL_LINE_UP = 38,
  XDSL_IND_VDSL_LINE_DATA = 39,
  XDSL_IND_VDSL_COUNTERS = 41,
};
inline constexpr size_t XDSL_IND_ACCESS_AT = 17;
inline constexpr size_t XDSL_IND_PLATFORM_AT = 18;  // u16

enum SHDSL_IND_TYPE : uint8_t {
  SHDSL_IND_PAIR_RATE = 61,
  SHDSL_IND_CLOSED = 71,
  SHDSL_IND_OPEN = 72,       // port ready
  SHDSL_IND_LINE_UP = 81,
  SHDSL_IND_LINE_DOWN = 82,  // also reports the sublayer in use in byte 17
};
inline constexpr size_t SHDSL_IND_SUBLAYER_AT = 17;

enum GPON_IND_TYPE : uint8_t {
  GPON_IND_PORT_READY = 0,
  GPON_IND_ONT_STATUS = 1,
  GPON_IND_LINK_STATUS = 2,
  GPON_IND_CLOSED = 3,
  GPON_IND_DEVICE_STATUS = 4,
};

enum GHN_IND_TYPE : uint8_t {
  GHN_IND_PORT_READY = 0,
  GHN_IND_LINK_STATUS = 2,
  GHN_IND_CLOSED = 3,
  GHN_IND_DEVICE_STATUS = 4,
  GHN_IND_RATE_DOWN = 12,
  GHN_IND_RATE_UP = 13,
};

enum WLAN_IND_TYPE : uint8_t {
  WLAN_IND_PORT_READY = 0,
  WLAN_IND_LINK_STATUS = 1,
  WLAN_IND_CLOSED = 2,
  WLAN_IND_DEVICE_STATUS = 4,
  WLAN_IND_STATISTICS = 5,
  WLAN_IND_ERROR = 7,
  WLAN_IND_RATE = 8,
  WLAN_IND_SCAN = 9,
  WLAN_IND_NETWORK_LEARNT = 10,
};

enum BLUETOOTH_IND_TYPE : uint8_t {
  BLUETOOTH_IND_PORT_READY = 0,
  BLUETOOTH_IND_DEVICE_STATUS = 1,
  BLUETOOTH_IND_CLOSED = 3,
  BLUETOOTH_IND_ERROR = 4,
};

enum LTE_IND_TYPE : uint8_t {
  LTE_IND_PORT_READY = 0,
  LTE_IND_MODEM_STATE = 1,
  LTE_IND_CLOSED = 2,
  LTE_IND_SIM_ERROR = 8,
};

// The optical power meters and the spectrum accessory answer a close with type 1.
enum OPM_IND_TYPE : uint8_t {
  OPM_IND_PORT_READY = 0,
  OPM_IND_CLOSED = 1,
  OPM_IND_DEVICE_STATUS = 2,
};
enum RAVELL_IND_TYPE : uint8_t {
  RAVELL_IND_PORT_READY = 0,
  RAVELL_IND_CLOSED = 1,
  RAVELL_IND_DEVICE_STATUS = 2,
  RAVELL_IND_LINK_DOWN = 3,
};

enum CU_IND_TYPE : uint8_t {
  CU_IND_PORT_READY = 0,
  CU_IND_CLOSED = 1,
  CU_IND_LINE_UP = 2,
  CU_IND_LINE_DOWN = 3,
  CU_IND_DEVICE_STATUS = 4,
};

// E1, telephony and RPF lines: ready (type 0) and closed.
inline constexpr uint8_t PL_IND_LINE_CLOSED = 1;
