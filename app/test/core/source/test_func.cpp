// What every test type uses to talk to the rest of the system: the instance's timer, the test
// indications, the records to the menu and the end report. All work on the current instance.
#include <cstring>

#include "test/core/source/test_ctrl.h"
#include "test/core/source/test_types.h"

namespace {

TEST_INSTANCE_TYPE &inst() { return *ptTest->ptInst; }

// The end record as the menu and the internal requesters take it: the u16 little-endian.
void end_record_for_menu(uint8_t out[7]) {
  const TEST_END_RECORD_TYPE &r = inst().tEndRecord;
  out[0] = r.bResult;
  out[1] = r.bError;
  out[2] = r.boNormalExited;
  out[3] = r.bExitStatus;
  put_le16(&out[4], r.wCode.get());
  out[6] = r.bByte6;
}

void start_timer_with(uint16_t id, uint32_t value, int32_t (*start)(TIMER_HANDLE_TYPE *, uint32_t)) {
  stop_test_ctrl_timer();
  TIMER_HANDLE_TYPE &t = inst().tTimer;
  put_be16(&t.abId[0], id);
  t.abId[2] = inst().bTestId;
  t.abId[3] = 0;
  start(&t, value);
}

}  // namespace

void test_send_to_trace_ctrl(LX_MSG_TYPE *m) {
  if (__snd_msg(IPC_TRACE_CTRL, &m, 1) < 0) release_msg(&m);
}

LX_MSG_TYPE *test_create_mc_ind(uint8_t index, uint8_t event) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_IND, TEST_MC_IND_BODY);
  if (m == nullptr) return nullptr;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = index;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->abBody[0] = event;
  return m;
}

void test_send_mc_ind_for(uint8_t index, uint8_t event, uint32_t type, uint32_t cause, uint32_t error, uint8_t detail,
                          uint8_t device_inst) {
  if (test_hw_basis_mode()) {
    LX_MSG_TYPE *m = create_msg(MSG_MC_DEVICE_TEST_IND, 2);
    if (m == nullptr) return;
    m->tCtrl.bMsgTypeId = DEVICE_TEST_ID;
    m->tCtrl.bInstId = device_inst;
    m->tCtrl.eSender = IPC_TEST_CTRL;
    m->abBody[0] = event;
    m->abBody[1] = device_inst;
    test_send_to_trace_ctrl(m);
    return;
  }
  LX_MSG_TYPE *m = test_create_mc_ind(index, event);
  if (m == nullptr) return;
  m->abBody[1] = static_cast<uint8_t>(type);
  if (event == TEST_IND_ENDED) {
    m->abBody[2] = static_cast<uint8_t>(cause);
    m->abBody[3] = static_cast<uint8_t>(error);
    m->abBody[4] = detail;
  }
  test_send_to_trace_ctrl(m);
}

uint16_t test_ctrl_timer_id() { return get_be16(inst().tTimer.abId); }

void start_test_ctrl_timer(uint16_t id, uint32_t seconds) { start_timer_with(id, seconds, start_timer); }

void start_test_ctrl_timer_ms(uint16_t id, uint32_t milliseconds) { start_timer_with(id, milliseconds, start_timer_ms); }

void stop_test_ctrl_timer() {
  TIMER_HANDLE_TYPE &t = inst().tTimer;
  if (get_be16(t.abId) == 0) return;
  stop_timer(&t);
  put_be16(t.abId, 0);
}

bool started_test_ctrl_timer() {
  TIMER_HANDLE_TYPE &t = inst().tTimer;
  if (get_be16(t.abId) == 0 || msg_body_length(ptTest->ptMsg) < TIMER_HANDLE_SIZE) return false;
  if (memcmp(ptTest->ptMsg->abBody, &t, TIMER_HANDLE_SIZE) != 0) return false;
  put_be16(t.abId, 0);
  return true;
}

void send_msg_mc_test_with_union(uint8_t record, const void *data, uint16_t length) {
  if (length >= LX_MSG_MAX_BODY) return;
  LX_MSG_TYPE *m = create_msg(MSG_MC_TEST, static_cast<uint16_t>(length + 1));
  if (m == nullptr) return;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bInstId = inst().bTestId;
  // trace_ctrl's test tap reads the index from byte 7.
  m->tCtrl.bTestId = inst().bTestId;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  m->abBody[0] = record;
  if (length > 0) memcpy(&m->abBody[1], data, length);
  test_send_to_trace_ctrl(m);
}

bool is_special_test_with_special_router() {
  // The types themselves, not their rows: types 90 and 91 share the rows of 38 and 39.
  const uint32_t type = inst().eTestType;
  return type >= 37 && type <= 40;
}

void send_msg_mc_test_end() {
  TEST_INSTANCE_TYPE &i = inst();
  if (i.boIpVersionUnusable) {
    // Whatever the type ended with: the test could not run on the negotiated IP version.
    i.tEndRecord.bResult = 0;
    i.tEndRecord.bError = TEST_ERROR_IP_VERSION;
    i.tEndRecord.boNormalExited = 1;
  }
  uint8_t record[7];
  end_record_for_menu(record);
  bool to_menu = true;
  if (i.boInternRequester) {
    LX_MSG_TYPE *m = create_msg(MSG_CC_TEST_COMMON, TEST_CC_TEST_COMMON_BODY);
    if (m != nullptr) {
      m->tCtrl.bMsgTypeId = INTERN_ID;
      m->tCtrl.bTestId = i.bTestId;
      m->tCtrl.bModule = i.bRequesterByte12;
      m->tCtrl.eSender = IPC_TEST_CTRL;
      m->tCtrl.eReceiver = IPC_TEST_CTRL;
      m->abBody[0] = TEST_CC_TEST_EV_END_RECORD;
      memcpy(&m->abBody[1], record, sizeof record);
      test_send_to_trace_ctrl(m);
    }
    to_menu = is_special_test_with_special_router();
  }
  if (to_menu) send_msg_mc_test_with_union(0, record, sizeof record);
  if (i.tEndRecord.bResult == 0 && i.dwEndCause == TEST_END_NONE) i.dwEndCause = TEST_END_ERROR;
}
