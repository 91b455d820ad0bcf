// hal_ctrl's own process as appcore runs it (start-up, configuration, routing, board table, HAL
// instances, controller start and stop, the action engine and every controller of this build) in a
// module process of the test, with stand-ins only for the controllers whose operation tables are not
// in this build yet: the FPGA, media-converter and internal-PHY controllers. Their stand-in is the
// relay their records take part in on these lines: a request step goes to the controller's program,
// and the program's answer goes back to the controller that asked. A controller stands in only while
// its initialiser fills nothing, so the real one takes over as soon as it is built.
#include <algorithm>
#include <iterator>

#include "hal/dsl/dsl_support.h"
#include "hal/hal_ctrl.h"
#include "hal/hal_parts.h"
#include "hal/hw_common.h"

namespace dsltest {

namespace {

const HW_CTRL_FUNC_INIT_FN NOT_BUILT_YET[] = {fpga_hw_func_init, eth_media_converter_hw_func_init,
                                              eth_intern_hw_func_init};

void relay_standin(HW_CTRL_TYPE *r, HW_CTRL_HW_ATTR_TYPE *, void **, LX_MSG_TYPE **msg) {
  if (msg_type(*msg) != MSG_CE_HW_COMMON) return;
  if ((*msg)->tCtrl.eSender == r->eIpcId) {
    hw_common_forward_indication_to_action_required_process(msg);
  } else if (__snd_msg(static_cast<uint8_t>(r->eIpcId), msg, 1) < 0) {
    release_msg(msg);
  }
}

bool stands_in(HW_CTRL_FUNC_INIT_FN init) {
  return std::find(std::begin(NOT_BUILT_YET), std::end(NOT_BUILT_YET), init) != std::end(NOT_BUILT_YET);
}

// The board table is built anew with every full configuration: the stand-ins go in after each message.
void stand_in_for_missing_controllers() {
  for (unsigned i = 0; i < HW_NOF_BOARD_RECORDS; ++i) {
    HW_CTRL_TYPE *r = hw_board_record(i);
    if (r->tFuncs.fpMsgEval == nullptr && r->fpFuncInit != nullptr && stands_in(r->fpFuncInit))
      r->tFuncs.fpMsgEval = relay_standin;
  }
}

}  // namespace

bool controller_built(HW_CTRL_FUNC_INIT_FN init) {
  HW_CTRL_FUNCS_TYPE f{};
  init(&f);
  return f.fpMsgEval != nullptr;
}

void hal_with_standins() {
  hal_process_start();
  for (;;) {
    hal_process_next();
    stand_in_for_missing_controllers();
  }
}

}  // namespace dsltest
