/*
 * Sets up the scenario device's test network and drives the device through the menu. The pieces
 * are the device spec and the far-end daemons (dnsmasq, radvd, dibbler, the check server, a PKI),
 * matchers for the frames the menu receives, a snapshot of the system's state with a before/after
 * comparison, and wrappers that configure the device, start and stop its slots and wait for
 * indications. The state they share is the menu's growing frame list. mark() returns its current
 * length, and sequence(), none(), first() and the TestRun readers scan from such an index, so a
 * mark must be taken before the command whose answers are awaited. TestRun keeps its own mark in
 * from_, set by start_hex().
 */
#include "scenarios/device.h"

#include <arpa/inet.h>
#include <signal.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "networking/ip/ip_chain_steps.h"
#include "support/sandbox.h"

namespace scenario {

namespace {

// Splits text into lines, strips trailing blanks and tabs, and drops lines left empty, so callers
// may read l[0] without a length check.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}


// The rules of a table dump and the chains that are not the kernel's own as it makes them (a chain
// of the system's, a built-in chain whose policy is not ACCEPT): a table the kernel made for a rule
// stays when the rule goes, empty, and is nothing the system left.
std::vector<std::string> table_rules(Topology &t, const std::vector<std::string> &argv) {
  // Example output lines: "*filter" sets the table, ":INPUT ACCEPT [12:3400]" loses its counters
  // and is then skipped as an ACCEPT built-in, ":MYCHAIN - [0:0]" is kept as ":MYCHAIN -", and "-A
  // INPUT -j DROP" becomes "iptables-save filter -A INPUT -j DROP".
  std::vector<std::string> out;
  std::string table;
  for (std::string l : lines_of(t.run(argv).out)) {
    if (l[0] == '#' || l == "COMMIT") continue;
    if (l[0] == '*') {
      table = l.substr(1);
      continue;
    }
    if (l[0] == ':') {
      // Counters change from run to run, so they are cut off, which keeps two dumps comparable
      // line by line.
      l.erase(std::min(l.find(" ["), l.size()));
      if (l.size() > 7 && l.compare(l.size() - 7, 7, " ACCEPT") == 0) continue;
    }
    // The program and table prefix keeps equal rule text from different tools or tables distinct
    // when the snapshots are compared as sets.
    out.push_back(argv[0] + " " + table + " " + l);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- topology

testsupport::Spec device_spec(testsupport::Net far) {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  // The menu answers the system's configuration items and module power requests as the kerdos
  // side does; everything else it does is the scenario's.
  s.menu = std::string("auto-answer on\n") + testsupport::kHandshake;
  s.net = std::move(far);
  s.net.own = true;
  // The port is the switch's: the device's IPv6 runs on the port's base and its VLANs only.
  s.net.commands.push_back({"", {"sysctl", "-q", "-w", "net.ipv6.conf.e1.disable_ipv6=1"}});
  s.prepare = [](Topology &t) {
    // A test before this one in the same process left its own bind there.
    umount2("/etc/iproute2", MNT_DETACH);
    // Routing table names are then read from the topology's own etc/iproute2 tree, not from the
    // host's.
    if (mount(t.path("etc/iproute2").c_str(), "/etc/iproute2", nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "cannot bind the routing table names over /etc/iproute2";
    }
  };
  return s;
}

void also_prepare(testsupport::Spec &s, std::function<void(Topology &)> step) {
  // The previous prepare step is captured by value, so repeated calls nest and every step runs in
  // the order it was added.
  s.prepare = [before = s.prepare, step = std::move(step)](Topology &t) {
    if (before) before(t);
    step(t);
  };
}

testsupport::Veth eth0(const std::string &ns, const std::vector<std::string> &far_addrs) {
  // The device side "e1" stays in the test's own namespace (empty ns), and the peer and its far
  // addresses go into ns.
  return {.name = "e1", .ns = "", .peer = "e1peer", .peer_ns = ns, .mtu = 1700, .peer_addrs = far_addrs};
}

void add_usb_lan(testsupport::Spec &s, const std::string &ns) {
  s.net.veths.push_back({.name = "usb0", .ns = "", .peer = "lan0", .peer_ns = ns});
  // usb0 starts down, so the LAN side is only usable after the device brings it up.
  s.net.commands.push_back({"", {"ip", "link", "set", "usb0", "down"}});
  also_prepare(s, [](Topology &t) {
    // The script's "lease ..." line is what lan_lease() searches the udhcpc output for.
    t.write("lan.script",
            "#!/bin/sh\n"
            "case $1 in bound|renew)\n"
            "  ip addr add $ip/$subnet dev $interface\n"
            "  ip route add default via $router\n"
            "  echo \"lease $ip router $router dns $dns domain $domain\";;\n"
            "esac\n");
    chmod(t.path("lan.script").c_str(), 0755);
  });
}

testsupport::RunResult lan_lease(Topology &t, const std::string &prefix) {
  testsupport::RunResult lease;
  // Runs udhcpc in the "lan" namespace again and again, each run for up to 30 s and all of them
  // for up to 60 s, until a lease in the prefix is printed; the wait's result is ignored, so on
  // timeout the last run's output is returned.
  t.wait_until([&] {
    lease = t.run({"busybox", "udhcpc", "-f", "-q", "-n", "-t", "3", "-i", "lan0", "-s", t.path("lan.script")}, "lan",
                  30000);
    return lease.out.find("lease " + prefix) != std::string::npos;
  }, 60000);
  return lease;
}

testsupport::Daemon isp_dhcp(const std::string &ns, const std::string &iface, const std::string &server,
                             const std::string &addr, const std::vector<std::string> &hosts, const std::string &name) {
  // Other clients (a LAN client behind the device's bridge) lease from .100 on of the device's
  // network.
  const std::string net = addr.substr(0, addr.rfind('.') + 1);
  const std::string pool = net + "100," + net + "150";
  testsupport::Daemon d{.name = name, .ns = ns};
  d.argv = {"/usr/sbin/dnsmasq", "-d", "--conf-file=/dev/null", "--pid-file=", "--user=root", "--bind-interfaces",
            "--interface=" + iface, "--log-facility=-", "--log-dhcp", "--log-queries", "--no-ping", "--no-resolv",
            "--no-hosts", "--dhcp-leasefile={root}/" + name + ".leases",
            "--dhcp-range=" + pool + ",255.255.255.0,3600",
            "--dhcp-host=" + std::string(kDeviceMac) + "," + addr, "--dhcp-option=3," + server,
            "--dhcp-option=6," + server};
  // Each hosts entry becomes a DNS host record that dnsmasq answers from.
  for (const std::string &h : hosts) d.argv.push_back("--host-record=" + h);
  // ready holds text that dnsmasq writes to its log on startup.
  d.ready = "DHCP, IP range";
  return d;
}

void add_isp_ipv6(testsupport::Spec &s, const std::string &ns) {
  // Neither daemon opens its socket on a tentative address: the far end takes its addresses
  // without duplicate detection.
  s.net.commands.push_back({ns, {"ip", "-6", "addr", "flush", "dev", "e1peer", "scope", "link"}});
  // Flushing the kernel's link-local address first and adding fe80::1 and the ISP address with
  // nodad makes both usable at once.
  s.net.commands.push_back({ns, {"ip", "-6", "addr", "add", "fe80::1/64", "dev", "e1peer", "nodad"}});
  s.net.commands.push_back({ns, {"ip", "-6", "addr", "add", std::string(kIspV6) + "/64", "dev", "e1peer", "nodad"}});
  also_prepare(s, [](Topology &t) {
    // The managed flag sends the device to DHCPv6, a lifetime of 0 keeps the far end from
    // advertising itself as default router, and the 3 to 4 s interval makes adverts arrive soon
    // after start.
    t.write("isp-radvd.conf",
            "interface e1peer {\n"
            "  AdvSendAdvert on;\n"
            "  AdvManagedFlag on;\n"
            "  AdvDefaultLifetime 0;\n"
            "  MinRtrAdvInterval 3;\n"
            "  MaxRtrAdvInterval 4;\n"
            "  prefix 2001:db8:1::/64 { AdvOnLink on; AdvAutonomous on; };\n"
            "  RDNSS 2001:db8:1::1 { };\n"
            "};\n");
    // The DHCPv6 server delegates /56 prefixes from 2001:db8:1200::/56 and hands out the same DNS
    // server as the router adverts.
    ipchain::write_dibbler_server_folder(t, "e1peer",
                                         " pd-class { pd-pool 2001:db8:1200::/56\n pd-length 56 }\n"
                                         " option dns-server 2001:db8:1::1\n");
  });
  s.net.daemons.push_back({.name = "isp-radvd",
                           .ns = ns,
                           .argv = {"/usr/sbin/radvd", "-n", "-C", "{root}/isp-radvd.conf", "-p", "{root}/isp-radvd.pid",
                                    "-m", "stderr"}});
  // The binds put the generated folder where dibbler-server reads its configuration and keeps its
  // state.
  s.net.daemons.push_back({.name = "isp-dhcpv6",
                           .ns = ns,
                           .argv = {"/usr/sbin/dibbler-server", "run", "-w", "{root}/isp-dibbler"},
                           .ready = "Accepting connections",
                           .binds = {{"{root}/isp-dibbler", "/etc/dibbler"},
                                     {"{root}/isp-dibbler/state", "/var/lib/dibbler"}}});
}

testsupport::Daemon check_server(const std::string &ns, const std::string &addr) {
  // The server's certificates come from {root}/pki, which add_pki() fills.
  return {.name = "check-server",
          .ns = ns,
          .argv = {"/usr/bin/python3", testsupport::source_path("tests/vl_ctrl/check_server.py"), "--listen", addr,
                   "--pki", "{root}/pki"},
          .ready = "check server ready"};
}

void add_pki(testsupport::Spec &s) {
  also_prepare(s, [](Topology &t) {
    // ASSERT_EQ inside the lambda only returns from this step; the failure is still recorded for
    // the test.
    ASSERT_EQ(t.run({"bash", testsupport::source_path("tests/tr069/mkpki.sh"), t.path("pki")}, "", 60000).status, 0);
    const std::string ca = testsupport::read_file(t.path("pki/ca.pem"));
    // The same CA is written to both bundle paths the device may read.
    t.write("etc/ca-bundle.pem", ca);
    t.write("etc/ssl/certs/ca-certificates.crt", ca);
  });
}

// ---------------------------------------------------------------- configuration

std::vector<std::string> dhcp_line(std::vector<std::string> more) {
  // The three base items come first and the caller's items are appended after them, in order.
  std::vector<std::string> items = {"IP_PROFILE_CONFIGURATION_ID index=0 sig=1 u8@0=3 u8@1=1",
                                    "VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=9 u8@0=1",
                                    "VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=11 u16@0=30"};
  items.insert(items.end(), more.begin(), more.end());
  return items;
}

// ---------------------------------------------------------------- frames

Want ind(unsigned cls, unsigned inst, int event) {
  return {"MSG_MC_IND class=" + std::to_string(cls) + " inst=" + std::to_string(inst) + " event " +
              std::to_string(event),
          [=](const Frame &f) {
            // The event is the first body byte, and only frames received by the menu ("RX") match.
            return f.dir == "RX" && f.name == "MSG_MC_IND" && f.cls == cls && f.inst == inst && f.b(0) == event;
          }};
}

Want vl_frame(const std::string &name, unsigned vl, int event) {
  return {name + " of VL " + std::to_string(vl) + " event " + std::to_string(event), [=](const Frame &f) {
            return f.dir == "RX" && f.name == name && f.cls == kVl && f.inst == vl && f.b(0) == event;
          }};
}

bool body_at(const Frame &f, size_t offset, const std::vector<uint8_t> &bytes) {
  // Checks the bounds first, so a body too short for the bytes gives false rather than a read past
  // its end.
  return offset + bytes.size() <= f.body.size() && std::equal(bytes.begin(), bytes.end(), f.body.begin() + offset);
}

std::vector<uint8_t> ip_le(const std::string &dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted.c_str(), &a);
  const auto *b = reinterpret_cast<const uint8_t *>(&a);
  return {b[3], b[2], b[1], b[0]};
}

std::vector<uint8_t> le32_bytes(uint32_t v) {
  // Least significant byte first: 0x01020304 gives {0x04, 0x03, 0x02, 0x01}.
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

std::string text_at(const Frame &f, size_t offset, size_t n) {
  std::string s;
  // Reads at most n bytes and stops at the first zero byte, as in a fixed C string field.
  for (size_t i = offset; i < offset + n && f.b(i) != 0; ++i) s += static_cast<char>(f.b(i));
  return s;
}

// ---------------------------------------------------------------- the operating system

std::string link_ns_of(pid_t pid) {
  char buf[64] = {};
  const std::string p = "/proc/" + std::to_string(pid) + "/ns/net";
  // The link reads like "net:[4026531993]"; it is empty when the process is gone or cannot be
  // read, which then counts as another namespace.
  const ssize_t n = readlink(p.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Collects the sorted command lines of live processes in the test's network namespace, other than
// the test itself and the menu.
std::vector<std::string> programs(Topology &t) {
  std::vector<std::string> out;
  const std::string own = link_ns_of(getpid());
  const pid_t menu = t.menu().pid();
  DIR *d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    const pid_t p = static_cast<pid_t>(atoi(e->d_name));
    if (p <= 0 || p == getpid() || p == menu || link_ns_of(p) != own) continue;
    const std::string stat = testsupport::read_file("/proc/" + std::to_string(p) + "/stat");
    const size_t rp = stat.rfind(')');
    // The state letter follows ") " after the command name, which may itself hold parentheses, so
    // the last ')' is used; zombies are skipped.
    if (rp == std::string::npos || stat.compare(rp + 2, 1, "Z") == 0) continue;
    // A program of the test itself (a command it runs) has the test process as its parent.
    const pid_t parent = static_cast<pid_t>(atoi(stat.c_str() + rp + 4));
    if (parent == getpid()) {
      const std::string title = testsupport::read_file("/proc/" + std::to_string(p) + "/cmdline");
      // Direct children of the test count only if their command line begins with "appcore"; the
      // commands the test runs itself are left out.
      if (title.rfind("appcore", 0) != 0) continue;
    }
    std::string cmd = testsupport::read_file("/proc/" + std::to_string(p) + "/cmdline");
    // Arguments in cmdline are NUL-separated and are joined with spaces here.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    if (!cmd.empty()) out.push_back(cmd);
  }
  closedir(d);
  // Sorted, because same() compares with set_difference.
  std::sort(out.begin(), out.end());
  return out;
}

bool runs(Topology &t, const std::string &part) {
  for (const std::string &p : programs(t)) {
    if (p.find(part) != std::string::npos) return true;
  }
  return false;
}

Os os(Topology &t) {
  Os o;
  for (const std::string &l : lines_of(t.run({"ip", "-o", "link", "show"}).out)) {
    // "3: e1@if2: <BROADCAST,MULTICAST,UP,LOWER_UP> ...": the name and whether it is up.
    std::istringstream in(l);
    std::string index, name, flags;
    in >> index >> name >> flags;
    // "e1@if2:" becomes "e1", and "lo:" (no '@') becomes "lo" once its colon is dropped.
    name = name.substr(0, name.find('@'));
    if (!name.empty() && name.back() == ':') name.pop_back();
    // ",UP" and "<UP" only match the UP flag itself, never LOWER_UP.
    o.links.push_back(name + (flags.find(",UP") != std::string::npos || flags.find("<UP") != std::string::npos
                                  ? " up"
                                  : " down"));
  }
  for (const std::string &l : lines_of(t.run({"ip", "-o", "addr", "show"}).out)) {
    // "4: e1.6    inet 198.51.100.10/24 brd ... scope global e1.6\       valid_lft ...": the
    // interface and the address.
    std::istringstream in(l);
    std::string index, dev, family, addr;
    in >> index >> dev >> family >> addr;
    o.addrs.push_back(dev + " " + family + " " + addr);
  }
  for (const char *family : {"-4", "-6"}) {
    // Both families and every routing table are listed, so routes in policy tables are caught too.
    for (const std::string &l : lines_of(t.run({"ip", family, "route", "show", "table", "all"}).out)) {
      o.routes.push_back(l);
    }
    for (const std::string &l : lines_of(t.run({"ip", family, "rule", "show"}).out)) o.rules.push_back(l);
  }
  for (const char *program : {"iptables-save", "ip6tables-save", "ebtables-save"}) {
    for (const std::string &l : table_rules(t, {program})) o.firewall.push_back(l);
  }
  o.programs = programs(t);
  std::error_code ec;
  // Any error in listing home is ignored through ec and leaves queues empty.
  for (const auto &e : std::filesystem::directory_iterator(t.path("home"), ec)) {
    if (e.path().filename().string().rfind("fifo.", 0) == 0) o.queues.push_back(e.path().filename().string());
  }
  // programs is already sorted; the rest must be sorted for set_difference.
  for (auto *v : {&o.links, &o.addrs, &o.routes, &o.rules, &o.firewall, &o.queues}) std::sort(v->begin(), v->end());
  return o;
}

namespace {

// What the kernel makes for an interface that is up: its link-local address, the routes of it.
bool kernel_link_local(const std::string &line) {
  // Link-local addresses and routes, plus the multicast route the kernel adds, are dropped when
  // links are not compared.
  return line.find("fe80:") != std::string::npos || line.find("multicast ff00::/8") != std::string::npos;
}

std::vector<std::string> without_link_local(std::vector<std::string> v) {
  v.erase(std::remove_if(v.begin(), v.end(), kernel_link_local), v.end());
  return v;
}

}  // namespace

testing::AssertionResult same(const Os &before_all, const Os &after_all, bool with_links) {
  Os before = before_all, after = after_all;
  if (!with_links) {
    // Without links, interface state and the kernel's per-interface link-local entries are left
    // out of the comparison.
    before.links = after.links = {};
    before.addrs = without_link_local(before.addrs);
    after.addrs = without_link_local(after.addrs);
    before.routes = without_link_local(before.routes);
    after.routes = without_link_local(after.routes);
  }
  std::string diff;
  auto compare = [&](const char *what, const std::vector<std::string> &a, const std::vector<std::string> &b) {
    std::vector<std::string> gone, added;
    // set_difference needs sorted inputs, which os() provides; removing entries keeps the order.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(gone));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
    for (const std::string &g : gone) diff += std::string("  ") + what + " gone:  " + g + "\n";
    for (const std::string &x : added) diff += std::string("  ") + what + " left:  " + x + "\n";
  };
  // hal_ctrl makes the base of a port (its VLAN on the switch) when the port is first opened and
  // keeps it, down, when the port closes: on the device it is the switch port's own interface.
  std::vector<std::string> links = after.links;
  // A port base that is down and absent before is left out, since it stays after the port closes;
  // if it was already there before, it is still compared.
  links.erase(std::remove_if(links.begin(), links.end(),
                             [&](const std::string &l) {
                               return (l == "e1.6 down" || l == "e2.7 down") &&
                                      !std::binary_search(before.links.begin(), before.links.end(), l);
                             }),
              links.end());
  compare("link", before.links, links);
  compare("address", before.addrs, after.addrs);
  compare("route", before.routes, after.routes);
  compare("rule", before.rules, after.rules);
  compare("firewall", before.firewall, after.firewall);
  compare("program", before.programs, after.programs);
  compare("queue", before.queues, after.queues);
  if (diff.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "the system holds other things than before:\n" << diff;
}

testing::AssertionResult nothing_left(Topology &t, const Os &before, int timeout_ms, bool links) {
  Os after;
  // after is refreshed on every poll, so on timeout the returned diff is that of the last
  // snapshot.
  if (t.wait_until([&] { return static_cast<bool>(same(before, after = os(t), links)); }, timeout_ms)) {
    return testing::AssertionSuccess();
  }
  return same(before, after, links);
}

// ---------------------------------------------------------------- the device

testing::AssertionResult Device::configure(const std::vector<std::string> &items, const std::string &device_fields) {
  // Without device fields the baseline file is run through the menu as it is.
  if (device_fields.empty()) {
    testing::AssertionResult base = t.menu().run_file("tests/main_ctrl/fixtures/baseline_configuration.txt");
    if (!base) return base;
    return send_list(items);
  }
  std::istringstream in(testsupport::read_file(testsupport::source_path("tests/main_ctrl/fixtures/baseline_configuration.txt")));
  for (std::string line; std::getline(in, line);) {
    // Otherwise the file is replayed line by line, with the fields appended to each
    // "device-config" line and each "expect" line checked; the first failed check ends the replay.
    if (line.rfind("device-config ", 0) == 0) line += " " + device_fields;
    if (line.rfind("expect", 0) == 0) {
      testing::AssertionResult r = t.menu().check(line);
      if (!r) return r;
    } else {
      t.menu().command(line);
    }
  }
  return send_list(items);
}

testing::AssertionResult Device::send_list(const std::vector<std::string> &items) {
  // The sequence number is shared by all calls in the process: the first list is sent with
  // seq=1281 (0x0501).
  static unsigned seq = 0x0500;
  t.menu().command("list seq=" + std::to_string(++seq));
  for (const std::string &i : items) t.menu().command("item " + i);
  t.menu().command("send-list");
  return t.menu().check("expect-list-ack", kLineMs);
}

testing::AssertionResult Device::start_data(unsigned vl) {
  say("the data service is started; the menu confirms eth0 when it asks");
  const size_t from = mark();
  // start() also answers the physical line's question for eth0.
  if (testing::AssertionResult r = start(kData); !r) return r;
  // Both waits scan from the same mark, so the service's indication may come before or after VL
  // active.
  if (testing::AssertionResult r = sequence(from, {ind(kVl, vl, 2)}); !r) return r;
  return sequence(from, {ind(kService, kData, 2)});
}

testing::AssertionResult Device::stop_data(unsigned vl) {
  say("the data service is stopped, then the physical line: nothing of the tests is left");
  if (testing::AssertionResult r = stop_service(kData, {vl}); !r) return r;
  return stop_physical();
}

testing::AssertionResult Device::start(int slot, bool confirm_line) {
  const size_t from = mark();
  // Body byte 01 starts the slot; stop() sends 02.
  t.menu().command("send MSG_MC_REQ class=2 inst=" + std::to_string(slot) + " hex=01");
  if (!confirm_line) return testing::AssertionSuccess();
  return confirm(from, kEth0);
}

testing::AssertionResult Device::confirm(size_t from, unsigned pl) {
  // Waits for event 0 of the physical line before the menu answers it with CONF event 1.
  testing::AssertionResult asked = sequence(from, {ind(kPl, pl, 0)});
  if (!asked) return asked << " (the physical line's question)";
  t.menu().command("send MSG_MC_CONF class=0 inst=" + std::to_string(pl) + " ev=1");
  return testing::AssertionSuccess();
}

testing::AssertionResult Device::stop(int slot) {
  t.menu().command("send MSG_MC_REQ class=2 inst=" + std::to_string(slot) + " hex=02");
  return testing::AssertionSuccess();
}

testing::AssertionResult Device::stop_service(int slot, const std::vector<unsigned> &lines) {
  const size_t from = mark();
  stop(slot);
  // Events 4 then 5 must come in that order, but the lines' indications are searched from the same
  // mark and may interleave with the service's.
  testing::AssertionResult r = sequence(from, {ind(kService, static_cast<unsigned>(slot), 4), ind(kService, static_cast<unsigned>(slot), 5)});
  for (unsigned line : lines) {
    if (r) r = sequence(from, {ind(kVl, line, 4), ind(kVl, line, 5)});
  }
  return r;
}

testing::AssertionResult Device::stop_physical() {
  const size_t from = mark();
  stop(kPhysical);
  // The physical slot's own events are only awaited once the port's 4 and 5 have come.
  testing::AssertionResult r = sequence(from, {ind(kPl, kEth0, 4), ind(kPl, kEth0, 5)});
  if (r) r = sequence(from, {ind(kService, kPhysical, 4), ind(kService, kPhysical, 5)});
  return r;
}

size_t Device::mark() {
  // pump(0) runs before the count, so the mark lies after any frames that this pump adds.
  t.pump(0);
  return t.menu().frames().size();
}

testing::AssertionResult Device::sequence(size_t from, const std::vector<Want> &wants, std::vector<Frame> *out,
                                          int timeout_ms) {
  // at carries over between wants and between polls, so wants must arrive in order and no frame is
  // matched twice.
  size_t at = from;
  for (const Want &w : wants) {
    bool found = false;
    t.wait_until([&] {
      const auto &fs = t.menu().frames();
      for (; at < fs.size(); ++at) {
        if (w.ok(fs[at])) {
          found = true;
          if (out != nullptr) out->push_back(fs[at]);
          ++at;
          return true;
        }
      }
      return false;
    }, timeout_ms);
    if (!found) {
      std::string seen;
      const auto &fs = t.menu().frames();
      // On failure all received frames since the mark are listed, each with at most its first 8
      // body bytes.
      for (size_t i = from; i < fs.size(); ++i) {
        if (fs[i].dir == "RX") {
          seen += "  " + fs[i].name + " class=" + std::to_string(fs[i].cls) + " inst=" + std::to_string(fs[i].inst) +
                  " body=" + testsupport::hex(std::vector<uint8_t>(fs[i].body.begin(),
                                                                    fs[i].body.begin() +
                                                                        static_cast<long>(std::min<size_t>(fs[i].body.size(), 8)))) +
                  "\n";
        }
      }
      return testing::AssertionFailure() << "the menu did not get " << w.what << " (in turn); it got:\n" << seen;
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult Device::none(size_t from, const Want &want, int ms) {
  // The predicate is never true, so this always waits the full ms before checking.
  t.wait_until([] { return false; }, ms);
  const auto &fs = t.menu().frames();
  for (size_t i = from; i < fs.size(); ++i) {
    if (want.ok(fs[i])) return testing::AssertionFailure() << "the menu got " << want.what;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult Device::first(size_t from, const Want &want, Frame *out, int timeout_ms) {
  std::vector<Frame> got;
  testing::AssertionResult r = sequence(from, {want}, &got, timeout_ms);
  // front() is only read when the sequence succeeded, so got then holds exactly one frame.
  if (r && out != nullptr) *out = got.front();
  return r;
}


// ---- the test types ----

void TestRun::request(uint8_t event, uint8_t type, const std::string &extra) {
  char hex[9];
  // Example: event 3, type 7, service_ 1, service_b_ 0 give "03070100"; extra is appended to it
  // unchanged.
  snprintf(hex, sizeof hex, "%02X%02X%02X%02X", event, type, service_, service_b_);
  d_.t.menu().command("send MSG_MC_REQ class=" + std::to_string(kTestClass) + " inst=" + std::to_string(inst_) +
                      " hex=" + hex + extra);
}

void TestRun::start_hex(const std::string &hex) {
  // The mark is taken before sending, so the readers below see only this run's answers.
  from_ = d_.mark();
  d_.t.menu().command("send MSG_MC_REQ class=" + std::to_string(kTestClass) + " inst=" + std::to_string(inst_) +
                      " hex=" + hex);
}

Records TestRun::to_end(int timeout_ms) {
  Records out;
  size_t at = from_;
  d_.t.wait_until([&] {
    const auto &fs = d_.t.menu().frames();
    for (; at < fs.size(); ++at) {
      const Frame &f = fs[at];
      if (f.dir != "RX" || f.name != "MSG_MC_TEST" || f.inst != inst_) continue;
      // Records are gathered until one whose first byte is 0; on timeout the records seen so far
      // are returned.
      out.push_back(f.body);
      if (!f.body.empty() && f.body[0] == 0) return true;
    }
    return false;
  }, timeout_ms);
  return out;
}

Bytes TestRun::record(uint8_t id, int timeout_ms) {
  Frame f;
  if (!d_.first(from_, {"MSG_MC_TEST record " + std::to_string(id), [&](const Frame &x) {
                          return x.dir == "RX" && x.name == "MSG_MC_TEST" && x.inst == inst_ && x.b(0) == id;
                        }},
                &f, timeout_ms)) {
    // An empty body means the record did not come in time.
    return {};
  }
  return f.body;
}

testing::AssertionResult TestRun::release(uint8_t type) {
  // The release request is only sent once event 5 of the test instance has come; event 6 is then
  // awaited from a new mark.
  testing::AssertionResult ended = d_.sequence(from_, {ind(kTestClass, inst_, 5)});
  if (!ended) return ended;
  const size_t at = d_.mark();
  request(3, type);
  return d_.sequence(at, {ind(kTestClass, inst_, 6)});
}

Records TestRun::so_far() {
  Records out;
  const auto &fs = d_.t.menu().frames();
  // No waiting: only frames already received are read.
  for (size_t at = from_; at < fs.size(); ++at) {
    const Frame &f = fs[at];
    if (f.dir == "RX" && f.name == "MSG_MC_TEST" && f.inst == inst_) out.push_back(f.body);
  }
  return out;
}

std::string TestRun::log(const std::string &program) {
  return testsupport::read_file(d_.t.path("var/log/" + program + ".log"));
}

uint32_t u32_at(const Bytes &b, size_t at) {
  // Little-endian; the top byte is cast first, since shifting a promoted int by 24 would overflow
  // for bytes of 0x80 and above. Bytes 10 27 00 00 give 10000.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
int u16_at(const Bytes &b, size_t at) { return b[at] | b[at + 1] << 8; }
V ids(const Records &recs) {
  V out;
  // An empty record is given as -1, so it cannot be taken for record 0.
  for (const Bytes &r : recs) out.push_back(r.empty() ? -1 : r[0]);
  return out;
}

testing::AssertionResult program_got(Topology &t, const std::string &body, const std::string &by) {
  auto found = [&] {
    std::istringstream in(testsupport::read_file(t.path("hw.log")));
    for (std::string l; std::getline(in, l);) {
      // All three parts must be on the same hw.log line, so a command seen from another sender
      // does not count.
      if (l.find("RX MSG_CE_TEST_COMMON") != std::string::npos && l.find(body) != std::string::npos &&
          l.find("by=" + by) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  if (t.wait_until(found)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << by << " did not get a test command " << body << "; hw.log:\n"
                                     << testsupport::read_file(t.path("hw.log"));
}

Want device_record(uint8_t id) {
  return {"MSG_MC_DEVICE_TEST record " + std::to_string(id), [id](const Frame &f) {
            return f.dir == "RX" && f.name == "MSG_MC_DEVICE_TEST" && f.b(0) == id;
          }};
}

Engine::Engine(Topology &t, std::vector<std::string> mode) : t_(t) {
  // The program name is put first as the argument list's zeroth entry.
  mode.insert(mode.begin(), "voipengine");
  pid_ = t.start("voipengine", mode);
  // Ready once its queue is there: what test_ctrl sends before is lost, as on the device.
  if (pid_ > 0 && !t.wait_until([&] { return access(t.path("home/fifo.ext_voip").c_str(), F_OK) == 0; })) end();
}

bool Engine::end() {
  // pid_ is set to -1 once ended, so a second call does nothing and returns true.
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  const bool ended = t_.wait_end(pid_) != -1;
  pid_ = -1;
  return ended;
}

std::string Engine::log() { return testsupport::read_file(t_.path("var/log/voipengine.log")); }

}  // namespace scenario
