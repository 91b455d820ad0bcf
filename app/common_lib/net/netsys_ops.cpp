/*
 * Builds the argument vector of each named network operation and runs it through NetsysArgv. The
 * Args wrapper drops NULL and empty words, so a missing optional part leaves no empty argument
 * behind, and option() adds a key only when its value pointer is not NULL. Shared builders serve
 * the add and del pairs of addresses, routes and rules, while the firewall and tc operations split
 * a printf format into words as netsys_cmd does. Each result is netsys_run's.
 */
#include "common_lib/net/netsys_ops.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "common_lib/net/netsys.h"

namespace {

// NULL and "" both count as not given.
bool given(const char *text) { return text != nullptr && text[0] != '\0'; }

// An argument vector whose empty words are left out, as the shell leaves out an empty value.
class Args : public NetsysArgv {
 public:
  // This hides NetsysArgv::word rather than overriding it, so only calls made through an Args drop
  // empty words; a chain that continues after words() or vwords() reaches the base's word.
  Args &word(const char *text) {
    if (given(text)) NetsysArgv::word(text);
    return *this;
  }
  Args &word(const std::string &text) { return word(text.c_str()); }
};

// KEY VALUE when there is a value (not NULL); an empty value is left out after its key, as the
// shell leaves it out of "KEY $VALUE".
void option(Args &a, const char *key, const char *value) {
  if (value != nullptr) a.word(key).word(value);
}

int run(Args &a, unsigned flags = 0) { return a.run(flags); }

// With NETSYS_IP, boIpv6 true, pcAddr "fe80::1", iPrefixLen 64 and pcDev "eth0" this builds: ip -6
// addr add fe80::1/64 dev eth0.
int addr_op(NETSYS_IP_TOOL tool, const char *verb, const NETSYS_ADDR_OP_TYPE &o) {
  Args a;
  a.word(netsys_ip_program(tool));
  if (o.boIpv6) a.word("-6");
  a.word("addr").word(verb);
  std::string addr = o.pcAddr != nullptr ? o.pcAddr : "";
  // A negative length leaves the address bare, while 0 still appends "/0".
  if (o.iPrefixLen >= 0) addr += "/" + std::to_string(o.iPrefixLen);
  a.word(addr);
  option(a, "peer", o.pcPeer);
  option(a, "dev", o.pcDev);
  if (o.boNoDad) a.word("nodad");
  return run(a);
}

int route_op(NETSYS_IP_TOOL tool, const char *verb, const NETSYS_ROUTE_TYPE &r) {
  Args a;
  a.word(netsys_ip_program(tool));
  // A NULL or empty family adds no word.
  a.word(r.pcFamily);
  a.word("route").word(verb);
  std::string dest = r.pcDest != nullptr ? r.pcDest : "";
  if (r.pcPrefix != nullptr) dest = dest + "/" + r.pcPrefix;
  a.word(dest);
  option(a, "via", r.pcVia);
  option(a, "src", r.pcSrc);
  option(a, "dev", r.pcDev);
  option(a, "table", r.pcTable);
  return run(a);
}

int rule_op(const char *verb, const NETSYS_RULE_TYPE &r) {
  Args a;
  // Rules always run plain "ip"; there is no tool choice here.
  a.word("ip").word("rule").word(verb);
  option(a, "from", r.pcFrom);
  option(a, "fwmark", r.pcFwmark);
  option(a, "table", r.pcTable);
  return run(a);
}

// The program and then the words of the format.
int program_words(const char *program, unsigned flags, const char *format, va_list ap) {
  Args a;
  // vwords consumes ap, so each caller wraps this call in its own va_start and va_end.
  a.word(program).vwords(format, ap);
  return run(a, flags);
}

}  // namespace

// Any tool other than NETSYS_IP_APPL yields "ip".
const char *netsys_ip_program(NETSYS_IP_TOOL tool) { return tool == NETSYS_IP_APPL ? "/usr/appl/ip" : "ip"; }

const char *netsys_fw_program(NETSYS_FW_TOOL tool) {
  switch (tool) {
    case NETSYS_IPTABLES_SBIN:
      return "/usr/sbin/iptables";
    case NETSYS_IP6TABLES_SBIN:
      return "/usr/sbin/ip6tables";
    case NETSYS_EBTABLES:
      return "ebtables";
    // NETSYS_IPTABLES, and any value outside the enum, fall through to "iptables".
    case NETSYS_IPTABLES:
      break;
  }
  return "iptables";
}

// ---- links ----

int netsys_link_set(const char *dev, const NETSYS_LINK_SET_TYPE &s) {
  Args a;
  a.word("ifconfig").word(dev);
  // A lambda, so the same "hw ether MAC" words can go before or after the address, as boMacLast
  // chooses.
  const auto mac = [&] {
    if (s.pcMac != nullptr) a.word("hw").word("ether").word(s.pcMac);
  };
  if (!s.boMacLast) mac();
  a.word(s.pcAddr);
  option(a, "netmask", s.pcMask);
  if (s.boMacLast) mac();
  // words() formats the number and splits at the blank, giving the two words "mtu" and "1500" for
  // 1500.
  if (s.iMtu > 0) a.words("mtu %d", s.iMtu);
  if (s.iTxQueueLen > 0) a.words("txqueuelen %d", s.iTxQueueLen);
  if (s.eState != NETSYS_KEEP) a.word(s.eState == NETSYS_UP ? "up" : "down");
  return run(a);
}

int netsys_link_up(const char *dev) { return netsys_link_set(dev, {.eState = NETSYS_UP}); }
int netsys_link_down(const char *dev) { return netsys_link_set(dev, {.eState = NETSYS_DOWN}); }
// An MTU of 0 or less leaves "mtu" out, so the command becomes ifconfig DEV up.
int netsys_link_up_mtu(const char *dev, int mtu) { return netsys_link_set(dev, {.iMtu = mtu, .eState = NETSYS_UP}); }

int netsys_ip_link_state(NETSYS_IP_TOOL tool, const char *dev, bool up) {
  Args a;
  a.word(netsys_ip_program(tool)).word("link").word("set").word(dev).word(up ? "up" : "down");
  return run(a);
}

int netsys_ip_link_arp(const char *dev, bool on) {
  Args a;
  a.word("ip").word("link").word("set").word("dev").word(dev).word("arp").word(on ? "on" : "off");
  return run(a);
}

const char *netsys_mac_text(const uint8_t m[6], NETSYS_MAC_FORM form, char out[NETSYS_MAC_TEXT_SIZE]) {
  const char *format = form == NETSYS_MAC_UPPER   ? "%02X:%02X:%02X:%02X:%02X:%02X"
                       : form == NETSYS_MAC_SHORT ? "%x:%x:%x:%x:%x:%x"
                                                  : "%02x:%02x:%02x:%02x:%02x:%02x";
  // Two-digit forms fill 17 characters plus the NUL, so 18 bytes always suffice; the short form is
  // no longer.
  snprintf(out, NETSYS_MAC_TEXT_SIZE, format, m[0], m[1], m[2], m[3], m[4], m[5]);
  return out;
}

// ---- addresses, routes, rules, neighbours, tunnels ----

int netsys_addr_add(NETSYS_IP_TOOL tool, const NETSYS_ADDR_OP_TYPE &a) { return addr_op(tool, "add", a); }
int netsys_addr_del(NETSYS_IP_TOOL tool, const NETSYS_ADDR_OP_TYPE &a) { return addr_op(tool, "del", a); }
int netsys_route_add(NETSYS_IP_TOOL tool, const NETSYS_ROUTE_TYPE &r) { return route_op(tool, "add", r); }
int netsys_route_del(NETSYS_IP_TOOL tool, const NETSYS_ROUTE_TYPE &r) { return route_op(tool, "del", r); }
int netsys_rule_add(const NETSYS_RULE_TYPE &r) { return rule_op("add", r); }
int netsys_rule_del(const NETSYS_RULE_TYPE &r) { return rule_op("del", r); }

int netsys_neigh_add(NETSYS_IP_TOOL tool, const char *addr, const char *mac, const char *dev) {
  Args a;
  // Neighbour entries are always IPv6, whatever the tool.
  a.word(netsys_ip_program(tool)).word("-6").word("neigh").word("add").word(addr).word("lladdr").word(mac);
  a.word("dev").word(dev);
  return run(a);
}

int netsys_arp_add(const char *dev, const char *addr, const char *mac) {
  Args a;
  a.word("arp").word("-i").word(dev).word("-s").word(addr).word(mac);
  return run(a);
}

int netsys_tunnel_add(NETSYS_IP_TOOL tool, const char *name, const char *remote, const char *local, const char *dev) {
  Args a;
  a.word(netsys_ip_program(tool)).word("-6").word("tunnel").word("add").word(name);
  a.word("mode").word("ipip6").word("encaplimit").word("none").word("remote").word(remote).word("local").word(local);
  option(a, "dev", dev);
  return run(a);
}

int netsys_tunnel_del(NETSYS_IP_TOOL tool, const char *name) {
  Args a;
  // Unlike netsys_tunnel_add, no "-6" precedes "tunnel".
  a.word(netsys_ip_program(tool)).word("tunnel").word("del").word(name);
  return run(a);
}

// ---- bridges and VLAN devices ----

int netsys_bridge_add(const char *bridge) {
  const char *const steps[][4] = {
      {"addbr", nullptr},
      {"setfd", "1"},
      {"stp", "0"},
  };
  // Every step runs even after a failure, and the first nonzero status is kept: addbr 0, setfd
  // 256, stp 0 returns 256.
  int first = 0;
  for (const auto &s : steps) {
    Args a;
    a.word("brctl").word(s[0]).word(bridge);
    if (s[1] != nullptr) a.word(s[1]);
    const int r = run(a);
    if (first == 0) first = r;
  }
  return first;
}

int netsys_bridge_del(const char *bridge) {
  Args a;
  a.word("brctl").word("delbr").word(bridge);
  return run(a);
}

int netsys_bridge_port(const char *bridge, const char *dev, bool add) {
  Args a;
  a.word("brctl").word(add ? "addif" : "delif").word(bridge).word(dev);
  return run(a);
}

int netsys_bridge_port_down_up(const char *bridge, const char *dev, bool add, int mtu) {
  // All three steps run whatever the earlier ones returned, so the port is brought back up even
  // when the bridge change failed.
  const int down = netsys_link_down(dev);
  const int port = netsys_bridge_port(bridge, dev, add);
  const int up = netsys_link_up_mtu(dev, mtu);
  // Returns the first nonzero status in the order down, port, up, or 0.
  return down != 0 ? down : port != 0 ? port : up;
}

int netsys_vlan_add(const char *dev, int vid) {
  Args a;
  a.word("vconfig").word("add").word(dev).words("%d", vid);
  return run(a);
}

int netsys_vlan_del(const char *dev) {
  Args a;
  a.word("vconfig").word("rem").word(dev);
  return run(a);
}

int netsys_vlan_egress(const char *dev, int skb_priority, int vlan_priority) {
  Args a;
  // The blank splits the format into two words, one for each priority.
  a.word("vconfig").word("set_egress_map").word(dev).words("%d %d", skb_priority, vlan_priority);
  return run(a);
}

int netsys_vlan_tpid(const char *dev, int tpid) {
  Args a;
  a.word("vconfig").word("set_tpid").word(dev).words("%d", tpid);
  return run(a);
}

// ---- firewall, traffic control, drivers ----

int netsys_firewall(NETSYS_FW_TOOL tool, const char *rule_format, ...) {
  va_list ap;
  va_start(ap, rule_format);
  const int r = program_words(netsys_fw_program(tool), 0, rule_format, ap);
  va_end(ap);
  return r;
}

int netsys_firewall_words(NETSYS_FW_TOOL tool, const std::vector<std::string> &rule) {
  Args a;
  a.word(netsys_fw_program(tool));
  // Each element becomes one word as it stands, blanks included; empty elements are dropped.
  for (const std::string &w : rule) a.word(w);
  return run(a);
}

int netsys_traffic(unsigned flags, const char *rule_format, ...) {
  va_list ap;
  va_start(ap, rule_format);
  const int r = program_words("tc", flags, rule_format, ap);
  va_end(ap);
  return r;
}

int netsys_kernel_module(const char *name, const char *option_text) {
  Args a;
  a.word("modprobe").word(name);
  // A NULL or empty option leaves only modprobe NAME; otherwise the whole text is one argument, so
  // "a=1 b=2" reaches modprobe as a single word.
  a.word(option_text);
  return run(a);
}
