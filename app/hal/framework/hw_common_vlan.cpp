// The VLAN of a controller's base interface and the base interface's name, with its VLAN device.
//
// A line in a hardware bridge takes its base-interface VLAN from the bridge table that the HAL
// bridge fills; otherwise its own wVlanId. The VLAN device "<if>.<vlan>" is made when it does not
// exist yet.
#include <cstdio>
#include <cstring>

#include "common_lib/net/netsys.h"
#include "common_lib/net/netsys_ops.h"
#include "hal/framework/hw_common.h"

namespace {

// Two entries of 8 bytes: be32 LX_PL_TYPE, VLAN high, VLAN low, tag byte, extra byte.
uint8_t g_bridge_vlan[HW_BRIDGE_VLAN_TABLE_SIZE] = {};
constexpr unsigned BRIDGE_ENTRY = 8;
constexpr uint16_t HIGHEST_VLAN = 4095;

// The device must exist by exactly this name; a name that only contains it (e2.70 for e2.7) does
// not count.
bool vlan_device_exists(const char *name) { return netsys_link_exists(name); }

}  // namespace

const HW_CTRL_HW_ATTR_TYPE *hw_common_fill_switch_request(uint8_t *b, uint8_t event, uint32_t owner, const char *word) {
  constexpr uint8_t EVENT_CONNECT = 8;
  constexpr unsigned PORT_TEXT_AT = 28, PORT_TEXT_SIZE = 20, EXTRA_AT = 48, WORD_AT = 54, WORD_SIZE = 4,
                     VIA_PORT_AT = 74, TAG_AT = 79;
  const HW_CTRL_HW_ATTR_TYPE *a = hw_get_hw_ctrl_hw_attr(owner);
  if (a == nullptr) return nullptr;
  snprintf(reinterpret_cast<char *>(&b[PORT_TEXT_AT]), PORT_TEXT_SIZE, "%d", a->bSwitchPort);
  b[EXTRA_AT] = 0;
  snprintf(reinterpret_cast<char *>(&b[WORD_AT]), WORD_SIZE, "%s", word);
  b[VIA_PORT_AT] = 1;
  if (event == EVENT_CONNECT) {
    // A bridged owner whose line is not in the bridge table has no tag: zeros.
    memset(&b[TAG_AT], 0, 4);
    hw_common_hwctrl_get_vlan(owner, &b[TAG_AT], &b[EXTRA_AT]);
  }
  return a;
}

void hw_common_hwctrl_set_vlan(const uint8_t *table) { memcpy(g_bridge_vlan, table, sizeof g_bridge_vlan); }

void hw_common_hwctrl_get_vlan(uint32_t eIpcId, uint8_t *tag, uint8_t *extra) {
  const HW_CTRL_TYPE *r = hw_get_hw_ctrl(eIpcId);
  if (r == nullptr) return;
  if (r->boBridged == 0) {
    tag[0] = 1;
    tag[1] = static_cast<uint8_t>(r->tHwAttr.wVlanId >> 8);
    tag[2] = static_cast<uint8_t>(r->tHwAttr.wVlanId);
    tag[3] = 0;
    *extra = 0;
    return;
  }
  for (unsigned e = 0; e < sizeof g_bridge_vlan; e += BRIDGE_ENTRY) {
    if (get_be32(&g_bridge_vlan[e]) != r->bInstId) continue;
    tag[0] = 1;
    memcpy(&tag[1], &g_bridge_vlan[e + 4], 3);
    *extra = g_bridge_vlan[e + 7];
    return;
  }
  HW_COMMON_LOG("bridge-interface not found");
}

void hw_common_hwctrl_get_base_interface_name(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, char *name) {
  if (strstr(a->caIfName, HW_CTRL_NO_IF_NAME) != nullptr) {
    snprintf(name, HW_CTRL_IF_NAME_SIZE, "%s", HW_CTRL_NO_IF_NAME);
    return;
  }
  if (a->wVlanId == 0) {
    snprintf(name, HW_CTRL_IF_NAME_SIZE, "%.19s", a->caIfName);
    return;
  }
  // The own VLAN stands where the bridge table has no entry for the line.
  uint8_t tag[4] = {1, static_cast<uint8_t>(a->wVlanId >> 8), static_cast<uint8_t>(a->wVlanId), 0};
  uint8_t extra = 0;
  hw_common_hwctrl_get_vlan(r->eIpcId, tag, &extra);
  int vlan = (tag[1] << 8) | tag[2];
  if (r->boBridgeVlanOffset != 0 && r->boBridged != 0) vlan = vlan == HIGHEST_VLAN ? HIGHEST_VLAN - 1 : vlan + 1;
  char ifname[HW_CTRL_IF_NAME_SIZE];
  snprintf(ifname, sizeof ifname, "%.19s", a->caIfName);
  char full[40];
  snprintf(full, sizeof full, "%s.%d", ifname, vlan);
  snprintf(name, HW_CTRL_IF_NAME_SIZE, "%.19s", full);
  if (vlan_device_exists(name)) return;
  // Both steps run, the second whatever the first gave: the device's one command line with ";".
  netsys_vlan_add(ifname, vlan);
  netsys_vlan_egress(full, 0, 0);
}
