#include "phys/if_base/base_here.h"

#include "phys/if_base/source/if_ctrl_base_main.h"

namespace ifbasetest {

BaseHere::BaseHere()
    : ModuleHere(IPC_IF_CTRL_BASE_MAIN, {IPC_TIMER, IPC_IF_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL}, "ifbase.log", true) {
  if_ctrl_base_main_init();
}

BaseHere::~BaseHere() { if_ctrl_base_main_free_all(); }

void BaseHere::handle(LX_MSG_TYPE *m) {
  ptIfBaseMsg = m;
  if_ctrl_base_main_dispatch();
  release_msg(&ptIfBaseMsg);
  collect();
}

}  // namespace ifbasetest
