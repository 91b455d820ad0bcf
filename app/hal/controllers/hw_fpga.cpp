// The FPGA hardware controller: operation table, message evaluation, the calling slots, the
// requests it sends and the answers to its callers, and the relay of the other controllers'
// requests for the FPGA program.
#include "hal/controllers/hw_fpga.h"

#include <cstdio>
#include <cstring>

#include "hal/framework/hw_simple.h"
#include "hal/process/hal_parts.h"

FPGA_MODULE_CONTEXT_TYPE tFpgaContext = {};

namespace {

// Message offsets of the test's data-path request (MSG_CC_TEST_COMMON).
constexpr uint16_t TEST_ON_OFF = 16;
constexpr uint16_t TEST_IF_NAME = 20;
constexpr uint16_t TEST_PL_TYPE = 40;
constexpr uint16_t TEST_SLOT = 44;
constexpr uint16_t TEST_IPC_ID = 48;
constexpr uint16_t TEST_VLAN = 52;
constexpr uint8_t EVENT_TEST_DATA_PATH = 1;
constexpr uint8_t EVENT_TEST_DATA_PATH_DONE = 2;

constexpr uint8_t EVENT_ACTIVATE = 16, EVENT_ACTIVATED = 17, EVENT_DEACTIVATE = 18, EVENT_DEACTIVATED = 19;

// Offsets of the data the controller fills into its switch requests.
constexpr uint16_t SW_PORT = 27;
constexpr uint16_t SW_PORT_TEXT = 28;
constexpr unsigned SW_PORT_TEXT_SIZE = 20;
constexpr uint16_t SW_VLAN_EXTRA = 48;
constexpr uint16_t SW_BRIDGE_TAG = 53;
constexpr uint16_t SW_CPU_WORD = 54;
constexpr uint16_t SW_BRIDGE_ON = 57;
constexpr uint16_t SW_CPU_FLAG = 74;
constexpr uint16_t SW_VLAN_TAG = 79;
constexpr uint8_t SW_BRIDGE_PORT = 11;
constexpr uint16_t FPGA_PORT_MODE = 27;  // u32 of the power and port requests
constexpr uint8_t REQUEST_LINE = 4;      // header byte 11 of every request the controller builds

constexpr uint32_t FIRST_SLOT_LINES = 3;  // lines below this use the first slot
constexpr uint32_t DEFAULT_HW_SENDER = IPC_ETH_EXT_2;

// The IpcId of the last controller whose request was saved; its VLAN is the one connected.
uint32_t g_last_hw_sender = DEFAULT_HW_SENDER;

// FPGA port mode of a line for the power requests 0 and 2.
uint32_t power_port_mode(uint8_t line) {
  struct Mode {
    uint8_t line;
    uint32_t mode;
  };
  constexpr Mode MODES[] = {{0, 3}, {1, 2}, {11, 4}, {12, 4}};  // xdsl, shdsl, opm_sfp1, opm_sfp2
  for (const Mode &m : MODES) {
    if (m.line == line) return m.mode;
  }
  return 0;
}

uint8_t *handled_msg() { return tFpgaContext.bytes(); }

uint32_t own_ipc() { return tFpgaContext.ptHwCtrl->eIpcId; }

// Sends the handled message on to a queue named by one of its words.
void pass_on(uint32_t dest) { tFpgaContext.pass_on(dest); }

void run_current_state() {
  FPGA_HW_MEM_TYPE *mem = fpga_mem();
  if (mem == nullptr || mem->ptSm == nullptr) {
    FPGA_LOG("controller not started: event <%d> dropped", static_cast<int>(tFpgaContext.eEvent));
    return;
  }
  adt_sm_exec_state(&mem->ptSm);
}

// The other controllers' requests for the FPGA program, and its answers to them.
void fpga_msg_bypass() {
  uint8_t *b = handled_msg();
  const uint8_t event = b[HW_MSG_EVENT];
  const uint8_t line = (*tFpgaContext.pptMsg)->tCtrl.ePhysicLineId;
  constexpr uint8_t LINE_SHDSL = 1;
  switch (event) {
    case 0:
    case 2:
      put_be32(&b[FPGA_PORT_MODE], power_port_mode(line));
      pass_on(get_be32(&b[HW_MSG_RECEIVER]));
      return;
    case 4:
    case 6:
      put_be32(&b[FPGA_PORT_MODE], line == LINE_SHDSL ? 2 : 1);
      pass_on(get_be32(&b[HW_MSG_RECEIVER]));
      return;
    case 15: case 35: case 37:
      pass_on(get_be32(&b[HW_MSG_RECEIVER]));
      return;
    case 1: case 3: case 5: case 7: case 36: case 38:
      hw_common_forward_indication_to_action_required_process(tFpgaContext.pptMsg);
      return;
    default: FPGA_LOG("unknown event <%d> recieved", event); return;
  }
}

// A controller caller gets its own request back with the answer event.
void answer_hw(FPGA_CALLING_INSTANCE_TYPE *c, uint8_t event) {
  if (!hw_ctrl_kept(c->tHwReq)) {
    FPGA_LOG("slot <%u> keeps no controller request to answer with event <%d>", c->dwIndex, event);
    return;
  }
  LX_MSG_TYPE *m = hw_ctrl_copy_kept(c->tHwReq);
  if (m == nullptr) return;
  msg_bytes(m)[HW_MSG_EVENT] = event;
  hw_common_forward_indication_to_action_required_process(&m);
}

// A test caller gets its own request back (event 2 was set when it was kept).
void answer_test(FPGA_CALLING_INSTANCE_TYPE *c) {
  if (!hw_ctrl_kept(c->tTestReq)) {
    FPGA_LOG("slot <%u> keeps no test request to answer", c->dwIndex);
    return;
  }
  LX_MSG_TYPE *m = hw_ctrl_copy_kept(c->tTestReq);
  if (m == nullptr) return;
  msg_bytes(m)[HW_MSG_EVENT] = EVENT_TEST_DATA_PATH_DONE;
  if (__snd_msg(IPC_TEST_CTRL, &m, 1) < 0) release_msg(&m);
}

void fetch_sender_vlan(FPGA_HW_MEM_TYPE *mem) {
  hw_common_hwctrl_get_vlan(g_last_hw_sender, mem->tVlanRequested, &mem->bVlanExtra);
}

// Keeps the handled request in its slot with the caller state kind, and takes the VLAN the
// connection is to use.
bool fpga_save_information_about_calling_instance(uint32_t kind) {
  FPGA_HW_MEM_TYPE *mem = fpga_mem();
  if (mem == nullptr) return false;
  const LX_MSG_TYPE *msg = *tFpgaContext.pptMsg;
  const uint8_t *b = msg_bytes(msg);
  FPGA_CALLING_INSTANCE_TYPE *slot = nullptr;
  switch (tFpgaContext.wMsgType) {
    case MSG_CE_HW_COMMON:
      g_last_hw_sender = get_be32(&b[HW_MSG_SENDER]);
      slot = &mem->a1tCallingInstance[msg->tCtrl.ePhysicLineId < FIRST_SLOT_LINES ? 0 : 1];
      memcpy(&slot->tHwReq, msg, sizeof slot->tHwReq);
      break;
    case MSG_CC_TEST_COMMON:
      slot = &mem->a1tCallingInstance[mem->eTestPlType < FIRST_SLOT_LINES ? 0 : 1];
      memcpy(&slot->tTestReq, msg, sizeof slot->tTestReq);
      break;
    default: FPGA_LOG("unknown msg type <%d>", tFpgaContext.wMsgType); return false;
  }
  slot->eCallerState = kind;
  switch (kind) {
    case FPGA_CALLER_HW_ACT_REQ:
    case FPGA_CALLER_TEST_ACT_REQ:
      // A test held in the first slot brings its own VLAN.
      if (msg_bytes(&mem->a1tCallingInstance[0].tTestReq)[4] != 0) {
        const uint8_t tag[FPGA_VLAN_TAG_SIZE] = {1, b[TEST_VLAN], b[TEST_VLAN + 1], 0};
        memcpy(mem->tVlanRequested, tag, sizeof tag);
        mem->bVlanExtra = 0;
      } else {
        fetch_sender_vlan(mem);
      }
      return true;
    case FPGA_CALLER_TEST_DEACT_REQ:
    case FPGA_CALLER_HW_DEACT_REQ:
      if (slot->dwIndex == 0) fetch_sender_vlan(mem);
      return true;
    default: return false;
  }
}

void fpga_msg_cc_test_common_eval() {
  uint8_t *b = handled_msg();
  if (b[HW_MSG_EVENT] != EVENT_TEST_DATA_PATH) {
    FPGA_LOG("unknown MSG_CC_TEST_COMMON event <%d>", b[HW_MSG_EVENT]);
    return;
  }
  const uint32_t on = get_be32(&b[TEST_ON_OFF]);
  if (on > 1) {
    FPGA_LOG("unknown event <%d>", static_cast<int>(on));
    return;
  }
  // The name may end up on a command line of the test bridge.
  char name[16];
  if (!fpga_test_interface_name(&b[TEST_IF_NAME], name)) {
    FPGA_LOG("test interface name refused: 1 to 15 characters of A-Z a-z 0-9 _ . - expected");
    return;
  }
  FPGA_HW_MEM_TYPE *mem = fpga_mem();
  if (mem == nullptr) {
    FPGA_LOG("controller not started: data-path request dropped");
    return;
  }
  const uint32_t line = get_be32(&b[TEST_PL_TYPE]);
  b[HW_MSG_EVENT] = EVENT_TEST_DATA_PATH_DONE;
  put_be32(&b[TEST_SLOT], line < FIRST_SLOT_LINES ? 0 : 1);
  put_be32(&b[TEST_IPC_ID], mem->eIpcId);
  mem->eTestPlType = line;
  tFpgaContext.eEvent = on == 1 ? EVENT_ACTIVATE : EVENT_DEACTIVATE;
  if (!fpga_save_information_about_calling_instance(on == 1 ? FPGA_CALLER_TEST_ACT_REQ : FPGA_CALLER_TEST_DEACT_REQ)) {
    FPGA_LOG("failed");
    return;
  }
  run_current_state();
}

void fpga_msg_ce_hw_common_eval() {
  const uint8_t *b = handled_msg();
  const uint8_t event = b[HW_MSG_EVENT];
  tFpgaContext.eEvent = event;
  switch (event) {
    case EVENT_ACTIVATE:
    case EVENT_DEACTIVATE:
      if (!fpga_save_information_about_calling_instance(event == EVENT_ACTIVATE ? FPGA_CALLER_HW_ACT_REQ
                                                                                 : FPGA_CALLER_HW_DEACT_REQ)) {
        FPGA_LOG("failed");
        return;
      }
      run_current_state();
      return;
    // The FPGA program's answers: its own to the controller, the others' to them.
    case 1: case 3: case 15:
      if (get_be32(&b[HW_MSG_SENDER]) == own_ipc()) return run_current_state();
      return fpga_msg_bypass();
    case 0: case 2: case 4: case 5: case 6: case 7: case 35: case 36: case 37: case 38:
      return fpga_msg_bypass();
    default:
      if (get_be32(&b[HW_MSG_RECEIVER]) == own_ipc()) return run_current_state();
      return fpga_msg_bypass();
  }
}

void fpga_msg_eval(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **mem, LX_MSG_TYPE **msg) {
  if (msg == nullptr || *msg == nullptr) return;
  tFpgaContext = {{r, a, mem, msg_type(*msg), msg}, 0};
  switch (tFpgaContext.wMsgType) {
    case MSG_CC_TEST_COMMON: fpga_msg_cc_test_common_eval(); break;
    case MSG_CE_HW_COMMON: fpga_msg_ce_hw_common_eval(); break;
    default: FPGA_LOG("unknown msg type <%d>", tFpgaContext.wMsgType); break;
  }
  tFpgaContext = {};
}

void fpga_start(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *a, void **pp) {
  static const ADT_SM_STATE_DEF_TYPE STATES[FPGA_NOF_STATES] = {
      ADT_SM_STATE_DEF(FPGA_STATE_IDLE, fpga_state_idle),
      ADT_SM_STATE_DEF(FPGA_STATE_ACTIVATING_POWER_UP, fpga_state_activating_power_up),
      ADT_SM_STATE_DEF(FPGA_STATE_ACTIVATING_INTERNAL_PHY, fpga_state_activating_internal_phy),
      ADT_SM_STATE_DEF(FPGA_STATE_ACTIVATING_CONNECT, fpga_state_activating_connect),
      ADT_SM_STATE_DEF(FPGA_STATE_WAITING_INTERNAL_LINK_UP, fpga_state_waiting_internal_link_up),
      ADT_SM_STATE_DEF(FPGA_STATE_ACTIVATING_FAST_BRIDGE, fpga_state_activating_fast_bridge),
      ADT_SM_STATE_DEF(FPGA_STATE_ACTIVE, fpga_state_active),
      ADT_SM_STATE_DEF(FPGA_STATE_TEST_MODE, fpga_state_test_mode),
      ADT_SM_STATE_DEF(FPGA_STATE_DEACTIVATING_FAST_BRIDGE, fpga_state_deactivating_fast_bridge),
      ADT_SM_STATE_DEF(FPGA_STATE_DEACTIVATING_DISCONNECT, fpga_state_deactivating_disconnect),
      ADT_SM_STATE_DEF(FPGA_STATE_DEACTIVATING_INTERNAL_PHY, fpga_state_deactivating_internal_phy),
      ADT_SM_STATE_DEF(FPGA_STATE_DEACTIVATING_POWER_DOWN, fpga_state_deactivating_power_down),
  };
  auto *mem = static_cast<FPGA_HW_MEM_TYPE *>(
      hw_ctrl_start_machine(FPGA_LOG_PREFIX, __func__, r, a, pp, sizeof(FPGA_HW_MEM_TYPE), STATES, FPGA_NOF_STATES));
  if (mem == nullptr) return;
  mem->eIpcId = r->eIpcId;
  mem->eTestPlType = 4;
  mem->a1tCallingInstance[1].dwIndex = 1;
}

void fill_switch_port(uint8_t *b) {
  const HW_CTRL_HW_ATTR_TYPE *eth2 = hw_get_hw_ctrl_hw_attr(IPC_ETH_EXT_2);
  const uint8_t port = eth2 != nullptr ? eth2->bSwitchPort : HW_CTRL_NO_SWITCH_PORT;
  b[SW_PORT] = port;
  snprintf(reinterpret_cast<char *>(&b[SW_PORT_TEXT]), SW_PORT_TEXT_SIZE, "%d", port);
  memcpy(&b[SW_CPU_WORD], "cpu", 4);
  b[SW_CPU_FLAG] = 1;
}

}  // namespace

FPGA_HW_MEM_TYPE *fpga_mem() {
  return tFpgaContext.ppvHwSpecificMem != nullptr ? static_cast<FPGA_HW_MEM_TYPE *>(*tFpgaContext.ppvHwSpecificMem)
                                                  : nullptr;
}

const uint8_t *fpga_msg() { return handled_msg(); }

void fpga_send_request(uint32_t event, uint32_t target) {
  FPGA_HW_MEM_TYPE *mem = fpga_mem();
  LX_MSG_TYPE *m = create_msg(MSG_CE_HW_COMMON, CE_HW_COMMON_BODY);
  if (m == nullptr) return;
  uint8_t *b = msg_bytes(m);
  m->tCtrl.bMsgTypeId = (*tFpgaContext.pptMsg)->tCtrl.bMsgTypeId;
  m->tCtrl.ePhysicLineId = REQUEST_LINE;
  b[HW_MSG_EVENT] = static_cast<uint8_t>(event);
  put_be32(&b[HW_MSG_SENDER], mem->eIpcId);
  put_be32(&b[HW_MSG_RECEIVER], target);
  switch (event) {
    case 8:
      fill_switch_port(b);
      b[SW_VLAN_EXTRA] = mem->bVlanExtra;
      memcpy(&b[SW_VLAN_TAG], mem->tVlanRequested, FPGA_VLAN_TAG_SIZE);
      memcpy(mem->tVlanCurrent, mem->tVlanRequested, FPGA_VLAN_TAG_SIZE);
      break;
    case 10:
      fill_switch_port(b);
      b[SW_VLAN_EXTRA] = 0;
      break;
    case 26:
    case 28:
      b[SW_PORT] = SW_BRIDGE_PORT;
      if (event == 26) b[SW_VLAN_EXTRA] = mem->bVlanExtra;
      memcpy(&b[SW_BRIDGE_TAG], mem->tVlanCurrent, FPGA_VLAN_TAG_SIZE);
      b[SW_BRIDGE_ON] = event == 26 ? 1 : 0;
      break;
    default: break;  // the power and PHY requests carry no data
  }
  // The power requests go straight to the FPGA program; the others through hal_ctrl to their target.
  const uint8_t dest = event == 0 || event == 2 ? static_cast<uint8_t>(mem->eIpcId) : static_cast<uint8_t>(IPC_HAL_CTRL);
  if (__snd_msg(dest, &m, 1) < 0) release_msg(&m);
}

void fpga_answer_activations() {
  FPGA_HW_MEM_TYPE *mem = fpga_mem();
  for (FPGA_CALLING_INSTANCE_TYPE &c : mem->a1tCallingInstance) {
    if (c.eCallerState == FPGA_CALLER_HW_ACT_REQ) {
      c.eCallerState = FPGA_CALLER_HW_ACTIVE;
      answer_hw(&c, EVENT_ACTIVATED);
    } else if (c.eCallerState == FPGA_CALLER_TEST_ACT_REQ) {
      c.eCallerState = FPGA_CALLER_TEST_ACTIVE;
      answer_test(&c);
    }
  }
}

void fpga_answer_deactivations() {
  FPGA_HW_MEM_TYPE *mem = fpga_mem();
  for (FPGA_CALLING_INSTANCE_TYPE &c : mem->a1tCallingInstance) {
    const bool first = c.dwIndex == 0;
    const bool hw_leaving = c.eCallerState == FPGA_CALLER_HW_DEACT_REQ || c.eCallerState == FPGA_CALLER_DEACT_PENDING;
    if (c.eCallerState == FPGA_CALLER_TEST_DEACT_REQ || (first && hw_leaving && hw_ctrl_kept(c.tTestReq))) {
      // In the first slot a leaving test may have been turned into a controller deactivation.
      c.eCallerState = first ? FPGA_CALLER_IDLE : FPGA_CALLER_HW_ACTIVE;
      answer_test(&c);
      memset(&c.tTestReq, 0, sizeof c.tTestReq);
    } else if (hw_leaving) {
      c.eCallerState = FPGA_CALLER_IDLE;
      answer_hw(&c, EVENT_DEACTIVATED);
      memset(&c.tHwReq, 0, sizeof c.tHwReq);
    }
  }
}

bool fpga_any_slot_in(uint32_t state) {
  for (const FPGA_CALLING_INSTANCE_TYPE &c : fpga_mem()->a1tCallingInstance) {
    if (c.eCallerState == state) return true;
  }
  return false;
}

bool fpga_path_free() {
  for (const FPGA_CALLING_INSTANCE_TYPE &c : fpga_mem()->a1tCallingInstance) {
    if (c.eCallerState != FPGA_CALLER_IDLE && c.eCallerState != FPGA_CALLER_HW_DEACT_REQ) return false;
  }
  return true;
}

bool fpga_vlan_changed() {
  const FPGA_HW_MEM_TYPE *mem = fpga_mem();
  return memcmp(mem->tVlanRequested, mem->tVlanCurrent, FPGA_VLAN_TAG_SIZE) != 0;
}

void fpga_hw_func_init(HW_CTRL_FUNCS_TYPE *f) {
  f->fpMsgEval = fpga_msg_eval;
  f->fpIfStat = hw_simple_if_stat;  // the FPGA program answers by message, later
  f->fpStart = fpga_start;
  f->fpTerm = hw_simple_term;
  f->fpStop = hw_ctrl_stop_machine;
}
