// The generic test machine (TEST_STATE_TYPE) that every instance runs: the services in sv_ctrl, the
// environment in hal_ctrl, the type machine, and the way down again, each step reported to the menu.
#include <cstring>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/configuration.h"
#include "common_lib/msg_builders.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_types.h"

namespace {

// Runs the generic life of one test instance: a start from the menu or an internal requester, with
// an optional management-configuration handshake around it, asks sv_ctrl for service A and, if
// set, service B. Once they are up it asks hal_ctrl for the test environment, and then passes
// traffic to the per-type machine in ptTypeSm. After each pass to the type machine, test_check_end
// looks at whether that machine is back in state 0. If so, the environment is removed first, then
// the services, and the end is reported to the menu. All state lives in the TEST_INSTANCE_TYPE
// flags, which the states set and read in this order.
TEST_INSTANCE_TYPE &inst(TEST_CTX_TYPE &ctx) { return *ctx.ptInst; }
LX_MSG_TYPE *msg(TEST_CTX_TYPE &ctx) { return ctx.ptMsg; }
uint16_t type(TEST_CTX_TYPE &ctx) { return ctx.wType; }
uint8_t event(TEST_CTX_TYPE &ctx) { return ctx.bEvent; }
// The CE event is the first 16-bit word of the body, read big-endian, unlike the CC event byte
// held in ctx.bEvent.
uint16_t ce_event(TEST_CTX_TYPE &ctx) { return get_be16(msg(ctx)->abBody); }
// An instance without service A runs only in the hal_ctrl environment, and several states branch
// on this.
bool no_services(TEST_CTX_TYPE &ctx) { return inst(ctx).dwServiceA == TEST_NO_SERVICE; }

// Sets the generic machine (ptSm), not the type machine in ptTypeSm.
void go(TEST_CTX_TYPE &ctx, uint32_t state) { adt_sm_set_state_id(&inst(ctx).ptSm, state); }

void log_unhandled(TEST_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    case MSG_CC_COMMON:
      TEST_LOG("unhandled MSG_CC_COMMON event: %d", event(ctx));
      return;
    case MSG_CE_TEST_COMMON:
      TEST_LOG("unhandled MSG_CE_TEST_COMMON event: %d", ce_event(ctx));
      return;
    case MSG_CC_COMMON_INFO:
      TEST_LOG("unhandled MSG_CC_COMMON_INFO event: %d", event(ctx));
      return;
    default:
      TEST_LOG("unhandled message: %d", type(ctx));
  }
}

// The service id and the test type are both narrowed to 8 bits for the control block.
void send_sv(TEST_CTX_TYPE &ctx, uint8_t ev, uint32_t service) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = static_cast<uint8_t>(service);
  c.bTestId = inst(ctx).bTestId;
  c.bAddr8 = static_cast<uint8_t>(inst(ctx).eTestType);
  send_cc_common(ev, IPC_SV_CTRL, &c);
}

// Service A always gets the event; B only when one was requested.
void send_sv_both(TEST_CTX_TYPE &ctx, uint8_t ev) {
  send_sv(ctx, ev, inst(ctx).dwServiceA);
  if (inst(ctx).dwServiceB != TEST_NO_SERVICE) send_sv(ctx, ev, inst(ctx).dwServiceB);
}

// The event is the single first body byte, followed by an empty CC union. A failed send releases
// the message.
void send_hal(TEST_CTX_TYPE &ctx, uint8_t ev) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 1 + CC_COMMON_UNION_SIZE);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = static_cast<uint8_t>(inst(ctx).eTestType);
  m->tCtrl.bTestId = inst(ctx).bTestId;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->abBody[0] = ev;
  // The flag is what later makes test_check_end take the way down through hal_ctrl even for a test
  // without services.
  if (ev == TEST_EV_ACTIVATE) inst(ctx).boHalEnvRequested = 1;
  if (__snd_msg(IPC_HAL_CTRL, &m, 1) < 0) release_msg(&m);
}

// The hardware-basis report of a start that did not come about: 1 a service failed, 9 stopped.
void send_device_test(TEST_CTX_TYPE &ctx, uint8_t code) {
  // Only body byte 2 is written with the code; the message goes out through
  // test_send_to_trace_ctrl.
  LX_MSG_TYPE *m = create_msg(MSG_MC_DEVICE_TEST, TEST_MC_DEVICE_TEST_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = DEVICE_TEST_ID;
  m->tCtrl.bInstId = inst(ctx).bDeviceTestInst;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->abBody[2] = code;
  test_send_to_trace_ctrl(m);
}

// The value is stored in the process configuration and also sent as a management item. A start
// sends 1, to hold off the lines' own update checks, and the way down sends 0.
void send_management_item(TEST_CTX_TYPE &ctx, uint8_t value) {
  ALL_CONF_TYPE &conf = test_process_conf();
  conf.tManagementConfiguration[0] = value;
  CONFIGURATION_ITEM_TYPE item{};
  item.wConfigurationTypeId = MANAGEMENT_CONFIGURATION_ID;
  item.abPayload[0] = value;
  send_configuration(IPC_TEST_CTRL, inst(ctx).bTestId, &item, 3, &conf);
}

// Error code (32-bit big-endian) and detail byte come from fixed offsets of the failure message.
// The end cause becomes an error, replacing any earlier one.
void store_failure(TEST_CTX_TYPE &ctx) {
  const uint8_t *b = msg_bytes(msg(ctx));
  inst(ctx).dwErrorCode = get_be32(b + TEST_FAILURE_ERROR_AT);
  inst(ctx).bErrorDetail = b[TEST_FAILURE_DETAIL_AT];
  inst(ctx).dwEndCause = TEST_END_ERROR;
}

// A start request from the menu or an internal requester, admitted.
void start_requested(TEST_CTX_TYPE &ctx) {
  // The power-management count is taken before the type machine is registered with the request's
  // two service bytes.
  const uint8_t *b = msg_bytes(msg(ctx));
  const uint8_t test_type = b[TEST_REQ_TYPE_AT];
  test_pm_control(ctx, true, test_type);
  test_reg_instance_sm(ctx, b[TEST_REQ_SERVICE_A_AT], b[TEST_REQ_SERVICE_B_AT], test_type, 0, msg(ctx)->tCtrl.bInstNr);
  if (test_type_has(test_type, TEST_TYPE_UPLOAD_REQUEST)) {
    // Only types with the upload-request flag keep the request parameters for their result upload.
    test_msg_copy(msg(ctx), TEST_REQ_PARAMS_AT, inst(ctx).abResultUploadRequest, sizeof inst(ctx).abResultUploadRequest);
  }
}

// ---- the states ----

void test_state_idle(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON) {
    switch (event(ctx)) {
      case TEST_EV_START: {
        const uint8_t test_type = msg_bytes(msg(ctx))[TEST_REQ_TYPE_AT];
        // Cleared on every start, so a direct start never inherits the handshake of an earlier
        // run, which would otherwise change what TEST_EV_RELEASE does in the ended state.
        inst(ctx).boConfigHandshake = 0;
        if (msg(ctx)->tCtrl.bMsgTypeId == INTERN_ID || !test_type_has(test_type, TEST_TYPE_MENU_HANDSHAKE)) {
          start_requested(ctx);
          return;
        }
        // A firmware or configuration update from the menu: the lines' own update checks are held
        // off first, and the test starts once the menu has taken that.
        memcpy(&inst(ctx).tKeptStart, msg(ctx), sizeof inst(ctx).tKeptStart);
        // The whole start message is kept, because the message buffer that arrives with the
        // configuration answer will be a different one.
        inst(ctx).boStopAwaitingConfig = 0;
        inst(ctx).boConfigHandshake = 1;
        send_management_item(ctx, 1);
        go(ctx, TEST_STATE_STARTING_AWAIT_CONFIG_SET);
        return;
      }
      case TEST_EV_STOP:
        return;
      default:
        log_unhandled(ctx);
        return;
    }
  }
  // A peer's request names one service (32-bit) and a type (32-bit) plus a 16-bit magic, all
  // big-endian; it never has a service B.
  if (type(ctx) == MSG_CE_TEST_COMMON && ce_event(ctx) == TEST_CE_EV_PEER_REQUEST) {
    const uint8_t *b = msg_bytes(msg(ctx));
    inst(ctx).boConfigHandshake = 0;
    test_reg_instance_sm(ctx, get_be32(b + TEST_PEER_SERVICE_AT), TEST_NO_SERVICE, get_be32(b + TEST_PEER_TYPE_AT),
                         get_be16(b + TEST_PEER_MAGIC_AT), msg(ctx)->tCtrl.bInstNr);
    return;
  }
  if (type(ctx) == TEST_MSG_259) return;
  log_unhandled(ctx);
}

// Either the menu's configuration answer arrives, or a stop arrives while waiting for it.
void test_state_starting_await_config_set(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == TEST_EV_STOP) {
    inst(ctx).dwEndCause = TEST_END_STOPPED;
    // The stop is only remembered: the management answer is still due, and it is acted on when
    // MSG_CC_CONFIGURATION_SET comes.
    inst(ctx).boStopAwaitingConfig = 1;
    return;
  }
  if (type(ctx) != MSG_CC_CONFIGURATION_SET) {
    log_unhandled(ctx);
    return;
  }
  if (inst(ctx).boStopAwaitingConfig) {
    // A stop came first, so the hold is lifted again (0) and the test ends without having started.
    send_management_item(ctx, 0);
    go(ctx, TEST_STATE_STOPPING_AWAIT_CONFIG_SET);
    return;
  }
  // start_requested reads its fields from the current message, so the kept start is copied back
  // over it and the context taken again from it.
  memcpy(msg(ctx), &inst(ctx).tKeptStart, sizeof inst(ctx).tKeptStart);
  test_ctx_take(ctx, msg(ctx));
  start_requested(ctx);
}

void test_state_starting(TEST_CTX_TYPE &ctx) {
  const bool cc = type(ctx) == MSG_CC_COMMON;
  if ((cc || type(ctx) == MSG_CC_TEST_COMMON) && event(ctx) == TEST_EV_ACTIVATED) {
    // Any service id other than A is counted as B.
    VL_IP_INFO_TYPE *info = &inst(ctx).tServiceInfoB;
    if (msg(ctx)->tCtrl.bSvcId == inst(ctx).dwServiceA) {
      info = &inst(ctx).tServiceInfoA;
      inst(ctx).boServiceAReady = 1;
    } else {
      inst(ctx).boServiceBReady = 1;
    }
    test_msg_copy(msg(ctx), TEST_CC_UNION_AT, info, sizeof *info);
    // Example: A = 5 and no B: one TEST_EV_ACTIVATED for service 5 is enough. With B = 7, the
    // reports for 7 and 5 may come in either order, and the second one moves on.
    const bool b_done = inst(ctx).dwServiceB == TEST_NO_SERVICE || inst(ctx).boServiceBReady;
    if (!no_services(ctx) && inst(ctx).boServiceAReady && b_done) {
      send_hal(ctx, TEST_EV_ACTIVATE);
      go(ctx, TEST_STATE_HAL_TEST_ENV_STARTING);
    }
    return;
  }
  if (cc && event(ctx) == TEST_EV_FAILED) {
    store_failure(ctx);
    // On the hardware basis the failed start is reported with code 1. The services are taken down
    // later, from the environment-stopping state.
    if (test_hw_basis_mode()) send_device_test(ctx, 1);
    send_hal(ctx, TEST_EV_DEACTIVATE);
    go(ctx, TEST_STATE_HAL_TEST_ENV_STOPPING);
    return;
  }
  if (cc && event(ctx) == TEST_EV_STOP) {
    inst(ctx).dwEndCause = TEST_END_STOPPED;
    // An incoming call waits in END_AWAITING, where a late service activation is replayed to the
    // type machine together with the stop.
    if (inst(ctx).boIncomingCall) {
      go(ctx, TEST_STATE_END_AWAITING);
      return;
    }
    if (test_hw_basis_mode()) send_device_test(ctx, 9);
    send_hal(ctx, TEST_EV_DEACTIVATE);
    go(ctx, TEST_STATE_HAL_TEST_ENV_STOPPING);
    return;
  }
  if (type(ctx) == MSG_CC_COMMON_INFO) return;
  log_unhandled(ctx);
}

void test_state_hal_test_env_starting(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == TEST_EV_ACTIVATED) {
    // The type machine first sees the activation and the menu then hears ACTIVE. The state is set
    // before test_check_end so that the state chosen there is not overwritten.
    test_run_type_machine(ctx);
    test_send_msg_mc_ind(ctx, TEST_IND_ACTIVE);
    go(ctx, TEST_STATE_ACTIVATED);
    test_check_end(ctx);
    return;
  }
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == TEST_EV_STOP) {
    inst(ctx).dwEndCause = TEST_END_STOPPED;
    // A test without services cannot take the environment down yet, because hal_ctrl has not
    // answered. With services, test_check_end decides.
    if (no_services(ctx)) {
      // hal_ctrl's answer to the request is still to come; the environment is removed then.
      go(ctx, TEST_STATE_HAL_TEST_ENV_STOPPING);
    } else {
      test_check_end(ctx);
    }
    return;
  }
  // The rates were stored on arrival.
  if (type(ctx) == MSG_CC_COMMON_INFO && event(ctx) == TEST_INFO_EV_RATES) return;
  log_unhandled(ctx);
}

void test_state_activated(TEST_CTX_TYPE &ctx) {
  switch (type(ctx)) {
    // These message types belong to the type machine. Each pass is followed by an end check, since
    // the type machine may have reached state 0.
    case TEST_MSG_128: case TEST_MSG_130: case MSG_CC_CONFIGURATION_SET: case MSG_CC_TEST_COMMON:
    case MSG_CC_COMMON_INFO: case MSG_CC_DEVICE_TEST: case MSG_CC_EVENT_INFO: case MSG_CC_TR069: case TEST_MSG_170:
    case TEST_MSG_171: case MSG_CE_TEST_COMMON: case MSG_CE_TEST_REQ_COMMON: case MSG_CE_DEVICE_TEST_COMMON:
    case TEST_MSG_233: case TEST_MSG_237: case TEST_MSG_259: case TEST_MSG_266: case MSG_EXPIRY:
      test_run_type_machine(ctx);
      test_check_end(ctx);
      return;
    case MSG_CC_COMMON:
      break;
    default:
      TEST_LOG("unhandled message type: %d", type(ctx));
      return;
  }
  switch (event(ctx)) {
    case TEST_EV_STOP:
      // The end cause is set before the type machine runs, so it sees a stop.
      inst(ctx).dwEndCause = TEST_END_STOPPED;
      test_run_type_machine(ctx);
      go(ctx, TEST_STATE_END_AWAITING);
      test_check_end(ctx);
      return;
    // A restart or a further activation goes to the type machine without an end check.
    case TEST_EV_RESTART:
    case TEST_EV_ACTIVATED:
      test_run_type_machine(ctx);
      return;
    case TEST_EV_DEACTIVATED:
      test_run_type_machine(ctx);
      test_check_end(ctx);
      return;
    case TEST_EV_FAILED:
      // The failure is stored before the type machine runs, so it sees the error code.
      store_failure(ctx);
      test_run_type_machine(ctx);
      go(ctx, TEST_STATE_END_AWAITING);
      test_check_end(ctx);
      return;
    case TEST_EV_15:
      test_run_type_machine(ctx);
      // After the type machine has run, ACTIVE is reported to the menu again.
      test_send_msg_mc_ind(ctx, TEST_IND_ACTIVE);
      test_check_end(ctx);
      return;
    case TEST_EV_16:
      inst(ctx).boEvent16 = 1;
      test_run_type_machine(ctx);
      go(ctx, TEST_STATE_END_AWAITING);
      test_check_end(ctx);
      return;
    default:
      log_unhandled(ctx);
  }
}

void test_state_end_awaiting(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == TEST_EV_ACTIVATED) {
    // Without an incoming call, a late activation is dropped.
    if (!inst(ctx).boIncomingCall) return;
    // The incoming call was stopped before its service came: the type machine sees the service,
    // then the stop.
    test_run_type_machine(ctx);
    // The first body byte is the CC event; after it is rewritten, the context is taken again so
    // that the second run gets TEST_EV_STOP.
    msg(ctx)->abBody[0] = TEST_EV_STOP;
    test_ctx_take(ctx, msg(ctx));
    test_run_type_machine(ctx);
    return;
  }
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == TEST_EV_16) {
    inst(ctx).boEvent16 = 1;
    test_run_type_machine(ctx);
    // An internal event 16 for an internal requester is left to that requester; there is no end
    // check here.
    if (msg(ctx)->tCtrl.bMsgTypeId == INTERN_ID && inst(ctx).boInternRequester) return;
    test_check_end(ctx);
    return;
  }
  // Everything else goes to the type machine, followed by the usual end check.
  test_run_type_machine(ctx);
  test_check_end(ctx);
}

void test_state_hal_test_env_stopping(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == TEST_EV_ACTIVATED) {
    // The environment came up after a stop of a test without services: it is removed now.
    if (no_services(ctx)) send_hal(ctx, TEST_EV_DEACTIVATE);
    return;
  }
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == TEST_EV_DEACTIVATED) {
    // Without services the environment was the last thing up, so the test ends. Otherwise the
    // services go down next.
    if (no_services(ctx)) {
      test_finish(ctx);
      return;
    }
    send_sv_both(ctx, TEST_EV_DEACTIVATE);
    // Only a menu-started test hears STOPPING.
    if (!inst(ctx).boInternRequester) test_send_msg_mc_ind(ctx, TEST_IND_STOPPING);
    go(ctx, TEST_STATE_STOPPING);
    return;
  }
  if (type(ctx) == TEST_MSG_170 || (type(ctx) == MSG_CE_TEST_COMMON && ce_event(ctx) == TEST_CE_EV_192)) {
    test_run_type_machine(ctx);
    return;
  }
  log_unhandled(ctx);
}

void test_state_stopping(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == TEST_EV_DEACTIVATED) {
    const uint8_t svc = msg(ctx)->tCtrl.bSvcId;
    // Each DEACTIVATED marks the service it names; a report for an unknown id marks neither.
    if (svc == inst(ctx).dwServiceA) inst(ctx).boServiceAStopped = 1;
    else if (svc == inst(ctx).dwServiceB) inst(ctx).boServiceBStopped = 1;
    if (no_services(ctx)) return;
    const bool b_done = inst(ctx).dwServiceB == TEST_NO_SERVICE || inst(ctx).boServiceBStopped;
    if (inst(ctx).boServiceAStopped && b_done) test_finish(ctx);
    return;
  }
  if (type(ctx) == MSG_CC_COMMON && event(ctx) == TEST_EV_FAILED) {
    // A failure while stopping only updates the error fields; the wait for the services goes on.
    store_failure(ctx);
    return;
  }
  if (type(ctx) == MSG_CE_TEST_COMMON && ce_event(ctx) == TEST_CE_EV_192) {
    test_run_type_machine(ctx);
    return;
  }
  log_unhandled(ctx);
}

void test_state_ended(TEST_CTX_TYPE &ctx) {
  if (type(ctx) == MSG_CE_TEST_COMMON || type(ctx) == MSG_CE_TEST_REQ_COMMON) {
    test_run_type_machine(ctx);
    return;
  }
  if (type(ctx) != MSG_CC_COMMON) {
    log_unhandled(ctx);
    return;
  }
  switch (event(ctx)) {
    case TEST_EV_RELEASE:
      // The type machine is freed on release. With a handshake, the menu must first take back the
      // hold (0) before the instance is idle.
      if (inst(ctx).ptTypeSm != nullptr) adt_sm_free(&inst(ctx).ptTypeSm);
      if (!inst(ctx).boConfigHandshake) {
        test_send_msg_mc_ind(ctx, TEST_IND_RELEASED);
        test_goto_idle(ctx);
        return;
      }
      send_management_item(ctx, 0);
      go(ctx, TEST_STATE_STOPPING_AWAIT_CONFIG_SET);
      return;
    case TEST_EV_RESTART:
      // All readiness and stop flags are cleared, because the starting and stopping states count
      // on them from zero.
      inst(ctx).boServiceAReady = inst(ctx).boServiceBReady = inst(ctx).boServiceAStopped =
          inst(ctx).boServiceBStopped = 0;
      inst(ctx).boHalEnvRequested = 0;
      test_start_services(ctx, inst(ctx).dwServiceA, inst(ctx).dwServiceB);
      return;
    case TEST_EV_16:
      return;
    default:
      log_unhandled(ctx);
  }
}

void test_state_stopping_await_config_set(TEST_CTX_TYPE &ctx) {
  if (type(ctx) != MSG_CC_CONFIGURATION_SET) {
    log_unhandled(ctx);
    return;
  }
  // A stop during the starting handshake reported no end yet, so ENDED comes first. Otherwise it
  // was sent before the release.
  if (inst(ctx).boStopAwaitingConfig) {
    inst(ctx).boStopAwaitingConfig = 0;
    test_send_msg_mc_ind(ctx, TEST_IND_ENDED);
  }
  test_send_msg_mc_ind(ctx, TEST_IND_RELEASED);
  test_goto_idle(ctx);
}

// After the end: instances 0..9 wait for the menu's release, instance 10 and the hardware basis do not.
void end_reported(TEST_CTX_TYPE &ctx) {
  if (test_hw_basis_mode()) {
    test_send_msg_mc_ind(ctx, TEST_IND_RELEASED);
    test_goto_idle(ctx);
  } else if (inst(ctx).bTestId < TEST_PEER_INSTANCE) {
    go(ctx, TEST_STATE_ENDED);
  } else {
    test_goto_idle(ctx);
  }
}

}  // namespace

// Maps each generic state id to its handler, used through the instance's ptSm.
const ADT_SM_STATE_DEF_TYPE a1tTestStates[TEST_NOF_STATES] = {
    LINE_STATE_DEF(TEST_STATE_IDLE, test_state_idle),
    LINE_STATE_DEF(TEST_STATE_STARTING, test_state_starting),
    LINE_STATE_DEF(TEST_STATE_ACTIVATED, test_state_activated),
    LINE_STATE_DEF(TEST_STATE_END_AWAITING, test_state_end_awaiting),
    LINE_STATE_DEF(TEST_STATE_STOPPING, test_state_stopping),
    LINE_STATE_DEF(TEST_STATE_ENDED, test_state_ended),
    LINE_STATE_DEF(TEST_STATE_HAL_TEST_ENV_STARTING, test_state_hal_test_env_starting),
    LINE_STATE_DEF(TEST_STATE_HAL_TEST_ENV_STOPPING, test_state_hal_test_env_stopping),
    LINE_STATE_DEF(TEST_STATE_STARTING_AWAIT_CONFIG_SET, test_state_starting_await_config_set),
    LINE_STATE_DEF(TEST_STATE_STOPPING_AWAIT_CONFIG_SET, test_state_stopping_await_config_set),
};

bool test_hw_basis_mode() {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&test_process_conf());
  // False when no access profile is selected.
  return ap != nullptr && ap->bAccess == TEST_ACCESS_HW_BASIS;
}

bool test_type_machine_idle(TEST_CTX_TYPE &ctx) {
  ADT_SM_TYPE *sm = ctx.ptInst->ptTypeSm;
  // State 0 is every type machine's idle state (TRACEROUTE_STATE_IDLE is 0, for example), so a
  // type machine in state 0 counts as finished, and so does a missing one.
  return sm == nullptr || adt_sm_get_state_id(&sm) == 0;
}

void test_run_type_machine(TEST_CTX_TYPE &ctx) {
  if (ctx.ptInst->ptTypeSm != nullptr) line_run(ctx, &ctx.ptInst->ptTypeSm);
}

void test_goto_idle(TEST_CTX_TYPE &ctx) {
  // The power-management count is returned only if it was taken, so repeated calls do not release
  // it twice.
  if (inst(ctx).ptTypeSm != nullptr) adt_sm_free(&inst(ctx).ptTypeSm);
  if (inst(ctx).boPmCounted) test_pm_control(ctx, false, inst(ctx).eTestType);
  inst(ctx).boConfigHandshake = 0;
  go(ctx, TEST_STATE_IDLE);
}

void test_start_services(TEST_CTX_TYPE &ctx, uint32_t service_a, uint32_t service_b) {
  // The error fields and end cause are reset before each start, including a restart from the ended
  // state.
  inst(ctx).bErrorDetail = 0;
  inst(ctx).dwErrorCode = TEST_ERROR_PRESET;
  inst(ctx).dwEndCause = TEST_END_NONE;
  if (!inst(ctx).boInternRequester) test_send_msg_mc_ind(ctx, TEST_IND_STARTED);
  // Without service A there is nothing for sv_ctrl to start, so the environment is requested
  // directly.
  if (service_a == TEST_NO_SERVICE) {
    send_hal(ctx, TEST_EV_ACTIVATE);
    go(ctx, TEST_STATE_HAL_TEST_ENV_STARTING);
    return;
  }
  send_sv_both(ctx, TEST_EV_ACTIVATE);
  go(ctx, TEST_STATE_STARTING);
}

void test_check_end(TEST_CTX_TYPE &ctx) {
  if (!test_type_machine_idle(ctx)) return;
  // The environment is taken down first whenever services exist, whenever it was requested, on the
  // hardware basis without B, or when the type asks for it. Example: no services, no request, not
  // hardware basis and no flag: ENDED is sent at once.
  if (!no_services(ctx) || inst(ctx).boHalEnvRequested ||
      (test_hw_basis_mode() && inst(ctx).dwServiceB == TEST_NO_SERVICE) ||
      test_type_has(inst(ctx).eTestType, TEST_TYPE_HAL_ENV_AT_END)) {
    send_hal(ctx, TEST_EV_DEACTIVATE);
    go(ctx, TEST_STATE_HAL_TEST_ENV_STOPPING);
    return;
  }
  test_send_msg_mc_ind(ctx, TEST_IND_ENDED);
  end_reported(ctx);
}

void test_finish(TEST_CTX_TYPE &ctx) {
  // Used when the last teardown step has answered.
  test_send_msg_mc_ind(ctx, TEST_IND_ENDED);
  end_reported(ctx);
}

void test_send_msg_mc_ind(TEST_CTX_TYPE &ctx, uint8_t ev) {
  const TEST_INSTANCE_TYPE &i = inst(ctx);
  // Every indication carries the instance's current end cause and error fields, so set these
  // before reporting.
  test_send_mc_ind_for(i.bTestId, ev, i.eTestType, i.dwEndCause, i.dwErrorCode, i.bErrorDetail, i.bDeviceTestInst);
}
