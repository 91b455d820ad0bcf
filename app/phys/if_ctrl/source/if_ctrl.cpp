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
#include "common_lib/line_context.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/ip_records.h"
#include "common_lib/net/netsys.h"
#include "common_lib/net/netsys_ops.h"
#include "common_lib/str_func.h"
#include "common_lib/virtual_lines.h"
#include "kerdosem/source/msg_type_id.h"
#include "phys/if_ctrl/source/if_ctrl.h"
#include "vl_ctrl/include/vl_func.h"

namespace {

constexpr uint8_t SYSTEM_ERROR_ORIGIN = 2;
constexpr const char *SOURCE_FILE = "source/if_ctrl";
// INITIAL_ACCESS and INITIAL_PLATFORM are the values an instance starts with and that line_up
// restores for some physical line ids. NO_BASE_ACCESS together with NO_BASE_PLATFORM marks a line
// that is reported up with no base interface and no VLAN requested, and that is taken down with no
// release.
constexpr uint8_t INITIAL_ACCESS = 21;
constexpr uint16_t INITIAL_PLATFORM = 513;
constexpr uint8_t NO_BASE_ACCESS = 19;
constexpr uint16_t NO_BASE_PLATFORM = 32;
// The physical line id for which, when the SHDSL auto mode is configured, line_up asks for
// transport detection and if_report_activated adds a transport report.
constexpr uint8_t SHDSL_PL = 1;
constexpr uint8_t ETH_ACCESS = 3;
// The IP versions of the line record under which isp_box_iptv_line can hold.
constexpr uint8_t IPV6_ONLY = 1, MAP_E = 4;

// One instance per virtual line, indexed by its VL id. The step functions fill it from answers,
// and the request builders read it.
struct IF_INST_TYPE {
  ADT_SM_TYPE *ptSm;
  uint32_t dwUpper;      // all upward reports go here
  uint32_t dwLower;      // the physical line's process
  // if_ctrl_init sets both of these to the instance's index.
  uint8_t bInstNr;
  uint8_t bVlId;
  uint8_t bPlId;
  uint8_t bServiceId;
  // Comes from the access profile at activation and is overwritten by the SHDSL detection answer.
  // It is passed in the base and VLAN requests.
  uint8_t bShdslTransport;
  // Each flag is set when its request is sent and cleared on release or loss. The deactivation
  // paths read them to decide what is still to be unwound.
  uint8_t bBaseRequested;
  uint8_t bVlanRequested;
  // Comes from the base answer or from changed line data, and names the base in the release and in
  // the VLAN request. It is set to no-name once the deactivation is sent down.
  char acBaseIfName[IFC_NAME_SIZE + 1];
  uint8_t abMac[6];
  // Unlike acBaseIfName, this is not reset when the deactivation is sent down. It is what the
  // activated report carries as the base name.
  char acBaseIfNameCopy[IFC_NAME_SIZE + 1];
  // Filled only when the VLAN answer says a VLAN device was made, and emptied at activation.
  char acVlanIfName[IFC_NAME_SIZE + 1];
  // Both names start as the VLAN answer's name and both become "br<VL>" once the IPTV bridge is
  // built. The statistics keys, the capture and the activated report follow them.
  char acIfName[IFC_NAME_SIZE + 1];
  char acIfName2[IFC_NAME_SIZE + 1];
  char acSavedIfName[2][IFC_NAME_SIZE + 1];  // the names before the IPTV bridge took their place
  uint8_t bStatisticsRegistered;
  uint8_t bCapture;
  // Set in line_up: 1 when the access id is nonzero, otherwise the ATM payload of the line record.
  // In the statistics key, 2 is sent if it is nonzero, otherwise 0.
  uint8_t bStatisticsKind;
  VL_IP_INFO_TYPE tLineData;  // the last line-up or line-data report from below
  CC_COMMON_FAILURE_TYPE tFailure;
  uint8_t abRates[CC_COMMON_INFO_UNION_SIZE];
  // The first four union bytes of the last deactivate request. Bytes 0 and 1 are passed down with
  // the deactivation.
  uint8_t abDeactivation[4];
  uint8_t bInternalVl;
  uint8_t bRatesReceived;
  // Come from the access profile, a LINE_INFO event or line_up's physical line switch. In the
  // requests they are cut to 8 or 16 bits.
  uint32_t dwAccessId;
  uint32_t dwPlatform;
  // Comes from the IPTV check answer. It becomes the MAC of both the bridge and the line's device.
  uint8_t abIspBoxMac[6];
  // Set by line_data_changed, so that base_released requests the base again instead of taking the
  // line down.
  uint8_t bRebuildPending;
  uint8_t bIptvBridge;  // "br<VL>" and its rules exist
};

// g_conf is filled only by configuration chain messages in if_ctrl_dispatch, and the step
// functions read it through vl_record and the profile lookups.
IF_INST_TYPE g_inst[NOF_VIRTUAL_LINES];
ALL_CONF_TYPE g_conf;

// The message in hand and the line it addresses.
using IF_CTX_TYPE = LINE_CONTEXT_TYPE<IF_INST_TYPE>;

// The handlers read each message union from byte 16 of these raw bytes.
const uint8_t *bytes(const IF_CTX_TYPE &ctx) { return msg_bytes(ctx.msg()); }
uint8_t event(const IF_CTX_TYPE &ctx) { return ctx.msg()->abBody[0]; }
uint16_t type(const IF_CTX_TYPE &ctx) { return msg_type(ctx.msg()); }
const char *state_name(const IF_CTX_TYPE &ctx) { return adt_sm_get_state_as_string(&ctx.ptInst->ptSm); }
// Every step sends its request first and then sets the next state, in which the answer is awaited.
void go(const IF_CTX_TYPE &ctx, uint32_t s) { adt_sm_set_state_id(&ctx.ptInst->ptSm, s); }

const VIRTUAL_PROFILE_TYPE *vl_record(const IF_CTX_TYPE &ctx) { return conf_vl_record(&g_conf, ctx.ptInst->bVlId); }

// The control block of every message about the line.
LX_MSG_CTRL_TYPE vl_ctrl_block(const IF_CTX_TYPE &ctx) {
  // bInstId and bInstNr both carry the instance number. The dispatcher routes every MSG_CC_COMMON
  // event other than activate and deactivate by bInstNr, so answers from below find this instance
  // again.
  LX_MSG_CTRL_TYPE c{};
  c.bMsgTypeId = VIRTUAL_LINE_ID;
  c.bInstId = ctx.ptInst->bInstNr;
  c.bSvcId = ctx.ptInst->bServiceId;
  c.bVlId = ctx.ptInst->bVlId;
  c.bInstNr = ctx.ptInst->bInstNr;
  c.ePhysicLineId = ctx.ptInst->bPlId;
  c.eReceiver = IPC_NONE;
  return c;
}

// dwUpper is the sender of the activation and dwLower the sender of the line-up. Both are passed
// on as 8-bit IPC ids.
uint8_t upper(const IF_CTX_TYPE &ctx) { return static_cast<uint8_t>(ctx.ptInst->dwUpper); }
uint8_t lower(const IF_CTX_TYPE &ctx) { return static_cast<uint8_t>(ctx.ptInst->dwLower); }
// The line below is pl_ctrl's, and the configuration gave it no physical line.
bool no_physical_line(const IF_CTX_TYPE &ctx) {
  // A bPlId at or above MAX_PL_TYPE means the configuration gave the line no physical line.
  return lower(ctx) == IPC_PL_CTRL && ctx.ptInst->bPlId >= MAX_PL_TYPE;
}

// With no union, a plain common message is sent.
void send_common(const IF_CTX_TYPE &ctx, uint8_t ev, uint8_t dest, const void *u = nullptr) {
  const LX_MSG_CTRL_TYPE c = vl_ctrl_block(ctx);
  if (u == nullptr) {
    send_cc_common(ev, dest, &c);
  } else {
    send_cc_common_with_union(ev, dest, &c, u);
  }
}

void send_if_common(const IF_CTX_TYPE &ctx, uint8_t ev, uint8_t dest, const uint8_t u[CC_IF_COMMON_UNION_SIZE]) {
  const LX_MSG_CTRL_TYPE c = vl_ctrl_block(ctx);
  send_cc_if_common_with_union(ev, dest, &c, u);
}

// IFC_NO_NAME marks an absent name. The snprintf bound of IFC_NAME_SIZE + 1 keeps the field
// terminated.
bool is_no_name(const char *n) { return strcmp(n, IFC_NO_NAME) == 0; }
void set_no_name(char *n) { snprintf(n, IFC_NAME_SIZE + 1, "%s", IFC_NO_NAME); }

// ---- reports ----

// To the menu, with the place of the caller.
void system_error_message(const IF_CTX_TYPE &ctx, int line) {
  // SOURCE_FILE with the caller's __LINE__ tells where the error was found.
  __send_mc_system_error(0, SYSTEM_ERROR_ORIGIN, 0, ctx.ptInst->bVlId, SOURCE_FILE, line, nullptr);
}

// A zeroed union with 1 as a big-endian 32-bit value at byte 0 and 1 at byte 4. iptv_vl_check
// sends the same record.
void failure_record(uint8_t out[CC_COMMON_UNION_SIZE]) {
  memset(out, 0, CC_COMMON_UNION_SIZE);
  put_be32(&out[0], 1);
  out[4] = 1;
}

// After the failure is reported up, the instance waits in DEACT_AWAITING for the upper deactivate,
// which unwinds whatever bVlanRequested and bBaseRequested still show.
void if_report_system_failure(const IF_CTX_TYPE &ctx, int line) {
  system_error_message(ctx, line);
  uint8_t u[CC_COMMON_UNION_SIZE];
  failure_record(u);
  send_common(ctx, CC_EV_FAILED, upper(ctx), u);
  go(ctx, IF_STATE_DEACT_AWAITING);
}

void if_report_failed(const IF_CTX_TYPE &ctx) {
  // The failure from below is kept because the later base and VLAN releases pass on its bDetail2.
  memcpy(&ctx.ptInst->tFailure, &bytes(ctx)[16], sizeof ctx.ptInst->tFailure);
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  memcpy(u, &ctx.ptInst->tFailure, sizeof ctx.ptInst->tFailure);
  send_common(ctx, CC_EV_FAILED, upper(ctx), u);
  go(ctx, IF_STATE_DEACT_AWAITING);
}

void send_rates(const IF_CTX_TYPE &ctx) {
  const LX_MSG_CTRL_TYPE c = vl_ctrl_block(ctx);
  send_cc_common_info_with_union(CC_INFO_EV_RATES, upper(ctx), &c, ctx.ptInst->abRates);
}

void if_report_activated(const IF_CTX_TYPE &ctx) {
  // The transport report goes first, ahead of the line info and the activated report. Its control
  // block uses fixed values instead of vl_ctrl_block.
  if (shdsl_mode_with_atm_efm_auto_is_configured() && ctx.ptInst->bPlId == SHDSL_PL) {
    LX_MSG_CTRL_TYPE c{};
    c.bMsgTypeId = 18;
    c.bInstId = 255;
    c.bSvcId = 38;
    c.bVlId = ctx.ptInst->bVlId;
    c.ePhysicLineId = 38;
    c.eReceiver = IPC_NONE;
    uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {ctx.ptInst->bShdslTransport};
    send_cc_common_info_with_union(CC_INFO_EV_SHDSL_TRANSPORT, upper(ctx), &c, u);
  }
  // The line data is copied and then its interface header is zeroed. Only the MAC and the four
  // names set below fill that header.
  VL_IP_INFO_TYPE info = ctx.ptInst->tLineData;
  memset(&info, 0, VL_IP_INFO_IF_HEADER_SIZE);
  memcpy(info.abMac, ctx.ptInst->abMac, 6);
  // strlen + 1 copies the terminator too.
  memcpy(info.acIfName, ctx.ptInst->acIfName, strlen(ctx.ptInst->acIfName) + 1);
  memcpy(info.acIfName2, ctx.ptInst->acIfName2, strlen(ctx.ptInst->acIfName2) + 1);
  put_text_field(info.acVlanIfName, IFC_NAME_SIZE, ctx.ptInst->acVlanIfName);
  put_text_field(info.acBaseIfName, IFC_NAME_SIZE, ctx.ptInst->acBaseIfNameCopy);

  LX_MSG_CTRL_TYPE c{};
  c.bMsgTypeId = VIRTUAL_LINE_ID;
  c.bSvcId = ctx.ptInst->bServiceId;
  c.bVlId = ctx.ptInst->bVlId;
  c.eReceiver = IPC_NONE;
  // The line info carries only the low byte of the access id. It is sent before ACTIVATED, and the
  // stored rates follow only if some were received.
  uint8_t line_info[CC_COMMON_UNION_SIZE] = {static_cast<uint8_t>(ctx.ptInst->dwAccessId)};
  send_cc_common_with_union(CC_EV_LINE_INFO, upper(ctx), &c, line_info);
  send_common(ctx, CC_EV_ACTIVATED, upper(ctx), &info);
  if (ctx.ptInst->bRatesReceived != 0) send_rates(ctx);
}

// ---- statistics and capture ----

void send_statistics_key(const IF_CTX_TYPE &ctx, uint8_t ev, const char *name, uint8_t collect) {
  // Key layout: 1 as big-endian 32-bit at byte 0, the VL at 4, the kind at 5, the name from 9, the
  // physical line at 29 and the collect flag at 30.
  uint8_t key[CC_IF_STATISTIC_KEY_SIZE] = {};
  put_be32(&key[0], 1);
  key[4] = ctx.ptInst->bVlId;
  put_be32(&key[5], ctx.ptInst->bStatisticsKind != 0 ? 2 : 0);
  put_text_field(reinterpret_cast<char *>(&key[9]), IFC_NAME_SIZE, name);
  const uint8_t vl = ctx.ptInst->bVlId;
  // A physical line id is given only in bridge mode or for a management line; otherwise
  // PL_TYPE_NONE is given.
  key[29] = bridge_mode_is_configured() || vl_is_management(vl) ? get_physic_line_id_from_configuration(vl, &g_conf)
                                                                : PL_TYPE_NONE;
  key[30] = collect;
  send_cc_if_statistics(ev, key);
}

void send_statistics_keys(const IF_CTX_TYPE &ctx, uint8_t ev, uint8_t collect) {
  // Equal names, as after the VLAN answer or the bridge, give a single key. Otherwise each name
  // that is present gets its own key.
  if (strcmp(ctx.ptInst->acIfName, ctx.ptInst->acIfName2) == 0) {
    send_statistics_key(ctx, ev, ctx.ptInst->acIfName, collect);
    return;
  }
  if (!is_no_name(ctx.ptInst->acIfName)) send_statistics_key(ctx, ev, ctx.ptInst->acIfName, collect);
  if (!is_no_name(ctx.ptInst->acIfName2)) send_statistics_key(ctx, ev, ctx.ptInst->acIfName2, collect);
}

void send_capture(const IF_CTX_TYPE &ctx, uint8_t ev) {
  CE_TCPDUMP_RECORD_TYPE r{};
  r.dwVlId = ctx.ptInst->bVlId;
  // The capture follows the second name, bounded one byte short of the field.
  put_text_field(r.acIfName, sizeof r.acIfName - 1, ctx.ptInst->acIfName2);
  send_ce_tcpdump(ev, &r);
}

void update_statistics_and_capture(const IF_CTX_TYPE &ctx, bool start) {
  const uint8_t vl = ctx.ptInst->bVlId;
  // Internal Ethernet lines and instances without an interface name register nothing.
  if (vl_is_intern_eth(vl) || is_no_name(ctx.ptInst->acIfName)) return;
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&g_conf);
  // The rules are applied in order and the last one wins. An ETH access profile gives 1, VL_PHYS_2
  // or a management line forces 0, and VL_ROUTER_LAN forces 1.
  uint8_t collect = ap != nullptr && ap->bAccess == ETH_ACCESS ? 1 : 0;
  if (vl == VL_PHYS_2 || vl_is_management(vl)) collect = 0;
  if (vl == VL_ROUTER_LAN) collect = 1;
  // Capture needs a second name, the line's capture setting and no bridge mode.
  const bool capture = !is_no_name(ctx.ptInst->acIfName2) && ctx.ptInst->bCapture != 0 && !bridge_mode_is_configured();
  // On start the capture begins before the keys are registered. On stop the keys go first and the
  // capture ends last.
  if (start) {
    if (capture) send_capture(ctx, CE_TCPDUMP_EV_START);
    send_statistics_keys(ctx, 0, collect);
    ctx.ptInst->bStatisticsRegistered = 1;
    return;
  }
  send_statistics_keys(ctx, 1, collect);
  ctx.ptInst->bStatisticsRegistered = 0;
  if (capture) send_capture(ctx, CE_TCPDUMP_EV_STOP);
}

// ---- the IPTV bridge ----

bool isp_box_iptv_line(const IF_CTX_TYPE &ctx) {
  const VIRTUAL_PROFILE_TYPE *vp = vl_record(ctx);
  // All three must hold: the line record's ISP box mode, a connection to the IP line data service,
  // and MAP-E or IPv6-only.
  return vp->tDhcpClient.bIspBoxMode == 1 && is_vl_connected_to_service(ctx.ptInst->bVlId, IP_LINE_DATA, &g_conf) &&
         (vp->bIpVersion == MAP_E || vp->bIpVersion == IPV6_ONLY);
}

// The IPv6 multicast frames the bridge sends out of the line go to the Ethernet broadcast address:
// the two rules added (-A) or deleted (-D).
void iptv_multicast_rules(const char *op, const char *dev) {
  // Each operation is applied to both destination groups, so adding and deleting stay symmetric.
  for (const char *group : {"33:33:00:00:00:00/33:33:00:00:00:00", "33:33:00:01:00:01/33:33:00:01:00:01"}) {
    netsys_firewall(NETSYS_EBTABLES, "-t nat %s OUTPUT -d %s -o %s -j dnat --to-destination ff:ff:ff:ff:ff:ff", op,
                    group, dev);
  }
}

// Makes "br<VL>" (VL 5 gives "br5") with the line's device as its port and IPv6 disabled on the
// bridge. Both the bridge and the device take the ISP box MAC. The MTU is 1590 when the line has
// VLAN tags, otherwise 1500.
void build_iptv_bridge(const IF_CTX_TYPE &ctx) {
  const int vl = ctx.ptInst->bVlId;
  const char *dev = ctx.ptInst->acIfName;
  char br[IFC_NAME_SIZE + 1];
  snprintf(br, sizeof br, "br%d", vl);
  char mac[NETSYS_MAC_TEXT_SIZE];
  netsys_mac_text(ctx.ptInst->abIspBoxMac, NETSYS_MAC_LOWER, mac);
  netsys_bridge_add(br);
  netsys_bridge_port(br, dev, true);
  netsys_write("1", "/proc/sys/net/ipv6/conf/%s/disable_ipv6", br);
  netsys_link_set(br, {.pcMac = mac});
  netsys_link_set(dev, {.pcMac = mac});
  netsys_link_up_mtu(br, vl_record(ctx)->tVlan.bTagCount != 0 ? 1590 : 1500);
  iptv_multicast_rules("-A", dev);
  // The device names are saved before both names are replaced by the bridge name, because
  // tear_down_iptv_bridge must delete the rules on the original device.
  snprintf(ctx.ptInst->acSavedIfName[0], IFC_NAME_SIZE + 1, "%s", ctx.ptInst->acIfName);
  snprintf(ctx.ptInst->acSavedIfName[1], IFC_NAME_SIZE + 1, "%s", ctx.ptInst->acIfName2);
  snprintf(ctx.ptInst->acIfName, IFC_NAME_SIZE + 1, "%s", br);
  snprintf(ctx.ptInst->acIfName2, IFC_NAME_SIZE + 1, "%s", br);
  ctx.ptInst->bIptvBridge = 1;
}

void tear_down_iptv_bridge(const IF_CTX_TYPE &ctx) {
  // With no bridge built, the teardown does nothing, so every release path can call it.
  if (ctx.ptInst->bIptvBridge == 0) return;
  char br[IFC_NAME_SIZE + 1];
  snprintf(br, sizeof br, "br%d", ctx.ptInst->bVlId);
  netsys_link_down(br);
  netsys_bridge_del(br);
  iptv_multicast_rules("-D", ctx.ptInst->acSavedIfName[0]);
  ctx.ptInst->bIptvBridge = 0;
}

// ---- requests down ----

void if_request_base_interface(const IF_CTX_TYPE &ctx) {
  const char *hw = ctx.ptInst->tLineData.acHwBaseIfName;
  // An invalid name fails the line without sending a request, and bBaseRequested stays clear so no
  // release is sent later.
  if (!ifc_name_ok(reinterpret_cast<const uint8_t *>(hw), IFC_NAME_SIZE)) {
    char shown[IFC_NAME_SIZE + 1];
    ifc_copy_name(shown, reinterpret_cast<const uint8_t *>(hw), IFC_NAME_SIZE);
    IF_LOG("VL<%d>: illegal base interface name <%s> in the line data", ctx.ptInst->bVlId, shown);
    ctx.ptInst->bBaseRequested = 0;
    if_report_system_failure(ctx, __LINE__);
    return;
  }
  // Request layout: 1 at byte 0, the name from byte 1, the access id at 21, the platform as
  // big-endian 16-bit at 22, the transport at 24, and the hardware IPC id copied raw to bytes 25
  // to 28.
  uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
  u[0] = 1;
  memcpy(&u[1], hw, IFC_NAME_SIZE);
  u[21] = static_cast<uint8_t>(ctx.ptInst->dwAccessId);
  put_be16(&u[22], static_cast<uint16_t>(ctx.ptInst->dwPlatform));
  u[24] = ctx.ptInst->bShdslTransport;
  memcpy(&u[25], &ctx.ptInst->tLineData.dwHwIpcId, 4);
  send_if_common(ctx, IFC_EV_BASE, IPC_IF_CTRL_BASE_MAIN, u);
  ctx.ptInst->bBaseRequested = 1;
  go(ctx, IF_STATE_STARTING_BASE);
}

void if_release_base_interface(const IF_CTX_TYPE &ctx) {
  // Byte 0 stays zero, which tells a release from a request. Byte 29 carries the kept failure
  // detail.
  uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
  put_text_field(reinterpret_cast<char *>(&u[1]), IFC_NAME_SIZE, ctx.ptInst->acBaseIfName);
  u[21] = static_cast<uint8_t>(ctx.ptInst->dwAccessId);
  put_be16(&u[22], static_cast<uint16_t>(ctx.ptInst->dwPlatform));
  u[29] = ctx.ptInst->tFailure.bDetail2;
  send_if_common(ctx, IFC_EV_BASE, IPC_IF_CTRL_BASE_MAIN, u);
  go(ctx, IF_STATE_STOPPING_BASE);
}

void request_vlan(const IF_CTX_TYPE &ctx) {
  // Layout: the base name from byte 1, the MAC at bytes 21 to 26, the access id at 27, the
  // platform's low byte at 28 and the transport at 29.
  uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
  u[0] = 1;
  put_text_field(reinterpret_cast<char *>(&u[1]), IFC_NAME_SIZE, ctx.ptInst->acBaseIfName);
  memcpy(&u[21], ctx.ptInst->abMac, 6);
  u[27] = static_cast<uint8_t>(ctx.ptInst->dwAccessId);
  u[28] = static_cast<uint8_t>(ctx.ptInst->dwPlatform);
  u[29] = ctx.ptInst->bShdslTransport;
  send_if_common(ctx, IFC_EV_VLAN, IPC_IF_CTRL_VLAN, u);
  ctx.ptInst->bVlanRequested = 1;
  go(ctx, IF_STATE_STARTING_VLAN);
}

void release_vlan(const IF_CTX_TYPE &ctx) {
  uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
  put_text_field(reinterpret_cast<char *>(&u[1]), IFC_NAME_SIZE, ctx.ptInst->acIfName);
  u[30] = ctx.ptInst->tFailure.bDetail2;
  send_if_common(ctx, IFC_EV_VLAN, IPC_IF_CTRL_VLAN, u);
  go(ctx, IF_STATE_STOPPING_VLAN);
}

void if_send_deactivate_down(const IF_CTX_TYPE &ctx) {
  // Without a physical line nothing was asked of pl_ctrl, so no answer will come.
  if (no_physical_line(ctx)) {
    // Nothing was asked of a line: the line is down at once.
    send_common(ctx, CC_EV_DEACTIVATED, upper(ctx));
    return go(ctx, IF_STATE_IDLE);
  }
  // The union holds deactivation bytes 0 and 1 plus the internal-line flag at byte 3.
  uint8_t u[CC_COMMON_UNION_SIZE] = {};
  u[0] = ctx.ptInst->abDeactivation[0];
  u[1] = ctx.ptInst->abDeactivation[1];
  u[3] = ctx.ptInst->bInternalVl;
  send_common(ctx, CC_EV_DEACTIVATE, lower(ctx), u);
  set_no_name(ctx.ptInst->acBaseIfName);
  go(ctx, IF_STATE_STOPPING);
}

void store_deactivation(const IF_CTX_TYPE &ctx) {
  memcpy(ctx.ptInst->abDeactivation, &bytes(ctx)[16], sizeof ctx.ptInst->abDeactivation);
}

// ---- the steps ----

void activation(const IF_CTX_TYPE &ctx) {
  // Runs only from IDLE. It resets what the previous activation left, but acBaseIfName and abRates
  // are not reset here.
  IF_INST_TYPE &i = *ctx.ptInst;
  const uint8_t sender = ctx.msg()->tCtrl.eSender;
  // An out-of-range sender could not be stored as the upper process. The message is dropped and
  // the instance stays idle.
  if (sender >= NOF_IPC_IDS) {
    IF_LOG("VL<%d>: activation from unknown process <%d>, dropped", i.bVlId, sender);
    return;
  }
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&g_conf);
  const VIRTUAL_PROFILE_TYPE *vp = vl_record(ctx);
  i.bServiceId = ctx.msg()->tCtrl.bSvcId;
  i.dwAccessId = ap != nullptr ? ap->bAccess : INITIAL_ACCESS;
  i.dwPlatform = INITIAL_PLATFORM;
  i.acBaseIfNameCopy[0] = '\0';
  i.acVlanIfName[0] = '\0';
  i.bBaseRequested = 0;
  i.bVlanRequested = 0;
  i.bRebuildPending = 0;
  i.bRatesReceived = 0;
  i.bIptvBridge = 0;
  set_no_name(i.acIfName);
  set_no_name(i.acIfName2);
  i.bShdslTransport = ap != nullptr ? ap->tSettings.bShdslTransport : 0;
  i.bPlId = get_physic_line_id_from_configuration(i.bVlId, &g_conf);
  i.bCapture = vp->bCapture;
  i.bStatisticsRegistered = 0;
  i.bInternalVl = i.bVlId >= VL_TEST_FIRST ? 1 : 0;
  memset(i.abIspBoxMac, 0, sizeof i.abIspBoxMac);
  memset(&i.tFailure, 0, sizeof i.tFailure);
  // Every later report of this activation goes to the process that sent it.
  i.dwUpper = sender;
  // An access type that names no physical line (a configuration the menu may send): pl_ctrl drops
  // every message of a line out of range, so the request would never be answered, nor its release,
  // and the line and its service could neither come up nor end. It fails at once instead.
  if (no_physical_line(ctx)) {
    IF_LOG("VL<%d>: the selected access profile names no physical line, the activation fails", i.bVlId);
    return if_report_system_failure(ctx, __LINE__);
  }
  // STARTING then awaits the lower's ACTIVATED, or LINE_INFO before it.
  send_common(ctx, CC_EV_ACTIVATE, lower(ctx));
  go(ctx, IF_STATE_STARTING);
}

void line_up(const IF_CTX_TYPE &ctx) {
  IF_INST_TYPE &i = *ctx.ptInst;
  memcpy(&i.tLineData, &bytes(ctx)[16], sizeof i.tLineData);
  // dwLower changes only for a valid sender, otherwise the one from init or the last line-up is
  // kept.
  if (ctx.msg()->tCtrl.eSender < NOF_IPC_IDS) i.dwLower = ctx.msg()->tCtrl.eSender;
  send_common(ctx, CC_EV_LINE_BELOW_UP, IPC_VL_CTRL);
  // Worked case: an access id of 0 takes the ATM payload of the line record.
  i.bStatisticsKind = i.dwAccessId != 0 ? 1 : vl_record(ctx)->tAtm.bPayload;
  // In the SHDSL auto mode the base is requested only after the detection answer
  // (IFC_EV_SHDSL_FOUND in STARTING). The access reset and the IPTV check below are skipped on
  // this path.
  if (shdsl_mode_with_atm_efm_auto_is_configured() && i.bPlId == SHDSL_PL) {
    uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
    send_if_common(ctx, IFC_EV_SHDSL_DETECT, IPC_HAL_CTRL, u);
    return;
  }
  // These physical line ids override the values given by LINE_INFO or the profile. Any other id
  // keeps them.
  switch (ctx.msg()->tCtrl.ePhysicLineId) {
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
  // The instance stays in STARTING. iptv_vl_check's answer then requests the base or fails the
  // line.
  if (isp_box_iptv_line(ctx)) {
    send_cc_iptv_vl_check(CC_IPTV_EV_REQUEST, IPC_IP_CTRL, i.bVlId, nullptr);
    return;
  }
  // This pair skips the base and the VLAN altogether. A later deactivate from ACTIVATED goes
  // straight down.
  if (i.dwAccessId == NO_BASE_ACCESS && i.dwPlatform == NO_BASE_PLATFORM) {
    if_report_activated(ctx);
    go(ctx, IF_STATE_ACTIVATED);
    return;
  }
  if_request_base_interface(ctx);
}

void base_answer(const IF_CTX_TYPE &ctx) {
  IF_INST_TYPE &i = *ctx.ptInst;
  const uint8_t *b = bytes(ctx);
  // A zero at IFC_UP_AT means the base did not come up.
  if (b[IFC_UP_AT] == 0) {
    if_report_system_failure(ctx, __LINE__);
    return;
  }
  // The base name is read from byte 17 and the MAC from byte 37.
  if (!ifc_name_ok(&b[17], IFC_NAME_SIZE)) {
    char shown[IFC_NAME_SIZE + 1];
    ifc_copy_name(shown, &b[17], IFC_NAME_SIZE);
    IF_LOG("VL<%d>: illegal base interface name <%s> in the base answer", i.bVlId, shown);
    if_report_system_failure(ctx, __LINE__);
    return;
  }
  ifc_copy_name(i.acBaseIfName, &b[17], IFC_NAME_SIZE);
  snprintf(i.acBaseIfNameCopy, sizeof i.acBaseIfNameCopy, "%s", i.acBaseIfName);
  memcpy(i.abMac, &b[37], 6);
  request_vlan(ctx);
}

void vlan_answer(const IF_CTX_TYPE &ctx) {
  IF_INST_TYPE &i = *ctx.ptInst;
  const uint8_t *b = bytes(ctx);
  if (b[IFC_UP_AT] == 0) {
    if_report_system_failure(ctx, __LINE__);
    return;
  }
  if (!ifc_name_ok(&b[IFC_VLAN_IFNAME_AT], IFC_NAME_SIZE)) {
    char shown[IFC_NAME_SIZE + 1];
    ifc_copy_name(shown, &b[IFC_VLAN_IFNAME_AT], IFC_NAME_SIZE);
    IF_LOG("VL<%d>: illegal interface name <%s> in the VLAN answer", i.bVlId, shown);
    if_report_system_failure(ctx, __LINE__);
    return;
  }
  ifc_copy_name(i.acIfName, &b[IFC_VLAN_IFNAME_AT], IFC_NAME_SIZE);
  // Both names start equal, so statistics register a single key unless the bridge changes the
  // names.
  snprintf(i.acIfName2, sizeof i.acIfName2, "%s", i.acIfName);
  if (b[IFC_VLAN_MADE_AT] != 0) snprintf(i.acVlanIfName, sizeof i.acVlanIfName, "%s", i.acIfName);
  // The bridge is built only for a configured line with a nonzero access id that isp_box_iptv_line
  // accepts. Statistics then register under the bridge name.
  if (vl_is_configured(i.bVlId) && i.dwAccessId != 0 && isp_box_iptv_line(ctx)) build_iptv_bridge(ctx);
  update_statistics_and_capture(ctx, true);
  if_report_activated(ctx);
  go(ctx, IF_STATE_ACTIVATED);
}

// After the VLAN release: the IPTV bridge goes, then the base or the line.
void vlan_released(const IF_CTX_TYPE &ctx) {
  // A failed release is logged, but the unwinding goes on.
  if (bytes(ctx)[IFC_UP_AT] == 0) system_error_message(ctx, __LINE__);
  ctx.ptInst->bVlanRequested = 0;
  tear_down_iptv_bridge(ctx);
  if (ctx.ptInst->bBaseRequested != 0) {
    if_release_base_interface(ctx);
  } else {
    if_send_deactivate_down(ctx);
  }
}

void base_released(const IF_CTX_TYPE &ctx) {
  if (bytes(ctx)[IFC_UP_AT] == 0) system_error_message(ctx, __LINE__);
  // On a rebuild bBaseRequested stays set and the new line data's base is requested, so the line
  // goes up again without reporting down.
  if (ctx.ptInst->bRebuildPending != 0) {
    ctx.ptInst->bRebuildPending = 0;
    if_request_base_interface(ctx);
    return;
  }
  ctx.ptInst->bBaseRequested = 0;
  if_send_deactivate_down(ctx);
}

void line_data_changed(const IF_CTX_TYPE &ctx) {
  const VL_IP_INFO_TYPE *u = reinterpret_cast<const VL_IP_INFO_TYPE *>(&bytes(ctx)[16]);
  // An empty base name changes nothing.
  if (u->acHwBaseIfName[0] == '\0') return;
  if (!ifc_name_ok(reinterpret_cast<const uint8_t *>(u->acHwBaseIfName), IFC_NAME_SIZE)) {
    char shown[IFC_NAME_SIZE + 1];
    ifc_copy_name(shown, reinterpret_cast<const uint8_t *>(u->acHwBaseIfName), IFC_NAME_SIZE);
    IF_LOG("VL<%d>: illegal base interface name <%s> in the line data, ignored", ctx.ptInst->bVlId, shown);
    return;
  }
  // Starts the rebuild chain: the statistics stop, then the VLAN is released (STOPPING_VLAN), then
  // vlan_released releases the base, and then base_released requests it afresh because
  // bRebuildPending is set.
  update_statistics_and_capture(ctx, false);
  ctx.ptInst->bRebuildPending = 1;
  memcpy(&ctx.ptInst->tLineData, u, sizeof ctx.ptInst->tLineData);
  ifc_copy_name(ctx.ptInst->acBaseIfName, reinterpret_cast<const uint8_t *>(u->acHwBaseIfName), IFC_NAME_SIZE);
  release_vlan(ctx);
}

// MSG_CC_COMMON_INFO in every state: rates are kept until the interface is up, then passed on.
void handle_cc_common_info(const IF_CTX_TYPE &ctx) {
  if (event(ctx) != CC_INFO_EV_RATES) return;
  // Rates are stored in every state. Outside ACTIVATED they wait for if_report_activated, which
  // sends them once bRatesReceived is set.
  memcpy(ctx.ptInst->abRates, &bytes(ctx)[16], sizeof ctx.ptInst->abRates);
  if (adt_sm_get_state_id(&ctx.ptInst->ptSm) != IF_STATE_ACTIVATED) return;
  LX_MSG_CTRL_TYPE c{};
  c.bInstId = 255;
  c.bSvcId = ctx.ptInst->bServiceId;
  c.bVlId = ctx.ptInst->bVlId;
  c.ePhysicLineId = PL_TYPE_NONE;
  c.eReceiver = IPC_NONE;
  send_cc_common_info_with_union(CC_INFO_EV_RATES, upper(ctx), &c, ctx.ptInst->abRates);
}

void ignore(const IF_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CC_COMMON: IF_LOG("%s:   ignore Event %d (MSG_CC_COMMON)", state_name(ctx), event(ctx)); break;
    case MSG_CC_IF_COMMON: IF_LOG("%s:   ignore Event %d (EVENT_CC_IF_COMMON)", state_name(ctx), event(ctx)); break;
    default: IF_LOG("%s:   ignore MSG %d", state_name(ctx), type(ctx));
  }
}

// These helpers match a common or an interface common message with the given event.
bool cc(const IF_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_COMMON && event(ctx) == ev; }
bool ifc(const IF_CTX_TYPE &ctx, uint8_t ev) { return type(ctx) == MSG_CC_IF_COMMON && event(ctx) == ev; }

// ---- the states ----

void state_idle(const IF_CTX_TYPE &ctx) {
  // Rates in IDLE are logged only, not stored, since this handler does not call
  // handle_cc_common_info.
  if (type(ctx) == MSG_CC_COMMON_INFO) {
    IF_LOG("%s:   ignore Event %d (MSG_CC_COMMON_INFO)", state_name(ctx), event(ctx));
  } else if (cc(ctx, CC_EV_ACTIVATE)) {
    activation(ctx);
  } else {
    ignore(ctx);
  }
}

void state_starting(const IF_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON_INFO) return handle_cc_common_info(ctx);
  if (cc(ctx, CC_EV_ACTIVATED)) return line_up(ctx);
  if (ifc(ctx, IFC_EV_SHDSL_FOUND)) {
    // The detected transport is the first union byte.
    ctx.ptInst->bShdslTransport = bytes(ctx)[16];
    return if_request_base_interface(ctx);
  }
  // The access id is at byte 16 and the platform, big-endian, at bytes 17 and 18. line_up may
  // still override them.
  if (cc(ctx, CC_EV_LINE_INFO)) {
    ctx.ptInst->dwAccessId = bytes(ctx)[16];
    ctx.ptInst->dwPlatform = get_be16(&bytes(ctx)[17]);
    return;
  }
  // Nothing is requested below the line yet, so only the line is taken down.
  if (cc(ctx, CC_EV_DEACTIVATE)) {
    store_deactivation(ctx);
    return if_send_deactivate_down(ctx);
  }
  if (cc(ctx, CC_EV_FAILED)) return if_report_failed(ctx);
  ignore(ctx);
}

void state_starting_base(const IF_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON_INFO) return handle_cc_common_info(ctx);
  if (ifc(ctx, IFC_EV_BASE_ANSWER)) return base_answer(ctx);
  // The release is sent while the request is still open, and base_released handles whichever base
  // answer comes next.
  if (cc(ctx, CC_EV_DEACTIVATE)) {
    store_deactivation(ctx);
    return if_release_base_interface(ctx);
  }
  if (cc(ctx, CC_EV_FAILED)) return if_report_failed(ctx);
  ignore(ctx);
}

void state_starting_vlan(const IF_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON_INFO) return handle_cc_common_info(ctx);
  if (ifc(ctx, IFC_EV_VLAN_ANSWER)) return vlan_answer(ctx);
  // Clearing the flag keeps the later unwinding from releasing a base that is gone.
  if (ifc(ctx, IFC_EV_BASE_LOST)) {
    ctx.ptInst->bBaseRequested = 0;
    return if_report_system_failure(ctx, __LINE__);
  }
  if (cc(ctx, CC_EV_DEACTIVATE)) {
    store_deactivation(ctx);
    return release_vlan(ctx);
  }
  if (cc(ctx, CC_EV_FAILED)) return if_report_failed(ctx);
  ignore(ctx);
}

void state_activated(const IF_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON_INFO) return handle_cc_common_info(ctx);
  if (cc(ctx, CC_EV_DEACTIVATE)) {
    store_deactivation(ctx);
    if (ctx.ptInst->dwAccessId == NO_BASE_ACCESS && ctx.ptInst->dwPlatform == NO_BASE_PLATFORM)
      return if_send_deactivate_down(ctx);
    // The statistics are taken off before the VLAN release.
    update_statistics_and_capture(ctx, false);
    return release_vlan(ctx);
  }
  if (cc(ctx, CC_EV_FAILED)) return if_report_failed(ctx);
  if (cc(ctx, CC_EV_HW_DATA_CHANGED)) return line_data_changed(ctx);
  if (ifc(ctx, IFC_EV_BASE_LOST)) {
    ctx.ptInst->bBaseRequested = 0;
    return if_report_system_failure(ctx, __LINE__);
  }
  // A base answer in this state is dropped without a log.
  if (ifc(ctx, IFC_EV_BASE_ANSWER)) return;
  ignore(ctx);
}

void state_deact_awaiting(const IF_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON_INFO) return handle_cc_common_info(ctx);
  // The upper deactivate unwinds from the top: the VLAN if it was requested, else the base, else
  // the line.
  if (cc(ctx, CC_EV_DEACTIVATE)) {
    store_deactivation(ctx);
    update_statistics_and_capture(ctx, false);
    if (ctx.ptInst->bVlanRequested != 0) return release_vlan(ctx);
    if (ctx.ptInst->bBaseRequested != 0) return if_release_base_interface(ctx);
    return if_send_deactivate_down(ctx);
  }
  // A base answer still open at the failure closes the base request, and the line is then taken
  // down directly.
  if (ifc(ctx, IFC_EV_BASE_ANSWER)) {
    if (bytes(ctx)[IFC_UP_AT] == 0) system_error_message(ctx, __LINE__);
    ctx.ptInst->bBaseRequested = 0;
    return if_send_deactivate_down(ctx);
  }
  ignore(ctx);
}

void state_stopping_vlan(const IF_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON_INFO) return handle_cc_common_info(ctx);
  if (ifc(ctx, IFC_EV_VLAN_ANSWER)) return vlan_released(ctx);
  if (cc(ctx, CC_EV_FAILED)) return if_report_failed(ctx);
  ignore(ctx);
}

void state_stopping_base(const IF_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON_INFO) return handle_cc_common_info(ctx);
  if (ifc(ctx, IFC_EV_BASE_ANSWER)) return base_released(ctx);
  if (cc(ctx, CC_EV_FAILED)) return if_report_failed(ctx);
  ignore(ctx);
}

void state_stopping(const IF_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON_INFO) return handle_cc_common_info(ctx);
  // The lower's confirmation is passed up, and the instance is idle again.
  if (cc(ctx, CC_EV_DEACTIVATED)) {
    send_common(ctx, CC_EV_DEACTIVATED, upper(ctx));
    return go(ctx, IF_STATE_IDLE);
  }
  ignore(ctx);
}

// There is one entry per state, IF_NOF_STATES in all, each pairing a state id with its handler.
const ADT_SM_STATE_DEF_TYPE STATES[IF_NOF_STATES] = {
    LINE_STATE_DEF(IF_STATE_IDLE, state_idle),
    LINE_STATE_DEF(IF_STATE_STARTING, state_starting),
    LINE_STATE_DEF(IF_STATE_STARTING_BASE, state_starting_base),
    LINE_STATE_DEF(IF_STATE_STARTING_VLAN, state_starting_vlan),
    LINE_STATE_DEF(IF_STATE_ACTIVATED, state_activated),
    LINE_STATE_DEF(IF_STATE_DEACT_AWAITING, state_deact_awaiting),
    LINE_STATE_DEF(IF_STATE_STOPPING_VLAN, state_stopping_vlan),
    LINE_STATE_DEF(IF_STATE_STOPPING_BASE, state_stopping_base),
    LINE_STATE_DEF(IF_STATE_STOPPING, state_stopping),
};

bool vl_ok(IF_CTX_TYPE &ctx, uint8_t vl, const char *what) {
  // line_select picks the instance for the given VL. An unknown VL is logged and the message is
  // dropped.
  if (line_select(ctx, g_inst, vl)) return true;
  IF_LOG("illegal VL <%d> in %s, dropped", vl, what);
  return false;
}

void run(IF_CTX_TYPE &ctx) { line_run(ctx, &ctx.ptInst->ptSm); }

// The answer of the IPTV line check, taken by the dispatcher whatever the instance's state.
void iptv_vl_check(IF_CTX_TYPE &ctx) {
  // Addressed by the control block's VL. CC_IPTV_EV_IPTV_LINE brings the ISP box MAC and the base
  // request, and any other event fails the line.
  const uint8_t vl = ctx.msg()->tCtrl.bVlId;
  if (!vl_ok(ctx, vl, "MSG_CC_IPTV_VL_CHECK")) return;
  if (event(ctx) == CC_IPTV_EV_IPTV_LINE) {
    memcpy(ctx.ptInst->abIspBoxMac, &bytes(ctx)[16], sizeof ctx.ptInst->abIspBoxMac);
    if_request_base_interface(ctx);
    return;
  }
  // The kept failure gets cause 1 and detail 1, matching the failure record sent up.
  ctx.ptInst->tFailure = {};
  ctx.ptInst->tFailure.dwCause = 1;
  ctx.ptInst->tFailure.bDetail1 = 1;
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = vl;
  c.eReceiver = IPC_NONE;
  uint8_t u[CC_COMMON_UNION_SIZE];
  failure_record(u);
  send_cc_common_with_union(CC_EV_FAILED, upper(ctx), &c, u);
  go(ctx, IF_STATE_DEACT_AWAITING);
}

}  // namespace

ALL_CONF_TYPE *if_ctrl_conf() { return &g_conf; }

uint32_t if_ctrl_state(uint8_t vl) {
  // An out-of-range VL, or one without a machine, reads as IDLE.
  return vl < NOF_VIRTUAL_LINES && g_inst[vl].ptSm != nullptr ? g_inst[vl].ptSm->dwCurStateId : IF_STATE_IDLE;
}

void if_ctrl_free_all() {
  for (IF_INST_TYPE &i : g_inst) {
    if (i.ptSm != nullptr) adt_sm_free(&i.ptSm);
  }
}

void if_ctrl_init() {
  // A second start in one process (tests, fuzz targets) keeps the machines of the first: made from
  // the same table for the same lines, they are only set back to their first state below.
  ADT_SM_TYPE *kept[NOF_VIRTUAL_LINES];
  // The machine pointers are saved before the memset and put back, so adt_sm_renew_with_states can
  // reuse them.
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) kept[vl] = g_inst[vl].ptSm;
  memset(g_inst, 0, sizeof g_inst);
  memset(&g_conf, 0, sizeof g_conf);
  // The access mode flags are derived from the freshly zeroed configuration.
  update_access_mode_flags(&g_conf);
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) {
    IF_INST_TYPE &i = g_inst[vl];
    i.ptSm = kept[vl];
    adt_sm_renew_with_states(&i.ptSm, STATES, IF_NOF_STATES, vl);
    adt_sm_set_state_id(&i.ptSm, IF_STATE_IDLE);
    i.bInstNr = vl;
    i.bVlId = vl;
    // These defaults route messages before the first activation sets the real upper and lower
    // processes.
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
  IF_CTX_TYPE ctx{msg};
  const uint16_t t = msg_type(m);
  if (conf_chain_message(t)) {
    // Configuration chain messages are taken only with the CONFIG_ID type id.
    if (m->tCtrl.bMsgTypeId == CONFIG_ID) {
      conf_chain_take(IPC_IF_CTRL, msg, &g_conf);
    } else {
      IF_LOG("rcvd unknown message type id <%d>", m->tCtrl.bMsgTypeId);
    }
  } else {
    switch (t) {
      case MSG_CC_COMMON: {
        const uint8_t ev = m->abBody[0];
        // Activate and deactivate come from above, addressed by VL id. Other common events come
        // from below, addressed by the bInstNr that vl_ctrl_block set.
        const uint8_t vl = ev == CC_EV_ACTIVATE || ev == CC_EV_DEACTIVATE ? m->tCtrl.bVlId : m->tCtrl.bInstNr;
        if (vl_ok(ctx, vl, "MSG_CC_COMMON")) run(ctx);
        break;
      }
      case MSG_CC_COMMON_INFO:
        if (!vl_ok(ctx, m->tCtrl.bInstNr, "MSG_CC_COMMON_INFO")) break;
        // Only rate events reach the machine. Any other info event is logged here.
        if (m->abBody[0] != CC_INFO_EV_RATES) {
          IF_LOG("VL<%d>:   ignore Event %d (MSG_CC_COMMON_INFO)", m->tCtrl.bInstNr, m->abBody[0]);
          break;
        }
        // The flag is set before the machine runs, even in IDLE, whose handler only logs rates.
        ctx.ptInst->bRatesReceived = 1;
        run(ctx);
        break;
      case MSG_CC_IF_COMMON:
        if (vl_ok(ctx, m->tCtrl.bVlId, "MSG_CC_IF_COMMON")) run(ctx);
        break;
      // The check answer goes to iptv_vl_check without passing through the instance's state
      // handler.
      case MSG_CC_IPTV_VL_CHECK: iptv_vl_check(ctx); break;
      default: IF_LOG("rcvd unknown message <%d>", t);
    }
  }
  // Every path, including dropped messages, ends by releasing the message.
  release_msg(msg);
}

void if_ctrl_main() {
  if_ctrl_init();
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_IF_CTRL, 0);
    // A null return from rcv_msg is skipped, and the loop waits again.
    if (m != nullptr) if_ctrl_dispatch(&m);
  }
}

// ---- shared by the three processes ----

bool ifc_name_ok(const uint8_t *field, size_t size) {
  return if_ctrl_base_name_valid(reinterpret_cast<const char *>(field), size);
}

void ifc_copy_name(char *out, const uint8_t *field, size_t size) {
  // n is at most the smaller of size and IFC_NAME_SIZE. A field without a terminator within that
  // cap is cut at the cap, so out needs n + 1 bytes.
  const size_t n = strnlen(reinterpret_cast<const char *>(field), size < IFC_NAME_SIZE ? size : IFC_NAME_SIZE);
  for (size_t k = 0; k < n; ++k) {
    const uint8_t c = field[k];
    out[k] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';  // shown in logs: no control bytes
  }
  out[n] = '\0';
}
