// The control class: commands main_ctrl carries out itself, by message type.
#include <cstring>

#include "common_lib/file_func.h"
#include "common_lib/msg_builders.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "main_ctrl/main_ctrl/main_ctrl_log.h"
#include "main_ctrl/main_ctrl/requesters.h"

namespace {

constexpr uint16_t LINUX_OK_BODY = 4;
constexpr uint16_t SHUTDOWN_CONF_BODY = 4;
constexpr uint8_t SHUTDOWN_CONF_INSTANCE = 3;
// Body byte 2 names the process the menu's answer goes back to.
constexpr unsigned XMD_POWER_REQUESTER_BYTE = 2;
constexpr uint32_t USB_POWER_DEVICE_KIND = 1;
// USB_POWER_DEVICE_KIND and USB_POWER_PORT are passed to the USB event registration in
// usb_power_rcvd.
constexpr uint8_t USB_POWER_PORT = 2;

// Copies header bytes 4 to 14 of the request into the answer.
void copy_control_block(LX_MSG_TYPE *answer, const LX_MSG_TYPE *request) { answer->tCtrl = request->tCtrl; }

// The menu's liveness check, answered straight to drv_comm.
void linux_ok_rcvd(MC_CTX_TYPE &ctx) {
  LX_MSG_TYPE *answer = create_msg(MSG_MC_LINUX_OK_CONF, LINUX_OK_BODY);
  if (answer == nullptr) return;
  copy_control_block(answer, ctx.ptRecMsg);
  // At most four body bytes are echoed; a request with two body bytes echoes just those two.
  const unsigned n = msg_body_length(ctx.ptRecMsg) < LINUX_OK_BODY ? msg_body_length(ctx.ptRecMsg) : LINUX_OK_BODY;
  memcpy(answer->abBody, ctx.ptRecMsg->abBody, n);
  main_ctrl_send_new(IPC_DRV_COMM, answer);
}

void shutdown_rcvd(MC_CTX_TYPE &ctx) {
  // The NAND filesystem is unmounted before the answer is built, so it happens even when
  // create_msg fails.
  unmount_nand_filesystem();
  LX_MSG_TYPE *answer = create_msg(MSG_MC_SHUTDOWN_CONF, SHUTDOWN_CONF_BODY);
  if (answer == nullptr) return;
  copy_control_block(answer, ctx.ptRecMsg);
  // The answer goes to trace_ctrl, not drv_comm, re-marked as control class instance 3 whatever
  // the request carried.
  answer->tCtrl.bMsgTypeId = CONTROL_ID;
  answer->tCtrl.bInstId = SHUTDOWN_CONF_INSTANCE;
  main_ctrl_send_new(IPC_TRACE_CTRL, answer);
}

void qr_code_rcvd(MC_CTX_TYPE &ctx) { main_ctrl_forward(ctx, IPC_QRCODE_CTRL); }

void xmd_power_conf_rcvd(MC_CTX_TYPE &ctx) {
  if (!main_ctrl_body_has(ctx.ptRecMsg, XMD_POWER_REQUESTER_BYTE + 1)) {
    MC_PLAIN("MSG_MC_XMD_POWER_CONF of %u body bytes dropped: no requester byte", msg_body_length(ctx.ptRecMsg));
    return;
  }
  const uint8_t requester = ctx.ptRecMsg->abBody[XMD_POWER_REQUESTER_BYTE];
  // A requester byte refused by main_ctrl_answer_receiver_ok drops the message without any answer.
  if (main_ctrl_answer_receiver_ok(MENU_ANSWER_XMD_POWER_CONF, requester)) main_ctrl_forward(ctx, requester);
}

void usb_power_rcvd(MC_CTX_TYPE &ctx) {
  if (!main_ctrl_body_has(ctx.ptRecMsg, 1)) {
    MC_PLAIN("MSG_MC_USB_POWER_REQ without its register flag dropped");
    return;
  }
  // Body byte 0 is the register flag; the events are asked for under the control class and
  // addressed back to main_ctrl.
  send_msg_cc_reg_for_usb_dev_events(ctx.ptRecMsg->abBody[0], USB_POWER_DEVICE_KIND, USB_POWER_PORT, CONTROL_ID, 0,
                                     IPC_MAIN_CTRL);
}

struct CTRL_COMMAND_TYPE {
  uint16_t wMsgTyp;
  void (*pfHandler)(MC_CTX_TYPE &ctx);
};

// Searched front to back by message type, so a type listed twice reaches only its first handler.
const CTRL_COMMAND_TYPE a1tCtrlCommands[] = {
    {MSG_MC_LINUX_OK_REQ, linux_ok_rcvd},
    {MSG_MC_TEXTFILE_REQ, main_ctrl_text_file_request},
    {MSG_MC_BINFILE_REQ, main_ctrl_bin_file_request},
    {MSG_MC_SHUTDOWN_REQ, shutdown_rcvd},
    {MSG_MC_QR_CODE, qr_code_rcvd},
    {MSG_MC_XMD_POWER_CONF, xmd_power_conf_rcvd},
    {MSG_MC_START_FIRMWARE_UPDATE, main_ctrl_firmware_update},
    {MSG_MC_USB_POWER_REQ, usb_power_rcvd},
    {MSG_2_APPL, msg_2_appl_rcvd},
};

}  // namespace

void handle_msg_type_id_ctrl(MC_CTX_TYPE &ctx) {
  const uint16_t type = msg_type(ctx.ptRecMsg);
  for (const auto &c : a1tCtrlCommands) {
    if (c.wMsgTyp == type) {
      c.pfHandler(ctx);
      return;
    }
  }
  // An unknown type is only logged; the message stays in ctx for the caller to release.
  MC_LOG(852, "handle_msg_type_id_ctrl", "default -> unknown -> ignore: %d", type);
}

