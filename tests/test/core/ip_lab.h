// The lab of the IP diagnostics' end-to-end tests (ping, path MTU, traceroute) in the real appcore:
// the menu (menusim) configures and starts the tests through main_ctrl, kpeer plays sv_ctrl (the
// line's record for the service: 192.0.2.2 and 2001:db8:1::2 on dut0, which is the line's first and
// second interface), the real hal_ctrl prepares the test environment, the real dnslookup resolves
// host names at dnsmasq in "far", and the device's programs (sim/ping, sim/traceroute) run the real
// iputils ping and Debian traceroute. The network: the application's namespace (the device) on
// 192.0.2.0/24 and 2001:db8:1::/64 to "rtr", and "rtr" on 198.51.100.0/24 and 2001:db8:2::/64 to
// "far" over a link of MTU 1492; no route leaves them. The destination table: entry 0 198.51.100.2,
// entry 1 2001:db8:2::2, entry 2 the name far.example.test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/topology.h"

namespace iplab {

inline constexpr uint8_t INDEX = 3;

struct LabOptions {
  bool sysfs = false;                    // a sysfs of the application's namespace (interface MTUs)
  std::vector<std::string> kpeers = {};  // rows played by kpeer besides sv_ctrl (silent ones)
  std::vector<testsupport::Daemon> daemons = {};  // further peers in the namespaces
  std::vector<std::string> env = {};              // further NAME=value for appcore
  uint8_t line_process_id = 0;           // the line record's IpcId of the port's process (its low byte)
  std::string base_if_name = {};         // the line record's base interface name (none by default)
  std::function<void(testsupport::Spec &)> more = {};  // further commands and daemons of the lab
};

// What the labs of the line tests in the real appcore (these and the transfer and speed tests)
// share. The line's record as sv_ctrl reports it for the service (1985 bytes): MAC, 192.0.2.2 (first
// octet last), the interface dut0 as the line's first interface name; the rest zero.
std::vector<char> line_record();
// Every row, kpeer playing sv_ctrl (the line's record from the file ip_info), the menu answering by
// itself.
testsupport::Spec line_spec(const std::string &ip_info);
// An IPv4 network for it: the device's dut0 (192.0.2.2/24) to "rtr", "rtr" (198.51.100.1/24) to
// `far` (198.51.100.2/24), routed both ways.
void ipv4_net(testsupport::Spec *s, const std::string &far);
// pl_ctrl's device configuration to hal_ctrl; true once the menu is told the configuration is set.
bool device_configured(testsupport::Topology &app);

class IpLab : public ::testing::Test {
 protected:
  // Starts the lab (call first in each test; false: skipped or failed, recorded already).
  bool start(const LabOptions &options = {});
  // The configuration: access profile 3 (Ethernet, IP profile 0) selected, the destination table,
  // the IP-version setting and the test's own items of IP profile 0 (menusim's "item" lines).
  void configure(const std::vector<std::string> &items, unsigned ip_version = 0);
  // The menu's request for the instance (event 1 start, 2 stop).
  void request(uint8_t event, uint8_t type);
  // The test's end indication, then the menu's release, answered.
  void release(uint8_t type);
  // The line's name server for dns_ctrl (198.51.100.2), once the resolver file names it.
  void name_server();
  // The next test record of the instance the menu received: its body (record id first).
  std::vector<uint8_t> record(int timeout_ms = testsupport::kWaitMs);
  // Records up to and with the end record.
  std::vector<std::vector<uint8_t>> records_to_end(int timeout_ms = 60000);
  // A program's call log in the root (var/log/<name>.log).
  std::string program_log(const std::string &name) const;
  static uint32_t le32(const std::vector<uint8_t> &b, size_t at);
  static uint16_t le16(const std::vector<uint8_t> &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

  testsupport::TempRoot files;
  std::unique_ptr<testsupport::Topology> app;
};

}  // namespace iplab
