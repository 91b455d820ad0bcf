// The interfaces of the virtual lines: if_ctrl (row 10), if_ctrl_vlan (row 12) and bridge (row 9).
//
// A virtual line's lower process (ip_ctrl, ppp_ctrl, pptp_ctrl, or bridge for the bridge lines) asks
// if_ctrl to activate the line's interface (MSG_CC_COMMON event 7). if_ctrl then, one after the
// other, has pl_ctrl open the physical line, if_ctrl_base_main bring up its base interface and
// if_ctrl_vlan put the line's VLAN devices on it; for an IPTV line behind an ISP box it builds the
// bridge "br<VL>" around the interface; it registers the interface for statistics, starts the capture
// and reports the interface up (events 13 and 8 with the line record). A deactivation unwinds the
// same layers in reverse order.
//
// if_ctrl_vlan makes the VLAN devices ("<lower>.<vid>", outermost first) and shares a device between
// the lines that use the same VLAN at the same place on the same base interface: made with the
// first, removed with the last.
//
// bridge passes everything on to if_ctrl unless bridge mode is configured; in bridge mode its line 24
// owns the bridge "bridge0" and every further line's interface becomes a port of it.
//
// Each process handles one message to its end before the next; the dispatch functions below are
// what the process loops call for every message (and what tests and fuzz targets call).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/configuration/source/conf_types.h"
#include "kerdosem/source/messages.h"
#include "phys/if_base/source/if_ctrl_base_main.h"

inline constexpr size_t IFC_NAME_SIZE = 20;  // interface names in messages and records
inline constexpr const char *IFC_NO_NAME = "if_no_name";

// ---- MSG_CC_IF_COMMON (43-byte body) between if_ctrl and if_ctrl_vlan ----
enum IFC_IF_COMMON_EVENT_TYPE : uint8_t {
  IFC_EV_SHDSL_DETECT = 0,  // if_ctrl -> hal_ctrl: which SHDSL transport runs
  IFC_EV_SHDSL_FOUND = 1,   // the SHDSL controller -> if_ctrl: byte 16 the transport
  IFC_EV_BASE = 2,          // if_ctrl -> if_ctrl_base_main
  IFC_EV_BASE_ANSWER = 3,
  IFC_EV_BASE_LOST = 4,
  IFC_EV_VLAN = 5,          // if_ctrl -> if_ctrl_vlan
  IFC_EV_VLAN_ANSWER = 6,
};
inline constexpr size_t IFC_UP_AT = 16;            // 1 request, 0 release; the answers' result
inline constexpr size_t IFC_VLAN_NAME_AT = 17;     // request: base interface; release: interface
inline constexpr size_t IFC_VLAN_MAC_AT = 37;
inline constexpr size_t IFC_VLAN_ACCESS_AT = 43;
inline constexpr size_t IFC_VLAN_PLATFORM_AT = 44;
inline constexpr size_t IFC_VLAN_TRANSPORT_AT = 45;
inline constexpr size_t IFC_VLAN_KEEP_AT = 46;     // release: the device is gone, run nothing
inline constexpr size_t IFC_VLAN_MADE_AT = 17;     // answer: 1 when VLAN devices are in use
inline constexpr size_t IFC_VLAN_IFNAME_AT = 18;   // answer: the interface the line uses

// The TPID that vconfig sets for a tag's TPID index (0 and 1); 0 for any other index.
uint16_t if_vlan_tpid(uint8_t index);

// ---- if_ctrl_vlan ----
struct IF_VLAN_TAG_TYPE {
  uint16_t wVlanId;
  uint8_t bPriority;
  uint8_t bTpidIndex;
};
struct IF_VLAN_RECORD_TYPE {
  LX_MSG_CTRL_TYPE tCtrl;                 // of the last request or release; the answers carry it back
  uint8_t bTagCount;                      // 0, 1 or 2
  IF_VLAN_TAG_TYPE atTag[2];              // [0] innermost (tag 1), [count-1] outermost
  char acBaseIfName[IFC_NAME_SIZE + 1];
  uint8_t abMac[6];                       // the request's MAC with the line's role offset
  char acIfName[IFC_NAME_SIZE + 1];       // the topmost device
  char acIfName2[IFC_NAME_SIZE + 1];
  uint8_t bAccessId;
  uint8_t bVlId;
  uint8_t bInUse;                         // from request to release
  uint8_t bVlanMade;                      // the request ended with VLAN devices in use
  uint8_t bPlId;
};
extern IF_VLAN_RECORD_TYPE a1tIfVlanRecord[NOF_VIRTUAL_LINES];

void if_vlan_init();
// The handling of *msg; takes it over (releases it or passes it on).
void if_vlan_dispatch(LX_MSG_TYPE **msg);
void if_vlan_message_evaluation();  // row 12's main; never returns
ALL_CONF_TYPE *if_vlan_conf();

// ---- if_ctrl ----
enum IF_STATE_TYPE : uint32_t {
  IF_STATE_IDLE = 0,
  IF_STATE_STARTING = 1,
  IF_STATE_STARTING_BASE = 2,
  IF_STATE_STARTING_VLAN = 3,
  IF_STATE_ACTIVATED = 4,
  IF_STATE_DEACT_AWAITING = 5,
  IF_STATE_STOPPING_VLAN = 6,
  IF_STATE_STOPPING_BASE = 7,
  IF_STATE_STOPPING = 8,
};
inline constexpr uint32_t IF_NOF_STATES = 9;

void if_ctrl_init();
void if_ctrl_free_all();
void if_ctrl_dispatch(LX_MSG_TYPE **msg);
void if_ctrl_main();  // row 10's main; never returns
uint32_t if_ctrl_state(uint8_t vl);
ALL_CONF_TYPE *if_ctrl_conf();

// ---- bridge ----
enum BRIDGE_STATE_TYPE : uint32_t {
  BRIDGE_STATE_IDLE = 0,
  BRIDGE_STATE_ACTIVATING = 1,
  BRIDGE_STATE_ACTIVATED = 2,
};
void bridge_init();
void bridge_free_all();
void bridge_dispatch(LX_MSG_TYPE **msg);
void bridge_message_evaluation();  // row 9's main; never returns
uint32_t bridge_state();
bool bridge_member(uint8_t vl);
ALL_CONF_TYPE *bridge_conf();

// ---- shared ----
// A name from a message field of size bytes: 1 to 15 of [A-Za-z0-9._-], not "." or "..", or the
// placeholder "if_no_name" where allowed.
bool ifc_name_ok(const uint8_t *field, size_t size);
// Copies a name field (size bytes, possibly without its zero) into out (IFC_NAME_SIZE + 1 bytes).
void ifc_copy_name(char *out, const uint8_t *field, size_t size);

// Log lines: the tag and the function (if_base_log of the base interfaces' process).
#define IF_LOG(...) if_base_log("IF", __LINE__, __func__, __VA_ARGS__)
#define IFV_LOG(...) if_base_log("IF_V", __LINE__, __func__, __VA_ARGS__)
#define BRIDGE_LOG(...) if_base_log("BRIDGE_0", __LINE__, __func__, __VA_ARGS__)
