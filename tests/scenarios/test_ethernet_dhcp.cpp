// Scenario 1: an Ethernet line with DHCPv4, brought up and down from the menu. The ISP at the far
// end of eth0 is Debian's dnsmasq (DHCP, and the name server that knows acs.example.test) and the
// web server of the internet access check over HTTPS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenarios/device.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;

constexpr const char *kIsp = "198.51.100.1";
constexpr const char *kLease = "198.51.100.10";
constexpr unsigned kLine = 3;

testsupport::Spec spec() {
  testsupport::Net far;
  far.namespaces = {"isp"};
  far.veths = {eth0("isp", {std::string(kIsp) + "/24"})};
  far.daemons = {isp_dhcp("isp", "e1peer", kIsp, kLease, {std::string("acs.example.test,") + kIsp}),
                 check_server("isp", kIsp)};
  testsupport::Spec s = device_spec(far);
  add_pki(s);
  return s;
}

// Access profile 3 as an end point (mode 0); line 3 the data line, its address by DHCP (client
// timeout 30 s), remote management on with the check URL over HTTPS.
const std::vector<std::string> kItems = dhcp_line({
    "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0",
    "VIRTUAL_PROFILE_CONFIGURATION_ID index=3 sig=19 u8@0=1 str@52=https://acs.example.test/ok",
});

TEST(Scenario, EthernetDhcp) {
  Device d(spec());
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure(kItems));
  const Os before = os(t);

  d.say("the data service is started; the menu confirms eth0 when it asks");
  const size_t from = d.mark();
  ASSERT_TRUE(d.start(kData));
  // Each sender's frames in turn: the physical line, the VL (its lease and the check's result
  // before it is active), the service.
  ASSERT_TRUE(d.sequence(from, {ind(kPl, kEth0, 0), ind(kPl, kEth0, 1), ind(kPl, kEth0, 2)}));
  std::vector<Frame> got;
  ASSERT_TRUE(d.sequence(from, {ind(kVl, kLine, 0), ind(kVl, kLine, 1), ind(kVl, kLine, 2)}));
  ASSERT_TRUE(d.sequence(from, {vl_frame("MSG_MC_COMMON_DHCP", kLine, 0), vl_frame("MSG_MC_VL_TR069_IND", kLine, 6),
                                ind(kVl, kLine, 2)},
                         &got));
  ASSERT_TRUE(d.sequence(from, {ind(kService, kData, 0), ind(kService, kData, 1), ind(kService, kData, 2)}));
  // The lease: renew and fall-back flags 0, address, netmask, router, 3600 s little-endian, the
  // name servers, no routes.
  const Frame &lease = got[0];
  std::vector<uint8_t> record = {0, 0, 0};
  for (const auto &part : {ip_le(kLease), ip_le("255.255.255.0"), ip_le(kIsp), le32_bytes(3600), ip_le(kIsp),
                           std::vector<uint8_t>(4, 0)}) {
    record.insert(record.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(body_at(lease, 1, record)) << testsupport::hex(lease.body);
  EXPECT_EQ(lease.b(148), 0) << "no routes";
  // The check: the URL, no redirect, status none, internet reached, answer usable, HTTP 200.
  const Frame &check = got[1];
  EXPECT_EQ(text_at(check, 1, 80), "https://acs.example.test/ok");
  EXPECT_EQ(text_at(check, 81, 160), "");
  EXPECT_EQ(check.b(241), 0xFB);
  EXPECT_EQ(check.b(242), 1);
  EXPECT_EQ(check.b(244), 0);
  EXPECT_TRUE(body_at(check, 245, {200, 0}));
  Frame version;
  ASSERT_TRUE(d.first(from, vl_frame("MSG_MC_COMMON_IP", kLine, 0), &version));
  EXPECT_EQ(version.b(1), 0) << "IPv4";

  // What the system holds now: the address on eth0's base, the default route, the line's own
  // table with its rule, the resolver file with the ISP's name server, the DHCP client.
  const std::string addr = t.run({"ip", "-o", "-4", "addr", "show", "dev", "e1.6"}).out;
  EXPECT_NE(addr.find(std::string("inet ") + kLease + "/24"), std::string::npos) << addr;
  EXPECT_NE(t.run({"ip", "route", "show", "default"}).out.find(std::string("default via ") + kIsp + " dev e1.6"),
            std::string::npos);
  EXPECT_NE(t.run({"ip", "rule", "show"}).out.find(std::string("from ") + kLease + " lookup data"), std::string::npos)
      << t.run({"ip", "rule", "show"}).out;
  EXPECT_NE(t.run({"ip", "route", "show", "table", "data"}).out.find(std::string("default via ") + kIsp + " dev e1.6"),
            std::string::npos);
  EXPECT_NE(testsupport::read_file(t.path("etc/resolv.conf")).find(std::string("nameserver ") + kIsp),
            std::string::npos);
  EXPECT_TRUE(runs(t, "udhcpc"));
  // The check looked its host up at the ISP's name server and fetched the page over HTTPS from
  // the line's address.
  EXPECT_NE(testsupport::read_file(t.path("isp-dhcp.log")).find(std::string("query[A] acs.example.test from ") + kLease),
            std::string::npos);
  EXPECT_NE(testsupport::read_file(t.path("check-server.log")).find("REQ https /ok"), std::string::npos);

  d.say("the data service is stopped: its line goes down, the physical line stays");
  const size_t down = d.mark();
  ASSERT_TRUE(d.stop(kData));
  got.clear();
  ASSERT_TRUE(d.sequence(down, {ind(kVl, kLine, 4), vl_frame("MSG_MC_COMMON_DHCP", kLine, 1), ind(kVl, kLine, 5)}, &got));
  ASSERT_TRUE(d.sequence(down, {ind(kService, kData, 4), ind(kService, kData, 5)}, &got));
  EXPECT_TRUE(body_at(got[1], 1, {1, 0})) << "the client had started and ended without a fault";
  // VL stopped: stop reason 1 (the service asked), cause 6, no capture; the service ended as
  // stopped (1) with error code 7.
  EXPECT_TRUE(body_at(got[2], 1, {0, 1, 6, 0})) << testsupport::hex(got[2].body);
  EXPECT_TRUE(body_at(got[4], 1, {0, 1, 7, 0})) << testsupport::hex(got[4].body);
  EXPECT_TRUE(d.none(down, ind(kPl, kEth0, 4)));
  EXPECT_TRUE(t.wait_until([&] {
    return testsupport::read_file(t.path("isp-dhcp.log")).find("DHCPRELEASE(e1peer) " + std::string(kLease)) !=
           std::string::npos;
  })) << "the lease is given back";

  d.say("the physical-line service is stopped: eth0 goes down");
  ASSERT_TRUE(d.stop_physical());
  EXPECT_TRUE(nothing_left(t, before));
}

}  // namespace
