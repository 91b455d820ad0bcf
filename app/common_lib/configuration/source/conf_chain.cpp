// The configuration chain table and the step every holder takes with a configuration message.
#include "common_lib/configuration/source/conf_chain.h"

#include <initializer_list>
#include <iterator>

#include "common_lib/configuration/source/conf_log.h"

namespace {

constexpr uint8_t NO = IPC_NONE;

constexpr CONF_CHAIN_LINK_TYPE row(uint8_t holder, CONF_CHAIN_ROLE_TYPE role, uint8_t next,
                                   std::initializer_list<uint8_t> kept) {
  CONF_CHAIN_LINK_TYPE l{holder, role, {}, next};
  for (uint8_t &k : l.a1eKept) k = NO;
  unsigned i = 0;
  for (uint8_t k : kept) l.a1eKept[i++] = k;  // more than CONF_CHAIN_MAX_KEPT does not compile
  return l;
}
constexpr CONF_CHAIN_LINK_TYPE forward(uint8_t holder, uint8_t next, std::initializer_list<uint8_t> kept = {}) {
  return row(holder, CONF_CHAIN_FORWARD, next, kept);
}
constexpr CONF_CHAIN_LINK_TYPE leaf(uint8_t holder) { return row(holder, CONF_CHAIN_LEAF, NO, {}); }
constexpr CONF_CHAIN_LINK_TYPE last(uint8_t holder) { return row(holder, CONF_CHAIN_ACKNOWLEDGE, NO, {}); }

// One row per holder, in the order the chain reaches them; the leaves that a link serves get the
// buffer in the order given, before the next link.
constexpr CONF_CHAIN_LINK_TYPE a1tConfChain[] = {
    forward(IPC_MAIN_CTRL, IPC_TEST_CTRL,
            {IPC_TRACE_CTRL, IPC_MP_CTRL, IPC_EVENT, IPC_TR069_CTRL, IPC_QRCODE_CTRL, IPC_DNS_CTRL}),
    leaf(IPC_TRACE_CTRL),
    leaf(IPC_MP_CTRL),
    leaf(IPC_EVENT),
    leaf(IPC_TR069_CTRL),
    leaf(IPC_QRCODE_CTRL),
    leaf(IPC_DNS_CTRL),
    forward(IPC_TEST_CTRL, IPC_SV_CTRL),
    forward(IPC_SV_CTRL, IPC_VL_CTRL),
    forward(IPC_VL_CTRL, IPC_PPTP_CTRL),
    forward(IPC_PPTP_CTRL, IPC_IP_CTRL),
    forward(IPC_IP_CTRL, IPC_PPP_CTRL),
    forward(IPC_PPP_CTRL, IPC_BRIDGE),
    forward(IPC_BRIDGE, IPC_IF_CTRL),
    forward(IPC_IF_CTRL, IPC_PL_CTRL, {IPC_IF_CTRL_BASE_MAIN, IPC_IF_CTRL_VLAN}),
    leaf(IPC_IF_CTRL_BASE_MAIN),
    leaf(IPC_IF_CTRL_VLAN),
    forward(IPC_PL_CTRL, IPC_HAL_CTRL),
    last(IPC_HAL_CTRL),
};

// The end of the chain answers every message it applied: a device record, a list and a storage
// path with their acknowledgement (a list's carries the applied count), the full configuration
// with its token (0 when the marker has no body).
void acknowledge(const LX_MSG_TYPE *m, uint8_t applied) {
  if (msg_type(m) == MSG_CC_FULL_CONFIGURATION_SENT) {
    config_snd_full_config_set_msg(msg_body_length(m) > 0 ? m->abBody[0] : 0);
  } else {
    config_snd_config_set_msg(m, applied);
  }
}

}  // namespace

const CONF_CHAIN_LINK_TYPE *conf_chain_links(std::size_t *count) {
  *count = std::size(a1tConfChain);
  return a1tConfChain;
}

const CONF_CHAIN_LINK_TYPE *conf_chain_link(uint8_t own) {
  for (const CONF_CHAIN_LINK_TYPE &l : a1tConfChain) {
    if (l.eHolder == own) return &l;
  }
  return nullptr;
}

bool conf_chain_message(uint16_t type) {
  return type == MSG_CC_DEVICE_CONFIG || type == MSG_CC_CONFIGURATION || type == MSG_CC_FULL_CONFIGURATION_SENT ||
         type == MSG_CC_STORAGE_PATH;
}

uint8_t conf_chain_take(uint8_t own, LX_MSG_TYPE **msg, ALL_CONF_TYPE *copy) {
  const CONF_CHAIN_LINK_TYPE *link = conf_chain_link(own);
  if (link == nullptr) {
    conf::conf_log_always("CF %s keeps no configuration copy: message %u not applied", get_proc_name(own),
                          msg_type(*msg));
    return 0;
  }
  const uint8_t applied = set_received_configuration(own, *msg, copy);
  // The menu's forms are internal ones now; anything else was logged as unhandled and stops here.
  if (!conf_chain_message(msg_type(*msg))) return applied;
  switch (link->eRole) {
    case CONF_CHAIN_FORWARD:
      for (uint8_t kept : link->a1eKept) {
        if (kept != IPC_NONE) __snd_msg(kept, msg, 0);
      }
      __snd_msg(link->eNext, msg, 1);
      break;
    case CONF_CHAIN_ACKNOWLEDGE:
      acknowledge(*msg, applied);
      break;
    case CONF_CHAIN_LEAF:
      break;
  }
  return applied;
}
