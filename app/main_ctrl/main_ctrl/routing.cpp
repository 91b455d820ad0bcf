// Routing of the classes that main_ctrl only passes on: re-type the menu form into the internal
// form, copy the instance byte into the class's address byte, and hand the same buffer to the owner.
#include <cstddef>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/device_identity.h"
#include "common_lib/msg_builders.h"
#include "common_lib/virtual_lines.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "main_ctrl/main_ctrl/main_ctrl_log.h"

namespace {

constexpr uint8_t NO_ADDRESS_BYTE = 0;

struct MC_ROUTE_TYPE {
  uint8_t bClass;
  uint16_t wMenuType;
  uint16_t wInternalType;
  uint8_t bAddressByte;  // header byte that takes the instance; NO_ADDRESS_BYTE: none
  uint8_t eOwner;
};

const MC_ROUTE_TYPE a1tRoutes[] = {
    {PHYSIC_LINE_ID, MSG_MC_REQ, MSG_CC_COMMON, 11, IPC_PL_CTRL},
    {PHYSIC_LINE_ID, MSG_MC_CONF, MSG_CC_CONF, 11, IPC_PL_CTRL},
    {PHYSIC_LINE_ID, MSG_MC_CMD, MSG_CC_CMD, 11, IPC_PL_CTRL},
    {VIRTUAL_LINE_ID, MSG_MC_REQ, MSG_CC_COMMON, 9, IPC_PPP_CTRL},
    {VIRTUAL_LINE_ID, MSG_MC_CONF, MSG_CC_CONF, 9, IPC_PPP_CTRL},
    {SERVICE_ID, MSG_MC_REQ, MSG_CC_COMMON, 6, IPC_SV_CTRL},
    {SERVICE_ID, MSG_MC_CONF, MSG_CC_CONF, 6, IPC_SV_CTRL},
    {SERVICE_ID, MSG_MC_SERVICE_REQ, MSG_CE_SERVICE_REQ_COMMON, 6, IPC_SV_CTRL},
    {SERVICE_ID, MSG_MC_MAINTENANCE_REQ, MSG_CE_MAINTENANCE_REQ, 6, IPC_SV_CTRL},
    {TEST_ID, MSG_MC_TEST, MSG_CE_TEST_COMMON, 7, IPC_TEST_CTRL},
    {TEST_ID, MSG_MC_TEST_REQ, MSG_CE_TEST_REQ_COMMON, 7, IPC_TEST_CTRL},
    {TEST_ID, MSG_MC_REQ, MSG_CC_COMMON, 7, IPC_TEST_CTRL},
    {TRACE_CTRL_ID, MSG_MC_REQ, MSG_CC_COMMON, NO_ADDRESS_BYTE, IPC_TRACE_CTRL},
    {TRACE_CTRL_ID, MSG_MC_LONGTERM_TRACE_REQ, MSG_MC_LONGTERM_TRACE_REQ, NO_ADDRESS_BYTE, IPC_TRACE_CTRL},
    {MP_CTRL_ID, MSG_MC_MP_REQ, MSG_CC_MP_REQ, NO_ADDRESS_BYTE, IPC_MP_CTRL},
    {MP_CTRL_ID, MSG_MC_MP_IND, MSG_CC_MP_IND, NO_ADDRESS_BYTE, IPC_MP_CTRL},
};

// What is logged for a message that has no route in its class.
struct MC_UNROUTED_TYPE {
  uint8_t bClass;
  unsigned uLine;        // 0: a plain line
  const char *pcFunction;
  const char *pcText;
  bool boWithType;       // the text takes the message type
};

const MC_UNROUTED_TYPE a1tUnrouted[] = {
    {PHYSIC_LINE_ID, 0, "", "default -> unknown PHYSIC_LINE_ID msg -> ignore: %d", true},
    {VIRTUAL_LINE_ID, 0, "", "default -> unknown VL_ID msg -> ignore: %d", true},
    {SERVICE_ID, 0, "", "default -> unknown SERVICE_ID msg -> ignore: %d", true},
    {TEST_ID, 0, "", "default -> unknown TEST_ID msg -> ignore: %d", true},
    {STATISTIC_CTRL_ID, 0, "", "unexpected message with this MSG_TYPE_ID", false},
    {TRACE_CTRL_ID, 0, "", "unexpected message with this MSG_TYPE_ID", false},
    {BRIDGE_CTRL_ID, 0, "", "unexpected message with this MSG_TYPE_ID", false},
    {MP_CTRL_ID, 1365, "handle_msg_type_id_mp", "unexpected message with this MSG_TYPE_ID", false},
    {TR069_CTRL_ID, 1382, "handle_msg_type_id_tr069", "unexpected message with this MSG_TYPE_ID", false},
    {HAL_STARTUP_ID, 1394, "handle_msg_type_id_hal_startup", "unexpected message with this MSG_TYPE_ID", false},
};

void log_unrouted(uint8_t cls, uint16_t type) {
  for (const auto &u : a1tUnrouted) {
    if (u.bClass != cls) continue;
    if (u.uLine == 0) {
      if (u.boWithType) {
        MC_PLAIN(u.pcText, type);
      } else {
        MC_PLAIN("%s", u.pcText);
      }
    } else {
      MC_LOG(u.uLine, u.pcFunction, "%s", u.pcText);
    }
    return;
  }
}

// The event rules of MSG_MC_CMD on its way to pl_ctrl. Returns false when the message is too short
// to carry what its event needs (it is then dropped).
bool mc_cmd_event_rules(LX_MSG_TYPE *msg) {
  if (!main_ctrl_body_has(msg, 1)) {
    MC_PLAIN("MSG_MC_CMD without its event byte dropped");
    return false;
  }
  const uint8_t event = msg->abBody[0];
  if (event == 6) {
    if (!main_ctrl_body_has(msg, 3)) {
      MC_PLAIN("MSG_MC_CMD event 6 without its 16-bit value dropped");
      return false;
    }
    // The menu's little-endian value into the internal (big-endian) order.
    const uint8_t low = msg->abBody[1];
    msg->abBody[1] = msg->abBody[2];
    msg->abBody[2] = low;
  } else if (event == 20 || event == 21 || event >= 24) {
    MC_PLAIN("default -> unknown MSG_MC_CMD event %d", event);
  }
  return true;
}

// The menu's answer to a PPP account question goes to the process that asked: pptp_ctrl asks for
// the PPTP lines (connection type 2), ppp_ctrl for every other line.
uint8_t account_answer_owner(const LX_MSG_TYPE *msg, uint8_t owner) {
  const VIRTUAL_PROFILE_TYPE *rec = conf_vl_record(main_ctrl_configuration(), msg->tCtrl.bInstId);
  return rec != nullptr && rec->bConnectionType == VL_CONNECTION_PPTP ? uint8_t{IPC_PPTP_CTRL} : owner;
}

void route(MC_CTX_TYPE &ctx, uint8_t cls) {
  LX_MSG_TYPE *msg = ctx.ptRecMsg;
  const uint16_t type = msg_type(msg);
  for (const auto &r : a1tRoutes) {
    if (r.bClass != cls || r.wMenuType != type) continue;
    if (type == MSG_MC_CMD && !mc_cmd_event_rules(msg)) return;
    uint8_t owner = r.eOwner;
    if (cls == VIRTUAL_LINE_ID && type == MSG_MC_CONF) owner = account_answer_owner(msg, owner);
    msg->wMsgTyp = r.wInternalType;
    if (r.bAddressByte != NO_ADDRESS_BYTE) msg_bytes(msg)[r.bAddressByte] = msg->tCtrl.bInstId;
    main_ctrl_forward(ctx, owner);
    return;
  }
  log_unrouted(cls, type);
}

// Instances of the system class.
constexpr uint8_t SYS_INST_TEMPERATURE = 3;
constexpr uint8_t SYS_INST_USB = 8;
constexpr uint16_t MSG_MC_SYS_TEMPERATURE = 125;
constexpr uint8_t USB_REQ_EVENT_REGISTER = 1;
constexpr uint8_t USB_REGISTRATION_PORT = 2;

void sys_usb(MC_CTX_TYPE &ctx) {
  LX_MSG_TYPE *msg = ctx.ptRecMsg;
  const bool is_usb_req = msg_type(msg) == MSG_MC_USB_REQ;
  if (is_usb_req && !main_ctrl_body_has(msg, 1)) {
    MC_PLAIN("MSG_MC_USB_REQ without its event byte dropped");
    return;
  }
  if (is_zelvo_880_cpu() || is_zelvo_r8()) {
    if (is_usb_req && msg->abBody[0] == 0) {
      msg->tCtrl.bInstId = 1;
      main_ctrl_forward(ctx, IPC_HAL_CTRL);
      return;
    }
  } else if (is_usb_req && msg->abBody[0] == USB_REQ_EVENT_REGISTER) {
    if (!main_ctrl_body_has(msg, 3)) {
      MC_PLAIN("MSG_MC_USB_REQ registration without flag and kind dropped");
      return;
    }
    // trace_ctrl is told about USB storage for the trace export; the request itself stays here.
    send_msg_cc_reg_for_usb_dev_events(msg->abBody[1], msg->abBody[2], USB_REGISTRATION_PORT, SYS_CTRL_ID,
                                       SYS_INST_USB, IPC_TRACE_CTRL);
    return;
  }
  main_ctrl_forward(ctx, IPC_EVENT);
}

}  // namespace

void handle_msg_type_id_physic_line(MC_CTX_TYPE &ctx) { route(ctx, PHYSIC_LINE_ID); }
void handle_msg_type_id_vl(MC_CTX_TYPE &ctx) { route(ctx, VIRTUAL_LINE_ID); }
void handle_msg_type_id_service(MC_CTX_TYPE &ctx) { route(ctx, SERVICE_ID); }
void handle_msg_type_id_test(MC_CTX_TYPE &ctx) { route(ctx, TEST_ID); }
void handle_msg_type_id_statistic_ctrl(MC_CTX_TYPE &ctx) { log_unrouted(STATISTIC_CTRL_ID, msg_type(ctx.ptRecMsg)); }
void handle_msg_type_id_trace(MC_CTX_TYPE &ctx) { route(ctx, TRACE_CTRL_ID); }
void handle_msg_type_id_bridge_ctrl(MC_CTX_TYPE &ctx) { log_unrouted(BRIDGE_CTRL_ID, msg_type(ctx.ptRecMsg)); }
void handle_msg_type_id_mp(MC_CTX_TYPE &ctx) { route(ctx, MP_CTRL_ID); }
void handle_msg_type_id_tr069(MC_CTX_TYPE &ctx) { log_unrouted(TR069_CTRL_ID, msg_type(ctx.ptRecMsg)); }
void handle_msg_type_id_hal_startup(MC_CTX_TYPE &ctx) { log_unrouted(HAL_STARTUP_ID, msg_type(ctx.ptRecMsg)); }

void handle_msg_type_id_sys(MC_CTX_TYPE &ctx) {
  LX_MSG_TYPE *msg = ctx.ptRecMsg;
  if (msg_type(msg) == MSG_MC_AUDIO) msg->wMsgTyp = MSG_CC_AUDIO;
  const uint8_t inst = msg->tCtrl.bInstId;
  if (inst <= 2) {
    main_ctrl_forward(ctx, IPC_HAL_CTRL);
  } else if (inst == SYS_INST_TEMPERATURE) {
    if (msg_type(msg) == MSG_MC_SYS_TEMPERATURE) {
      main_ctrl_forward(ctx, IPC_HAL_CTRL);
    } else {
      MC_LOG(1448, "handle_msg_type_id_sys", "default -> unknown SYS_TEMPERATURE message -> ignore: %d", msg_type(msg));
    }
  } else if (inst == SYS_INST_USB) {
    sys_usb(ctx);
  } else {
    MC_LOG(1526, "handle_msg_type_id_sys", "default -> unknown SYS_CTRL_ID instance -> ignore: %d", inst);
  }
}
