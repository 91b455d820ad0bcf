// ppp_ctrl and pptp_ctrl as links of the two chains, until their PPP instances exist: each applies
// the configuration and passes it on (conf_chain.cpp), and passes every MSG_CC_COMMON of the
// activation chain unchanged, sender byte included, to its next process (pptp_ctrl to ip_ctrl,
// ppp_ctrl to bridge), as both do for a line that is not of their own kind. The processes below
// answer the sender of the request, so the answers go past these links straight to the requester.
#include "common_lib/configuration/source/conf_chain.h"
#include "common_lib/error_report.h"
#include "kerdosem/source/messages.h"

namespace {

ALL_CONF_TYPE tConfiguration;

[[noreturn]] void chain_link_main(uint8_t own, uint8_t next) {
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(own, 0);
    const uint16_t type = msg_type(m);
    if (conf_chain_message(type)) {
      conf_chain_take(own, &m, &tConfiguration);
    } else if (type == MSG_CC_COMMON) {
      if (__snd_msg(next, &m, 1) < 0) {
        error_report(7, 0, "%s: MSG_CC_COMMON for VL <%u> not passed on to %s", get_proc_name(own), m->tCtrl.bVlId,
                     get_proc_name(next));
      }
    } else {
      const char *name = msg_name(type);
      debug_report(ERR_SYSLOG | ERR_STDERR, "%s: %s(%u) from %s not handled, released", get_proc_name(own),
                   name != nullptr ? name : "unknown", type, get_proc_name(m->tCtrl.eSender));
    }
    release_msg(&m);
  }
}

}  // namespace

void pptp_ctrl_main() { chain_link_main(IPC_PPTP_CTRL, IPC_IP_CTRL); }
void ppp_ctrl_main() { chain_link_main(IPC_PPP_CTRL, IPC_BRIDGE); }
