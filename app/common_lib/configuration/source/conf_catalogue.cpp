/*
 * Describes each configuration item id: where its payload goes in ALL_CONF_TYPE, how long it is,
 * which multi-byte numbers swap_fields reverses between the menu's and the internal order, and the
 * hooks around storing it. An item is plain (one record), indexed (a message index picks a record
 * of an array), selector (a sub-item number picks which part of the record the payload fills) or
 * both. conf_apply reaches the table through item_kind and sub_item. It calls accept on the
 * converted payload before placing it, and after once it is placed. A static_assert rejects any
 * table whose fields, payloads, records or sub-items leave their bounds or overlap.
 */
#include "common_lib/configuration/source/conf_catalogue.h"

#include <array>

#include "common_lib/configuration/source/conf_log.h"
#include "common_lib/configuration/source/derived.h"
#include "common_lib/configuration/source/profile_layouts.h"
#include "common_lib/configuration/source/sub_items.h"

namespace conf {

// Reverses the bytes of every field in place, turning a 2- or 4-byte number from one order to the
// other; repeat k of a run starts at at + k * stride. Example, {5, 2, 8, 2}: the pairs at 5, 7,
// ..., 19 are swapped. Running it twice restores the payload.
void swap_fields(uint8_t *payload, FieldList f) {
  for (uint8_t r = 0; r < f.n; ++r) {
    const FieldRun &run = f.items[r];
    for (uint8_t k = 0; k < run.count; ++k) {
      uint8_t *p = payload + run.at + k * run.stride;
      // Width 2 makes one exchange and width 4 makes two (0 with 3, 1 with 2); fields_inside
      // allows no other width.
      for (uint8_t i = 0; i < run.width / 2; ++i) {
        const uint8_t t = p[i];
        p[i] = p[run.width - 1 - i];
        p[run.width - 1 - i] = t;
      }
    }
  }
}

namespace {

// AT gives a member's offset in ALL_CONF_TYPE. TABLE expands to three arguments for an array
// member (its offset, element count and element size), which fill the member, records and stride
// parameters of indexed and indexed_selector.
#define AT(member) static_cast<uint32_t>(offsetof(ALL_CONF_TYPE, member))
#define TABLE(member) AT(member), sizeof(ALL_CONF_TYPE::member) / sizeof(ALL_CONF_TYPE::member[0]), \
    sizeof(ALL_CONF_TYPE::member[0])

// Item side effects.

void management_interface_stored(const ApplyContext &c, uint16_t, uint16_t) {
  // The management lines are derived from the new interface data only once the full configuration
  // has arrived.
  if (c.copy->bFullConfigRcvd != 0) derive_management_lines(c.copy);
}

// Called by apply_item on the converted payload before it is stored. A false return refuses this
// item, but the walk goes on with the next one.
bool access_selection_acceptable(const ApplyContext &c, const uint8_t *payload) {
  if (payload[0] < NOF_ACCESS_PROFILES) return true;
  conf_log(c.own, LOG_RED "CF %4u %s: LX_MSG_CONFIGURATION_SET_ID : ACCESS_SELECTED_PROFILE_ID %u names no "
                          "access profile /*ignore*/" LOG_RESET,
           __LINE__, "configuration_rcvd", payload[0]);
  return false;
}

// 100 (no access) also points at its record, as every holder has always done; the predicates
// look at bAccessProfileI first.
void access_selection_stored(const ApplyContext &c, uint16_t, uint16_t) {
  // The pointer is reset to the record of the index just stored.
  c.copy->ptSelectedAccessProfile.set(&c.copy->a1tAccessProfile[c.copy->bAccessProfileI]);
}

void access_administration_stored(const ApplyContext &c, uint16_t, uint16_t) {
  // Before the full configuration nothing is derived. With no access selected, only the mode flags
  // are updated, not the router lines or VL flags.
  if (c.copy->bFullConfigRcvd == 0) return;
  update_access_mode_flags(c.copy);
  if (c.copy->bAccessProfileI == ACCESS_PROFILE_NO_ACCESS) return;
  derive_router_lines(c.copy);
  update_configured_vl_flags(c.copy);
}

// Converted fields of the plain and indexed items.
constexpr FieldRun F0[] = {{6, 2}};
// Each run is {at, width} or {at, width, count, stride}, counted in the item's payload. The number
// after F is the id of the item that uses the table; F48 serves ids 48 and 49.
constexpr FieldRun F5[] = {{4, 2}};
constexpr FieldRun F7[] = {{3, 2}, {5, 2}, {8, 2}};
constexpr FieldRun F10[] = {{66, 2}};
constexpr FieldRun F29[] = {{27, 2}, {29, 2}, {51, 4}};
constexpr FieldRun F46[] = {{0, 4}, {5, 4}, {13, 4}, {40, 4}, {96, 4}, {9, 2}, {11, 2}};
constexpr FieldRun F47[] = {{0, 4}, {4, 4}, {12, 4}, {8, 2}, {10, 2}, {17, 2}, {19, 2}};
constexpr FieldRun F48[] = {{1, 2}};
constexpr FieldRun F56[] = {{81, 2}, {145, 2}, {147, 2}, {149, 2}};
constexpr FieldRun EIGHT_WORDS_AT_5[] = {{5, 2, 8, 2}};  // 58, 64
constexpr FieldRun F74[] = {{0, 2}, {3, 2}, {6, 2}};
constexpr FieldRun F76[] = {{1, 4}};
// Fourteen 4-byte values five bytes apart: the last one spans bytes 66 to 69 of the 71-byte
// payload.
constexpr FieldRun F81[] = {{1, 4, 14, 5}};
constexpr FieldRun F83[] = {{3, 2}};

// A single record that is exactly the payload: stride equals length, which the consistency check
// allows only with at 0.
constexpr ItemKind plain(const char *name, uint32_t member, uint16_t length, FieldList f = {}) {
  ItemKind k;
  k.name = name;
  k.member = member;
  k.length = length;
  k.stride = length;
  k.fields = f;
  return k;
}

// An array of records: the message's index picks one, and the payload covers length bytes of its
// stride starting at k.at, which t[86] moves.
constexpr ItemKind indexed(const char *name, uint32_t member, uint16_t records, uint16_t stride, uint16_t length,
                           FieldList f = {}) {
  ItemKind k = plain(name, member, length, f);
  k.form = ItemForm::Indexed;
  k.records = records;
  k.stride = stride;
  return k;
}

// A record split into sub-items. The item's own length and fields stay empty, as the consistency
// check demands, and the sub-item number in the message picks size, fields and place from subs.
// log is the format used when that number matches no sub-item.
constexpr ItemKind selector(const char *name, uint32_t member, uint16_t size, SubItemTable subs, const char *sel,
                            const char *log) {
  ItemKind k;
  k.name = name;
  k.form = ItemForm::Selector;
  k.member = member;
  k.stride = size;
  k.subs = subs;
  k.selector = sel;
  k.unknown_sub_log = log;
  return k;
}

constexpr ItemKind indexed_selector(const char *name, uint32_t member, uint16_t records, uint16_t stride,
                                    SubItemTable subs, const char *sel, const char *receiver, const char *log) {
  // selector() leaves receiver unset; t[87] sets it by hand.
  ItemKind k = selector(name, member, stride, subs, sel, log);
  k.form = ItemForm::IndexedSelector;
  k.records = records;
  k.receiver = receiver;
  return k;
}

// apply_item passes these formats the line, the receiver name and the sub-item number. The
// NUMBERED forms print that number and the others leave it unused; the PROFILE forms wrap the text
// in the red log colour.
#define UNKNOWN_SUB(what) "CF %4u %s: LX_MSG_CONFIGURATION_SET_ID : unknown " what " /*ignore*/"
// The profiles that used to skip an unknown sub-item silently: the list now ends there, which
// deserves a line.
#define UNKNOWN_SUB_NUMBERED(what) "CF %4u %s: LX_MSG_CONFIGURATION_SET_ID : unknown " what "[%d] /*ignore*/"
#define UNKNOWN_PROFILE_SUB(what) LOG_RED UNKNOWN_SUB(what) LOG_RESET
#define UNKNOWN_PROFILE_SUB_NUMBERED(what) LOG_RED UNKNOWN_SUB_NUMBERED(what) LOG_RESET

// Fills the table by id in a constant expression. Id 50 stays default-built with no name, so
// item_kind rejects it and a list holding it stops there.
constexpr std::array<ItemKind, NOF_CONFIGURATION_TYPE_IDS> build() {
  std::array<ItemKind, NOF_CONFIGURATION_TYPE_IDS> t{};
  // The number in each plain or indexed call is the payload length in bytes.
  t[0] = plain("DEVICE_ATTRIBUTES_ID", AT(tDeviceAttributes), 18, table(F0));
  t[1] = plain("GENERAL_CONFIGURATION_ID", AT(tGeneral), 9);
  t[2] = plain("MAC_CONFIGURATION_ID", AT(tMac), 7);
  t[3] = indexed("CALLING_NUMBERS_CONFIGURATION_ID", TABLE(a1tCallingNumbers), 25);
  t[4] = plain("VOLUME_CONFIGURATION_ID", AT(tVolume), 12);
  t[5] = plain("BERT_CONFIGURATION_ID", AT(tBert), 15, table(F5));
  t[6] = plain("RC_MEASURING_CONFIGURATION_ID", AT(tRcMeasuring), 1);
  t[7] = plain("POTS_CONFIGURATION_ID", AT(tPots), 10, table(F7));
  t[8] = plain("PRI_CONFIGURATION_ID", AT(tPri), 2);
  t[9] = plain("BRI_CONFIGURATION_ID", AT(tBri), 1);
  t[10] = plain("ISDN_CONFIGURATION_ID", AT(tIsdn), 69, table(F10));
  t[11] = plain("VNC_SERVER_CONFIGURATION_ID", AT(tVncServer), 12);
  t[12] = plain("DMT_SCOPE_CONFIGURATION_ID", AT(tDmtScope), 3);
  t[13] = plain("TDR_CONFIGURATION_ID", AT(tTdr), 2);
  t[14] = plain("KEYPAD_INFO_CONFIGURATION_ID", AT(tKeypadInfo), 124);
  t[15] = plain("PESQ_CONFIGURATION_ID", AT(tPesq), 4);
  t[16] = plain("SUBADDRESS_CONFIGURATION_ID", AT(tSubaddress), 46);
  t[17] = plain("UUI_CONFIGURATION_ID", AT(tUui), 163);
  t[18] = selector("X31_CONFIGURATION_ID", AT(tX31), 331, table(layout::X31), "X31_CONFIGURATION_SIG_ID",
                   UNKNOWN_SUB("X31_CONFIGURATION_SIG_ID"));
  t[19] = plain("BERT_Nx64_CH_CONFIGURATION_ID", AT(tBertNx64Ch), 81);
  t[20] = plain("USER_SPEC_CIP_CONFIGURATION_ID", AT(tUserSpecCip), 93);
  t[21] = plain("INSTALLER_CONFIGURATION_ID", AT(tInstaller), 180);
  t[22] = plain("GRAPH_CONFIGURATION_ID", AT(tGraph), 2);
  t[23] = plain("SCREENSHOT_CONFIGURATION_ID", AT(tScreenshot), 2);
  t[24] = plain("CABLE_TEST_CONFIGURATION_ID", AT(tCableTest), 2);
  t[25] = plain("ETH_LED_BLINKING_CONFIGURATION_ID", AT(tEthLedBlinking), 2);
  t[26] = plain("LQT_TEST_CONFIGURATION_ID", AT(tLqtTest), 9);
  t[27] = plain("MP_CONFIGURATION_ID", AT(tMp), 79);
  t[28] = plain("IP_VERSION_TEST_CONFIGURATION_ID", AT(tIpVersionTest), 1);
  t[29] = plain("WIRE_KIT_CONFIGURATION_ID", AT(tWireKit), 107, table(F29));
  t[30] = plain("DEVICE_TEST_CONFIGURATION_ID", AT(tDeviceTest), 5);
  t[31] = plain("MANAGEMENT_INTERFACE_CONFIGURATION_ID", AT(tManagementInterface), 23);
  // after hooks run in apply_item once the payload is in the record, with the item's index and
  // sub-item number.
  t[31].after = management_interface_stored;
  t[32] = plain("DATE_TIME_CONFIGURATION_ID", AT(tDateTime), 81);
  t[33] = plain("DEBUG_TRACE_CONFIGURATION_ID", AT(tDebugTrace), 3);
  t[34] = plain("TR069_LOCK_CONFIGURATION_TYPE_ID", AT(tTr069Lock), 1);
  t[35] = selector("FIRMWARE_UPDATE_CONFIGURATION_ID", AT(tFirmwareUpdate), 6, table(layout::FIRMWARE_UPDATE),
                   "FIRMWARE_UPDATE_CONFIGURATION_SIG_ID", UNKNOWN_SUB("FIRMWARE_UPDATE_CONFIGURATION_SIG_ID"));
  t[36] = selector("CONFIG_UPDATE_CONFIGURATION_ID", AT(tConfigUpdate), 72, table(layout::CONFIG_UPDATE),
                   "CONFIG_UPDATE_CONFIGURATION_SIG_ID", UNKNOWN_SUB("CONFIG_UPDATE_CONFIGURATION_SIG_ID"));
  t[37] = plain("ETH_POE_CLASS_CONFIGURATION_ID", AT(tEthPoeClass), 1);
  t[38] = plain("LINUX_POWER_MODE_CONFIGURATION_ID", AT(tLinuxPowerMode), 1);
  t[39] = selector("TEST_RESULT_UPLOAD_CONFIGURATION_ID", AT(tTestResultUpload), 1,
                   table(layout::TEST_RESULT_UPLOAD), "TEST_RESULT_UPLOAD_CONFIGURATION_SIG_ID",
                   UNKNOWN_SUB("TEST_RESULT_UPLOAD_CONFIGURATION_SIG_ID"));
  t[40] = plain("WEB_SERVER_CONFIGURATION_ID", AT(tWebServer), 93);
  t[41] = plain("OPM_CONFIGURATION_ID", AT(tOpm), 4);
  t[42] = plain("OPTICAL_LOSS_TEST_CONFIGURATION_ID", AT(tOpticalLossTest), 12);
  t[43] = plain("LINE_MONITOR_CONFIGURATION_ID", AT(tLineMonitor), 1);
  t[44] = plain("XDSL_MODEM_FINDER_CONFIGURATION_ID", AT(tXdslModemFinder), 1);
  t[45] = plain("CLOUD_PRIVACY_POLICY_CONFIGURATION_ID", AT(tCloudPrivacyPolicy), 5);
  t[46] = plain("GPON_PON_FMT_QPS17_CONFIGURATION_ID", AT(tGponPonFmtQps17), 161, table(F46));
  t[47] = plain("GPON_PON_FMT_CONFIGURATION_ID", AT(tGponPonFmt), 22, table(F47));
  t[48] = plain("GPON_PON_LEVEL_CHECK_CONFIGURATION_ID", AT(tGponPonLevelCheck), 3, table(F48));
  t[49] = plain("XGSPON_PON_LEVEL_CHECK_CONFIGURATION_ID", AT(tXgsponPonLevelCheck), 3, table(F48));
  t[51] = plain("PROFILE_ATTRIBUTES_ID", AT(tProfileAttributes), 22);
  t[52] = indexed_selector("IP_PROFILE_CONFIGURATION_ID", TABLE(a1tIpProfile), table(layout::IP_PROFILE),
                           "PROFILE_CONFIGURATION_SIG_ID", "ip_profile_configuration_rcvd",
                           UNKNOWN_PROFILE_SUB_NUMBERED("PROFILE_CONFIGURATION_SIG_ID"));
  t[52].after = layout::ip_profile_stored;
  t[53] = indexed_selector("VIRTUAL_PROFILE_CONFIGURATION_ID", TABLE(a1tVirtualProfile), table(layout::VIRTUAL_PROFILE),
                           "VIRTUAL_PROFILE_CONFIGURATION_SIG_ID", "virtual_profile_configuration_rcvd",
                           UNKNOWN_SUB_NUMBERED("VIRTUAL_PROFILE_CONFIGURATION_SIG_ID"));
  t[53].after = layout::virtual_profile_stored;
  t[54] = indexed("APN_PROFILE_CONFIGURATION_ID", TABLE(a1tApnProfile), 130);
  t[55] = indexed_selector("IPTV_PROFILE_CONFIGURATION_ID", TABLE(a1tIptvProfile), table(layout::IPTV),
                           "IPTV_PROFILE_CONFIGURATION_SIG_ID", "iptv_profile_configuration_rcvd",
                           UNKNOWN_SUB("IPTV_PROFILE_CONFIGURATION_ID"));
  t[56] = indexed("VOD_PROFILE_CONFIGURATION_ID", TABLE(a1tVodProfile), 176, table(F56));
  t[57] = indexed_selector("IPTV_SCAN_PROFILE_CONFIGURATION_ID", TABLE(a1tIptvScanProfile),
                           table(layout::IPTV_SCAN), "IPTV_SCAN_PROFILE_CONFIGURATION_SIG_ID",
                           "iptv_scan_profile_configuration_rcvd", UNKNOWN_SUB("IPTV_SCAN_PROFILE_CONFIGURATION_ID"));
  t[58] = indexed("IP_ADDRESS_CONFIGURATION_ID", TABLE(a1tIpAddress), 71, table(EIGHT_WORDS_AT_5));
  t[59] = indexed("URL_CONFIGURATION_ID", TABLE(a1tUrl), 80);
  t[60] = indexed("IP_AUTO_TEST_CONFIGURATION_ID", TABLE(a1tIpAutoTest), 57);
  t[61] = indexed_selector("MANAGEMENT_PROFILE_CONFIGURATION_ID", TABLE(a1tManagementProfile),
                           table(layout::MANAGEMENT), "MANAGEMENT_PROFILE_CONFIGURATION_SIG_ID",
                           "management_profile_configuration_rcvd",
                           UNKNOWN_SUB_NUMBERED("MANAGEMENT_PROFILE_CONFIGURATION_SIG_ID"));
  t[62] = indexed_selector("IPERF_PROFILE_CONFIGURATION_ID", TABLE(a1tIperfProfile), table(layout::IPERF),
                           "IPERF_PROFILE_CONFIGURATION_SIG_ID", "iperf_profile_configuration_rcvd",
                           UNKNOWN_SUB_NUMBERED("IPERF_PROFILE_CONFIGURATION_SIG_ID"));
  t[63] = indexed_selector("PORT_CHECK_CONFIGURATION_ID", TABLE(a1tPortCheckProfile), table(layout::PORT_CHECK),
                           "PORT_CHECK_CONFIGURATION_SIG_ID", "port_check_configuration_rcvd",
                           UNKNOWN_SUB_NUMBERED("PORT_CHECK_CONFIGURATION_SIG_ID"));
  t[64] = indexed("ZELVO_TRUEPACE_CONFIGURATION_ID", TABLE(a1tTruepace), 188, table(EIGHT_WORDS_AT_5));
  // A store_only item keeps its menu order in the message for every later holder. Each holder
  // swaps only its own copy, even when it does not convert.
  t[64].store_only = true;
  t[65] = indexed_selector("IPTV_CHANNEL_CONFIGURATION_ID", TABLE(a1tIptvChannel), table(layout::IPTV_CHANNEL),
                           "IPTV_CHANNEL_CONFIGURATION_SIG_ID", "iptv_channel_configuration_rcvd",
                           UNKNOWN_SUB("IPTV_CHANNEL_CONFIGURATION_ID"));
  t[66] = indexed_selector("SERVER_PROFILE_CONFIGURATION_ID", TABLE(a1tServerProfile), table(layout::SERVER),
                           "SERVER_PROFILE_CONFIGURATION_SIG_ID", "server_profile_configuration_rcvd",
                           UNKNOWN_SUB("SERVER_PROFILE_CONFIGURATION_SIG_ID"));
  t[67] = indexed("CLOUD_SERVER_ID", TABLE(a1tCloudServer), 197);
  t[68] = indexed_selector("PPP_PROFILE_CONFIGURATION_ID", TABLE(a1tPppProfile), table(layout::PPP),
                           "PPP_PROFILE_CONFIGURATION_SIG_ID", "ppp_profile_configuration_rcvd",
                           UNKNOWN_SUB_NUMBERED("PPP_PROFILE_CONFIGURATION_ID"));
  t[69] = indexed_selector("ACCESS_PROFILE_CONFIGURATION_ID", TABLE(a1tAccessProfile), table(layout::ACCESS_PROFILE),
                           "ACCESS_PROFILE_CONFIGURATION_SIG_ID", "access_profile_configuration_rcvd",
                           UNKNOWN_PROFILE_SUB("ACCESS_PROFILE_CONFIGURATION_ID"));
  t[69].after = layout::access_profile_stored;
  // A one-byte item that is the selected access-profile index itself. accept bounds it before it
  // is stored, and after repoints the selected profile.
  t[70] = plain("ACCESS_SELECTED_PROFILE_ID", AT(bAccessProfileI), 1);
  t[70].accept = access_selection_acceptable;
  t[70].after = access_selection_stored;
  t[71] = plain("ACCESS_ADMINISTRATION_ID", AT(tAccessAdministration), 201);
  t[71].after = access_administration_stored;
  t[72] = indexed("WLAN_KNOWN_NETWORK_DATA_ID", TABLE(a1tWlanKnownNetwork), 74);
  t[73] = plain("WLAN_KNOWN_NETWORK_PRIO_ID", AT(tWlanKnownNetworkPrio), 40);
  t[74] = indexed("WIRE_TYPE_CONFIGURATION_ID", TABLE(a1tWireType), 33, table(F74));
  t[75] = indexed_selector("RFC2544_PROFILE_CONFIGURATION_ID", TABLE(a1tRfc2544Profile), table(layout::RFC2544_PROFILE),
                           "RFC2544_PROFILE_CONFIGURATION_SIG_ID", "rfc2544_profile_configuration_rcvd",
                           UNKNOWN_PROFILE_SUB("RFC2544_PROFILE_CONFIGURATION_SIG_ID"));
  t[75].after = layout::rfc2544_profile_stored;
  t[76] = indexed("OOKLA_ADDRESS_CONFIGURATION_ID", TABLE(a1tOoklaAddress), 80, table(F76));
  t[77] = indexed_selector("VOIP_PROFILE_CONFIGURATION_ID", TABLE(a1tVoipProfile), table(layout::VOIP_PROFILE),
                           "VOIP_PROFILE_CONFIGURATION_SIG_ID", "voip_profile_configuration_rcvd",
                           UNKNOWN_SUB_NUMBERED("VOIP_PROFILE_CONFIGURATION_SIG_ID"));
  t[78] = indexed("VOIP_DESTINATION_CONFIGURATION_ID", TABLE(a1tVoipDestination), 50);
  t[79] = plain("VOIP_PROVIDER_CONFIG_ID", AT(tVoipProvider), 30);
  t[80] = indexed_selector("WIRE_KIT_AUTO_TEST_CONFIGURATION_ID", TABLE(a1tWireKitAutoTest),
                           table(layout::WIRE_KIT_AUTO_TEST), "WIRE_KIT_AUTO_TEST_CONFIGURATION_SIG_ID",
                           "wire_kit_auto_test_profile_configuration_rcvd",
                           UNKNOWN_SUB("WIRE_KIT_AUTO_TEST_CONFIGURATION_ID"));
  t[81] = indexed("CU_THRESHOLD_CONFIGURATION_ID", TABLE(a1tCuThreshold), 71, table(F81));
  t[82] = plain("WIRE_KIT_ADD_CONFIGURATION_ID", AT(tWireKitAdd), 3);
  t[83] = plain("WIRE_KIT_TEST_ID", AT(tWireKitTest), 5, table(F83));
  t[84] = plain("XDSL_INTEROP_BIT_CONFIGURATION_ID", AT(tXdslInteropBit), 236);
  t[85] = plain("MAC_ADDRESS_TYPE_ID", AT(tMacAddressType), 1);
  // The two physical-line bytes inside the access-profile record that the index names.
  t[86] = indexed("IF_PL_CONFIGURATION_ID", TABLE(a1tAccessProfile), 2);
  // The two bytes land at bPlType inside the record, not at its start; the consistency check
  // requires bPlType + 2 to stay within the record.
  t[86].at = offsetof(ACCESS_PROFILE_TYPE, bPlType);
  // A selector form over the one access-profile record at ACCESS_PROFILE_HW_BASIS. Its member is
  // that record's offset, the message carries no index, and it shares the sub-item layout of id
  // 69.
  t[87] = selector("HW_BASIS_ACCESS_PROFILE_CONFIG_ID",
                   AT(a1tAccessProfile) + ACCESS_PROFILE_HW_BASIS * sizeof(ACCESS_PROFILE_TYPE),
                   sizeof(ACCESS_PROFILE_TYPE), table(layout::ACCESS_PROFILE), "ACCESS_PROFILE_CONFIGURATION_SIG_ID",
                   UNKNOWN_PROFILE_SUB("ACCESS_PROFILE_CONFIGURATION_ID"));
  t[87].receiver = "access_profile_configuration_rcvd";
  t[87].after = layout::hw_basis_access_profile_stored;
  t[88] = plain("HW_BASIS_CONFIGURATION_ID", AT(tHwBasis), 6);
  t[89] = plain("HW_BASIS_MENU_CONFIGURATION_ID", AT(tHwBasisMenu), 212);
  t[90] = plain("USER_DEVICE_INFO_CONFIG_ID", AT(tUserDeviceInfo), 51);
  t[91] = plain("RESTART_CONFIGURATION_ID", AT(tRestart), 5);
  t[92] = plain("WLAN_NW_CONFIGURATION_ID", AT(tWlanNw), 131);
  t[93] = plain("MANAGEMENT_CONFIGURATION_ID", AT(tManagementConfiguration), 1);
  return t;
}

// The table is built during compilation, so lookups read a constant table and never build it at
// run time.
constexpr auto CATALOGUE = build();

// The table's own consistency, checked by the compiler: every field inside its payload, every
// payload inside its record, every record inside the store, and no two sub-items of a record
// writing the same byte.
constexpr bool fields_inside(FieldList f, uint16_t length) {
  for (uint8_t r = 0; r < f.n; ++r) {
    const FieldRun &run = f.items[r];
    // Only 2- and 4-byte numbers can be swapped. A run needs at least one entry, and its repeats
    // must not overlap.
    if (run.width != 2 && run.width != 4) return false;
    if (run.count == 0 || (run.count > 1 && run.stride < run.width)) return false;
    // Example, {1, 4, 14, 5} for 71 bytes: 1 + 13 * 5 + 4 = 70, which is inside.
    if (run.at + (run.count - 1) * run.stride + run.width > length) return false;
  }
  return true;
}

constexpr bool sub_items_fit(const ItemKind &k) {
  // One flag per record byte, marking the bytes an earlier sub-item already claimed; records over
  // 1400 bytes fail the check.
  bool used[1400] = {};
  if (k.stride > sizeof used) return false;
  for (uint8_t i = 0; i < k.subs.n; ++i) {
    const SubItem &s = k.subs.items[i];
    if (!fields_inside(s.fields, s.length)) return false;
    // by_record fields depend on the record's contents, so each of the 256 byte values is tried as
    // a uniform fill.
    if (s.by_record != nullptr) {
      // Whatever the record holds, the fields stay inside the sub-item.
      uint8_t record[1400] = {};
      for (unsigned v = 0; v < 256; ++v) {
        for (uint16_t b = 0; b < k.stride; ++b) record[b] = static_cast<uint8_t>(v);
        if (!fields_inside(s.by_record(record), s.length)) return false;
      }
    }
    // sub_item returns the first match, so a repeated number would hide the later sub-item.
    for (uint8_t j = 0; j < i; ++j)
      if (k.subs.items[j].sig == s.sig) return false;
    for (uint16_t b = 0; b < s.length; ++b) {
      // This uses the same mapping as place in conf_apply: bytes before tail_from go to at + b,
      // and the rest go from tail_at onward. Example, at 10, tail_from 4, tail_at 50, length 6:
      // bytes 0-3 land at 10-13 and bytes 4-5 at 50-51.
      const uint32_t to = (s.tail_from != 0 && b >= s.tail_from) ? s.tail_at + (b - s.tail_from) : s.at + b;
      if (to >= k.stride || used[to]) return false;
      used[to] = true;
    }
  }
  return true;
}

constexpr bool catalogue_consistent() {
  for (uint16_t id = 0; id < NOF_CONFIGURATION_TYPE_IDS; ++id) {
    const ItemKind &k = CATALOGUE[id];
    // Only id 50 may be unnamed; any other gap, or a name at 50, fails the build.
    if ((k.name == nullptr) != (id == 50)) return false;
    if (k.name == nullptr) continue;
    // The whole array, records times stride past the member's offset, must lie inside the store.
    if (k.member + uint32_t(k.records) * k.stride > sizeof(ALL_CONF_TYPE)) return false;
    if (has_selector(k.form)) {
      if (k.length != 0 || k.fields.n != 0 || !sub_items_fit(k)) return false;
    } else {
      if (k.at + k.length > k.stride || !fields_inside(k.fields, k.length)) return false;
    }
  }
  return true;
}
// A table that breaks any rule above stops compilation instead of writing outside a record at run
// time.
static_assert(catalogue_consistent());

#undef AT
#undef TABLE

}  // namespace

const ItemKind *item_kind(uint16_t id) {
  // Out-of-range ids and the unnamed gap give nullptr, which apply_item logs as an unknown id
  // before ending the list.
  if (id >= NOF_CONFIGURATION_TYPE_IDS || CATALOGUE[id].name == nullptr) return nullptr;
  return &CATALOGUE[id];
}

// A linear search over the item's sub-items; it returns nullptr when none has that number.
const SubItem *sub_item(const ItemKind &k, uint16_t sig) {
  for (uint8_t i = 0; i < k.subs.n; ++i)
    if (k.subs.items[i].sig == sig) return &k.subs.items[i];
  return nullptr;
}

}  // namespace conf

// Returns the item's name for an id, or nullptr for an id the catalogue does not name.
const char *configuration_type_name(uint16_t id) {
  const conf::ItemKind *k = conf::item_kind(id);
  return k != nullptr ? k->name : nullptr;
}
