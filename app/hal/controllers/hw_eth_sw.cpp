// The Ethernet switch controller (tEthSw, queue 56): the relay between the other controllers'
// action lists and eth_sw_ctrl, the program that sets up the device's Ethernet switch.
//
// A request step addressed to 56 gets the switch data that only hal_ctrl knows (the asking
// controller's switch port and VLAN tag, the "cpu" port, the bridge and capture settings) and goes
// on to eth_sw_ctrl; eth_sw_ctrl's answers go back to the asking controller. The relay keeps no
// state; it is also where the switch's interface counters are asked for.
#include <cstdio>
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "hal/process/hal_parts.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_simple.h"

namespace {

constexpr const char *TAG = HW_RED_TAG("ETH_SW_HW");
#define SW_LOG(...) hw_tag_log(TAG, __LINE__, __func__, __VA_ARGS__)

// Message offsets of the switch data beyond the connect and disconnect fill of hw_common.
constexpr unsigned EXTRA_AT = 48;
constexpr unsigned BRIDGE_TAG_AT = 53, BRIDGE_CAPTURE_AT = 57;
constexpr unsigned PHY_BLOCK = 15, PHY_BLOCK_AT = 53;  // event 24: the block moves to data offset 26
constexpr uint8_t BRIDGE_PORT = 11;

// The FPGA controller fills its own requests on the modules with the 725 SFP cage.
bool filled_by_sender(uint32_t sender) { return xmd725_sfp_available() && sender == IPC_FPGA_K710; }

void pass(HW_CTRL_TYPE *r, LX_MSG_TYPE **msg) {
  // The receiver word is 56 (that is how the request reached the relay): eth_sw_ctrl's queue.
  if (__snd_msg(static_cast<uint8_t>(r->eIpcId), msg, 1) < 0) release_msg(msg);
}

// Fills a request of the asking controller; false when the sender is no controller.
bool fill(uint8_t *b, uint8_t event, uint32_t sender) {
  const HW_CTRL_HW_ATTR_TYPE *a = hw_get_hw_ctrl_hw_attr(sender);
  if (a == nullptr) {
    SW_LOG("no hwctrl having eSender<%d>: event <%d> dropped", static_cast<int>(sender), event);
    return false;
  }
  switch (event) {
    case 8:  // connect the port to the CPU in the sender's VLAN
      hw_common_fill_switch_request(b, event, sender, "cpu");
      b[HW_SW_PORT] = a->bSwitchPort;
      put_be32(&b[HW_SW_SPARE], a->dwSpare);
      put_be32(&b[HW_SW_CONNECT_KIND], HW_SW_CONNECT_KIND_CPU);
      return true;
    case 10:  // disconnect
      hw_common_fill_switch_request(b, event, sender, "cpu");
      b[HW_SW_PORT] = a->bSwitchPort;
      return true;
    case 24: {
      uint8_t block[PHY_BLOCK];
      memcpy(block, &b[HW_MSG_DATA], sizeof block);
      memset(&b[HW_MSG_DATA], 0, CE_HW_COMMON_DATA_SIZE);
      b[HW_SW_PORT] = a->bSwitchPort;
      memcpy(&b[PHY_BLOCK_AT], block, sizeof block);
      return true;
    }
    case 26:
    case 28: {  // bridge mode
      uint8_t tag[4] = {};
      uint8_t extra = 0;
      hw_common_hwctrl_get_vlan(sender, tag, &extra);
      b[HW_SW_PORT] = BRIDGE_PORT;
      b[EXTRA_AT] = extra;
      memcpy(&b[BRIDGE_TAG_AT], tag, sizeof tag);
      b[BRIDGE_CAPTURE_AT] = tcpdump_is_configured() ? 0 : 1;
      return true;
    }
    default:  // 20, 22, 30
      b[HW_SW_PORT] = a->bSwitchPort;
      return true;
  }
}

void eth_sw_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  if (msg_type(*msg) != MSG_CE_HW_COMMON) {
    SW_LOG("unknown msg type <%d>", msg_type(*msg));
    return;
  }
  uint8_t *b = msg_bytes(*msg);
  const uint8_t event = b[HW_MSG_EVENT];
  const uint32_t sender = get_be32(&b[HW_MSG_SENDER]);
  switch (event) {
    case 8:
    case 10:
      if (!filled_by_sender(sender) && !fill(b, event, sender)) return;
      return pass(r, msg);
    case 20:
    case 22:
    case 24:
    case 30:
      if (!fill(b, event, sender)) return;
      return pass(r, msg);
    case 26:
    case 28:
      if (filled_by_sender(sender)) return pass(r, msg);
      if (bridge_mode_is_configured()) {
        if (!fill(b, event, sender)) return;
        return pass(r, msg);
      }
      // Without bridge mode there is nothing to set up: the step is answered at once.
      b[HW_MSG_EVENT] = static_cast<uint8_t>(event + 1);
      return hw_common_forward_indication_to_action_required_process(msg);
    case 9:
    case 11:
    case 15:
    case 21:
    case 23:
    case 25:
    case 27:
    case 29:
    case 31: return hw_common_forward_indication_to_action_required_process(msg);
    default: SW_LOG("unknown event <%d> recieved", event); return;
  }
}

void eth_sw_start(HW_CTRL_TYPE *, HW_CTRL_HW_ATTR_TYPE *, void **pv) { hw_simple_start(TAG, "eth_sw_start", pv, 0); }

void eth_sw_term(HW_CTRL_TYPE *r) { hw_simple_term(r); }


}  // namespace

// eth_sw_ctrl answers counter requests by message, later.
void switch_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  hw_simple_func_init(f, eth_sw_msg_eval, eth_sw_start, eth_sw_term, hw_simple_if_stat);
}
