// The network seam against its recording implementation: how command texts become argument
// vectors, which settings may be written, and the questions answered from the test's table. Last,
// the platform's implementation outside a named network namespace.
#include <net/if.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/net/netsys.h"
#include "common_lib/net/netsys_ops.h"
#include "common_lib/net/netsys_undo.h"
#include "support/netsys_record.h"
#include "support/sandbox.h"

using Words = std::vector<std::string>;

namespace {

class Netsys : public ::testing::Test {
 protected:
  testsupport::NetsysRecord rec;
};

TEST_F(Netsys, CommandTextsAreSplitAtTheirBlanksBeforeTheValuesGoIn) {
  // Each byte goes through "%02x", so 0x0a prints as "0a". The colons hold no blank, so the whole
  // address comes out as the single word "02:0a:0b:0c:0d:fe".
  const uint8_t m[6] = {0x02, 0x0a, 0x0b, 0x0c, 0x0d, 0xfe};
  EXPECT_EQ(netsys_cmd("ifconfig %s mtu %d up", "eth0.7", 1500), 0);
  EXPECT_EQ(netsys_cmd("ifconfig %s hw ether %02x:%02x:%02x:%02x:%02x:%02x", "br0", m[0], m[1], m[2], m[3], m[4], m[5]),
            0);
  // A trailing line end and blanks in a row separate words like one space.
  EXPECT_EQ(netsys_cmd("ip route add %s/%s via %s dev %s table %s\n", "10.1.0.0", "255.255.0.0", "10.0.0.1", "eth0",
                       "data"),
            0);
  // Leading and trailing blanks, runs of blanks and the tab give no empty words. The expected
  // vector for this call has exactly six words.
  EXPECT_EQ(netsys_cmd("  tc   qdisc\tdel dev %s root ", "ppp0"), 0);
  // Values never split or add words, whatever they hold; an empty value word is left out.
  EXPECT_EQ(netsys_cmd("brctl addif bridge%d %s", 0, "eth0 ; reboot"), 0);
  EXPECT_EQ(netsys_cmd("ifconfig %s %s 0.0.0.0 mtu 1500 up", "eth0.7", ""), 0);
  // "%s/%d" is one word of the format, so "2001:db8::" and 32 join as the single word
  // "2001:db8::/32". The "-6" value takes the place of its own word.
  EXPECT_EQ(netsys_cmd("/usr/appl/ip %s route add %s/%d via %s dev %s table %s", "-6", "2001:db8::", 32, "fe80::1",
                       "eth0", "voip"),
            0);
  // "%x" writes the mark in hex without a prefix. Here 8 gives "8"; 26 would give "1a".
  EXPECT_EQ(netsys_cmd("ip rule add from all fwmark %x table %s", 8, "iptv"), 0);
  // "%%" yields a literal "%", so the word is "100%". The text "$(x)" is kept as given in the
  // recorded words, with no expansion.
  EXPECT_EQ(netsys_cmd("echo 100%% %s", "$(x)"), 0);
  // There is one expected vector per call above, in the order of the calls, since actions() gives
  // every run so far.
  const std::vector<Words> want = {
      {"ifconfig", "eth0.7", "mtu", "1500", "up"},
      {"ifconfig", "br0", "hw", "ether", "02:0a:0b:0c:0d:fe"},
      {"ip", "route", "add", "10.1.0.0/255.255.0.0", "via", "10.0.0.1", "dev", "eth0", "table", "data"},
      {"tc", "qdisc", "del", "dev", "ppp0", "root"},
      {"brctl", "addif", "bridge0", "eth0 ; reboot"},
      {"ifconfig", "eth0.7", "0.0.0.0", "mtu", "1500", "up"},
      {"/usr/appl/ip", "-6", "route", "add", "2001:db8::/32", "via", "fe80::1", "dev", "eth0", "table", "voip"},
      {"ip", "rule", "add", "from", "all", "fwmark", "8", "table", "iptv"},
      {"echo", "100%", "$(x)"},
  };
  EXPECT_EQ(rec.actions(), want);
}

// NetsysArgv gathers words over several words() calls. Each format is split at its blanks and
// filled like netsys_cmd, so an optional part such as the hardware address can be added or left
// out.
TEST_F(Netsys, ArgumentVectorsWithOptionalWordsAndTheProgramsResult) {
  const uint8_t m[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  for (const bool with_mac : {true, false}) {
    NetsysArgv a;
    a.words("ifconfig %s", "eth0.100.7");
    // "%02X" prints in upper case, so 0x1a becomes "1A". The second pass leaves these three words
    // out of the vector.
    if (with_mac) a.words("hw ether %02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    a.words("0.0.0.0 mtu %d up", 1590);
    // No answer was set for this line, and the run is expected to give 0.
    EXPECT_EQ(a.run(), 0);
  }
  const std::vector<Words> want = {
      {"ifconfig", "eth0.100.7", "hw", "ether", "00:1A:2B:3C:4D:5E", "0.0.0.0", "mtu", "1590", "up"},
      {"ifconfig", "eth0.100.7", "0.0.0.0", "mtu", "1590", "up"},
  };
  EXPECT_EQ(rec.actions(), want);

  // The wait status comes back as system() gives it; nothing is run for an empty vector.
  rec.answer("vconfig add eth0 7", 3);
  // The answer's 3 comes back in wait-status form, as system() returns it. WEXITSTATUS recovers
  // the 3 from the packed value (3 << 8, that is 768).
  const int status = netsys_cmd("vconfig add %s %d", "eth0", 7);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
  NetsysArgv empty;
  // errno is cleared first, so the EINVAL checked below can only come from run().
  errno = 0;
  EXPECT_EQ(empty.run(), -1);
  EXPECT_EQ(errno, EINVAL);
  // A text of blanks only splits into no words, so it fails like the empty vector.
  EXPECT_EQ(netsys_cmd(" "), -1);
  // Three runs are recorded: the two ifconfig vectors and the vconfig line. Neither empty call
  // reached the record.
  EXPECT_EQ(rec.actions().size(), 3u);
}

// Every operation with the command line it runs: the one place where the modules' command lines
// are written down. Values stay one word each; empty values are left out as the shell leaves them.
TEST_F(Netsys, OperationsRunTheirCommandLines) {
  // One address is turned into three text forms, and each case below picks the form its command
  // line needs.
  const uint8_t m[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  char lower[NETSYS_MAC_TEXT_SIZE], upper[NETSYS_MAC_TEXT_SIZE], shorter[NETSYS_MAC_TEXT_SIZE];
  // The lower-case form pads every byte to two digits: "00:1a:2b:3c:4d:5e".
  netsys_mac_text(m, NETSYS_MAC_LOWER, lower);
  // The upper-case form is "00:1A:2B:3C:4D:5E".
  netsys_mac_text(m, NETSYS_MAC_UPPER, upper);
  // The short form drops a byte's leading zero. Only the first byte has one here, which gives
  // "0:1a:2b:3c:4d:5e".
  netsys_mac_text(m, NETSYS_MAC_SHORT, shorter);
  // The three MAC texts are passed to op so that each case can choose one. The lambdas take no
  // captures, so even the generic ones convert to this plain function pointer.
  struct Case {
    int (*op)(const char *lower, const char *upper, const char *shorter);
    const char *line;
  };
  // Each case pairs one call with the single command line it must run, word for word.
  const Case cases[] = {
      {[](auto...) { return netsys_link_up("eth0"); }, "ifconfig eth0 up"},
      {[](auto...) { return netsys_link_down("eth0.7"); }, "ifconfig eth0.7 down"},
      {[](auto...) { return netsys_link_up_mtu("br3", 1590); }, "ifconfig br3 mtu 1590 up"},
      {[](const char *l, auto...) { return netsys_link_set("br3", {.pcMac = l}); }, "ifconfig br3 hw ether 00:1a:2b:3c:4d:5e"},
      {[](auto, const char *u, auto) {
         // The words follow a fixed order: hardware address first, then the address, the mtu and
         // the state.
         return netsys_link_set("eth0.7", {.pcMac = u, .pcAddr = "0.0.0.0", .iMtu = 1590, .eState = NETSYS_UP});
       },
       "ifconfig eth0.7 hw ether 00:1A:2B:3C:4D:5E 0.0.0.0 mtu 1590 up"},
      {[](auto, auto, const char *s) {
         // With boMacLast set, "hw ether" moves after the address and netmask, where it came first
         // in the case before. The short MAC form is used here.
         return netsys_link_set("eth0", {.pcMac = s, .pcAddr = "10.0.0.2", .pcMask = "255.0.0.0", .boMacLast = true,
                                         .eState = NETSYS_UP});
       },
       "ifconfig eth0 10.0.0.2 netmask 255.0.0.0 hw ether 0:1a:2b:3c:4d:5e up"},
      {[](auto...) { return netsys_link_set("ppp0", {.iTxQueueLen = 1000}); }, "ifconfig ppp0 txqueuelen 1000"},
      {[](auto...) { return netsys_link_set("", {.pcAddr = "", .eState = NETSYS_DOWN}); }, "ifconfig down"},
      {[](auto...) { return netsys_ip_link_state(NETSYS_IP_APPL, "tun3", false); }, "/usr/appl/ip link set tun3 down"},
      {[](auto...) { return netsys_ip_link_arp("eth0", false); }, "ip link set dev eth0 arp off"},
      {[](auto...) { return netsys_addr_add(NETSYS_IP_APPL, {.boIpv6 = true, .pcAddr = "2001:db8::1", .iPrefixLen = 64,
                                                             .pcDev = "eth0", .boNoDad = true}); },
       "/usr/appl/ip -6 addr add 2001:db8::1/64 dev eth0 nodad"},
      {[](auto...) { return netsys_addr_add(NETSYS_IP_APPL, {.pcAddr = "192.0.0.2", .pcPeer = "192.0.0.1", .pcDev = "tun1"}); },
       "/usr/appl/ip addr add 192.0.0.2 peer 192.0.0.1 dev tun1"},
      {[](auto...) { return netsys_addr_del(NETSYS_IP, {.pcAddr = "10.0.0.2", .pcDev = "eth0"}); }, "ip addr del 10.0.0.2 dev eth0"},
      {[](auto...) { return netsys_route_add(NETSYS_IP, {.pcDest = "10.1.0.0", .pcPrefix = "255.255.0.0", .pcVia = "10.0.0.1",
                                                         .pcDev = "eth0", .pcTable = "data"}); },
       "ip route add 10.1.0.0/255.255.0.0 via 10.0.0.1 dev eth0 table data"},
      {[](auto...) { return netsys_route_add(NETSYS_IP_APPL, {.pcFamily = "-6", .pcDest = "default", .pcSrc = "2001:db8::1",
                                                              .pcDev = "eth0"}); },
       "/usr/appl/ip -6 route add default src 2001:db8::1 dev eth0"},
      {[](auto...) { return netsys_route_del(NETSYS_IP, {.pcDest = "default"}); }, "ip route del default"},
      {[](auto...) { return netsys_rule_add({.pcFrom = "all", .pcFwmark = "1a", .pcTable = "voip"}); },
       "ip rule add from all fwmark 1a table voip"},
      {[](auto...) { return netsys_rule_del({.pcFrom = "10.0.0.2", .pcTable = "data"}); }, "ip rule del from 10.0.0.2 table data"},
      {[](const char *l, auto...) { return netsys_neigh_add(NETSYS_IP_APPL, "2001:db8::9", l, "eth0"); },
       "/usr/appl/ip -6 neigh add 2001:db8::9 lladdr 00:1a:2b:3c:4d:5e dev eth0"},
      {[](auto, auto, const char *s) { return netsys_arp_add("eth0", "10.0.0.1", s); }, "arp -i eth0 -s 10.0.0.1 0:1a:2b:3c:4d:5e"},
      {[](auto...) { return netsys_tunnel_add(NETSYS_IP_APPL, "map-e2", "2001:db8::1", "2001:db8::2", nullptr); },
       "/usr/appl/ip -6 tunnel add map-e2 mode ipip6 encaplimit none remote 2001:db8::1 local 2001:db8::2"},
      {[](auto...) { return netsys_tunnel_add(NETSYS_IP_APPL, "tun2", "2001:db8::1", "2001:db8::2", "eth0"); },
       "/usr/appl/ip -6 tunnel add tun2 mode ipip6 encaplimit none remote 2001:db8::1 local 2001:db8::2 dev eth0"},
      {[](auto...) { return netsys_tunnel_del(NETSYS_IP_APPL, "tun2"); }, "/usr/appl/ip tunnel del tun2"},
      {[](auto...) { return netsys_bridge_del("bridge0"); }, "brctl delbr bridge0"},
      {[](auto...) { return netsys_bridge_port("bridge0", "eth1", true); }, "brctl addif bridge0 eth1"},
      {[](auto...) { return netsys_bridge_port("br2", "eth1", false); }, "brctl delif br2 eth1"},
      {[](auto...) { return netsys_vlan_add("eth0_2", 100); }, "vconfig add eth0_2 100"},
      {[](auto...) { return netsys_vlan_del("eth0_2.100"); }, "vconfig rem eth0_2.100"},
      {[](auto...) { return netsys_vlan_egress("eth0.7", 0, 5); }, "vconfig set_egress_map eth0.7 0 5"},
      {[](auto...) { return netsys_vlan_tpid("eth0.7", 33024); }, "vconfig set_tpid eth0.7 33024"},
      {[](auto...) { return netsys_firewall(NETSYS_IPTABLES, "-t mangle -N %s", "ack"); }, "iptables -t mangle -N ack"},
      {[](auto...) { return netsys_firewall(NETSYS_IPTABLES_SBIN, "-t nat -A POSTROUTING -o %s -j SNAT --to %s", "ppp0",
                                            "10.0.0.2"); },
       "/usr/sbin/iptables -t nat -A POSTROUTING -o ppp0 -j SNAT --to 10.0.0.2"},
      {[](auto...) { return netsys_firewall(NETSYS_IP6TABLES_SBIN, "-D INPUT -i %s -j DROP", "eth0"); },
       "/usr/sbin/ip6tables -D INPUT -i eth0 -j DROP"},
      {[](auto...) { return netsys_firewall(NETSYS_EBTABLES, "-t nat -A OUTPUT -o %s", "eth0"); }, "ebtables -t nat -A OUTPUT -o eth0"},
      {[](auto...) { return netsys_traffic(NETSYS_QUIET, "qdisc del dev %s root", "eth0"); }, "tc qdisc del dev eth0 root"},
      {[](auto...) { return netsys_kernel_module("bonding", "mode=4"); }, "modprobe bonding mode=4"},
  };
  // The record is cleared before each case, so take_lines() yields only that case's run. The
  // expected line is printed with any failure.
  for (const Case &c : cases) {
    rec.clear();
    EXPECT_EQ(c.op(lower, upper, shorter), 0) << c.line;
    EXPECT_EQ(rec.take_lines(), std::vector<std::string>{c.line});
  }
  // This call runs three commands in order: the port's link goes down, the port leaves the bridge,
  // and the link comes up again with mtu 1590.
  netsys_bridge_port_down_up("bridge0", "eth1", false, 1590);
  // take_lines() also empties the record. That is why the next actions() check holds only the
  // addif vector.
  EXPECT_EQ(rec.take_lines(), (std::vector<std::string>{"ifconfig eth1 down", "brctl delif bridge0 eth1",
                                                        "ifconfig eth1 mtu 1590 up"}));
  // A port name holding a blank and ";" still stays one argument word.
  netsys_bridge_port("bridge0", "eth1 ; reboot", true);
  EXPECT_EQ(rec.actions(), (std::vector<Words>{{"brctl", "addif", "bridge0", "eth1 ; reboot"}}));
  // The record is cleared again, so the bridge steps below are taken alone.
  rec.clear();
  // A bridge is made in three steps; the first failure is its result, the others still run.
  rec.answer("brctl setfd bridge0 1", 2);
  // The answer 2 for the setfd step makes the whole call return nonzero.
  EXPECT_NE(netsys_bridge_add("bridge0"), 0);
  // The stp step still ran after setfd failed, in the order addbr, setfd, stp.
  EXPECT_EQ(rec.take_lines(), (std::vector<std::string>{"brctl addbr bridge0", "brctl setfd bridge0 1", "brctl stp bridge0 0"}));
}

// A write is recorded as the vector "echo VALUE > PATH", with the path filled from the format.
TEST_F(Netsys, OnlySettingsOfTheNetworkStackAreWritten) {
  // Here the name fills the interface part of the path: ".../conf/br0/disable_ipv6".
  EXPECT_EQ(netsys_write("1", "/proc/sys/net/ipv6/conf/%s/disable_ipv6", "br0"), 0);
  EXPECT_EQ(netsys_write("+eth1", "/sys/class/net/bond0/bonding/slaves"), 0);
  // The value "32768 61000" keeps its blank and stays one word.
  EXPECT_EQ(netsys_write("32768 61000", "/proc/sys/net/ipv4/ip_local_port_range"), 0);
  const std::vector<Words> want = {
      {"echo", "1", ">", "/proc/sys/net/ipv6/conf/br0/disable_ipv6"},
      {"echo", "+eth1", ">", "/sys/class/net/bond0/bonding/slaves"},
      {"echo", "32768 61000", ">", "/proc/sys/net/ipv4/ip_local_port_range"},
  };
  EXPECT_EQ(rec.actions(), want);

  // An interface name cannot lead the write out of the network settings.
  struct Case {
    const char *format;
    const char *name;
  };
  // Each filled path leaves the network settings, or names no interface's setting. ".." climbs
  // into the kernel settings, "." or "" gives no interface name, and the other formats lie outside
  // the network directories altogether.
  const Case refused[] = {
      {"/proc/sys/net/ipv6/conf/%s/forwarding", "../../../kernel/core_pattern"},
      {"/proc/sys/net/ipv6/conf/%s/forwarding", "."},
      {"/proc/sys/net/ipv6/conf/%s/forwarding", ""},
      {"/proc/sys/kernel/%s", "hostname"},
      {"/sys/class/net/%s", ""},
      {"%s/proc/sys/net/ipv4/ip_forward", "/tmp"},
      {"/etc/%s", "passwd"},
  };
  // Standard error is captured so the refusal message can be looked for afterwards.
  testing::internal::CaptureStderr();
  for (const auto &c : refused) {
    errno = 0;
    // Every refused write returns -1 and sets errno to EINVAL.
    EXPECT_EQ(netsys_write("1", c.format, c.name), -1) << c.format << " " << c.name;
    EXPECT_EQ(errno, EINVAL);
  }
  // Only the message for the /etc/passwd path is looked for; it shows the path the write would
  // have gone to.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("netsys: write to </etc/passwd> refused"), std::string::npos);
  // Still three actions: no refused write reached the record.
  EXPECT_EQ(rec.actions().size(), 3u);

  // From here on the record fails writes with ENOENT, and netsys_write passes that error on with
  // -1.
  rec.fail_writes(ENOENT);
  errno = 0;
  EXPECT_EQ(netsys_write("0", "/proc/sys/net/ipv6/conf/%s/accept_ra", "gone0"), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The record's table answers these questions. No program is run for any of them.
TEST_F(Netsys, QuestionsAboutLinksAndAddresses) {
  // A link is given as its index, flags, mtu, MAC length and MAC bytes, as the checks on ppp0
  // below read them back.
  rec.set_link("eth0", {2, IFF_UP | IFF_RUNNING, 1500, 6, {2, 0, 0, 0, 0, 1}});
  rec.set_link("eth1", {3, 0, 1590, 6, {2, 0, 0, 0, 0, 2}});
  rec.set_link("ppp0", {4, IFF_UP, 1492, 0, {}});
  // An address is given as its family, its prefix length and its bytes.
  rec.add_addr("eth0", {AF_INET, 24, {10, 0, 0, 5}});
  rec.add_addr("eth0", {AF_INET6, 64, {0xfd, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}});
  rec.add_addr("eth0", {AF_INET, 32, {10, 0, 0, 6}});

  // eth1 exists even though its flags are 0.
  EXPECT_TRUE(netsys_link_exists("eth1"));
  EXPECT_TRUE(netsys_link_listed("eth0"));
  // A link counts as listed only when it is up: eth0 carries IFF_UP and eth1 does not.
  EXPECT_FALSE(netsys_link_listed("eth1")) << "down: ifconfig does not list it";
  // "eth" is only the start of "eth0", and it matches no link.
  EXPECT_FALSE(netsys_link_exists("eth"));
  // The name is longer than an interface name may be, so the link is not found.
  EXPECT_FALSE(netsys_link_exists("an-interface-name-too-long"));
  EXPECT_FALSE(netsys_link_exists(nullptr));
  NETSYS_LINK_TYPE l{};
  // ppp0 has no hardware address, so the MAC length read back is 0.
  ASSERT_EQ(netsys_link_get("ppp0", &l), 0);
  EXPECT_EQ(l.iIndex, 4);
  EXPECT_EQ(l.dwMtu, 1492u);
  EXPECT_EQ(l.bMacLen, 0);
  errno = 0;
  // A link missing from the table gives -1 with errno ENODEV.
  EXPECT_EQ(netsys_link_get("eth9", &l), -1);
  EXPECT_EQ(errno, ENODEV);

  NETSYS_ADDR_TYPE a[4];
  ASSERT_EQ(netsys_addr_list("eth0", AF_INET, a, 4), 2);
  EXPECT_EQ(a[0].abAddr[3], 5);
  EXPECT_EQ(a[1].bPrefixLen, 32);
  // Room for only one entry, yet the return is 3. Every match is counted, and a[0] holds the first
  // one added, the IPv4 /24.
  EXPECT_EQ(netsys_addr_list("eth0", AF_UNSPEC, a, 1), 3) << "counts all, stores what fits";
  EXPECT_EQ(a[0].bFamily, AF_INET);
  EXPECT_EQ(netsys_addr_list("eth0", AF_INET6, a, 4), 1);
  EXPECT_EQ(a[0].abAddr[0], 0xfd);
  // An interface with no addresses gives 0; an unknown interface gives -1.
  EXPECT_EQ(netsys_addr_list("eth1", AF_UNSPEC, a, 4), 0);
  EXPECT_EQ(netsys_addr_list("eth9", AF_UNSPEC, a, 4), -1);
  // No program was run for any of these questions.
  EXPECT_TRUE(rec.actions().empty()) << "questions run no program";
}

TEST_F(Netsys, RoutesAreLookedUpInTheRoutingProgramsListing) {
  // The third argument is the program's output, returned to the seam as the listing of table
  // "data".
  rec.answer("ip route list table data", 0,
             "default via 10.0.0.1 dev eth0.7 \n10.0.0.0/24 dev eth0.7 scope link src 10.0.0.5 \n");
  rec.answer("ip route", 0, "default via 192.168.1.1 dev eth1 \n");
  EXPECT_TRUE(netsys_route_listed("data", "default via %s dev %s", "10.0.0.1", "eth0.7"));
  EXPECT_TRUE(netsys_route_listed("data", "%s/%s dev %s", "10.0.0.0", "24", "eth0.7"));
  // A route via eth1 appears only in the main table's listing, not in table "data".
  EXPECT_FALSE(netsys_route_listed("data", "default via %s dev %s", "10.0.0.1", "eth1"));
  // No answer was set for the voip table's listing, and the route is not found there.
  EXPECT_FALSE(netsys_route_listed("voip", "default"));
  // With no table, the plain "ip route" listing is read. The text "default" alone is found in its
  // default-route line, even though that line holds more.
  EXPECT_TRUE(netsys_route_listed(nullptr, "default"));
  EXPECT_FALSE(netsys_route_listed(nullptr, "default via 10.0.0.1"));
  // Every question runs the listing afresh: three for data, one for voip, two for the main table.
  const std::vector<Words> want = {
      {"ip", "route", "list", "table", "data"}, {"ip", "route", "list", "table", "data"},
      {"ip", "route", "list", "table", "data"}, {"ip", "route", "list", "table", "voip"},
      {"ip", "route"},                          {"ip", "route"},
  };
  EXPECT_EQ(rec.actions(), want);
}

// The platform's implementation changes nothing outside the namespace that APPCORE_NETNS names:
// here the test runs in the namespace it was started in, which is not named.
TEST(NetsysPlatform, ChangesOutsideTheNamedNamespaceAreRefused) {
  testsupport::TempRoot root;
  const std::string log = root / "commands.log";
  // The command log must stay empty, which shows that neither refused action was run.
  setenv("APPCORE_COMMAND_LOG", log.c_str(), 1);
  // Two APPCORE_NETNS values are tried, an empty one and a named one. Both the command and the
  // write must be refused each time.
  for (const char *named : {"", "net:[1]"}) {
    setenv("APPCORE_NETNS", named, 1);
    testing::internal::CaptureStderr();
    errno = 0;
    // The refusal comes back as -1 with errno EPERM, and nothing is run.
    EXPECT_EQ(netsys_cmd("ip link show %s", "lo"), -1);
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_EQ(netsys_write("1", "/proc/sys/net/ipv4/ip_forward"), -1);
    EXPECT_EQ(errno, EPERM);
    // Both refusals are written to standard error, each with the full command or write it turned
    // down.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("netsys: not run: ip link show lo ("), std::string::npos) << err;
    EXPECT_NE(err.find("netsys: not run: echo 1 > /proc/sys/net/ipv4/ip_forward ("), std::string::npos) << err;
  }
  // Both variables are removed again, so they do not reach later tests in the same process.
  unsetenv("APPCORE_NETNS");
  unsetenv("APPCORE_COMMAND_LOG");
  EXPECT_EQ(testsupport::read_file(log), "") << "nothing was run";
  // Questions are the kernel's wherever the process is.
  EXPECT_TRUE(netsys_link_listed("lo"));
}

}  // namespace

// ---- the journal of what the changes leave ----

Words split(const std::string &text) {
  Words w;
  size_t start = 0;
  // The text is split at each single space, and unlike netsys_cmd empty words are kept. "a  b"
  // gives "a", "" and "b". A trailing space adds no empty word, and an empty text gives no words
  // at all.
  while (start < text.size()) {
    const size_t end = text.find(' ', start);
    w.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return w;
}

// Where a change has no inverse, inverse_of returns no words at all.
TEST(NetsysUndo, EachChangeHasTheCommandThatTakesItBack) {
  // A few pairs show how the inverse is built. ifconfig with a netmask becomes "ip addr del
  // ADDR/MASK". "vconfig add e1.6 7" removes "e1.6.7". An insert at a position drops the position.
  // A new chain (-N) is deleted with -X. Mtu, state, flush and egress-map changes, and deletions
  // themselves, have no inverse.
  const std::pair<const char *, const char *> cases[] = {
      {"ifconfig e1.6 198.51.100.10 netmask 255.255.255.0 up", "ip addr del 198.51.100.10/255.255.255.0 dev e1.6"},
      {"ifconfig e1.6 192.0.2.1 netmask 255.255.255.0 hw ether 02:00:00:00:00:01 up",
       "ip addr del 192.0.2.1/255.255.255.0 dev e1.6"},
      {"ifconfig ppp3 2001:db8::4/56 up", "ip -6 addr del 2001:db8::4/56 dev ppp3"},
      {"ifconfig e1.6 hw ether 02:00:00:00:00:01 0.0.0.0 mtu 1590 up", ""},
      {"ifconfig e1.6 down", ""},
      {"/usr/appl/ip -6 addr add 2001:db8::4/56 dev e1.6 nodad", "/usr/appl/ip -6 addr del 2001:db8::4/56 dev e1.6"},
      {"ip rule add from 198.51.100.10 table data", "ip rule del from 198.51.100.10 table data"},
      {"ip route add default via 198.51.100.1 dev e1.6 table data",
       "ip route del default via 198.51.100.1 dev e1.6 table data"},
      {"/usr/appl/ip -6 route add default src 2001:db8::4 dev e1.6",
       "/usr/appl/ip -6 route del default src 2001:db8::4 dev e1.6"},
      {"ip link add link e1 name mv0 type macvlan", "ip link del mv0"},
      {"/usr/appl/ip tunnel add map-e3 mode ip4ip6 remote 2001:db8::1", "/usr/appl/ip tunnel del map-e3"},
      {"ip neigh replace 2001:db8::1 lladdr 02:00:00:00:00:09 dev e1.6", "ip neigh del 2001:db8::1 dev e1.6"},
      {"ip route del default via 198.51.100.1", ""},
      {"/usr/sbin/iptables -t nat -A POSTROUTING -o e1.6 -j SNAT --to 198.51.100.10",
       "/usr/sbin/iptables -t nat -D POSTROUTING -o e1.6 -j SNAT --to 198.51.100.10"},
      {"/usr/sbin/iptables -I FORWARD 1 -p tcp -j ACCEPT", "/usr/sbin/iptables -D FORWARD -p tcp -j ACCEPT"},
      {"/usr/sbin/ip6tables -N zelvo", "/usr/sbin/ip6tables -X zelvo"},
      {"/usr/sbin/iptables -F FORWARD", ""},
      {"ebtables -t nat -A OUTPUT -o e1.6 -j ACCEPT", "ebtables -t nat -D OUTPUT -o e1.6 -j ACCEPT"},
      {"vconfig add e1.6 7", "vconfig rem e1.6.7"},
      {"vconfig set_egress_map e1.6.7 0 5", ""},
      {"brctl addbr bridge0", "ip link del bridge0"},
      {"brctl addif bridge0 usb0", ""},
      {"arp -i e1.6 -s 198.51.100.1 02:00:00:00:00:09", "arp -i e1.6 -d 198.51.100.1"},
      {"tc qdisc add dev e1.6 root handle 1:0 htb default 1", "tc qdisc del dev e1.6 root"},
      {"tc class add dev e1.6 parent 1: classid 1:1 htb rate 1mbit", ""},
  };
  for (const auto &[change, back] : cases) {
    // An empty expected inverse means that change leaves nothing to take back.
    EXPECT_EQ(netsys_undo::inverse_of(split(change)), back[0] == '\0' ? Words{} : split(back)) << change;
  }
}

// The ip commands of one program and option set are a group run as batches, each command a line of
// its own in the notes' order (neighbour entries too), unless ip's batch reader would read its words
// otherwise; the firewall rules of one program and table are a group with one restore; every other
// program's commands a group of their own.
TEST(NetsysUndo, NotesRunAsIpBatchesPerProgramAndOptionsAndFirewallRulesAsARestorePerTable) {
  // Undo notes are listed in journal order. Grouping keys on the program word and its options, so
  // "ip" and "/usr/appl/ip", or "ip" and "ip -6", fall into different groups.
  std::vector<netsys_undo::Note> notes;
  for (const char *c : {"ip addr del 10.0.0.1/24 dev a", "/usr/sbin/iptables -t nat -D POSTROUTING -o a -j SNAT --to 10.0.0.1",
                        "ip -6 addr del fd00::1/64 dev a", "ip rule del from 10.0.0.1 table data",
                        "/usr/sbin/iptables -D INPUT -i a -j DROP", "vconfig rem a.7", "arp -i a -d 10.0.0.9",
                        "ip neigh del 10.0.0.9 dev a", "/usr/appl/ip -6 route del default dev a",
                        "ip -6 neigh del fd00::9 dev a"}) {
    // Each command becomes a note whose first field is false, with the command's words.
    notes.push_back({false, split(c)});
  }
  // This note has true in its first field, and its words are a settings path and a value.
  notes.push_back({true, {"/proc/sys/net/ipv4/ip_forward", "0"}});
  // Words that ip's batch reader would read otherwise: a comment, a blank, a quote, a joined line.
  notes.push_back({false, {"ip", "rule", "del", "from", "all", "fwmark", "8", "table", "data#2"}});
  // A blank inside a word would split it in the batch reader, as "#" would start a comment, a
  // quote would be taken as quoting, and a trailing backslash would join the next line.
  notes.push_back({false, {"ip", "addr", "del", "10.0.0.2/24", "dev", "a b"}});
  notes.push_back({false, {"ip", "addr", "del", "10.0.0.3/24", "dev", "\"a\""}});
  notes.push_back({false, {"ip", "addr", "del", "10.0.0.4/24", "dev", "a\\"}});
  const std::vector<netsys_undo::Group> g = netsys_undo::groups_of(notes);
  // Groups come in the order of each group's first note: ip, iptables nat, ip -6, iptables filter,
  // vconfig, arp, /usr/appl/ip -6.
  ASSERT_EQ(g.size(), 7u);
  // The batch is read from standard input ("-"), and -force keeps ip going past a failing line.
  EXPECT_EQ(g[0].batch, split("ip -force -batch -"));
  // The four notes that the batch reader would read otherwise still belong to the group. They are
  // run from each, one by one.
  EXPECT_EQ(g[0].each, (std::vector<Words>{split("ip addr del 10.0.0.1/24 dev a"),
                                           split("ip rule del from 10.0.0.1 table data"),
                                           split("ip neigh del 10.0.0.9 dev a"), notes[11].words, notes[12].words,
                                           notes[13].words, notes[14].words}));
  // notes holds indexes into the notes vector, so a batch line's result can be traced back to the
  // note it came from.
  EXPECT_EQ(g[0].notes, (std::vector<size_t>{0, 3, 7, 11, 12, 13, 14}));
  // A batch line is the command without its program word and options. An empty line stands for a
  // note that cannot go into the batch, and that note is run on its own.
  EXPECT_EQ(g[0].lines, (Words{"addr del 10.0.0.1/24 dev a", "rule del from 10.0.0.1 table data",
                               "neigh del 10.0.0.9 dev a", "", "", "", ""}));
  // The firewall group is applied by restore without flushing the table's other rules.
  EXPECT_EQ(g[1].batch, split("/usr/sbin/iptables-restore --noflush"));
  // The restore input names the table, gives each rule without its program and "-t" words, and
  // ends with COMMIT.
  EXPECT_EQ(g[1].input, "*nat\n-D POSTROUTING -o a -j SNAT --to 10.0.0.1\nCOMMIT\n");
  EXPECT_EQ(g[1].each.size(), 1u) << "one by one when the restore fails";
  EXPECT_TRUE(g[1].lines.empty());
  // The "-6" option gives a group of its own. Its address note and its neighbour note go into one
  // batch, in note order.
  EXPECT_EQ(g[2].batch, split("ip -6 -force -batch -"));
  EXPECT_EQ(g[2].each,
            (std::vector<Words>{split("ip -6 addr del fd00::1/64 dev a"), split("ip -6 neigh del fd00::9 dev a")}));
  EXPECT_EQ(g[2].notes, (std::vector<size_t>{2, 9}));
  EXPECT_EQ(g[2].lines, (Words{"addr del fd00::1/64 dev a", "neigh del fd00::9 dev a"}));
  // A rule without "-t" belongs to the filter table, which gets its own restore.
  EXPECT_EQ(g[3].input, "*filter\n-D INPUT -i a -j DROP\nCOMMIT\n");
  // vconfig has no batch form: the batch is empty and its command runs from each.
  EXPECT_TRUE(g[4].batch.empty());
  EXPECT_EQ(g[4].each, std::vector<Words>{split("vconfig rem a.7")});
  EXPECT_EQ(g[5].each, std::vector<Words>{split("arp -i a -d 10.0.0.9")});
  // "/usr/appl/ip" is a program of its own, apart from "ip", even with the same -6 option.
  EXPECT_EQ(g[6].batch, split("/usr/appl/ip -6 -force -batch -"));
  EXPECT_EQ(g[6].each, std::vector<Words>{split("/usr/appl/ip -6 route del default dev a")});
  EXPECT_EQ(g[6].notes, std::vector<size_t>{8});
  EXPECT_EQ(g[6].lines, Words{"route del default dev a"});
}

namespace {

// What an ip batch of three notes with markers (note i line 2i-1, its marker 2i) wrote and how it
// ended, and each note's fate: "done", "left: WHY", "alone" (runs on its own next), "next" (goes to
// the next batch). The answers are ip 6.1's own, as it writes them.
struct BatchCase {
  const char *name;
  // This is how the batch step ended: exited, timed out, signalled or never started.
  OUTSIDE_STEP_END_TYPE end;
  int exit_status;  // or the signal
  std::string output;
  // When set, the captured answer was cut short, and its last line may be incomplete.
  bool cut;
  // These are the expected fates of the three notes, in note order. "{bound}" in a fate is filled
  // in at run time.
  std::vector<std::string> fates;
  // The reason the batch reading stops, if any. An empty text means the reading is not stopped.
  const char *stop;  // "" none
};

const std::string kMarker1 = "need at least a destination address\nCommand failed -:2\n";
const std::string kMarker2 = "need at least a destination address\nCommand failed -:4\n";
const std::string kMarker3 = "need at least a destination address\nCommand failed -:6\n";
// This warning names no line number, so it belongs to no note's segment, and notes stay done after
// it.
const std::string kWildcard =
    "Warning: Executing wildcard deletion to stay compatible with old scripts.\n"
    "         Explicitly specify the prefix length (10.20.32.1/32) to avoid this warning.\n"
    "         This special behaviour is likely to disappear in further releases,\n"
    "         fix your scripts!\n";
// The step's bound as the log tells it, filled in by the test (the test clock's pace sets it).
const std::string kBound = "killed at its time bound of {bound}";

const BatchCase kBatchCases[] = {
    {"EveryMarkerNamed", STEP_EXITED, 1, kMarker1 + kMarker2 + kMarker3, false, {"done", "done", "done"}, ""},
    {"ALineThatSucceededWithAWarning", STEP_EXITED, 1, kWildcard + kMarker1 + kMarker2 + kMarker3, false,
     {"done", "done", "done"}, ""},
    {"ANoteGoneAlready", STEP_EXITED, 1,
     kMarker1 + "RTNETLINK answers: No such file or directory\nCommand failed -:3\n" + kMarker2 + kMarker3, false,
     {"done", "done", "done"}, ""},
    {"ANoteFailed", STEP_EXITED, 1,
     "RTNETLINK answers: Operation not supported\nCommand failed -:1\n" + kMarker1 + kMarker2 + kMarker3, false,
     {"left: failed: RTNETLINK answers: Operation not supported", "done", "done"}, ""},
    // The failure's own segment only: the "gone" answer of the line before it is not its own.
    {"ANoteFailedAfterOneGone", STEP_EXITED, 1,
     "Cannot find device \"d0\"\nCommand failed -:1\n" + kMarker1 +
         "RTNETLINK answers: Operation not permitted\nCommand failed -:3\n" + kMarker2 + kMarker3,
     false, {"done", "left: failed: RTNETLINK answers: Operation not permitted", "done"}, ""},
    {"IpEndedAtAWordItCouldNotRead", STEP_EXITED, 1,
     kMarker1 + "Error: inet6 prefix is expected rather than \"2001:db8::zz/64\".\n", false,
     {"done", "alone", "next"}, ""},
    {"IpEndedAtAnArgument", STEP_EXITED, 255, "Error: argument \"x\" is wrong: invalid table ID\n", false,
     {"alone", "next", "next"}, ""},
    {"IpEndedAtANeighbourEntryGone", STEP_EXITED, 2,
     kMarker1 + kMarker2 + "RTNETLINK answers: No such file or directory\n", false, {"done", "done", "alone"}, ""},
    {"IpsOwnFailureBeforeAnyLine", STEP_EXITED, 1, "Cannot open netlink socket: Permission denied\n", false,
     {"alone", "next", "next"}, ""},
    {"ExitedWithoutAWord", STEP_EXITED, 0, "", false, {"alone", "next", "next"}, ""},
    {"KilledAtItsBound", STEP_TIMED_OUT, 0, kMarker1, false,
     {"done", "left: not known whether it ran: its batch was " + kBound, "next"}, kBound.c_str()},
    {"KilledAtItsBoundAfterANoteNamed", STEP_TIMED_OUT, 0,
     kMarker1 + "RTNETLINK answers: No such process\nCommand failed -:3\n", false, {"done", "done", "next"},
     kBound.c_str()},
    {"KilledAtItsBoundAfterEveryMarker", STEP_TIMED_OUT, 0, kMarker1 + kMarker2 + kMarker3, false,
     {"done", "done", "done"}, kBound.c_str()},
    {"EndedByASignal", STEP_SIGNALLED, SIGKILL, kMarker1, false,
     {"done", "left: not known whether it ran: its batch was ended by signal 9 (Killed)", "next"}, ""},
    {"EndedByASignalAfterANoteNamed", STEP_SIGNALLED, SIGKILL,
     "RTNETLINK answers: Device or resource busy\nCommand failed -:1\n", false,
     {"left: failed: RTNETLINK answers: Device or resource busy", "next", "next"}, ""},
    {"ItsAnswerCut", STEP_EXITED, 1, kMarker1, true,
     {"done", "left: not known whether it ran: its batch's answer was cut short",
      "left: not known whether it ran: its batch's answer was cut short"},
     ""},
    // "-:3" may be the start of "-:30": a line cut short names none.
    {"ItsAnswerCutInANamedLine", STEP_EXITED, 1, kMarker1 + "Error: x\nCommand failed -:3", true,
     {"done", "left: not known whether it ran: its batch's answer was cut short",
      "left: not known whether it ran: its batch's answer was cut short"},
     ""},
    {"ItsAnswerCutAfterANoteNamed", STEP_EXITED, 1, kMarker1 + "Error: x\nCommand failed -:3\n", true,
     {"done", "left: failed: Error: x", "left: not known whether it ran: its batch's answer was cut short"}, ""},
    {"AMarkerNamedOutOfOrder", STEP_EXITED, 1, kMarker2 + kMarker1 + kMarker3, false,
     {"left: not known whether it ran: its batch's answer is not ip's",
      "left: not known whether it ran: its batch's answer is not ip's",
      "left: not known whether it ran: its batch's answer is not ip's"},
     ""},
    {"ALineBeyondTheBatch", STEP_EXITED, 1, kMarker1 + kMarker2 + "Command failed -:8\n", false,
     {"done", "done", "left: not known whether it ran: its batch's answer is not ip's"}, ""},
    {"ANoteNamedTwice", STEP_EXITED, 1, "Error: x\nCommand failed -:1\nCommand failed -:1\n" + kMarker1, false,
     {"left: failed: Error: x", "left: not known whether it ran: its batch's answer is not ip's",
      "left: not known whether it ran: its batch's answer is not ip's"},
     ""},
    // A note named after its marker (or after every marker): its answer is not ip's, and the note
    // is not counted done.
    {"ANoteNamedAfterItsMarker", STEP_EXITED, 1, kMarker1 + "Error: x\nCommand failed -:1\n" + kMarker2 + kMarker3,
     false,
     {"left: not known whether it ran: its batch's answer is not ip's",
      "left: not known whether it ran: its batch's answer is not ip's",
      "left: not known whether it ran: its batch's answer is not ip's"},
     ""},
    {"ANoteNamedAfterEveryMarker", STEP_EXITED, 1, kMarker1 + kMarker2 + kMarker3 + "Command failed -:3\n", false,
     {"done", "left: not known whether it ran: its batch's answer is not ip's", "done"}, ""},
    // Not ip's form of a line's number: text of a segment, naming nothing.
    {"NamesNotInIpsForm", STEP_EXITED, 1,
     "Command failed -:02\nCommand failed -:+2\nCommand failed -:2 \nxCommand failed -:2\nCommand failed -:\n"
     "Command failed -:99999999999999999999999\n",
     false,
     {"left: not known whether it ran: its batch's answer is not ip's",
      "left: not known whether it ran: its batch's answer is not ip's",
      "left: not known whether it ran: its batch's answer is not ip's"},
     ""},
    {"NamesNotInIpsFormOnly", STEP_EXITED, 1, "Command failed -:02\nCommand failed -:2 \nCommand failed -:\n", false,
     {"alone", "next", "next"}, ""},
    {"NotStarted", STEP_NOT_STARTED, 0, "", false, {"alone", "alone", "alone"}, ""},
};

// gtest prints a failing case by its name instead of its raw bytes.
void PrintTo(const BatchCase &c, std::ostream *os) { *os << c.name; }

class NetsysIpBatchAnswer : public ::testing::TestWithParam<BatchCase> {};

}  // namespace

// Each note's fate from the answer of a batch with markers: done only past its marker, judged by its
// own segment when ip named it, run again on its own where ip ended unnamed, and left, not run
// again, where what ip did is not told.
TEST_P(NetsysIpBatchAnswer, TellsEachNotesFate) {
  const BatchCase &c = GetParam();
  OUTSIDE_STEP_TYPE s;
  s.eEnd = c.end;
  // The status is given as a wait status. An exit code is shifted into the high byte, so 1 becomes
  // 256 and 255 becomes 65280. A signalled step carries the signal number itself, such as 9 for
  // SIGKILL.
  s.iStatus = c.end == STEP_SIGNALLED ? c.exit_status : c.exit_status << 8;
  // A step that never started carries an error number, ENOENT here; the others carry 0.
  s.iError = c.end == STEP_NOT_STARTED ? ENOENT : 0;
  s.output = c.output;
  s.boOutputCut = c.cut;
  // The answer is read as that of a batch of three notes, and one reading comes back per note.
  const netsys_undo::BatchReading r = netsys_undo::ip_batch_reading(s, 3);
  std::vector<std::string> fates;
  for (const netsys_undo::BatchNote &n : r.notes) {
    // Each judged note becomes "done" or "left: " with its reason, so it can be compared with the
    // table's words.
    switch (n.fate) {
      case netsys_undo::BatchFate::kJudged:
        fates.push_back(n.outcome.done ? "done" : "left: " + n.outcome.why);
        break;
      case netsys_undo::BatchFate::kAlone:
        fates.push_back("alone");
        break;
      case netsys_undo::BatchFate::kNext:
        fates.push_back("next");
        break;
    }
  }
  // The bound's text depends on the step bound in force. Whole seconds read "N s", so 5000 ms
  // gives "5 s" and 2500 ms gives "2500 ms".
  const int ms = netsys_undo_bound_ms(NETSYS_UNDO_STEP_BOUND_MS);
  const std::string bound = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  // The first "{bound}", which is seven characters long, is replaced by that text.
  auto filled = [&bound](std::string text) {
    const size_t at = text.find("{bound}");
    return at == std::string::npos ? text : text.replace(at, 7, bound);
  };
  std::vector<std::string> want;
  for (const std::string &f : c.fates) want.push_back(filled(f));
  EXPECT_EQ(fates, want);
  // The reading stops exactly when the case gives a reason, and the reason's text must match once
  // filled.
  EXPECT_EQ(r.stop, c.stop[0] != '\0');
  EXPECT_EQ(r.why, filled(c.stop));
}

// Each instance is named by its case, such as
// Netsys/NetsysIpBatchAnswer.TellsEachNotesFate/KilledAtItsBound.
INSTANTIATE_TEST_SUITE_P(Netsys, NetsysIpBatchAnswer, ::testing::ValuesIn(kBatchCases),
                         [](const ::testing::TestParamInfo<BatchCase> &i) { return std::string(i.param.name); });

// The journal is replaced whole: a writer ended at any byte of its write (here by the file size
// limit, which ends the process with SIGXFSZ at the first byte it may not write, or cuts its write
// short) leaves the journal as it was, every note in it.
TEST(NetsysUndo, AWriterEndedAtAnyByteLeavesTheJournalWhole) {
  const testsupport::TempRoot root;
  // The three numbers of the mount identity appear in the journal joined by dots, as "27.0.2049".
  const netsys_undo::MountId under{27, 0, 2049};
  ASSERT_EQ(netsys_undo::note_mount((root / "home/www/csv").c_str(), under), 0);
  ASSERT_EQ(netsys_undo::note_mount((root / "home/www/pdf").c_str(), under), 0);
  const std::string journal = root / "var/run/netsys.undo";
  const std::string before = testsupport::read_file(journal);
  // A note is "=mount" followed by its target and identity. The fields are separated by the 0x1f
  // character, and a newline ends each note.
  ASSERT_EQ(before, "=mount\x1f" + (root / "home/www/csv") + "\x1f" "27.0.2049\n=mount\x1f" + (root / "home/www/pdf") +
                        "\x1f" "27.0.2049\n");
  // The limits cover no byte at all, one byte, half the old journal, and a little past it. The
  // last is still short of the new content, which is longer by a whole note.
  for (const rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{before.size() / 2}, rlim_t{before.size() + 4}}) {
    // The journal is reset to the same content before each round.
    std::ofstream(journal, std::ios::trunc) << before;
    // A child process takes the size limit and any SIGXFSZ, so the test process keeps writing
    // freely.
    const testsupport::ChildResult r = testsupport::run_in_child([limit, &root, &under] {
      const rlimit l = {limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &l) != 0) _exit(2);
      netsys_undo::note_mount((root / "home/www/traces").c_str(), under);
    });
    // The child must either exit or be ended by SIGXFSZ; any other end fails the check.
    EXPECT_TRUE(WIFEXITED(r.status) || (WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGXFSZ)) << r.status;
    // Whatever byte the writer stopped at, the journal must read exactly as before.
    EXPECT_EQ(testsupport::read_file(journal), before) << "the writer ended at byte " << limit;
  }
}

// The undo runs what the journal says: only notes the seam itself writes are read from it (a command
// that takes something back with one of the network programs, a setting, a mount in the root); any
// other line, and a line cut short, is left out.
TEST(NetsysUndo, TheJournalGivesOnlyNotesTheSeamWrites) {
  const testsupport::TempRoot root;
  // Every line whose program or path is not one the seam writes is left out. So are a take-back
  // with an empty word, a mount outside the root or given relative, an identity field of two or
  // four numbers, a number with a leading zero or "+", and the final line with no newline.
  const std::vector<netsys_undo::Note> notes = netsys_undo::notes_of(
      "ip\x1froute\x1f" "del\x1f" "default\x1fvia\x1f" "10.0.0.1\n"
      "rm\x1f-rf\x1f/\n"
      "/tmp/ip\x1f" "addr\x1f" "del\x1f" "10.0.0.2/24\x1f" "dev\x1f" "a\n"
      "ip\x1f" "addr\x1f" "add\x1f" "10.0.0.2/24\x1f" "dev\x1f" "a\n"
      "ip\x1f\x1f" "del\n"
      "=mount\x1f" + (root / "home/www/../../etc") + "\x1f" "21.0.1\n"
      "=mount\x1fhome/www\x1f" "21.0.1\n"
      "=mount\x1f/etc\x1f" "21.0.1\n"
      // A mount without what its target led to, or with identities the seam does not write.
      "=mount\x1f" + (root / "home/www/csv") + "\n"
      "=mount\x1f" + (root / "home/www/csv") + "\x1f" "21.0\n"
      "=mount\x1f" + (root / "home/www/csv") + "\x1f" "21.0.01\n"
      "=mount\x1f" + (root / "home/www/csv") + "\x1f" "21.0.1\x1f" "+22.0.1\n"
      "=mount\x1f" + (root / "home/www/csv") + "\x1f" "21.0.1\x1f" "22.0.1\x1f" "23.0.1\n"
      // A setting that is none of the network stack.
      "=write\x1f/proc/sys/kernel/core_pattern\x1f|/bin/sh\n"
      "=write\x1f/proc/sys/net/ipv4/ip_forward\x1f" "0\n"
      "/usr/appl/ip\x1f-6\x1f" "addr\x1f" "del\x1f" "fd00::1/64\x1f" "dev\x1f" "a\n"
      "=mount\x1f" + (root / "home/www/csv") + "\x1f" "21.0.2049\x1f" "612.2147483700.54\n"
      "=mount\x1f" + (root / "home/www/pdf") + "\x1f" "21.0.2049\n"
      "=mount\x1f" + (root / "home/www/pdf"));
  // Five notes are kept, in the reverse of their order in the text: the last complete line comes
  // back first.
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_TRUE(notes[0].mount);
  EXPECT_EQ(notes[0].words, (Words{root / "home/www/pdf", "21.0.2049"})) << "noted before the mount was made";
  // A second identity holds the mount as it was made.
  EXPECT_EQ(notes[1].words, (Words{root / "home/www/csv", "21.0.2049", "612.2147483700.54"}));
  netsys_undo::MountId made;
  // The text "612.2147483700.54" is split at its dots into id, unique and dev. The unique value
  // 2147483700 lies above 2147483647, so it must not be read as a signed 32-bit number.
  ASSERT_TRUE(netsys_undo::mount_of_text(notes[1].words[2], &made));
  EXPECT_EQ(made.id, 612u);
  EXPECT_EQ(made.unique, 2147483700u);
  EXPECT_EQ(made.dev, 54u);
  EXPECT_EQ(notes[2].words, split("/usr/appl/ip -6 addr del fd00::1/64 dev a"));
  EXPECT_TRUE(notes[3].write);
  EXPECT_EQ(notes[3].words, (Words{"/proc/sys/net/ipv4/ip_forward", "0"}));
  EXPECT_EQ(notes[4].words, split("ip route del default via 10.0.0.1"));
  // A mount outside the root is refused before anything is mounted.
  errno = 0;
  // /mnt lies outside the root, so the mount is refused with EINVAL before anything is mounted.
  EXPECT_EQ(netsys_mount("tmpfs", "/mnt", "tmpfs", 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

// One note per run of a command that changes something: two identical runs leave two notes, and a
// run that failed takes out one of them, never both; a command that takes a change back takes out
// one note. Whichever of two identical lines goes, the one that stays says the same.
TEST(NetsysUndo, EachRunOfACommandHasItsOwnNote) {
  const testsupport::TempRoot root;
  // The argument vectors end with nullptr.
  const char *const add[] = {"iptables", "-A", "INPUT", "-i", "a", "-j", "DROP", nullptr};
  const char *const del[] = {"iptables", "-D", "INPUT", "-i", "a", "-j", "DROP", nullptr};
  // The note for the "-A" command is its "-D" inverse, with its fields joined by 0x1f.
  const std::string note = "iptables\x1f-D\x1fINPUT\x1f-i\x1f" "a\x1f-j\x1f" "DROP\n";
  const std::string journal = root / "var/run/netsys.undo";
  // note_before_run returns 1 when it wrote a note for the command.
  ASSERT_EQ(netsys_undo::note_before_run(add), 1);
  // The second argument tells whether the run succeeded. A success leaves the note standing.
  netsys_undo::note_after_run(add, true, true);
  ASSERT_EQ(netsys_undo::note_before_run(add), 1);
  EXPECT_EQ(testsupport::read_file(journal), note + note) << "the second run noted while the first one's stands";
  // A failed run takes out exactly one of the two identical notes.
  netsys_undo::note_after_run(add, false, true);
  EXPECT_EQ(testsupport::read_file(journal), note) << "the failed run took out its own note only";
  ASSERT_EQ(netsys_undo::note_before_run(add), 1);
  netsys_undo::note_after_run(add, true, true);
  // A take-back command writes no note of its own and returns 0.
  ASSERT_EQ(netsys_undo::note_before_run(del), 0) << "a command that takes back notes nothing";
  // A successful take-back removes one note matching it.
  netsys_undo::note_after_run(del, true, false);
  EXPECT_EQ(testsupport::read_file(journal), note) << "the maker took one of its two rules back";
  netsys_undo::note_after_run(del, true, false);
  // Removing the last note removes the journal file itself.
  EXPECT_EQ(access(journal.c_str(), F_OK), -1) << "and the other: the journal goes";
}

// Every process of the application notes in the one journal at the same time: each change replaces
// the file, and none of them loses another's note.
TEST(NetsysUndo, NotesOfProcessesNotingAtOnceAreAllKept) {
  const testsupport::TempRoot root;
  // Six processes of forty notes each must leave 240 notes.
  constexpr int kProcesses = 6;
  constexpr int kNotes = 40;
  std::vector<pid_t> noting;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    // In the child, every target is made from p and n, such as "home/www/2/17", so all 240 are
    // distinct. _exit ends the child without running the parent's exit handlers.
    if (pid == 0) {
      for (int n = 0; n < kNotes; ++n) {
        netsys_undo::note_mount((root / ("home/www/" + std::to_string(p) + "/" + std::to_string(n))).c_str(),
                                netsys_undo::MountId{1, 0, 1});
      }
      _exit(0);
    }
    // fork returns -1 on failure, which this check catches in the parent.
    ASSERT_GT(pid, 0);
    noting.push_back(pid);
  }
  for (const pid_t pid : noting) {
    int status = 0;
    // Every child is waited for before the journal is read, so no note is still being written.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const std::vector<netsys_undo::Note> notes = netsys_undo::read_all();
  EXPECT_EQ(notes.size(), static_cast<size_t>(kProcesses * kNotes));
  std::set<std::string> targets;
  // 240 distinct targets means no process lost another's note and none was written twice.
  for (const netsys_undo::Note &n : notes) targets.insert(n.words.at(0));
  EXPECT_EQ(targets.size(), static_cast<size_t>(kProcesses * kNotes));
}
