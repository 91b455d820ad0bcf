// if_ctrl_vlan, the process of row 12: the VLAN devices of the virtual lines on their base
// interfaces, made with vconfig outermost first and removed innermost first, shared between the lines
// that use the same device.
#include <cstdio>
#include <cstring>

#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/line_context.h"
#include "common_lib/msg_builders.h"
#include "common_lib/net/netsys.h"
#include "common_lib/virtual_lines.h"
#include "kerdosem/source/msg_type_id.h"
#include "phys/if_ctrl/source/if_ctrl.h"
#include "phys/if_base/source/if_hardware.h"
#include "vl_ctrl/include/vl_func.h"

IF_VLAN_RECORD_TYPE a1tIfVlanRecord[NOF_VIRTUAL_LINES];

namespace {

ALL_CONF_TYPE g_conf;

constexpr uint8_t RADIO_ACCESS = 10;
constexpr size_t NO_VLAN_FOR_ACCESS_0_AT = 5;  // access-profile byte 25: physical settings byte 5
constexpr size_t IF_NAME_MAX = 15;
// The role of a line in the IP profile raises byte 3 of its MAC: VoIP 2, IGMP 3, option 4.
constexpr uint8_t ROLE_RAISE[NOF_IP_PROFILE_LINE_KINDS] = {0, 2, 3, 4};

bool is_no_vlan_vl(uint8_t vl) {
  return vl == VL_PHYS_2 || vl == VL_ROUTER_LAN || vl_is_management(vl) || vl == VL_COPPER || vl == VL_IDLE_ATM;
}

bool garp_line(uint8_t pl) {
  return gratuitous_arp_is_configured(&g_conf) && (pl == 0 || pl == 1 || pl == 2 || pl == 8 || pl == 9 || pl == 22);
}

// The device of level k (1 innermost .. count outermost): the base and the ids from the outermost down
// to level k. False when the name is longer than the kernel takes.
bool device_name(const IF_VLAN_RECORD_TYPE &r, unsigned level, char out[IFC_NAME_SIZE + 1]) {
  char name[64];
  snprintf(name, sizeof name, "%s", r.acBaseIfName);
  for (unsigned i = r.bTagCount; i >= level && i >= 1; --i) {
    const size_t n = strlen(name);
    snprintf(name + n, sizeof name - n, ".%u", r.atTag[i - 1].wVlanId);
  }
  const size_t n = strlen(name);
  if (n > IF_NAME_MAX) return false;
  memcpy(out, name, n + 1);
  return true;
}

// Another line in use has the device of that name (and made it, or took it over from the one that
// did). Lines are compared by the device name at any level, so that a one-tag line on VLAN 7 and a
// two-tag line with the inner tag 7 do not count as sharing: their devices differ.
bool shared(const IF_VLAN_RECORD_TYPE &own, const char *name, bool except_vl20 = false) {
  for (const IF_VLAN_RECORD_TYPE &o : a1tIfVlanRecord) {
    if (&o == &own || o.bInUse == 0 || o.bVlanMade == 0 || o.bVlId == own.bVlId) continue;
    if (except_vl20 && o.bVlId == VL_PHYS) continue;
    if (strcmp(o.acBaseIfName, own.acBaseIfName) != 0) continue;
    for (unsigned level = 1; level <= o.bTagCount; ++level) {
      char other[IFC_NAME_SIZE + 1];
      if (device_name(o, level, other) && strcmp(other, name) == 0) return true;
    }
  }
  return false;
}

bool shared_any(const IF_VLAN_RECORD_TYPE &r) {
  for (unsigned level = 1; level <= r.bTagCount; ++level) {
    char name[IFC_NAME_SIZE + 1];
    if (device_name(r, level, name) && shared(r, name)) return true;
  }
  return false;
}

// The MAC of the line's devices: the base's, byte 3 raised by the line's role in the IP profile
// (once per line, whatever the number of devices it brings up).
void role_mac(IF_VLAN_RECORD_TYPE &r) {
  if (bridge_mode_is_configured() || is_vl_connected_to_service(r.bVlId, IP_LINE_DATA, &g_conf)) return;
  for (uint8_t k = IP_LINE_VOIP; k < NOF_IP_PROFILE_LINE_KINDS; ++k) {
    if (is_vl_connected_to_service(r.bVlId, k, &g_conf)) {
      r.abMac[3] = static_cast<uint8_t>(r.abMac[3] + ROLE_RAISE[k]);
      return;
    }
  }
}

enum : uint8_t { VLAN_UP = 0, VLAN_DOWN = 1 };

bool set_interface_and_mac_address(const IF_VLAN_RECORD_TYPE &r, uint8_t up_down, const char *name, uint8_t keep) {
  if (up_down == VLAN_DOWN) return keep != 0 || netsys_cmd("ifconfig %s down", name) == 0;
  if (up_down != VLAN_UP) {
    IFV_LOG("ignore bUpDown %d", up_down);
    return true;
  }
  netsys_write("1", "/proc/sys/net/ipv6/conf/%s/disable_ipv6", name);
  if (!gpon_mode_is_configured() && !xgspon_mode_is_configured() && netsys_cmd("ifconfig %s down", name) != 0) {
    return false;
  }
  NetsysArgv a;
  a.words("ifconfig %s", name);
  if (vl_is_intern_eth(r.bVlId)) return a.words("0.0.0.0 mtu 1496 up").run() == 0;
  if (r.bVlId != VL_HOST) {
    a.words("hw ether %02X:%02X:%02X:%02X:%02X:%02X", r.abMac[0], r.abMac[1], r.abMac[2], r.abMac[3], r.abMac[4],
            r.abMac[5]);
  }
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&g_conf);
  a.words("0.0.0.0 mtu %d up", ap != nullptr && ap->bAccess != 0 ? 1590 : 1500);
  return a.run() == 0;
}

void answer(const IF_VLAN_RECORD_TYPE &r, uint8_t result) {
  uint8_t u[CC_IF_COMMON_UNION_SIZE] = {};
  u[IFC_UP_AT - 16] = result;
  u[IFC_VLAN_MADE_AT - 16] = r.bVlanMade;
  strncpy(reinterpret_cast<char *>(&u[IFC_VLAN_IFNAME_AT - 16]), r.acIfName, IFC_NAME_SIZE);
  send_cc_if_common_with_union(IFC_EV_VLAN_ANSWER, IPC_IF_CTRL, &r.tCtrl, u);
}

void use_base_name(IF_VLAN_RECORD_TYPE &r) {
  static_assert(sizeof r.acIfName == sizeof r.acBaseIfName && sizeof r.acIfName2 == sizeof r.acBaseIfName);
  r.acBaseIfName[sizeof r.acBaseIfName - 1] = '\0';
  memcpy(r.acIfName, r.acBaseIfName, sizeof r.acIfName);
  memcpy(r.acIfName2, r.acBaseIfName, sizeof r.acIfName2);
}

// The first active data line's first tag for line 20 (gratuitous ARP), in the own copy.
void copy_vlan_config_from_service_data() {
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&g_conf);
  if (ip != nullptr) {
    for (const IP_PROFILE_VL_TYPE &s : ip->atLines[IP_LINE_DATA].atVl) {
      if (s.bUsed == 1 && s.bVlId < NOF_VIRTUAL_LINES) {
        VL_VLAN_TYPE &v = g_conf.a1tVirtualProfile[VL_PHYS].tVlan;
        v.bTagCount = g_conf.a1tVirtualProfile[s.bVlId].tVlan.bTagCount;
        v.atTag[0] = g_conf.a1tVirtualProfile[s.bVlId].tVlan.atTag[0];
        return;
      }
    }
  }
  IFV_LOG("VlId not found!");
}

bool create_vlan_devices(IF_VLAN_RECORD_TYPE &r) {
  r.bVlanMade = 0;
  IF_VLAN_TAGS_TYPE tags{};
  const uint8_t wanted = if_hardware_handle_vlan_tagging(r.bVlId, r.bAccessId, &g_conf, &tags);
  use_base_name(r);
  r.bTagCount = 0;
  if (wanted == 0) return true;
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&g_conf);
  if (r.bAccessId == 0 && ap != nullptr && ap->abPhysConfig[NO_VLAN_FOR_ACCESS_0_AT] == 1) return true;
  if (tags.bTagCount == 0) return true;
  if (tags.bTagCount > 2) {
    IFV_LOG("VL<%d>: tag count %d, at most 2 served", r.bVlId, tags.bTagCount);
    return false;
  }
  for (unsigned i = 0; i < tags.bTagCount; ++i) {
    r.atTag[i] = {tags.atTag[i].wVlanId.get(), tags.atTag[i].bPriority, tags.atTag[i].bTpidIndex};
    if (if_vlan_tpid(r.atTag[i].bTpidIndex) == 0) {
      IFV_LOG("VL<%d>: TPID index %d of tag %u unknown", r.bVlId, r.atTag[i].bTpidIndex, i + 1);
      return false;
    }
  }
  r.bTagCount = tags.bTagCount;
  char top[IFC_NAME_SIZE + 1];
  if (!device_name(r, 1, top)) {
    IFV_LOG("VL<%d>: the VLAN device on <%s> would get a name longer than %zu", r.bVlId, r.acBaseIfName, IF_NAME_MAX);
    r.bTagCount = 0;
    return false;
  }
  snprintf(r.acIfName, sizeof r.acIfName, "%s", top);
  snprintf(r.acIfName2, sizeof r.acIfName2, "%s", top);

  // Made from the outermost tag down to tag 1, each on the device of the level above.
  char lower[IFC_NAME_SIZE + 1];
  snprintf(lower, sizeof lower, "%s", r.acBaseIfName);
  for (unsigned level = r.bTagCount; level >= 1; --level) {
    char dev[IFC_NAME_SIZE + 1];
    device_name(r, level, dev);
    const IF_VLAN_TAG_TYPE &t = r.atTag[level - 1];
    if (!shared(r, dev)) {
      if (netsys_cmd("vconfig add %s %d", lower, t.wVlanId) != 0) return false;
      if (netsys_cmd("vconfig set_egress_map %s 0 %d", dev, t.bPriority) != 0) return false;
      if (netsys_cmd("vconfig set_tpid %s %d", dev, if_vlan_tpid(t.bTpidIndex)) != 0) return false;
    }
    snprintf(lower, sizeof lower, "%s", dev);
  }
  for (unsigned level = r.bTagCount; level >= 2; --level) {
    char dev[IFC_NAME_SIZE + 1];
    device_name(r, level, dev);
    if (!shared(r, dev) && !set_interface_and_mac_address(r, VLAN_UP, dev, 0)) return false;
  }
  if (shared(r, r.acIfName, true) && garp_line(r.bPlId)) {
    r.bVlanMade = 1;  // up already with the other line's gratuitous ARP
    return true;
  }
  if (!set_interface_and_mac_address(r, VLAN_UP, r.acIfName, 0)) return false;
  r.bVlanMade = 1;
  return true;
}

bool remove_vlan_devices(const IF_VLAN_RECORD_TYPE &r, uint8_t keep) {
  if (keep != 0 || r.bTagCount == 0) return true;
  for (unsigned level = 1; level <= r.bTagCount; ++level) {
    char dev[IFC_NAME_SIZE + 1];
    if (!device_name(r, level, dev) || shared(r, dev)) continue;
    if (netsys_cmd("vconfig rem %s", dev) != 0) return false;
  }
  return true;
}

void vlan_request(IF_VLAN_RECORD_TYPE &r, const LX_MSG_TYPE *m) {
  const uint8_t *b = msg_bytes(m);
  r.tCtrl = m->tCtrl;
  r.bPlId = m->tCtrl.ePhysicLineId;
  r.bVlanMade = 0;
  r.bTagCount = 0;
  if (!ifc_name_ok(&b[IFC_VLAN_NAME_AT], IFC_NAME_SIZE)) {
    char shown[IFC_NAME_SIZE + 1];
    ifc_copy_name(shown, &b[IFC_VLAN_NAME_AT], IFC_NAME_SIZE);
    IFV_LOG("VL<%d>: illegal base interface name <%s>, answered with result 0", r.bVlId, shown);
    r.acIfName[0] = '\0';
    answer(r, 0);
    return;
  }
  ifc_copy_name(r.acBaseIfName, &b[IFC_VLAN_NAME_AT], IFC_NAME_SIZE);
  memcpy(r.abMac, &b[IFC_VLAN_MAC_AT], 6);
  r.bAccessId = b[IFC_VLAN_ACCESS_AT];
  r.bInUse = 1;
  use_base_name(r);
  const uint8_t vl = r.bVlId;
  if (is_no_vlan_vl(vl) || r.bAccessId == RADIO_ACCESS) {
    answer(r, 1);
    return;
  }
  if (vl == VL_PHYS) {
    if (!garp_line(r.bPlId)) {
      answer(r, 1);
      return;
    }
    copy_vlan_config_from_service_data();
  }
  if (r.bVlId != VL_HOST) role_mac(r);
  answer(r, create_vlan_devices(r) ? 1 : 0);
}

void vlan_release(IF_VLAN_RECORD_TYPE &r, const LX_MSG_TYPE *m) {
  const uint8_t keep = msg_bytes(m)[IFC_VLAN_KEEP_AT];
  r.tCtrl = m->tCtrl;
  r.bPlId = m->tCtrl.ePhysicLineId;
  uint8_t result = 1;
  if (r.bVlanMade == 0) {
    // nothing of its own
  } else if (garp_line(r.bPlId) && shared_any(r)) {
    r.bVlanMade = 0;
  } else {
    // A device another line still uses stays up.
    if (!shared(r, r.acIfName) && !set_interface_and_mac_address(r, VLAN_DOWN, r.acIfName, keep)) {
      result = 0;
    } else {
      char outer[IFC_NAME_SIZE + 1];
      if (r.bTagCount == 2 && device_name(r, 2, outer) && !shared(r, outer) &&
          !set_interface_and_mac_address(r, VLAN_DOWN, outer, keep)) {
        result = 0;
      } else {
        r.bVlanMade = 0;
        result = remove_vlan_devices(r, keep) ? 1 : 0;
      }
    }
  }
  answer(r, result);
  r.bInUse = 0;
}

}  // namespace

uint16_t if_vlan_tpid(uint8_t index) {
  static constexpr uint16_t TPID[] = {0x8100, 0x88A8};
  return index < 2 ? TPID[index] : 0;
}

ALL_CONF_TYPE *if_vlan_conf() { return &g_conf; }

void if_vlan_init() {
  memset(a1tIfVlanRecord, 0, sizeof a1tIfVlanRecord);
  for (uint8_t vl = 0; vl < NOF_VIRTUAL_LINES; ++vl) a1tIfVlanRecord[vl].bVlId = vl;
  memset(&g_conf, 0, sizeof g_conf);
  update_access_mode_flags(&g_conf);
}

void if_vlan_dispatch(LX_MSG_TYPE **msg) {
  LX_MSG_TYPE *m = *msg;
  // What a short message does not carry reads as zero.
  const size_t used = static_cast<size_t>(m->wLength.get()) + 4;
  if (used < sizeof(LX_MSG_TYPE)) memset(msg_bytes(m) + used, 0, sizeof(LX_MSG_TYPE) - used);
  const uint16_t type = msg_type(m);
  if (m->tCtrl.bMsgTypeId == CONFIG_ID) {
    if (conf_chain_message(type)) conf_chain_take(IPC_IF_CTRL_VLAN, msg, &g_conf);
  } else if (type == MSG_CC_IF_COMMON) {
    const uint8_t ev = m->abBody[0];
    LINE_CONTEXT_TYPE<IF_VLAN_RECORD_TYPE> ctx{msg};
    if (ev != IFC_EV_VLAN) {
      IFV_LOG("ignore Event %d (EVENT_CC_IF_COMMON)", ev);
    } else if (!line_select(ctx, a1tIfVlanRecord, m->tCtrl.bVlId)) {
      IFV_LOG("illegal VL <%d> in MSG_CC_IF_COMMON, dropped", m->tCtrl.bVlId);
    } else if (msg_bytes(m)[IFC_UP_AT] != 0) {
      vlan_request(ctx.inst(), m);
    } else {
      vlan_release(ctx.inst(), m);
    }
  }
  release_msg(msg);
}

void if_vlan_message_evaluation() {
  if_vlan_init();
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(IPC_IF_CTRL_VLAN, 0);
    if (m != nullptr) if_vlan_dispatch(&m);
  }
}
