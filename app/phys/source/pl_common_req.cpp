// The requests of every medium with their open bodies, the menu copies of the indications and the
// trace registration of a line. One row per medium: the ids and lengths come from the line
// protocol's table (PL_MEDIA), the open body from the row's filler.
#include <cstdio>
#include <cstring>

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_select.h"
#include "kerdosem/source/msg_type_id.h"
#include "phys/source/pl_common.h"
#include "phys/source/pl_ctrl.h"

namespace {

using FILL_FN = void (*)(LX_MSG_TYPE *m, uint8_t line);

// One row of the MEDIA table below for each medium; MEDIA[i] must describe medium i, which
// media_in_id_order checks at compile time.
struct PL_MEDIUM_TYPE {
  PL_MEDIUM_ID eId;
  FILL_FN fpFillOpen;     // NULL: the open request carries the event alone
  bool boService;         // header byte 6 = the port's service number
  bool boWithheldHwBasis; // no menu copy while the selected access is the hardware basis
};

// Views the message body as a medium's open-body record; the static_assert rejects at compile time
// any record larger than a message body can hold.
template <class T>
T *body(LX_MSG_TYPE *m) {
  static_assert(sizeof(T) <= LX_MSG_MAX_BODY);
  return reinterpret_cast<T *>(m->abBody);
}

// Copies a text field of the configuration with its field's length, the last byte 0.
void copy_text(char *to, const uint8_t *from, size_t size) {
  // Only size - 1 bytes are copied and the last byte is set to 0, so the field ends in a NUL even
  // when the configuration's text fills it.
  memcpy(to, from, size - 1);
  to[size - 1] = 0;
}

// ---- Ethernet ----

// Where each auto-negotiation mode id (0..8) lies among the request's mode bytes 17..25.
constexpr uint8_t ETH_MODE_INDEX[PL_ETH_NOF_MODES] = {5, 4, 3, 2, 1, 0, 6, 7, 8};
// Checks the table's anchor: mode id 0 maps to index 5, so it lands at message byte 17 + 5 = 22.
static_assert(LX_MSG_HEADER_SIZE + offsetof(PL_ETH_REQ_BODY_TYPE, abMode) + ETH_MODE_INDEX[0] == 22);
// Pause mode -> request bytes 26 and 27.
constexpr uint8_t ETH_PAUSE[4][2] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}};
// Speed codes 0 to 5 go into byte 29; a higher code is logged and byte 29 is not written.
constexpr uint8_t ETH_MAX_SPEED_CODE = 5;
// eth1 offers every mode but mode 1 (request byte 21) and pauses both ways, whatever the settings.
constexpr uint8_t ETH1_MODES[PL_ETH_NOF_MODES] = {1, 1, 1, 1, 0, 1, 1, 1, 1};

// The line the selected Ethernet profile describes reads the settings block at physical byte 0 and
// gets its MAC by rule; every other line reads the block at byte 163 and gets the base MAC.
// Example: with auto-negotiation on, entry {bMode 3, bEnabled 1} sets abMode[ETH_MODE_INDEX[3]] =
// abMode[2], message byte 19, to 1; pause mode 1 gives bytes 26 and 27 the values 0 and 1. Entries
// with a mode id of 9 or more and pause modes of 4 or more are skipped.
void fill_eth_by_settings(PL_ETH_REQ_BODY_TYPE *b, uint8_t line) {
  const ACCESS_PROFILE_TYPE *ap = pl_common_access_profile();
  const bool profile_line = ap->bAccess == AP_ACCESS_ETH && ap->bPlType == line;
  const auto *cfg = reinterpret_cast<const PL_ETH_CONFIG_TYPE *>(pl_common_conf_get_phys_ip_profile() +
                                                                  (profile_line ? 0 : PL_ETH_CONFIG_SECOND_AT));
  pl_common_get_mac_address(profile_line ? PL_MAC_BY_RULE : PL_MAC_BASE, b->acMac, line);
  if (cfg->bAutoNegOff == 0) {
    b->bFixedMode = 0;
    for (const PL_ETH_MODE_TYPE &mode : cfg->atMode) {
      if (mode.bMode < PL_ETH_NOF_MODES) b->abMode[ETH_MODE_INDEX[mode.bMode]] = mode.bEnabled == 1 ? 1 : 0;
    }
    if (cfg->bPauseMode < 4) {
      b->abPause[0] = ETH_PAUSE[cfg->bPauseMode][0];
      b->abPause[1] = ETH_PAUSE[cfg->bPauseMode][1];
    }
  } else if (cfg->bAutoNegOff == 1) {
    b->bFixedMode = 1;
    if (cfg->tAutoNegOff.bSpeed <= ETH_MAX_SPEED_CODE) {
      b->bSpeed = cfg->tAutoNegOff.bSpeed;
    } else {
      PL_LINE_LOG(line, "unknown case ptEthConfig->tAutoNegOff.bSpeed <%d>", cfg->tAutoNegOff.bSpeed);
    }
    b->bFixed2 = cfg->tAutoNegOff.bFixed2 != 0 ? 1 : 0;
    b->bFixed3 = cfg->tAutoNegOff.bFixed3 != 0 ? 1 : 0;
  }
  // Bytes 31 to 33 are derived after either branch, so they repeat whatever bytes 16, 29 and 30
  // hold, including values the branches left unwritten.
  b->bPhysicMode = pl_common_eth_get_physic_mode_flag();
  b->bAutoNeg = b->bFixedMode == 0 ? 1 : 0;
  b->bSpeedAgain = b->bSpeed;
  b->bFixed3Again = b->bFixed3;
}

// eth1 takes its fixed modes and pauses; the internal Ethernet line gets no settings at all. Both,
// like every other line, still get the system information.
void fill_eth(LX_MSG_TYPE *m, uint8_t line) {
  auto *b = body<PL_ETH_REQ_BODY_TYPE>(m);
  if (line == PL_ETH1) {
    memcpy(b->abMode, ETH1_MODES, sizeof b->abMode);
    b->abPause[0] = 1;
    b->abPause[1] = 1;
  } else if (line != PL_INTERN_ETH) {
    fill_eth_by_settings(b, line);
  }
  pl_common_set_xdsl_sys_info(&ptAllConf->tDeviceConfig, &b->tSysInfo);
}

// ---- GPON and XGS-PON ----

constexpr uint8_t GPON_MODE_NORMAL = 0, GPON_MODE_1 = 1, GPON_MODE_HW_BASIS = 2, GPON_MODE_3 = 3;
constexpr size_t GPON_SERIALS_AT = 1;  // 17-byte entries of the physical settings
constexpr size_t GPON_VENDOR_SIZE = 4;

// A 12-character serial number (4 vendor characters and 8 hexadecimal digits) goes out with the
// vendor characters in hexadecimal; a 16-character one as it is.
void fill_gpon_serial(PL_GPON_REQ_BODY_TYPE *b, const uint8_t *phys, uint8_t line) {
  // Byte 0 of the physical settings selects the serial entry: entry k starts at 1 + 17k, so k = 2
  // reads bytes 35 to 51. An entry that would run past the settings is logged and the serial is
  // left unwritten.
  const uint8_t k = phys[0];
  const size_t at = GPON_SERIALS_AT + static_cast<size_t>(k) * PL_GPON_SERIAL_SIZE;
  if (at + PL_GPON_SERIAL_SIZE > ACCESS_PROFILE_PHYS_CONFIG_LENGTH) {
    PL_LINE_LOG(line, "SERIAL-NO index <%d> outside the settings, left empty", k);
    return;
  }
  const char *entry = reinterpret_cast<const char *>(phys + at);
  const size_t n = strnlen(entry, PL_GPON_SERIAL_SIZE);
  // A 12-character serial becomes 16 characters: each of the 4 vendor characters turns into two
  // hex digits (the character 'A' gives "41"), followed by the 8 digits as they stand.
  if (n == 12) {
    for (size_t i = 0; i < GPON_VENDOR_SIZE; ++i) {
      snprintf(&b->acSerial[2 * i], 3, "%.2X", static_cast<unsigned char>(entry[i]));
    }
    memcpy(&b->acSerial[2 * GPON_VENDOR_SIZE], entry + GPON_VENDOR_SIZE, 8);
  } else if (n == 16) {
    memcpy(b->acSerial, entry, 16);
  } else {
    PL_LINE_LOG(line, "can't convert SERIAL-NO, unknown size <%d> for autoconvertion", static_cast<int>(n));
  }
}

// Picks dwMode from the access: hardware basis 2; optical 1 when profile byte 1 is 4 and byte 2 is
// not, otherwise 3; GPON or XGS-PON in the PON special mode 3 when byte 1 is 10, otherwise 1. Only
// the normal mode 0 fills the serial and texts from the physical settings, and GPON and XGS-PON
// keep them at different offsets. The MAC is filled in every case.
void fill_gpon(LX_MSG_TYPE *m, uint8_t line) {
  auto *b = body<PL_GPON_REQ_BODY_TYPE>(m);
  const ACCESS_PROFILE_TYPE *ap = pl_common_access_profile();
  const uint8_t *phys = ap->abPhysConfig;
  const uint8_t *profile = pl_common_conf_get_access_ip_profile();  // from record byte 1
  const uint8_t p1 = profile[0];
  const uint8_t p2 = profile[1];
  uint32_t mode = GPON_MODE_NORMAL;
  if (ap->bAccess == AP_ACCESS_HW_BASIS) {
    mode = GPON_MODE_HW_BASIS;
  } else if (ap->bAccess == AP_ACCESS_OPTICAL) {
    mode = p1 == 4 && p2 != 4 ? GPON_MODE_1 : GPON_MODE_3;
  } else if ((ap->bAccess == AP_ACCESS_GPON || ap->bAccess == AP_ACCESS_XGSPON) &&
             ap->tSettings.bMode == AP_MODE_PON_SPECIAL) {
    mode = p1 == 10 ? GPON_MODE_3 : GPON_MODE_1;
  } else {
    fill_gpon_serial(b, phys, line);
    const bool gpon = ap->bAccess == AP_ACCESS_GPON;
    copy_text(b->acText1, phys + 86, sizeof b->acText1);
    copy_text(b->acText2, phys + (gpon ? 97 : 123), sizeof b->acText2);
    copy_text(b->acText3, phys + (gpon ? 118 : 144), sizeof b->acText3);
    b->bByte = phys[gpon ? 133 : 159];
  }
  b->dwMode = mode;
  pl_common_get_mac_address(PL_MAC_BY_RULE, b->acMac, line);
}

// ---- G.hn, mobile radio ----

void fill_ghn(LX_MSG_TYPE *m, uint8_t) {
  auto *b = body<PL_GHN_REQ_BODY_TYPE>(m);
  // Index 1 of the profile counted from its byte 1 is access-profile byte 2, widened to 32 bits;
  // the first 43 physical settings follow.
  b->dwProfileByte2 = pl_common_conf_get_access_ip_profile()[1];
  memcpy(b->abPhys, pl_common_conf_get_phys_ip_profile(), sizeof b->abPhys);
}

// Physical byte 0, then access-profile bytes 1 to 9 at message bytes 17 to 25, then the system
// information.
void fill_mobile_radio(LX_MSG_TYPE *m, uint8_t) {
  auto *b = body<PL_MOBILE_RADIO_REQ_BODY_TYPE>(m);
  b->bPhys0 = pl_common_conf_get_phys_ip_profile()[0];
  memcpy(b->abProfile, pl_common_conf_get_access_ip_profile(), sizeof b->abProfile);
  pl_common_set_xdsl_sys_info(&ptAllConf->tDeviceConfig, &b->tSysInfo);
}

// ---- WLAN ----

constexpr uint8_t WLAN_SERVICE_CLIENT = 10;
constexpr uint32_t WLAN_MODE_AP_LOW = 0, WLAN_MODE_AP_HIGH = 1, WLAN_MODE_CLIENT = 2;
constexpr uint8_t WLAN_HIGH_CHANNEL_MODE = 14;
// The WLAN client record: the management profile in use (byte 0 kind, SSID at 1, key at 34,
// mode at 75); the general WLAN settings: item 92 (SSID at 0, key at 33, BSSID at 74, WPS at 80).
constexpr size_t CLIENT_SSID_AT = 1, CLIENT_KEY_AT = 34, CLIENT_MODE_AT = 75;
constexpr size_t NW_SSID_AT = 0, NW_KEY_AT = 33, NW_BSSID_AT = 74, NW_WPS_AT = 80;

// Valid because pl_common_send_req writes the service number into the header before it calls the
// filler.
uint8_t wlan_service(LX_MSG_TYPE *m) { return m->tCtrl.bSvcId; }

// For the client service, a management profile of kind 0 supplies the SSID and key and keeps mode
// 2. A profile of another kind picks mode 0 when its byte 75 is below 14 and mode 1 otherwise,
// leaving SSID and key unwritten. Without a profile, mode 2 goes out with nothing else filled.
// Every other service copies SSID, key, BSSID and WPS from the general WLAN settings.
void fill_wlan(LX_MSG_TYPE *m, uint8_t line) {
  auto *b = body<PL_WLAN_REQ_BODY_TYPE>(m);
  uint32_t mode = WLAN_MODE_CLIENT;
  if (wlan_service(m) == WLAN_SERVICE_CLIENT) {
    const MANAGEMENT_PROFILE_TYPE *mp = conf_management_profile_in_use(ptAllConf);
    const uint8_t *rec = mp != nullptr ? reinterpret_cast<const uint8_t *>(mp) : nullptr;
    if (rec != nullptr && rec[0] == 0) {
      memcpy(b->acSsid, rec + CLIENT_SSID_AT, sizeof b->acSsid);
      memcpy(b->acKey, rec + CLIENT_KEY_AT, sizeof b->acKey);
    } else if (rec != nullptr) {
      mode = rec[CLIENT_MODE_AT] < WLAN_HIGH_CHANNEL_MODE ? WLAN_MODE_AP_LOW : WLAN_MODE_AP_HIGH;
    }
  } else {
    const uint8_t *nw = ptAllConf->tWlanNw;
    memcpy(b->acSsid, nw + NW_SSID_AT, sizeof b->acSsid);
    memcpy(b->acKey, nw + NW_KEY_AT, sizeof b->acKey);
    memcpy(b->abBssid, nw + NW_BSSID_AT, sizeof b->abBssid);
    b->boWps = nw[NW_WPS_AT];
  }
  b->dwMode = mode;
  const uint8_t *s = b->abBssid;
  // The SSID is printed to at most 32 characters because the copied field need not end in a NUL;
  // the key is shown only as set or empty.
  PL_LINE_LOG(line, "mode: < %u > SSID < %.*s >, BSSID < %02X:%02X:%02X:%02X:%02X:%02X > PSK < %s >, boWps < %d >",
              mode, static_cast<int>(sizeof b->acSsid - 1), b->acSsid, s[0], s[1], s[2], s[3], s[4], s[5],
              b->acKey[0] != 0 ? "set" : "empty", b->boWps);
}

// ---- E1, telephony, optical power meter ----

constexpr uint8_t E1_KIND = 2, HW_BASIS_KIND = 3;

// The instance id carries the line; the record kind is 3 under the hardware basis and 2 otherwise,
// and the kind must be set before pl_common_set_telephony_config, which fills the record by it.
void fill_e1(LX_MSG_TYPE *m, uint8_t line) {
  auto *b = body<PL_TEL_REQ_BODY_TYPE>(m);
  m->tCtrl.bInstId = line;
  b->tConfig.bKind = pl_common_selected_access() == AP_ACCESS_HW_BASIS ? HW_BASIS_KIND : E1_KIND;
  pl_common_set_telephony_config(&b->tConfig, line);
}

void fill_tel(LX_MSG_TYPE *m, uint8_t line) {
  auto *b = body<PL_TEL_REQ_BODY_TYPE>(m);
  m->tCtrl.bInstId = line;
  // An access with no telephony kind is logged and the record is left unfilled, but the open
  // request is still sent.
  switch (const uint8_t access = pl_common_selected_access()) {
    case AP_ACCESS_TEL_ISDN: b->tConfig.bKind = 1; break;
    case AP_ACCESS_TEL_POTS: b->tConfig.bKind = 2; break;
    case AP_ACCESS_TEL_SPECIAL: b->tConfig.bKind = 0; break;
    case AP_ACCESS_HW_BASIS: b->tConfig.bKind = HW_BASIS_KIND; break;
    default:
      PL_LINE_LOG(line, "unknown access < %u >", access);
      return;
  }
  pl_common_set_telephony_config(&b->tConfig, line);
}

// Body byte 1 is 1 while the hardware basis is selected, 0 otherwise.
void fill_opm(LX_MSG_TYPE *m, uint8_t) { m->abBody[1] = pl_common_selected_access() == AP_ACCESS_HW_BASIS ? 1 : 0; }

// Rows in PL_MEDIUM_ID order. Only WLAN and Bluetooth carry a service number, and the XDSL, E1,
// OPM, telephony and RPF rows withhold their menu copies under the hardware basis.
constexpr PL_MEDIUM_TYPE MEDIA[PL_NOF_MEDIUM_IDS] = {
    {PL_MEDIUM_XDSL, nullptr, false, true},
    {PL_MEDIUM_ETH, fill_eth, false, false},
    {PL_MEDIUM_GPON, fill_gpon, false, false},
    {PL_MEDIUM_MOBILE_RADIO, fill_mobile_radio, false, false},
    {PL_MEDIUM_WLAN, fill_wlan, true, false},
    {PL_MEDIUM_BLUETOOTH, nullptr, true, false},
    {PL_MEDIUM_CU, nullptr, false, false},
    {PL_MEDIUM_E1, fill_e1, false, true},
    {PL_MEDIUM_OPM, fill_opm, false, true},
    {PL_MEDIUM_RAVELL, nullptr, false, false},
    {PL_MEDIUM_TEL, fill_tel, false, true},
    {PL_MEDIUM_FMS, nullptr, false, false},
    {PL_MEDIUM_CAL, nullptr, false, false},
    {PL_MEDIUM_GHN, fill_ghn, false, false},
    {PL_MEDIUM_RPF, nullptr, false, true},
};

constexpr bool media_in_id_order() {
  for (uint8_t i = 0; i < PL_NOF_MEDIUM_IDS; ++i) {
    if (MEDIA[i].eId != i) return false;
  }
  return true;
}
static_assert(media_in_id_order());

// After this call the caller no longer owns m: a failed send (negative result) releases it here,
// and a successful one has handed it to dest.
int32_t send_to(uint8_t dest, LX_MSG_TYPE *m) {
  const int32_t r = __snd_msg(dest, &m, 1);
  if (r < 0) release_msg(&m);
  return r;
}

// The header of pl_ctrl's messages to the menu about a line.
void menu_header(LX_MSG_TYPE *m, uint8_t line) {
  m->tCtrl.bMsgTypeId = PHYSIC_LINE_ID;
  m->tCtrl.bInstId = line;
  m->tCtrl.ePhysicLineId = line;
  m->tCtrl.eSender = IPC_PL_CTRL;
  m->tCtrl.eReceiver = IPC_TRACE_CTRL;
}

}  // namespace

// An unknown medium or a failed create_msg returns 0 and sends nothing. Events other than open
// carry only the event byte.
int32_t pl_common_send_req(PL_MEDIUM_ID medium, uint8_t dest, uint8_t line, uint8_t service, uint8_t event) {
  if (medium >= PL_NOF_MEDIUM_IDS) return 0;
  const PL_MEDIUM_TYPE &row = MEDIA[medium];
  LX_MSG_TYPE *m = create_msg(PL_MEDIA[medium].wReqId, PL_MEDIA[medium].wReqBody);
  if (m == nullptr) return 0;
  m->tCtrl.bMsgTypeId = PHYSIC_LINE_ID;
  m->tCtrl.ePhysicLineId = line;
  if (row.boService) m->tCtrl.bSvcId = service;
  m->abBody[0] = event;
  // The filler runs last because it depends on the header already being written (fill_wlan reads
  // bSvcId), and fill_e1 and fill_tel then overwrite bInstId with the line.
  if (event == PL_REQ_OPEN && row.fpFillOpen != nullptr) row.fpFillOpen(m, line);
  return send_to(dest, m);
}

// Media whose menu-copy id is 0 have no copy and return 0. The copy takes the first wMenuCopyBody
// bytes of the indication starting at its byte 15, so ind must hold at least that many bytes.
int32_t pl_common_send_mc_ind(PL_MEDIUM_ID medium, const uint8_t *ind, uint8_t line) {
  if (medium >= PL_NOF_MEDIUM_IDS || PL_MEDIA[medium].wMenuCopyId == 0) return 0;
  if (MEDIA[medium].boWithheldHwBasis && pl_common_selected_access() == AP_ACCESS_HW_BASIS) return 0;
  LX_MSG_TYPE *m = create_msg(PL_MEDIA[medium].wMenuCopyId, PL_MEDIA[medium].wMenuCopyBody);
  if (m == nullptr) return 0;
  menu_header(m, line);
  memcpy(m->abBody, ind, PL_MEDIA[medium].wMenuCopyBody);
  return send_to(IPC_TRACE_CTRL, m);
}

namespace {

// A menu copy of two bytes: the indication's type and value.
int32_t send_mc_two_bytes(uint16_t id, uint8_t type, uint8_t value, uint8_t line) {
  // Body byte 0 takes the type and byte 1 the value, under the same menu header as the longer
  // copies.
  LX_MSG_TYPE *m = create_msg(id, PL_TWO_BYTE_MENU_COPY_BODY);
  if (m == nullptr) return 0;
  menu_header(m, line);
  m->abBody[0] = type;
  m->abBody[1] = value;
  return send_to(IPC_TRACE_CTRL, m);
}

}  // namespace

int32_t pl_common_send_mc_off_ind(uint8_t kind, uint8_t value, uint8_t line) {
  return send_mc_two_bytes(MSG_MC_PL_OFF_IND, kind, value, line);
}

int32_t pl_common_send_mc_otdr_ind(uint8_t type, uint8_t value, uint8_t line) {
  return send_mc_two_bytes(MSG_MC_PL_OTDR_IND, type, value, line);
}

// The 13-byte body holds the event at byte 0 and the port's 12-byte record at bytes 1 to 12; when
// record is NULL those bytes are not written here.
int32_t pl_common_send_trace_ctrl(uint8_t line, const uint8_t *record, uint8_t event) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_TRACE_CTRL, PL_TRACE_CTRL_BODY);
  if (m == nullptr) return 0;
  m->tCtrl.bMsgTypeId = PHYSIC_LINE_ID;
  m->tCtrl.bInstId = line;
  m->tCtrl.ePhysicLineId = line;
  m->abBody[0] = event;
  if (record != nullptr) memcpy(&m->abBody[1], record, PL_TRACE_RECORD_SIZE);
  return send_to(IPC_TRACE_CTRL, m);
}
