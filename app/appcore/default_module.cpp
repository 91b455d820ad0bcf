#include "appcore/default_module.h"

#include "common_lib/error_report.h"
#include "kerdosem/source/messages.h"

void default_module_main() {
  const auto own = static_cast<uint8_t>(OwnProcessId);
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(own, 0);
    const uint16_t type = msg_type(m);
    const char *name = msg_name(type);
    debug_report(ERR_SYSLOG | ERR_STDERR, "%s: %s(%u) from %s not handled, released", get_proc_name(own),
                 name != nullptr ? name : "unknown", type, get_proc_name(m->tCtrl.eSender));
    release_msg(&m);
  }
}
