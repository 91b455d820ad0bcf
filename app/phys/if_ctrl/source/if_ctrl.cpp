// if_ctrl, the process of row 10: one instance per virtual line, each a 9-state machine that brings
// the line's interface up layer by layer (physical line, base interface, VLAN devices, the IPTV
// bridge), reports it up and unwinds it again.
#include <array>
#include <cstdio>
#include <cstring>

#include "common_lib/adt_sm.h"
#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/ip_records.h"
#include "common_lib/net/netsys.h"
#include "common_lib/str_func.h"
#include "kerdosem/source/msg_type_id.h"
#include "phys/if_ctrl/source/if_ctrl.h"
#include "vl_ctrl/include/vl_func.h"

namespace {

constexpr uint8_t SYSTEM_ERROR_ORIGIN = 2;
constexpr const char *SOURCE_FILE = "source/if_ctrl";
constexpr uint8_t INITIAL_ACCESS = 21;
constexpr uint16_t INITIAL_PLATFORM = 513;
constexpr uint8_t NO_BASE_ACCESS = 19;
constexpr uint16_t NO_BASE_PLATFORM = 32;
constexpr uint8_t SHDSL_PL = 1;
constexpr uint8_t ETH_ACCESS = 3;
constexpr uint8_t FIRST_INTERNAL_VL = 27;
constexpr uint8_t FIRST_NO_IPTV_VL = 20;
constexpr uint8_t IPV6_ONLY = 1, MAP_E = 4;

struct IF_INST_TYPE {
  ADT_SM_TYPE *ptSm;
  uint32_t dwUpper;      // all upward reports go here
  uint32_t dwLower;      // the physical line's process
  uint8_t bInstNr;
  uint8_t bVlId;
  uint8_t bPlId;
  uint8_t bServiceId;
  uint8_t bShdslTransport;
  uint8_t bBaseRequested;
  uint8_t bVlanRequested;
  char acBaseIfName[IFC_NAME_SIZE + 1];
  uint8_t abMac[6];
  char acBaseIfNameCopy[IFC_NAME_SIZE + 1];
  char acVlanIfName[IFC_NAME_SIZE + 1];
  char acIfName[IFC_NAME_SIZE + 1];
  char acIfName2[IFC_NAME_SIZE + 1];
  char acSavedIfName[2][IFC_NAME_SIZE + 1];  // the names before the IPTV bridge took their place
  uint8_t bStatisticsRegistered;
  uint8_t bCapture;
  uint8_t bStatisticsKind;
  VL_IP_INFO_TYPE tLineData;  // the last line-up or line-data report from below
  CC_COMMON_FAILURE_TYPE tFailure;
  uint8_t abRates[CC_COMMON_INFO_UNION_SIZE];
  uint8_t abDeactivation[4];
  uint8_t bInternalVl;
  uint8_t bRatesReceived;
  uint32_t dwAccessId;
  uint32_t dwPlatform;
  uint8_t abIspBoxMac[6];
  uint8_t bRebuildPending;
  uint8_t bIptvCheckPending;  // the IPTV line check is asked and not answered
  uint8_t bIptvBridge;        // "br<VL>" and its rules exist
};

IF_INST_TYPE g_inst[NOF_VIRTUAL_LINES];
IF_INST_TYPE *g_cur = nullptr;
LX_MSG_TYPE *g_msg = nullptr;
ALL_CONF_TYPE g_conf;

const char *const STATE_NAMES[IF_NOF_STATES] = {
    "IF_STATE_IDLE",          "IF_STATE_STARTING",       "IF_STATE_STARTING_BASE",
    "IF_STATE_STARTING_VLAN", "IF_STATE_ACTIVATED",      "IF_STATE_DEACT_AWAITING",
    "IF_STATE_STOPPING_VLAN", "IF_STATE_STOPPING_BASE",  "IF_STATE_STOPPING",
};

const uint8_t *bytes() { return msg_bytes(g_msg); }
uint8_t event() { return g_msg->abBody[0]; }
uint16_t type() { return msg_type(g_msg); }
const char *state_name() { return adt_sm_get_state_as_string(&g_cur->ptSm); }
void go(uint32_t s) { adt_sm_set_state_id(&g_cur->ptSm, s); }

const VIRTUAL_PROFILE_TYPE *vl_record() { return conf_vl_record(&g_conf, g_cur->bVlId); }

// The control block of every message about the line.
LX_MSG_CTRL_TYPE vl_ctrl_block() {
  LX_MSG_CTRL_TYPE c{};
  c.bMsgTypeId = VIRTUAL_LINE_ID;
  c.bInstId = g_cur->bInstNr;
  c.bSvcId = g_cur->bServiceId;
  c.bVlId = g_cur->bVlId;
  c.bInstNr = g_cur->bInstNr;
  c.ePhysicLineId = g_cur->bPlId;
  c.eReceiver = IPC_NONE;
  return c;
}

uint8_t upper() { return static_cast<uint8_t>(g_cur->dwUpper); }
uint8_t lower() { return static_cast<uint8_t>(g_cur->dwLower); }

void send_common(uint8_t ev, uint8_t dest, const void *u = nullptr) {
  const LX_MSG_CTRL_TYPE c = vl_ctrl_block();
  if (u == nullptr) {
    send_cc_common(ev, dest, &c);
  } else {
    send_cc_common_with_union(ev, dest, &c, u);
  }
}

void send_if_common(uint8_t ev, uint8_t dest, const uint8_t u[CC_IF_COMMON_UNION_SIZE]) {
  const LX_MSG_CTRL_TYPE c = vl_ctrl_block();
  send_cc_if_common_with_union(ev, dest, &c, u);
}

bool is_no_name(const char *n) { return strcmp(n, IFC_NO_NAME) == 0; }
void set_no_name(char *n) { snprintf(n, IFC_NAME_SIZE + 1, "%s", IFC_NO_NAME); }

// ---- reports ----

// To the menu, with the place of the caller.
void system_error_message(int line) {
  __send_mc_system_error(0, SYSTEM_ERROR_ORIGIN, 0, g_cur->bVlId, SOURCE_FILE, line, nullptr);
}

void failure_record(uint8_t out[CC_COMMON_UNION_SIZE]) {
  memset(out, 0, CC_COMMON_UNION_SIZE);
  put_be32(&out[0], 1);
  out[4] = 1;
}

void if_report_system_failure(int line) {
  system_error_message(line);
  uint8_t u[CC_COMMON_UNION_SIZE];
  failure_record(u);
  send_common(CC_EV_FAILED, upper(), u);
  go(IF_STATE_DEACT_AWAITING);
}

void if_report_failed() {
  memcpy(&g_cur->tFailure, &bytes()[16], sizeof g_cur->tFailure);
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  memcpy(u, &g_cur->tFailure, sizeof g_cur->tFailure);
  send_common(CC_EV_FAILED, upper(), u);
  go(IF_STATE_DEACT_AWAITING);
}

void send_rates() {
  const LX_MSG_CTRL_TYPE c = vl_ctrl_block();
  send_cc_common_info_with_union(CC_INFO_EV_RATES, upper(), &c, g_cur->abRates);
}

void if_report_activated() {
  if (shdsl_mode_with_atm_efm_auto_is_configured() && g_cur->bPlId == SHDSL_PL) {
    LX_MSG_CTRL_TYPE c{};
    c.bMsgTypeId = 18;
    c.bInstId = 255;
    c.bSvcId = 38;
    c.bVlId = g_cur->bVlId;
    c.ePhysicLineId = 38;
    c.eReceiver = IPC_NONE;
    uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {g_cur->bShdslTransport};
    send_cc_common_info_with_union(CC_INFO_EV_SHDSL_TRANSPORT, upper(), &c, u);
  }
  VL_IP_INFO_TYPE info = g_cur->tLineData;
  memset(&info, 0, VL_IP_INFO_IF_HEADER_SIZE);
  memcpy(info.abMac, g_cur->abMac, 6);
  memcpy(info.acIfName, g_cur->acIfName, strlen(g_cur->acIfName) + 1);
  memcpy(info.acIfName2, g_cur->acIfName2, strlen(g_cur->acIfName2) + 1);
  put_text_field(info.acVlanIfName, IFC_NAME_SIZE, g_cur->acVlanIfName);
  put_text_field(info.acBaseIfName, IFC_NAME_SIZE, g_cur->acBaseIfNameCopy);

  LX_MSG_CTRL_TYPE c{};
  c.bMsgTypeId = VIRTUAL_LINE_ID;
  c.bSvcId = g_cur->bServiceId;
  c.bVlId = g_cur->bVlId;
  c.eReceiver = IPC_NONE;
  uint8_t line_info[CC_COMMON_UNION_SIZE] = {static_cast<uint8_t>(g_cur->dwAccessId)};
  send_cc_common_with_union(CC_EV_LINE_INFO, upper(), &c, line_info);
  send_common(CC_EV_ACTIVATED, upper(), &info);
  if (g_cur->bRatesReceived != 0) send_rates();
}

// ---- statistics and capture ----

void send_statistics_key(uint8_t ev, const char *name, uint8_t collect) {
  uint8_t key[CC_IF_STATISTIC_KEY_SIZE] = {};
  put_be32(&key[0], 1);
  key[4] = g_cur->bVlId;
  put_be32(&key[5], g_cur->bStatisticsKind != 0 ? 2 : 0);
  put_text_field(reinterpret_cast<char *>(&key[9]), IFC_NAME_SIZE, name);
  const uint8_t vl = g_cur->bVlId;
  key[29] = bridge_mode_is_configured() || vl == 23 || vl == 25 ? get_physic_line_id_from_configuration(vl, &g_conf)
                                                                 : PL_TYPE_NONE;
  key[30] = collect;
  send_cc_if_statistics(ev, key);
}

void send_statistics_keys(uint8_t ev, uint8_t collect) {
  if (strcmp(g_cur->acIfName, g_cur->acIfName2) == 0) {
    send_statistics_key(ev, g_cur->acIfName, collect);
    return;
  }
  if (!is_no_name(g_cur->acIfName)) send_statistics_key(ev, g_cur->acIfName, collect);
  if (!is_no_name(g_cur->acIfName2)) send_statistics_key(ev, g_cur->acIfName2, collect);
}

void send_capture(uint8_t ev) {
  CE_TCPDUMP_RECORD_TYPE r{};
  r.dwVlId = g_cur->bVlId;
  put_text_field(r.acIfName, sizeof r.acIfName - 1, g_cur->acIfName2);
  send_ce_tcpdump(ev, &r);
}

void update_statistics_and_capture(bool start) {
  const uint8_t vl = g_cur->bVlId;
  if (vl == 39 || vl == 40 || is_no_name(g_cur->acIfName)) return;
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&g_conf);
  uint8_t collect = ap != nullptr && ap->bAccess == ETH_ACCESS ? 1 : 0;
  if (vl == 21 || vl == 23 || vl == 25) collect = 0;
  if (vl == 22) collect = 1;
  const bool capture = !is_no_name(g_cur->acIfName2) && g_cur->bCapture != 0 && !bridge_mode_is_configured();
  if (start) {
    if (capture) send_capture(CE_TCPDUMP_EV_START);
    send_statistics_keys(0, collect);
    g_cur->bStatisticsRegistered = 1;
    return;
  }
  if (g_cur->bStatisticsRegistered == 0) return;  // nothing was registered since the last stop
  send_statistics_keys(1, collect);
  g_cur->bStatisticsRegistered = 0;
  if (capture) send_capture(CE_TCPDUMP_EV_STOP);
}

// ---- the IPTV bridge ----

bool isp_box_iptv_line() {
  const VIRTUAL_PROFILE_TYPE *vp = vl_record();
  return vp->tDhcpClient.bIspBoxMode == 1 && is_vl_connected_to_service(g_cur->bVlId, IP_LINE_DATA, &g_conf) &&
         (vp->bIpVersion == MAP_E || vp->bIpVersion == IPV6_ONLY);
}

void build_iptv_bridge() {
  const int vl = g_cur->bVlId;
  const uint8_t *m = g_cur->abIspBoxMac;
  const char *dev = g_cur->acIfName;
  netsys_cmd("brctl addbr br%d", vl);
  netsys_cmd("brctl setfd br%d 1", vl);
  netsys_cmd("brctl stp br%d 0", vl);
  netsys_cmd("brctl addif br%d %s", vl, dev);
  netsys_write("1", "/proc/sys/net/ipv6/conf/br%d/disable_ipv6", vl);
  netsys_cmd("ifconfig br%d hw ether %02x:%02x:%02x:%02x:%02x:%02x", vl, m[0], m[1], m[2], m[3], m[4], m[5]);
  netsys_cmd("ifconfig %s hw ether %02x:%02x:%02x:%02x:%02x:%02x", dev, m[0], m[1], m[2], m[3], m[4], m[5]);
  netsys_cmd("ifconfig br%d mtu %d up", vl, vl_record()->tVlan.bTagCount != 0 ? 1590 : 1500);
  netsys_cmd("ebtables -t nat -A OUTPUT -d 33:33:00:00:00:00/33:33:00:00:00:00 -o %s -j dnat --to-destination "
             "ff:ff:ff:ff:ff:ff",
             dev);
  netsys_cmd("ebtables -t nat -A OUTPUT -d 33:33:00:01:00:01/33:33:00:01:00:01 -o %s -j dnat --to-destination "
             "ff:ff:ff:ff:ff:ff",
             dev);
  snprintf(g_cur->acSavedIfName[0], IFC_NAME_SIZE + 1, "%s", g_cur->acIfName);
  snprintf(g_cur->acSavedIfName[1], IFC_NAME_SIZE + 1, "%s", g_cur->acIfName2);
  snprintf(g_cur->acIfName, IFC_NAME_SIZE + 1, "br%d", vl);
  snprintf(g_cur->acIfName2, IFC_NAME_SIZE + 1, "br%d", vl);
  g_cur->bIptvBridge = 1;
}

void tear_down_iptv_bridge() {
  if (g_cur->bIptvBridge == 0) return;
  const int vl = g_cur->bVlId;
  const char *dev = g_cur->acSavedIfName[0];
  netsys_cmd("ifconfig br%d down", vl);
  netsys_cmd("brctl delbr br%d", vl);
  netsys_cmd("ebtables -t nat -D OUTPUT -d 33:33:00:00:00:00/33:33:00:00:00:00 -o %s -j dnat --to-destination "
             "ff:ff:ff:ff:ff:ff",
             dev);
  netsys_cmd("ebtables -t nat -D OUTPUT -d 33:33:00:01:00:01/33:33:00:01:00:01 -o %s -j dnat --to-destination "
             "ff:ff:ff:ff:ff:ff",
             dev);
  g_cur->bIptvBridge = 0;
}

// ---- requests down ----

void if_request_base_interface() {
  const char *hw = g_cur->tLineData.acHwBaseIfName;
  if (!ifc_name_ok(reinterpret_cast<const uint8_t *>(hw), IFC_NAME_SIZE)) {
    char shown[IFC_NAME_SIZE + 1];
    ifc_copy_name(shown, reinterpret_cast<const uint8_t *>(hw), IFC_NAME_SIZE);
    IF_LOG("VL<%d>: illegal base interface name <%s> in the line data", g_cur->bVlId, shown);
    g_cur->bBaseRequested = 0;
    if_report_system_failure(__LINE__);
    return;
  }
  uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
  u[0] = 1;
  memcpy(&u[1], hw, IFC_NAME_SIZE);
  u[21] = static_cast<uint8_t>(g_cur->dwAccessId);
  put_be16(&u[22], static_cast<uint16_t>(g_cur->dwPlatform));
  u[24] = g_cur->bShdslTransport;
  memcpy(&u[25], &g_cur->tLineData.dwHwIpcId, 4);
  send_if_common(IFC_EV_BASE, IPC_IF_CTRL_BASE_MAIN, u);
  g_cur->bBaseRequested = 1;
  go(IF_STATE_STARTING_BASE);
}

void if_release_base_interface() {
  uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
  put_text_field(reinterpret_cast<char *>(&u[1]), IFC_NAME_SIZE, g_cur->acBaseIfName);
  u[21] = static_cast<uint8_t>(g_cur->dwAccessId);
  put_be16(&u[22], static_cast<uint16_t>(g_cur->dwPlatform));
  u[29] = g_cur->tFailure.bDetail2;
  send_if_common(IFC_EV_BASE, IPC_IF_CTRL_BASE_MAIN, u);
  go(IF_STATE_STOPPING_BASE);
}

void request_vlan() {
  uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
  u[0] = 1;
  put_text_field(reinterpret_cast<char *>(&u[1]), IFC_NAME_SIZE, g_cur->acBaseIfName);
  memcpy(&u[21], g_cur->abMac, 6);
  u[27] = static_cast<uint8_t>(g_cur->dwAccessId);
  u[28] = static_cast<uint8_t>(g_cur->dwPlatform);
  u[29] = g_cur->bShdslTransport;
  send_if_common(IFC_EV_VLAN, IPC_IF_CTRL_VLAN, u);
  g_cur->bVlanRequested = 1;
  go(IF_STATE_STARTING_VLAN);
}

void release_vlan() {
  uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
  put_text_field(reinterpret_cast<char *>(&u[1]), IFC_NAME_SIZE, g_cur->acIfName);
  u[30] = g_cur->tFailure.bDetail2;
  send_if_common(IFC_EV_VLAN, IPC_IF_CTRL_VLAN, u);
  go(IF_STATE_STOPPING_VLAN);
}

void if_send_deactivate_down() {
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  u[0] = g_cur->abDeactivation[0];
  u[1] = g_cur->abDeactivation[1];
  u[3] = g_cur->bInternalVl;
  send_common(CC_EV_DEACTIVATE, lower(), u);
  set_no_name(g_cur->acBaseIfName);
  go(IF_STATE_STOPPING);
}

void store_deactivation() { memcpy(g_cur->abDeactivation, &bytes()[16], sizeof g_cur->abDeactivation); }

// ---- the steps ----

void activation() {
  IF_INST_TYPE &i = *g_cur;
  const uint8_t sender = g_msg->tCtrl.eSender;
  if (sender >= NOF_IPC_IDS) {
    IF_LOG("VL<%d>: activation from unknown process <%d>, dropped", i.bVlId, sender);
    return;
  }
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&g_conf);
  const VIRTUAL_PROFILE_TYPE *vp = vl_record();
  i.bServiceId = g_msg->tCtrl.bSvcId;
  i.dwAccessId = ap != nullptr ? ap->bAccess : INITIAL_ACCESS;
  i.dwPlatform = INITIAL_PLATFORM;
  i.acBaseIfNameCopy[0] = '\0';
  i.acVlanIfName[0] = '\0';
  i.bBaseRequested = 0;
  i.bVlanRequested = 0;
  i.bRebuildPending = 0;
  i.bRatesReceived = 0;
  i.bIptvCheckPending = 0;
  i.bIptvBridge = 0;
  set_no_name(i.acIfName);
  set_no_name(i.acIfName2);
  i.bShdslTransport = ap != nullptr ? ap->tSettings.bShdslTransport : 0;
  i.bPlId = get_physic_line_id_from_configuration(i.bVlId, &g_conf);
  i.bCapture = vp->bCapture;
  i.bStatisticsRegistered = 0;
  i.bInternalVl = i.bVlId >= FIRST_INTERNAL_VL ? 1 : 0;
  memset(i.abIspBoxMac, 0, sizeof i.abIspBoxMac);
  memset(&i.tFailure, 0, sizeof i.tFailure);
  i.dwUpper = sender;
  send_common(CC_EV_ACTIVATE, lower());
  go(IF_STATE_STARTING);
}

void line_up() {
  IF_INST_TYPE &i = *g_cur;
  memcpy(&i.tLineData, &bytes()[16], sizeof i.tLineData);
  if (g_msg->tCtrl.eSender < NOF_IPC_IDS) i.dwLower = g_msg->tCtrl.eSender;
  send_common(CC_EV_LINE_BELOW_UP, IPC_VL_CTRL);
  i.bStatisticsKind = i.dwAccessId != 0 ? 1 : vl_record()->tAtm.bPayload;
  if (shdsl_mode_with_atm_efm_auto_is_configured() && i.bPlId == SHDSL_PL) {
    uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
    send_if_common(IFC_EV_SHDSL_DETECT, IPC_HAL_CTRL, u);
    return;
  }
  switch (g_msg->tCtrl.ePhysicLineId) {
    case 3: case 15: case 18: case 19: case 31: case 36: case 37:
      i.dwAccessId = INITIAL_ACCESS;
      i.dwPlatform = INITIAL_PLATFORM;
      break;
    case 7: case 29:
      i.dwAccessId = 13;
      i.dwPlatform = INITIAL_PLATFORM;
      break;
    default: break;
  }
  if (isp_box_iptv_line()) {
    i.bIptvCheckPending = 1;
    send_cc_iptv_vl_check(CC_IPTV_EV_REQUEST, IPC_IP_CTRL, i.bVlId, nullptr);
    return;
  }
  if (i.dwAccessId == NO_BASE_ACCESS && i.dwPlatform == NO_BASE_PLATFORM) {
    if_report_activated();
    go(IF_STATE_ACTIVATED);
    return;
  }
  if_request_base_interface();
}

void base_answer() {
  IF_INST_TYPE &i = *g_cur;
  const uint8_t *b = bytes();
  if (b[IFC_UP_AT] == 0) {
    if_report_system_failure(__LINE__);
    return;
  }
  if (!ifc_name_ok(&b[17], IFC_NAME_SIZE)) {
    char shown[IFC_NAME_SIZE + 1];
    ifc_copy_name(shown, &b[17], IFC_NAME_SIZE);
    IF_LOG("VL<%d>: illegal base interface name <%s> in the base answer", i.bVlId, shown);
    if_report_system_failure(__LINE__);
    return;
  }
  ifc_copy_name(i.acBaseIfName, &b[17], IFC_NAME_SIZE);
  snprintf(i.acBaseIfNameCopy, sizeof i.acBaseIfNameCopy, "%s", i.acBaseIfName);
  memcpy(i.abMac, &b[37], 6);
  request_vlan();
}

void vlan_answer() {
  IF_INST_TYPE &i = *g_cur;
  const uint8_t *b = bytes();
  if (b[IFC_UP_AT] == 0) {
    if_report_system_failure(__LINE__);
    return;
  }
  if (!ifc_name_ok(&b[IFC_VLAN_IFNAME_AT], IFC_NAME_SIZE)) {
    char shown[IFC_NAME_SIZE + 1];
    ifc_copy_name(shown, &b[IFC_VLAN_IFNAME_AT], IFC_NAME_SIZE);
    IF_LOG("VL<%d>: illegal interface name <%s> in the VLAN answer", i.bVlId, shown);
    if_report_system_failure(__LINE__);
    return;
  }
  ifc_copy_name(i.acIfName, &b[IFC_VLAN_IFNAME_AT], IFC_NAME_SIZE);
  snprintf(i.acIfName2, sizeof i.acIfName2, "%s", i.acIfName);
  if (b[IFC_VLAN_MADE_AT] != 0) snprintf(i.acVlanIfName, sizeof i.acVlanIfName, "%s", i.acIfName);
  if (i.bVlId < FIRST_NO_IPTV_VL && i.dwAccessId != 0 && isp_box_iptv_line()) build_iptv_bridge();
  update_statistics_and_capture(true);
  if_report_activated();
  go(IF_STATE_ACTIVATED);
}

// After the VLAN release: the IPTV bridge goes, then the base or the line.
void vlan_released() {
  if (bytes()[IFC_UP_AT] == 0) system_error_message(__LINE__);
  g_cur->bVlanRequested = 0;
  tear_down_iptv_bridge();
  if (g_cur->bBaseRequested != 0) {
    if_release_base_interface();
  } else {
    if_send_deactivate_down();
  }
}

void base_released() {
  if (bytes()[IFC_UP_AT] == 0) system_error_message(__LINE__);
  if (g_cur->bRebuildPending != 0) {
    g_cur->bRebuildPending = 0;
    if_request_base_interface();
    return;
  }
  g_cur->bBaseRequested = 0;
  if_send_deactivate_down();
}

void line_data_changed() {
  const VL_IP_INFO_TYPE *u = reinterpret_cast<const VL_IP_INFO_TYPE *>(&bytes()[16]);
  if (u->acHwBaseIfName[0] == '\0') return;
  if (!ifc_name_ok(reinterpret_cast<const uint8_t *>(u->acHwBaseIfName), IFC_NAME_SIZE)) {
    char shown[IFC_NAME_SIZE + 1];
    ifc_copy_name(shown, reinterpret_cast<const uint8_t *>(u->acHwBaseIfName), IFC_NAME_SIZE);
    IF_LOG("VL<%d>: illegal base interface name <%s> in the line data, ignored", g_cur->bVlId, shown);
    return;
  }
  update_statistics_and_capture(false);
  g_cur->bRebuildPending = 1;
  memcpy(&g_cur->tLineData, u, sizeof g_cur->tLineData);
  ifc_copy_name(g_cur->acBaseIfName, reinterpret_cast<const uint8_t *>(u->acHwBaseIfName), IFC_NAME_SIZE);
  release_vlan();
}

// MSG_CC_COMMON_INFO in every state: rates are kept until the interface is up, then passed on.
void handle_cc_common_info() {
  if (event() != CC_INFO_EV_RATES) return;
  memcpy(g_cur->abRates, &bytes()[16], sizeof g_cur->abRates);
  if (adt_sm_get_state_id(&g_cur->ptSm) != IF_STATE_ACTIVATED) return;
  LX_MSG_CTRL_TYPE c{};
  c.bInstId = 255;
  c.bSvcId = g_cur->bServiceId;
  c.bVlId = g_cur->bVlId;
  c.ePhysicLineId = PL_TYPE_NONE;
  c.eReceiver = IPC_NONE;
  send_cc_common_info_with_union(CC_INFO_EV_RATES, upper(), &c, g_cur->abRates);
}

void ignore() {
  switch (type()) {
    case MSG_CC_COMMON: IF_LOG("%s:   ignore Event %d (MSG_CC_COMMON)", state_name(), event()); break;
    case MSG_CC_IF_COMMON: IF_LOG("%s:   ignore Event %d (EVENT_CC_IF_COMMON)", state_name(), event()); break;
    default: IF_LOG("%s:   ignore MSG %d", state_name(), type());
  }
}

bool cc(uint8_t ev) { return type() == MSG_CC_COMMON && event() == ev; }
bool ifc(uint8_t ev) { return type() == MSG_CC_IF_COMMON && event() == ev; }

// ---- the states ----

void state_idle(uint32_t) {
  if (type() == MSG_CC_COMMON_INFO) {
    IF_LOG("%s:   ignore Event %d (MSG_CC_COMMON_INFO)", state_name(), event());
  } else if (cc(CC_EV_ACTIVATE)) {
    activation();
  } else {
    ignore();
  }
}

void state_starting(uint32_t) {
  if (type() == MSG_CC_COMMON_INFO) return handle_cc_common_info();
  if (cc(CC_EV_ACTIVATED)) return line_up();
  if (ifc(IFC_EV_SHDSL_FOUND)) {
    g_cur->bShdslTransport = bytes()[16];
    return if_request_base_interface();
  }
  if (cc(CC_EV_LINE_INFO)) {
    g_cur->dwAccessId = bytes()[16];
    g_cur->dwPlatform = get_be16(&bytes()[17]);
    return;
  }
  if (cc(CC_EV_DEACTIVATE)) {
    store_deactivation();
    g_cur->bIptvCheckPending = 0;
    return if_send_deactivate_down();
  }
  if (cc(CC_EV_FAILED)) {
    g_cur->bIptvCheckPending = 0;
    return if_report_failed();
  }
  ignore();
}

void state_starting_base(uint32_t) {
  if (type() == MSG_CC_COMMON_INFO) return handle_cc_common_info();
  if (ifc(IFC_EV_BASE_ANSWER)) return base_answer();
  if (cc(CC_EV_DEACTIVATE)) {
    store_deactivation();
    return if_release_base_interface();
  }
  if (cc(CC_EV_FAILED)) return if_report_failed();
  ignore();
}

void state_starting_vlan(uint32_t) {
  if (type() == MSG_CC_COMMON_INFO) return handle_cc_common_info();
  if (ifc(IFC_EV_VLAN_ANSWER)) return vlan_answer();
  if (ifc(IFC_EV_BASE_LOST)) {
    g_cur->bBaseRequested = 0;
    return if_report_system_failure(__LINE__);
  }
  if (cc(CC_EV_DEACTIVATE)) {
    store_deactivation();
    return release_vlan();
  }
  if (cc(CC_EV_FAILED)) return if_report_failed();
  ignore();
}

void state_activated(uint32_t) {
  if (type() == MSG_CC_COMMON_INFO) return handle_cc_common_info();
  if (cc(CC_EV_DEACTIVATE)) {
    store_deactivation();
    if (g_cur->dwAccessId == NO_BASE_ACCESS && g_cur->dwPlatform == NO_BASE_PLATFORM) return if_send_deactivate_down();
    update_statistics_and_capture(false);
    return release_vlan();
  }
  if (cc(CC_EV_FAILED)) return if_report_failed();
  if (cc(CC_EV_HW_DATA_CHANGED)) return line_data_changed();
  if (ifc(IFC_EV_BASE_LOST)) {
    g_cur->bBaseRequested = 0;
    return if_report_system_failure(__LINE__);
  }
  if (ifc(IFC_EV_BASE_ANSWER)) return;
  ignore();
}

void state_deact_awaiting(uint32_t) {
  if (type() == MSG_CC_COMMON_INFO) return handle_cc_common_info();
  if (cc(CC_EV_DEACTIVATE)) {
    store_deactivation();
    update_statistics_and_capture(false);
    if (g_cur->bVlanRequested != 0) return release_vlan();
    if (g_cur->bBaseRequested != 0) return if_release_base_interface();
    return if_send_deactivate_down();
  }
  if (ifc(IFC_EV_BASE_ANSWER)) {
    if (bytes()[IFC_UP_AT] == 0) system_error_message(__LINE__);
    g_cur->bBaseRequested = 0;
    return if_send_deactivate_down();
  }
  ignore();
}

void state_stopping_vlan(uint32_t) {
  if (type() == MSG_CC_COMMON_INFO) return handle_cc_common_info();
  if (ifc(IFC_EV_VLAN_ANSWER)) return vlan_released();
  if (cc(CC_EV_FAILED)) return if_report_failed();
  ignore();
}

void state_stopping_base(uint32_t) {
  if (type() == MSG_CC_COMMON_INFO) return handle_cc_common_info();
  if (ifc(IFC_EV_BASE_ANSWER)) return base_released();
  if (cc(CC_EV_FAILED)) return if_report_failed();
  ignore();
}

void state_stopping(uint32_t) {
  if (type() == MSG_CC_COMMON_INFO) return handle_cc_common_info();
  if (cc(CC_EV_DEACTIVATED)) {
    send_common(CC_EV_DEACTIVATED, upper());
    return go(IF_STATE_IDLE);
  }
  ignore();
}

const ADT_SM_STATE_FUNC_TYPE STATE_FUNCS[IF_NOF_STATES] = {
    state_idle,           state_starting,      state_starting_base, state_starting_vlan, state_activated,
    state_deact_awaiting, state_stopping_vlan, state_stopping_base, state_stopping,
};

// The machine's table, made from the names and handlers above.
const auto STATES = [] {
  std::array<ADT_SM_STATE_DEF_TYPE, IF_NOF_STATES> t{};
  for (uint32_t s = 0; s < IF_NOF_STATES; ++s) t[s] = {s, STATE_NAMES[s], STATE_FUNCS[s]};
  return t;
}();

void run(uint8_t vl) {
  g_cur = &g_inst[vl];
  adt_sm_exec_state(&g_cur->ptSm);
}

bool vl_ok(uint8_t vl, const char *what) {
  if (vl < NOF_VIRTUAL_LINES) return true;
  IF_LOG("illegal VL <%d> in %s, dropped", vl, what);
  return false;
}

// The answer of the IPTV line check counts only while the instance waits for it.
void iptv_vl_check() {
  const uint8_t vl = g_msg->tCtrl.bVlId;
  if (!vl_ok(vl, "MSG_CC_IPTV_VL_CHECK")) return;
  g_cur = &g_inst[vl];
  if (g_cur->bIptvCheckPending == 0 || adt_sm_get_state_id(&g_cur->ptSm) != IF_STATE_STARTING) {
    IF_LOG("VL<%d> %s: IPTV line check answer (event %d) not awaited, dropped", vl, state_name(), event());
    return;
  }
  g_cur->bIptvCheckPending = 0;
  if (event() == CC_IPTV_EV_IPTV_LINE) {
    memcpy(g_cur->abIspBoxMac, &bytes()[16], sizeof g_cur->abIspBoxMac);
    if_request_base_interface();
    return;
  }
  g_cur->tFailure = {};
  g_cur->tFailure.dwCause = 1;
  g_cur->tFailure.bDetail1 = 1;
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = vl;
  c.eReceiver = IPC_NONE;
  uint8_t u[CC_COMMON_UNION_SIZE];
  failure_record(u);
  send_cc_common_with_union(CC_EV_FAILED, upper(), &c, u);
  go(IF_STATE_DEACT_AWAITING);
}

}  // namespace

ALL_CONF_TYPE *if_ctrl_conf() { return &g_conf; }

uint32_t if_ctrl_state(uint8_t vl) {
  return vl < NOF_VIRTUAL_LINES && g_inst[vl].ptSm != nullptr ? g_inst[vl].ptSm->dwCurStateId : IF_STATE_IDLE;
}

void if_ctrl_free_all() {
  for (IF_INST_TYPE &i : g_inst) {
    if (i.ptSm != nullptr) adt_sm_free(&i.ptSm);
  }
  g_cur = nullptr;
}

void if_ctrl_init() {
  // A second start in one process (tests, fuzz targets) keeps the machines of the first: made from
  // the same table for the same lines, they are only set back to their first state below.
  ADT_SM_TYPE *kept[NOF_VIRTUAL_LINES];
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) kept[vl] = g_inst[vl].ptSm;
  g_cur = nullptr;
  memset(g_inst, 0, sizeof g_inst);
  memset(&g_conf, 0, sizeof g_conf);
  update_access_mode_flags(&g_conf);
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    IF_INST_TYPE &i = g_inst[vl];
    i.ptSm = kept[vl];
    adt_sm_renew_with_states(&i.ptSm, STATES.data(), IF_NOF_STATES, vl);
    adt_sm_set_state_id(&i.ptSm, IF_STATE_IDLE);
    i.bInstNr = vl;
    i.bVlId = vl;
    i.dwUpper = IPC_BRIDGE;
    i.dwLower = IPC_PL_CTRL;
    i.dwAccessId = INITIAL_ACCESS;
    i.dwPlatform = INITIAL_PLATFORM;
    set_no_name(i.acBaseIfName);
    set_no_name(i.acIfName);
    set_no_name(i.acIfName2);
  }
}

void if_ctrl_dispatch(LX_MSG_TYPE **msg) {
  LX_MSG_TYPE *m = *msg;
  // What a short message does not carry reads as zero.
  const size_t used = static_cast<size_t>(m->wLength.get()) + 4;
  if (used < sizeof(LX_MSG_TYPE)) memset(msg_bytes(m) + used, 0, sizeof(LX_MSG_TYPE) - used);
  g_msg = m;
  const uint16_t t = msg_type(m);
  if (conf_chain_message(t)) {
    if (m->tCtrl.bMsgTypeId == CONFIG_ID) {
      conf_chain_take(IPC_IF_CTRL, msg, &g_conf);
    } else {
      IF_LOG("rcvd unknown message type id <%d>", m->tCtrl.bMsgTypeId);
    }
  } else {
    switch (t) {
      case MSG_CC_COMMON: {
        const uint8_t ev = m->abBody[0];
        const uint8_t vl = ev == CC_EV_ACTIVATE || ev == CC_EV_DEACTIVATE ? m->tCtrl.bVlId : m->tCtrl.bInstNr;
        if (vl_ok(vl, "MSG_CC_COMMON")) run(vl);
        break;
      }
      case MSG_CC_COMMON_INFO:
        if (!vl_ok(m->tCtrl.bInstNr, "MSG_CC_COMMON_INFO")) break;
        if (m->abBody[0] != CC_INFO_EV_RATES) {
          IF_LOG("VL<%d>:   ignore Event %d (MSG_CC_COMMON_INFO)", m->tCtrl.bInstNr, m->abBody[0]);
          break;
        }
        g_inst[m->tCtrl.bInstNr].bRatesReceived = 1;
        run(m->tCtrl.bInstNr);
        break;
      case MSG_CC_IF_COMMON:
        if (vl_ok(m->tCtrl.bVlId, "MSG_CC_IF_COMMON")) run(m->tCtrl.bVlId);
        break;
      case MSG_CC_IPTV_VL_CHECK: iptv_vl_check(); break;
      default: IF_LOG("rcvd unknown message <%d>", t);
    }
  }
  g_msg = nullptr;
  release_msg(msg);
}

void if_ctrl_main() {
  if_ctrl_init();
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_IF_CTRL, 0);
    if (m != nullptr) if_ctrl_dispatch(&m);
  }
}

// ---- shared by the three processes ----

bool ifc_name_ok(const uint8_t *field, size_t size) {
  return if_ctrl_base_name_valid(reinterpret_cast<const char *>(field), size);
}

void ifc_copy_name(char *out, const uint8_t *field, size_t size) {
  const size_t n = strnlen(reinterpret_cast<const char *>(field), size < IFC_NAME_SIZE ? size : IFC_NAME_SIZE);
  for (size_t k = 0; k < n; ++k) {
    const uint8_t c = field[k];
    out[k] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';  // shown in logs: no control bytes
  }
  out[n] = '\0';
}
