// The generic test machine (TEST_STATE_TYPE) that every instance runs: the services in sv_ctrl, the
// environment in hal_ctrl, the type machine, and the way down again, each step reported to the menu.
#include <cstring>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/configuration.h"
#include "common_lib/msg_builders.h"
#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_types.h"

namespace {

TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }
LX_MSG_TYPE *msg() { return ptTest->ptMsg; }
uint16_t type() { return msg_type(msg()); }
uint8_t event() { return msg()->abBody[0]; }
uint16_t ce_event() { return get_be16(msg()->abBody); }
bool no_services() { return inst().dwServiceA == TEST_NO_SERVICE; }

void go(uint32_t state) { adt_sm_set_state_id(&inst().ptSm, state); }

void log_unhandled() {
  switch (type()) {
    case MSG_CC_COMMON:
      TEST_LOG("unhandled MSG_CC_COMMON event: %d", event());
      return;
    case MSG_CE_TEST_COMMON:
      TEST_LOG("unhandled MSG_CE_TEST_COMMON event: %d", ce_event());
      return;
    case MSG_CC_COMMON_INFO:
      TEST_LOG("unhandled MSG_CC_COMMON_INFO event: %d", event());
      return;
    default:
      TEST_LOG("unhandled message: %d", type());
  }
}

void send_sv(uint8_t ev, uint32_t service) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = static_cast<uint8_t>(service);
  c.bTestId = inst().bTestId;
  c.bAddr8 = static_cast<uint8_t>(inst().eTestType);
  send_cc_common(ev, IPC_SV_CTRL, &c);
}

void send_sv_both(uint8_t ev) {
  send_sv(ev, inst().dwServiceA);
  if (inst().dwServiceB != TEST_NO_SERVICE) send_sv(ev, inst().dwServiceB);
}

void send_hal(uint8_t ev) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 1 + CC_COMMON_UNION_SIZE);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = static_cast<uint8_t>(inst().eTestType);
  m->tCtrl.bTestId = inst().bTestId;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->abBody[0] = ev;
  if (ev == TEST_EV_ACTIVATE) inst().boHalEnvRequested = 1;
  if (__snd_msg(IPC_HAL_CTRL, &m, 1) < 0) release_msg(&m);
}

// The hardware-basis report of a start that did not come about: 1 a service failed, 9 stopped.
void send_device_test(uint8_t code) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_DEVICE_TEST, TEST_MC_DEVICE_TEST_BODY);
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = DEVICE_TEST_ID;
  m->tCtrl.bInstId = inst().bDeviceTestInst;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->abBody[2] = code;
  test_send_to_trace_ctrl(m);
}

void send_management_item(uint8_t value) {
  ALL_CONF_TYPE &conf = test_process_conf();
  conf.tManagementConfiguration[0] = value;
  CONFIGURATION_ITEM_TYPE item{};
  item.wConfigurationTypeId = MANAGEMENT_CONFIGURATION_ID;
  item.abPayload[0] = value;
  send_configuration(IPC_TEST_CTRL, inst().bTestId, &item, 3, &conf);
}

void store_failure() {
  const uint8_t *b = msg_bytes(msg());
  inst().dwErrorCode = get_be32(b + TEST_FAILURE_ERROR_AT);
  inst().bErrorDetail = b[TEST_FAILURE_DETAIL_AT];
  inst().dwEndCause = TEST_END_ERROR;
}

// A start request from the menu or an internal requester, admitted.
void start_requested() {
  const uint8_t *b = msg_bytes(msg());
  const uint8_t test_type = b[TEST_REQ_TYPE_AT];
  test_pm_control(true, test_type);
  test_reg_instance_sm(b[TEST_REQ_SERVICE_A_AT], b[TEST_REQ_SERVICE_B_AT], test_type, 0, msg()->tCtrl.bInstNr);
  if (test_type_has(test_type, TEST_TYPE_UPLOAD_REQUEST)) {
    memcpy(inst().abResultUploadRequest, b + TEST_REQ_PARAMS_AT, sizeof inst().abResultUploadRequest);
  }
}

// ---- the states ----

void test_state_idle(uint32_t) {
  if (type() == MSG_CC_COMMON) {
    switch (event()) {
      case TEST_EV_START: {
        const uint8_t test_type = msg_bytes(msg())[TEST_REQ_TYPE_AT];
        inst().boConfigHandshake = 0;
        if (msg()->tCtrl.bMsgTypeId == INTERN_ID || !test_type_has(test_type, TEST_TYPE_MENU_HANDSHAKE)) {
          start_requested();
          return;
        }
        // A firmware or configuration update from the menu: the lines' own update checks are held
        // off first, and the test starts once the menu has taken that.
        memcpy(&inst().tKeptStart, msg(), sizeof inst().tKeptStart);
        inst().boStopAwaitingConfig = 0;
        inst().boConfigHandshake = 1;
        send_management_item(1);
        go(TEST_STATE_STARTING_AWAIT_CONFIG_SET);
        return;
      }
      case TEST_EV_STOP:
        return;
      default:
        log_unhandled();
        return;
    }
  }
  if (type() == MSG_CE_TEST_COMMON && ce_event() == TEST_CE_EV_PEER_REQUEST) {
    const uint8_t *b = msg_bytes(msg());
    inst().boConfigHandshake = 0;
    test_reg_instance_sm(get_be32(b + TEST_PEER_SERVICE_AT), TEST_NO_SERVICE, get_be32(b + TEST_PEER_TYPE_AT),
                         get_be16(b + TEST_PEER_MAGIC_AT), msg()->tCtrl.bInstNr);
    return;
  }
  if (type() == TEST_MSG_259) return;
  log_unhandled();
}

void test_state_starting_await_config_set(uint32_t) {
  if (type() == MSG_CC_COMMON && event() == TEST_EV_STOP) {
    inst().dwEndCause = TEST_END_STOPPED;
    inst().boStopAwaitingConfig = 1;
    return;
  }
  if (type() != MSG_CC_CONFIGURATION_SET) {
    log_unhandled();
    return;
  }
  if (inst().boStopAwaitingConfig) {
    send_management_item(0);
    go(TEST_STATE_STOPPING_AWAIT_CONFIG_SET);
    return;
  }
  memcpy(msg(), &inst().tKeptStart, sizeof inst().tKeptStart);
  start_requested();
}

void test_state_starting(uint32_t) {
  const bool cc = type() == MSG_CC_COMMON;
  if ((cc || type() == MSG_CC_TEST_COMMON) && event() == TEST_EV_ACTIVATED) {
    VL_IP_INFO_TYPE *info = &inst().tServiceInfoB;
    if (msg()->tCtrl.bSvcId == inst().dwServiceA) {
      info = &inst().tServiceInfoA;
      inst().boServiceAReady = 1;
    } else {
      inst().boServiceBReady = 1;
    }
    memcpy(info, msg_bytes(msg()) + TEST_CC_UNION_AT, sizeof *info);
    const bool b_done = inst().dwServiceB == TEST_NO_SERVICE || inst().boServiceBReady;
    if (!no_services() && inst().boServiceAReady && b_done) {
      send_hal(TEST_EV_ACTIVATE);
      go(TEST_STATE_HAL_TEST_ENV_STARTING);
    }
    return;
  }
  if (cc && event() == TEST_EV_FAILED) {
    store_failure();
    if (test_hw_basis_mode()) send_device_test(1);
    send_hal(TEST_EV_DEACTIVATE);
    go(TEST_STATE_HAL_TEST_ENV_STOPPING);
    return;
  }
  if (cc && event() == TEST_EV_STOP) {
    inst().dwEndCause = TEST_END_STOPPED;
    if (inst().boIncomingCall) {
      go(TEST_STATE_END_AWAITING);
      return;
    }
    if (test_hw_basis_mode()) send_device_test(9);
    send_hal(TEST_EV_DEACTIVATE);
    go(TEST_STATE_HAL_TEST_ENV_STOPPING);
    return;
  }
  if (type() == MSG_CC_COMMON_INFO) return;
  log_unhandled();
}

void test_state_hal_test_env_starting(uint32_t) {
  if (type() == MSG_CC_COMMON && event() == TEST_EV_ACTIVATED) {
    test_run_type_machine();
    test_send_msg_mc_ind(TEST_IND_ACTIVE);
    go(TEST_STATE_ACTIVATED);
    test_check_end();
    return;
  }
  if (type() == MSG_CC_COMMON && event() == TEST_EV_STOP) {
    inst().dwEndCause = TEST_END_STOPPED;
    if (no_services()) {
      // hal_ctrl's answer to the request is still to come; the environment is removed then.
      go(TEST_STATE_HAL_TEST_ENV_STOPPING);
    } else {
      test_check_end();
    }
    return;
  }
  // The rates were stored on arrival.
  if (type() == MSG_CC_COMMON_INFO && event() == TEST_INFO_EV_RATES) return;
  log_unhandled();
}

void test_state_activated(uint32_t) {
  switch (type()) {
    case TEST_MSG_128: case TEST_MSG_130: case MSG_CC_CONFIGURATION_SET: case MSG_CC_TEST_COMMON:
    case MSG_CC_COMMON_INFO: case MSG_CC_DEVICE_TEST: case MSG_CC_EVENT_INFO: case MSG_CC_TR069: case TEST_MSG_170:
    case TEST_MSG_171: case MSG_CE_TEST_COMMON: case MSG_CE_TEST_REQ_COMMON: case MSG_CE_DEVICE_TEST_COMMON:
    case TEST_MSG_233: case TEST_MSG_237: case TEST_MSG_259: case TEST_MSG_266: case MSG_EXPIRY:
      test_run_type_machine();
      test_check_end();
      return;
    case MSG_CC_COMMON:
      break;
    default:
      TEST_LOG("unhandled message type: %d", type());
      return;
  }
  switch (event()) {
    case TEST_EV_STOP:
      inst().dwEndCause = TEST_END_STOPPED;
      test_run_type_machine();
      go(TEST_STATE_END_AWAITING);
      test_check_end();
      return;
    case TEST_EV_RESTART:
    case TEST_EV_ACTIVATED:
      test_run_type_machine();
      return;
    case TEST_EV_DEACTIVATED:
      test_run_type_machine();
      test_check_end();
      return;
    case TEST_EV_FAILED:
      store_failure();
      test_run_type_machine();
      go(TEST_STATE_END_AWAITING);
      test_check_end();
      return;
    case TEST_EV_15:
      test_run_type_machine();
      test_send_msg_mc_ind(TEST_IND_ACTIVE);
      test_check_end();
      return;
    case TEST_EV_16:
      inst().boEvent16 = 1;
      test_run_type_machine();
      go(TEST_STATE_END_AWAITING);
      test_check_end();
      return;
    default:
      log_unhandled();
  }
}

void test_state_end_awaiting(uint32_t) {
  if (type() == MSG_CC_COMMON && event() == TEST_EV_ACTIVATED) {
    if (!inst().boIncomingCall) return;
    // The incoming call was stopped before its service came: the type machine sees the service,
    // then the stop.
    test_run_type_machine();
    msg()->abBody[0] = TEST_EV_STOP;
    test_run_type_machine();
    return;
  }
  if (type() == MSG_CC_COMMON && event() == TEST_EV_16) {
    inst().boEvent16 = 1;
    test_run_type_machine();
    if (msg()->tCtrl.bMsgTypeId == INTERN_ID && inst().boInternRequester) return;
    test_check_end();
    return;
  }
  test_run_type_machine();
  test_check_end();
}

void test_state_hal_test_env_stopping(uint32_t) {
  if (type() == MSG_CC_COMMON && event() == TEST_EV_ACTIVATED) {
    // The environment came up after a stop of a test without services: it is removed now.
    if (no_services()) send_hal(TEST_EV_DEACTIVATE);
    return;
  }
  if (type() == MSG_CC_COMMON && event() == TEST_EV_DEACTIVATED) {
    if (no_services()) {
      test_finish();
      return;
    }
    send_sv_both(TEST_EV_DEACTIVATE);
    if (!inst().boInternRequester) test_send_msg_mc_ind(TEST_IND_STOPPING);
    go(TEST_STATE_STOPPING);
    return;
  }
  if (type() == TEST_MSG_170 || (type() == MSG_CE_TEST_COMMON && ce_event() == TEST_CE_EV_192)) {
    test_run_type_machine();
    return;
  }
  log_unhandled();
}

void test_state_stopping(uint32_t) {
  if (type() == MSG_CC_COMMON && event() == TEST_EV_DEACTIVATED) {
    const uint8_t svc = msg()->tCtrl.bSvcId;
    if (svc == inst().dwServiceA) inst().boServiceAStopped = 1;
    else if (svc == inst().dwServiceB) inst().boServiceBStopped = 1;
    if (no_services()) return;
    const bool b_done = inst().dwServiceB == TEST_NO_SERVICE || inst().boServiceBStopped;
    if (inst().boServiceAStopped && b_done) test_finish();
    return;
  }
  if (type() == MSG_CC_COMMON && event() == TEST_EV_FAILED) {
    store_failure();
    return;
  }
  if (type() == MSG_CE_TEST_COMMON && ce_event() == TEST_CE_EV_192) {
    test_run_type_machine();
    return;
  }
  log_unhandled();
}

void test_state_ended(uint32_t) {
  if (type() == MSG_CE_TEST_COMMON || type() == MSG_CE_TEST_REQ_COMMON) {
    test_run_type_machine();
    return;
  }
  if (type() != MSG_CC_COMMON) {
    log_unhandled();
    return;
  }
  switch (event()) {
    case TEST_EV_RELEASE:
      if (inst().ptTypeSm != nullptr) adt_sm_free(&inst().ptTypeSm);
      if (!inst().boConfigHandshake) {
        test_send_msg_mc_ind(TEST_IND_RELEASED);
        test_goto_idle();
        return;
      }
      send_management_item(0);
      go(TEST_STATE_STOPPING_AWAIT_CONFIG_SET);
      return;
    case TEST_EV_RESTART:
      inst().boServiceAReady = inst().boServiceBReady = inst().boServiceAStopped = inst().boServiceBStopped = 0;
      inst().boHalEnvRequested = 0;
      test_start_services(inst().dwServiceA, inst().dwServiceB);
      return;
    case TEST_EV_16:
      return;
    default:
      log_unhandled();
  }
}

void test_state_stopping_await_config_set(uint32_t) {
  if (type() != MSG_CC_CONFIGURATION_SET) {
    log_unhandled();
    return;
  }
  if (inst().boStopAwaitingConfig) {
    inst().boStopAwaitingConfig = 0;
    test_send_msg_mc_ind(TEST_IND_ENDED);
  }
  test_send_msg_mc_ind(TEST_IND_RELEASED);
  test_goto_idle();
}

// After the end: instances 0..9 wait for the menu's release, instance 10 and the hardware basis do not.
void end_reported() {
  if (test_hw_basis_mode()) {
    test_send_msg_mc_ind(TEST_IND_RELEASED);
    test_goto_idle();
  } else if (inst().bTestId < TEST_PEER_INSTANCE) {
    go(TEST_STATE_ENDED);
  } else {
    test_goto_idle();
  }
}

}  // namespace

const ADT_SM_STATE_DEF_TYPE a1tTestStates[TEST_NOF_STATES] = {
    ADT_SM_STATE_DEF(TEST_STATE_IDLE, test_state_idle),
    ADT_SM_STATE_DEF(TEST_STATE_STARTING, test_state_starting),
    ADT_SM_STATE_DEF(TEST_STATE_ACTIVATED, test_state_activated),
    ADT_SM_STATE_DEF(TEST_STATE_END_AWAITING, test_state_end_awaiting),
    ADT_SM_STATE_DEF(TEST_STATE_STOPPING, test_state_stopping),
    ADT_SM_STATE_DEF(TEST_STATE_ENDED, test_state_ended),
    ADT_SM_STATE_DEF(TEST_STATE_HAL_TEST_ENV_STARTING, test_state_hal_test_env_starting),
    ADT_SM_STATE_DEF(TEST_STATE_HAL_TEST_ENV_STOPPING, test_state_hal_test_env_stopping),
    ADT_SM_STATE_DEF(TEST_STATE_STARTING_AWAIT_CONFIG_SET, test_state_starting_await_config_set),
    ADT_SM_STATE_DEF(TEST_STATE_STOPPING_AWAIT_CONFIG_SET, test_state_stopping_await_config_set),
};

bool test_hw_basis_mode() {
  const ACCESS_PROFILE_TYPE *ap = conf_selected_access_profile(&test_process_conf());
  return ap != nullptr && ap->bAccess == TEST_ACCESS_HW_BASIS;
}

bool test_type_machine_idle() {
  ADT_SM_TYPE *sm = ptTest->ptInst->ptTypeSm;
  return sm == nullptr || adt_sm_get_state_id(&sm) == 0;
}

void test_run_type_machine() {
  if (ptTest->ptInst->ptTypeSm != nullptr) adt_sm_exec_state(&ptTest->ptInst->ptTypeSm);
}

void test_goto_idle() {
  if (inst().ptTypeSm != nullptr) adt_sm_free(&inst().ptTypeSm);
  if (inst().boPmCounted) test_pm_control(false, inst().eTestType);
  inst().boConfigHandshake = 0;
  go(TEST_STATE_IDLE);
}

void test_start_services(uint32_t service_a, uint32_t service_b) {
  inst().bErrorDetail = 0;
  inst().dwErrorCode = TEST_ERROR_PRESET;
  inst().dwEndCause = TEST_END_NONE;
  if (!inst().boInternRequester) test_send_msg_mc_ind(TEST_IND_STARTED);
  if (service_a == TEST_NO_SERVICE) {
    send_hal(TEST_EV_ACTIVATE);
    go(TEST_STATE_HAL_TEST_ENV_STARTING);
    return;
  }
  send_sv_both(TEST_EV_ACTIVATE);
  go(TEST_STATE_STARTING);
}

void test_check_end() {
  if (!test_type_machine_idle()) return;
  if (!no_services() || inst().boHalEnvRequested || (test_hw_basis_mode() && inst().dwServiceB == TEST_NO_SERVICE) ||
      test_type_has(inst().eTestType, TEST_TYPE_HAL_ENV_AT_END)) {
    send_hal(TEST_EV_DEACTIVATE);
    go(TEST_STATE_HAL_TEST_ENV_STOPPING);
    return;
  }
  test_send_msg_mc_ind(TEST_IND_ENDED);
  end_reported();
}

void test_finish() {
  test_send_msg_mc_ind(TEST_IND_ENDED);
  end_reported();
}

void test_send_msg_mc_ind(uint8_t ev) {
  const TEST_INSTANCE_TYPE &i = inst();
  test_send_mc_ind_for(i.bTestId, ev, i.eTestType, i.dwEndCause, i.dwErrorCode, i.bErrorDetail, i.bDeviceTestInst);
}
