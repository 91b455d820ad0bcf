// The xDSL line controller (record tXdsl, program xdsl_ctrl) and its chip adapters.
//
// One controller serves several access types on several modem chip platforms. The access type and
// platform of an open request, or of the program's report of the access it runs, choose a chip
// adapter: it completes the chip parameters of the open request, sets the line's base interface,
// switch port and statistics source, rebuilds the record's action lists and switches the line
// relays. The controller itself is the open/close/reconnect machine every medium controller has,
// plus the move to another access while the line is open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/adt_sm.h"
#include "hal/hw_ctrl.h"
#include "hal/framework/hw_line_machine.h"
#include "hal/framework/hw_tag_log.h"
#include "hal/include/pl_line_msgs.h"
#include "kerdosem/source/messages.h"

// ---- access types (bAccess of the access profile) and modem chip platforms ----
inline constexpr uint32_t AP_ACCESS_ADSL = 0;
inline constexpr uint32_t AP_ACCESS_VDSL = 1;
inline constexpr uint32_t AP_ACCESS_COPPER_TESTS = 8;
inline constexpr uint32_t AP_ACCESS_GFAST = 12;
inline constexpr uint32_t AP_ACCESS_HW_BASIS = 19;

inline constexpr uint32_t XDSL_PLATFORM_16 = 16;    // ltq
inline constexpr uint32_t XDSL_PLATFORM_32 = 32;    // ltq
inline constexpr uint32_t XDSL_PLATFORM_272 = 272;  // bcm
inline constexpr uint32_t XDSL_PLATFORM_288 = 288;  // bcm
inline constexpr uint32_t XDSL_PLATFORM_512 = 512;  // sck

// ---- MSG_CE_PL_XDSL_REQ / MSG_CE_PL_XDSL_IND, offsets from the start of the message ----
inline constexpr uint16_t XDSL_REQ_BODY = pl_medium_of(MSG_CE_PL_XDSL_REQ)->wReqBody;
inline constexpr uint16_t XDSL_REQ_GFAST_MODE = 17;  // u32; above 2 selects the `c` G.fast parameters
inline constexpr uint16_t XDSL_REQ_NOF_ENTRIES = 85;
inline constexpr uint16_t XDSL_REQ_ENTRY = 86;  // entry i at 86 + 110 i
inline constexpr uint16_t XDSL_ENTRY_SIZE = 110;
inline constexpr uint16_t XDSL_ENTRY_PLATFORM = 4;  // u32 after the u32 access type
inline constexpr uint16_t XDSL_ENTRY_PARAMS = 8;    // the chip-parameter block
inline constexpr uint16_t XDSL_PARAM_BLOCK_SIZE = 102;
inline constexpr uint16_t XDSL_REQ_EDITION_WORD = 306;  // u32
inline constexpr uint8_t XDSL_MAX_ACCESS_ENTRIES = 2;   // what the request body holds
// Request events and indication types: the line protocol's (pl_line_msgs.h).

// ---- the controller ----
enum XDSL_STATE_TYPE : uint32_t {
  XDSL_STATE_IDLE = 0,
  XDSL_STATE_OPENING = 1,
  XDSL_STATE_OPENED = 2,
  XDSL_STATE_CHANGE_ACCESS = 3,
  XDSL_STATE_RECONNECT = 4,
  XDSL_STATE_CLOSING = 5,
  XDSL_STATE_CLOSED = 6,
};
inline constexpr uint32_t XDSL_NOF_STATES = 7;

// The controller's private record, between fpStart and fpStop.
struct XDSL_HW_MEM_TYPE {
  HW_LINE_MEM_TYPE tLine;   // first: the machine, the kept open, close and reconnect messages, the line
  LX_MSG_TYPE tAccessBuf;   // the program's last access indication
  uint32_t eAccess;         // access type in use
  uint32_t ePlatform;       // modem chip platform in use
};
static_assert(offsetof(XDSL_HW_MEM_TYPE, tLine) == 0);

void xdsl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);
// The major stack of an MVL pair on the xDSL line, bound to no record on this board.
void xdsl_major_mvl_hw_func_init(HW_CTRL_FUNCS_TYPE *f);

// ---- access dispatch (the adapter for an access type and platform) ----
// Completes the open request in *pptMsg (the word at 306-309 and the parameter block of every
// access entry) and sends it to the program's queue; *pptMsg is NULL once it was sent.
void xdsl_open(uint32_t eIpcId, LX_MSG_TYPE **pptMsg);
// Empties the seven action lists, then the adapter sets the attributes and builds the lists anew.
void xdsl_set_iface_settings(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr, uint32_t eAccess,
                             uint32_t ePlatform);
// The same for the major stack of an MVL pair, whose G.fast chip on platform 32 takes the ltq G.fast
// settings.
void xdsl_major_mvl_set_iface_settings(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr, uint32_t eAccess,
                                       uint32_t ePlatform);
void xdsl_relay_enable(uint32_t eAccess, uint32_t ePlatform);
void xdsl_relay_disable(uint32_t eAccess, uint32_t ePlatform);

// ---- chip adapters ----
// Open operations: the 102-byte parameter block of one access entry, from hal_ctrl's configuration.
void xdsl_ltq_adsl_open(uint8_t *pbParams);
void xdsl_ltq_vdsl_open(uint8_t *pbParams);
void xdsl_ltq_vdsl_open_echo(uint8_t *pbParams);
void xdsl_ltq_gfast_r_open(uint8_t *pbParams);
void xdsl_ltq_gfast_c_open(uint8_t *pbParams);
void xdsl_ltq_gfast_open_echo(uint8_t *pbParams);
void xdsl_bcm_adsl_open(uint8_t *pbParams);
void xdsl_bcm_vdsl_open(uint8_t *pbParams);
void xdsl_sck_gfast_open(uint8_t *pbParams);

// Interface settings: statistics source, power, switch port, VLAN, base interface, action steps.
void xdsl_ltq_adsl_iface_settings(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr);
void xdsl_ltq_vdsl_iface_settings(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr);
void xdsl_ltq_gfast_iface_settings(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr);
void xdsl_bcm_adsl_iface_settings(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr);
void xdsl_bcm_vdsl_iface_settings(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr);
void xdsl_sck_gfast_iface_settings(HW_CTRL_TYPE *ptHwCtrl, HW_CTRL_HW_ATTR_TYPE *ptHwAttr);

// Relays through the menu; enable and disable of a pair switch the same relays in the same order.
void xdsl_ltq_adsl_relay_enable();
void xdsl_ltq_adsl_relay_disable();
void xdsl_ltq_vdsl_relay_enable(uint32_t eAccess);
void xdsl_ltq_vdsl_relay_disable(uint32_t eAccess);
void xdsl_ltq_gfast_relay_enable();
void xdsl_ltq_gfast_relay_disable();
void xdsl_bcm_adsl_relay_enable();
void xdsl_bcm_adsl_relay_disable();
void xdsl_bcm_vdsl_relay_enable(uint32_t eAccess);
void xdsl_bcm_vdsl_relay_disable(uint32_t eAccess);
void xdsl_sck_gfast_relay_enable();
void xdsl_sck_gfast_relay_disable();

// ---- log lines ----
#define XDSL_LOG(...) hw_tag_log(LOG_RED "HW_XDSL %4d %s:" LOG_COL(45), __LINE__, __func__, __VA_ARGS__)
