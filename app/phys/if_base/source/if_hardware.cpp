// The ATM circuit request and the VLAN tags of a virtual line.
#include "common_lib/virtual_lines.h"
#include "phys/if_base/source/if_hardware.h"

#include <cstring>
#include <iterator>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "kerdosem/source/msg_type_id.h"
#include "phys/if_base/source/if_ctrl_base_main.h"

namespace {

// if_hardware_set_xdsl_atm_vc writes ENCAPS_VC_MUX for any non-zero encapsulation argument and
// ENCAPS_LLC only for zero, so an argument of 2 also yields 1.
constexpr uint8_t ENCAPS_VC_MUX = 1, ENCAPS_LLC = 3;

// The IP profile's VLAN settings for bridge mode (its block 21): count, VLAN id, priority.
struct IP_PROFILE_VLAN_TYPE {
  uint8_t bTagCount;
  be16 wVlanId;
  uint8_t bPriority;
};
// if_hardware_handle_vlan_tagging copies sizeof this struct out of abBlock21; the assert keeps
// that read inside the block.
static_assert(sizeof(IP_PROFILE_VLAN_TYPE) <= sizeof(IP_PROFILE_TYPE::abBlock21));

enum class Rule : uint8_t {
  BridgeOneTag,      // bridge mode with the IP profile's tag: one tag, its id and priority
  BridgeProfileTag,  // bridge mode with the IP profile's tag: its count, id and priority
  OwnTag,            // the line's own tags, or none
  None,              // no tag from here
  Unknown,           // logged, no tag
};
// By access 0..21.
constexpr Rule RULES[] = {
    Rule::BridgeOneTag,     Rule::BridgeProfileTag, Rule::BridgeProfileTag, Rule::BridgeProfileTag,  // 0-3
    Rule::None,             Rule::None,             Rule::None,             Rule::None,              // 4-7
    Rule::None,             Rule::BridgeProfileTag, Rule::None,             Rule::Unknown,           // 8-11
    Rule::BridgeProfileTag, Rule::OwnTag,           Rule::Unknown,          Rule::Unknown,           // 12-15
    Rule::BridgeProfileTag, Rule::Unknown,          Rule::BridgeProfileTag, Rule::None,              // 16-19
    Rule::Unknown,          Rule::None,                                                              // 20-21
};
// RULES is indexed only after access is checked against this bound, and the assert ties the table
// length to it, so a new access needs both a row and a larger count.
constexpr uint8_t NOF_ACCESS = 22;
static_assert(std::size(RULES) == NOF_ACCESS);

// Copies the line's own tag block byte for byte when its count is non-zero; with a count of 0, out
// is left as it was and false means no tag.
bool own_tags(const VIRTUAL_PROFILE_TYPE *vp, IF_VLAN_TAGS_TYPE *out) {
  if (vp->tVlan.bTagCount == 0) return false;
  static_assert(sizeof(vp->tVlan) == sizeof *out);
  memcpy(out, &vp->tVlan, sizeof *out);
  return true;
}

}  // namespace

int32_t if_hardware_set_xdsl_atm_vc(uint8_t vpi, uint16_t vci, uint8_t encapsulation, uint8_t dest, uint8_t vl,
                                    uint8_t pl) {
  close_snd_msg_queue(dest);
  // The request is addressed as a physical-line message with instance and line id both pl; the
  // message is released here only when the send fails.
  LX_MSG_TYPE *m = create_msg(MSG_CE_IF_REQ, IF_CE_IF_REQ_BODY);
  if (m == nullptr) return 0;
  m->tCtrl.bMsgTypeId = PHYSIC_LINE_ID;
  m->tCtrl.bInstId = pl;
  m->tCtrl.bVlId = vl;
  m->tCtrl.ePhysicLineId = pl;
  m->abBody[0] = IF_CE_IF_REQ_SET_UP;
  m->abBody[1] = encapsulation != 0 ? ENCAPS_VC_MUX : ENCAPS_LLC;
  // Example: VPI 8, VCI 35 and LLC give the body 01 03 00 23 08 00, with the VCI big-endian in
  // bytes 2 and 3.
  put_be16(&m->abBody[2], vci);
  m->abBody[4] = vpi;
  m->abBody[5] = 0;
  const int32_t r = __snd_msg(dest, &m, 1);
  if (r < 0) release_msg(&m);
  return r;
}

uint8_t if_hardware_handle_vlan_tagging(uint8_t vl, uint8_t access, const ALL_CONF_TYPE *conf,
                                        IF_VLAN_TAGS_TYPE *out) {
  const VIRTUAL_PROFILE_TYPE *vp = conf_vl_record(conf, vl);
  if (vp == nullptr) {
    IFHW_LOG("illegal VL <%d>", vl);
    return 0;
  }
  // Internal Ethernet lines and the host line take their own tags before access is checked, so any
  // access value works for them; without own tags they fall through to the access rule.
  if ((vl_is_intern_eth(vl) || vl == VL_HOST) && own_tags(vp, out)) return 1;
  if (access >= NOF_ACCESS) {
    IFHW_LOG("FAILURE: UNKNOWN AP_ACCESS: %d", access);
    return 0;
  }
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(conf);
  IP_PROFILE_VLAN_TYPE p{};
  // Without a selected IP profile p stays zeroed, so its count of 0 sends both bridge rules to the
  // fallback below.
  if (ip != nullptr) memcpy(&p, ip->abBlock21, sizeof p);
  const bool bridge = bridge_mode_is_configured();
  switch (RULES[access]) {
    case Rule::BridgeOneTag:
    case Rule::BridgeProfileTag:
      if (bridge && p.bTagCount != 0) {
        *out = IF_VLAN_TAGS_TYPE{};
        // Example: bridge mode, profile count 2, id 100, priority 3. Access 0 gives count 1 with
        // tag 0 = 100/3; access 1 gives count 2 with only tag 0 filled and tag 1 zero.
        out->bTagCount = RULES[access] == Rule::BridgeOneTag ? 1 : p.bTagCount;
        out->atTag[0].wVlanId = p.wVlanId.get();
        out->atTag[0].bPriority = p.bPriority;
        return 1;
      }
      // Outside bridge mode the line's own tags apply; in bridge mode with a profile count of 0
      // the line gets no tag, even if it has tags of its own.
      return !bridge && own_tags(vp, out) ? 1 : 0;
    case Rule::OwnTag: return own_tags(vp, out) ? 1 : 0;
    case Rule::None: return 0;
    case Rule::Unknown: IFHW_LOG("FAILURE: UNKNOWN AP_ACCESS: %d", access); return 0;
  }
  return 0;
}
