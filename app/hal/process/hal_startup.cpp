// The HAL state machine up to the ready state: the early start-up and start-up steps (hardware the
// board brings up before any configuration), the wait for the first full configuration, which
// builds the controller records, and the configuration class, whose acknowledgements hal_ctrl sends
// as the last holder of the chain.
#include <cstring>

#include "common_lib/adt_sm.h"
#include "common_lib/line_context.h"
#include "common_lib/configuration/source/conf_chain.h"
#include "hal/process/hal_conf.h"
#include "hal/process/hal_ctrl.h"
#include "hal/process/hal_parts.h"
#include "hal/process/hal_states.h"
#include "hal/framework/hw_common.h"

namespace {

ADT_SM_TYPE *g_sm = nullptr;
uint8_t boConfigured = 0;
uint8_t boModuleIdsKnown = 0;
// The first full configuration, applied again when the start-up has ended.
LX_MSG_TYPE *g_saved_config = nullptr;

constexpr uint8_t STARTUP_REPORT_MODULE_IDS = 0;
constexpr uint8_t STARTUP_REPORT_DONE = 1;
constexpr uint16_t MODULE_IDS_BODY = 32;
constexpr uint8_t MODULE_IDS_CLASS = 14;
constexpr uint16_t DEVICE_PCB_VERSION = 20;
constexpr uint16_t DEVICE_MODEL = 21;
constexpr uint16_t DEVICE_PCB_LEVELS = 84;
constexpr uint16_t STARTUP_REPORT_LENGTH = 44;  // the report's length field: body bytes 15..47

uint8_t *device_record() { return reinterpret_cast<uint8_t *>(&ptHalAllConf->tDeviceConfig); }

void log_unknown_class(HAL_CTX_TYPE &ctx) { HAL_LOG("unknown instance type id <%d>", static_cast<int>(ctx.eInstTypeId)); }
void log_unknown_event(HAL_CTX_TYPE &ctx) { HAL_LOG("rcvd unknown event <%d>", static_cast<int>(ctx.eEvent)); }
void log_wrong_message(HAL_CTX_TYPE &ctx, uint32_t kind, uint8_t number) {
  HAL_LOG("rcvd wMsgType<%d> addressing unknown eInstTypeId<%d> bInstId<%d>", ctx.wMsgType, static_cast<int>(kind), number);
}

// Hands a message of hal_ctrl's own making to a start-up instance.
void to_startup_instance(uint16_t type, uint16_t body, uint8_t number, uint8_t event) {
  LX_MSG_TYPE *m = create_msg(type, body);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = HAL_CLASS_STARTUP;
  m->tCtrl.bInstId = number;
  m->abBody[0] = event;
  hal_inst_exec_state(&m, HAL_CLASS_STARTUP, number, 0);
  release_msg(&m);
}

void activate_startup_instance(uint8_t number) {
  to_startup_instance(MSG_CC_COMMON, CC_COMMON_BODY, number, PL_HAL_EVENT_ACTIVATE);
}

// MSG_CC_COMMON event 8 of a start-up instance: its next step.
void startup_instance_active(HAL_CTX_TYPE &ctx, uint8_t step) {
  ctx.bInstId = ctx.ptMsg->tCtrl.bInstId;
  ctx.eEvent = ctx.ptMsg->abBody[0];
  if (ctx.eEvent != PL_HAL_EVENT_ACTIVATED) {
    log_unknown_event(ctx);
    return;
  }
  to_startup_instance(MSG_CE_HAL_STARTUP_REQ, 2, ctx.bInstId, step);
}

void send_module_ids() {
  LX_MSG_TYPE *m = create_msg(MSG_MC_MODULE_IDS, MODULE_IDS_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = MODULE_IDS_CLASS;
  memcpy(m->abBody, device_record() + DEVICE_PCB_LEVELS, MODULE_IDS_BODY);
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

bool startup_class(HAL_CTX_TYPE &ctx) {
  if (ctx.eInstTypeId == HAL_CLASS_STARTUP) return true;
  log_unknown_class(ctx);
  return false;
}

// The start-up class in states 0, 1 and 3: MSG_CC_COMMON event 8 sends the step's request to its
// instance; true when the message is the step's report with the awaited event.
bool startup_step_report(HAL_CTX_TYPE &ctx, uint8_t step, uint8_t awaited) {
  if (ctx.wMsgType == MSG_CC_COMMON) {
    startup_instance_active(ctx, step);
    return false;
  }
  if (ctx.wMsgType != MSG_CE_HAL_STARTUP_IND) {
    log_wrong_message(ctx, HAL_CLASS_STARTUP, ctx.bInstId);
    return false;
  }
  ctx.eEvent = ctx.ptMsg->abBody[0];
  if (ctx.eEvent != awaited) {
    log_unknown_event(ctx);
    return false;
  }
  return true;
}

void hal_state_early_startup(HAL_CTX_TYPE &ctx) {
  if (!startup_class(ctx) || !startup_step_report(ctx, 0, STARTUP_REPORT_MODULE_IDS)) return;
  const uint8_t *b = msg_bytes(ctx.ptMsg);
  if (msg_body_length(ctx.ptMsg) < 1 + MODULE_IDS_BODY) {
    HAL_LOG("module words of %d bytes too short: dropped", msg_body_length(ctx.ptMsg) - 1);
    return;
  }
  device_record()[DEVICE_MODEL] = b[16];
  device_record()[DEVICE_PCB_VERSION] = b[17];
  memcpy(device_record() + DEVICE_PCB_LEVELS, &b[16], MODULE_IDS_BODY);
  boModuleIdsKnown = 1;
  update_xmd_available_flags(ptHalAllConf);
  hal_write_static_config();
  hw_init(HW_INIT_STAGE_STARTUP, nullptr);
  adt_sm_set_state_id(&g_sm, HAL_STATE_STARTUP);
  activate_startup_instance(1);
}

void hal_state_startup(HAL_CTX_TYPE &ctx) {
  if (!startup_class(ctx) || !startup_step_report(ctx, 1, STARTUP_REPORT_DONE)) return;
  if (boModuleIdsKnown != 0) send_module_ids();
  adt_sm_set_state_id(&g_sm, HAL_STATE_CONFIGURE);
}

void hal_state_configure(HAL_CTX_TYPE &ctx) {
  switch (ctx.eInstTypeId) {
    case HAL_CLASS_STATISTIC: hal_stat_msg_eval(&ctx.ptMsg); return;
    case HAL_CLASS_SYS_CTRL: hal_msg_eval_sys_ctrl(ctx); return;
    case HAL_CLASS_CONFIG: hal_get_config(ctx); return;
    default: log_unknown_class(ctx); return;
  }
}

void hal_state_configured(HAL_CTX_TYPE &ctx) {
  switch (ctx.eInstTypeId) {
    case HAL_CLASS_STATISTIC: hal_stat_msg_eval(&ctx.ptMsg); return;
    case HAL_CLASS_CONFIG: hal_get_config(ctx); return;
    case HAL_CLASS_SYS_CTRL: hal_msg_eval_sys_ctrl(ctx); return;
    case HAL_CLASS_STARTUP: break;
    default: log_unknown_class(ctx); return;
  }
  if (!startup_step_report(ctx, 1, STARTUP_REPORT_DONE)) return;
  if (g_saved_config == nullptr) {
    HAL_LOG("start-up report without a kept full configuration: dropped");
    return;
  }
  hw_common_restore_buffered_message(g_saved_config, &ctx.ptMsg);
  conf_chain_take(IPC_HAL_CTRL, &ctx.ptMsg, ptHalAllConf);
  adt_sm_set_state_id(&g_sm, HAL_STATE_READY);
}

void hal_state_ready(HAL_CTX_TYPE &ctx) { hal_route_ready(ctx); }

// The first full configuration starts the hardware.
void hal_handle_startup_with_configuration(HAL_CTX_TYPE &ctx) {
  update_xmd_available_flags(ptHalAllConf);
  hal_write_static_config();
  hw_init(HW_INIT_STAGE_CONFIGURED, ptHwFuncs);
  hal_stat_init();
  boConfigured = 1;
  adt_sm_set_state_id(&g_sm, HAL_STATE_CONFIGURED);

  HW_CTRL_DEP_TYPE dep{};
  if (ptHwFuncs->fpGetDepStartup != nullptr) ptHwFuncs->fpGetDepStartup(2, &dep);
  if (g_saved_config == nullptr) g_saved_config = create_msg(MSG_CC_FULL_CONFIGURATION_SENT, 0);
  if (g_saved_config != nullptr) memcpy(g_saved_config, ctx.ptMsg, sizeof(LX_MSG_TYPE));
  if (dep.bNofHw > 0 && dep.a1tHwList[dep.bNofHw - 1].ptHwCtrl != nullptr) {
    activate_startup_instance(2);
    return;
  }
  // No start-up work: the message becomes the start-up report and runs through the loop's dispatch
  // at once. The buffer is a whole message buffer, so it holds the report whatever it held before.
  if (ctx.ptMsg->wLength.get() < STARTUP_REPORT_LENGTH) ctx.ptMsg->wLength = STARTUP_REPORT_LENGTH;
  uint8_t *b = msg_bytes(ctx.ptMsg);
  ctx.ptMsg->wMsgTyp = MSG_CE_HAL_STARTUP_IND;
  ctx.ptMsg->tCtrl.bMsgTypeId = HAL_CLASS_STARTUP;
  ctx.ptMsg->tCtrl.bInstId = 2;
  b[15] = STARTUP_REPORT_DONE;
  memset(&b[16], 0, 32);
  hal_set_msg_context(ctx);
  hal_dispatch(ctx);
}

const ADT_SM_STATE_DEF_TYPE HAL_STATES[HAL_NOF_STATES] = {
    LINE_STATE_DEF(HAL_STATE_EARLY_STARTUP, hal_state_early_startup),
    LINE_STATE_DEF(HAL_STATE_STARTUP, hal_state_startup),
    LINE_STATE_DEF(HAL_STATE_CONFIGURE, hal_state_configure),
    LINE_STATE_DEF(HAL_STATE_CONFIGURED, hal_state_configured),
    LINE_STATE_DEF(HAL_STATE_READY, hal_state_ready),
};

}  // namespace

void hal_new_state_machine() { adt_sm_new_with_states(&g_sm, HAL_STATES, HAL_NOF_STATES); }
void hal_free_state_machine() { adt_sm_free(&g_sm); }
void hal_exec_state(HAL_CTX_TYPE &ctx) { line_run(ctx, &g_sm); }
void hal_goto(uint32_t state) { adt_sm_set_state_id(&g_sm, state); }
uint32_t hal_state() { return adt_sm_get_state_id(&g_sm); }

void hal_start_state() {
  if (hw_init(HW_INIT_STAGE_EARLY, ptHwFuncs) != 0) {
    adt_sm_set_state_id(&g_sm, HAL_STATE_EARLY_STARTUP);
    activate_startup_instance(0);
  } else if (hw_init(HW_INIT_STAGE_STARTUP, ptHwFuncs) != 0) {
    adt_sm_set_state_id(&g_sm, HAL_STATE_STARTUP);
    activate_startup_instance(1);
  } else {
    adt_sm_set_state_id(&g_sm, HAL_STATE_CONFIGURE);
  }
}

void hal_get_config(HAL_CTX_TYPE &ctx) {
  switch (ctx.wMsgType) {
    case MSG_CC_DEVICE_CONFIG:
    case MSG_CC_CONFIGURATION:
    case MSG_CC_STORAGE_PATH:
      conf_chain_take(IPC_HAL_CTRL, &ctx.ptMsg, ptHalAllConf);
      return;
    case MSG_CC_FULL_CONFIGURATION_SENT:
      if (boConfigured != 0) {
        conf_chain_take(IPC_HAL_CTRL, &ctx.ptMsg, ptHalAllConf);
        return;
      }
      hal_handle_startup_with_configuration(ctx);
      return;
    default: log_wrong_message(ctx, HAL_CLASS_CONFIG, ctx.bInstId); return;
  }
}
