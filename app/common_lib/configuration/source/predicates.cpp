// The derived flags of one process and the questions answered from its copy.
#include "common_lib/configuration/source/predicates.h"

#include <iterator>

#include "common_lib/configuration/source/conf_log.h"
#include "common_lib/configuration/source/conf_select.h"

namespace {

using conf::conf_log;
using conf::conf_log_always;

// Access types (bAccess) the predicates name.
constexpr uint8_t ACCESS_SHDSL = 2;
constexpr uint8_t ACCESS_ETH = 3;
constexpr uint8_t ACCESS_COPPER = 8;
constexpr uint8_t ACCESS_GPON = 9;
constexpr uint8_t ACCESS_LTE = 10;
constexpr uint8_t ACCESS_GFAST = 12;
constexpr uint8_t ACCESS_XGSPON = 18;
constexpr uint8_t ACCESS_NO_GRATUITOUS_ARP = 21;

// The access mode as last computed: the flags all follow from it.
struct AccessModeFlags {
  bool selected = false;
  uint8_t access = 0;
  uint8_t transport = 0;
  uint8_t mode = 0;
};
AccessModeFlags g_access;

VL_ID_TYPE g_vl[NOF_IP_PROFILE_LINE_KINDS] = {VL_ID_NONE, VL_ID_NONE, VL_ID_NONE, VL_ID_NONE};
bool g_capture = false;
uint8_t g_module_type = 0;  // no module type maps to a flag

// Matches only while an access profile is selected, so the zeroed fields left by a reset never
// pass for access type 0.
bool access_is(uint8_t access) { return g_access.selected && g_access.access == access; }
// The transport byte counts only under SHDSL access: with any other access type these checks give
// false even when bShdslTransport holds the same value.
bool shdsl_transport_is(uint8_t transport) { return access_is(ACCESS_SHDSL) && g_access.transport == transport; }
// Both bounds are inclusive: module_in(26, 30) is true for module types 26, 27, 28, 29 and 30.
bool module_in(uint8_t first, uint8_t last) { return g_module_type >= first && g_module_type <= last; }

// The process id narrowed to the byte that conf_log takes as its first argument.
uint8_t own() { return static_cast<uint8_t>(OwnProcessId); }

}  // namespace

// Takes a snapshot of the selected profile's access, transport and mode. The predicates read only
// this snapshot, so later edits to the copy show only after this runs again. With no profile
// selected, every access and mode predicate turns false.
void update_access_mode_flags(const ALL_CONF_TYPE *copy) {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(copy);
  if (ap == nullptr) {
    g_access = {};
    return;
  }
  g_access = {true, ap->bAccess, ap->tSettings.bShdslTransport, ap->tSettings.bMode};
}

// Returns early with no access profile selected, which leaves g_vl and g_capture as last computed.
// bridge_mode_is_configured reads g_access further down, so update_access_mode_flags must run
// first for the capture result to follow the current mode.
void update_configured_vl_flags(const ALL_CONF_TYPE *copy) {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(copy);
  if (ap == nullptr) return;
  const IP_PROFILE_TYPE *ip = conf_ip_profile(copy, ap->tSettings.bIpProfileIndex);
  // A missing IP profile is only logged: the loop below still runs and sets every line kind to
  // VL_ID_NONE.
  if (ip == nullptr) {
    conf_log(own(), LOG_RED "CF %4u %s: IP profile %u of access profile %u does not exist /*ignore*/" LOG_RESET,
             __LINE__, "update_configured_vl_flags", ap->tSettings.bIpProfileIndex, copy->bAccessProfileI);
  }
  for (uint8_t kind = 0; kind < NOF_IP_PROFILE_LINE_KINDS; ++kind) {
    g_vl[kind] = VL_ID_NONE;
    if (ip == nullptr) continue;
    // Only the first virtual-line slot of each line kind is read.
    const IP_PROFILE_VL_TYPE &slot = ip->atLines[kind].atVl[0];
    if (slot.bUsed == 0) continue;
    // An id past the last virtual line is logged, and the kind stays VL_ID_NONE.
    if (slot.bVlId >= NOF_VIRTUAL_LINES) {
      conf_log(own(), LOG_RED "CF %4u %s: line %u of IP profile %u does not exist /*ignore*/" LOG_RESET, __LINE__,
               "update_configured_vl_flags", slot.bVlId, ap->tSettings.bIpProfileIndex);
      continue;
    }
    g_vl[kind] = slot.bVlId;
  }
  // Line 22 and the data line always count; the other service lines in bridge mode only.
  const auto switched_on = [copy](VL_ID_TYPE vl) {
    // A line with no record counts as switched off.
    const VIRTUAL_PROFILE_TYPE *line = conf_vl_record(copy, vl);
    return line != nullptr && line->bCapture != 0;
  };
  bool capture = switched_on(22) || switched_on(g_vl[IP_LINE_DATA]);
  if (bridge_mode_is_configured())
    capture = capture || switched_on(g_vl[IP_LINE_VOIP]) || switched_on(g_vl[IP_LINE_IGMP]) || switched_on(g_vl[IP_LINE_OPT]);
  g_capture = capture;
}

// Before this runs, the module type is 0, which lies in no range below, so every module predicate
// gives false.
void update_xmd_available_flags(const ALL_CONF_TYPE *copy) { g_module_type = conf_module_type(copy); }

bool copper_mode_is_configured() { return access_is(ACCESS_COPPER); }
bool eth_mode_is_configured() { return access_is(ACCESS_ETH); }
bool shdsl_mode_is_configured() { return access_is(ACCESS_SHDSL); }
// These match only the exact transport values 0, 1 and 5 under SHDSL access; any other transport
// value matches none of the three.
bool shdsl_mode_with_atm_is_configured() { return shdsl_transport_is(0); }
bool shdsl_mode_with_efm_is_configured() { return shdsl_transport_is(1); }
bool shdsl_mode_with_atm_efm_auto_is_configured() { return shdsl_transport_is(5); }
bool gpon_mode_is_configured() { return access_is(ACCESS_GPON); }
bool xgspon_mode_is_configured() { return access_is(ACCESS_XGSPON); }
bool gfast_mode_is_configured() { return access_is(ACCESS_GFAST); }
bool lte_mode_is_configured() { return access_is(ACCESS_LTE); }
// Modes 1 and 4 are bridge modes, so bridge_c (4) is also bridge. Modes 2 and 5 are router modes.
// Any other mode makes all three false.
bool bridge_mode_is_configured() { return g_access.selected && (g_access.mode == 1 || g_access.mode == 4); }
bool bridge_c_mode_is_configured() { return g_access.selected && g_access.mode == 4; }
bool router_mode_is_configured() { return g_access.selected && (g_access.mode == 2 || g_access.mode == 5); }

// VL_ID_NONE means one of four things: an unused slot, a missing IP profile, an out-of-range line
// id, or no recomputation yet.
VL_ID_TYPE configured_data_vl() { return g_vl[IP_LINE_DATA]; }
VL_ID_TYPE configured_voip_vl() { return g_vl[IP_LINE_VOIP]; }
VL_ID_TYPE configured_igmp_vl() { return g_vl[IP_LINE_IGMP]; }
VL_ID_TYPE configured_opt_vl() { return g_vl[IP_LINE_OPT]; }
bool tcpdump_is_configured() { return g_capture; }

bool xmd710_vdsl2bond_shdsl_available() { return module_in(1, 1); }
bool xmd722_sfp_available() { return module_in(2, 2); }
bool xmd722_sfp_v2_available() { return module_in(11, 11); }
bool xmd722_sfp_lan_available() { return module_in(8, 8); }
bool xmd725_sfp_available() { return module_in(26, 30); }
bool xmd725_bcm_available() { return module_in(5, 5); }
bool xmd725_bcm_v2_annex_a_available() { return module_in(12, 12); }
bool xmd725_bcm_v2_annex_b_available() { return module_in(13, 13); }
// Covers module types 12 and 13, that is, both annex predicates above.
bool xmd725_bcm_v2_available() { return module_in(12, 13); }
// No module type of this build maps to them.
bool xmd840_xdsl_bcm_available() { return false; }
bool xmd840_basic_xdsl_2g5_available() { return false; }
bool xmd840_xpon_available() { return false; }
bool xmd840_qrn960_available() { return false; }

namespace {

// How an interface kind finds its physical line.
enum class PlFrom : uint8_t {
  None,         // no physical line
  Fixed,        // the value given
  PlType,       // the access profile's physical-line type
  SecondPlType, // the access profile's second physical-line type
  Ravell,       // ravell in mode 8, else WLAN
  HwBasis,      // the hardware basis's physical-line type
  Default,      // no rule: logged
};

// pl is read only when from is Fixed; its default MAX_PL_TYPE is the value that names no line.
struct PlRule {
  PlFrom from;
  uint8_t pl = MAX_PL_TYPE;
};

struct KindRule {
  uint8_t kind;
  PlRule rule;
};

// Kinds that use the same line whatever the access; the first three also without an access profile.
constexpr KindRule ANY_ACCESS[] = {
    {23, {PlFrom::Fixed, PL_USB_ETH}}, {41, {PlFrom::Fixed, PL_USB_ETH}}, {25, {PlFrom::Fixed, PL_WLAN}},
    {26, {PlFrom::None}},
};
// Consulted only when an access profile is selected. Kinds 21 and 22 take the profile's second
// physical-line type.
constexpr KindRule WITH_ACCESS[] = {
    {21, {PlFrom::SecondPlType}},         {22, {PlFrom::SecondPlType}},         {37, {PlFrom::Fixed, PL_CU}},
    {39, {PlFrom::Fixed, PL_INTERN_ETH}}, {40, {PlFrom::Fixed, PL_INTERN_ETH}}, {42, {PlFrom::Fixed, PL_CAL}},
};

// Every other kind, by the access type (index) of the selected access profile.
constexpr PlRule BY_ACCESS[] = {
    {PlFrom::Fixed, PL_XDSL},    // 0
    {PlFrom::Fixed, PL_XDSL},    // 1
    {PlFrom::Fixed, PL_SHDSL},   // 2
    {PlFrom::PlType},            // 3
    {PlFrom::Fixed, PL_TEL},     // 4
    {PlFrom::Default},           // 5
    {PlFrom::Fixed, PL_E1},      // 6
    {PlFrom::Fixed, PL_TEL},     // 7
    {PlFrom::Fixed, PL_XDSL},    // 8
    {PlFrom::PlType},            // 9
    {PlFrom::Fixed, PL_USB_MOBILE_RADIO},  // 10
    {PlFrom::Fixed, PL_XDSL},    // 11
    {PlFrom::Fixed, PL_XDSL},    // 12
    {PlFrom::Ravell},            // 13
    {PlFrom::PlType},            // 14
    {PlFrom::Default},           // 15
    {PlFrom::PlType},            // 16
    {PlFrom::Fixed, PL_RPF},     // 17
    {PlFrom::PlType},            // 18
    {PlFrom::HwBasis},           // 19
};
// Compared with tSettings.bMode under the Ravell rule, which BY_ACCESS gives to access type 13.
constexpr uint8_t RAVELL_MODE = 8;

// Linear search in which the first match wins; returns nullptr when the kind is absent.
const PlRule *kind_rule(const KindRule *rules, std::size_t n, uint8_t kind) {
  for (std::size_t i = 0; i < n; ++i)
    if (rules[i].kind == kind) return &rules[i].rule;
  return nullptr;
}

}  // namespace

// The rule is chosen in this order: ANY_ACCESS (even with no access profile), then None with a log
// when no profile is selected, then WITH_ACCESS, then BY_ACCESS by access type. An access type of
// 20 or above keeps Default. Example: kind 30 under access type 10 resolves to
// PL_USB_MOBILE_RADIO.
uint8_t get_physic_line_id_from_configuration(uint8_t kind, const ALL_CONF_TYPE *copy) {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(copy);
  PlRule rule{PlFrom::Default};
  if (const PlRule *r = kind_rule(ANY_ACCESS, std::size(ANY_ACCESS), kind)) {
    rule = *r;
  } else if (ap == nullptr) {
    conf_log_always(LOG_RED "CF %4u %s: get_physic_line_id_from_configuration:   default case "
                            "[bAccessProfileI == ACCESS_PROFILE_NO_ACCESS]",
                    __LINE__, "get_physic_line_id_from_configuration");
    rule = {PlFrom::None};
  } else if (const PlRule *r2 = kind_rule(WITH_ACCESS, std::size(WITH_ACCESS), kind)) {
    rule = *r2;
  } else if (ap->bAccess < std::size(BY_ACCESS)) {
    rule = BY_ACCESS[ap->bAccess];
  }
  uint8_t pl = MAX_PL_TYPE;
  switch (rule.from) {
    case PlFrom::None: break;
    case PlFrom::Fixed: pl = rule.pl; break;
    // ap is non-null here, because PlType, SecondPlType and Ravell come only from branches reached
    // after the null check.
    case PlFrom::PlType: pl = ap->bPlType; break;
    case PlFrom::SecondPlType: pl = ap->bSecondPlType; break;
    case PlFrom::Ravell: pl = ap->tSettings.bMode == RAVELL_MODE ? PL_RAVELL : PL_WLAN; break;
    case PlFrom::HwBasis: pl = conf_hw_basis_pl_type(copy); break;
    case PlFrom::Default:
      conf_log_always(LOG_RED "CF %4u %s: get_physic_line_id_from_configuration:   default case "
                              "[bAccessProfileI != ACCESS_PROFILE_NO_ACCESS]",
                      __LINE__, "get_physic_line_id_from_configuration");
      break;
  }
  // A stored type from the menu is passed on as it is; one beyond the last type names no line.
  if (pl >= MAX_PL_TYPE) {
    // Every result at or above MAX_PL_TYPE is logged, including the None and Default cases, and
    // then clamped to MAX_PL_TYPE.
    conf_log_always(LOG_RED "CF %4u %s: returned MAX_PL_TYPE < %u >" LOG_RESET, __LINE__,
                    "get_physic_line_id_from_configuration", MAX_PL_TYPE);
    pl = MAX_PL_TYPE;
  }
  return pl;
}

namespace {

// Where the gratuitous-ARP switch sits in the physical settings, by access type; -1: the access
// has none, -2: an access type nothing knows.
constexpr int16_t GRATUITOUS_ARP_AT[] = {
    0,   0,  47, 23, -1, -2, -1, -1, -2, 134,  // 0..9
    -2,  0,  0,  -1, -1, -2, -2, -2, 160, -1,  // 10..19
    -2,  -1,                                   // 20, 21
};

}  // namespace

// The bridge check reads the flags from the last update_access_mode_flags, not this copy. A table
// value of 0 or more is a byte index into abPhysConfig. For example, access type 3 gives 23, and
// the result is true when abPhysConfig[23] is non-zero.
bool gratuitous_arp_is_configured(const ALL_CONF_TYPE *copy) {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(copy);
  if (ap == nullptr || ap->bAccess == ACCESS_NO_GRATUITOUS_ARP || bridge_mode_is_configured()) return false;
  // Access types past the table are treated as -2, so they are logged instead of being read out of
  // bounds.
  const int16_t at = ap->bAccess < std::size(GRATUITOUS_ARP_AT) ? GRATUITOUS_ARP_AT[ap->bAccess] : -2;
  if (at == -2) {
    conf_log_always(LOG_RED "CF %4u %s: Unsupported access [%d]:   default case" LOG_RESET, __LINE__,
                    "gratuitous_arp_is_configured", ap->bAccess);
    return false;
  }
  // -1 gives false without a log.
  return at >= 0 && ap->abPhysConfig[at] != 0;
}
