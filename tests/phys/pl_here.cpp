/*
 * Runs pl_ctrl's dispatch in the test process over one kept line context, collecting what each
 * message made it send.
 */
#include "phys/pl_here.h"

#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "phys/source/pl_common.h"
#include "phys/source/pl_ctrl.h"
#include "phys/source/pl_inst.h"

namespace phystest {

PlHere::PlHere(bool log_to_file)
    : ModuleHere(IPC_PL_CTRL, {IPC_TIMER, IPC_IF_CTRL, IPC_HAL_CTRL, IPC_TRACE_CTRL}, log_to_file ? "pl.log" : "",
                 false) {}

// Frees all line instances and zeroes the shared configuration, recomputing its access flags from
// the empty record.
PlHere::~PlHere() {
  pl_inst_free_all();
  memset(ptAllConf, 0, sizeof *ptAllConf);
  update_access_mode_flags(ptAllConf);
}

void PlHere::handle(LX_MSG_TYPE *m) {
  ctx_.ptPlMsg = m;
  pl_message_evaluation(ctx_);
  release_msg(&ctx_.ptPlMsg);
  collect();
}

}  // namespace phystest
