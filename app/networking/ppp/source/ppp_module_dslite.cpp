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

PPP_INST_TYPE &inst(const PPP_CTX_TYPE &ctx) { return *ctx.ptInst; }
IPV6_INST_DATA_TYPE &v6(const PPP_CTX_TYPE &ctx) { return ctx.ptInst->tIpv6; }
uint8_t vl(const PPP_CTX_TYPE &ctx) { return static_cast<uint8_t>(inst(ctx).dwVlId); }
uint8_t own() { return ppp_module()->bOwnId; }

// MSG_CC_COMMON_INFO to the IPv4 machine of this instance, through the own queue.
void send_info_to_own(const PPP_CTX_TYPE &ctx, uint8_t ev) {
  LX_MSG_CTRL_TYPE c{};
  c.bSvcId = inst(ctx).eLower;
  c.bVlId = vl(ctx);
  c.eSender = own();
  c.eReceiver = own();
  const uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {};
  send_cc_common_info_with_union(ev, own(), &c, u);
}

}  // namespace

void ppp_dslite_aftr_step(const PPP_CTX_TYPE &ctx) {
  if (v6(ctx).boAftrConfigured || v6(ctx).boAftrReceived) {
    // The answer comes to this process whichever of the two PPP processes runs the line.
    if (ipv6_request_aftr(&v6(ctx), inst(ctx).acIfName, vl(ctx), own()))
      return stop_ppp_ctrl_timer(&v6(ctx).tAftrTimer);
    // Waiting for dns_ctrl; should it not answer, the lookup goes out when the wait runs out.
  }
  start_ppp_ctrl_timer(ctx, &v6(ctx).tAftrTimer, PPP_TIMER_AFTR_WAIT, PPP_AFTR_WAIT_S);
}

bool ppp_dslite_aftr_message(const PPP_CTX_TYPE &ctx) {
  LX_MSG_TYPE *m = ctx.msg();
  if (msg_type(m) == MSG_CE_DNSLOOKUP_COMMON) {
    if (v6(ctx).bIpVersion != 3) {
      PPP_LOG(ppp_vl_text(ctx), "lookup answer on a line without DS-Lite dropped");
      return true;
    }
    const int r = ipv6_aftr_answer(&v6(ctx), m, vl(ctx), "PPP");
    if (r >= 0) send_info_to_own(ctx, r == 1 ? CC_INFO_EV_AFTR_RESOLVED : CC_INFO_EV_AFTR_UNRESOLVED);
    return true;
  }
  if (ipv6_is_aftr_resolver_answer(m)) {
    if (ipv6_aftr_resolver_written(&v6(ctx), inst(ctx).acIfName, vl(ctx), own(), "PPP"))
      stop_ppp_ctrl_timer(&v6(ctx).tAftrTimer);
    return true;
  }
  if (ppp_expiry_of(ctx, &v6(ctx).tAftrTimer) && ppp_timer_id(&v6(ctx).tAftrTimer) == PPP_TIMER_AFTR_WAIT) {
    stop_ppp_ctrl_timer(&v6(ctx).tAftrTimer);
    if (v6(ctx).boAftrAwaitsResolver) {
      // The file may well hold the servers; the lookup decides.
      PPP_LOG(ppp_vl_text(ctx), "no answer from dns_ctrl on the resolver file, AFTR looked up");
      ipv6_send_aftr_lookup(&v6(ctx), inst(ctx).acIfName, vl(ctx), own());
      return true;
    }
    ipv6_send_aftr_data_to_menue(&v6(ctx), vl(ctx), 0, 0);
    send_info_to_own(ctx, CC_INFO_EV_AFTR_MISSING);
    return true;
  }
  return false;
}

uint32_t ppp_dslite_tunnel_info(const PPP_CTX_TYPE &ctx) {
  switch (ppp_event(ctx)) {
    case CC_INFO_EV_AFTR_RESOLVED:
      if (ipv6_dslite_build_v4inv6_tunnel(&v6(ctx), &inst(ctx).tIpInfo, vl(ctx)) != 1)
        return PPP_IPV4_STATE_DEACT_AWAITING;
      inst(ctx).boIpv4Up = 1;
      inst(ctx).boIpv4WasUp = 1;
      return PPP_IPV4_STATE_ACTIVATED;
    case CC_INFO_EV_AFTR_UNRESOLVED: inst(ctx).bIpv4Error = 8; return PPP_IPV4_STATE_DEACT_AWAITING;
    default: inst(ctx).bIpv4Error = 7; return PPP_IPV4_STATE_DEACT_AWAITING;
  }
}

void ppp_dslite_destroy_tunnel(const PPP_CTX_TYPE &ctx) { ipv6_dslite_destroy_v4inv6_tunnel(&v6(ctx), vl(ctx)); }
