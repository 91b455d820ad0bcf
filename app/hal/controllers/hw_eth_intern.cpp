// The internal PHY controller: the PHYs that carry no line of their own but sit in the data path of
// other lines (the internal PHYs and the PHYs of the GPON and XGS-PON SFP cages). It keeps no state:
// the action-list steps that other controllers address to a PHY record go on to the PHY's control
// program, and the program's answers go back to the controller that asked. The SFP PHYs also report
// events that concern their GPON line; those go straight to the GPON program of the partner record.
#include <cstring>

#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_ctrl_context.h"
#include "hal/framework/hw_simple.h"

#define INTERN_LOG_PREFIX HW_RED_TAG("ETH_INTERN_HW")
#define INTERN_LOG(...) hw_tag_log(INTERN_LOG_PREFIX, __LINE__, __func__, __VA_ARGS__)

namespace {

// The GPON record each SFP PHY belongs to.
struct Partner {
  uint32_t sfp_phy;
  uint32_t gpon;
};
constexpr Partner PARTNERS[] = {
    {IPC_PHY_SFP1, IPC_TEL_SFP1}, {IPC_PHY_SFP2, IPC_TEL_SFP2}, {IPC_PHY_SFP1_B, IPC_TEL_SFP1_B}};

constexpr uint16_t HW_MSG_VLAN_TAG = 79;  // bytes 79-82 of the partner's events

const Partner *partner_of(uint32_t receiver) {
  for (const Partner &p : PARTNERS) {
    if (p.sfp_phy == receiver) return &p;
  }
  return nullptr;
}

// An event of an SFP PHY for its GPON line: it goes to the GPON program as if the PHY record had
// sent it, with the GPON line's VLAN tag.
void to_partner(const Partner &p, LX_MSG_TYPE **msg) {
  uint8_t *b = msg_bytes(*msg);
  uint8_t tag[4] = {};
  uint8_t extra = 0;
  hw_common_hwctrl_get_vlan(p.gpon, tag, &extra);
  put_be32(&b[HW_MSG_SENDER], p.sfp_phy);
  put_be32(&b[HW_MSG_RECEIVER], p.gpon);
  memcpy(&b[HW_MSG_VLAN_TAG], tag, sizeof tag);
  hw_ctrl_send(p.gpon, msg);
}

void eth_intern_handle_hw_common_msg(LX_MSG_TYPE **msg) {
  const uint8_t *b = msg_bytes(*msg);
  const uint8_t event = b[HW_MSG_EVENT];
  const uint32_t sender = get_be32(&b[HW_MSG_SENDER]);
  const uint32_t receiver = get_be32(&b[HW_MSG_RECEIVER]);
  switch (event) {
    case 16: case 18: case 24: case 30: case 47: case 49:
      hw_ctrl_send(receiver, msg);
      return;
    case 17: case 19: case 25: case 48: case 50:
      hw_common_forward_indication_to_action_required_process(msg);
      return;
    case 8: case 10: case 31: case 34:
      if (const Partner *p = partner_of(receiver)) {
        to_partner(*p, msg);
      } else if (receiver != sender) {
        hw_common_forward_indication_to_action_required_process(msg);
      }
      // A PHY's own report of these events has no one else to go to: dropped.
      return;
    default: INTERN_LOG("unknown event <%d> in MSG_CE_HW_COMMON", event); return;
  }
}

void eth_intern_msg_eval(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  if (msg == nullptr || *msg == nullptr) return;
  if (msg_type(*msg) != MSG_CE_HW_COMMON) {
    INTERN_LOG("unknown msg type<%d>", msg_type(*msg));
    return;
  }
  eth_intern_handle_hw_common_msg(msg);
}

// The relay keeps nothing; the allocation only marks the controller started.
void eth_intern_start(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **mem) {
  hw_simple_start(INTERN_LOG_PREFIX, __func__, mem, 0);
}

void eth_intern_term(HW_CTRL_TYPE *r) {
  constexpr uint8_t EVENT_TERMINATE = 2;
  hw_common_send_eth_req(static_cast<uint8_t>(r->eIpcId), r->bInstId, EVENT_TERMINATE);
}

}  // namespace

// The PHY program answers counter requests by message, later.
void eth_intern_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  hw_simple_func_init(f, eth_intern_msg_eval, eth_intern_start, eth_intern_term, hw_simple_if_stat);
}
