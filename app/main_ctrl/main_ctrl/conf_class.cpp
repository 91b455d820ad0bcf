// The configuration class: configuration for every holder, the menu's acknowledgements of
// configuration the system sent, the date and time, and remote configuration files.
#include "common_lib/configuration/source/conf_chain.h"
#include "main_ctrl/main_ctrl/main_ctrl.h"
#include "main_ctrl/main_ctrl/main_ctrl_log.h"
#include "main_ctrl/main_ctrl/requesters.h"

namespace {

ALL_CONF_TYPE tConfiguration;

constexpr unsigned CONF_SET_RECEIVER_BYTE = 5;  // body byte naming the process that sent the item

// The chain starts here: the menu's form is applied and goes on as the internal one.
void configuration_rcvd(MC_CTX_TYPE &ctx) { conf_chain_take(IPC_MAIN_CTRL, &ctx.ptRecMsg, &tConfiguration); }

void configuration_set_rcvd(MC_CTX_TYPE &ctx) {
  if (!main_ctrl_body_has(ctx.ptRecMsg, CONF_SET_RECEIVER_BYTE + 1)) {
    MC_PLAIN("MSG_MC_CONFIGURATION_SET of %u body bytes dropped: no receiver byte", msg_body_length(ctx.ptRecMsg));
    return;
  }
  const uint8_t receiver = ctx.ptRecMsg->abBody[CONF_SET_RECEIVER_BYTE];
  if (receiver == IPC_MAIN_CTRL) {
    device_test_configuration_set(ctx);
    return;
  }
  if (!main_ctrl_answer_receiver_ok(MENU_ANSWER_CONFIGURATION_SET, receiver)) return;
  ctx.ptRecMsg->wMsgTyp = MSG_CC_CONFIGURATION_SET;
  main_ctrl_forward(ctx, receiver);
}

}  // namespace

const DEVICE_CONFIG_TYPE &main_ctrl_device_record() { return tConfiguration.tDeviceConfig; }

ALL_CONF_TYPE *main_ctrl_configuration() { return &tConfiguration; }

void handle_msg_type_id_conf(MC_CTX_TYPE &ctx) {
  switch (msg_type(ctx.ptRecMsg)) {
    case MSG_MC_DEVICE_CONFIG:
    case MSG_MC_STORAGE_PATH:
    case MSG_MC_CONFIGURATION:
    case MSG_MC_FULL_CONFIGURATION_SENT:
      configuration_rcvd(ctx);
      break;
    case MSG_MC_CONFIGURATION_SET:
      configuration_set_rcvd(ctx);
      break;
    case MSG_MC_DATE_TIME:
      main_ctrl_date_time(ctx);
      break;
    case MSG_MC_REMOTE_CONFIG_REQ:
      mc_remote_req_rcvd(ctx.ptRecMsg, &tConfiguration);
      break;
    default:
      MC_PLAIN("default -> unknown CONFIG_ID msg -> ignore: %d", msg_type(ctx.ptRecMsg));
      break;
  }
}
