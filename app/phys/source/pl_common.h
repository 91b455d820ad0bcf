// What pl_ctrl's ports share: the request of every medium with its open body, the menu copies of
// the indications, the trace registration of a line, and the settings the requests are made from
// (the selected access profile, MAC addresses, the physical measuring mode of the Ethernet lines,
// link speeds, the telephony record and the system-information record).
//
// Everything here reads pl_ctrl's own configuration copy (ptAllConf) and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byteorder.h"
#include "common_lib/configuration/source/conf_types.h"
#include "common_lib/prefix_style.h"
#include "hal/include/pl_line_msgs.h"
#include "kerdosem/source/messages.h"

// The configuration copy of pl_ctrl.
extern ALL_CONF_TYPE *const ptAllConf;

// Access types (bAccess, byte 0 of an access profile) that pl_ctrl tells apart.
enum PL_ACCESS_TYPE : uint8_t {
  AP_ACCESS_ADSL = 0,
  AP_ACCESS_VDSL = 1,
  AP_ACCESS_SHDSL = 2,
  AP_ACCESS_ETH = 3,
  AP_ACCESS_TEL_ISDN = 4,
  AP_ACCESS_TEL_POTS = 6,
  AP_ACCESS_TEL_SPECIAL = 7,
  AP_ACCESS_COPPER_TESTS = 8,
  AP_ACCESS_GPON = 9,
  AP_ACCESS_BONDED_CHOICE = 11,  // bonded VDSL only while the modem runs VDSL
  AP_ACCESS_GFAST = 12,
  AP_ACCESS_OPTICAL = 14,
  AP_ACCESS_XGSPON = 18,
  AP_ACCESS_HW_BASIS = 19,
};
// The access-profile mode of the PON special mode.
inline constexpr uint8_t AP_MODE_PON_SPECIAL = 9;

// ---- the media: index of a medium's row in PL_MEDIA (pl_line_msgs.h) ----
enum PL_MEDIUM_ID : uint8_t {
  PL_MEDIUM_XDSL,
  PL_MEDIUM_ETH,
  PL_MEDIUM_GPON,
  PL_MEDIUM_MOBILE_RADIO,
  PL_MEDIUM_WLAN,
  PL_MEDIUM_BLUETOOTH,
  PL_MEDIUM_CU,
  PL_MEDIUM_E1,
  PL_MEDIUM_OPM,
  PL_MEDIUM_RAVELL,
  PL_MEDIUM_TEL,
  PL_MEDIUM_FMS,
  PL_MEDIUM_CAL,
  PL_MEDIUM_GHN,
  PL_MEDIUM_RPF,
  PL_NOF_MEDIUM_IDS,
};
static_assert(PL_MEDIA[PL_MEDIUM_ETH].wReqId == MSG_CE_PL_ETH_REQ);
static_assert(PL_MEDIA[PL_MEDIUM_TEL].wReqId == MSG_CE_PL_TEL_REQ);
static_assert(PL_MEDIA[PL_MEDIUM_RPF].wReqId == MSG_CE_PL_RPF_REQ);
static_assert(PL_NOF_MEDIUM_IDS + 1 == PL_NOF_MEDIA, "every medium but the spare one");

// ---- records ----

inline constexpr size_t PL_MAC_TEXT_SIZE = 18;  // "%02X:..:%02X" and its NUL

// The 64-byte system-information record of several open requests.
struct PL_SYS_INFO_TYPE {
  char acMaker[16];       // 0: "morva"
  char acDeviceType[16];  // 16: device-record text at its byte 22
  char acSerial[16];      // 32: device-record u32 at its byte 44, in decimal
  char acText62[16];      // 48: device-record text at its byte 62
};
static_assert(sizeof(PL_SYS_INFO_TYPE) == 64);
RECORD_OFFSET(PL_SYS_INFO_TYPE, acDeviceType, 16);
RECORD_OFFSET(PL_SYS_INFO_TYPE, acSerial, 32);
RECORD_OFFSET(PL_SYS_INFO_TYPE, acText62, 48);
inline constexpr const char *PL_MAKER_NAME = "morva";

// The telephony record of the E1 and telephony open requests (from message byte 16).
struct PL_TEL_CONFIG_TYPE {
  uint8_t bKind;        // 0: line kind, written by the caller (0..3)
  uint8_t abByte[15];   // 1..15 by kind
  uint8_t bT0;          // 16: the configuration's telephony byte T0
};
static_assert(sizeof(PL_TEL_CONFIG_TYPE) == 17);
RECORD_OFFSET(PL_TEL_CONFIG_TYPE, bT0, 16);

// An Ethernet settings block of the physical settings (at their byte 0 and byte 163).
inline constexpr uint8_t PL_ETH_NOF_MODES = 9;
struct PL_ETH_MODE_TYPE {
  uint8_t bMode;     // mode id 0..8
  uint8_t bEnabled;  // 1 enabled
};
struct PL_ETH_CONFIG_TYPE {
  uint8_t bAutoNegOff;                         // 0: 0 auto-negotiation, 1 fixed mode
  struct {
    uint8_t bSpeed;                            // 1: link-speed code of the fixed mode
    uint8_t bFixed2;                           // 2
    uint8_t bFixed3;                           // 3
  } tAutoNegOff;
  PL_ETH_MODE_TYPE atMode[PL_ETH_NOF_MODES];   // 4..21: the modes offered by auto-negotiation
  uint8_t bPauseMode;                          // 22
};
static_assert(sizeof(PL_ETH_CONFIG_TYPE) == 23);
RECORD_OFFSET(PL_ETH_CONFIG_TYPE, atMode, 4);
RECORD_OFFSET(PL_ETH_CONFIG_TYPE, bPauseMode, 22);
inline constexpr size_t PL_ETH_CONFIG_SECOND_AT = 163;  // the block of a line that is not the profile's
static_assert(PL_ETH_CONFIG_SECOND_AT + sizeof(PL_ETH_CONFIG_TYPE) <= ACCESS_PROFILE_PHYS_CONFIG_LENGTH);

// Message offsets of a body record: the body starts at message byte 15 with the event.
#define PL_MSG_OFFSET(type, member, off) static_assert(LX_MSG_HEADER_SIZE + offsetof(type, member) == (off), #type "." #member)

// MSG_CE_PL_ETH_REQ, open.
struct PL_ETH_REQ_BODY_TYPE {
  uint8_t bEvent;                  // 15
  uint8_t bFixedMode;              // 16: 0 auto-negotiation, 1 fixed
  uint8_t abMode[PL_ETH_NOF_MODES];  // 17..25: one byte per mode
  uint8_t abPause[2];              // 26, 27
  uint8_t bFixed2;                 // 28
  uint8_t bSpeed;                  // 29
  uint8_t bFixed3;                 // 30
  uint8_t bAutoNeg;                // 31: 1 when 16 is 0
  uint8_t bSpeedAgain;             // 32: byte 29 again
  uint8_t bFixed3Again;            // 33: byte 30 again
  PL_SYS_INFO_TYPE tSysInfo;       // 34..97
  uint8_t bPhysicMode;             // 98
  char acMac[PL_MAC_TEXT_SIZE];    // 99..116
  uint8_t ab117[2];
};
static_assert(sizeof(PL_ETH_REQ_BODY_TYPE) == 104);
PL_MSG_OFFSET(PL_ETH_REQ_BODY_TYPE, abMode, 17);
PL_MSG_OFFSET(PL_ETH_REQ_BODY_TYPE, abPause, 26);
PL_MSG_OFFSET(PL_ETH_REQ_BODY_TYPE, bSpeed, 29);
PL_MSG_OFFSET(PL_ETH_REQ_BODY_TYPE, bAutoNeg, 31);
PL_MSG_OFFSET(PL_ETH_REQ_BODY_TYPE, tSysInfo, 34);
PL_MSG_OFFSET(PL_ETH_REQ_BODY_TYPE, bPhysicMode, 98);
PL_MSG_OFFSET(PL_ETH_REQ_BODY_TYPE, acMac, 99);

// MSG_CE_PL_GPON_REQ, open.
inline constexpr size_t PL_GPON_SERIAL_SIZE = 17;
struct PL_GPON_REQ_BODY_TYPE {
  uint8_t bEvent;                       // 15
  char acSerial[PL_GPON_SERIAL_SIZE];   // 16..32
  char acText1[37];                     // 33..69
  char acText2[21];                     // 70..90
  char acText3[15];                     // 91..105
  uint8_t bByte;                        // 106
  be32 dwMode;                          // 107..110
  char acMac[PL_MAC_TEXT_SIZE];         // 111..128
  uint8_t ab129[2];
};
static_assert(sizeof(PL_GPON_REQ_BODY_TYPE) == 116);
PL_MSG_OFFSET(PL_GPON_REQ_BODY_TYPE, acText1, 33);
PL_MSG_OFFSET(PL_GPON_REQ_BODY_TYPE, acText2, 70);
PL_MSG_OFFSET(PL_GPON_REQ_BODY_TYPE, acText3, 91);
PL_MSG_OFFSET(PL_GPON_REQ_BODY_TYPE, bByte, 106);
PL_MSG_OFFSET(PL_GPON_REQ_BODY_TYPE, dwMode, 107);
PL_MSG_OFFSET(PL_GPON_REQ_BODY_TYPE, acMac, 111);

// MSG_CE_PL_GHN_REQ, open.
struct PL_GHN_REQ_BODY_TYPE {
  uint8_t bEvent;          // 15
  be32 dwProfileByte2;     // 16..19
  uint8_t abPhys[43];      // 20..62: physical settings 0..42
  uint8_t ab63[20];
};
static_assert(sizeof(PL_GHN_REQ_BODY_TYPE) == 68);
PL_MSG_OFFSET(PL_GHN_REQ_BODY_TYPE, abPhys, 20);

// MSG_CE_PL_MOBILE_RADIO_REQ, open.
struct PL_MOBILE_RADIO_REQ_BODY_TYPE {
  uint8_t bEvent;              // 15
  uint8_t bPhys0;              // 16
  uint8_t abProfile[9];        // 17..25: access-profile bytes 1..9
  PL_SYS_INFO_TYPE tSysInfo;   // 26..89
};
static_assert(sizeof(PL_MOBILE_RADIO_REQ_BODY_TYPE) == 75);
PL_MSG_OFFSET(PL_MOBILE_RADIO_REQ_BODY_TYPE, abProfile, 17);
PL_MSG_OFFSET(PL_MOBILE_RADIO_REQ_BODY_TYPE, tSysInfo, 26);

// MSG_CE_PL_WLAN_REQ, open.
inline constexpr size_t PL_WLAN_SSID_SIZE = 33;
inline constexpr size_t PL_WLAN_KEY_SIZE = 41;
struct PL_WLAN_REQ_BODY_TYPE {
  uint8_t bEvent;                   // 15
  be32 dwMode;                      // 16..19
  char acSsid[PL_WLAN_SSID_SIZE];   // 20..52
  char acKey[PL_WLAN_KEY_SIZE];     // 53..93
  uint8_t abBssid[6];               // 94..99
  uint8_t boWps;                    // 100
  uint8_t ab101[114];
};
static_assert(sizeof(PL_WLAN_REQ_BODY_TYPE) == 200);
PL_MSG_OFFSET(PL_WLAN_REQ_BODY_TYPE, acSsid, 20);
PL_MSG_OFFSET(PL_WLAN_REQ_BODY_TYPE, acKey, 53);
PL_MSG_OFFSET(PL_WLAN_REQ_BODY_TYPE, abBssid, 94);
PL_MSG_OFFSET(PL_WLAN_REQ_BODY_TYPE, boWps, 100);

// MSG_CE_PL_E1_REQ and MSG_CE_PL_TEL_REQ, open.
struct PL_TEL_REQ_BODY_TYPE {
  uint8_t bEvent;               // 15
  PL_TEL_CONFIG_TYPE tConfig;   // 16..32, its kind at 16
};
static_assert(sizeof(PL_TEL_REQ_BODY_TYPE) == 18);

// MSG_MC_IND to the menu.
inline constexpr uint16_t PL_MC_IND_BODY = 126;
inline constexpr size_t PL_MC_IND_CLOSE_KIND_AT = 17;  // code 5: 1 closed on request, 2 not
// MSG_CC_COMMON_INFO event 0: the rates.
struct PL_RATES_TYPE {
  PREFIX_STYLE_TYPE tDown;  // 16
  PREFIX_STYLE_TYPE tUp;    // 21
};
static_assert(sizeof(PL_RATES_TYPE) == 10);
inline constexpr uint8_t PL_CC_INFO_RATES = 0;
// MSG_CE_CMD: the menu command's bytes 15..41.
inline constexpr uint16_t PL_CE_CMD_BODY = 27;
// MSG_CC_TRACE_CTRL.
inline constexpr uint16_t PL_TRACE_CTRL_BODY = 13;
inline constexpr size_t PL_TRACE_RECORD_SIZE = 12;
enum PL_TRACE_EVENT_TYPE : uint8_t { PL_TRACE_REGISTER = 2, PL_TRACE_UNREGISTER = 3 };

// ---- requests and menu copies ----

// The medium's request to dest for a line: the event alone, or for event 0 (open) with the open
// body of the medium. service is the service number of the ports that carry one in header byte 6
// (WLAN, Bluetooth). Returns the send's result, 0 when no buffer could be had.
int32_t pl_common_send_req(PL_MEDIUM_ID medium, uint8_t dest, uint8_t line, uint8_t service, uint8_t event);

// The menu copy of a medium's indication (ind points at its byte 15) for a line: the copy's body
// is the first bytes of the indication body. Withheld where the medium withholds it while the
// selected access is the hardware basis; nothing for a medium without a copy.
int32_t pl_common_send_mc_ind(PL_MEDIUM_ID medium, const uint8_t *ind, uint8_t line);
// MSG_MC_PL_OFF_IND {kind, value} of an OFF SFP line.
int32_t pl_common_send_mc_off_ind(uint8_t kind, uint8_t value, uint8_t line);
// MSG_MC_PL_OTDR_IND {type, value} of the OTDR line (no port of this system sends it).
int32_t pl_common_send_mc_otdr_ind(uint8_t type, uint8_t value, uint8_t line);

// MSG_CC_TRACE_CTRL to trace_ctrl: register (2) or unregister (3) a line for line traces, with the
// port's 12-byte record (zeros when record is NULL).
int32_t pl_common_send_trace_ctrl(uint8_t line, const uint8_t *record, uint8_t event);

// ---- settings ----

// The selected access profile; a profile of zeros while none is selected.
const ACCESS_PROFILE_TYPE *pl_common_access_profile();
uint8_t pl_common_selected_access();
// The physical settings of the selected access profile (profile byte 20 on), and the profile from
// its byte 1 on.
const uint8_t *pl_common_conf_get_phys_ip_profile();
const uint8_t *pl_common_conf_get_access_ip_profile();

enum MAC_ADDR_SRC_TYPE : uint8_t { PL_MAC_BY_RULE = 0, PL_MAC_BASE = 1, PL_MAC_SECOND = 2 };
// The MAC address text ("%02X:%02X:%02X:%02X:%02X:%02X") of a source into out (18 bytes); out is
// left as it was for an unknown source or rule. line: the line whose instance its log lines name.
void pl_common_get_mac_address(uint8_t eMacAddrSrc, char *out, uint8_t line);

// 1 while an Ethernet line runs in the physical measuring mode (no menu copies, byte 98 of the
// open request).
uint8_t pl_common_eth_get_physic_mode_flag();

// Bit/s of a link-speed code; the unknown rate (2^64 - 2) for any other code.
inline constexpr uint64_t PL_UNKNOWN_RATE = 0xFFFFFFFFFFFFFFFEull;
uint64_t pl_common_get_iface_speed(uint8_t code, uint8_t line);

// Fills the telephony record by its kind (byte 0) from the selected access profile and the
// configuration's telephony bytes.
void pl_common_set_telephony_config(PL_TEL_CONFIG_TYPE *rec, uint8_t line);
// Where the configuration keeps the telephony bytes T0 to T6: bytes 0 to 6 of the ISDN item.
inline constexpr size_t PL_TEL_CONF_BYTES = 7;

void pl_common_set_xdsl_sys_info(const DEVICE_CONFIG_TYPE *dev, PL_SYS_INFO_TYPE *out);

// The Bluetooth stack's configuration for a Bluetooth line, written when its port starts. This
// system has no Bluetooth stack of its own to configure (the line's control program brings its
// own): nothing is written.
void pl_common_write_bluez_configuration(uint8_t line);
