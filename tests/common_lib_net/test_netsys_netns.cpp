// The network seam's platform implementation with the real programs, in a network namespace of the
// test's own: every change is made by the device's command text, the kernel's answers come over
// netlink, and `ip` (and the firewall tools) in the namespace confirm what the command log shows.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/net/netsys.h"
#include "common_lib/spawn.h"
#include "support/command_lines.h"
#include "support/topology.h"

using Words = std::vector<std::string>;

namespace {

// What a program prints, run by the test itself (not through the seam, so not in the log).
std::string output_of(const std::string &command) {
  std::string out;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

bool ok(int status) { return status == 0; }

// The test process in a network namespace of its own, with a sandbox root: the seam's programs are
// found as the application finds them, the sandbox's stand-ins (vconfig) and device paths
// ("/usr/appl/ip") first; no appcore.
class NetsysNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t.ok()) GTEST_SKIP();
    const char *path = getenv("PATH");
    old_path = path != nullptr ? path : "";
    set_fixed_search_path();
    setenv("APPCORE_COMMAND_LOG", log.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("APPCORE_COMMAND_LOG");
    setenv("PATH", old_path.c_str(), 1);
  }
  testsupport::Topology t{{.net = {.own = true, .sysfs = true}}};
  const std::string log = t.path("commands.log");
  std::string old_path;
};

TEST_F(NetsysNetns, LinksAddressesRoutesBridgeAndRulesAsTheCommandLogShows) {
  ASSERT_TRUE(ok(netsys_cmd("ip link add name %s type veth peer name %s", "veth0", "veth1")));
  // veth0: MAC address, MTU, an IPv4 and an IPv6 address, routes, a rule and an ARP entry.
  ASSERT_TRUE(ok(netsys_cmd("ifconfig %s hw ether %02x:%02x:%02x:%02x:%02x:%02x", "veth0", 0x02, 0x11, 0x22, 0x33,
                            0x44, 0x55)));
  ASSERT_TRUE(ok(netsys_cmd("ifconfig %s mtu %d up", "veth0", 1400)));
  ASSERT_TRUE(ok(netsys_cmd("ifconfig %s %s netmask %s up", "veth0", "10.20.30.1", "255.255.255.0")));
  ASSERT_TRUE(ok(netsys_cmd("/usr/appl/ip -6 addr add %s/%d dev %s", "fd00:1::1", 64, "veth0")));
  // veth1 becomes a port of bridge0, with its IPv6 switched off by a setting write.
  ASSERT_TRUE(ok(netsys_cmd("brctl addbr bridge%d", 0)));
  ASSERT_TRUE(ok(netsys_cmd("brctl addif bridge%d %s", 0, "veth1")));
  ASSERT_TRUE(ok(netsys_cmd("ifconfig %s up", "veth1")));
  ASSERT_TRUE(ok(netsys_cmd("ifconfig bridge%d up", 0)));
  ASSERT_EQ(netsys_write("1", "/proc/sys/net/ipv6/conf/bridge%d/disable_ipv6", 0), 0);
  ASSERT_TRUE(ok(netsys_cmd("ip route add %s/%s via %s dev %s", "10.99.0.0", "255.255.0.0", "10.20.30.254", "veth0")));
  ASSERT_TRUE(ok(netsys_cmd("ip rule add from %s table %s", "10.20.30.1", "100")));
  ASSERT_TRUE(ok(netsys_cmd("ip route add default via %s dev %s table %s\n", "10.20.30.254", "veth0", "100")));
  ASSERT_TRUE(ok(netsys_cmd("arp -i %s -s %s %x:%x:%x:%x:%x:%x", "veth0", "10.20.30.9", 2, 0, 0, 0, 0, 9)));
  // A VLAN device through the sandbox's vconfig, traffic control and the firewall tools.
  ASSERT_TRUE(ok(netsys_cmd("vconfig add %s %d", "veth0", 7)));
  ASSERT_TRUE(ok(netsys_cmd("tc qdisc add dev %s root handle 1:0 htb default %d", "veth0", 1)));
  ASSERT_TRUE(ok(netsys_cmd("/usr/sbin/iptables -t nat -A POSTROUTING -o %s -j SNAT --to %s", "veth0", "10.20.30.1")));
  ASSERT_TRUE(ok(netsys_cmd("/usr/sbin/ip6tables -A INPUT -i %s -p udp --dport 53 -j DROP", "veth0")));
  ASSERT_TRUE(ok(netsys_cmd("ebtables -t nat -A OUTPUT -d 33:33:00:00:00:00/33:33:00:00:00:00 -o %s -j dnat "
                            "--to-destination ff:ff:ff:ff:ff:ff",
                            "veth0")));
  // A command that fails reports it, as system() would.
  const int failed = netsys_cmd_quiet("tc qdisc del dev %s root", "veth1");
  EXPECT_TRUE(WIFEXITED(failed) && WEXITSTATUS(failed) != 0);

  // The seam's own questions.
  NETSYS_LINK_TYPE l{};
  ASSERT_EQ(netsys_link_get("veth0", &l), 0);
  EXPECT_EQ(l.dwMtu, 1400u);
  ASSERT_EQ(l.bMacLen, 6);
  EXPECT_EQ(l.abMac[0], 0x02);
  EXPECT_EQ(l.abMac[5], 0x55);
  EXPECT_TRUE(netsys_link_listed("veth0"));
  EXPECT_TRUE(netsys_link_listed("veth0.7") == false) << "made, not brought up";
  EXPECT_TRUE(netsys_link_exists("veth0.7"));
  EXPECT_FALSE(netsys_link_exists("veth"));
  NETSYS_ADDR_TYPE a[4];
  ASSERT_EQ(netsys_addr_list("veth0", AF_INET, a, 4), 1);
  EXPECT_EQ(a[0].bPrefixLen, 24);
  EXPECT_EQ(std::vector<int>(a[0].abAddr, a[0].abAddr + 4), (std::vector<int>{10, 20, 30, 1}));
  const int v6 = netsys_addr_list("veth0", AF_INET6, a, 4);
  bool have_v6 = false;
  for (int i = 0; i < v6 && i < 4; ++i) {
    have_v6 |= a[i].abAddr[0] == 0xfd && a[i].abAddr[15] == 1 && a[i].bPrefixLen == 64;
  }
  EXPECT_TRUE(have_v6);
  EXPECT_TRUE(netsys_route_listed(nullptr, "10.99.0.0/16 via %s dev %s", "10.20.30.254", "veth0"));
  EXPECT_TRUE(netsys_route_listed("100", "default via %s dev %s", "10.20.30.254", "veth0"));
  EXPECT_FALSE(netsys_route_listed("100", "default via %s dev %s", "10.20.30.253", "veth0"));

  // ip, brctl and the firewall tools in the namespace confirm.
  const std::string link = output_of("ip -o link show veth0");
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find("link/ether 02:11:22:33:44:55"), std::string::npos) << link;
  const std::string addrs = output_of("ip -o addr show dev veth0");
  EXPECT_NE(addrs.find("inet 10.20.30.1/24"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("inet6 fd00:1::1/64"), std::string::npos) << addrs;
  EXPECT_NE(output_of("ip -o link show master bridge0").find("veth1"), std::string::npos);
  EXPECT_EQ(testsupport::read_file("/proc/sys/net/ipv6/conf/bridge0/disable_ipv6"), "1\n");
  EXPECT_NE(output_of("ip route").find("10.99.0.0/16 via 10.20.30.254 dev veth0"), std::string::npos);
  EXPECT_NE(output_of("ip route show table 100").find("default via 10.20.30.254 dev veth0"), std::string::npos);
  EXPECT_NE(output_of("ip rule").find("from 10.20.30.1 lookup 100"), std::string::npos);
  EXPECT_NE(output_of("ip neigh show dev veth0").find("10.20.30.9 lladdr 02:00:00:00:00:09 PERMANENT"),
            std::string::npos);
  EXPECT_NE(output_of("ip -d link show veth0.7").find("macvlan"), std::string::npos);
  EXPECT_NE(output_of("tc qdisc show dev veth0").find("qdisc htb 1: root"), std::string::npos);
  EXPECT_NE(output_of("iptables -t nat -S POSTROUTING").find("-A POSTROUTING -o veth0 -j SNAT --to-source 10.20.30.1"),
            std::string::npos);
  EXPECT_NE(output_of("ip6tables -S INPUT").find("-A INPUT -i veth0 -p udp -m udp --dport 53 -j DROP"),
            std::string::npos);
  EXPECT_NE(output_of("ebtables -t nat -L OUTPUT").find("-o veth0 -j dnat --to-dst ff:ff:ff:ff:ff:ff"),
            std::string::npos);

  const std::vector<Words> want = {
      {"ip", "link", "add", "name", "veth0", "type", "veth", "peer", "name", "veth1"},
      {"ifconfig", "veth0", "hw", "ether", "02:11:22:33:44:55"},
      {"ifconfig", "veth0", "mtu", "1400", "up"},
      {"ifconfig", "veth0", "10.20.30.1", "netmask", "255.255.255.0", "up"},
      {"/usr/appl/ip", "-6", "addr", "add", "fd00:1::1/64", "dev", "veth0"},
      {"brctl", "addbr", "bridge0"},
      {"brctl", "addif", "bridge0", "veth1"},
      {"ifconfig", "veth1", "up"},
      {"ifconfig", "bridge0", "up"},
      {"echo", "1", ">", "/proc/sys/net/ipv6/conf/bridge0/disable_ipv6"},
      {"ip", "route", "add", "10.99.0.0/255.255.0.0", "via", "10.20.30.254", "dev", "veth0"},
      {"ip", "rule", "add", "from", "10.20.30.1", "table", "100"},
      {"ip", "route", "add", "default", "via", "10.20.30.254", "dev", "veth0", "table", "100"},
      {"arp", "-i", "veth0", "-s", "10.20.30.9", "2:0:0:0:0:9"},
      {"vconfig", "add", "veth0", "7"},
      {"tc", "qdisc", "add", "dev", "veth0", "root", "handle", "1:0", "htb", "default", "1"},
      {"/usr/sbin/iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "veth0", "-j", "SNAT", "--to", "10.20.30.1"},
      {"/usr/sbin/ip6tables", "-A", "INPUT", "-i", "veth0", "-p", "udp", "--dport", "53", "-j", "DROP"},
      {"ebtables", "-t", "nat", "-A", "OUTPUT", "-d", "33:33:00:00:00:00/33:33:00:00:00:00", "-o", "veth0", "-j", "dnat",
       "--to-destination", "ff:ff:ff:ff:ff:ff"},
      {"tc", "qdisc", "del", "dev", "veth1", "root"},
      {"ip", "route"},
      {"ip", "route", "list", "table", "100"},
      {"ip", "route", "list", "table", "100"},
  };
  EXPECT_EQ(testsupport::read_command_log(log), want) << testsupport::read_file(log);
}

}  // namespace

// What the changes leave is noted as it is made, and taken back at the application's end: the
// addresses, routes, rules, neighbour entry, bridge, VLAN device, tunnel, queueing discipline and
// firewall rules go, the setting gets its value from before; a change its maker took back itself is no
// longer noted; the journal goes too.
TEST_F(NetsysNetns, WhatTheChangesLeaveIsTakenBackAtTheEnd) {
  // The links are the test's own (made without the seam); a tunnel the seam makes goes at the end.
  output_of("ip link add name veth0 type veth peer name veth1");
  ASSERT_TRUE(ok(netsys_cmd("ip link add %s type vxlan id %d dstport %d", "vx0", 5, 4789)));
  ASSERT_TRUE(ok(netsys_cmd("ifconfig %s mtu %d up", "veth0", 1400)));
  ASSERT_TRUE(ok(netsys_cmd("ifconfig %s %s netmask %s up", "veth0", "10.20.30.1", "255.255.255.0")));
  ASSERT_TRUE(ok(netsys_cmd("/usr/appl/ip -6 addr add %s/%d dev %s nodad", "fd00:1::1", 64, "veth0")));
  ASSERT_TRUE(ok(netsys_cmd("ip route add %s/%s via %s dev %s", "10.99.0.0", "255.255.0.0", "10.20.30.254", "veth0")));
  ASSERT_TRUE(ok(netsys_cmd("ip rule add from %s table %s", "10.20.30.1", "100")));
  ASSERT_TRUE(ok(netsys_cmd("ip route add default via %s dev %s table %s\n", "10.20.30.254", "veth0", "100")));
  ASSERT_TRUE(ok(netsys_cmd("arp -i %s -s %s %x:%x:%x:%x:%x:%x", "veth0", "10.20.30.9", 2, 0, 0, 0, 0, 9)));
  ASSERT_TRUE(ok(netsys_cmd("brctl addbr bridge%d", 0)));
  ASSERT_TRUE(ok(netsys_cmd("vconfig add %s %d", "veth0", 7)));
  ASSERT_TRUE(ok(netsys_cmd("tc qdisc add dev %s root handle 1:0 htb default %d", "veth0", 1)));
  ASSERT_TRUE(ok(netsys_cmd("/usr/sbin/iptables -t nat -A POSTROUTING -o %s -j SNAT --to %s", "veth0", "10.20.30.1")));
  ASSERT_TRUE(ok(netsys_cmd("/usr/sbin/iptables -A INPUT -i %s -p udp --dport 53 -j DROP", "veth0")));
  ASSERT_TRUE(ok(netsys_cmd("/usr/sbin/ip6tables -I INPUT -i %s -p udp --dport 53 -j DROP", "veth0")));
  ASSERT_TRUE(ok(netsys_cmd("/usr/sbin/iptables -N %s", "zelvo_chain")));
  const std::string forward = output_of("cat /proc/sys/net/ipv4/ip_forward");
  ASSERT_EQ(netsys_write("1", "/proc/sys/net/ipv4/ip_forward"), 0);
  ASSERT_EQ(netsys_write("1", "/proc/sys/net/ipv4/ip_forward"), 0);
  // A rule its maker takes back itself.
  ASSERT_TRUE(ok(netsys_cmd("/usr/sbin/iptables -A FORWARD -o %s -j ACCEPT", "veth0")));
  ASSERT_TRUE(ok(netsys_cmd("/usr/sbin/iptables -D FORWARD -o %s -j ACCEPT", "veth0")));
  // A change that fails.
  ASSERT_FALSE(ok(netsys_cmd_quiet("ip route add %s dev %s", "10.98.0.0/16", "veth9")));
  // Two bind mounts of a folder; the one that its maker takes off itself leaves no note.
  for (const char *dir : {"data/csv", "home/www/csv", "home/www/pdf"}) {
    ASSERT_EQ(system(("mkdir -p " + t.path(dir)).c_str()), 0);
  }
  ASSERT_EQ(netsys_mount(t.path("data/csv").c_str(), t.path("home/www/csv").c_str(), nullptr, MS_BIND), 0)
      << strerror(errno);
  ASSERT_EQ(netsys_mount(t.path("data/csv").c_str(), t.path("home/www/pdf").c_str(), nullptr, MS_BIND), 0);
  ASSERT_EQ(netsys_umount(t.path("home/www/pdf").c_str()), 0);
  EXPECT_EQ(t.mounts_under("home/www"), (Words{t.path("home/www/csv")}));
  const std::string journal = testsupport::read_file(t.path("var/run/netsys.undo"));
  EXPECT_EQ(journal.find("FORWARD"), std::string::npos) << "taken back by its maker: no note";
  EXPECT_EQ(journal.find("home/www/pdf"), std::string::npos) << "taken off by its maker: no note";
  EXPECT_EQ(journal.find("10.98.0.0"), std::string::npos) << "not made: no note";
  EXPECT_NE(journal.find("ip\x1f" "rule\x1f" "del\x1f" "from\x1f" "10.20.30.1\x1f" "table\x1f" "100\n"),
            std::string::npos)
      << journal;

  netsys_undo_all();
  const std::string addrs = output_of("ip -o addr show dev veth0");
  EXPECT_EQ(addrs.find("10.20.30.1"), std::string::npos) << addrs;
  EXPECT_EQ(addrs.find("fd00:1::1"), std::string::npos) << addrs;
  EXPECT_EQ(output_of("ip route").find("10.99.0.0"), std::string::npos);
  EXPECT_EQ(output_of("ip route show table 100"), "");
  EXPECT_EQ(output_of("ip rule").find("lookup 100"), std::string::npos);
  EXPECT_EQ(output_of("ip neigh show dev veth0").find("PERMANENT"), std::string::npos);
  EXPECT_NE(output_of("ip link show bridge0").find("does not exist"), std::string::npos);
  EXPECT_NE(output_of("ip link show veth0.7").find("does not exist"), std::string::npos);
  EXPECT_EQ(output_of("tc qdisc show dev veth0").find("htb"), std::string::npos);
  EXPECT_EQ(output_of("iptables-save").find("-A "), std::string::npos) << output_of("iptables-save");
  EXPECT_EQ(output_of("iptables-save").find("zelvo_chain"), std::string::npos);
  EXPECT_EQ(output_of("ip6tables-save").find("-A "), std::string::npos) << output_of("ip6tables-save");
  EXPECT_EQ(output_of("cat /proc/sys/net/ipv4/ip_forward"), forward);
  EXPECT_NE(output_of("ip link show veth0").find("mtu 1400"), std::string::npos) << "the test's link stays";
  EXPECT_NE(output_of("ip link show vx0").find("does not exist"), std::string::npos);
  EXPECT_EQ(t.mounts_under("home/www"), Words{}) << "the mount taken off";
  EXPECT_EQ(access(t.path("var/run/netsys.undo").c_str(), F_OK), -1) << "the journal went";
  netsys_undo_all();  // nothing left: nothing to do
}

// Mounts on one target are noted each: three mounts and one unmount leave two notes, and the end
// takes off both (the trace export mounts over the stick's mount point).
TEST_F(NetsysNetns, StackedMountsAreNotedEachAndAllTakenOff) {
  const std::string target = t.path("home/www/traces");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(netsys_mount("tmpfs", target.c_str(), "tmpfs", 0), 0) << strerror(errno);
  ASSERT_EQ(t.mounts_under("home/www"), (Words{target, target, target}));
  ASSERT_EQ(netsys_umount(target.c_str()), 0);
  ASSERT_EQ(t.mounts_under("home/www"), (Words{target, target}));
  netsys_undo_all();
  EXPECT_EQ(t.mounts_under("home/www"), Words{}) << "both mounts taken off";
}

// A process ended after its program made the change and before it could note anything (here the
// program's stand-in runs the real ip and then kills the process that ran it): the change is taken
// back all the same.
TEST_F(NetsysNetns, AChangeWhoseMakerEndedRightAfterTheProgramIsTakenBack) {
  output_of("ip link add name veth0 type veth peer name veth1");
  t.write("bin/ip", "#!/bin/sh\n" + t.path("usr/sbin/ip") + " \"$@\"\nst=$?\nkill -KILL $PPID\nexit $st\n");
  ASSERT_EQ(chmod(t.path("bin/ip").c_str(), 0755), 0);
  const testsupport::ChildResult r =
      testsupport::run_in_child([] { netsys_cmd("ip addr add %s dev %s", "10.20.30.1/24", "veth0"); });
  ASSERT_EQ(unlink(t.path("bin/ip").c_str()), 0);
  ASSERT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.status << r.err;
  ASSERT_NE(output_of("ip -o addr show dev veth0").find("10.20.30.1/24"), std::string::npos) << "the change is made";
  netsys_undo_all();
  EXPECT_EQ(output_of("ip -o addr show dev veth0").find("10.20.30.1"), std::string::npos) << "and taken back";
}
