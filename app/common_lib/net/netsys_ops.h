// The operations of the network seam: each change a module makes to the network, named by what it
// does (a link up, an address added, a route, a rule, a bridge port, a VLAN device, a firewall
// rule, a queueing discipline...). Each operation builds the argument vector of the device's program
// for it, here and nowhere else, and runs it through the seam (netsys.h): the recording
// implementation of the tests keeps it, the platform's runs it, and the command log gets it.
//
// The device's modules name some programs in more than one way ("ip" and "/usr/appl/ip",
// "iptables" and "/usr/sbin/iptables"); a module keeps the form its command lines have always had
// by naming it (NETSYS_IP, NETSYS_IP_APPL, ...). Values such as names and addresses always stay one
// word each, whatever they hold. Results are those of netsys_run: the program's raw wait status (0:
// it ended with exit status 0), or -1 with errno when it was not run.
//
// The words each builds, with [optional parts]:
//   netsys_link_set        ifconfig DEV [hw ether MAC] [ADDR [netmask MASK]] [hw ether MAC (mac last)]
//                                   [mtu N] [txqueuelen N] [up|down]
//   netsys_ip_link_state   IP link set DEV up|down
//   netsys_ip_link_arp     ip link set dev DEV arp on|off
//   netsys_addr_add/_del   IP [-6] addr add|del ADDR[/LEN] [peer PEER] dev DEV [nodad]
//   netsys_route_add/_del  IP [-4|-6] route add|del DEST[/PREFIX] [via GW] [src SRC] [dev DEV] [table T]
//   netsys_rule_add/_del   ip rule add|del from FROM [fwmark MARK] table T
//   netsys_neigh_add       IP -6 neigh add ADDR lladdr MAC dev DEV
//   netsys_arp_add         arp -i DEV -s ADDR MAC
//   netsys_tunnel_add      IP -6 tunnel add NAME mode ipip6 encaplimit none remote R local L [dev DEV]
//   netsys_tunnel_del      IP tunnel del NAME
//   netsys_bridge_add      brctl addbr BR; brctl setfd BR 1; brctl stp BR 0
//   netsys_bridge_del      brctl delbr BR
//   netsys_bridge_port     brctl addif|delif BR DEV
//   netsys_bridge_port_down_up  ifconfig DEV down; brctl addif|delif BR DEV; ifconfig DEV mtu N up
//   netsys_vlan_add        vconfig add DEV VID
//   netsys_vlan_del        vconfig rem DEV
//   netsys_vlan_egress     vconfig set_egress_map DEV SKB_PRIO VLAN_PRIO
//   netsys_vlan_tpid       vconfig set_tpid DEV TPID
//   netsys_firewall        iptables|/usr/sbin/iptables|/usr/sbin/ip6tables|ebtables RULE...
//   netsys_traffic         tc RULE...
//   netsys_kernel_module   modprobe NAME [OPTION]
// and netsys_write (netsys.h) for a setting of the network stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The routing program as a module's command lines name it.
enum NETSYS_IP_TOOL : uint8_t {
  NETSYS_IP,       // "ip"
  NETSYS_IP_APPL,  // "/usr/appl/ip"
};

// The firewall program as a module's command lines name it.
enum NETSYS_FW_TOOL : uint8_t {
  NETSYS_IPTABLES,        // "iptables"
  NETSYS_IPTABLES_SBIN,   // "/usr/sbin/iptables"
  NETSYS_IP6TABLES_SBIN,  // "/usr/sbin/ip6tables"
  NETSYS_EBTABLES,        // "ebtables"
};

// The program's name for the tool.
const char *netsys_ip_program(NETSYS_IP_TOOL tool);
const char *netsys_fw_program(NETSYS_FW_TOOL tool);

// ---- links ----

enum NETSYS_LINK_STATE : uint8_t { NETSYS_KEEP, NETSYS_UP, NETSYS_DOWN };

// What one ifconfig run sets on a link; what is left out (NULL, 0, NETSYS_KEEP) is not written. In
// this header a NULL text leaves its part out, an empty one only its value (as "KEY $EMPTY" does).
struct NETSYS_LINK_SET_TYPE {
  const char *pcMac = nullptr;   // "hw ether MAC", the text as the line writes it (netsys_mac_text)
  const char *pcAddr = nullptr;  // an IPv4 address ("0.0.0.0" takes the address away)
  const char *pcMask = nullptr;  // "netmask MASK" after the address
  bool boMacLast = false;        // "hw ether MAC" after the address and mask instead of before them
  int iMtu = 0;                  // > 0: "mtu N"
  int iTxQueueLen = 0;           // > 0: "txqueuelen N"
  NETSYS_LINK_STATE eState = NETSYS_KEEP;
};
int netsys_link_set(const char *dev, const NETSYS_LINK_SET_TYPE &set);
// ifconfig DEV up / ifconfig DEV down / ifconfig DEV mtu N up.
int netsys_link_up(const char *dev);
int netsys_link_down(const char *dev);
int netsys_link_up_mtu(const char *dev, int mtu);

// IP link set DEV up|down.
int netsys_ip_link_state(NETSYS_IP_TOOL tool, const char *dev, bool up);
// ip link set dev DEV arp on|off.
int netsys_ip_link_arp(const char *dev, bool on);

// The MAC address as text for the commands: "%02x:..." (NETSYS_MAC_LOWER), "%02X:..."
// (NETSYS_MAC_UPPER) or "%x:..." without leading zeros (NETSYS_MAC_SHORT). out holds 18 bytes.
enum NETSYS_MAC_FORM : uint8_t { NETSYS_MAC_LOWER, NETSYS_MAC_UPPER, NETSYS_MAC_SHORT };
inline constexpr unsigned NETSYS_MAC_TEXT_SIZE = 18;
const char *netsys_mac_text(const uint8_t mac[6], NETSYS_MAC_FORM form, char out[NETSYS_MAC_TEXT_SIZE]);

// ---- addresses, routes, rules, neighbours, tunnels ----

struct NETSYS_ADDR_OP_TYPE {
  bool boIpv6 = false;           // "-6"
  const char *pcAddr = nullptr;  // the address
  int iPrefixLen = -1;           // >= 0: "ADDR/LEN"
  const char *pcPeer = nullptr;  // "peer PEER"
  const char *pcDev = nullptr;   // "dev DEV"
  bool boNoDad = false;          // "nodad" at the end
};
int netsys_addr_add(NETSYS_IP_TOOL tool, const NETSYS_ADDR_OP_TYPE &a);
int netsys_addr_del(NETSYS_IP_TOOL tool, const NETSYS_ADDR_OP_TYPE &a);

struct NETSYS_ROUTE_TYPE {
  const char *pcFamily = nullptr;  // "-4" or "-6" before "route"; NULL or "": none
  const char *pcDest = nullptr;    // "default" or the network
  const char *pcPrefix = nullptr;  // "DEST/PREFIX": a length or a netmask as text
  const char *pcVia = nullptr;     // "via GATEWAY"
  const char *pcSrc = nullptr;     // "src ADDRESS"
  const char *pcDev = nullptr;     // "dev DEV"
  const char *pcTable = nullptr;   // "table TABLE"
};
int netsys_route_add(NETSYS_IP_TOOL tool, const NETSYS_ROUTE_TYPE &r);
int netsys_route_del(NETSYS_IP_TOOL tool, const NETSYS_ROUTE_TYPE &r);

struct NETSYS_RULE_TYPE {
  const char *pcFrom = nullptr;    // "from FROM" ("all", an address)
  const char *pcFwmark = nullptr;  // "fwmark MARK", the mark as the line writes it
  const char *pcTable = nullptr;   // "table TABLE"
};
int netsys_rule_add(const NETSYS_RULE_TYPE &r);
int netsys_rule_del(const NETSYS_RULE_TYPE &r);

// IP -6 neigh add ADDR lladdr MAC dev DEV.
int netsys_neigh_add(NETSYS_IP_TOOL tool, const char *addr, const char *mac, const char *dev);
// arp -i DEV -s ADDR MAC.
int netsys_arp_add(const char *dev, const char *addr, const char *mac);

// An IPv4-in-IPv6 tunnel: IP -6 tunnel add NAME mode ipip6 encaplimit none remote R local L [dev DEV].
int netsys_tunnel_add(NETSYS_IP_TOOL tool, const char *name, const char *remote, const char *local, const char *dev);
// IP tunnel del NAME.
int netsys_tunnel_del(NETSYS_IP_TOOL tool, const char *name);

// ---- bridges and VLAN devices ----

// A bridge without forwarding delay and spanning tree: brctl addbr, setfd 1, stp 0. The first
// failure, or 0.
int netsys_bridge_add(const char *bridge);
int netsys_bridge_del(const char *bridge);
// brctl addif|delif BRIDGE DEV.
int netsys_bridge_port(const char *bridge, const char *dev, bool add);
// A port taken into or out of the bridge while it is down, then up again at MTU:
// ifconfig DEV down; brctl addif|delif BRIDGE DEV; ifconfig DEV mtu MTU up. The first failure, or 0.
int netsys_bridge_port_down_up(const char *bridge, const char *dev, bool add, int mtu);

int netsys_vlan_add(const char *dev, int vid);
int netsys_vlan_del(const char *dev);
int netsys_vlan_egress(const char *dev, int skb_priority, int vlan_priority);
int netsys_vlan_tpid(const char *dev, int tpid);

// ---- firewall, traffic control, drivers ----

// The firewall program with the words of RULE_FORMAT, formatted as netsys_cmd formats its text.
int netsys_firewall(NETSYS_FW_TOOL tool, const char *rule_format, ...) __attribute__((format(printf, 2, 3)));
// The firewall program with these words, each one word as it is (empty ones left out).
int netsys_firewall_words(NETSYS_FW_TOOL tool, const std::vector<std::string> &rule);
// tc with the words of RULE_FORMAT; flags as netsys_run's (NETSYS_QUIET).
int netsys_traffic(unsigned flags, const char *rule_format, ...) __attribute__((format(printf, 2, 3)));
// modprobe NAME [OPTION].
int netsys_kernel_module(const char *name, const char *option);
