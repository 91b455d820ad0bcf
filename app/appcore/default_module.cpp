// Rows whose own code is not built yet still hold their configuration copy and pass the
// configuration on, so that the chain from main_ctrl to hal_ctrl, which acknowledges to the menu,
// works end to end. Each real process takes over its own link when it is built (and its row here
// can go then); nothing else of a row is done here.
#include "appcore/default_module.h"

#include "common_lib/configuration/source/configuration.h"
#include "common_lib/error_report.h"
#include "kerdosem/source/messages.h"

namespace {

enum CHAIN_ROLE : uint8_t {
  CHAIN_FORWARD,    // apply, then pass the buffer on
  CHAIN_COPY_ONLY,  // apply and free
};

struct CHAIN_LINK_TYPE {
  uint8_t eProcess;
  CHAIN_ROLE eRole;
  uint8_t a1eKept[2];  // CHAIN_FORWARD: links that get the same buffer first, kept (IPC_NONE: none)
  uint8_t eNext;       // CHAIN_FORWARD: the link that takes the buffer
};

constexpr uint8_t NO_LINK = IPC_NONE;

// main_ctrl applies the menu's form and hands it to the copy holders and to test_ctrl; from there
// each link applies the internal form and passes it on. if_ctrl gives it to if_ctrl_base_main and
// if_ctrl_vlan, which keep their copy only, and to pl_ctrl, the only way on to hal_ctrl.
const CHAIN_LINK_TYPE a1tChainLinks[] = {
    {IPC_TEST_CTRL, CHAIN_FORWARD, {NO_LINK, NO_LINK}, IPC_SV_CTRL},
    {IPC_SV_CTRL, CHAIN_FORWARD, {NO_LINK, NO_LINK}, IPC_VL_CTRL},
    {IPC_VL_CTRL, CHAIN_FORWARD, {NO_LINK, NO_LINK}, IPC_PPTP_CTRL},
    {IPC_PPTP_CTRL, CHAIN_FORWARD, {NO_LINK, NO_LINK}, IPC_IP_CTRL},
    {IPC_IP_CTRL, CHAIN_FORWARD, {NO_LINK, NO_LINK}, IPC_PPP_CTRL},
    {IPC_PPP_CTRL, CHAIN_FORWARD, {NO_LINK, NO_LINK}, IPC_BRIDGE},
    {IPC_BRIDGE, CHAIN_FORWARD, {NO_LINK, NO_LINK}, IPC_IF_CTRL},
    {IPC_IF_CTRL, CHAIN_FORWARD, {IPC_IF_CTRL_BASE_MAIN, IPC_IF_CTRL_VLAN}, IPC_PL_CTRL},
    {IPC_IF_CTRL_BASE_MAIN, CHAIN_COPY_ONLY, {NO_LINK, NO_LINK}, NO_LINK},
    {IPC_IF_CTRL_VLAN, CHAIN_COPY_ONLY, {NO_LINK, NO_LINK}, NO_LINK},
    {IPC_PL_CTRL, CHAIN_FORWARD, {NO_LINK, NO_LINK}, IPC_HAL_CTRL},
    // Copy holders beside the chain, served by main_ctrl directly.
    {IPC_MP_CTRL, CHAIN_COPY_ONLY, {NO_LINK, NO_LINK}, NO_LINK},
    {IPC_TR069_CTRL, CHAIN_COPY_ONLY, {NO_LINK, NO_LINK}, NO_LINK},
    {IPC_DNS_CTRL, CHAIN_COPY_ONLY, {NO_LINK, NO_LINK}, NO_LINK},
};

const CHAIN_LINK_TYPE *link_of(uint8_t own) {
  for (const auto &l : a1tChainLinks) {
    if (l.eProcess == own) return &l;
  }
  return nullptr;
}

bool is_configuration(uint16_t type) {
  return type == MSG_CC_DEVICE_CONFIG || type == MSG_CC_CONFIGURATION || type == MSG_CC_FULL_CONFIGURATION_SENT ||
         type == MSG_CC_STORAGE_PATH;
}

// The row's copy; untouched (so never paged in) in rows that are no link.
ALL_CONF_TYPE tConfiguration;

void take_configuration(uint8_t own, const CHAIN_LINK_TYPE &link, LX_MSG_TYPE **m) {
  set_received_configuration(own, *m, &tConfiguration);
  if (link.eRole != CHAIN_FORWARD) return;
  for (uint8_t kept : link.a1eKept) {
    if (kept != NO_LINK) __snd_msg(kept, m, 0);
  }
  __snd_msg(link.eNext, m, 1);  // a failed send leaves the buffer here, released below
}

}  // namespace

void default_module_main() {
  const auto own = static_cast<uint8_t>(OwnProcessId);
  const CHAIN_LINK_TYPE *link = link_of(own);
  for (;;) {
    LX_MSG_TYPE *m = rcv_msg(own, 0);
    const uint16_t type = msg_type(m);
    if (link != nullptr && is_configuration(type)) {
      take_configuration(own, *link, &m);
    } else {
      const char *name = msg_name(type);
      debug_report(ERR_SYSLOG | ERR_STDERR, "%s: %s(%u) from %s not handled, released", get_proc_name(own),
                   name != nullptr ? name : "unknown", type, get_proc_name(m->tCtrl.eSender));
    }
    release_msg(&m);
  }
}
