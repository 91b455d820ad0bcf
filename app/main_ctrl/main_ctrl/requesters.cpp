#include "main_ctrl/main_ctrl/requesters.h"

#include "kerdosem/source/process_table.h"
#include "main_ctrl/main_ctrl/main_ctrl_log.h"

namespace {

struct REQUESTER_TYPE {
  MENU_ANSWER_KIND eKind;
  uint8_t eProcess;
};

// Who sends the requests these answer: configuration items go to the menu from main_ctrl itself
// (handled before this check), test_ctrl, vl_ctrl (the update checks) and tr069_ctrl;
// measurement-module power from hal_ctrl.
const REQUESTER_TYPE a1tRequesters[] = {
    {MENU_ANSWER_CONFIGURATION_SET, IPC_TEST_CTRL},
    {MENU_ANSWER_CONFIGURATION_SET, IPC_VL_CTRL},
    {MENU_ANSWER_CONFIGURATION_SET, IPC_TR069_CTRL},
    {MENU_ANSWER_XMD_POWER_CONF, IPC_HAL_CTRL},
};

const char *const a1pcAnswerNames[] = {"MSG_MC_CONFIGURATION_SET", "MSG_MC_XMD_POWER_CONF"};

}  // namespace

bool main_ctrl_answer_receiver_ok(MENU_ANSWER_KIND kind, uint8_t receiver) {
  if (receiver < NOF_IPC_IDS) {
    for (const auto &r : a1tRequesters) {
      if (r.eKind == kind && r.eProcess == receiver) return true;
    }
  }
  MC_PLAIN("%s for process %d dropped: that process sends no such request", a1pcAnswerNames[kind], receiver);
  return false;
}
