// Rows whose own code is not built yet still hold their configuration copy and take their link of
// the configuration chain (conf_chain.cpp), so that the chain from main_ctrl to hal_ctrl, which
// acknowledges to the menu, works end to end. Each real process takes over its link when it is
// built, by calling conf_chain_take itself; nothing else of a row is done here.
#include "appcore/default_module.h"

#include "base/error_report.h"
#include "common_lib/configuration/source/conf_chain.h"
#include "kerdosem/source/messages.h"

namespace {

// The row's copy; untouched (so never paged in) in rows that are no link.
ALL_CONF_TYPE tConfiguration;

}  // namespace

void default_module_main() {
  const auto own = static_cast<uint8_t>(OwnProcessId);
  const bool holder = conf_chain_link(own) != nullptr;
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(own, 0);
    const uint16_t type = msg_type(m);
    if (holder && conf_chain_message(type)) {
      conf_chain_take(own, &m, &tConfiguration);
    } else {
      const char *name = msg_name(type);
      debug_report(ERR_SYSLOG | ERR_STDERR, "%s: %s(%u) from %s not handled, released", get_proc_name(own),
                   name != nullptr ? name : "unknown", type, get_proc_name(m->tCtrl.eSender));
    }
    release_msg(&m);
  }
}
