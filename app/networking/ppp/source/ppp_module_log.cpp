// pppd's reports (MSG_CE_PPP_COMMON events 0..3) turned into the PPP trace of the menu, the line
// rates for vl_ctrl and the peer's rejects for the IP sub-machines.
#include <cstring>

#include "base/byteorder.h"
#include "common_lib/msg_builders.h"
#include "kerdosem/source/msg_type_id.h"
#include "networking/ppp/source/ppp_module.h"

namespace {

// Event number, in the IPv6 sub-machine's common message, for a peer's reject of IPv6CP; only
// packet_line uses it.
inline constexpr uint8_t CE_IPV6_EV_IPV6CP_REJECTED = 18;

PPP_INST_TYPE &inst(const PPP_CTX_TYPE &ctx) { return *ctx.ptInst; }
LX_MSG_TYPE *msg(const PPP_CTX_TYPE &ctx) { return ctx.msg(); }
uint8_t vl(const PPP_CTX_TYPE &ctx) { return static_cast<uint8_t>(inst(ctx).dwVlId); }

// Header for reports to the IP and IPv6 sub-machines of this same module: sender and receiver are
// both this module, and the VL id is the line's.
LX_MSG_CTRL_TYPE own_ctrl(const PPP_CTX_TYPE &ctx) {
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = vl(ctx);
  c.eSender = ppp_module()->bOwnId;
  c.eReceiver = ppp_module()->bOwnId;
  return c;
}

// The text of an event 0 or 1, bounded by the message.
void message_text(const PPP_CTX_TYPE &ctx, char (&out)[CE_PPP_COMMON_BODY]) {
  // Byte 0 of the body is the event number, so the text starts at byte 1. The last byte of out is
  // forced to a terminator, so pppd text that fills the body still ends as a string.
  memcpy(out, &msg(ctx)->abBody[1], sizeof out - 1);
  out[sizeof out - 1] = '\0';
}

// Written little-endian through an unsigned copy, so a negative rate keeps its two's-complement
// bits; 0x01020304 becomes 04 03 02 01.
void put_le32(uint8_t *p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

// The 110-byte record holds kind and direction at bytes 0 and 1, the rates at 2 and 6, the line id
// at 10 and the hashed id at 60, with the rest zero. The offsets need PPP_LINE_ID_SIZE of at most
// 50.
void ppp_send_mc_common_ppp(const PPP_CTX_TYPE &ctx, uint8_t kind, uint8_t direction) {
  uint8_t d[110] = {kind, direction};
  put_le32(&d[2], inst(ctx).iUpRate);
  put_le32(&d[6], inst(ctx).iDownRate);
  memcpy(&d[10], inst(ctx).acLineId, PPP_LINE_ID_SIZE);
  memcpy(&d[60], inst(ctx).acHashedLineId, PPP_LINE_ID_SIZE);
  ppp_send_mc_common_ppp_bytes(ctx, MC_PPP_EV_PACKET, d, sizeof d);
}

void ppp_send_line_rates_info(const PPP_CTX_TYPE &ctx) {
  CC_COMMON_INFO_PPP_RATES_TYPE r{};
  r.dwUp.set(static_cast<uint32_t>(inst(ctx).iUpRate));
  r.dwDown.set(static_cast<uint32_t>(inst(ctx).iDownRate));
  uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {};
  memcpy(u, &r, sizeof r);
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = vl(ctx);
  send_cc_common_info_with_union(CC_INFO_EV_PPP_RATES, IPC_VL_CTRL, &c, u);
}

void packet_line(const PPP_CTX_TYPE &ctx) {
  char text[CE_PPP_COMMON_BODY];
  message_text(ctx, text);
  uint8_t kind = 0;
  uint8_t dir = 0;
  // Lines that ppp_packet_kind does not recognise get no trace record.
  if (!ppp_packet_kind(text, &kind, &dir)) return;
  if (kind == PPP_KIND_PAP_AUTH_ACK || kind == PPP_KIND_CHAP_SUCCESS) {
    // a is seeded with the instance's values and copied back whole, so whatever the parser leaves
    // in a becomes the instance's state.
    PPP_AUTHACK_TYPE a{};
    a.iUp = inst(ctx).iUpRate;
    a.iDown = inst(ctx).iDownRate;
    memcpy(a.acLineId, inst(ctx).acLineId, sizeof a.acLineId);
    memcpy(a.acHashedLineId, inst(ctx).acHashedLineId, sizeof a.acHashedLineId);
    parse_ppp_authack_info(text, &a);
    inst(ctx).iUpRate = a.iUp;
    inst(ctx).iDownRate = a.iDown;
    memcpy(inst(ctx).acLineId, a.acLineId, sizeof a.acLineId);
    memcpy(inst(ctx).acHashedLineId, a.acHashedLineId, sizeof a.acHashedLineId);
    // The rates go to vl_ctrl before the trace record is built, so both carry the parsed values.
    // The return keeps the record from going out twice.
    ppp_send_line_rates_info(ctx);
    return ppp_send_mc_common_ppp(ctx, kind, dir);
  }
  ppp_send_mc_common_ppp(ctx, kind, dir);
  // Only a Protocol-Reject from the peer (text starting "rcvd") reaches the IP sub-machines; one
  // sent by this side is only traced.
  if (kind != PPP_KIND_LCP_PROT_REJ || strncmp(text, "rcvd", 4) != 0) return;
  const LX_MSG_CTRL_TYPE c = own_ctrl(ctx);
  // IPv6CP is tested first, so a text naming both protocol numbers counts as an IPv6CP reject
  // only.
  if (strstr(text, "80 57") != nullptr) {
    inst(ctx).bIpv6Error = 6;
    uint8_t u[CE_IPV6_COMMON_UNION_SIZE] = {};
    send_ce_ipv6_common_with_union(CE_IPV6_EV_IPV6CP_REJECTED, ppp_module()->bOwnId, &c, u, inst(ctx).acIfName);
  } else if (strstr(text, "80 21") != nullptr) {
    inst(ctx).bIpv4Error = 5;
    send_ce_ip_common(CE_IP_EV_IPCP_REJECTED, ppp_module()->bOwnId, &c);
  }
}

void discovery_line(const PPP_CTX_TYPE &ctx) {
  char text[CE_PPP_COMMON_BODY];
  message_text(ctx, text);
  PPP_DISCOVERY_TYPE d{};
  if (!ppp_discovery_line(text, &d)) return;
  // A negative cPadiPending leaves the flag as it was. stop_procedure uses the flag to choose
  // SIGKILL over SIGTERM.
  if (d.cPadiPending >= 0) inst(ctx).boPadiPending = static_cast<uint8_t>(d.cPadiPending);
  // These flags are only set in this file; ppp_evaluate_pppd_exit passes them into the exit
  // mapping.
  if (d.boPadoTimeout) inst(ctx).boPadoTimeout = 1;
  if (d.boPadsTimeout) inst(ctx).boPadsTimeout = 1;
  if (d.boReport) ppp_send_mc_common_ppp(ctx, d.bKind, d.bDirection);
}

void parse_ppp_bras_info(const PPP_CTX_TYPE &ctx) {
  char name[7] = {};
  // The name is the six bytes after the event byte; the seventh byte of name stays zero as its
  // terminator.
  memcpy(name, &msg(ctx)->abBody[1], 6);
  inst(ctx).bBrasType = parse_ppp_bras_type(name);
  uint8_t u[CC_COMMON_INFO_UNION_SIZE] = {inst(ctx).bBrasType};
  LX_MSG_CTRL_TYPE c{};
  c.bVlId = vl(ctx);
  send_cc_common_info_with_union(CC_INFO_EV_BRAS_TYPE, IPC_VL_CTRL, &c, u);
  ppp_send_vl_menu_msg(ctx, MSG_MC_VL_TR069_IND, PPP_MC_VL_TR069_IND_BODY, PPP_TR069_EV_BRAS, &inst(ctx).bBrasType, 1);
}

void connection_record(const PPP_CTX_TYPE &ctx) {
  uint8_t d[203] = {};
  // Body bytes 1..100 go to 0..99, the 16-bit value to 100..101 and the user name from 102. For
  // example, body bytes 101 = 0x05 and 102 = 0xDC give DC 05.
  memcpy(d, &msg(ctx)->abBody[1], 100);
  d[100] = msg(ctx)->abBody[102];  // the u16 turned little-endian
  d[101] = msg(ctx)->abBody[101];
  // Set by write_files for this dial; it fits only while PPP_USER_SIZE is at most 101.
  memcpy(&d[102], inst(ctx).acUserInUse, PPP_USER_SIZE);
  ppp_send_mc_common_ppp_bytes(ctx, MC_PPP_EV_CONNECTION, d, sizeof d);
  // The first dial of a line with the provisioning account classifies the access concentrator.
  if (ppp_provisioning_mode(ctx) && !inst(ctx).boRestart) parse_ppp_bras_info(ctx);
}

}  // namespace

void handle_ce_ppp_with_infos(const PPP_CTX_TYPE &ctx) {
  switch (ppp_event(ctx)) {
    case CE_PPP_EV_PACKET: return packet_line(ctx);
    case CE_PPP_EV_DISCOVERY: return discovery_line(ctx);
    // Other events are traced with kind PPP_KIND_OTHER and direction 0; their text is not read.
    case CE_PPP_EV_OTHER: return ppp_send_mc_common_ppp(ctx, PPP_KIND_OTHER, 0);
    case CE_PPP_EV_CONNECTION: return connection_record(ctx);
    default: return PPP_LOG("handle_ce_ppp_with_infos", "rcvd not expected PPPCommon event <%d>", ppp_event(ctx));
  }
}
