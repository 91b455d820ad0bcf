/*
 * Holds the menu's hand-written table of configuration items and parses the compact field-list
 * strings that mark where 16- and 32-bit values sit in each payload. build() fills the table once,
 * item_catalogue() caches it for the rest of the run, and the lookup functions return pointers
 * into that cached vector, so those pointers stay valid until the program ends. parse_multibyte()
 * turns a spec string such as "w3,5,l51" into offset lists by handing each comma-separated token
 * to parse_token(). device_record_def() describes the device record in the same shape, outside the
 * catalogue.
 */
#include "menusim/conf_catalogue.h"

#include <cstdlib>
#include <cstring>

namespace menusim {

namespace {

using F = ItemForm;

// Sub-item tables shared by two items.
const std::vector<SubItemDef> kAccessProfileBlocks = {
    {0, 1, ""},
    {1, 19, "w17"},
    // The physical block's fields depend on the access kind held in the record; the menu may
    // send any of them.
    {2, 188, "w0,l6-34,l62-82,l92-112"},
    {3, 4, "w0"},
    {4, 50, ""},
    {5, 25, ""},
};

// Returns the full item table by value. Ids are not contiguous (50 is absent) and sub-item
// signatures are not in order, so callers search rather than index. Selector forms carry length 0
// here because each sub-item supplies its own length.
std::vector<ItemDef> build() {
  // Each row is id, name, form, record count, payload length, multi-byte spec and sub-items; the
  // shared access-profile table is copied into both items that list it.
  std::vector<ItemDef> c = {
      {0, "DEVICE_ATTRIBUTES_ID", F::Plain, 0, 18, "w6", {}},
      {1, "GENERAL_CONFIGURATION_ID", F::Plain, 0, 9, "", {}},
      {2, "MAC_CONFIGURATION_ID", F::Plain, 0, 7, "", {}},
      {3, "CALLING_NUMBERS_CONFIGURATION_ID", F::Indexed, 12, 25, "", {}},
      {4, "VOLUME_CONFIGURATION_ID", F::Plain, 0, 12, "", {}},
      {5, "BERT_CONFIGURATION_ID", F::Plain, 0, 15, "w4", {}},
      {6, "RC_MEASURING_CONFIGURATION_ID", F::Plain, 0, 1, "", {}},
      {7, "POTS_CONFIGURATION_ID", F::Plain, 0, 10, "w3,5,8", {}},
      {8, "PRI_CONFIGURATION_ID", F::Plain, 0, 2, "", {}},
      {9, "BRI_CONFIGURATION_ID", F::Plain, 0, 1, "", {}},
      {10, "ISDN_CONFIGURATION_ID", F::Plain, 0, 69, "w66", {}},
      {11, "VNC_SERVER_CONFIGURATION_ID", F::Plain, 0, 12, "", {}},
      {12, "DMT_SCOPE_CONFIGURATION_ID", F::Plain, 0, 3, "", {}},
      {13, "TDR_CONFIGURATION_ID", F::Plain, 0, 2, "", {}},
      {14, "KEYPAD_INFO_CONFIGURATION_ID", F::Plain, 0, 124, "", {}},
      {15, "PESQ_CONFIGURATION_ID", F::Plain, 0, 4, "", {}},
      {16, "SUBADDRESS_CONFIGURATION_ID", F::Plain, 0, 46, "", {}},
      {17, "UUI_CONFIGURATION_ID", F::Plain, 0, 163, "", {}},
      {18, "X31_CONFIGURATION_ID", F::Selector, 0, 0, "", {{0, 1, ""}, {1, 129, ""}, {2, 51, ""}, {3, 51, ""}, {4, 99, ""}}},
      {19, "BERT_Nx64_CH_CONFIGURATION_ID", F::Plain, 0, 81, "", {}},
      {20, "USER_SPEC_CIP_CONFIGURATION_ID", F::Plain, 0, 93, "", {}},
      {21, "INSTALLER_CONFIGURATION_ID", F::Plain, 0, 180, "", {}},
      {22, "GRAPH_CONFIGURATION_ID", F::Plain, 0, 2, "", {}},
      {23, "SCREENSHOT_CONFIGURATION_ID", F::Plain, 0, 2, "", {}},
      {24, "CABLE_TEST_CONFIGURATION_ID", F::Plain, 0, 2, "", {}},
      {25, "ETH_LED_BLINKING_CONFIGURATION_ID", F::Plain, 0, 2, "", {}},
      {26, "LQT_TEST_CONFIGURATION_ID", F::Plain, 0, 9, "", {}},
      {27, "MP_CONFIGURATION_ID", F::Plain, 0, 79, "", {}},
      {28, "IP_VERSION_TEST_CONFIGURATION_ID", F::Plain, 0, 1, "", {}},
      {29, "WIRE_KIT_CONFIGURATION_ID", F::Plain, 0, 107, "w27,29,l51", {}},
      {30, "DEVICE_TEST_CONFIGURATION_ID", F::Plain, 0, 5, "", {}},
      {31, "MANAGEMENT_INTERFACE_CONFIGURATION_ID", F::Plain, 0, 23, "", {}},
      {32, "DATE_TIME_CONFIGURATION_ID", F::Plain, 0, 81, "", {}},
      {33, "DEBUG_TRACE_CONFIGURATION_ID", F::Plain, 0, 3, "", {}},
      {34, "TR069_LOCK_CONFIGURATION_TYPE_ID", F::Plain, 0, 1, "", {}},
      {35, "FIRMWARE_UPDATE_CONFIGURATION_ID", F::Selector, 0, 0, "", {{0, 4, ""}, {1, 2, ""}}},
      {36, "CONFIG_UPDATE_CONFIGURATION_ID", F::Selector, 0, 0, "", {{1, 3, ""}, {0, 69, "w2,7"}}},
      {37, "ETH_POE_CLASS_CONFIGURATION_ID", F::Plain, 0, 1, "", {}},
      {38, "LINUX_POWER_MODE_CONFIGURATION_ID", F::Plain, 0, 1, "", {}},
      {39, "TEST_RESULT_UPLOAD_CONFIGURATION_ID", F::Selector, 0, 0, "", {{0, 1, ""}}},
      {40, "WEB_SERVER_CONFIGURATION_ID", F::Plain, 0, 93, "", {}},
      {41, "OPM_CONFIGURATION_ID", F::Plain, 0, 4, "", {}},
      {42, "OPTICAL_LOSS_TEST_CONFIGURATION_ID", F::Plain, 0, 12, "", {}},
      {43, "LINE_MONITOR_CONFIGURATION_ID", F::Plain, 0, 1, "", {}},
      {44, "XDSL_MODEM_FINDER_CONFIGURATION_ID", F::Plain, 0, 1, "", {}},
      {45, "CLOUD_PRIVACY_POLICY_CONFIGURATION_ID", F::Plain, 0, 5, "", {}},
      {46, "GPON_PON_FMT_QPS17_CONFIGURATION_ID", F::Plain, 0, 161, "l0,5,13,40,96,w9,11", {}},
      {47, "GPON_PON_FMT_CONFIGURATION_ID", F::Plain, 0, 22, "l0,4,12,w8,10,17,19", {}},
      {48, "GPON_PON_LEVEL_CHECK_CONFIGURATION_ID", F::Plain, 0, 3, "w1", {}},
      {49, "XGSPON_PON_LEVEL_CHECK_CONFIGURATION_ID", F::Plain, 0, 3, "w1", {}},
      {51, "PROFILE_ATTRIBUTES_ID", F::Plain, 0, 22, "", {}},
      {52, "IP_PROFILE_CONFIGURATION_ID", F::IndexedSelector, 20, 0, "",
       {{0, 2, ""},
        {6, 25, ""},
        {1, 160, ""},
        {2, 1, ""},
        {3, 12, ""},
        {4, 81, "w74,79,l67"},
        {5, 77, "w74,l67"},
        {10, 14, ""},
        {7, 10, "w5,7,l1"},
        {8, 9, "w1,3,5,7"},
        {9, 13, "w2,4,6,l8"},
        {11, 10, "w0,3,l5"},
        {12, 27, "w3,7,17,l22"},
        {13, 1, ""},
        {14, 9, "w7,l3"},
        {15, 1, ""},
        {16, 124, "w8,14,21,33,38,42,57,w62-76,w97-111,w122,l1,10,80,86,113,117"},
        {17, 100, ""},
        {18, 1, ""},
        {19, 9, ""},
        {20, 2, "w0"},
        {21, 5, "w1"},
        {22, 1, ""},
        {23, 2, ""}}},
      {53, "VIRTUAL_PROFILE_CONFIGURATION_ID", F::IndexedSelector, 51, 0, "",
       {{0, 2, ""},
        {1, 1, ""},
        {2, 25, ""},
        {3, 4, ""},
        {4, 5, "w1"},
        {5, 9, "w1,5"},
        {6, 1, ""},
        {7, 8, ""},
        {9, 13, ""},
        {10, 62, "l58"},
        {11, 3, "w0"},
        {12, 74, ""},
        {13, 74, ""},
        {14, 74, ""},
        {8, 75, ""},
        {15, 81, ""},
        {16, 7, ""},
        {21, 34, "w1-15,w18-32"},
        {22, 32, "w0-30"},
        {17, 1, ""},
        {18, 1, ""},
        {19, 132, ""},
        {20, 33, "w6-20,w31,l22,26"}}},
      {54, "APN_PROFILE_CONFIGURATION_ID", F::Indexed, 5, 130, "", {}},
      {55, "IPTV_PROFILE_CONFIGURATION_ID", F::IndexedSelector, 3, 0, "",
       {{0, 41, "w3,5,7,9,l11,15,19,23,w27,29,l31,35"}, {1, 25, ""}}},
      {56, "VOD_PROFILE_CONFIGURATION_ID", F::Indexed, 3, 176, "w81,145,147,149", {}},
      {57, "IPTV_SCAN_PROFILE_CONFIGURATION_ID", F::IndexedSelector, 3, 0, "",
       {{0, 3, ""}, {2, 200, ""}, {3, 200, ""}, {4, 100, ""}, {1, 25, ""}, {5, 200, ""}, {6, 200, ""}, {7, 100, ""}}},
      {58, "IP_ADDRESS_CONFIGURATION_ID", F::Indexed, 15, 71, "w5-19", {}},
      {59, "URL_CONFIGURATION_ID", F::Indexed, 20, 80, "", {}},
      {60, "IP_AUTO_TEST_CONFIGURATION_ID", F::Indexed, 5, 57, "", {}},
      {61, "MANAGEMENT_PROFILE_CONFIGURATION_ID", F::IndexedSelector, 5, 0, "",
       {{0, 1, ""},
        {1, 76, ""},
        {2, 75, "l71"},
        {4, 1, ""},
        {5, 71, ""},
        {6, 2, ""},
        {7, 50, ""},
        {8, 50, ""},
        {9, 50, ""},
        {10, 41, ""},
        {3, 25, ""}}},
      {62, "IPERF_PROFILE_CONFIGURATION_ID", F::IndexedSelector, 5, 0, "",
       {{0, 184, "w5-19,w75,79,82,l176,w180,182"}, {1, 80, "w0-38"}, {2, 80, "w0-38"}, {3, 25, ""}}},
      {63, "PORT_CHECK_CONFIGURATION_ID", F::IndexedSelector, 5, 0, "",
       {{0, 72, "w5-19"}, {1, 200, ""}, {2, 91, ""}, {3, 25, ""}}},
      // The truepace words stay little-endian inside the system too; the menu sends them so.
      {64, "ZELVO_TRUEPACE_CONFIGURATION_ID", F::Indexed, 3, 188, "w5-19", {}},
      {65, "IPTV_CHANNEL_CONFIGURATION_ID", F::IndexedSelector, 250, 0, "", {{0, 10, "w8"}, {1, 25, ""}}},
      {66, "SERVER_PROFILE_CONFIGURATION_ID", F::IndexedSelector, 15, 0, "",
       {{0, 120, ""}, {1, 182, "w80,l83,w87"}, {2, 25, ""}}},
      {67, "CLOUD_SERVER_ID", F::Indexed, 3, 197, "", {}},
      {68, "PPP_PROFILE_CONFIGURATION_ID", F::IndexedSelector, 20, 0, "", {{0, 159, ""}, {1, 25, ""}, {2, 74, ""}}},
      {69, "ACCESS_PROFILE_CONFIGURATION_ID", F::IndexedSelector, 104, 0, "", kAccessProfileBlocks},
      {70, "ACCESS_SELECTED_PROFILE_ID", F::Plain, 0, 1, "", {}},
      {71, "ACCESS_ADMINISTRATION_ID", F::Plain, 0, 201, "", {}},
      {72, "WLAN_KNOWN_NETWORK_DATA_ID", F::Indexed, 20, 74, "", {}},
      {73, "WLAN_KNOWN_NETWORK_PRIO_ID", F::Plain, 0, 40, "", {}},
      {74, "WIRE_TYPE_CONFIGURATION_ID", F::Indexed, 30, 33, "w0,3,6", {}},
      {75, "RFC2544_PROFILE_CONFIGURATION_ID", F::IndexedSelector, 50, 0, "",
       {{0, 7, ""},
        {1, 19, "w8,12,17"},
        {2, 82, "w10-24,w55-69,w80,l38,44,71,75"},
        {3, 4, "w0,2"},
        {4, 16, ""},
        {5, 124, "w0*4@31,l3*4@31,l8*4@31,l13*4@31,l17*4@31,l22*4@31,l27*4@31"},
        {6, 124, "w0*4@31,l3*4@31,l8*4@31,l13*4@31,l17*4@31,l22*4@31,l27*4@31"},
        {7, 15, "w7,l3,11"},
        {8, 16, "w7,14,l3,10"},
        {9, 15, "w7,l3,11"},
        {10, 16, "w2,10,l6"},
        {11, 6, "w2"},
        {12, 14, "w2,10,l6"},
        {13, 25, ""}}},
      {76, "OOKLA_ADDRESS_CONFIGURATION_ID", F::Indexed, 10, 80, "l1", {}},
      {77, "VOIP_PROFILE_CONFIGURATION_ID", F::IndexedSelector, 10, 0, "",
       {{0, 218, "w142,144,147,149,151,153,214,216"},
        {1, 72, "w6-20"},
        {2, 74, "w6-20,w72"},
        {3, 2, ""},
        {4, 20, ""},
        {5, 41, ""},
        {6, 41, ""},
        {7, 5, "w0,2"},
        {8, 51, ""},
        {9, 50, ""},
        {10, 4, "w1"},
        {11, 3, "w1"},
        {12, 72, ""},
        {13, 12, ""},
        {14, 252, ""},
        {15, 63, ""},
        {16, 1, ""},
        {17, 1, ""},
        {18, 51, ""},
        {19, 245, ""}}},
      {78, "VOIP_DESTINATION_CONFIGURATION_ID", F::Indexed, 100, 50, "", {}},
      {79, "VOIP_PROVIDER_CONFIG_ID", F::Plain, 0, 30, "", {}},
      {80, "WIRE_KIT_AUTO_TEST_CONFIGURATION_ID", F::IndexedSelector, 10, 0, "",
       {{0, 30, ""},
        {1, 246, "w3*3@82,l12-77/5*3@82"},
        {2, 246, "w3*3@82,l12-77/5*3@82"},
        {3, 246, "w3*3@82,l12-77/5*3@82"},
        {4, 246, "w3*3@82,l12-77/5*3@82"},
        {5, 246, "w3*3@82,l12-77/5*3@82"},
        {6, 25, ""},
        {7, 50, ""}}},
      {81, "CU_THRESHOLD_CONFIGURATION_ID", F::Indexed, 9, 71, "l1-66/5", {}},
      {82, "WIRE_KIT_ADD_CONFIGURATION_ID", F::Plain, 0, 3, "", {}},
      {83, "WIRE_KIT_TEST_ID", F::Plain, 0, 5, "w3", {}},
      {84, "XDSL_INTEROP_BIT_CONFIGURATION_ID", F::Plain, 0, 236, "", {}},
      {85, "MAC_ADDRESS_TYPE_ID", F::Plain, 0, 1, "", {}},
      {86, "IF_PL_CONFIGURATION_ID", F::Indexed, 104, 2, "", {}},
      {87, "HW_BASIS_ACCESS_PROFILE_CONFIG_ID", F::Selector, 0, 0, "", kAccessProfileBlocks},
      {88, "HW_BASIS_CONFIGURATION_ID", F::Plain, 0, 6, "", {}},
      {89, "HW_BASIS_MENU_CONFIGURATION_ID", F::Plain, 0, 212, "", {}},
      {90, "USER_DEVICE_INFO_CONFIG_ID", F::Plain, 0, 51, "", {}},
      {91, "RESTART_CONFIGURATION_ID", F::Plain, 0, 5, "", {}},
      {92, "WLAN_NW_CONFIGURATION_ID", F::Plain, 0, 131, "", {}},
      {93, "MANAGEMENT_CONFIGURATION_ID", F::Plain, 0, 1, "", {}},
  };
  return c;
}

// Parses one token whose w/l prefix has already been stripped and appends its offsets to the word
// or long list chosen by kind. On any syntax error it sets err and returns false, possibly after
// earlier tokens have already added entries.
bool parse_token(const std::string &tok, char kind, MultibyteFields *out, std::string *err) {
  // N | A-B | A-B/S, optionally *R@T
  unsigned a = 0, b = 0, step = kind == 'w' ? 2 : 4, rep = 1, stride = 0;
  const char *p = tok.c_str();
  char *end = nullptr;
  a = static_cast<unsigned>(strtoul(p, &end, 10));
  // strtoul leaves end at p when no digit was read, which is the only way to detect a token that
  // does not start with a number.
  if (end == p) {
    *err = "bad field list token " + tok;
    return false;
  }
  b = a;
  p = end;
  // A lone number leaves b equal to a, so the loop below emits exactly one offset.
  if (*p == '-') {
    b = static_cast<unsigned>(strtoul(p + 1, &end, 10));
    p = end;
    if (*p == '/') {
      step = static_cast<unsigned>(strtoul(p + 1, &end, 10));
      p = end;
    }
  }
  // The repeat count must be followed by "@stride"; "*3" alone is rejected.
  if (*p == '*') {
    rep = static_cast<unsigned>(strtoul(p + 1, &end, 10));
    p = end;
    if (*p != '@') {
      *err = "bad repeat in " + tok;
      return false;
    }
    stride = static_cast<unsigned>(strtoul(p + 1, &end, 10));
    p = end;
  }
  // Trailing characters, a zero step (which would never advance the loop) and descending ranges
  // are all refused.
  if (*p != '\0' || step == 0 || b < a) {
    *err = "bad field list token " + tok;
    return false;
  }
  // Emits every offset from a to b in steps, once per repeat, shifted by r*stride. Example
  // "12-77/5*3@82" as longs: 12, 17, …, 77 (14 offsets), then the same plus 82 (94…159), then plus
  // 164 (176…241).
  for (unsigned r = 0; r < rep; ++r) {
    for (unsigned v = a; v <= b; v += step) {
      (kind == 'w' ? out->words : out->longs).push_back(static_cast<uint16_t>(v + r * stride));
    }
  }
  return true;
}

}  // namespace

// Clears both lists first, so a failed parse never leaves entries from an earlier call. A null or
// empty spec yields two empty lists and success.
bool parse_multibyte(const char *spec, MultibyteFields *out, std::string *err) {
  out->words.clear();
  out->longs.clear();
  char kind = 0;
  std::string s = spec ? spec : "";
  size_t pos = 0;
  // Splits on commas; an empty token, as from a doubled or trailing comma, is skipped.
  while (pos < s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    std::string tok = s.substr(pos, comma - pos);
    pos = comma + 1;
    if (tok.empty()) continue;
    // The w or l prefix sticks to all following tokens until another prefix appears. Example
    // "l0,5,13,40,96,w9,11": 0, 5, 13, 40 and 96 become longs, and 9 and 11 become words.
    if (tok[0] == 'w' || tok[0] == 'l') {
      kind = tok[0];
      tok.erase(0, 1);
    }
    // A spec whose first token has no prefix has no width to apply, so it is an error.
    if (kind == 0) {
      *err = "field list without w or l: " + s;
      return false;
    }
    if (!parse_token(tok, kind, out, err)) return false;
  }
  return true;
}

// The function-local static is built on first use and then shared; C++ guarantees that
// initialisation runs once, even with concurrent first callers.
const std::vector<ItemDef> &item_catalogue() {
  static const std::vector<ItemDef> c = build();
  return c;
}

// Matches either the exact catalogue name or the name with a trailing "_ID" removed, so
// "MAC_CONFIGURATION" finds MAC_CONFIGURATION_ID. The first hit in table order wins, and the
// result is nullptr when nothing matches.
const ItemDef *item_by_name(const std::string &name) {
  for (const auto &d : item_catalogue()) {
    const std::string n = d.name;
    if (n == name) return &d;
    // Names that end in something else, such as TR069_LOCK_CONFIGURATION_TYPE_ID, still lose their
    // final "_ID" here; only that exact three-character ending is stripped.
    if (n.size() > 3 && n.compare(n.size() - 3, 3, "_ID") == 0 && n.substr(0, n.size() - 3) == name) return &d;
  }
  return nullptr;
}

// Linear scan over the catalogue. The device record's 0xFFFF is not in the catalogue and is never
// found here.
const ItemDef *item_by_id(uint16_t id) {
  for (const auto &d : item_catalogue()) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// Returns the first sub-item whose signature matches, or nullptr; Plain and Indexed items have no
// sub-items and always give nullptr.
const SubItemDef *sub_item(const ItemDef &item, uint16_t sig) {
  for (const auto &s : item.subs) {
    if (s.sig == sig) return &s;
  }
  return nullptr;
}

// Built on first call, like the catalogue, and returned by reference. Its id 0xFFFF lies outside
// the catalogue's ids.
const ItemDef &device_record_def() {
  static const ItemDef d = {0xFFFF, "DEVICE_CONFIG", ItemForm::Plain, 0, 185, "l44,w78,80,116,118", {}};
  return d;
}

}  // namespace menusim
