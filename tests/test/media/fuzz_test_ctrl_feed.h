// What the fuzz targets of the media test types share to feed test_ctrl (made the process under
// test by fuzz_become): one message handled as test_ctrl's loop would, and the menu's common
// requests to instance 0.
#pragma once

#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"

// The context test_ctrl's process main keeps across messages.
inline TEST_CTX_TYPE tFuzzTestCtx;

// Hands `m` to test_ctrl, releases it unless kept, and holds test_ctrl's held messages again.
inline void fuzz_test_ctrl_take(LX_MSG_TYPE *m) {
  test_ctx_take(tFuzzTestCtx, m);
  test_handle_message(tFuzzTestCtx);
  if (tFuzzTestCtx.ptMsg != nullptr) release_msg(&tFuzzTestCtx.ptMsg);
  fuzz_rehold();
}

// The menu's MSG_CC_COMMON `event` to instance 0 (a start names test type `type` without
// services), of message class `class_id`; the start comes from main_ctrl, the rest from hal_ctrl.
inline LX_MSG_TYPE *fuzz_test_ctrl_cc(uint8_t event, uint8_t type, uint8_t class_id = TEST_ID) {
  LX_MSG_TYPE *m = create_msg(MSG_CC_COMMON, 1986);
  m->abBody[0] = event;
  if (event == TEST_EV_START) {
    m->abBody[1] = type;
    m->abBody[2] = TEST_NO_SERVICE;
    m->abBody[3] = TEST_NO_SERVICE;
  }
  m->tCtrl.bMsgTypeId = class_id;
  m->tCtrl.bTestId = 0;
  m->tCtrl.eSender = event == TEST_EV_START ? IPC_MAIN_CTRL : IPC_HAL_CTRL;
  return m;
}
