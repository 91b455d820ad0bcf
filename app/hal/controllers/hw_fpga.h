// The FPGA hardware controller (record tFpga): the data path through the FPGA towards the CPU. It
// powers the FPGA, switches the internal PHY behind it (tIntPhy2), connects the Ethernet-switch port
// to the CPU with a VLAN (tEthSw) and, for a test, bridges the test's network interface to the
// FPGA's VLAN interface. Two kinds of callers ask for the path, each in one of two calling slots:
// other controllers (MSG_CE_HW_COMMON events 16 and 18, answered with 17 and 19) and tests
// (MSG_CC_TEST_COMMON, returned to test_ctrl with event 2). It also passes the other controllers'
// requests for the FPGA program through ("bypass").
//
// Shared by the files of the controller: the machine's states in hw_fpga_states.cpp, the Linux test
// bridge in hw_fpga_bridge.cpp, the rest in hw_fpga.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common_lib/adt_sm.h"
#include "hal/framework/hw_common.h"
#include "hal/framework/hw_ctrl_context.h"

#define FPGA_LOG_PREFIX HW_RED_TAG("FPGA_HW")
#define FPGA_LOG(...) hw_tag_log(FPGA_LOG_PREFIX, __LINE__, __func__, __VA_ARGS__)

enum FPGA_STATE_TYPE : uint32_t {
  FPGA_STATE_IDLE = 0,
  FPGA_STATE_ACTIVATING_POWER_UP = 1,
  FPGA_STATE_ACTIVATING_INTERNAL_PHY = 2,
  FPGA_STATE_ACTIVATING_CONNECT = 3,
  FPGA_STATE_WAITING_INTERNAL_LINK_UP = 4,
  FPGA_STATE_ACTIVATING_FAST_BRIDGE = 5,
  FPGA_STATE_ACTIVE = 6,
  FPGA_STATE_TEST_MODE = 7,
  FPGA_STATE_DEACTIVATING_FAST_BRIDGE = 8,
  FPGA_STATE_DEACTIVATING_DISCONNECT = 9,
  FPGA_STATE_DEACTIVATING_INTERNAL_PHY = 10,
  FPGA_STATE_DEACTIVATING_POWER_DOWN = 11,
};
inline constexpr uint32_t FPGA_NOF_STATES = 12;

enum FPGA_CALLER_STATE_TYPE : uint32_t {
  FPGA_CALLER_IDLE = 0,
  FPGA_CALLER_HW_ACT_REQ = 1,      // a controller asked for activation (event 16), unanswered
  FPGA_CALLER_HW_ACTIVE = 2,       // answered with event 17
  FPGA_CALLER_TEST_ACT_REQ = 3,    // a test asked for the data path, unanswered
  FPGA_CALLER_TEST_ACTIVE = 4,     // answered
  FPGA_CALLER_TEST_DEACT_REQ = 5,  // a test asked to switch the data path off
  FPGA_CALLER_HW_DEACT_REQ = 6,    // a controller asked for deactivation (event 18)
  FPGA_CALLER_DEACT_PENDING = 7,   // released by a re-connection; its answer is still due
};

inline constexpr unsigned FPGA_NOF_CALLING_INSTANCES = 2;

// One calling slot: the first serves the lines xdsl, shdsl and eth0 (LX_PL_TYPE below 3), the
// second every other line.
struct FPGA_CALLING_INSTANCE_TYPE {
  uint32_t dwIndex;
  uint32_t eCallerState;
  LX_MSG_TYPE tHwReq;    // the slot's last controller request (event 16 or 18), whole
  LX_MSG_TYPE tTestReq;  // the slot's last test request, whole
};

// A VLAN tag: present flag (1), VLAN id high, low, a further byte; compared as one word.
inline constexpr unsigned FPGA_VLAN_TAG_SIZE = 4;

struct FPGA_HW_MEM_TYPE {
  ADT_SM_TYPE *ptSm;
  uint32_t eIpcId;
  FPGA_CALLING_INSTANCE_TYPE a1tCallingInstance[FPGA_NOF_CALLING_INSTANCES];
  uint32_t eTestPlType;                       // LX_PL_TYPE of the last test request
  uint8_t tVlanRequested[FPGA_VLAN_TAG_SIZE];  // the tag the next connect uses
  uint8_t tVlanCurrent[FPGA_VLAN_TAG_SIZE];    // the tag of the connection in place
  uint8_t bVlanExtra;                          // extra byte delivered with the tag
};
// hw_ctrl_start_machine finds the machine at the start of the record.
static_assert(offsetof(FPGA_HW_MEM_TYPE, ptSm) == 0);

// What fpga_msg_eval keeps for the state handlers while one message is handled: the controller's
// message context and the event the machine runs on (a test's request counts as 16 or 18).
struct FPGA_MODULE_CONTEXT_TYPE : HW_CTRL_CONTEXT_TYPE {
  uint32_t eEvent;
};
extern FPGA_MODULE_CONTEXT_TYPE tFpgaContext;

// The private record of the message being handled (NULL when the controller was not started).
FPGA_HW_MEM_TYPE *fpga_mem();
// The message being handled.
const uint8_t *fpga_msg();

// Requests to the FPGA program (0, 2: straight to its queue), the internal PHY (16, 18, 30) and the
// switch (8, 10, 26, 28), filled as each needs.
inline constexpr uint32_t FPGA_INTERNAL_PHY = IPC_ETH_INT_1;
void fpga_send_request(uint32_t eEvent, uint32_t eTarget);

// The answers: A (activations) and D (deactivations).
void fpga_answer_activations();
void fpga_answer_deactivations();

// Slot questions.
bool fpga_any_slot_in(uint32_t eCallerState);
bool fpga_path_free();
bool fpga_vlan_changed();

// The machine's handlers, one per state.
void fpga_state_idle(uint32_t);
void fpga_state_activating_power_up(uint32_t);
void fpga_state_activating_internal_phy(uint32_t);
void fpga_state_activating_connect(uint32_t);
void fpga_state_waiting_internal_link_up(uint32_t);
void fpga_state_activating_fast_bridge(uint32_t);
void fpga_state_active(uint32_t);
void fpga_state_test_mode(uint32_t);
void fpga_state_deactivating_fast_bridge(uint32_t);
void fpga_state_deactivating_disconnect(uint32_t);
void fpga_state_deactivating_internal_phy(uint32_t);
void fpga_state_deactivating_power_down(uint32_t);

// The Linux test bridge between the test's interface (first slot's test request) and the FPGA's
// VLAN interface of the current connection.
void fpga_bridge_create();
void fpga_bridge_remove();
// A test interface name as the message carries it (20 bytes): 1 to 15 characters of letters,
// digits, '_', '.', '-', not starting with '-', not "." or "..", ended by a zero byte inside the
// field. The name is copied to out (16 bytes) when it passes.
bool fpga_test_interface_name(const uint8_t *pbField20, char *pcOut16);
