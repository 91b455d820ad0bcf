// What the hardware controllers share: the controller-to-controller message MSG_CE_HW_COMMON, the
// action-list engine, the senders of the line requests that end an outside program, the relay
// request to the menu, the VLAN and base-interface helpers, the growable kept message, and the
// indications to the HAL instances' requesters.
//
// Controllers never call each other: every MSG_CE_HW_COMMON goes to hal_ctrl's own queue and is
// handed by it to the receiving controller's fpMsgEval, so the order of the steps is the order of
// the queue.
#pragma once

#include <cstdint>

#include "hal/hw_ctrl.h"
#include "hal/include/pl_line_msgs.h"
#include "kerdosem/source/messages.h"

// ---- MSG_CE_HW_COMMON (198) ----
inline constexpr uint16_t CE_HW_COMMON_BODY = 190;
inline constexpr uint16_t CE_HW_COMMON_DATA_SIZE = 178;
// Message offsets.
inline constexpr uint16_t HW_MSG_EVENT = 15;
inline constexpr uint16_t HW_MSG_SENDER = 16;     // u32 eSender: the sending controller
inline constexpr uint16_t HW_MSG_RECEIVER = 20;   // u32 eReceiver: the controller that evaluates it
inline constexpr uint16_t HW_MSG_OPTION_PCB = 24;
inline constexpr uint16_t HW_MSG_VIRTUAL_DEV = 25;
inline constexpr uint16_t HW_MSG_LIST_ID = 26;
inline constexpr uint16_t HW_MSG_DATA = 27;

inline constexpr uint32_t EVENT_CE_HW_RECONNECT = 12;
inline constexpr uint32_t EVENT_CE_HW_RECONNECTED = 13;
inline constexpr uint32_t EVENT_CE_HW_ACTIONS_DONE = 51;

// ---- action lists ----
// The list of an id 0..6; any other id is logged and gives NULL.
HW_ACTION_KIND_TYPE *hw_common_get_action_kind(HW_CTRL_HW_ATTR_TYPE *ptHwAttr, uint32_t eActionId);
// Every list back to idle (called by every fpStart).
void hw_common_init_action_lists(HW_CTRL_HW_ATTR_TYPE *ptHwAttr);
// Appends the step {eEvent, eIpcId} to a list.
void _hw_common_action_add(uint32_t eActionId, uint32_t eIpcId, uint32_t eEvent, HW_CTRL_HW_ATTR_TYPE *ptHwAttr);
// The engine: starts a list (idle or done), or takes msg as the answer to the step in progress and
// sends the next step; a finished or empty list reports EVENT_CE_HW_ACTIONS_DONE to the record
// itself. eInstTypeId goes into byte 4 of everything it sends; data (178 bytes) or NULL.
void hw_common_process_actions(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr, uint32_t eInstTypeId,
                               uint32_t eActionId, const LX_MSG_TYPE *msg, const uint8_t *data);
// msg answers the step in progress: event = step event + 1 and sender word = step IpcId.
bool hw_common_check_action(HW_CTRL_HW_ATTR_TYPE *ptHwAttr, uint32_t eActionId, const LX_MSG_TYPE *msg);
bool hw_common_action_reconnect_available(HW_CTRL_HW_ATTR_TYPE *ptHwAttr);

// Builds MSG_CE_HW_COMMON from the record (sender) to the receiver and sends it to hal_ctrl.
int32_t hw_common_send_msg_ce_hw_common(HW_CTRL_TYPE *ptHwCtrl, uint32_t eEvent, uint32_t eActionId,
                                        uint32_t eReceiver, uint32_t eInstTypeId, const uint8_t *data);
// Returns an answer that an outside program built from a step request to the controller that
// asked: swaps the sender and receiver words and sends the buffer to hal_ctrl (*msg NULL afterwards).
void hw_common_forward_indication_to_action_required_process(LX_MSG_TYPE **msg);
// The preset fpTerm: SIGTERM to the worker.
void hw_common_hwctrl_method_default_term(HW_CTRL_TYPE *ptHwCtrl);

// ---- line requests to an outside program (body zero beyond the event) ----
int32_t hw_common_send_xdsl_req(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
int32_t hw_common_send_eth_req(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
int32_t hw_common_send_gpon_req(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
int32_t hw_common_send_wlan_req(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
int32_t hw_common_send_mobile_radio_req(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
int32_t hw_common_send_optical_power_meter_req(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
int32_t hw_common_send_ravell_req(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
int32_t hw_common_send_ghn_req(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
int32_t hw_common_send_bluetooth_req(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
int32_t hw_common_send_cu_req(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
int32_t hw_common_send_tel_req(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
int32_t hw_common_send_spare_req(uint8_t dest, uint8_t bByte4, uint8_t bEvent);
int32_t hw_common_send_fms_req(uint8_t dest, uint8_t bByte4, uint8_t bEvent);

// ---- relay request to the menu ----
enum XMD_RELAY_CTRL_TYPE : uint8_t {
  XMD_RELAY_CTRL_CH0 = 0,
  XMD_RELAY_CTRL_CH1 = 1,
  XMD_RELAY_CTRL_CH2 = 2,
  XMD_RELAY_CTRL_GFAST = 3,
  XMD_RELAY_CTRL_BRI = 4,
  XMD_RELAY_CTRL_PRI = 5,
  XMD_RELAY_CTRL_POTS = 6,
  XMD_RELAY_CTRL_LED0 = 7,
  XMD_RELAY_CTRL_LED1 = 8,
  XMD_RELAY_CTRL_ECHO_CH0 = 9,
  XMD_RELAY_CTRL_ECHO_CH1 = 10,
  XMD_RELAY_CTRL_2G5_SW = 11,
};
int32_t hw_common_hw_send_msg_mc_relay_req(uint8_t boOn, uint8_t bRelay);

// ---- VLAN and base interface ----
inline constexpr unsigned HW_BRIDGE_VLAN_TABLE_SIZE = 16;
// Keeps the bridge's two entries {be32 LX_PL_TYPE, VLAN high, VLAN low, tag byte, extra byte}.
void hw_common_hwctrl_set_vlan(const uint8_t *pbTable16);
// VLAN tag {1, id high, id low, further byte} and the extra byte of a controller's base interface;
// both left untouched when a bridged controller's line is not in the bridge table.
void hw_common_hwctrl_get_vlan(uint32_t eIpcId, uint8_t *pbTag4, uint8_t *pbExtra);
// The switch data of a connect (event 8) or disconnect (10) request on behalf of the controller
// eOwner, as eth_sw_ctrl takes it: the owner's switch port as decimal text at message bytes 28-47,
// the extra byte of its VLAN tag at 48 (0 for a disconnect), the port word (at most 3 characters)
// with its NUL at 54-57, 1 at 74, and for a connect the owner's 4-byte VLAN tag at 79-82. Returns
// the owner's attributes (the caller adds what else its request carries), NULL when eOwner is no
// controller (nothing is filled then).
inline constexpr uint16_t HW_SW_PORT = 27, HW_SW_SPARE = 49, HW_SW_CONNECT_KIND = 75;
inline constexpr uint32_t HW_SW_CONNECT_KIND_CPU = 3;
const HW_CTRL_HW_ATTR_TYPE *hw_common_fill_switch_request(uint8_t *pbMsg, uint8_t bEvent, uint32_t eOwner,
                                                          const char *pcPortWord);
// "if_no_name", caIfName, or caIfName.VLAN (the VLAN device is created when it does not exist).
void hw_common_hwctrl_get_base_interface_name(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr,
                                              char *pcName20);

// ---- kept messages ----
// Copies msg into *buffer, growing it as needed; a buffer that held a longer message keeps its
// length field (and the older bytes behind the new message).
void hw_common_restore_buffered_message(const LX_MSG_TYPE *msg, LX_MSG_TYPE **buffer);

// ---- indications ----
inline constexpr uint16_t CC_COMMON_BODY = PL_HAL_CC_COMMON_BODY;
// MSG_CC_COMMON to an instance's requester; body = the 1985 bytes after the event, or NULL.
int32_t hw_common_send_cc_ind(uint8_t bEvent, uint8_t dest, uint8_t bType, uint8_t bId, const uint8_t *body1985);
// MSG_CC_COMMON event 14 to pl_ctrl with the controller's base interface name.
int32_t hw_common_act_ind_update(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr, uint8_t bPlId);
// MSG_CC_HAL_TRANSFER has no sender on this board.
int32_t hw_common_send_msg_cc_hal_transfer(const void *ignored);

// Log lines of the shared controller code: red, "HW_COMMON %d %s:", the text at column 45.
void hw_common_log(int line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define HW_COMMON_LOG(...) hw_common_log(__LINE__, __func__, __VA_ARGS__)
// The board's own lines: "HW %4d %s:".
void hw_log(int line, const char *function, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define HW_LOG(...) hw_log(__LINE__, __func__, __VA_ARGS__)
