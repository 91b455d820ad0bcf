// The router's rules of the WAN lines: four sub-modules (data, VoIP, IPTV, option), each for the line
// of its kind in the selected IP profile. A line-up event installs the kind's rules, a stop,
// deactivation or line loss removes them; every handled event ends with the ready report.
//
// The rules are tables of argument vectors: each row is the command's words with named values in
// braces, and the conditions under which it applies. Install and remove use the same rows ("{op}"
// is -A or -D; "{ins}" -I or -D); a row that is only installed says so. Values come from the line's
// binary record (addresses written as dotted numbers, ports as numbers) and from the configuration;
// interface names are taken only when they are names (1..15 of [A-Za-z0-9._-]): a line with another
// name gets none of the rows that need it, and one log line.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common_lib/configuration/source/conf_select.h"
#include "common_lib/configuration/source/predicates.h"
#include "common_lib/ip_addr_func.h"
#include "common_lib/net/netsys_ops.h"
#include "service/router/ssv_router.h"

namespace {

constexpr uint8_t SIP_MARK = 1, CLASS_SIP_MEDIA = 5, CLASS_SIP_SIGNALLING = 6;
// The VoIP TOS settings of the IP profile: media (RTP) and signalling (SIP) {mode, TOS, DSCP}.
constexpr std::size_t TOS_MEDIA_AT = 188, TOS_SIGNALLING_AT = 192;

// Conditions of a row.
enum : uint32_t {
  N_V4 = 1u << 0,          // the line has IPv4
  N_V6 = 1u << 1,          // the line has IPv6
  N_SNAT = 1u << 2,        // source NAT is on
  N_NOT_PPP = 1u << 3,     // the line is not in PPP routing mode
  N_PPP = 1u << 4,         // it is
  N_PORTS = 1u << 5,       // the line may use only a range of source ports
  N_NO_PORTS = 1u << 6,
  N_FW_ON = 1u << 7,       // the IPv6 firewall is on
  N_FW_OFF = 1u << 8,
  N_TOS_MEDIA = 1u << 9,   // a TOS value for SIP media is configured
  N_TOS_SIG = 1u << 10,    // and for SIP signalling
  N_INSTALL = 1u << 11,    // installed only, never removed
};

struct RULE_TYPE {
  uint32_t dwNeeds;
  SSV_FW_RULE_TYPE tRule;
};

const RULE_TYPE kDataRules[] = {
    {N_V4, {SSV_V4, "{ins} FORWARD -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --clamp-mss-to-pmtu"}},
    {N_V4 | N_SNAT | N_NOT_PPP | N_NO_PORTS, {SSV_V4, "-t nat {op} POSTROUTING -o {if} -j SNAT --to {ip}"}},
    {N_V4 | N_SNAT | N_NOT_PPP | N_PORTS,
     {SSV_V4, "-t nat {op} POSTROUTING -p udp -o {if} -j SNAT --to {ip}:{ports}"}},
    {N_V4 | N_SNAT | N_NOT_PPP | N_PORTS,
     {SSV_V4, "-t nat {op} POSTROUTING -p tcp -o {if} -j SNAT --to {ip}:{ports}"}},
    {N_V4 | N_SNAT | N_NOT_PPP | N_PORTS,
     {SSV_V4, "-t nat {op} POSTROUTING -p icmp -o {if} -j SNAT --to {ip}:{ports}"}},
    {N_V6 | N_FW_OFF | N_INSTALL, {SSV_V6, "{op} INPUT -i {if2} -j ACCEPT"}},
    {N_V6 | N_FW_OFF | N_INSTALL, {SSV_V6, "{op} FORWARD -i {if2} -j ACCEPT"}},
    {N_V6 | N_FW_ON, {SSV_V6, "{op} INPUT -i {if2} -j DROP"}},
    {N_V6 | N_FW_ON, {SSV_V6, "{op} FORWARD -i {if2} -d fd00::/8 -j ACCEPT"}},
    {N_V6 | N_FW_ON, {SSV_V6, "{op} FORWARD -i {if2} ! -d fd00::/8 -j DROP"}},
};

// The SIP marks, TOS values and traffic classes, for iptables and ip6tables alike.
#define SIP_MANGLE_RULES(FAMILY, TOOL)                                                                          \
  {FAMILY, {TOOL, "-t mangle {op} PREROUTING -m helper --helper sip -i {lan} -j MARK --set-mark {mark}"}},        \
      {FAMILY, {TOOL, "-t mangle {op} PREROUTING -p udp --dport {sip} -i {lan} -j MARK --set-mark {mark}"}},      \
      {FAMILY | N_TOS_MEDIA, {TOOL, "-t mangle {op} POSTROUTING -m helper --helper sip -j TOS --set-tos {tos_media}"}}, \
      {FAMILY | N_TOS_SIG, {TOOL, "-t mangle {op} POSTROUTING -p udp --dport {sip} -j TOS --set-tos {tos_sig}"}},  \
      {FAMILY, {TOOL, "-t mangle {op} POSTROUTING -m helper --helper sip -j CLASSIFY --set-class 0:{class_media}"}}, \
      {FAMILY, {TOOL, "-t mangle {op} POSTROUTING -p udp --dport {sip} -j CLASSIFY --set-class 0:{class_sig}"}}

const RULE_TYPE kVoipRules[] = {
    {N_V4 | N_SNAT | N_PPP, {SSV_V4, "-t nat {op} POSTROUTING -m mark --mark {mark} -o {if} -j SNAT --to {vl_ip}"}},
    {N_V4 | N_SNAT | N_NOT_PPP, {SSV_V4, "-t nat {op} POSTROUTING -m mark --mark {mark} -o {if} -j SNAT --to {ip}"}},
    {N_V4 | N_SNAT | N_NOT_PPP, {SSV_V4, "-t nat {op} POSTROUTING -o {if} -j SNAT --to {ip}"}},
    SIP_MANGLE_RULES(N_V4, SSV_V4),
    {N_V6 | N_FW_OFF | N_INSTALL, {SSV_V6, "{op} INPUT -i {if2} -j ACCEPT"}},
    {N_V6 | N_FW_OFF | N_INSTALL, {SSV_V6, "{op} FORWARD -i {if2} -j ACCEPT"}},
    {N_V6 | N_FW_ON, {SSV_V6, "{op} INPUT -i {if2} -j DROP"}},
    {N_V6 | N_FW_ON, {SSV_V6, "{op} FORWARD -i {if2} -j DROP"}},
    SIP_MANGLE_RULES(N_V6, SSV_V6),
};

// The IPTV and option lines: address translation only.
const RULE_TYPE kSnatRules[] = {
    {N_V4 | N_SNAT | N_NOT_PPP, {SSV_V4, "-t nat {op} POSTROUTING -o {if} -j SNAT --to {ip}"}},
};

struct SUBMODULE_TYPE {
  uint8_t bModule;
  const char *pcIdle;       // state handler names for the log texts
  const char *pcActivated;
  VL_ID_TYPE (*fpLine)();
  const RULE_TYPE *ptRules;
  std::size_t nRules;
};

const SUBMODULE_TYPE kSubmodules[] = {
    {SSV_ROUTER_MODULE_DATA, "ssv_state_data_router_idle", "ssv_state_data_router_activated", configured_data_vl,
     kDataRules, std::size(kDataRules)},
    {SSV_ROUTER_MODULE_VOIP, "ssv_state_voip_router_idle", "ssv_state_voip_router_activated", configured_voip_vl,
     kVoipRules, std::size(kVoipRules)},
    {SSV_ROUTER_MODULE_IPTV, "ssv_state_iptv_router_idle", "ssv_state_iptv_router_activated", configured_igmp_vl,
     kSnatRules, std::size(kSnatRules)},
    {SSV_ROUTER_MODULE_OPT, "ssv_state_opt_router_idle", "ssv_state_opt_router_activated", configured_opt_vl,
     kSnatRules, std::size(kSnatRules)},
};

// The TOS value of a TOS setting {mode, TOS, DSCP}: mode 0 the TOS value, 1 the DSCP value shifted
// to its place; -1 for another mode (no rule).
int tos_value(const IP_PROFILE_TYPE *ip, std::size_t at) {
  if (ip == nullptr) return -1;
  const uint8_t *s = reinterpret_cast<const uint8_t *>(ip) + at;
  if (s[0] == 0) return s[1];
  if (s[0] == 1) return (s[2] << 2) & 0xFF;
  return -1;
}

std::string number(unsigned v) { return std::to_string(v); }

std::string dotted(const IP_ADDR_NUMB_TYPE &a) {
  char text[16];
  ip_addr_numb_to_str(text, &a);
  return text;
}

// The name of a line record's 20-byte field, or "" when it is no interface name (the rows that need
// it are then not run).
std::string if_name(const char (&field)[VL_IP_IF_NAME_SIZE]) {
  std::string name(field, strnlen(field, sizeof field));
  return ssv_router_if_name_ok(name) ? name : "";
}

// The values and conditions of a sub-module's line, as they hold now.
uint32_t line_values(uint8_t vl, SSV_ROUTER_VALUES_TYPE *v) {
  const SSV_ROUTER_DATA_TYPE &r = ssv_router_data();
  const VL_IP_INFO_TYPE &info = r.a1tLineInfo[vl];
  const IP_PROFILE_TYPE *ip = conf_selected_ip_profile(&sv::conf());
  uint32_t holds = 0;
  if (r.a1bHasIpv4[vl] != 0) holds |= N_V4;
  if (r.a1bHasIpv6[vl] != 0) holds |= N_V6;
  if (r.bSnat != 0) holds |= N_SNAT;
  holds |= ssv_router_ppp_routing(vl) ? N_PPP : N_NOT_PPP;
  holds |= info.bMapEPortRestricted != 0 ? N_PORTS : N_NO_PORTS;
  holds |= r.bIpv6Firewall != 0 ? N_FW_ON : N_FW_OFF;
  const int tos_media = tos_value(ip, TOS_MEDIA_AT), tos_sig = tos_value(ip, TOS_SIGNALLING_AT);
  if (tos_media >= 0) holds |= N_TOS_MEDIA;
  if (tos_sig >= 0) holds |= N_TOS_SIG;
  (*v)["if"] = if_name(info.acIfName);
  (*v)["if2"] = if_name(info.acIfName2);
  (*v)["lan"] = if_name(r.a1tLineInfo[VL_ROUTER_LAN].acIfName);
  (*v)["ip"] = dotted(info.tIpAddr);
  (*v)["ports"] = number(info.wMapEFirstPort.get()) + "-" + number(info.wMapELastPort.get());
  const VIRTUAL_PROFILE_TYPE *rec = conf_vl_record(&sv::conf(), vl);
  (*v)["vl_ip"] = rec != nullptr ? dotted(rec->tIpv4.tAddress) : "";
  (*v)["sip"] = number(r.wSipPort);
  (*v)["mark"] = number(SIP_MARK);
  (*v)["tos_media"] = tos_media >= 0 ? number(static_cast<unsigned>(tos_media)) : "";
  (*v)["tos_sig"] = tos_sig >= 0 ? number(static_cast<unsigned>(tos_sig)) : "";
  (*v)["class_media"] = number(CLASS_SIP_MEDIA);
  (*v)["class_sig"] = number(CLASS_SIP_SIGNALLING);
  return holds;
}

// Installs (true) or removes the rows of a sub-module for its line.
void apply(const SUBMODULE_TYPE &s, bool install, const char *f) {
  const uint8_t vl = s.fpLine();
  if (vl >= NOF_VIRTUAL_LINES) return;
  SSV_ROUTER_VALUES_TYPE v;
  const uint32_t holds = line_values(vl, &v);
  v["op"] = install ? "-A" : "-D";
  v["ins"] = install ? "-I" : "-D";
  bool skipped = false;
  for (std::size_t i = 0; i < s.nRules; ++i) {
    const RULE_TYPE &rule = s.ptRules[i];
    if ((rule.dwNeeds & ~N_INSTALL & ~holds) != 0) continue;
    if (!install && (rule.dwNeeds & N_INSTALL) != 0) continue;
    if (ssv_router_run(rule.tRule, &v) == SSV_ROUTER_RUN_BAD_VALUE) skipped = true;
  }
  // One line per install or removal, whatever number of rows it cost.
  if (skipped) sv_log("SV %s: line %u or the LAN line has no usable interface name, rules skipped", f, vl);
}

const SUBMODULE_TYPE &submodule_of(uint32_t state_owner) { return kSubmodules[state_owner]; }

bool line_up(uint8_t vl) { return vl < NOF_VIRTUAL_LINES && ssv_router_data().a1bLineUp[vl] != 0; }

template <std::size_t K>
void state_idle(SV_CTX_TYPE &ctx) {
  const SUBMODULE_TYPE &s = submodule_of(K);
  const uint16_t t = msg_type(sv::msg(ctx));
  const uint8_t e = sv::event(ctx);
  if (t != MSG_CC_COMMON) {
    sv_log("SV %s:   unhandled message: %d", s.pcIdle, t);
    return;
  }
  if (e == SV_CC_EV_START || e == CC_EV_ACTIVATED) {
    const bool voip_waits = s.bModule == SSV_ROUTER_MODULE_VOIP && !(line_up(VL_ROUTER_LAN) && line_up(s.fpLine()));
    if (!voip_waits) {
      apply(s, true, s.pcIdle);
      ssv_router_module_set_state(s.bModule, SSV_STATE_ACTIVATED);
    }
    ssv_router_send_submodule_ready(s.bModule);
  } else if (e == CC_EV_FAILED) {
    ssv_router_send_submodule_ready(s.bModule);
  } else {
    sv_log("SV %s:   unhandled MSG_CC_COMMON event: %d", s.pcIdle, e);
  }
}

template <std::size_t K>
void state_activated(SV_CTX_TYPE &ctx) {
  const SUBMODULE_TYPE &s = submodule_of(K);
  const uint16_t t = msg_type(sv::msg(ctx));
  const uint8_t e = sv::event(ctx);
  if (t != MSG_CC_COMMON) {
    sv_log("SV %s:   unhandled message: %d", s.pcActivated, t);
    return;
  }
  if (e == SV_CC_EV_STOP || e == CC_EV_DEACTIVATE || e == CC_EV_FAILED) {
    apply(s, false, s.pcActivated);
    ssv_router_module_set_state(s.bModule, SSV_STATE_IDLE);
    ssv_router_send_submodule_ready(s.bModule);
  } else {
    sv_log("SV %s:   unhandled MSG_CC_COMMON event: %d", s.pcActivated, e);
  }
}

template <std::size_t K>
void register_submodule(const char *idle_name, const char *activated_name) {
  const ADT_SM_STATE_DEF_TYPE states[] = {
      {SSV_STATE_IDLE, idle_name, nullptr, LINE_STATE_THUNK<state_idle<K>>::run},
      {SSV_STATE_ACTIVATED, activated_name, nullptr, LINE_STATE_THUNK<state_activated<K>>::run},
  };
  ssv_router_register_module(kSubmodules[K].bModule, states, 2);
}

}  // namespace

bool ssv_router_if_name_ok(const std::string &name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int ssv_router_run(const SSV_FW_RULE_TYPE &rule, const SSV_ROUTER_VALUES_TYPE *values) {
  std::vector<std::string> words;
  const char *p = rule.pcWords;
  while (*p != '\0') {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    const char *end = strchr(p, ' ');
    if (end == nullptr) end = p + strlen(p);
    std::string word(p, end);
    p = end;
    // Every "{name}" of the word becomes its value; a value that is missing or empty is not run.
    for (std::size_t open = word.find('{'); open != std::string::npos; open = word.find('{', open)) {
      const std::size_t close = word.find('}', open);
      if (close == std::string::npos || values == nullptr) return SSV_ROUTER_RUN_BAD_VALUE;
      const auto it = values->find(word.substr(open + 1, close - open - 1));
      if (it == values->end() || it->second.empty()) return SSV_ROUTER_RUN_BAD_VALUE;
      word.replace(open, close - open + 1, it->second);
      open += it->second.size();
    }
    words.push_back(std::move(word));
  }
  return netsys_firewall_words(rule.eTool, words);
}

void reg_ssv_router_data_sm() { register_submodule<0>("SSV_ROUTER_DATA_STATE_IDLE", "SSV_ROUTER_DATA_STATE_ACTIVATED"); }
void reg_ssv_router_voip_sm() { register_submodule<1>("SSV_ROUTER_VOIP_STATE_IDLE", "SSV_ROUTER_VOIP_STATE_ACTIVATED"); }
void reg_ssv_router_iptv_sm() { register_submodule<2>("SSV_ROUTER_IPTV_STATE_IDLE", "SSV_ROUTER_IPTV_STATE_ACTIVATED"); }
void reg_ssv_router_opt_sm() { register_submodule<3>("SSV_ROUTER_OPT_STATE_IDLE", "SSV_ROUTER_OPT_STATE_ACTIVATED"); }
