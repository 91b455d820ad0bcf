// DS-Lite over PPP (the line's IP mode 3): pppd brings up IPv6 only ("noip"); once the IPv6 layer is
// up, the AFTR named in the settings or by DHCPv6 is looked up (or, with none, waited for 15 s) as
// soon as dns_ctrl has confirmed that the resolver file holds the line's name servers (that wait
// bounded by the 15 s too), and the IPv4 machine, told by MSG_CC_COMMON_INFO through the own
// process, builds the IPv4-in-IPv6 tunnel "tun<VL>" to it (the builder is ip_ctrl's, shared).
#include <cstring>

#include "base/error_report.h"
#include "common_lib/msg_builders.h"
#include "kerdosem/source/msg_type_id.h"
#include "networking/ppp/source/ppp_module.h"

namespace {

PPP_INST_TYPE &inst() { return *ppp_inst(); }
IPV6_INST_DATA_TYPE &v6() { return ppp_inst()->tIpv6; }
uint8_t vl() { return static_cast<uint8_t>(inst().dwVlId); }
uint8_t own() { return ppp_module()->bOwnId; }

// MSG_CC_COMMON_INFO to the IPv4 machine of this instance, through the own queue.
void send_info_to_own(uint8_t ev) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = inst().eLower;
  c.bVlId = vl();
  c.eSender = own();
  c.eReceiver = own();
  const uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {};
  send_cc_common_info_with_union(ev, own(), &c, u);
}

}  // namespace

void ppp_dslite_aftr_step() {
  if (v6().boAftrConfigured || v6().boAftrReceived) {
    // The answer comes to this process whichever of the two PPP processes runs the line.
    if (ipv6_request_aftr(&v6(), inst().acIfName, vl(), own())) return stop_ppp_ctrl_timer(&v6().tAftrTimer);
    // Waiting for dns_ctrl; should it not answer, the lookup goes out when the wait runs out.
  }
  start_ppp_ctrl_timer(&v6().tAftrTimer, PPP_TIMER_AFTR_WAIT, PPP_AFTR_WAIT_S);
}

bool ppp_dslite_aftr_message() {
  LX_MSG_TYPE *m = ppp_msg();
  if (msg_type(m) == MSG_CE_DNSLOOKUP_COMMON) {
    if (v6().bIpVersion != 3) {
      PPP_LOG(ppp_vl_text(), "lookup answer on a line without DS-Lite dropped");
      return true;
    }
    const int r = ipv6_aftr_answer(&v6(), m, vl(), "PPP");
    if (r >= 0) send_info_to_own(r == 1 ? CC_INFO_EV_AFTR_RESOLVED : CC_INFO_EV_AFTR_UNRESOLVED);
    return true;
  }
  if (ipv6_is_aftr_resolver_answer(m)) {
    if (ipv6_aftr_resolver_written(&v6(), inst().acIfName, vl(), own(), "PPP")) stop_ppp_ctrl_timer(&v6().tAftrTimer);
    return true;
  }
  if (ppp_expiry_of(&v6().tAftrTimer) && ppp_timer_id(&v6().tAftrTimer) == PPP_TIMER_AFTR_WAIT) {
    stop_ppp_ctrl_timer(&v6().tAftrTimer);
    if (v6().boAftrAwaitsResolver) {
      // The file may well hold the servers; the lookup decides.
      PPP_LOG(ppp_vl_text(), "no answer from dns_ctrl on the resolver file, AFTR looked up");
      ipv6_send_aftr_lookup(&v6(), inst().acIfName, vl(), own());
      return true;
    }
    ipv6_send_aftr_data_to_menue(&v6(), vl(), 0, 0);
    send_info_to_own(CC_INFO_EV_AFTR_MISSING);
    return true;
  }
  return false;
}

uint32_t ppp_dslite_tunnel_info() {
  switch (ppp_event()) {
    case CC_INFO_EV_AFTR_RESOLVED:
      if (ipv6_dslite_build_v4inv6_tunnel(&v6(), &inst().tIpInfo, vl()) != 1) return PPP_IPV4_STATE_DEACT_AWAITING;
      inst().boIpv4Up = 1;
      inst().boIpv4WasUp = 1;
      return PPP_IPV4_STATE_ACTIVATED;
    case CC_INFO_EV_AFTR_UNRESOLVED: inst().bIpv4Error = 8; return PPP_IPV4_STATE_DEACT_AWAITING;
    default: inst().bIpv4Error = 7; return PPP_IPV4_STATE_DEACT_AWAITING;
  }
}

void ppp_dslite_destroy_tunnel() { ipv6_dslite_destroy_v4inv6_tunnel(&v6(), vl()); }
