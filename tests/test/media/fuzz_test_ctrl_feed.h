// What the fuzz targets of the media test types share to feed test_ctrl (made the process under
// test by fuzz_become): the menu's common requests to instance 0; the handling of a message is
// fuzz/fuzz_test_ctrl.h's.
#pragma once

#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_test_ctrl.h"
#include "kerdosem/source/messages.h"
#include "test/core/source/test_ctrl.h"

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
