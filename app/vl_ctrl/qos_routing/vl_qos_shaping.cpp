// Upstream shaping: an HFSC tree on the line's transmit device whose rate lies a little below the
// line's upstream rate (the throttle), with classes for Minimize-Delay packets and socket priorities
// 4 to 7, capped at the rate limit the lower process announces.
//
// On slow lines one tree serves every line (the shaping line rate tells the rate it was built for);
// on gigabit lines each line that carries VoIP, or that is over its limit, has a tree of its own,
// marked by its tree flags. All arithmetic on rates is 64-bit.
#include <cstring>

#include "common_lib/configuration/source/predicates.h"
#include "common_lib/net/netsys.h"
#include "common_lib/net/netsys_ops.h"
#include "common_lib/prefix_style.h"
#include "vl_ctrl/qos_routing/vl_qos.h"

namespace {

// Mantissa of rate slot 1 that marks the upstream rate as absent; dwShapingRate also holds it
// while no shared tree is recorded.
constexpr uint32_t NO_RATE = 0xFFFFFFFEu;
// dwInfo7 holds this when no rate limit is announced, which makes over_limit false.
constexpr uint32_t NO_LIMIT = 0xFFFFFFFFu;
constexpr uint64_t GIGABIT = 1000000000ull;
constexpr uint64_t PRIORITY_CLASS_LESS = 25000;  // class 1:10 runs this much below the tree rate
constexpr char NO_NAME[] = "if_no_name";

// ---- throttle tables: {threshold kbit/s, per mille}; the last row at most the rate applies ----

struct ThrottleRow {
  // A row applies once the rate in kbit/s reaches this threshold; the lookup keeps the last such
  // row, so rows ascend.
  uint32_t dwKbit;
  uint32_t dwPerMille;
};
struct ThrottleTable {
  const ThrottleRow *rows;
  size_t n;
};
// At 800 kbit/s every row up to 768 matches and 1024 does not, so 140 per mille is left unused.
constexpr ThrottleRow kAdslAtm[] = {{1, 500},    {96, 250},   {165, 190},  {191, 190},  {256, 180},
                                    {384, 160},  {512, 150},  {768, 140},  {1024, 140}, {1334, 135},
                                    {1536, 130}, {2304, 115}, {4608, 120}, {6912, 115}, {9216, 105}};
constexpr ThrottleRow kVdsl[] = {{1, 500},   {96, 150},   {192, 110},  {384, 70},   {512, 70},   {768, 70},
                                 {1024, 70}, {1280, 55}, {1536, 45}, {2500, 40}, {5000, 40}, {10000, 40}};
constexpr ThrottleRow kShdslEfm[] = {{1, 500},   {256, 120},  {512, 80},   {1024, 60},
                                     {2304, 60}, {4608, 60}, {6912, 60}, {9216, 60}};
constexpr ThrottleRow kEthernet[] = {{1, 500}, {10000, 25}, {100000, 25}, {1000000, 25}};
// Threshold 0 matches every nonzero rate, so line value 13 always yields 25 per mille.
constexpr ThrottleRow kAccess13[] = {{0, 25}};
template <size_t N>
constexpr ThrottleTable table(const ThrottleRow (&rows)[N]) {
  return {rows, N};
}

// Which table a line value (its low byte) takes; SHDSL (2) by its transport.
struct ThrottleChoice {
  uint8_t bLineValue;
  // Compared with bAccess.
  int iTransport;  // -1: any
  ThrottleTable tTable;
};
// The first match wins; line value 2 takes the ADSL table with transport 0 and the SHDSL/EFM table
// with transport 1.
constexpr ThrottleChoice kThrottleChoice[] = {
    {0, -1, table(kAdslAtm)},   {11, -1, table(kAdslAtm)},  {2, 0, table(kAdslAtm)},   {1, -1, table(kVdsl)},
    {12, -1, table(kVdsl)},     {2, 1, table(kShdslEfm)},   {3, -1, table(kEthernet)}, {9, -1, table(kEthernet)},
    {16, -1, table(kEthernet)}, {18, -1, table(kEthernet)}, {13, -1, table(kAccess13)},
};

// ---- what the decisions read ----

bool rate_absent(VL_CTX_TYPE &ctx) { return ctx.ptInst->a1tRate[1].dwMantissa.get() == NO_RATE; }
// Rate slot 1 in bit/s; the code divides it by 1000 for kbit/s and compares it with 1e9 for
// gigabit.
uint64_t rate(VL_CTX_TYPE &ctx) { return convert_prefix_style_bitrate_to_qword(ctx.ptInst->a1tRate[1]); }
bool ethernet_type() { return eth_mode_is_configured() || gpon_mode_is_configured() || xgspon_mode_is_configured(); }
// Every line that is not gigabit is slow and shares the single tree recorded in dwShapingRate.
bool gigabit_line(VL_CTX_TYPE &ctx) { return ethernet_type() && (rate_absent(ctx) || rate(ctx) >= GIGABIT); }
bool over_limit(VL_CTX_TYPE &ctx) {
  // dwInfo7 is in kbit/s and is scaled in 64 bits; a limit of 500000 gives 500,000,000 bit/s,
  // which a 1 Gbit/s line exceeds. An absent rate counts as over the limit.
  return ctx.ptInst->dwInfo7 != NO_LIMIT && (rate_absent(ctx) || rate(ctx) > uint64_t{ctx.ptInst->dwInfo7} * 1000);
}
bool tree_set(VL_CTX_TYPE &ctx) { return ctx.ptInst->bShapingFull != 0 || ctx.ptInst->bShapingSimple != 0; }
std::string first_if(VL_CTX_TYPE &ctx) { return vl_qos_if_name(ctx, ctx.ptInst->ptIpInfo->acIfName, "interface"); }
std::string shaping_dev(VL_CTX_TYPE &ctx) {
  return vl_qos_if_name(ctx, ctx.ptInst->ptIpInfo->acBaseIfName, "shaping device");
}
// Reads the raw field, so the "if_no_name" value stops removal before any name check or command.
bool shaping_dev_none(VL_CTX_TYPE &ctx) {
  return strncmp(ctx.ptInst->ptIpInfo->acBaseIfName, NO_NAME, VL_IP_IF_NAME_SIZE) == 0;
}

// Root default 30 sends unfiltered traffic to 1:30 (20,000 bit/s guaranteed); each class may
// borrow up to r. For r = 1,000,000, class 1:10 gets 975,000.
void full_tree(const char *d, uint64_t r) {
  const unsigned long long R = r;
  // A tree below 25,000 bit/s gives class 1:10 the whole rate instead of a wrapped-around one.
  const unsigned long long priority = r > PRIORITY_CLASS_LESS ? r - PRIORITY_CLASS_LESS : r;
  netsys_traffic(0, "qdisc add dev %s root handle 1:0 hfsc default 30", d);
  netsys_traffic(0, "class add dev %s parent 1:0 classid 1:1 hfsc sc rate %llubit ul rate %llubit", d, R, R);
  netsys_traffic(0, "class add dev %s parent 1:1 classid 1:10 hfsc sc rate %llubit ul rate %llubit", d, priority, R);
  netsys_traffic(0, "class add dev %s parent 1:1 classid 1:20 hfsc sc rate %ubit ul rate %llubit", d, 5000u, R);
  netsys_traffic(0, "class add dev %s parent 1:1 classid 1:30 hfsc sc rate %ubit ul rate %llubit", d, 20000u, R);
  // Socket priorities 5, 6 and 4 go to 1:10; priority 7 goes to 1:20 below.
  for (int priority_of_socket : {5, 6, 4}) {
    netsys_traffic(0, "filter add dev %s protocol all parent 1:0 pref 10 basic match meta(priority mask 0xff eq %d) "
               "flowid 1:10",
               d, priority_of_socket);
  }
  netsys_traffic(0, "filter add dev %s protocol all parent 1:0 pref 10 basic match meta(priority mask 0xff eq %d) "
             "flowid 1:20",
             d, 7);
}

// The marking chains exist for lines below 20 without Ethernet-type access that have an interface.
bool chains_apply(VL_CTX_TYPE &ctx, std::string *dev) {
  // Only the first 20 lines get the chains, and never in Ethernet, GPON or XGS-PON mode.
  if (vl_id(ctx) >= VL_NOF_CONFIGURED_LINES || ethernet_type()) return false;
  if (strncmp(ctx.ptInst->ptIpInfo->acIfName, NO_NAME, VL_IP_IF_NAME_SIZE) == 0) return false;
  *dev = first_if(ctx);
  return !dev->empty();
}

}  // namespace

uint32_t vl_qos_get_tx_throttle(VL_CTX_TYPE &ctx) {
  const uint8_t value = static_cast<uint8_t>(ctx.ptInst->dwLineValue);
  // Value 2 with a transport above 1 has no row, so half of the rate is left unused.
  if (value == 2 && ctx.ptInst->bAccess > 1) {
    vl_qos_log(ctx, __LINE__, "vl_qos_get_tx_throttle", "unknown bSubLayer<%d> will throttle by 50%%",
               ctx.ptInst->bAccess);
    return 500;
  }
  const ThrottleTable *t = nullptr;
  for (const ThrottleChoice &c : kThrottleChoice) {
    if (c.bLineValue == value && (c.iTransport < 0 || c.iTransport == ctx.ptInst->bAccess)) {
      t = &c.tTable;
      break;
    }
  }
  if (t == nullptr) {
    vl_qos_log(ctx, __LINE__, "vl_qos_get_tx_throttle", "unknown bAccess<%d> will throttle by 50%%", value);
    return 500;
  }
  // The rate in kbit/s, truncated; a rate below 1000 bit/s gives 0 and takes the 500 per mille
  // fallback.
  const uint32_t kbit = static_cast<uint32_t>(rate(ctx) / 1000);
  if (kbit == 0) {
    vl_qos_log(ctx, __LINE__, "vl_qos_get_tx_throttle", "ilegal dwTxDatarate<%d> will throttle by 50%%", 0);
    return 500;
  }
  uint32_t per_mille = 0;
  // Every first row has a threshold of at most 1 and kbit is at least 1 here, so some row always
  // matches.
  for (size_t i = 0; i < t->n; ++i) {
    if (t->rows[i].dwKbit <= kbit) per_mille = t->rows[i].dwPerMille;
  }
  return per_mille;
}

void vl_qos_install_shaping(VL_CTX_TYPE &ctx, bool voip) {
  if (rate_absent(ctx)) return;
  VL_CTRL_TYPE &p = vl::tVlCtrl;
  const bool slow = !gigabit_line(ctx);
  const uint64_t r = rate(ctx);
  // Transmit queue of one packet per Mbit/s with a floor of 40 in router mode, 10 otherwise: 100
  // Mbit/s gives 100, and 8 Mbit/s gives 10 or 40.
  uint64_t queue = r / 1000000;
  const uint64_t least = router_mode_is_configured() ? 40 : 10;
  if (queue < least) queue = least;
  std::string dev;
  uint64_t tree;
  // Over the limit, the tree sits on the first interface at the limit. Otherwise it sits on the
  // shaping device at the rate minus the throttle: 10,000,000 bit/s on Ethernet leaves 25 per
  // mille, for a tree of 9,750,000.
  if (over_limit(ctx)) {
    dev = first_if(ctx);
    tree = uint64_t{ctx.ptInst->dwInfo7} * 1000;
    // Records that the shared tree is on the first interface, so removal picks the same device.
    if (slow) p.bShapingLimit = 1;
  } else {
    dev = shaping_dev(ctx);
    tree = r - r * vl_qos_get_tx_throttle(ctx) / 1000;
  }
  if (dev.empty()) return;
  const char *d = dev.c_str();
  netsys_link_set(d, {.iTxQueueLen = static_cast<int>(queue)});
  // Clears any existing root quietly so that the root qdisc add below does not meet one.
  netsys_traffic(NETSYS_QUIET, "qdisc del dev %s root", d);
  // Slow lines always get the full tree; gigabit lines get it only with VoIP.
  if (slow || voip) {
    full_tree(d, tree);
    if (slow) {
      // The recorded kbit/s rate is compared again in vl_qos_rate_check; gigabit lines mark their
      // own full-tree flag instead.
      p.dwShapingRate = static_cast<uint32_t>(r / 1000);
    } else {
      ctx.ptInst->bShapingFull = 1;
    }
    return;
  }
  const unsigned long long R = tree;
  // Simple tree: one class that every packet defaults to, capped at the tree rate.
  netsys_traffic(0, "qdisc add dev %s root handle 1:0 hfsc default 1", d);
  netsys_traffic(0, "class add dev %s parent 1:0 classid 1:1 hfsc sc rate %llubit ul rate %llubit", d, R, R);
  ctx.ptInst->bShapingSimple = 1;
}

void vl_qos_remove_shaping(VL_CTX_TYPE &ctx) {
  VL_CTRL_TYPE &p = vl::tVlCtrl;
  // A gigabit tree over its limit was built on the first interface, just as a slow tree marked by
  // bShapingLimit was.
  const bool first = p.bShapingLimit != 0 || (gigabit_line(ctx) && over_limit(ctx));
  if (shaping_dev_none(ctx)) return;
  const std::string dev = first ? first_if(ctx) : shaping_dev(ctx);
  if (!dev.empty()) {
    // The root is deleted only when a flag or the shared rate records a tree; the queue length
    // goes back to 1000 either way.
    if (tree_set(ctx) || p.dwShapingRate != NO_RATE) netsys_traffic(0, "qdisc del dev %s root", dev.c_str());
    netsys_link_set(dev.c_str(), {.iTxQueueLen = 1000});
  }
  // The state is cleared even when the device name was rejected.
  ctx.ptInst->bShapingFull = 0;
  ctx.ptInst->bShapingSimple = 0;
  p.dwShapingRate = NO_RATE;
  p.bShapingLimit = 0;
}

void vl_qos_apply_line_shaping(VL_CTX_TYPE &ctx, bool start) {
  if (rate_absent(ctx) || vl_id(ctx) >= VL_NOF_CONFIGURED_LINES) return;
  // Slow line: the shared tree is dropped if one is recorded and is rebuilt at the current rate
  // only on start.
  if (!gigabit_line(ctx)) {
    if (vl::tVlCtrl.dwShapingRate != NO_RATE) vl_qos_remove_shaping(ctx);
    if (start) vl_qos_install_shaping(ctx, false);
    return;
  }
  // On stop, VoIP counts only when the received message is not from service 1, so the VoIP service
  // leaving drops the full tree.
  const bool voip = vl_qos_group_admitted(ctx, 1) && (start || ctx.ptRecMsg->tCtrl.bSvcId != 1);
  if (start) {
    // On start, a gigabit line needs a tree only for VoIP or for exceeding its limit; an existing
    // tree is replaced.
    if (!voip && !over_limit(ctx)) return;
    if (tree_set(ctx)) vl_qos_remove_shaping(ctx);
    vl_qos_install_shaping(ctx, voip);
    return;
  }
  if (voip) return;
  if (tree_set(ctx)) vl_qos_remove_shaping(ctx);
  // After a stop without VoIP, a simple tree at the limit is rebuilt when
  // vl_func_other_service_is_registered(ctx, 1) holds and the line is over its limit.
  if (vl_func_other_service_is_registered(ctx, 1) && over_limit(ctx)) vl_qos_install_shaping(ctx, false);
}

void vl_qos_tcp_priority_chains(VL_CTX_TYPE &ctx, bool add) {
  std::string dev;
  if (!chains_apply(ctx, &dev)) return;
  const char *d = dev.c_str();
  // The start step increments and the stop step decrements before these run, so the first line
  // creates the shared chains and the last one removes them; the others add or delete only their
  // per-device rule.
  const uint16_t lines = vl::tVlCtrl.wShapedLines;
  if (add) {
    if (lines == 1) {
      netsys_firewall(NETSYS_IPTABLES, "-t mangle -N ack");
      // Packets whose TOS is already set are left as they are; TCP ACKs of up to 128 bytes get
      // Minimize-Delay.
      netsys_firewall(NETSYS_IPTABLES, "-t mangle -A ack -m tos ! --tos Normal-Service -j RETURN");
      netsys_firewall(NETSYS_IPTABLES, "-t mangle -A ack -p tcp -m length --length 0:128 -j TOS --set-tos Minimize-Delay");
      netsys_firewall(NETSYS_IPTABLES, "-t mangle -A ack -j RETURN");
      netsys_firewall(NETSYS_IPTABLES, "-t mangle -N smallTCP");
      netsys_firewall(NETSYS_IPTABLES, "-t mangle -A smallTCP -p tcp -m length --length 0:128 -j TOS --set-tos Minimize-Delay");
      netsys_firewall(NETSYS_IPTABLES, "-t mangle -A smallTCP -j RETURN");
      // Pure ACKs (ACK set, SYN and RST clear) go to ack; all other TCP goes to smallTCP.
      netsys_firewall(NETSYS_IPTABLES, "-t mangle -A POSTROUTING -p tcp -m tcp --tcp-flags SYN,RST,ACK ACK -j ack");
      netsys_firewall(NETSYS_IPTABLES, "-t mangle -A POSTROUTING -p tcp -m tcp ! --tcp-flags SYN,RST,ACK ACK -j smallTCP");
    }
    netsys_firewall(NETSYS_IPTABLES, "-t mangle -A POSTROUTING -o %s -p tcp -m tos --tos Minimize-Delay -j CLASSIFY --set-class 1:10",
               d);
    return;
  }
  netsys_firewall(NETSYS_IPTABLES, "-t mangle -D POSTROUTING -o %s -p tcp -m tos --tos Minimize-Delay -j CLASSIFY --set-class 1:10",
             d);
  if (lines != 0) return;
  // The jumps are removed and the chains flushed first, because iptables deletes only
  // unreferenced, empty chains.
  netsys_firewall(NETSYS_IPTABLES, "-t mangle -D POSTROUTING -p tcp -m tcp --tcp-flags SYN,RST,ACK ACK -j ack");
  netsys_firewall(NETSYS_IPTABLES, "-t mangle -D POSTROUTING -p tcp -m tcp ! --tcp-flags SYN,RST,ACK ACK -j smallTCP");
  netsys_firewall(NETSYS_IPTABLES, "-t mangle -F ack");
  netsys_firewall(NETSYS_IPTABLES, "-t mangle -X ack");
  netsys_firewall(NETSYS_IPTABLES, "-t mangle -F smallTCP");
  netsys_firewall(NETSYS_IPTABLES, "-t mangle -X smallTCP");
}

void vl_qos_dns_priority_chain(VL_CTX_TYPE &ctx, bool add) {
  std::string dev;
  if (!chains_apply(ctx, &dev)) return;
  const char *d = dev.c_str();
  const uint16_t lines = vl::tVlCtrl.wShapedLines;
  if (add) {
    if (lines == 1) {
      netsys_firewall(NETSYS_IPTABLES, "-t mangle -N dns");
      // Outgoing DNS queries over UDP are marked Minimize-Delay; the per-device rule then puts
      // them in 1:10.
      netsys_firewall(NETSYS_IPTABLES, "-t mangle -A dns -p udp --dport 53 -j TOS --set-tos Minimize-Delay");
      netsys_firewall(NETSYS_IPTABLES, "-t mangle -A dns -j RETURN");
    }
    netsys_firewall(NETSYS_IPTABLES, "-t mangle -A POSTROUTING -o %s -p udp -m tos --tos Minimize-Delay -j CLASSIFY --set-class 1:10",
               d);
    return;
  }
  netsys_firewall(NETSYS_IPTABLES, "-t mangle -D POSTROUTING -o %s -p udp -m tos --tos Minimize-Delay -j CLASSIFY --set-class 1:10",
             d);
  if (lines != 0) return;
  netsys_firewall(NETSYS_IPTABLES, "-t mangle -F dns");
  netsys_firewall(NETSYS_IPTABLES, "-t mangle -X dns");
}

void vl_qos_start_step(VL_CTX_TYPE &ctx) {
  VL_CTRL_TYPE &p = vl::tVlCtrl;
  ++p.wShapedLines;
  // The first line builds the shared tree; a later line rebuilds it when it is over its limit and
  // no limit tree exists yet.
  if (gigabit_line(ctx) || p.wShapedLines == 1 || (over_limit(ctx) && p.bShapingLimit == 0)) {
    vl_qos_apply_line_shaping(ctx, true);
  }
  vl_qos_dns_priority_chain(ctx, true);
  vl_qos_tcp_priority_chains(ctx, true);
}

void vl_qos_stop_step(VL_CTX_TYPE &ctx) {
  VL_CTRL_TYPE &p = vl::tVlCtrl;
  // Kept at 0 when stop runs more often than start.
  if (p.wShapedLines > 0) --p.wShapedLines;
  vl_qos_tcp_priority_chains(ctx, false);
  vl_qos_dns_priority_chain(ctx, false);
  if (gigabit_line(ctx) || p.wShapedLines == 0) {
    vl_qos_apply_line_shaping(ctx, false);
  } else if (over_limit(ctx)) {
    // The shared tree was built for this line's limit: rebuilt for the line rate of the others.
    ctx.ptInst->dwInfo7 = NO_LIMIT;
    vl_qos_apply_line_shaping(ctx, true);
  }
}

void vl_qos_join_check(VL_CTX_TYPE &ctx) {
  // A joining service, such as VoIP, may need a gigabit line's tree built or changed.
  if (gigabit_line(ctx)) vl_qos_apply_line_shaping(ctx, true);
}

void vl_qos_leave_check(VL_CTX_TYPE &ctx) {
  // Only a full tree depends on VoIP being present.
  if (gigabit_line(ctx) && ctx.ptInst->bShapingFull != 0) vl_qos_apply_line_shaping(ctx, false);
}

void vl_qos_rate_check(VL_CTX_TYPE &ctx) {
  const VL_CTRL_TYPE &p = vl::tVlCtrl;
  if (gigabit_line(ctx)) {
    vl_qos_apply_line_shaping(ctx, true);
    return;
  }
  // Skipped when no line is shaped or the shared tree is held at a limit.
  if (p.wShapedLines == 0 || p.bShapingLimit != 0) return;
  // Rebuilt when the rate in kbit/s differs from the rate the tree was built for, or when the line
  // is now over its limit.
  if (static_cast<uint32_t>(rate(ctx) / 1000) != p.dwShapingRate || over_limit(ctx))
    vl_qos_apply_line_shaping(ctx, true);
}
