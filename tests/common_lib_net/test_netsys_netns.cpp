// The network seam's platform implementation with the real programs, in a network namespace of the
// test's own: every change is made by the device's command text, the kernel's answers come over
// netlink, and `ip` (and the firewall tools) in the namespace confirm what the command log shows.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/net/netsys.h"
#include "common_lib/net/netsys_undo.h"
#include "common_lib/spawn.h"
#include "support/command_lines.h"
#include "support/fuse_server.h"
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

// The undo as the application runs it, and what it logged.
struct Undone {
  NETSYS_UNDONE_TYPE n{};
  std::string log;
};

Undone undo() {
  testing::internal::CaptureStderr();
  Undone u;
  u.n = netsys_undo_all();
  u.log = testing::internal::GetCapturedStderr();
  return u;
}

// The words of a command text (split at its spaces).
Words split_words(const std::string &text) {
  Words w;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find(' ', start), text.size());
    w.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return w;
}

// A command text run through the seam, word by word.
int run_text(const std::string &text) {
  NetsysArgv a;
  for (const std::string &w : split_words(text)) a.word(w.c_str());
  return a.run();
}

// A command of the ip program (by name or by a device path).
bool is_ip(const Words &w) {
  return !w.empty() && (w[0] == "ip" || (w[0].size() > 3 && w[0].rfind("/ip") == w[0].size() - 3));
}

// The ip notes of the journal, newest first (as the undo runs them), each as a command line.
std::vector<Words> ip_notes() {
  std::vector<Words> notes;
  for (const netsys_undo::Note &n : netsys_undo::read_all()) {
    if (!n.write && !n.mount && is_ip(n.words)) notes.push_back(n.words);
  }
  return notes;
}

// The program and options of an ip command: the steps of one such set run one after another,
// those of different sets side by side. A batch's ("PROGRAM OPTIONS -force -batch -"): those before
// its own.
bool is_batch(const Words &w) { return w.size() > 3 && Words(w.end() - 3, w.end()) == Words{"-force", "-batch", "-"}; }

Words ip_head(const Words &w) {
  if (is_batch(w)) return Words(w.begin(), w.end() - 3);
  size_t o = 1;
  while (o < w.size() && w[o].size() > 1 && w[o][0] == '-') ++o;
  return Words(w.begin(), w.begin() + static_cast<long>(std::min(o, w.size())));
}

std::string joined(const Words &w, const char *between = " ") {
  std::string s;
  for (size_t i = 0; i < w.size(); ++i) s += (i == 0 ? "" : between) + w[i];
  return s;
}

// The real ip.
std::string real_ip() { return access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip"; }

// The real ip by both names the undo runs it by ("ip" along the path, "/usr/appl/ip"), keeping the
// input of each batch it is given: records/TIME.PID holds the command line, TIME.PID.in the input.
void record_ip_batches(testsupport::Topology &t) {
  ASSERT_EQ(mkdir(t.path("records").c_str(), 0700), 0);
  const std::pair<std::string, std::string> names[] = {{"ip", "bin/ip"}, {"/usr/appl/ip", "usr/appl/ip"}};
  for (const auto &[name, file] : names) {
    unlink(t.path(file).c_str());
    t.write(file, "#!/bin/sh\ncase \" $* \" in *\" -batch - \"*)\n  f=" + t.path("records") +
                      "/$(date +%s%N).$$\n  echo \"" + name + " $*\" > \"$f\"\n  cat > \"$f.in\"\n  exec " + real_ip() +
                      " \"$@\" < \"$f.in\";;\nesac\nexec " + real_ip() + " \"$@\"\n");
    ASSERT_EQ(chmod(t.path(file).c_str(), 0755), 0);
  }
}

// A batch as the tests name it: its command line and its input's lines, "PROGRAM OPTIONS -force
// -batch - [LINE; LINE; ...]".
std::string batch_text(const std::string &command, const std::string &input) {
  Words lines;
  for (size_t start = 0; start < input.size();) {
    const size_t end = std::min(input.find('\n', start), input.size());
    lines.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  return command + " [" + joined(lines, "; ") + "]";
}

// The ip steps of the command log, program and option set by set (each set's in turn): a single
// step's command line, a batch's text with the input it was given (record_ip_batches).
std::map<std::string, std::vector<std::string>> ip_steps(testsupport::Topology &t, const std::vector<Words> &logged) {
  std::vector<std::string> records;
  if (DIR *d = opendir(t.path("records").c_str())) {
    while (const dirent *e = readdir(d)) {
      const std::string n = e->d_name;
      if (n[0] != '.' && n.find(".in") == std::string::npos) records.push_back(n);
    }
    closedir(d);
  }
  std::sort(records.begin(), records.end());
  std::map<std::string, std::vector<std::string>> steps;
  for (const Words &l : logged) {
    if (!is_ip(l)) continue;
    const std::string line = joined(l);
    std::string step = line;
    if (is_batch(l)) {
      step += " [input not recorded]";
      for (auto r = records.begin(); r != records.end(); ++r) {
        const std::string command = testsupport::read_file(t.path("records/" + *r));
        if (command != line + "\n") continue;
        step = batch_text(line, testsupport::read_file(t.path("records/" + *r + ".in")));
        records.erase(r);
        break;
      }
    }
    steps[joined(ip_head(l))].push_back(step);
  }
  return steps;
}

// The steps the undo runs for the ip notes (newest first), set by set: batches of at most
// IP_BATCH_NOTES_MAX notes, each note's line followed by the marker "route get"; a note where ip
// ends the batch without naming it (ends_ip) runs next on its own, and the notes after it go to the
// next batch; a note with a word that ip's batch reader would read otherwise (a blank, a quote, a
// '#', a backslash) runs on its own in its turn; a batch of a single note is that note's command.
std::map<std::string, std::vector<std::string>> expected_ip_steps(const std::vector<Words> &notes,
                                                                  const std::function<bool(const Words &)> &ends_ip) {
  std::map<std::string, std::vector<std::pair<Words, bool>>> todo;  // each set's notes, and "alone"
  for (const Words &n : notes) {
    bool alone = false;
    for (const std::string &w : n) alone = alone || w.find_first_of(" \t'\"#\\") != std::string::npos;
    todo[joined(ip_head(n))].push_back({n, alone});
  }
  std::map<std::string, std::vector<std::string>> steps;
  for (auto &[head, q] : todo) {
    while (!q.empty()) {
      size_t n = 0;
      while (n < q.size() && n < netsys_undo::IP_BATCH_NOTES_MAX && !q[n].second) ++n;
      if (n <= 1) {
        steps[head].push_back(joined(q.front().first));
        q.erase(q.begin());
        continue;
      }
      std::string input;
      for (size_t i = 0; i < n; ++i) {
        const Words &w = q[i].first;
        input += joined(Words(w.begin() + static_cast<long>(ip_head(w).size()), w.end())) + "\nroute get\n";
      }
      steps[head].push_back(batch_text(head + " -force -batch -", input));
      size_t ran = 0;
      while (ran < n && !ends_ip(q[ran].first)) ++ran;
      q.erase(q.begin(), q.begin() + static_cast<long>(ran));
      if (ran < n) q.front().second = true;
    }
  }
  return steps;
}

// The undo ran the ip notes as batches with markers, each note's line in a batch that went past it
// or run on its own once where ip ended at it (ends_ip): the steps of the command log, with the
// batches' inputs, set by set.
void expect_ip_steps(testsupport::Topology &t, const std::vector<Words> &notes, const std::vector<Words> &logged,
                     const std::function<bool(const Words &)> &ends_ip = [](const Words &) { return false; }) {
  EXPECT_EQ(ip_steps(t, logged), expected_ip_steps(notes, ends_ip)) << testsupport::read_file(t.path("commands.log"));
}

// The lines of a listing that hold one of the texts.
std::vector<std::string> lines_with(const std::string &listing, std::initializer_list<const char *> texts) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < listing.size();) {
    const size_t end = std::min(listing.find('\n', start), listing.size());
    const std::string line = listing.substr(start, end - start);
    for (const char *t : texts) {
      if (line.find(t) != std::string::npos) {
        lines.push_back(line);
        break;
      }
    }
    start = end + 1;
  }
  return lines;
}

// The journal's text of a note given as a command line.
std::string journal_of(const std::string &note) {
  std::string j;
  for (const char c : note) j += c == ' ' ? '\x1f' : c;
  return note.empty() ? "" : j + "\n";
}


// Every kind of ip command the seam notes, made through the seam: what shows it, and how another
// hand takes it away. A kind the kernel here lacks (probe fails) is not made.
struct IpKind {
  const char *name;
  const char *change;
  const char *look;
  const char *shows;  // in the look's output while it is there
  const char *by_hand;
  const char *probe = nullptr;  // made (and taken away again) by hand when the kernel has the kind
};

const IpKind kIpKinds[] = {
    {"IPv4AddressByIfconfig", "ifconfig veth0 10.20.30.1 netmask 255.255.255.0 up", "ip -o -4 addr show dev veth0",
     "10.20.30.1/24", "ip addr del 10.20.30.1/24 dev veth0"},
    {"IPv4Address", "ip addr add 10.20.31.1/24 dev veth0", "ip -o -4 addr show dev veth0", "10.20.31.1/24",
     "ip addr del 10.20.31.1/24 dev veth0"},
    // Without a prefix length: its note, too, has none, and ip warns that it deletes by wildcard.
    {"IPv4AddressWithoutPrefix", "ip addr add 10.20.32.1 dev veth0", "ip -o -4 addr show dev veth0",
     "10.20.32.1/32", "ip addr del 10.20.32.1/32 dev veth0"},
    {"IPv6AddressByIfconfig", "ifconfig veth0 add fd00:2::1/64 up", "ip -o -6 addr show dev veth0", "fd00:2::1/64",
     "ip -6 addr del fd00:2::1/64 dev veth0"},
    {"IPv6Address", "/usr/appl/ip -6 addr add fd00:1::1/64 dev veth0 nodad", "ip -o -6 addr show dev veth0",
     "fd00:1::1/64", "ip -6 addr del fd00:1::1/64 dev veth0"},
    {"IPv4Route", "ip route add 10.99.0.0/255.255.0.0 via 10.20.30.254 dev veth0", "ip route", "10.99.0.0/16",
     "ip route del 10.99.0.0/16"},
    {"IPv4RouteOfATable", "ip route add default via 10.20.30.254 dev veth0 table 100", "ip route show table 100",
     "default via 10.20.30.254", "ip route flush table 100"},
    {"IPv6Route", "/usr/appl/ip -6 route add fd00:9::/64 dev veth0", "ip -6 route", "fd00:9::/64",
     "ip -6 route del fd00:9::/64 dev veth0"},
    {"IPv4Rule", "ip rule add from 10.20.30.1 table 100", "ip rule", "from 10.20.30.1 lookup 100",
     "ip rule del from 10.20.30.1 table 100"},
    {"IPv6Rule", "ip -6 rule add from fd00:1::1 table 100", "ip -6 rule", "from fd00:1::1 lookup 100",
     "ip -6 rule del from fd00:1::1 table 100"},
    {"VethLink", "ip link add name vt0 type veth peer name vt1", "ip -o link", " vt0@", "ip link del vt0"},
    {"BridgeLink", "ip link add br1 type bridge", "ip -o link", " br1:", "ip link del br1"},
    {"BridgeByBrctl", "brctl addbr bridge0", "ip -o link", " bridge0:", "ip link del bridge0"},
    {"MacvlanLink", "ip link add link veth0 name mv0 type macvlan", "ip -o link", " mv0@", "ip link del mv0"},
    {"VxlanLink", "ip link add vx0 type vxlan id 5 dstport 4789", "ip -o link", " vx0:", "ip link del vx0"},
    {"DummyLink", "ip link add dm0 type dummy", "ip -o link", " dm0:", "ip link del dm0",
     "ip link add probe0 type dummy"},
    {"VlanLink", "ip link add link veth0 name veth0.5 type vlan id 5", "ip -o link", " veth0.5@",
     "ip link del veth0.5", "ip link add link veth0 name probe0 type vlan id 9"},
    {"SitTunnel", "ip tunnel add sit1 mode sit remote 192.0.2.1 local 10.20.30.1", "ip -o link", " sit1@",
     "ip tunnel del sit1", "ip tunnel add probe0 mode sit remote 192.0.2.1"},
    {"GreTunnel", "ip tunnel add gre1 mode gre remote 192.0.2.1 local 10.20.30.1", "ip -o link", " gre1@",
     "ip tunnel del gre1", "ip tunnel add probe0 mode gre remote 192.0.2.1"},
    {"Ipip6Tunnel",
     "/usr/appl/ip -6 tunnel add tnl6 mode ipip6 encaplimit none remote 2001:db8::1 local 2001:db8::2", "ip -o link",
     " tnl6@", "ip -6 tunnel del tnl6", "ip -6 tunnel add probe0 mode ipip6 remote 2001:db8::1 local 2001:db8::2"},
    {"IPv6Neighbour", "ip -6 neigh add fd00:1::9 lladdr 02:00:00:00:00:09 dev veth0", "ip -6 neigh show dev veth0",
     "fd00:1::9 lladdr", "ip -6 neigh del fd00:1::9 dev veth0"},
    {"IPv4NeighbourReplaced", "/usr/appl/ip neigh replace 10.20.30.8 lladdr 02:00:00:00:00:08 dev veth0",
     "ip neigh show dev veth0", "10.20.30.8 lladdr", "ip neigh del 10.20.30.8 dev veth0"},
};

// Whether the kernel has the kind; when not, the test says so.
bool kernel_has(const IpKind &k) {
  if (k.probe == nullptr) return true;
  const std::string err = output_of("(" + std::string(k.probe) + " && ip link del probe0)");
  if (err.empty()) return true;
  std::cout << "[ skipped  ] " << k.name << " made: the kernel here has none (" << k.probe << ": "
            << err.substr(0, err.find('\n')) << ")\n";
  return false;
}

// Every kind made through the seam, on veth0 (the test's own), before(i) called before kind i. gone:
// each taken away again by another hand, newest first; a kind the kernel lacks is then only noted,
// as a process ended between a change's note and its run leaves it (the note of a change never
// made). What was made.
std::vector<const IpKind *> make_ip_kinds(bool gone, const std::function<void(size_t)> &before = nullptr) {
  std::vector<const IpKind *> made;
  for (const IpKind &k : kIpKinds) {
    if (before) before(static_cast<size_t>(&k - kIpKinds));
    if (kernel_has(k)) {
      EXPECT_EQ(run_text(k.change), 0) << k.change;
      EXPECT_NE(output_of(k.look).find(k.shows), std::string::npos) << k.name << ": " << output_of(k.look);
      made.push_back(&k);
    } else if (gone) {
      NetsysArgv a;
      for (const std::string &w : split_words(k.change)) a.word(w.c_str());
      EXPECT_EQ(netsys_undo::note_before_run(a.argv()), 1) << k.change;
    }
  }
  if (gone) {
    for (auto k = made.rbegin(); k != made.rend(); ++k) output_of((*k)->by_hand);
  }
  return made;
}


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
  // The links are the test's own (made without the seam); the links and tunnels the seam makes go
  // at the end.
  output_of("ip link add name veth0 type veth peer name veth1");
  ASSERT_TRUE(ok(netsys_cmd("ifconfig %s mtu %d up", "veth0", 1400)));
  const std::vector<const IpKind *> made = make_ip_kinds(false);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(ok(netsys_cmd("arp -i %s -s %s %x:%x:%x:%x:%x:%x", "veth0", "10.20.30.9", 2, 0, 0, 0, 0, 9)));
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

  const std::vector<Words> notes = ip_notes();
  ASSERT_NO_FATAL_FAILURE(record_ip_batches(t));
  unlink(log.c_str());
  netsys_undo_all();
  for (const IpKind *k : made) {
    EXPECT_EQ(output_of(k->look).find(k->shows), std::string::npos) << k->name << " taken back: " << output_of(k->look);
  }
  expect_ip_steps(t, notes, testsupport::read_command_log(log));
  EXPECT_EQ(output_of("ip route show table 100"), "");
  EXPECT_EQ(output_of("ip rule").find("lookup 100"), std::string::npos);
  EXPECT_EQ(output_of("ip neigh show dev veth0").find("PERMANENT"), std::string::npos);
  EXPECT_NE(output_of("ip link show veth0.7").find("does not exist"), std::string::npos);
  EXPECT_EQ(output_of("tc qdisc show dev veth0").find("htb"), std::string::npos);
  EXPECT_EQ(output_of("iptables-save").find("-A "), std::string::npos) << output_of("iptables-save");
  EXPECT_EQ(output_of("iptables-save").find("zelvo_chain"), std::string::npos);
  EXPECT_EQ(output_of("ip6tables-save").find("-A "), std::string::npos) << output_of("ip6tables-save");
  EXPECT_EQ(output_of("cat /proc/sys/net/ipv4/ip_forward"), forward);
  EXPECT_NE(output_of("ip link show veth0").find("mtu 1400"), std::string::npos) << "the test's link stays";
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

// A program ended by a signal (the kernel's OOM killer, a signal sent to it alone) may have made its
// change before its end: its note stays. Here a stand-in runs the real ip and then kills itself; the
// address is made and its note kept, and the undo takes it back. A command that takes a noted change
// back, killed the same way, removes no note: the undo finds that change gone and counts it.
TEST_F(NetsysNetns, AChangeWhoseProgramWasKilledAfterItKeepsItsNote) {
  output_of("ip link add name veth0 type veth peer name veth1");
  const std::string real = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  ASSERT_EQ(netsys_cmd("ip rule add from %s table %s", "10.20.30.1", "100"), 0);
  const std::string rule_note = "ip\x1f" "rule\x1f" "del\x1f" "from\x1f" "10.20.30.1\x1f" "table\x1f" "100\n";
  ASSERT_EQ(mkdir(t.path("killed").c_str(), 0700), 0);
  t.write("killed/ip", "#!/bin/sh\n" + real + " \"$@\"\nkill -KILL $$\n");
  ASSERT_EQ(chmod(t.path("killed/ip").c_str(), 0755), 0);
  const std::string path = getenv("PATH");
  setenv("PATH", (t.path("killed") + ":" + path).c_str(), 1);
  const int made = netsys_cmd("ip addr add %s dev %s", "10.20.30.1/24", "veth0");
  const int taken = netsys_cmd("ip rule del from %s table %s", "10.20.30.1", "100");
  setenv("PATH", path.c_str(), 1);
  EXPECT_TRUE(WIFSIGNALED(made) && WTERMSIG(made) == SIGKILL) << made;
  EXPECT_TRUE(WIFSIGNALED(taken) && WTERMSIG(taken) == SIGKILL) << taken;
  ASSERT_NE(output_of("ip -o addr show dev veth0").find("10.20.30.1/24"), std::string::npos) << "the change is made";
  EXPECT_EQ(output_of("ip rule").find("10.20.30.1"), std::string::npos) << "and the rule taken back";
  EXPECT_EQ(testsupport::read_file(t.path("var/run/netsys.undo")),
            rule_note + "ip\x1f" "addr\x1f" "del\x1f" "10.20.30.1/24\x1f" "dev\x1f" "veth0\n")
      << "both notes stay";
  const Undone u = undo();
  EXPECT_EQ(u.n.dwChanges, 2u) << u.log;
  EXPECT_EQ(u.n.dwChangesLeft, 0u) << u.log;
  EXPECT_EQ(output_of("ip -o addr show dev veth0").find("10.20.30.1"), std::string::npos) << "taken back";
  EXPECT_EQ(access(t.path("var/run/netsys.undo").c_str(), F_OK), -1);
}

// ---- the steps of the undo ----

namespace {

// A program of the root's bin folder, found before the real one.
void stand_in(testsupport::Topology &t, const std::string &name, const std::string &script) {
  t.write("bin/" + name, "#!/bin/sh\n" + script);
  ASSERT_EQ(chmod(t.path("bin/" + name).c_str(), 0755), 0);
}

// A program of the root's bin folder that is a real one by another name (a symbolic link).
void real_as(testsupport::Topology &t, const std::string &name, const std::string &real) {
  ASSERT_EQ(symlink(real.c_str(), t.path("bin/" + name).c_str()), 0) << strerror(errno);
}

// What a step of the undo meets, made and taken away again: while it holds, the step does not take
// its change back; afterwards the next undo does.
struct StepCase {
  const char *name;
  const char *change;       // made through the seam (its program looked up as the seam does)
  const char *undo;         // the note's command, as the log names it
  std::vector<std::string> look;  // what shows the change ("" in its output: gone)
  const char *shows;
  std::function<void(testsupport::Topology &)> hold;
  std::function<void(testsupport::Topology &)> let_go;
  const char *why;          // in the log line of what was left
};

void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

std::string g_path_before;
int g_lock_fd = -1;

const StepCase kStepCases[] = {
    {"ProgramNotFound", "tc qdisc add dev veth0 root handle 1:0 htb default 1", "tc qdisc del dev veth0 root",
     {"tc", "qdisc", "show", "dev", "veth0"}, "htb",
     [](testsupport::Topology &t) {
       g_path_before = getenv("PATH");
       setenv("PATH", t.path("bin").c_str(), 1);
     },
     [](testsupport::Topology &) { setenv("PATH", g_path_before.c_str(), 1); }, "its program was not found"},
    {"RefusedByTheSeam", "tc qdisc add dev veth0 root handle 1:0 htb default 1", "tc qdisc del dev veth0 root",
     {"tc", "qdisc", "show", "dev", "veth0"}, "htb",
     [](testsupport::Topology &) {
       g_path_before = getenv("APPCORE_NETNS");
       unsetenv("APPCORE_NETNS");
     },
     [](testsupport::Topology &) { setenv("APPCORE_NETNS", g_path_before.c_str(), 1); }, "refused by the network seam"},
    {"EndedBySignal", "tc qdisc add dev veth0 root handle 1:0 htb default 1", "tc qdisc del dev veth0 root",
     {"tc", "qdisc", "show", "dev", "veth0"}, "htb",
     [](testsupport::Topology &t) { stand_in(t, "tc", "kill -KILL $$\n"); },
     [](testsupport::Topology &t) { unlink(t.path("bin/tc").c_str()); }, "ended by signal 9"},
    {"Failed", "tc qdisc add dev veth0 root handle 1:0 htb default 1", "tc qdisc del dev veth0 root",
     {"tc", "qdisc", "show", "dev", "veth0"}, "htb",
     [](testsupport::Topology &t) {
       stand_in(t, "tc", "echo 'RTNETLINK answers: Device or resource busy' >&2\nexit 2\n");
     },
     [](testsupport::Topology &t) { unlink(t.path("bin/tc").c_str()); },
     "failed with exit status 2: RTNETLINK answers: Device or resource busy"},
    // The firewall tools of the legacy backend (the nft one takes no lock): another program holds the
    // lock for longer than the step waits for it.
    {"XtablesLockHeld", "iptables -A INPUT -i veth0 -j DROP", "iptables -D INPUT -i veth0 -j DROP",
     {"iptables-legacy", "-S", "INPUT"}, "-i veth0 -j DROP",
     [](testsupport::Topology &t) {
       g_lock_fd = open(t.path("xtables.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
       ASSERT_EQ(flock(g_lock_fd, LOCK_EX), 0);
     },
     [](testsupport::Topology &) { close(g_lock_fd); }, "the xtables lock is held by another program"},
    {"TimeBoundReached", "tc qdisc add dev veth0 root handle 1:0 htb default 1", "tc qdisc del dev veth0 root",
     {"tc", "qdisc", "show", "dev", "veth0"}, "htb",
     [](testsupport::Topology &t) { stand_in(t, "tc", "exec sleep 600\n"); },
     [](testsupport::Topology &t) { unlink(t.path("bin/tc").c_str()); },
     "killed at its time bound of 10 s"},
};

class NetsysUndoStep : public NetsysNetns, public ::testing::WithParamInterface<StepCase> {};

}  // namespace

// A step that did not take its change back keeps its note, and the log names it as left, not taken
// back; the next undo, once the step can run, takes the change back.
TEST_P(NetsysUndoStep, ThatDoesNotTakeItsChangeBackKeepsItsNote) {
  const StepCase &c = GetParam();
  output_of("ip link add name veth0 type veth peer name veth1");
  if (std::string(c.name) == "XtablesLockHeld") {
    real_as(t, "iptables", "/usr/sbin/iptables-legacy");
    real_as(t, "iptables-restore", "/usr/sbin/iptables-legacy-restore");
    setenv("XTABLES_LOCKFILE", t.path("xtables.lock").c_str(), 1);
  }
  ASSERT_EQ(run_text(c.change), 0);
  ASSERT_NE(t.run(c.look).out.find(c.shows), std::string::npos);
  const std::string noted = testsupport::read_file(t.path("var/run/netsys.undo"));

  ASSERT_NO_FATAL_FAILURE(c.hold(t));
  const Undone first = undo();
  c.let_go(t);
  EXPECT_EQ(first.n.dwChanges, 0u);
  EXPECT_EQ(first.n.dwChangesLeft, 1u);
  EXPECT_NE(first.log.find(std::string("netsys: not taken back: ") + c.undo + " (" + c.why), std::string::npos)
      << first.log;
  EXPECT_NE(t.run(c.look).out.find(c.shows), std::string::npos) << "the change is still there";
  EXPECT_EQ(testsupport::read_file(t.path("var/run/netsys.undo")), noted) << "and so is its note";

  const Undone next = undo();
  EXPECT_EQ(next.n.dwChanges, 1u) << next.log;
  EXPECT_EQ(next.n.dwChangesLeft, 0u);
  EXPECT_EQ(t.run(c.look).out.find(c.shows), std::string::npos) << "taken back";
  EXPECT_EQ(access(t.path("var/run/netsys.undo").c_str(), F_OK), -1) << "the journal went";
  unsetenv("XTABLES_LOCKFILE");
}

INSTANTIATE_TEST_SUITE_P(NetsysNetns, NetsysUndoStep, ::testing::ValuesIn(kStepCases),
                         [](const ::testing::TestParamInfo<StepCase> &i) { return std::string(i.param.name); });

// A step whose change is gone already (taken away by hand here, or gone with its interface) counts
// as taken back: the programs' answers tell it, for each kind of note, and no step runs twice.
TEST_F(NetsysNetns, AChangeGoneAlreadyCountsAsTakenBack) {
  output_of("ip link add name veth0 type veth peer name veth1");
  const std::vector<std::string> changes = {
      "arp -i veth0 -s 10.20.30.9 2:0:0:0:0:9",
      "tc qdisc add dev veth0 root handle 1:0 htb default 1",
      "tc qdisc add dev veth0 ingress",
      "iptables -A INPUT -i veth0 -j DROP",
      "/usr/sbin/iptables -t nat -A POSTROUTING -o veth0 -j SNAT --to 10.20.30.1",
      "iptables -N zelvo_chain",
      "ip6tables -I INPUT -i veth0 -j DROP",
      "ebtables -t nat -A OUTPUT -o veth0 -j ACCEPT",
      "vconfig add veth0 7",
      // An interface of its own with an address and a queueing discipline: all go with it.
      "ip link add gone0 type bridge",
      "ip addr add 10.40.0.1/24 dev gone0",
      "tc qdisc add dev gone0 root handle 1:0 htb default 1",
  };
  ASSERT_TRUE(ok(netsys_cmd("ifconfig %s up", "veth0")));
  for (const std::string &c : changes) ASSERT_EQ(run_text(c), 0) << c;
  ASSERT_EQ(netsys_write("1", "/proc/sys/net/ipv6/conf/gone0/disable_ipv6"), 0);
  const char *const by_hand[] = {
      "arp -i veth0 -d 10.20.30.9", "tc qdisc del dev veth0 root", "tc qdisc del dev veth0 ingress", "iptables -F",
      "iptables -X", "iptables -t nat -F", "ip6tables -F", "ebtables -t nat -F", "ip link del veth0.7",
      "ip link del gone0",
  };
  for (const char *c : by_hand) output_of(c);
  make_ip_kinds(true);
  ASSERT_FALSE(HasFailure());
  const std::vector<Words> notes = ip_notes();
  ASSERT_NO_FATAL_FAILURE(record_ip_batches(t));
  unlink(log.c_str());
  const Undone u = undo();
  EXPECT_EQ(u.n.dwChanges, changes.size() + std::size(kIpKinds));
  EXPECT_EQ(u.n.dwSettings, 1u);
  EXPECT_EQ(u.n.dwChangesLeft + u.n.dwSettingsLeft, 0u);
  EXPECT_EQ(u.log.find("not taken back"), std::string::npos) << u.log;
  EXPECT_EQ(access(t.path("var/run/netsys.undo").c_str(), F_OK), -1)
      << testsupport::read_file(t.path("var/run/netsys.undo"));
  // ip ends a batch at a neighbour entry that is gone (exit status 2, unnamed): that note runs again
  // on its own, and finds it gone.
  expect_ip_steps(t, notes, testsupport::read_command_log(log),
                  [](const Words &w) { return std::find(w.begin(), w.end(), "neigh") != w.end(); });
}

// Each run of a command is noted: two identical firewall rules are two notes, and both rules are
// taken back. A run that fails takes out its own note only: here the first run is held in its
// program and then fails, while a second, identical run succeeds meanwhile; the note of the rule
// that was made stays, and the undo takes the rule back.
TEST_F(NetsysNetns, EachRunOfACommandHasItsOwnNote) {
  ASSERT_EQ(netsys_cmd("iptables -A INPUT -i %s -j DROP", "veth9"), 0);
  ASSERT_EQ(netsys_cmd("iptables -A INPUT -i %s -j DROP", "veth9"), 0);
  const std::string rules = output_of("iptables -S INPUT");
  ASSERT_NE(rules.find("-i veth9 -j DROP\n-A INPUT -i veth9 -j DROP"), std::string::npos) << rules;
  Undone u = undo();
  EXPECT_EQ(u.n.dwChanges, 2u) << u.log;
  EXPECT_EQ(output_of("iptables -S INPUT").find("veth9"), std::string::npos) << "both rules taken back";

  const std::string held = t.path("iptables.held");
  ASSERT_EQ(mkfifo(t.path("iptables.gate").c_str(), 0600), 0);
  stand_in(t, "iptables",
           "if [ \"$1\" = -A ] && mkdir " + held + " 2>/dev/null; then\n"
           "  : > " + held + "/there\n"
           "  read go < " + t.path("iptables.gate") + "\n"
           "  echo 'iptables: held, then failed' >&2\n"
           "  exit 1\n"
           "fi\n"
           "exec /usr/sbin/iptables \"$@\"\n");
  const pid_t first = fork();
  if (first == 0) _exit(netsys_cmd_quiet("iptables -A INPUT -i %s -j DROP", "veth9") != 0 ? 0 : 1);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(t.wait_until([&] { return access((held + "/there").c_str(), F_OK) == 0; }));
  ASSERT_EQ(netsys_cmd("iptables -A INPUT -i %s -j DROP", "veth9"), 0) << "the second run";
  const int gate = open(t.path("iptables.gate").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(gate, 0);
  close(gate);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first run failed";
  const std::string journal = testsupport::read_file(t.path("var/run/netsys.undo"));
  EXPECT_EQ(journal, "iptables\x1f-D\x1fINPUT\x1f-i\x1fveth9\x1f-j\x1f" "DROP\n") << "one rule, one note";
  unlink(t.path("bin/iptables").c_str());
  u = undo();
  EXPECT_EQ(u.n.dwChanges, 1u) << u.log;
  EXPECT_EQ(output_of("iptables -S INPUT").find("veth9"), std::string::npos) << "the rule made is taken back";
}

namespace {

// How a journal cannot be written: the root's var/run folder read-only (with or without a journal
// in it), or a file size limit of the process that notes (the journal there already).
enum class Unwritable { kReadOnlyFolder, kReadOnlyFolderWithJournal, kFileSizeLimit };

struct NoteCase {
  const char *name;
  Unwritable how;
};

void PrintTo(const NoteCase &c, std::ostream *os) { *os << c.name; }

class NetsysUnwritableJournal : public NetsysNetns, public ::testing::WithParamInterface<NoteCase> {};

// The three kinds of change, each made as a module makes it: -1 and errno, and the log line.
struct Made {
  int command = 0, setting = 0, mount = 0;
  int command_errno = 0, setting_errno = 0, mount_errno = 0;
};

Made make_three_changes(const std::string &traces) {
  Made m;
  errno = 0;
  m.command = netsys_cmd("ip link add %s type bridge", "nn0");
  m.command_errno = errno;
  errno = 0;
  m.setting = netsys_write("1", "/proc/sys/net/ipv4/ip_forward");
  m.setting_errno = errno;
  errno = 0;
  m.mount = netsys_mount("tmpfs", traces.c_str(), "tmpfs", 0);
  m.mount_errno = errno;
  return m;
}

}  // namespace

// No change without its note: when the journal cannot be written, the command is not run, the
// setting not written, the file system not mounted; the caller gets -1, and the log says why.
TEST_P(NetsysUnwritableJournal, NoChangeIsMadeWithoutItsNote) {
  const NoteCase &c = GetParam();
  const std::string traces = t.path("home/www/traces");
  ASSERT_EQ(mkdir(traces.c_str(), 0700), 0);
  ASSERT_EQ(testsupport::read_file("/proc/sys/net/ipv4/ip_forward"), "0\n");
  if (c.how != Unwritable::kReadOnlyFolder) ASSERT_EQ(netsys_cmd("ip link add %s type bridge", "kept0"), 0);
  const std::string journal = testsupport::read_file(t.path("var/run/netsys.undo"));
  const std::string run = t.path("var/run");
  if (c.how != Unwritable::kFileSizeLimit) {
    ASSERT_EQ(mount(run.c_str(), run.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, run.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  }
  Made m;
  std::string err;
  if (c.how == Unwritable::kFileSizeLimit) {
    // In a process of its own, whose writes beyond the limit fail (EFBIG) instead of ending it; its
    // log goes to a pipe, which the limit does not cut.
    const testsupport::ChildResult r = testsupport::run_in_child([&traces] {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit l = {1, 1};
      setrlimit(RLIMIT_FSIZE, &l);
      const Made made = make_three_changes(traces);
      if (write(STDOUT_FILENO, &made, sizeof made) != sizeof made) _exit(1);
    });
    ASSERT_EQ(r.out.size(), sizeof m) << r.status << r.err;
    memcpy(&m, r.out.data(), sizeof m);
    err = r.err;
  } else {
    testing::internal::CaptureStderr();
    m = make_three_changes(traces);
    err = testing::internal::GetCapturedStderr();
  }
  if (c.how != Unwritable::kFileSizeLimit) ASSERT_EQ(umount(run.c_str()), 0);
  const int want = c.how == Unwritable::kFileSizeLimit ? EFBIG : EROFS;
  EXPECT_EQ(m.command, -1);
  EXPECT_EQ(m.command_errno, want);
  EXPECT_EQ(m.setting, -1);
  EXPECT_EQ(m.setting_errno, want);
  EXPECT_EQ(m.mount, -1);
  EXPECT_EQ(m.mount_errno, want);
  EXPECT_NE(output_of("ip link show nn0").find("does not exist"), std::string::npos) << "the command not run";
  EXPECT_EQ(testsupport::read_file("/proc/sys/net/ipv4/ip_forward"), "0\n") << "the setting not written";
  EXPECT_EQ(t.mounts_under("home/www"), Words{}) << "the file system not mounted";
  const std::string why = std::string("its undo could not be noted: ") + strerror(want);
  EXPECT_NE(err.find("netsys: not run: ip link add nn0 type bridge (" + why + ")"), std::string::npos) << err;
  EXPECT_NE(err.find("netsys: not run: echo 1 > /proc/sys/net/ipv4/ip_forward (" + why + ")"), std::string::npos) << err;
  EXPECT_NE(err.find("netsys: mount on <" + traces + "> not made: " + why), std::string::npos) << err;
  EXPECT_EQ(testsupport::read_file(t.path("var/run/netsys.undo")), journal) << "the journal as it was";
  EXPECT_EQ(testsupport::read_command_log(log).size(), c.how == Unwritable::kReadOnlyFolder ? 0u : 1u)
      << "nothing run but the first change";
}

const NoteCase kNoteCases[] = {
    {"ReadOnlyFolder", Unwritable::kReadOnlyFolder},
    {"ReadOnlyFolderWithJournal", Unwritable::kReadOnlyFolderWithJournal},
    {"FileSizeLimit", Unwritable::kFileSizeLimit},
};

INSTANTIATE_TEST_SUITE_P(NetsysNetns, NetsysUnwritableJournal, ::testing::ValuesIn(kNoteCases),
                         [](const ::testing::TestParamInfo<NoteCase> &i) { return std::string(i.param.name); });

namespace {

// A file system of another process's (mounted here without the seam) with a file of its own.
void mount_other(const std::string &target, const std::string &mark) {
  ASSERT_EQ(mount("tmpfs", target.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
  std::ofstream(target + "/" + mark) << mark;
}

// What the target shows on top: the mark of the mount that is there ("" none).
std::string top_mark(const std::string &target) {
  for (const char *m : {"beneath", "over", "instead"}) {
    if (access((target + "/" + m).c_str(), F_OK) == 0) return m;
  }
  return "";
}

struct MountCase {
  const char *name;
  // What another process does around the application's mount of the target: before it, and after.
  std::function<void(const std::string &)> before, after;
  const char *left_why;  // the first undo leaves the application's mount for this; "" it takes it back
  const char *top_after_undo;  // the mark on the target after the first undo
  std::function<void(const std::string &)> then;  // before the second undo
};

void PrintTo(const MountCase &c, std::ostream *os) { *os << c.name; }

const MountCase kMountCases[] = {
    {"AnotherMountOverIt", [](const std::string &) {}, [](const std::string &t) { mount_other(t, "over"); },
     "another mount lies on it", "over", [](const std::string &t) { ASSERT_EQ(umount(t.c_str()), 0); }},
    {"SomethingBeneathIt", [](const std::string &t) { mount_other(t, "beneath"); }, [](const std::string &) {}, "",
     "beneath", [](const std::string &) {}},
    {"TakenOffByAnotherWithSomethingBeneath", [](const std::string &t) { mount_other(t, "beneath"); },
     [](const std::string &t) { ASSERT_EQ(umount(t.c_str()), 0); }, "", "beneath", [](const std::string &) {}},
    {"AnotherMountInItsPlace", [](const std::string &) {},
     [](const std::string &t) {
       ASSERT_EQ(umount(t.c_str()), 0);
       mount_other(t, "instead");
     },
     "another mount lies on it", "instead", [](const std::string &t) { ASSERT_EQ(umount(t.c_str()), 0); }},
};

class NetsysUndoMount : public NetsysNetns, public ::testing::WithParamInterface<MountCase> {};

}  // namespace

// A mount's undo takes off the mount the application made, by its identity, and only while it is
// the mount on top of its target: never what lies beneath it, nor what another process mounted over
// it or in its place (the note then stays, and a later undo takes the mount off once it is on top).
TEST_P(NetsysUndoMount, TakesOffOnlyTheApplicationsMount) {
  const MountCase &c = GetParam();
  const std::string target = t.path("home/www/traces");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_NO_FATAL_FAILURE(c.before(target));
  const size_t under = t.mounts_under("home/www").size();
  ASSERT_EQ(netsys_mount("tmpfs", target.c_str(), "tmpfs", 0), 0) << strerror(errno);
  std::ofstream(target + "/app") << "app";
  ASSERT_NO_FATAL_FAILURE(c.after(target));
  const size_t mounts = t.mounts_under("home/www").size();

  const Undone first = undo();
  EXPECT_EQ(top_mark(target), c.top_after_undo);
  if (c.left_why[0] != '\0') {
    EXPECT_EQ(first.n.dwMountsLeft, 1u);
    EXPECT_NE(first.log.find("netsys: not taken back: mount on " + target + " (" + c.left_why + ")"), std::string::npos)
        << first.log;
    EXPECT_EQ(t.mounts_under("home/www").size(), mounts) << "nothing taken off";
    ASSERT_NO_FATAL_FAILURE(c.then(target));
    const Undone next = undo();
    EXPECT_EQ(next.n.dwMounts, 1u) << next.log;
    EXPECT_EQ(access((target + "/app").c_str(), F_OK), -1) << "the application's mount went";
  } else {
    EXPECT_EQ(first.n.dwMounts, 1u) << first.log;
    EXPECT_EQ(first.n.dwMountsLeft, 0u);
    EXPECT_EQ(t.mounts_under("home/www").size(), under) << "what was there before stays";
  }
  EXPECT_EQ(access(t.path("var/run/netsys.undo").c_str(), F_OK), -1);
  while (umount(target.c_str()) == 0) {
  }
}

INSTANTIATE_TEST_SUITE_P(NetsysNetns, NetsysUndoMount, ::testing::ValuesIn(kMountCases),
                         [](const ::testing::TestParamInfo<MountCase> &i) { return std::string(i.param.name); });

// A mount noted without its identity (its process ended between the mount and the note of its
// identity) is not taken off: the mount on its target may as well be another process's. The note
// stays while something is mounted there since, and is done once the target leads to what it led to
// before the mount.
TEST_F(NetsysNetns, AMountNotedWithoutItsIdentityIsNotTakenOffBlindly) {
  const std::string target = t.path("home/www/traces");
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  const int fd = open(target.c_str(), O_PATH | O_CLOEXEC);
  netsys_undo::MountId under;
  ASSERT_TRUE(netsys_undo::mount_id_of_fd(fd, &under)) << strerror(errno);
  close(fd);
  ASSERT_EQ(netsys_undo::note_mount(target.c_str(), under), 0);
  ASSERT_NO_FATAL_FAILURE(mount_other(target, "over"));
  const Undone first = undo();
  EXPECT_EQ(first.n.dwMountsLeft, 1u);
  EXPECT_NE(first.log.find("netsys: not taken back: mount on " + target + " (its mount was not identified"),
            std::string::npos)
      << first.log;
  EXPECT_EQ(top_mark(target), "over");
  ASSERT_EQ(umount(target.c_str()), 0);
  const Undone next = undo();
  EXPECT_EQ(next.n.dwMounts, 1u) << next.log;
  EXPECT_EQ(access(t.path("var/run/netsys.undo").c_str(), F_OK), -1);
}

namespace {

// A handler of SIGCHLD that collects every child that ended, as a process of a daemon may have.
void collect_every_child(int) {
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

}  // namespace

// The undo tells how each of its steps ended whatever the signal state of the process that runs
// it: SIGCHLD ignored (the kernel collects ended children itself) with every signal blocked, or a
// handler of SIGCHLD that collects every child. A step that took its change back counts, and a step
// that failed leaves its note.
TEST_F(NetsysNetns, TheUndoTellsEachStepsEndWhateverTheSignalStateOfItsProcess) {
  output_of("ip link add name veth0 type veth peer name veth1");
  for (const bool ignored : {true, false}) {
    ASSERT_EQ(netsys_cmd("ip addr add %s dev %s", "10.20.30.1/24", "veth0"), 0);
    ASSERT_EQ(netsys_cmd("tc qdisc add dev %s root handle 1:0 htb default %d", "veth0", 1), 0);
    stand_in(t, "tc", "echo 'RTNETLINK answers: Device or resource busy' >&2\nexit 2\n");
    const testsupport::ChildResult r = testsupport::run_in_child([ignored] {
      if (ignored) {
        signal(SIGCHLD, SIG_IGN);
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
      } else {
        signal(SIGCHLD, collect_every_child);
      }
      const NETSYS_UNDONE_TYPE n = netsys_undo_all();
      if (write(STDOUT_FILENO, &n, sizeof n) != sizeof n) _exit(1);
    });
    NETSYS_UNDONE_TYPE n{};
    ASSERT_EQ(r.out.size(), sizeof n) << r.status << r.err;
    memcpy(&n, r.out.data(), sizeof n);
    EXPECT_EQ(n.dwChanges, 1u) << (ignored ? "SIGCHLD ignored\n" : "SIGCHLD collected\n") << r.err;
    EXPECT_EQ(n.dwChangesLeft, 1u) << r.err;
    EXPECT_EQ(output_of("ip -o addr show dev veth0").find("10.20.30.1"), std::string::npos);
    EXPECT_NE(output_of("/usr/sbin/tc qdisc show dev veth0").find("htb"), std::string::npos) << "its step failed";
    unlink(t.path("bin/tc").c_str());
    EXPECT_EQ(undo().n.dwChanges, 1u);
  }
}

// ---- each note its own step, and a command that makes several changes ----

namespace {

// The undo run in a child without the right to change the network (CAP_NET_ADMIN gone from its
// bounding set, so also from every program it runs): what it counted.
NETSYS_UNDONE_TYPE undo_without_net_admin(std::string *log) {
  const testsupport::ChildResult r = testsupport::run_in_child([] {
    if (prctl(PR_CAPBSET_DROP, CAP_NET_ADMIN, 0, 0, 0) != 0) _exit(2);
    const NETSYS_UNDONE_TYPE n = netsys_undo_all();
    if (write(STDOUT_FILENO, &n, sizeof n) != sizeof n) _exit(1);
  });
  NETSYS_UNDONE_TYPE n{};
  *log = r.err;
  EXPECT_EQ(r.out.size(), sizeof n) << r.status << r.err;
  if (r.out.size() == sizeof n) memcpy(&n, r.out.data(), sizeof n);
  return n;
}

// A note of an address that ip cannot read ("zz" is no hexadecimal group): ifconfig fails on it
// after it may have made its other changes, and its note stays, since what it set cannot be told.
constexpr const char *kUnreadable = "ifconfig lo add 2001:db8::zz/64 up";
constexpr const char *kUnreadableNote = "ip -6 addr del 2001:db8::zz/64 dev lo";
const std::string kUnreadableLeft =
    "netsys: not taken back: ip -6 addr del 2001:db8::zz/64 dev lo (failed with exit status 1: Error: inet6 prefix is "
    "expected rather than \"2001:db8::zz/64\".)";

}  // namespace

// Each note is judged by its own answer, in a batch by its own segment of ip's answer. Here the
// address's device is gone (its line is done) while the rule cannot be taken back (no right to):
// one taken back, one left with its note, and the next undo with the right takes the rule back.
TEST_F(NetsysNetns, EachNoteIsJudgedByItsOwnAnswer) {
  output_of("ip link add name d0 type veth peer name d1");
  ASSERT_EQ(run_text("ip addr add 10.9.9.9/24 dev d0"), 0);
  ASSERT_EQ(run_text("ip rule add from 10.1.1.1 lookup 100"), 0);
  output_of("ip link del d0");
  ASSERT_NO_FATAL_FAILURE(record_ip_batches(t));
  unlink(log.c_str());
  std::string err;
  const NETSYS_UNDONE_TYPE n = undo_without_net_admin(&err);
  EXPECT_EQ(n.dwChanges, 1u) << err;
  EXPECT_EQ(n.dwChangesLeft, 1u) << err;
  EXPECT_NE(err.find("netsys: not taken back: ip rule del from 10.1.1.1 lookup 100 (failed: "
                     "RTNETLINK answers: Operation not permitted)"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("not taken back: ip addr del"), std::string::npos) << err;
  EXPECT_EQ(ip_steps(t, testsupport::read_command_log(log)),
            (std::map<std::string, std::vector<std::string>>{
                {"ip", {"ip -force -batch - [rule del from 10.1.1.1 lookup 100; route get; "
                        "addr del 10.9.9.9/24 dev d0; route get]"}}}))
      << testsupport::read_file(log);
  const std::string journal = testsupport::read_file(t.path("var/run/netsys.undo"));
  EXPECT_EQ(journal, "ip\x1f" "rule\x1f" "del\x1f" "from\x1f" "10.1.1.1\x1f" "lookup\x1f" "100\n");
  EXPECT_NE(output_of("ip rule").find("from 10.1.1.1 lookup 100"), std::string::npos);

  const Undone next = undo();
  EXPECT_EQ(next.n.dwChanges, 1u) << next.log;
  EXPECT_EQ(next.n.dwChangesLeft, 0u);
  EXPECT_EQ(output_of("ip rule").find("from 10.1.1.1"), std::string::npos);
  EXPECT_EQ(access(t.path("var/run/netsys.undo").c_str(), F_OK), -1);
}

namespace {

// Rules of the application beside a note that ip cannot read, a rule gone already, or another
// party's rule with the same selector. ip ends a batch at a word it cannot read, without naming the
// line; the markers show where, so that no line runs twice. A rule's note names only its selector
// ("from A lookup T"), so a second run of it would take back another party's rule that looks the
// same.
struct RuleCase {
  const char *name;
  // In the order made: through the seam, or by another hand ("hand: ...").
  std::vector<std::string> steps;
  unsigned taken, left;
  std::vector<std::string> rules;  // the lines of `ip [-6] rule show` with the test's addresses after the undo
  const char *journal;             // the note left ("": none)
  std::vector<std::string> undo_log;  // the undo's steps, in order (a batch with its input)
};

void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.name; }

const RuleCase kRuleCases[] = {
    // A rule gone already (taken away by another hand), then the unreadable note, then a rule: the
    // gone rule is done, the unreadable note left, the oldest rule taken back.
    {"AGoneRuleAndAnUnreadableNote",
     {"ip -6 rule add from 2001:db8::9 lookup 100", kUnreadable, "ip -6 rule add from 2001:db8::8 lookup 100",
      "hand: ip -6 rule del from 2001:db8::8 lookup 100"},
     2, 1, {}, kUnreadableNote,
     {"ip -6 -force -batch - [rule del from 2001:db8::8 lookup 100; route get; addr del 2001:db8::zz/64 dev lo; "
      "route get; rule del from 2001:db8::9 lookup 100; route get]",
      kUnreadableNote, "ip -6 rule del from 2001:db8::9 lookup 100"}},
    // Another party's rule with the selector and a preference of its own; the application's rule
    // gets the one before it from the kernel. Its line takes back the application's rule, once.
    {"AnotherPartysRuleBesideAnUnreadableNote",
     {"hand: ip -6 rule add from 2001:db8::1 lookup 100 pref 30000", kUnreadable,
      "ip -6 rule add from 2001:db8::1 lookup 100"},
     1, 1, {"30000:\tfrom 2001:db8::1 lookup 100"}, kUnreadableNote,
     {"ip -6 -force -batch - [rule del from 2001:db8::1 lookup 100; route get; addr del 2001:db8::zz/64 dev lo; "
      "route get]",
      kUnreadableNote}},
    // The same with an address whose device is gone, in IPv4.
    {"AnotherPartysRuleBesideAGoneAddress",
     {"hand: ip link add name d0 type veth peer name d1", "hand: ip rule add from 10.1.1.1 lookup 100 pref 30000",
      "ip rule add from 10.1.1.1 lookup 100", "ip addr add 10.9.9.9/24 dev d0", "hand: ip link del d0"},
     2, 0, {"30000:\tfrom 10.1.1.1 lookup 100"}, "",
     {"ip -force -batch - [addr del 10.9.9.9/24 dev d0; route get; rule del from 10.1.1.1 lookup 100; route get]"}},
};

class NetsysUndoRules : public NetsysNetns, public ::testing::WithParamInterface<RuleCase> {};

}  // namespace

// Every note runs once: a rule gone already counts as taken back, the note ip cannot read is left
// with its note and log line, and no rule is taken back twice (another party's stays).
TEST_P(NetsysUndoRules, EachRuleIsTakenBackOnce) {
  const RuleCase &c = GetParam();
  for (const std::string &s : c.steps) {
    if (s.rfind("hand: ", 0) == 0) {
      EXPECT_EQ(system((s.substr(6) + " 2>&1").c_str()), 0) << s;
    } else if (s == kUnreadable) {
      ASSERT_NE(run_text(s), 0);
    } else {
      ASSERT_EQ(run_text(s), 0) << s;
    }
  }
  const std::vector<Words> notes = ip_notes();
  ASSERT_NO_FATAL_FAILURE(record_ip_batches(t));
  unlink(log.c_str());
  const Undone u = undo();
  EXPECT_EQ(u.n.dwChanges, c.taken) << u.log;
  EXPECT_EQ(u.n.dwChangesLeft, c.left) << u.log;
  const std::string rules = output_of("ip -6 rule show") + output_of("ip rule show");
  EXPECT_EQ(lines_with(rules, {"2001:db8::", "10.1.1.1"}), c.rules) << rules;
  EXPECT_EQ(testsupport::read_file(t.path("var/run/netsys.undo")), journal_of(c.journal));
  if (c.journal[0] != '\0') {
    EXPECT_NE(u.log.find(kUnreadableLeft), std::string::npos) << u.log;
  }
  std::vector<Words> want;
  for (const std::string &l : c.undo_log) want.push_back(testsupport::split_command_line(l.substr(0, l.find(" ["))));
  const std::vector<Words> logged = testsupport::read_command_log(log);
  EXPECT_EQ(logged, want) << testsupport::read_file(log);
  std::vector<std::string> steps;
  for (const auto &[head, of_head] : ip_steps(t, logged)) steps.insert(steps.end(), of_head.begin(), of_head.end());
  EXPECT_EQ(steps, c.undo_log);
  expect_ip_steps(t, notes, logged, [](const Words &w) { return joined(w) == kUnreadableNote; });
}

INSTANTIATE_TEST_SUITE_P(NetsysNetns, NetsysUndoRules, ::testing::ValuesIn(kRuleCases),
                         [](const ::testing::TestParamInfo<RuleCase> &i) { return std::string(i.param.name); });

namespace {

// Where the note ip cannot read stands among the others, in the order they were made.
struct UnreadableAt {
  const char *name;
  size_t at;
};

void PrintTo(const UnreadableAt &c, std::ostream *os) { *os << c.name; }

class NetsysUnreadableNote : public NetsysNetns, public ::testing::WithParamInterface<UnreadableAt> {};

}  // namespace

// A note ip cannot read, first, in the middle or last among notes of both option sets ("ip" and
// "ip -6", which run side by side): ip ends its batch there, the note runs again on its own and is
// left with its log line, and every other note is taken back, each once.
TEST_P(NetsysUnreadableNote, LeavesOnlyItself) {
  output_of("ip link add name d0 type veth peer name d1");
  output_of("ip link set d0 up");
  std::vector<std::string> changes = {
      "ip -6 addr add fd00:5::1/64 dev d0 nodad", "ip addr add 10.9.9.9/24 dev d0",
      "ip -6 route add fd00:6::/64 dev d0",        "ip rule add from 10.9.9.9 lookup 100",
      "ip -6 rule add from fd00:5::1 lookup 100",
  };
  changes.insert(changes.begin() + static_cast<long>(GetParam().at), kUnreadable);
  for (const std::string &c : changes) {
    if (c == kUnreadable) {
      ASSERT_NE(run_text(c), 0);
    } else {
      ASSERT_EQ(run_text(c), 0) << c;
    }
  }
  const std::vector<Words> notes = ip_notes();
  ASSERT_EQ(notes.size(), changes.size());
  ASSERT_NO_FATAL_FAILURE(record_ip_batches(t));
  unlink(log.c_str());
  const Undone u = undo();
  EXPECT_EQ(u.n.dwChanges, changes.size() - 1) << u.log;
  EXPECT_EQ(u.n.dwChangesLeft, 1u) << u.log;
  EXPECT_NE(u.log.find(kUnreadableLeft), std::string::npos) << u.log;
  EXPECT_EQ(u.log.find("not taken back"), u.log.rfind("not taken back")) << "no other note left\n" << u.log;
  EXPECT_EQ(testsupport::read_file(t.path("var/run/netsys.undo")), journal_of(kUnreadableNote));
  EXPECT_EQ(lines_with(output_of("ip -o addr show dev d0"), {"10.9.9.9", "fd00:5::1"}), std::vector<std::string>{});
  EXPECT_EQ(output_of("ip -6 route show dev d0").find("fd00:6::"), std::string::npos);
  EXPECT_EQ(lines_with(output_of("ip rule show") + output_of("ip -6 rule show"), {"10.9.9.9", "fd00:5::1"}),
            std::vector<std::string>{});
  expect_ip_steps(t, notes, testsupport::read_command_log(log),
                  [](const Words &w) { return joined(w) == kUnreadableNote; });
}

INSTANTIATE_TEST_SUITE_P(NetsysNetns, NetsysUnreadableNote,
                         ::testing::Values(UnreadableAt{"MadeFirst", 0}, UnreadableAt{"MadeInTheMiddle", 3},
                                           UnreadableAt{"MadeLast", 5}),
                         [](const ::testing::TestParamInfo<UnreadableAt> &i) { return std::string(i.param.name); });

// ---- ip's batches with markers, against the real ip ----

namespace {

// A second note that ip cannot read ("yy" is no hexadecimal group either).
constexpr const char *kUnreadable2 = "ifconfig lo add 2001:db8::yy/64 up";
constexpr const char *kUnreadableNote2 = "ip -6 addr del 2001:db8::yy/64 dev lo";

// A note as a process ended between its note and its run leaves it (no change made).
void note_only(const std::string &change) {
  NetsysArgv a;
  for (const std::string &w : split_words(change)) a.word(w.c_str());
  EXPECT_EQ(netsys_undo::note_before_run(a.argv()), 1) << change;
}

}  // namespace

// Every kind of line the undo gives ip, in batches of each option set: addresses (one without a
// prefix length, which ip deletes by wildcard with a warning, and succeeds), routes (one with a
// netmask), rules, links, tunnels and neighbour entries, among them in both "ip" and "ip -6" a
// neighbour entry gone already (ip ends the batch at it, exit status 2, unnamed) and a link that
// cannot be deleted (ip names its line failed, in the batch after the gone entry), and a link whose
// name ip's batch reader would cut at its '#'. Each note fares as its markers show: the batch goes
// past each line once, the gone entry runs again on its own and is done, the notes after it go to
// the next batch, the failed line is left with ip's own message, and the link with the '#' is
// taken back by a step of its own.
TEST_F(NetsysNetns, EveryKindOfLineFaresInItsBatchAsItsMarkersShow) {
  output_of("ip link add name veth0 type veth peer name veth1");
  ASSERT_TRUE(ok(netsys_cmd("ifconfig %s up", "veth0")));
  const std::vector<const IpKind *> made = make_ip_kinds(false, [](size_t i) {
    // A link whose name ip's batch reader would cut at its '#' ("link del v" in a batch).
    if (i == 2) EXPECT_EQ(run_text("ip link add name v#1 type veth peer name v#2"), 0);
    if (i != 6) return;
    note_only("ip link add lo type dummy");
    EXPECT_EQ(run_text("ip neigh add 10.20.30.7 lladdr 02:00:00:00:00:07 dev veth0"), 0);
    EXPECT_EQ(run_text("ip -6 neigh add fd00:1::7 lladdr 02:00:00:00:00:07 dev veth0"), 0);
    output_of("ip neigh del 10.20.30.7 dev veth0");
    output_of("ip -6 neigh del fd00:1::7 dev veth0");
  });
  ASSERT_FALSE(HasFailure());
  const std::vector<Words> notes = ip_notes();
  ASSERT_EQ(notes.size(), made.size() + 4);
  ASSERT_NO_FATAL_FAILURE(record_ip_batches(t));
  unlink(log.c_str());
  const Undone u = undo();
  EXPECT_EQ(u.n.dwChanges, made.size() + 3) << u.log;
  EXPECT_EQ(u.n.dwChangesLeft, 1u) << u.log;
  EXPECT_NE(u.log.find("netsys: not taken back: ip link del lo (failed: RTNETLINK answers: Operation not supported)"),
            std::string::npos)
      << u.log;
  EXPECT_EQ(u.log.find("not taken back"), u.log.rfind("not taken back")) << "no other note left\n" << u.log;
  EXPECT_EQ(testsupport::read_file(t.path("var/run/netsys.undo")), journal_of("ip link del lo"));
  for (const IpKind *k : made) {
    EXPECT_EQ(output_of(k->look).find(k->shows), std::string::npos) << k->name << " taken back: " << output_of(k->look);
  }
  EXPECT_NE(output_of("ip link show v#1").find("does not exist"), std::string::npos);
  expect_ip_steps(t, notes, testsupport::read_command_log(log), [](const Words &w) {
    return joined(w) == "ip neigh del 10.20.30.7 dev veth0" || joined(w) == "ip -6 neigh del fd00:1::7 dev veth0";
  });
  // The "ip" set spelled out (the kinds of its older notes, which every kernel has): ip ended its
  // first batch at the gone entry, which then ran on its own, and the batch of the rest followed up
  // to the link whose name has a '#', which ran on its own in its turn.
  const std::vector<std::string> ip = ip_steps(t, testsupport::read_command_log(log))["ip"];
  const std::string rest =
      "link del lo; route get; route del 10.99.0.0/255.255.0.0 via 10.20.30.254 dev veth0; route get; "
      "addr del 10.20.32.1 dev veth0; route get";
  ASSERT_EQ(ip.size(), 5u) << testing::PrintToString(ip);
  EXPECT_EQ(ip[0].rfind("ip -force -batch - [", 0), 0u) << ip[0];
  EXPECT_NE(ip[0].find("; neigh del 10.20.30.7 dev veth0; route get; " + rest + "]"), std::string::npos) << ip[0];
  EXPECT_EQ(ip[1], "ip neigh del 10.20.30.7 dev veth0");
  EXPECT_EQ(ip[2], "ip -force -batch - [" + rest + "]");
  EXPECT_EQ(ip[3], "ip link del v#1");
  EXPECT_EQ(ip[4], "ip -force -batch - [addr del 10.20.31.1/24 dev veth0; route get; "
                   "addr del 10.20.30.1/255.255.255.0 dev veth0; route get]");
}

// ip ends one batch twice (two notes it cannot read in one option set): each time the note it
// ended at runs on its own and is left, the notes after it go to the next batch, and no line runs
// twice.
TEST_F(NetsysNetns, ABatchThatIpEndsTwiceRunsEachNoteOnce) {
  const std::vector<std::string> changes = {"ip -6 rule add from 2001:db8::a lookup 100", kUnreadable,
                                            "ip -6 rule add from 2001:db8::b lookup 100", kUnreadable2,
                                            "ip -6 rule add from 2001:db8::c lookup 100"};
  for (const std::string &c : changes) {
    if (c == kUnreadable || c == kUnreadable2) {
      ASSERT_NE(run_text(c), 0);
    } else {
      ASSERT_EQ(run_text(c), 0) << c;
    }
  }
  const std::vector<Words> notes = ip_notes();
  ASSERT_EQ(notes.size(), 5u);
  ASSERT_NO_FATAL_FAILURE(record_ip_batches(t));
  unlink(log.c_str());
  const Undone u = undo();
  EXPECT_EQ(u.n.dwChanges, 3u) << u.log;
  EXPECT_EQ(u.n.dwChangesLeft, 2u) << u.log;
  EXPECT_NE(u.log.find(kUnreadableLeft), std::string::npos) << u.log;
  EXPECT_NE(u.log.find("netsys: not taken back: " + std::string(kUnreadableNote2) +
                       " (failed with exit status 1: Error: inet6 prefix is expected rather than "
                       "\"2001:db8::yy/64\".)"),
            std::string::npos)
      << u.log;
  EXPECT_EQ(lines_with(output_of("ip -6 rule show"), {"2001:db8::"}), std::vector<std::string>{});
  EXPECT_EQ(testsupport::read_file(t.path("var/run/netsys.undo")),
            journal_of(kUnreadableNote) + journal_of(kUnreadableNote2));
  EXPECT_EQ(ip_steps(t, testsupport::read_command_log(log)),
            (std::map<std::string, std::vector<std::string>>{
                {"ip -6",
                 {"ip -6 -force -batch - [rule del from 2001:db8::c lookup 100; route get; "
                  "addr del 2001:db8::yy/64 dev lo; route get; rule del from 2001:db8::b lookup 100; route get; "
                  "addr del 2001:db8::zz/64 dev lo; route get; rule del from 2001:db8::a lookup 100; route get]",
                  kUnreadableNote2,
                  "ip -6 -force -batch - [rule del from 2001:db8::b lookup 100; route get; "
                  "addr del 2001:db8::zz/64 dev lo; route get; rule del from 2001:db8::a lookup 100; route get]",
                  kUnreadableNote, "ip -6 rule del from 2001:db8::a lookup 100"}}}));
}

// More notes of one option set than a batch takes: two batches, the first full, each line once.
// (The addresses made by hand in one batch, each noted as the seam notes it: fast.)
TEST_F(NetsysNetns, NotesBeyondABatchsLimitGoToTheNextBatch) {
  output_of("ip link add name d0 type veth peer name d1");
  const size_t n = netsys_undo::IP_BATCH_NOTES_MAX + 3;
  std::string made;
  for (size_t i = 0; i < n; ++i) {
    const std::string change =
        "ip addr add 10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/32 dev d0";
    note_only(change);
    made += change.substr(3) + "\n";
  }
  t.write("made.batch", made);
  ASSERT_EQ(output_of(real_ip() + " -batch " + t.path("made.batch")), "");
  ASSERT_EQ(lines_with(output_of("ip -o -4 addr show dev d0"), {"10.1."}).size(), n);
  const std::vector<Words> notes = ip_notes();
  ASSERT_NO_FATAL_FAILURE(record_ip_batches(t));
  unlink(log.c_str());
  const Undone u = undo();
  EXPECT_EQ(u.n.dwChanges, n) << u.log;
  EXPECT_EQ(u.n.dwChangesLeft, 0u) << u.log;
  EXPECT_EQ(lines_with(output_of("ip -o -4 addr show dev d0"), {"10.1."}), std::vector<std::string>{});
  EXPECT_EQ(access(t.path("var/run/netsys.undo").c_str(), F_OK), -1);
  const std::vector<Words> logged = testsupport::read_command_log(log);
  EXPECT_EQ(logged, (std::vector<Words>{split_words("ip -force -batch -"), split_words("ip -force -batch -")}));
  const std::vector<std::string> steps = ip_steps(t, logged)["ip"];
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(static_cast<size_t>(std::count(steps[0].begin(), steps[0].end(), ';')) + 1,
            2 * netsys_undo::IP_BATCH_NOTES_MAX)
      << "the first batch full";
  EXPECT_EQ(steps[1], "ip -force -batch - [addr del 10.1.0.2/32 dev d0; route get; addr del 10.1.0.1/32 dev d0; "
                      "route get; addr del 10.1.0.0/32 dev d0; route get]");
  expect_ip_steps(t, notes, logged);
}

// The wall time of the undo of large journals: N ip notes (addresses, routes and rules of both
// families on one link), taken back by netsys_undo_all. A measurement, not a check of the time: it
// prints each size's total and cost per note. The changes are made by hand, one batch of ip per
// family, and the journal written as the seam writes it (each note the inverse of its change), so
// that the largest sizes take no longer to set up than to take back. Run by hand:
//   test_netsys_netns --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_UndoTimeOfLargeJournals'
// (APPCORE_UNDO_BENCH_N="20 100" picks the sizes; 20, 100, 300 and 1000 by default).
TEST_F(NetsysNetns, DISABLED_UndoTimeOfLargeJournals) {
  output_of("ip link add name d0 type veth peer name d1");
  output_of("ip link set d0 up");
  std::vector<unsigned> sizes = {20, 100, 300, 1000};
  if (const char *n = getenv("APPCORE_UNDO_BENCH_N")) {
    sizes.clear();
    for (const std::string &w : split_words(n)) sizes.push_back(static_cast<unsigned>(atoi(w.c_str())));
  }
  for (const unsigned n : sizes) {
    std::string v4, v6, journal;
    char change[96];
    for (unsigned i = 0; i < n; ++i) {
      const unsigned hi = i / 256, lo = i % 256;
      switch (i % 6) {
        case 0: snprintf(change, sizeof change, "ip addr add 10.1.%u.%u/32 dev d0", hi, lo); break;
        case 1: snprintf(change, sizeof change, "ip route add 10.2.%u.%u/32 dev d0", hi, lo); break;
        case 2: snprintf(change, sizeof change, "ip rule add from 10.3.%u.%u lookup 100", hi, lo); break;
        case 3: snprintf(change, sizeof change, "ip -6 addr add fd00:1::%x/128 dev d0 nodad", i); break;
        case 4: snprintf(change, sizeof change, "ip -6 route add fd00:2::%x/128 dev d0", i); break;
        default: snprintf(change, sizeof change, "ip -6 rule add from fd00:3::%x lookup 100", i); break;
      }
      const Words w = split_words(change);
      const bool six = w[1] == "-6";
      (six ? v6 : v4) += joined(Words(w.begin() + (six ? 2 : 1), w.end())) + "\n";
      journal += journal_of(joined(netsys_undo::inverse_of(w)));
    }
    t.write("v4.batch", v4);
    t.write("v6.batch", v6);
    ASSERT_EQ(output_of(real_ip() + " -batch " + t.path("v4.batch") + " && " + real_ip() + " -6 -batch " +
                        t.path("v6.batch")),
              "");
    t.write("var/run/netsys.undo", journal);
    ASSERT_EQ(netsys_undo::read_all().size(), n);
    unlink(log.c_str());
    const int64_t start = testsupport::now_ms();
    const NETSYS_UNDONE_TYPE u = netsys_undo_all();
    const int64_t ms = testsupport::now_ms() - start;
    EXPECT_EQ(u.dwChanges, n);
    EXPECT_EQ(u.dwChangesLeft, 0u);
    printf("undo of %u ip notes: %lld ms, %.2f ms per note (taken back %u, left %u)\n", n,
           static_cast<long long>(ms), static_cast<double>(ms) / n, u.dwChanges, u.dwChangesLeft);
    fflush(stdout);
  }
}

namespace {

// An ifconfig that fails after it may have set its address: the note stays while the address is
// on the interface (with the prefix it got there), and goes when it is not.
struct SeveralCase {
  const char *name;
  const char *command;
  const char *journal;  // the note after the run ("": none)
  const char *shows;    // in "ip -o addr show dev d0" after the run ("": no address of the test)
};

void PrintTo(const SeveralCase &c, std::ostream *os) { *os << c.name; }

const SeveralCase kSeveralCases[] = {
    // The address and its netmask set, the MTU refused (a veth's largest is 65535), up set.
    {"MtuRefused", "ifconfig d0 10.8.8.8 netmask 255.255.255.0 mtu 70000 up",
     "ip\x1f" "addr\x1f" "del\x1f" "10.8.8.8/255.255.255.0\x1f" "dev\x1f" "d0\n", "10.8.8.8/24"},
    // The address set with its class's prefix, the netmask refused: the note takes the prefix seen.
    {"NetmaskRefused", "ifconfig d0 10.8.8.8 netmask 255.0.255.0 up",
     "ip\x1f" "addr\x1f" "del\x1f" "10.8.8.8/8\x1f" "dev\x1f" "d0\n", "10.8.8.8/8"},
    // No such interface: nothing was made.
    {"NoSuchInterface", "ifconfig d9 10.8.8.8 netmask 255.255.255.0 mtu 1400 up", "", ""},
    // Its address refused (the kernel takes no multicast address for an interface's own): the
    // other changes made, the address not.
    {"AddressRefused", "ifconfig d0 224.1.1.1 netmask 255.255.255.0 mtu 1400 up", "", ""},
};

class NetsysSeveralChanges : public NetsysNetns, public ::testing::WithParamInterface<SeveralCase> {};

}  // namespace

TEST_P(NetsysSeveralChanges, KeepTheirNoteWhileTheirAddressIsSeen) {
  const SeveralCase &c = GetParam();
  output_of("ip link add name d0 type veth peer name d1");
  EXPECT_NE(run_text(c.command), 0);
  const std::string addrs = output_of("ip -o -4 addr show dev d0");
  if (c.shows[0] != '\0') ASSERT_NE(addrs.find(c.shows), std::string::npos) << addrs;
  EXPECT_EQ(testsupport::read_file(t.path("var/run/netsys.undo")), c.journal);
  const Undone u = undo();
  EXPECT_EQ(u.n.dwChanges, c.journal[0] != '\0' ? 1u : 0u) << u.log;
  EXPECT_EQ(u.n.dwChangesLeft, 0u) << u.log;
  EXPECT_EQ(output_of("ip -o -4 addr show dev d0"), "") << "no address left";
  EXPECT_EQ(access(t.path("var/run/netsys.undo").c_str(), F_OK), -1);
}

INSTANTIATE_TEST_SUITE_P(NetsysNetns, NetsysSeveralChanges, ::testing::ValuesIn(kSeveralCases),
                         [](const ::testing::TestParamInfo<SeveralCase> &i) { return std::string(i.param.name); });

// ---- waits of the undo with a bound ----

namespace {

// The bounds of the undo at a test pace: APPCORE_TIME_SCALE=5 makes each 2 s (the step's 10 s and
// the journal lock's 5 s divided by it, neither below 2 s).
class NetsysBounds : public NetsysNetns {
 protected:
  void SetUp() override {
    NetsysNetns::SetUp();
    setenv("APPCORE_TIME_SCALE", "5", 1);
  }
  void TearDown() override {
    unsetenv("APPCORE_TIME_SCALE");
    NetsysNetns::TearDown();
  }
};

}  // namespace

// A journal whose lock another process holds past its bound: a change is not made (its note could
// not be written), and the undo ends after the bound with every note kept; once the lock is free
// the next undo takes the change back.
TEST_F(NetsysBounds, AJournalHeldPastItsBoundKeepsEveryNote) {
  output_of("ip link add name d0 type veth peer name d1");
  ASSERT_EQ(run_text("ip addr add 10.9.9.9/24 dev d0"), 0);
  const std::string journal = t.path("var/run/netsys.undo");
  const std::string noted = testsupport::read_file(journal);
  const std::string held = "netsys: the journal of the network changes " + journal +
                           " is held by another process beyond 2000 ms";
  {
    testsupport::LockHolder holder(journal);
    ASSERT_TRUE(holder.held());
    testing::internal::CaptureStderr();
    EXPECT_NE(run_text("ip addr add 10.9.9.10/24 dev d0"), 0);
    const std::string refused = testing::internal::GetCapturedStderr();
    EXPECT_NE(refused.find(held), std::string::npos) << refused;
    EXPECT_NE(refused.find("netsys: not run: ip addr add 10.9.9.10/24 dev d0 (its undo could not be noted"),
              std::string::npos)
        << refused;
    EXPECT_EQ(output_of("ip -o addr show dev d0").find("10.9.9.10"), std::string::npos) << "not made";

    const int64_t start = testsupport::now_ms();
    const Undone u = undo();
    EXPECT_GE(testsupport::now_ms() - start, 2000) << "it waited for the lock up to its bound";
    EXPECT_EQ(u.n.dwChanges + u.n.dwChangesLeft, 0u) << u.log;
    const size_t logged = u.log.find(held);
    EXPECT_NE(logged, std::string::npos) << u.log;
    EXPECT_NE(u.log.find("netsys: the journal could not be read: its notes stay for the next undo", logged),
              std::string::npos)
        << u.log;
    EXPECT_EQ(testsupport::read_file(journal), noted);
    EXPECT_NE(output_of("ip -o addr show dev d0").find("10.9.9.9/24"), std::string::npos);
  }
  const Undone next = undo();
  EXPECT_EQ(next.n.dwChanges, 1u) << next.log;
  EXPECT_EQ(output_of("ip -o addr show dev d0").find("10.9.9.9"), std::string::npos);
  EXPECT_EQ(access(journal.c_str(), F_OK), -1);
}

// A batch killed at its time bound: the notes whose markers ip had answered are done; the note after
// the last of them may have run, its fate is not known, and it stays; the notes after it were never
// reached and stay, and the group goes no further. Here ip is held after its first four lines (two
// notes and their markers). The next undo takes the rest back.
TEST_F(NetsysBounds, ABatchKilledAtItsBoundJudgesTheNotesItsMarkersShow) {
  output_of("ip link add name d0 type veth peer name d1");
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(run_text("ip addr add 10.9.9." + std::to_string(i) + "/24 dev d0"), 0);
  const std::string journal = testsupport::read_file(t.path("var/run/netsys.undo"));
  stand_in(t, "ip",
           "case \" $* \" in *\" -batch - \"*) head -n 4 | " + real_ip() + " \"$@\"; exec sleep 600;; esac\nexec " +
               real_ip() + " \"$@\"\n");
  unlink(log.c_str());
  const Undone u = undo();
  unlink(t.path("bin/ip").c_str());
  EXPECT_EQ(u.n.dwChanges, 2u) << u.log;
  EXPECT_EQ(u.n.dwChangesLeft, 3u) << u.log;
  EXPECT_NE(u.log.find("netsys: not taken back: ip addr del 10.9.9.3/24 dev d0 (not known whether it ran: its batch "
                       "was killed at its time bound of 2 s)"),
            std::string::npos)
      << u.log;
  for (const char *a : {"10.9.9.2", "10.9.9.1"}) {
    EXPECT_NE(u.log.find("netsys: not taken back: ip addr del " + std::string(a) +
                         "/24 dev d0 (not run after a step that did not end: killed at its time bound of 2 s)"),
              std::string::npos)
        << u.log;
  }
  EXPECT_EQ(testsupport::read_command_log(log), std::vector<Words>{split_words("ip -force -batch -")});
  EXPECT_EQ(lines_with(output_of("ip -o -4 addr show dev d0"), {"10.9.9."}).size(), 3u);
  for (const char *a : {"10.9.9.4/", "10.9.9.5/"}) {
    EXPECT_EQ(output_of("ip -o -4 addr show dev d0").find(a), std::string::npos) << a << " taken back";
  }
  const std::string left = journal.substr(0, journal.find("10.9.9.4"));
  EXPECT_EQ(testsupport::read_file(t.path("var/run/netsys.undo")), left.substr(0, left.rfind('\n') + 1));

  const Undone next = undo();
  EXPECT_EQ(next.n.dwChanges, 3u) << next.log;
  EXPECT_EQ(lines_with(output_of("ip -o -4 addr show dev d0"), {"10.9.9."}), std::vector<std::string>{});
  EXPECT_EQ(access(t.path("var/run/netsys.undo").c_str(), F_OK), -1);
}

namespace {

// A call of the undo that blocks in the kernel: a setting whose file is a FIFO nobody reads (bound
// over it in the test's mount namespace: the write's open waits for a reader), a mount's target
// under a FUSE file system whose server never answers (the look-up of the target waits for it), or
// whose server answered the file system's start and reads every later request without answering:
// a process whose request the server has read waits in the kernel past SIGKILL, until the server
// answers or ends.
struct HangCase {
  const char *name;
  bool mount;  // else a setting
  bool request_read = false;
};

void PrintTo(const HangCase &c, std::ostream *os) { *os << c.name; }

class NetsysBoundedCall : public NetsysBounds, public ::testing::WithParamInterface<HangCase> {};

const HangCase kHangCases[] = {
    {"SettingsWriteBack", false}, {"MountsTarget", true}, {"MountsTargetWhoseRequestWasRead", true, true}};

// The test's children in an uninterruptible wait of the kernel ('D').
std::vector<pid_t> children_held_in_the_kernel() {
  std::vector<pid_t> held;
  if (DIR *d = opendir("/proc")) {
    while (const dirent *e = readdir(d)) {
      const pid_t p = static_cast<pid_t>(atoi(e->d_name));
      testsupport::ProcStat st;
      if (p > 0 && testsupport::read_proc_stat(p, &st) && st.ppid == getpid() && st.state == 'D') held.push_back(p);
    }
    closedir(d);
  }
  return held;
}

// The descriptors a process holds, by number.
std::vector<std::string> descriptors_of(pid_t pid) {
  std::vector<std::string> fds;
  if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') fds.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

// The call is killed at the undo's step bound and its note stays; the older note of its kind is
// not tried after it (it would likely wait the same) and stays too. Once the kernel answers again,
// the next undo takes both back.
TEST_P(NetsysBoundedCall, ThatHangsIsStoppedAtItsBound) {
  const HangCase &c = GetParam();
  const std::string forward = "/proc/sys/net/ipv4/ip_forward";
  const std::string syncookies = "/proc/sys/net/ipv4/tcp_syncookies";
  const std::string older = c.mount ? t.path("home/www/traces") : syncookies;
  const std::string hung = c.mount ? t.path("dead/sub") : forward;
  const std::string before = testsupport::read_file(older);
  int fuse = -1;
  testsupport::HeldFuse held_fuse;
  if (c.request_read) {
    ASSERT_EQ(system(("mkdir -p " + older + " " + t.path("dead")).c_str()), 0);
    ASSERT_EQ(netsys_mount("tmpfs", older.c_str(), "tmpfs", 0), 0) << strerror(errno);
    held_fuse = testsupport::mount_held_fuse(t.path("dead"));
    if (held_fuse.why_not.rfind("no /dev/fuse", 0) == 0) GTEST_SKIP() << held_fuse.why_not;
    ASSERT_EQ(held_fuse.why_not, "");
    ASSERT_EQ(netsys_undo::note_mount(hung.c_str(), netsys_undo::MountId{1, 0, 1}), 0);
  } else if (c.mount) {
    ASSERT_EQ(system(("mkdir -p " + older + " " + t.path("dead")).c_str()), 0);
    ASSERT_EQ(netsys_mount("tmpfs", older.c_str(), "tmpfs", 0), 0) << strerror(errno);
    fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "no /dev/fuse: " << strerror(errno);
    const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=0,group_id=0";
    ASSERT_EQ(mount("dead", t.path("dead").c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()), 0)
        << strerror(errno);
    ASSERT_EQ(netsys_undo::note_mount(hung.c_str(), netsys_undo::MountId{1, 0, 1}), 0);
  } else {
    ASSERT_EQ(netsys_write(before == "1\n" ? "0" : "1", "%s", older.c_str()), 0);
    ASSERT_EQ(netsys_write("1", "%s", forward.c_str()), 0);
    ASSERT_EQ(mkfifo(t.path("nobody-reads").c_str(), 0600), 0);
    ASSERT_EQ(mount(t.path("nobody-reads").c_str(), forward.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  }
  const std::string noted = testsupport::read_file(t.path("var/run/netsys.undo"));
  const std::string hung_text = c.mount ? "mount on " + hung : "echo 0 > " + forward;
  const std::string older_text = c.mount ? "mount on " + older : "echo " + before.substr(0, 1) + " > " + older;

  // In the third case the call's process, left behind in the kernel once its runner is killed,
  // comes to the test (a subreaper meanwhile) in place of the kernel's init: the test sees it end.
  if (c.request_read) ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const Undone first = undo();
  if (c.request_read) {
    EXPECT_EQ(waitpid(held_fuse.server, nullptr, WNOHANG), 0) << "the undo ended while the server still held the request";
    const std::vector<pid_t> held = children_held_in_the_kernel();
    EXPECT_EQ(held.size(), 1u) << "the call's process, killed and held";
    for (const pid_t p : held) {
      EXPECT_EQ(descriptors_of(p), (std::vector<std::string>{"0", "1", "2"})) << "it holds nothing of the test's";
    }
    testsupport::end_held_fuse(&held_fuse);
    for (const pid_t p : held) {
      int status = 0;
      EXPECT_TRUE(testsupport::wait_zombie(p, 30000)) << "it ends once the server has ended";
      EXPECT_EQ(waitpid(p, &status, WNOHANG), p);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(umount2(t.path("dead").c_str(), MNT_DETACH), 0) << strerror(errno);
  } else if (c.mount) {
    close(fuse);  // the file system answers every request from now on: its connection is gone
    EXPECT_EQ(umount2(t.path("dead").c_str(), MNT_DETACH), 0) << strerror(errno);
  } else {
    EXPECT_EQ(umount2(forward.c_str(), MNT_DETACH), 0) << strerror(errno);
  }
  EXPECT_EQ(c.mount ? first.n.dwMountsLeft : first.n.dwSettingsLeft, 2u) << first.log;
  EXPECT_NE(first.log.find("netsys: not taken back: " + hung_text + " (killed at its time bound of 2 s)"),
            std::string::npos)
      << first.log;
  EXPECT_NE(first.log.find("netsys: not taken back: " + older_text +
                           " (not tried after one that did not end: killed at its time bound of 2 s)"),
            std::string::npos)
      << first.log;
  EXPECT_EQ(testsupport::read_file(t.path("var/run/netsys.undo")), noted) << "both notes stay";

  const Undone next = undo();
  EXPECT_EQ(c.mount ? next.n.dwMounts : next.n.dwSettings, 2u) << next.log;
  EXPECT_EQ(access(t.path("var/run/netsys.undo").c_str(), F_OK), -1);
  if (c.mount) {
    EXPECT_EQ(t.mounts_under("home/www"), Words{});
  } else {
    EXPECT_EQ(testsupport::read_file(older), before);
    EXPECT_EQ(testsupport::read_file(forward), "0\n");
  }
}

INSTANTIATE_TEST_SUITE_P(NetsysNetns, NetsysBoundedCall, ::testing::ValuesIn(kHangCases),
                         [](const ::testing::TestParamInfo<HangCase> &i) { return std::string(i.param.name); });
