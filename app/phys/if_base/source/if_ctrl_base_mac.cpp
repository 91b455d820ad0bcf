// Bringing a base interface up and down: with a MAC address chosen per virtual line (derived from
// the device's addresses, configured, or random), or with the address the kernel already has. The
// chosen address is reported to the menu (MSG_MC_PL_COMMON).
#include <cstdio>
#include <cstring>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/mac_address.h"
#include "common_lib/net/netsys.h"
#include "common_lib/virtual_lines.h"
#include "kerdosem/source/msg_type_id.h"
#include "phys/if_base/source/if_ctrl_base_main.h"

namespace {

// The values of the configured address type, tMacAddressType[0].
constexpr uint8_t MAC_DERIVED = 0, MAC_COUNTED = 1, MAC_CONFIGURED = 2;
// A device with this edition character gets a random address.
constexpr char RANDOM_MAC_EDITION = 'P';
// Added to byte 3 of the device address for a line in the IP profile's data, VoIP, IGMP and
// fourth list.
constexpr uint8_t LIST_RAISE[NOF_IP_PROFILE_LINE_KINDS] = {0, 2, 3, 4};
// MTU_BIG is used when bMtu1590 is set, MTU_PLAIN otherwise.
constexpr uint16_t MTU_BIG = 1590, MTU_PLAIN = 1500;

// Only when xPON is available and the physical line is 25 or 26.
bool xmd840_pon_line(uint32_t pl) { return xmd840_xpon_available() && (pl == 25 || pl == 26); }

// Callers treat an unknown value as success and do nothing.
bool up_down_known(uint8_t bUpDown) {
  if (bUpDown == IF_UP || bUpDown == IF_DOWN) return true;
  IFBM_LOG("ignore bUpDown %d", bUpDown);
  return false;
}

void disable_ipv6(const char *name) { netsys_write("1", "/proc/sys/net/ipv6/conf/%s/disable_ipv6", name); }

// The MAC of the instance's first virtual line and its address kind.
uint8_t get_mac_address(IF_CTRL_BASE_INSTANCE_TYPE *inst) {
  const ALL_CONF_TYPE *c = inst->ptAllConf;
  const DEVICE_CONFIG_TYPE &dev = c->tDeviceConfig;
  switch (inst->dwFirstVl) {
    case VL_PHYS_2:
    case VL_ROUTER_LAN: memcpy(inst->abMac, dev.abBaseMac, 6); return 0;
    case VL_MANAGEMENT: memcpy(inst->abMac, dev.abSecondMac, 6); return 0;
    default: break;
  }
  if (dev.bEditionChar == RANDOM_MAC_EDITION) {
    char entropy[32];
    mac_address_random(inst->abMac, entropy, sizeof entropy);
    IFBM_LOG("entropy_avail <%s>", entropy);
    return 0;
  }
  switch (const uint8_t type = c->tMacAddressType[0]) {
    case MAC_DERIVED: if_ctrl_base_main_calc_mac_address(inst); return type;
    case MAC_COUNTED:
      if_ctrl_base_main_calc_mac_address(inst);
      inst->abMac[5] = static_cast<uint8_t>(inst->abMac[5] + inst->bMacOffset);
      return type;
    case MAC_CONFIGURED: memcpy(inst->abMac, c->tMac, 6); return type;
    default: IFBM_LOG("ignore bMacAddressType %d", type); return 0;
  }
}

// The interface keeps the address it has: a PON line in bridge mode.
bool keeps_its_address(const IF_CTRL_BASE_INSTANCE_TYPE *inst) {
  // Only in bridge mode: GPON or XGS-PON on lines up to VL_PHYS, or an xmd840 PON line on those
  // lines or VL_ROUTER_LAN.
  if (!bridge_mode_is_configured()) return false;
  const uint32_t v = inst->dwFirstVl;
  if ((gpon_mode_is_configured() || xgspon_mode_is_configured()) && v <= VL_PHYS) return true;
  return xmd840_pon_line(inst->ePhysicLineId) && (v <= VL_PHYS || v == VL_ROUTER_LAN);
}

}  // namespace

// The address and its kind are written into the message at fixed offsets. If sending fails, the
// message is released here.
void if_ctrl_base_send_mc_pl_common(const IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t kind) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_PL_COMMON, IF_MC_PL_COMMON_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = PHYSIC_LINE_ID;
  m->tCtrl.bInstId = static_cast<uint8_t>(inst->ePhysicLineId);
  m->abBody[0] = 0;
  memcpy(&msg_bytes(m)[IF_MC_PL_MAC_AT], inst->abMac, 6);
  msg_bytes(m)[IF_MC_PL_KIND_AT] = kind;
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

// Starts from the device address. In routed mode with an IP profile, byte 3 is raised by the
// offset of the first list that uses the line. Example: 30 in byte 3 with the line in the VoIP
// list gives 32.
void if_ctrl_base_main_calc_mac_address(IF_CTRL_BASE_INSTANCE_TYPE *inst) {
  const ALL_CONF_TYPE *c = inst->ptAllConf;
  uint8_t mac[6];
  memcpy(mac, c->tDeviceConfig.abDeviceMac, sizeof mac);
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(c);
  if (!bridge_mode_is_configured() && ip != nullptr) {
    bool found = false;
    for (uint8_t k = 0; k < NOF_IP_PROFILE_LINE_KINDS && !found; ++k) {
      for (const IP_PROFILE_VL_TYPE &s : ip->atLines[k].atVl) {
        if (s.bUsed == 1 && s.bVlId == inst->dwFirstVl) {
          mac[3] = static_cast<uint8_t>(mac[3] + LIST_RAISE[k]);
          found = true;
          break;
        }
      }
    }
  }
  memcpy(inst->abMac, mac, sizeof mac);
}

// Taking the interface down is skipped, and reported as success, in GPON and XGS-PON modes, on
// xmd840 PON lines, and for VL_ID_NONE.
bool if_ctrl_base_main_set_interface_and_mac_address(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t bUpDown,
                                                     const char *name) {
  if (!up_down_known(bUpDown)) return true;
  if (bUpDown == IF_DOWN) {
    if (gpon_mode_is_configured() || xgspon_mode_is_configured() || xmd840_pon_line(inst->ePhysicLineId) ||
        inst->dwFirstVl == VL_ID_NONE) {
      return true;
    }
    return netsys_cmd("ifconfig %s down", name) == 0;
  }
  disable_ipv6(name);
  // Names starting with 'e' are not taken down before the change; any other name must go down
  // first.
  if (name[0] != 'e' && netsys_cmd("ifconfig %s down", name) != 0) return false;
  const uint8_t kind = get_mac_address(inst);
  char text[MAC_TEXT_SIZE];
  mac_address_text(inst->abMac, text);
  if_ctrl_base_send_mc_pl_common(inst, kind);
  // With MTU 1500 the address is chosen and reported but never applied to the interface.
  if (inst->bMtu1590 == 0) return netsys_cmd("ifconfig %s 0.0.0.0 mtu %d up", name, MTU_PLAIN) == 0;

  NetsysArgv a;
  a.words("ifconfig %s", name);
  // "hw ether" is added only when the kernel's address is unknown, not six bytes long, or
  // different, so an unchanged address is not rewritten.
  if (!keeps_its_address(inst)) {
    NETSYS_LINK_TYPE link{};
    const bool known = netsys_link_get(name, &link) == 0 && link.bMacLen == 6;
    if (!known || memcmp(link.abMac, inst->abMac, 6) != 0) a.words("hw ether %s", text);
  }
  a.words("0.0.0.0 mtu %d up", MTU_BIG);
  return a.run() == 0;
}

// Example: "0:1a:2B:3c:4d:5e\n" parses. "001:..." fails, because after two digits the next
// character must be ':'.
bool if_ctrl_base_parse_address_line(const char *line, size_t size, uint8_t mac[6]) {
  // "xx:xx:xx:xx:xx:xx", hexadecimal pairs (one or two digits each), then the line's end.
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    unsigned v = 0;
    int digits = 0;
    while (at < size && digits < 2) {
      const char ch = line[at];
      int d;
      if (ch >= '0' && ch <= '9') d = ch - '0';
      else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
      else break;
      v = v * 16 + static_cast<unsigned>(d);
      ++digits;
      ++at;
    }
    if (digits == 0) return false;
    mac[i] = static_cast<uint8_t>(v);
    if (i < 5) {
      if (at >= size || line[at] != ':') return false;
      ++at;
    }
  }
  // Trailing text after the sixth group makes the parse fail.
  return at == size || line[at] == '\n' || line[at] == '\0';
}

// Keeps the kernel's address: it reads /sys/class/net/<name>/address and reports it as configured.
// An unreadable file or bad line is logged, or skipped silently when the file cannot be opened,
// and the interface is still brought up.
bool if_ctrl_base_main_set_interface(IF_CTRL_BASE_INSTANCE_TYPE *inst, uint8_t bUpDown, const char *name) {
  if (!up_down_known(bUpDown)) return true;
  if (bUpDown == IF_DOWN) return netsys_cmd("ifconfig %s down", name) == 0;
  disable_ipv6(name);
  char path[64];
  snprintf(path, sizeof path, "/sys/class/net/%s/address", name);
  if (FILE *f = fopen(path, "re")) {
    char line[64] = "";
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    if (read && if_ctrl_base_parse_address_line(line, strnlen(line, sizeof line), inst->abMac)) {
      if_ctrl_base_send_mc_pl_common(inst, MAC_CONFIGURED);
    } else {
      IFBM_LOG("no address in <%s>", path);
    }
  }
  return netsys_cmd("ifconfig %s 0.0.0.0 mtu %d up", name, inst->bMtu1590 == 1 ? MTU_BIG : MTU_PLAIN) == 0;
}
