// The settings pl_ctrl's requests are made from, read from its configuration copy.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/mac_address.h"
#include "phys/source/pl_common.h"
#include "phys/source/pl_ctrl.h"

namespace {

// Returned by pl_common_access_profile when no profile is selected, so callers can dereference the
// result without a null check; every field reads as zero.
const ACCESS_PROFILE_TYPE NO_ACCESS_PROFILE = {};

// Values of tMacAddressType[0] that choose how pl_common_get_mac_address builds the address under
// PL_MAC_BY_RULE.
constexpr uint8_t MAC_RULE_DERIVED = 0, MAC_RULE_COUNTED = 1, MAC_RULE_CONFIGURED = 2;
// When the device's edition character equals this, PL_MAC_BY_RULE gives a fresh random address on
// every call and the configured rule is not read.
constexpr char RANDOM_MAC_EDITION = 'P';

// Added to the last byte of the derived address under the counted rule: 1 at first, one more after
// every use.
uint8_t g_mac_counter = 1;

void mac_text(const uint8_t *mac, char *out) { mac_address_text(mac, out); }

// Fills mac through mac_address_random, which may also write text into entropy; the log line is
// written only when that text is non-empty.
void random_mac(uint8_t *mac, uint8_t line) {
  char entropy[32] = "";
  mac_address_random(mac, entropy, sizeof entropy);
  if (entropy[0] != '\0') PL_LINE_LOG(line, "entropy_avail <%s>", entropy);
}

// The telephony bytes of the table by kind: byte 2..15 of the record; T1..T6 and P1, P2 where the
// table names them.
enum Src : uint8_t { K, P1, P2, T1, T2, T3, T4, T5, T6 };
// One record byte: either the constant in value (K), a byte of the access profile's settings (P1,
// P2), or a byte of tIsdn (T1..T6).
struct TelByte {
  Src src;
  uint8_t value;  // K: the value itself
};
// Rows: record bytes 2, 3, 5..15 (1 and 4 stay 0); columns: kind 0 (and 3), 1, 2.
constexpr uint8_t TEL_BYTES[] = {2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// Entry i of a row gives the value for record byte TEL_BYTES[i]. For example, in row 1 the entry
// at index 3 is T1, so record byte 6 gets tIsdn[1].
constexpr TelByte TEL_TABLE[3][std::size(TEL_BYTES)] = {
    // kind 0 or 3: fixed values
    {{K, 255}, {K, 4}, {K, 3}, {K, 11}, {K, 255}, {K, 2}, {K, 2}, {K, 3}, {K, 3}, {K, 2}, {K, 3}, {K, 2}, {K, 2}},
    // kind 1
    {{K, 1}, {P1, 0}, {P2, 0}, {T1, 0}, {T2, 0}, {K, 1}, {K, 2}, {K, 3}, {K, 3}, {K, 2}, {K, 3}, {T5, 0}, {T6, 0}},
    // kind 2
    {{K, 2}, {P1, 0}, {P2, 0}, {T1, 0}, {T2, 0}, {T3, 0}, {T4, 0}, {K, 1}, {K, 1}, {K, 0}, {K, 0}, {T5, 0}, {K, 2}},
};

}  // namespace

// Never returns null: without a selected profile it falls back to the all-zero profile, so the
// getters below read zeros.
const ACCESS_PROFILE_TYPE *pl_common_access_profile() {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(ptAllConf);
  return ap != nullptr ? ap : &NO_ACCESS_PROFILE;
}

uint8_t pl_common_selected_access() { return pl_common_access_profile()->bAccess; }

const uint8_t *pl_common_conf_get_phys_ip_profile() { return pl_common_access_profile()->abPhysConfig; }

// pl_common_set_telephony_config reads the first two bytes of this as P1 and P2.
const uint8_t *pl_common_conf_get_access_ip_profile() {
  return reinterpret_cast<const uint8_t *>(&pl_common_access_profile()->tSettings);
}

// The source is checked first, then the edition character, then the rule. For an unknown source or
// rule, only a log line is written and out is left untouched.
void pl_common_get_mac_address(uint8_t eMacAddrSrc, char *out, uint8_t line) {
  const DEVICE_CONFIG_TYPE &dev = ptAllConf->tDeviceConfig;
  uint8_t mac[6];
  switch (eMacAddrSrc) {
    case PL_MAC_BASE: mac_text(dev.abBaseMac, out); return;
    case PL_MAC_SECOND: mac_text(dev.abSecondMac, out); return;
    case PL_MAC_BY_RULE: break;
    default: PL_LINE_LOG(line, "unknown eMacAddrSrc %d", eMacAddrSrc); return;
  }
  if (dev.bEditionChar == RANDOM_MAC_EDITION) {
    random_mac(mac, line);
    mac_text(mac, out);
    return;
  }
  switch (const uint8_t rule = ptAllConf->tMacAddressType[0]) {
    case MAC_RULE_DERIVED: mac_text(dev.abDeviceMac, out); return;
    case MAC_RULE_COUNTED:
      memcpy(mac, dev.abDeviceMac, sizeof mac);
      // The counter is added modulo 256 and counts up on each call under this rule. For example, a
      // last byte of 0xFE with the counter at 3 gives 0x01.
      mac[5] = static_cast<uint8_t>(mac[5] + g_mac_counter++);
      mac_text(mac, out);
      return;
    case MAC_RULE_CONFIGURED: mac_text(ptAllConf->tMac, out); return;
    default: PL_LINE_LOG(line, "ignore bMacAddressType %d", rule);
  }
}

// Returns 1 in three cases: Ethernet access in mode 6, optical access with sub-kind 2, or the
// hardware-basis access; it returns 0 in every other case.
uint8_t pl_common_eth_get_physic_mode_flag() {
  const ACCESS_PROFILE_TYPE *ap = pl_common_access_profile();
  const bool physic = (ap->bAccess == AP_ACCESS_ETH && ap->tSettings.bMode == 6) ||
                      (ap->bAccess == AP_ACCESS_OPTICAL && ap->tSettings.bSubKind == 2) ||
                      ap->bAccess == AP_ACCESS_HW_BASIS;
  return physic ? 1 : 0;
}

uint64_t pl_common_get_iface_speed(uint8_t code, uint8_t line) {
  // Indexed by code: 0 is 1 Gbit/s, 1 is 100 Mbit/s, 2 is 10 Mbit/s, 3 is 2.5 Gbit/s, 4 is 5
  // Gbit/s and 5 is 10 Gbit/s; code 6 and above is logged.
  static constexpr uint64_t SPEEDS[] = {1000000000ull, 100000000ull, 10000000ull,
                                        2500000000ull, 5000000000ull, 10000000000ull};
  if (code < std::size(SPEEDS)) return SPEEDS[code];
  PL_LINE_LOG(line, "unknown link speed<%d>", code);
  return PL_UNKNOWN_RATE;
}

// bT0 is set before the kind is checked, so even an unknown kind gets it. The other bytes are
// written only for kinds 0 to 3.
void pl_common_set_telephony_config(PL_TEL_CONFIG_TYPE *rec, uint8_t line) {
  // The table reads tIsdn up to index 6 (T6).
  static_assert(sizeof ptAllConf->tIsdn >= PL_TEL_CONF_BYTES);
  const uint8_t *t = ptAllConf->tIsdn;
  rec->bT0 = t[0];
  uint8_t column;
  switch (rec->bKind) {
    case 0: case 3: column = 0; break;
    case 1: column = 1; break;
    case 2: column = 2; break;
    default:
      PL_LINE_LOG(line, "unexpected telephony-mode < %u >", rec->bKind);
      return;
  }
  const uint8_t *profile = pl_common_conf_get_access_ip_profile();  // from record byte 1
  auto *r = reinterpret_cast<uint8_t *>(rec);
  for (size_t i = 0; i < std::size(TEL_BYTES); ++i) {
    const TelByte &b = TEL_TABLE[column][i];
    uint8_t v = b.value;
    switch (b.src) {
      case K: break;
      case P1: v = profile[0]; break;
      case P2: v = profile[1]; break;
      // T1 is enum value 3, so T1..T6 map to tIsdn[1]..tIsdn[6].
      default: v = t[b.src - T1 + 1]; break;
    }
    // Writes by byte offset into the record, so TEL_BYTES must match the layout of
    // PL_TEL_CONFIG_TYPE.
    r[TEL_BYTES[i]] = v;
  }
}

void pl_common_set_xdsl_sys_info(const DEVICE_CONFIG_TYPE *dev, PL_SYS_INFO_TYPE *out) {
  // Zeroing first leaves every byte that snprintf does not write at zero.
  memset(out, 0, sizeof *out);
  snprintf(out->acMaker, sizeof out->acMaker, "%.15s", PL_MAKER_NAME);
  // %.15s reads at most 15 bytes of the raw device bytes, stopping earlier at a NUL, so a field
  // without a terminator is not read past; snprintf then truncates to the field size.
  snprintf(out->acDeviceType, sizeof out->acDeviceType, "%.15s", reinterpret_cast<const char *>(dev->ab22));
  snprintf(out->acSerial, sizeof out->acSerial, "%lu", static_cast<unsigned long>(dev->dwSerialNumber.get()));
  snprintf(out->acText62, sizeof out->acText62, "%.15s", reinterpret_cast<const char *>(dev->ab62));
}

// Accepts a line and does nothing.
void pl_common_write_bluez_configuration(uint8_t) {}
