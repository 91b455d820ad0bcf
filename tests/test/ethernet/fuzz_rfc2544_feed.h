// What the RFC 2544 start fuzz targets share: the check of the records sent to the menu (each of the
// length of its kind, the end records counted), the start of a test with its services' interfaces,
// link rates and the data path, and the checks on how many end records came.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_test_ctrl.h"
#include "test/core/source/test_ctrl.h"

inline unsigned g_rfc2544_end_records = 0;

inline void fuzz_rfc2544_check(uint8_t row, const LX_MSG_TYPE *m) {
  if (row != IPC_TRACE_CTRL || msg_type(m) != MSG_MC_TEST) return;
  const uint16_t body = msg_body_length(m);
  switch (m->abBody[0]) {
    case 0:
      if (body != 8) abort();
      ++g_rfc2544_end_records;
      break;
    case 60: if (body != 13) abort(); break;
    case 61: if (body != 7) abort(); break;
    case 76: if (body != 100) abort(); break;
    default: break;
  }
}

inline void fuzz_rfc2544_handle(LX_MSG_TYPE *m) { fuzz_test_ctrl_handle<fuzz_rfc2544_check>(m); }

inline LX_MSG_TYPE *fuzz_rfc2544_cc(uint16_t type, uint8_t event, uint8_t sender, uint8_t service, uint16_t body) {
  LX_MSG_TYPE *m = create_msg(type, body);
  m->abBody[0] = event;
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bSvcId = service;
  m->tCtrl.bTestId = 0;
  m->tCtrl.eSender = sender;
  return m;
}

inline uint32_t fuzz_rfc2544_type_state() {
  TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[0];
  return inst.ptTypeSm != nullptr ? adt_sm_get_state_id(&inst.ptTypeSm) : 0;
}

// The test of `type` started on instance 0 (start byte 3 `services`), each service activated on the
// interface named in `interfaces` (service i the i-th), the data path and the link rates of the input
// (bytes 1..10) answered. The start either ended the test with one end record (its machine back in
// `idle`) or went on without one. Then the input's messages after `head`, at most one end record.
inline void fuzz_rfc2544_run(uint8_t type, uint8_t services, std::initializer_list<const char *> interfaces,
                             uint32_t idle, const uint8_t *data, size_t size, size_t head) {
  ptTest->dwLineInfo = data[0];
  g_rfc2544_end_records = 0;

  LX_MSG_TYPE *start = fuzz_rfc2544_cc(MSG_CC_COMMON, TEST_EV_START, IPC_MAIN_CTRL, 0, 1986);
  start->abBody[1] = type;
  start->abBody[2] = 0;
  start->abBody[3] = services;
  fuzz_rfc2544_handle(start);
  uint8_t service_id = 0;
  for (const char *name : interfaces) {
    LX_MSG_TYPE *service = fuzz_rfc2544_cc(MSG_CC_COMMON, TEST_EV_ACTIVATED, IPC_SV_CTRL, service_id++, 1986);
    strcpy(reinterpret_cast<char *>(&service->abBody[1 + 1752]), name);
    fuzz_rfc2544_handle(service);
  }
  fuzz_rfc2544_handle(fuzz_rfc2544_cc(MSG_CC_COMMON, TEST_EV_ACTIVATED, IPC_HAL_CTRL, 0, 1986));
  LX_MSG_TYPE *rates = fuzz_rfc2544_cc(MSG_CC_COMMON_INFO, TEST_INFO_EV_RATES, IPC_SV_CTRL, 0, 11);
  memcpy(&rates->abBody[1], data + 1, 10);
  fuzz_rfc2544_handle(rates);
  if (fuzz_rfc2544_type_state() == idle ? g_rfc2544_end_records != 1 : g_rfc2544_end_records != 0) abort();

  fuzz_each_message(data + head, size - head, fuzz_test_ctrl_to_instance<fuzz_rfc2544_check>);
  if (g_rfc2544_end_records > 1) abort();
}
