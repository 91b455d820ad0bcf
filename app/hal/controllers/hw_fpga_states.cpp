// The FPGA controller's path machine. The path goes up along power, internal PHY, switch connection
// and internal link to ACTIVE (controllers only) or TEST_MODE (a test waits; possibly through the
// fast bridge), and down the same way. ACTIVATING_CONNECT doubles as the re-connection state: a
// changed VLAN, a caller released while others stay, or leaving test mode all pass a disconnect and
// a new connect. Requests that arrive while a step is in flight wait in their slot and are answered
// at the next point that answers activations (A) or deactivations (D).
#include <cstring>

#include "hal/process/hal_ctrl.h"
#include "hal/controllers/hw_fpga.h"

namespace {

constexpr uint32_t EVENT_ACTIVATE = 16, EVENT_DEACTIVATE = 18;
constexpr uint16_t LINK_STATE = 27;  // in the internal PHY's answer to event 30
constexpr uint8_t LINK_UP = 3;
constexpr uint32_t LINE_XDSL = 0;
constexpr uint32_t LINE_NONE = 38;  // MAX_PL_TYPE
constexpr uint16_t PLATFORM_FAST_BRIDGE = 16;
constexpr uint8_t ACCESS_ADSL = 0;

uint32_t event() { return tFpgaContext.eEvent; }

void go(uint32_t state) { tFpgaContext.go(state); }

// Events 16 and 18 wait in their slot while a step is in flight; anything else is not expected.
void not_here(const char *handler) {
  if (event() == EVENT_ACTIVATE || event() == EVENT_DEACTIVATE) return;
  hw_tag_log(FPGA_LOG_PREFIX, __LINE__, handler, "unexpected event <%d>", static_cast<int>(event()));
}

void answer_all() {
  fpga_answer_activations();
  fpga_answer_deactivations();
}

void disconnect() {
  fpga_send_request(10, IPC_ETH_SW_CTRL);
  go(FPGA_STATE_ACTIVATING_CONNECT);
}

// The xDSL line on platform 16 reaches the CPU through the switch's fast bridge unless it runs
// ADSL; its test then also gets the Linux bridge.
bool xdsl_test_on_fast_bridge_platform() {
  return fpga_mem()->eTestPlType == LINE_XDSL && pa1tHalAccess[0].wPlatform.get() == PLATFORM_FAST_BRIDGE;
}

// The test's bridges on entering (on) or leaving test mode. False when the switch's fast bridge is
// asked first (26 on, 28 off): the Linux bridge follows its answer.
bool test_bridges(bool on) {
  if (xdsl_test_on_fast_bridge_platform()) {
    if (pa1tHalAccess[0].bAccess != ACCESS_ADSL) {
      fpga_send_request(on ? 26 : 28, IPC_ETH_SW_CTRL);
      go(on ? FPGA_STATE_ACTIVATING_FAST_BRIDGE : FPGA_STATE_DEACTIVATING_FAST_BRIDGE);
      return false;
    }
    if (on) {
      fpga_bridge_create();
    } else {
      fpga_bridge_remove();
    }
  } else if (fpga_mem()->eTestPlType == LINE_NONE) {
    FPGA_LOG("can't handle MAX_PL_TYPE");
  }
  return true;
}

void fpga_state_waiting_internal_link_up_handle_bridge_mode() {
  go(FPGA_STATE_TEST_MODE);
  if (test_bridges(true)) answer_all();
}

void fpga_state_test_mode_handle_leave_mode() {
  if (test_bridges(false)) disconnect();
}

}  // namespace

void fpga_state_idle(uint32_t) {
  if (event() != EVENT_ACTIVATE) {
    // A deactivation stays in its slot without an answer: there is no path to take down.
    FPGA_LOG("unexpected event <%d>", static_cast<int>(event()));
    return;
  }
  fpga_send_request(0, fpga_mem()->eIpcId);
  go(FPGA_STATE_ACTIVATING_POWER_UP);
}

void fpga_state_activating_power_up(uint32_t) {
  if (event() != 1) return not_here(__func__);
  fpga_send_request(16, FPGA_INTERNAL_PHY);
  go(FPGA_STATE_ACTIVATING_INTERNAL_PHY);
}

void fpga_state_activating_internal_phy(uint32_t) {
  if (event() != 17) return not_here(__func__);
  fpga_send_request(8, IPC_ETH_SW_CTRL);
  go(FPGA_STATE_ACTIVATING_CONNECT);
}

void fpga_state_activating_connect(uint32_t) {
  switch (event()) {
    case 9:
      if (fpga_path_free()) {
        fpga_send_request(10, IPC_ETH_SW_CTRL);
        go(FPGA_STATE_DEACTIVATING_DISCONNECT);
      } else if (fpga_vlan_changed()) {
        disconnect();
      } else {
        fpga_send_request(30, FPGA_INTERNAL_PHY);
        go(FPGA_STATE_WAITING_INTERNAL_LINK_UP);
      }
      return;
    case 11:
      if (fpga_path_free()) {
        fpga_send_request(18, FPGA_INTERNAL_PHY);
        go(FPGA_STATE_DEACTIVATING_INTERNAL_PHY);
        return;
      }
      // The callers released here are answered once the others' connection is back.
      for (FPGA_CALLING_INSTANCE_TYPE &c : fpga_mem()->a1tCallingInstance) {
        if (c.eCallerState == FPGA_CALLER_HW_DEACT_REQ) c.eCallerState = FPGA_CALLER_DEACT_PENDING;
      }
      fpga_send_request(8, IPC_ETH_SW_CTRL);
      return;
    default: return not_here(__func__);
  }
}

void fpga_state_waiting_internal_link_up(uint32_t) {
  if (event() != 31) return not_here(__func__);
  FPGA_HW_MEM_TYPE *mem = fpga_mem();
  if (fpga_any_slot_in(FPGA_CALLER_HW_DEACT_REQ)) return disconnect();
  // No delay and no limit: the PHY is asked until it reports the link.
  if (fpga_msg()[LINK_STATE] != LINK_UP) return fpga_send_request(30, FPGA_INTERNAL_PHY);
  if (fpga_any_slot_in(FPGA_CALLER_TEST_ACT_REQ)) return fpga_state_waiting_internal_link_up_handle_bridge_mode();
  if (mem->a1tCallingInstance[0].eCallerState == FPGA_CALLER_TEST_DEACT_REQ) {
    mem->a1tCallingInstance[0].eCallerState = FPGA_CALLER_HW_DEACT_REQ;
    return disconnect();
  }
  answer_all();
  go(FPGA_STATE_ACTIVE);
}

void fpga_state_activating_fast_bridge(uint32_t) {
  if (event() != 27) return not_here(__func__);
  if (fpga_any_slot_in(FPGA_CALLER_HW_DEACT_REQ)) {
    fpga_send_request(28, IPC_ETH_SW_CTRL);
    go(FPGA_STATE_DEACTIVATING_FAST_BRIDGE);
    return;
  }
  fpga_bridge_create();
  answer_all();
  go(FPGA_STATE_TEST_MODE);
}

void fpga_state_active(uint32_t) {
  switch (event()) {
    case EVENT_ACTIVATE:
      if (!fpga_any_slot_in(FPGA_CALLER_TEST_ACT_REQ)) return fpga_answer_activations();
      if (fpga_vlan_changed()) return disconnect();
      fpga_answer_activations();
      go(FPGA_STATE_TEST_MODE);
      return;
    case EVENT_DEACTIVATE:
      if (fpga_path_free()) {
        fpga_send_request(10, IPC_ETH_SW_CTRL);
        go(FPGA_STATE_DEACTIVATING_DISCONNECT);
        return;
      }
      fpga_answer_deactivations();
      return;
    default: return not_here(__func__);
  }
}

void fpga_state_test_mode(uint32_t) {
  const FPGA_HW_MEM_TYPE *mem = fpga_mem();
  switch (event()) {
    case EVENT_ACTIVATE: {
      const bool flag_differs = mem->tVlanRequested[0] != mem->tVlanCurrent[0];
      const bool rest_equal = memcmp(&mem->tVlanRequested[1], &mem->tVlanCurrent[1], FPGA_VLAN_TAG_SIZE - 1) == 0;
      if (flag_differs && rest_equal) return disconnect();
      fpga_answer_activations();
      return;
    }
    case EVENT_DEACTIVATE:
      if (fpga_any_slot_in(FPGA_CALLER_TEST_ACTIVE) && !fpga_vlan_changed()) return fpga_answer_deactivations();
      return fpga_state_test_mode_handle_leave_mode();
    default: return not_here(__func__);
  }
}

void fpga_state_deactivating_fast_bridge(uint32_t) {
  if (event() != 29) return not_here(__func__);
  fpga_bridge_remove();
  disconnect();
}

void fpga_state_deactivating_disconnect(uint32_t) {
  if (event() != 11) return not_here(__func__);
  fpga_send_request(18, FPGA_INTERNAL_PHY);
  go(FPGA_STATE_DEACTIVATING_INTERNAL_PHY);
}

void fpga_state_deactivating_internal_phy(uint32_t) {
  if (event() != 19) return not_here(__func__);
  fpga_send_request(2, fpga_mem()->eIpcId);
  go(FPGA_STATE_DEACTIVATING_POWER_DOWN);
}

void fpga_state_deactivating_power_down(uint32_t) {
  if (event() != 3) return not_here(__func__);
  fpga_answer_deactivations();
  // An activation that arrived on the way down powers the FPGA up again at once.
  if (fpga_any_slot_in(FPGA_CALLER_HW_ACT_REQ) || fpga_any_slot_in(FPGA_CALLER_TEST_ACT_REQ)) {
    fpga_send_request(0, fpga_mem()->eIpcId);
    go(FPGA_STATE_ACTIVATING_POWER_UP);
    return;
  }
  go(FPGA_STATE_IDLE);
}
