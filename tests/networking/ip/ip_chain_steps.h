// Steps of the end-to-end tests of ip_ctrl, with kpeer playing vl_ctrl above (through the real
// pptp_ctrl) and ppp_ctrl below: the menu's configuration down the chain, a line's deactivation.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/topology.h"

namespace ipchain {

inline std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The device's radvdump runs in the application.
inline bool radvdump_runs(testsupport::Topology &t) {
  for (const auto &p : t.processes()) {
    if (p.title == "radvdump") return true;
  }
  return false;
}

// The working folder "isp-dibbler" of Debian's dibbler-server in the sandbox root: its server.conf
// with the given lines inside the block of interface `iface`, and "state" for what it writes. The
// server runs with the folder bound on /etc/dibbler and "state" on /var/lib/dibbler.
inline void write_dibbler_server_folder(testsupport::Topology &t, const std::string &iface,
                                        const std::string &lines) {
  const std::string work = t.path("isp-dibbler");
  (void)mkdir(work.c_str(), 0700);
  (void)mkdir((work + "/state").c_str(), 0700);
  std::ofstream(work + "/server.conf") << "log-level 8\n"
                                          "inactive-mode\n"
                                          "iface \"" << iface << "\" {\n" << lines << "}\n";
}

// The real application with kpeer as vl_ctrl above (configuration passed on to pptp_ctrl), as
// ppp_ctrl below (on to bridge) and as if_ctrl (on to pl_ctrl), and the menu's handshake.
inline testsupport::Spec chain_spec() {
  testsupport::Spec s;
  s.rows = testsupport::kAllRows;
  s.kpeers = {"vl_ctrl", "ppp_ctrl", "if_ctrl"};
  s.kpeer_options = {{"vl_ctrl", {"--pass-config", "pptp_ctrl"}},
                     {"ppp_ctrl", {"--pass-config", "bridge"}},
                     {"if_ctrl", {"--pass-config", "pl_ctrl"}}};
  s.menu = testsupport::kHandshake;
  return s;
}

// The line record of the lower layer's event 8: only the interface name.
inline std::string line_record(const std::string &ifname) {
  std::vector<uint8_t> u(1985, 0);
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1752);
  return testsupport::hex(u);
}

// A block of a VL record as the menu's configuration item.
inline std::string vl_item(int vl, int block, const std::string &fields) {
  return "VIRTUAL_PROFILE_CONFIGURATION_ID index=" + std::to_string(vl) + " sig=" + std::to_string(block) + " " +
         fields;
}

// The items as one configuration list, passed down the chain to the acknowledgement (and to the
// peer `passed_to`), then the end of the full configuration.
inline testing::AssertionResult configure(testsupport::Topology &t, const std::vector<std::string> &items,
                                          const std::string &passed_to = "ppp_ctrl") {
  testsupport::Menu &menu = t.menu();
  menu.command("list seq=7");
  for (const std::string &i : items) menu.command("item " + i);
  menu.command("send-list");
  testing::AssertionResult acked = menu.check("expect-list-ack");
  if (!acked) return acked;
  testing::AssertionResult passed = t.peer(passed_to).expect_next("MSG_CC_CONFIGURATION");
  if (!passed) return passed;
  menu.command("send MSG_MC_FULL_CONFIGURATION_SENT class=5 ev=7");
  return menu.check("expect MSG_MC_FULL_CONFIGURATION_SET class=5 hex@15=0700");
}

// An IPv6 address in network order, and as kpeer's hex field.
inline std::vector<uint8_t> bytes6(const char *text) {
  uint8_t a[16] = {};
  inet_pton(AF_INET6, text, a);
  return std::vector<uint8_t>(a, a + 16);
}

inline std::string hex6(const char *text) { return testsupport::hex(bytes6(text)); }

// The menu's order: each 16-bit group with its bytes swapped.
inline std::vector<uint8_t> swapped(std::vector<uint8_t> a) {
  for (size_t k = 0; k + 1 < a.size(); k += 2) std::swap(a[k], a[k + 1]);
  return a;
}

// The line record of the lower layer's event 8: the MAC and both interface names.
inline std::string line_record(const std::string &ifname, uint8_t mac_last) {
  std::vector<uint8_t> u(1985, 0);
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, mac_last};
  std::copy(mac, mac + 6, u.begin());
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1752);
  std::copy(ifname.begin(), ifname.end(), u.begin() + 1772);
  return testsupport::hex(u);
}

// vl_ctrl activates; once ip_ctrl passed it down the lower layer reports the line value first
// (event 13) and then the interface up.
inline testing::AssertionResult activate(testsupport::Topology &t, int vl, const std::string &ifname,
                                         int line_value = 3) {
  const std::string at = " vl=" + std::to_string(vl);
  t.send("vl_ctrl", "pptp_ctrl", "MSG_CC_COMMON ev=7 svc=1 len=1986" + at);
  testing::AssertionResult down = t.peer("ppp_ctrl").expect("MSG_CC_COMMON ev=7 svc=1 sender=ip_ctrl" + at);
  if (!down) return down;
  t.send("ppp_ctrl", "ip_ctrl", "MSG_CC_COMMON ev=13 len=1986 u8@16=" + std::to_string(line_value) + at);
  t.send("ppp_ctrl", "ip_ctrl",
         "MSG_CC_COMMON ev=8 svc=1" + at + " hex@16=" + line_record(ifname, static_cast<uint8_t>(vl)));
  return testing::AssertionSuccess();
}

// vl_ctrl deactivates; once ip_ctrl passed it down the lower layer reports it down, and vl_ctrl
// learns it.
inline testing::AssertionResult deactivate(testsupport::Topology &t, int vl) {
  const std::string at = " vl=" + std::to_string(vl);
  t.send("vl_ctrl", "pptp_ctrl", "MSG_CC_COMMON ev=9 svc=1 len=1986" + at);
  testing::AssertionResult down = t.peer("ppp_ctrl").expect("MSG_CC_COMMON ev=9 sender=ip_ctrl" + at, nullptr, 30000);
  if (!down) return down;
  t.send("ppp_ctrl", "ip_ctrl", "MSG_CC_COMMON ev=10 svc=1 len=1986" + at);
  return t.peer("vl_ctrl").expect("MSG_CC_COMMON ev=10 sender=ip_ctrl" + at);
}

// Debian's dibbler-client only notes a SIGTERM that comes between its last look at its stop flag
// and its sleep, and then sleeps on (its log: "Signal received. Shutting down." followed by
// "Sleeping for 3599 second(s)."): a line stopped just as the client had handled its reply waits
// for the stop guard of the line (a system error) instead of the client's end. Before such a stop a
// test waits until the client of the VL sleeps in its select after its last line "Sleeping for N
// second(s).", where a signal ends the sleep. False after timeout_ms or without such a client.
inline bool wait_dhcpv6_client_asleep(testsupport::Topology &t, int vl, int timeout_ms = 30000) {
  char folder[32];
  snprintf(folder, sizeof folder, "home/vl_id__%02d/dibbler-client", vl);
  const std::string work = t.path(folder);
  // A file of /proc/PID whole; empty once the process has gone (a stream would throw then).
  const auto proc_file = [](int pid, const char *name) {
    std::string out;
    const int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  };
  const std::string wanted = std::string("-w") + '\0' + work + '\0';
  const auto client_pid = [&]() -> int {
    DIR *d = opendir("/proc");
    if (d == nullptr) return 0;
    int found = 0;
    while (dirent *e = readdir(d)) {
      const int pid = atoi(e->d_name);
      if (pid <= 0) continue;
      const std::string cmd = proc_file(pid, "cmdline");
      if (cmd.rfind("/usr/sbin/dibbler-client", 0) == 0 && cmd.find(wanted) != std::string::npos) {
        found = pid;
        break;
      }
    }
    closedir(d);
    return found;
  };
  return t.wait_until([&] {
    const int pid = client_pid();
    if (pid == 0) return false;
    const std::string log = read_file(work + "/client.log");
    const size_t last = log.rfind("Client ", log.size() > 1 ? log.size() - 2 : 0);
    if (last == std::string::npos || log.find("Sleeping for ", last) == std::string::npos) return false;
    // select(2) and pselect6(2) on x86-64: the client is blocked in its sleep.
    const std::string call = proc_file(pid, "syscall");
    return call.rfind("23 ", 0) == 0 || call.rfind("270 ", 0) == 0;
  }, timeout_ms);
}

}  // namespace ipchain
