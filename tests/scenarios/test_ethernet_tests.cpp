// The Ethernet test types on the whole device, started, stopped and released from the menu only,
// with every row of the module table real, over scenario 1's Ethernet line by DHCPv4 (the ISP
// "isp", Debian's dnsmasq as its DHCP server, at the far end of eth0):
// - the port LED blinking and the copper cable test at eth0's PHY controller (hwstub as
//   ltq_gphy_ctrl on the queue the board gives eth0), which reports the LED's states and the cable
//   pairs' measurement;
// - the Ethernet loop: hal_ctrl's CPU-loop controller starts the loop program (hwstub as
//   danube_loop_ctrl), which loops the frames Debian's trafgen sends from the ISP.
//
// The traffic generator and RFC 2544 send their frames through the FPGA of the xMD725 SFP module:
// hal_ctrl connects a data path for them only on a device with that module (without it the test's
// data-path request finds no controller and the test ends by its start guard). So they run on a
// device of their own whose device record names the module (type 26), over the same line:
// - the traffic generator: the device's pkt_gen_ctrl (sim/pktgen) against its model of a device
//   under test that loses 0.1 %; then at layer 2 towards an address beyond the line's subnet,
//   whose gateway's MAC the real arping learns through the internal service sv_ctrl brings up;
// - RFC 2544 on one port with its three sub-tests against the model's capacity and latency;
// - RFC 2544 on two ports: port A the data service's line on eth0, port B the second physical-line
//   service (line 21 on the access profile's second physical line, the USB Ethernet port "usb0"),
//   which the test's start brings up (the menu confirms the port when it asks). Port B's MAC is the
//   port's own (its base reads it from the namespace's sysfs). Its CPU interface keeps its MAC: it
//   has no VLAN of hal_ctrl's ("no interface name for port B on VLAN 6"), only port A's is retuned
//   while the generator has the ports. Port B's service stays up after the test, as every
//   physical-line service does, until the physical line goes down.
// (hwstub plays the module's programs: fpga_k710_ctrl, eth_sw_ctrl, marv_eth_ctrl.)
//
// Not here: the gateway discovery service, which no test type selects (an owner inside test_ctrl
// registers it; its own tests run it against the real arping and ndisc6).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common_lib/prefix_style.h"
#include "scenarios/device.h"
#include "support/sandbox.h"

namespace {

using namespace scenario;

constexpr const char *kIsp = "198.51.100.1";
constexpr const char *kLease = "198.51.100.10";
constexpr unsigned kLine = 3;
constexpr unsigned kLoopFrames = 3000;

// The PHY controller's measurement of the cable (its report, event 118: three bytes, then four
// pairs of sign, be16 value, length, delay valid and be32 delay) and two LED reports (119).
constexpr const char *kPortScript =
    "procid=27 on=MSG_CE_TEST_COMMON/102 reply MSG_CE_TEST_COMMON len=45 be16@15=118 u8@20=1 be16@21=7 u8@25=1 "
    "be32@26=1000000 u8@30=1 be16@31=3 u8@35=1 be32@36=5000000\n"
    "procid=27 on=MSG_CE_TEST_COMMON/104 reply MSG_CE_TEST_COMMON len=4 be16@15=119 u8@17=1 u8@18=2\n"
    "procid=27 on=MSG_CE_TEST_COMMON/104 reply MSG_CE_TEST_COMMON len=4 be16@15=119 u8@17=3 u8@18=4\n";

testsupport::Spec spec() {
  testsupport::Net far;
  far.namespaces = {"isp"};
  far.veths = {eth0("isp", {std::string(kIsp) + "/24"})};
  far.daemons = {isp_dhcp("isp", "e1peer", kIsp, kLease)};
  far.commands = {{"isp", {"sysctl", "-qw", "net.ipv6.conf.e1peer.disable_ipv6=1"}}};
  testsupport::Spec s = device_spec(far);
  s.hwstub = kPortScript;
  return s;
}

// Scenario 1's line (an end point, DHCPv4) with the tests' settings: the LED item {0x12, 0x34}; the
// cable test in mode 0 on wire type 2, whose velocity is 660; the loop at layer 2 (IP profile 0's
// block 12).
std::vector<std::string> items() {
  return dhcp_line({
      "ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0",
      "ETH_LED_BLINKING_CONFIGURATION_ID u8@0=18 u8@1=52",
      "CABLE_TEST_CONFIGURATION_ID u8@0=0 u8@1=2",
      "WIRE_TYPE_CONFIGURATION_ID index=2 u16@0=660",
      "IP_PROFILE_CONFIGURATION_ID index=0 sig=12 u8@0=0 u8@1=2 u8@15=1 u8@19=0",
  });
}

uint64_t le64(const Bytes &b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}

std::string mac_of(Topology &t, const std::string &dev, const std::string &ns) {
  const testsupport::RunResult r = t.run({"ip", "-o", "link", "show", dev}, ns);
  const size_t at = r.out.find("link/ether ");
  return at == std::string::npos ? "" : r.out.substr(at + 11, 17);
}

// A MAC as trafgen's bytes.
std::string mac_bytes(const std::string &mac) {
  std::string out;
  for (size_t i = 0; i < 6; ++i) out += "0x" + mac.substr(3 * i, 2) + ", ";
  return out;
}

const Bytes kEndOk = {0, 1, 0, 1, 0, 0, 0, 0};

TEST(Scenario, EthernetTestsOverTheLine) {
  if (access("/usr/sbin/trafgen", X_OK) != 0) FAIL() << "trafgen is missing (scripts/deps.sh test: netsniff-ng)";
  Device d(spec());
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure(items()));
  const Os before = os(t);

  ASSERT_TRUE(d.start_data(kLine));
  TestRun test(d);

  d.say("the port LED blinks at eth0's PHY controller: its two reports to the menu, then the stop");
  test.start(53);
  ASSERT_TRUE(d.sequence(test.from(), {ind(kTestClass, kTest, 2)}));
  EXPECT_TRUE(program_got(t, "body[5]=0068341207", "ltq_gphy_ctrl/27")) << "the LED item, 7";
  ASSERT_TRUE(t.wait_until([&] { return test.so_far().size() >= 2; })) << testsupport::read_file(t.path("hw.log"));
  test.request(2, 53);
  Records recs = test.to_end();
  EXPECT_EQ(recs, (Records{{75, 1, 2}, {75, 3, 4}, kEndOk}));
  EXPECT_TRUE(program_got(t, "body[3]=0069", "ltq_gphy_ctrl/27")) << "the stop";
  ASSERT_TRUE(test.release(53));

  d.say("the copper cable test: the PHY's pair measurement as record 51, lengths at velocity 660");
  recs = test.run(51);
  const Bytes pairs = {51, 0,    0,    0,                                              //
                       1,  7,    0,    0xC5, 0x00, 1, 0x00, 0x0F, 0x42, 0x40,          // 197 m
                       1,  3,    0,    0xDD, 0x03, 1, 0x00, 0x4C, 0x4B, 0x40,          // 989 m
                       0,  0,    0,    0xFB, 0xFF, 0, 0,    0,    0,    0,             // not valid
                       0,  0,    0,    0xFB, 0xFF, 0, 0,    0,    0,    0};
  EXPECT_EQ(recs, (Records{pairs, kEndOk})) << testsupport::read_file(t.path("hw.log"));
  EXPECT_TRUE(program_got(t, "body[3]=0066", "ltq_gphy_ctrl/27")) << "the measurement in mode 0";
  EXPECT_TRUE(program_got(t, "body[3]=0067", "ltq_gphy_ctrl/27")) << "its end after the report";
  ASSERT_TRUE(test.release(51));

  d.say("the Ethernet loop at layer 2: trafgen at the ISP sends 3,000 frames, the loop program returns them");
  test.start(42);
  const Bytes r76 = test.record(76);
  ASSERT_EQ(r76.size(), 100u) << testsupport::read_file(t.path("hw.log"));
  Bytes want = {1};
  for (uint8_t b : ip_le(kLease)) want.push_back(b);
  EXPECT_EQ(Bytes(r76.begin() + 18, r76.begin() + 23), want) << "the line's address";
  ASSERT_FALSE(test.record(49).empty()) << "the counters once the loop runs";
  const std::string dst = mac_of(t, "e1", ""), src = mac_of(t, "e1peer", "isp");
  ASSERT_FALSE(dst.empty() || src.empty());
  std::string frame = "{ " + mac_bytes(dst) + mac_bytes(src) +
                      "0x08, 0x00, 0x45, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00, "
                      "0xc6, 0x33, 0x64, 0x01, 0xc6, 0x33, 0x64, 0x0a, 0x04, 0x00, 0x04, 0x01, 0x00, 0x1e, 0x00, 0x00";
  for (int i = 42; i < 64; ++i) frame += ", 0x00";
  t.write("frame.cfg", frame + " }\n");
  const testsupport::RunResult sent = t.run({"trafgen", "--dev", "e1peer", "--conf", t.path("frame.cfg"), "--num",
                                             std::to_string(kLoopFrames), "--gap", "1ms", "--cpus", "1"},
                                            "isp");
  EXPECT_EQ(sent.status, 0) << sent.out;
  uint64_t total = 0;
  ASSERT_TRUE(t.wait_until([&] {
    for (const Bytes &r : test.so_far()) {
      if (r[0] == 49 && r.size() == 34) total = le64(r, 1);
    }
    return total >= kLoopFrames;
  }, 60000)) << total << " frames looped";
  test.request(2, 42);
  recs = test.to_end();
  ASSERT_GE(recs.size(), 2u);
  EXPECT_EQ(recs[recs.size() - 2][0], 49) << "the final counters before the end";
  // Besides trafgen's frames the loop returns what the ISP's kernel itself sends the device's MAC
  // (a neighbour query for the lease at most, IPv6 being off at the ISP's end).
  const uint64_t looped = le64(recs[recs.size() - 2], 1);
  EXPECT_GE(looped, kLoopFrames) << "every frame looped";
  EXPECT_LE(looped, kLoopFrames + 2) << "and hardly anything besides";
  EXPECT_EQ(recs.back(), kEndOk);
  ASSERT_TRUE(test.release(42));

  ASSERT_TRUE(d.stop_data(kLine));
  EXPECT_TRUE(nothing_left(t, before));
}

// The device with the xMD725 SFP module (module type 26 in its device record): the traffic
// generator's data path goes through the module's FPGA (hwstub as fpga_k710_ctrl, the switch
// eth_sw_ctrl and the module's PHY marv_eth_ctrl), which hal_ctrl connects for the test.
testsupport::Spec module_spec() {
  testsupport::Net far;
  far.namespaces = {"isp", "lan"};
  far.veths = {eth0("isp", {std::string(kIsp) + "/24"})};
  far.daemons = {isp_dhcp("isp", "e1peer", kIsp, kLease)};
  // The USB Ethernet port's base takes the port's own MAC from the namespace's sysfs.
  far.sysfs = true;
  testsupport::Spec s = device_spec(far);
  add_usb_lan(s, "lan");
  also_prepare(s, [](Topology &t) { t.write("etc/pkt_gen_ctrl.conf", "loss 1000\nlatency 300\n"); });
  return s;
}

// RFC 2544 profile 5 (IP profile 0's block 10 names it): layer 0 towards the far end's MAC, its
// three sub-tests in the order frame loss, latency, throughput on 1518-byte frames: throughput at
// most the whole line in 1-s trials and steps of 5 Mbit/s; latency at the whole line, one 2-s
// trial, expected at most 5 ms; frame loss from the whole line down in steps of 20 %.
std::vector<std::string> rfc2544_items() {
  return {"IP_PROFILE_CONFIGURATION_ID index=0 sig=10 u8@6=5",
          "RFC2544_PROFILE_CONFIGURATION_ID index=5 sig=0 u8@0=0 u8@1=2 u8@2=1 u8@3=1 u8@4=1 u8@5=0 u8@6=1",
          "RFC2544_PROFILE_CONFIGURATION_ID index=5 sig=8 u16@7=10000 u32@10=5",
          "RFC2544_PROFILE_CONFIGURATION_ID index=5 sig=9 u16@7=10000",
          "RFC2544_PROFILE_CONFIGURATION_ID index=5 sig=11 u8@0=2 u8@4=1",
          "RFC2544_PROFILE_CONFIGURATION_ID index=5 sig=12 u8@0=2 u16@10=2000",
          "RFC2544_PROFILE_CONFIGURATION_ID index=5 sig=1 hex@0=0a0b0c0d0e0f",
          "RFC2544_PROFILE_CONFIGURATION_ID index=5 sig=4 u8@0=0 u8@1=1",
          "RFC2544_PROFILE_CONFIGURATION_ID index=5 sig=5 u16@0=1518",
          "RFC2544_PROFILE_CONFIGURATION_ID index=5 sig=7 u8@1=0 u16@7=10000",
          "RFC2544_PROFILE_CONFIGURATION_ID index=5 sig=10 u8@0=1 u8@4=1 u8@5=3 u32@6=5",
          // The two-port test: profile 6 for both directions (IP profile 0's block 17), layer 0,
          // throughput only on 1518-byte frames, at most the whole line in 1-s trials.
          "IP_PROFILE_CONFIGURATION_ID index=0 sig=17 u8@0=6 u8@2=6",
          "RFC2544_PROFILE_CONFIGURATION_ID index=6 sig=0 u8@0=0 u8@1=0 u8@2=1",
          "RFC2544_PROFILE_CONFIGURATION_ID index=6 sig=10 u8@0=1 u8@4=1 u8@5=3 u32@6=5",
          "RFC2544_PROFILE_CONFIGURATION_ID index=6 sig=1 hex@0=0a0b0c0d0e0f",
          "RFC2544_PROFILE_CONFIGURATION_ID index=6 sig=4 u8@0=0 u8@1=1",
          "RFC2544_PROFILE_CONFIGURATION_ID index=6 sig=5 u16@0=1518",
          "RFC2544_PROFILE_CONFIGURATION_ID index=6 sig=7 u8@1=0 u16@7=10000"};
}

// The second physical-line service (its line 21 on the access profile's second physical line, the
// USB Ethernet port): port B of the two-port test.
constexpr int kPhysical2 = 7;

TEST(Scenario, EthernetTestsOnTheSfpModule) {
  Device d(module_spec());
  if (!d.ok()) return;
  Topology &t = d.t;
  ASSERT_TRUE(d.configure(
      dhcp_line({"ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=1 u8@13=0", "IF_PL_CONFIGURATION_ID index=3 u8@0=2 u8@1=15",
                 "IP_PROFILE_CONFIGURATION_ID index=0 sig=16 u8@0=2 u32@1=10000 u8@5=0 u8@6=5 u16@14=1518 u8@55=0"}),
      "u8@43=26"));
  ASSERT_TRUE(d.send_list(rfc2544_items()));
  const Os before = os(t);

  ASSERT_TRUE(d.start_data(kLine));
  TestRun test(d);
  Records recs;

  d.say("the traffic generator at layer 0: 1518-byte frames at 10 Mbit/s for 5 s against a far side losing 0.1 %");
  recs = test.run(43, 90000);
  const std::string gen = test.log("pkt_gen_ctrl");
  ASSERT_FALSE(recs.empty()) << gen;
  std::vector<std::string> seq;
  Records fifty;
  for (const Bytes &r : recs) {
    if (r[0] == 60) {
      seq.push_back("60:" + std::to_string(r[1]) + "," + std::to_string(r[2]) + "," + std::to_string(r[3]));
    } else if (r[0] == 50) {
      fifty.push_back(r);
      if (seq.back() != "50") seq.push_back("50");
    } else {
      seq.push_back(std::to_string(r[0]));
    }
  }
  EXPECT_EQ(seq, (std::vector<std::string>{"60:0,0,0", "76", "60:0,0,0", "60:1,1,1", "50", "0"})) << gen;
  ASSERT_GE(fifty.size(), 5u) << gen;
  const Bytes &final = fifty.back();
  const uint32_t tx = u32_at(final, 1), rx = u32_at(final, 35);
  EXPECT_NEAR(tx, 4063, 30) << "5 s of 812.7 frames";
  EXPECT_EQ(rx, tx - tx / 1000);
  EXPECT_EQ(u16_at(final, 63), 10) << "loss rate in hundredths of a percent";
  EXPECT_EQ(recs.back(), kEndOk);
    ASSERT_TRUE(test.release(43));

  d.say("the traffic generator at layer 2 towards 203.0.113.9: arping learns the ISP router's MAC");
  ASSERT_TRUE(d.send_list({"IP_PROFILE_CONFIGURATION_ID index=0 sig=16 u8@0=2 u32@1=10000 u8@5=0 u8@6=2 "
                           "u16@14=1518 ip@17=" + std::string(kLease) + " ip@29=203.0.113.9 ip@47=255.255.255.0 "
                           "ip@51=" + kIsp + " u8@55=2 u8@60=1"}));
  recs = test.run(43, 90000);
  ASSERT_GE(recs.size(), 3u) << test.log("arping");
  EXPECT_EQ((V{recs[0][0], recs[0][1], recs[1][0]}), (V{60, 3, 76}));
  const Bytes &a = recs[1];
  ASSERT_EQ(a.size(), 100u);
  char learned[18];
  snprintf(learned, sizeof learned, "%02x:%02x:%02x:%02x:%02x:%02x", a[52], a[53], a[54], a[55], a[56], a[57]);
  EXPECT_EQ(std::string(learned), mac_of(t, "e1peer", "isp")) << "the MAC the real arping learned";
  EXPECT_NE(test.log("arping").find(std::string("-s ") + kLease + " -Y 3 -Z 0 " + kIsp), std::string::npos)
      << test.log("arping");
  EXPECT_EQ(recs.back(), kEndOk);
  ASSERT_TRUE(test.release(43));

  d.say("RFC 2544 on one port: frame loss, latency and throughput of 1518-byte frames against a far side of "
        "60 Mbit/s and 2 ms");
  t.write("etc/pkt_gen_ctrl.conf", "capacity 60000000\nlatency 2000\n");
  recs = test.run(44, 180000);
  ASSERT_FALSE(recs.empty()) << test.log("pkt_gen_ctrl");
  V order;
  std::vector<uint32_t> latencies;
  Bytes frame_result;
  for (const Bytes &r : recs) {
    if (std::find(order.begin(), order.end(), r[0]) == order.end()) order.push_back(r[0]);
    if (r[0] == 64) frame_result = r;
    if (r[0] == 68) latencies.push_back(u32_at(r, 38 - 15));
  }
  // The line's rates, the forerun, the addresses; throughput's trials (62, 63), result and summary
  // (64, 65); latency's (66-69), frame loss's (70-73); the end: the sub-tests in the device's own
  // order, not the slots'.
  EXPECT_EQ(order, (V{61, 60, 76, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 0})) << test.log("pkt_gen_ctrl");
  EXPECT_EQ(latencies, (std::vector<uint32_t>{2})) << "2 ms, the far side's";
  ASSERT_EQ(frame_result.size(), 63u);
  PREFIX_STYLE_TYPE rate{};
  rate.bPrefix = frame_result[28 - 15];
  rate.dwMantissa = u32_at(frame_result, 29 - 15);
  const uint64_t found = convert_prefix_style_bitrate_to_qword(rate);
  EXPECT_GE(found, 55000000u) << "at most a step of 5 Mbit/s below the far side's capacity";
  EXPECT_LE(found, 60000000u) << "never above it";
  // The last passed trial's average rate as the generator measured it (a frame short of the trial
  // rate at most) and its frames a second: (rate + bits / 2) / bits, 1538 x 8 bits a frame.
  rate.bPrefix = frame_result[33 - 15];
  rate.dwMantissa = u32_at(frame_result, 34 - 15);
  const uint64_t average = convert_prefix_style_bitrate_to_qword(rate);
  EXPECT_LE(average, found);
  EXPECT_GE(average + found / 100, found);
  EXPECT_EQ(u32_at(frame_result, 20 - 15), (average + 1538 * 4) / (1538 * 8));
  EXPECT_EQ(recs.back(), kEndOk);
  ASSERT_TRUE(test.release(44));

  d.say("RFC 2544 on two ports: port B the second physical line's service on the USB Ethernet port; throughput "
        "of 1518-byte frames from A to B, then from B to A, against a far side that passes all");
  t.write("etc/pkt_gen_ctrl.conf", "latency 1000\n");
  TestRun two(d, kData, kPhysical2);
  two.start(45);
  ASSERT_TRUE(d.confirm(two.from(), kUsbEth));
  recs = two.to_end(180000);
  ASSERT_FALSE(recs.empty()) << two.log("pkt_gen_ctrl");
  std::vector<std::string> steps;
  Records maxima, results;
  for (const Bytes &r : recs) {
    std::string step = std::to_string(r[0]);
    if (r[0] == 61 || r[0] == 60 || r[0] == 0) {
      for (size_t i = 1; i < std::min<size_t>(r.size(), r[0] == 61 ? 2 : 4); ++i) step += "," + std::to_string(r[i]);
    }
    if (r[0] == 61) maxima.push_back(r);
    if (r[0] == 64) results.push_back(r);
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  // Direction 1's rate record and the forerun both ways, with the ports' addresses between, the
  // rate record again and the forerun's verdict (frames both ways); throughput's trials, result and
  // summary from A to B; direction 2's rate record (its forerun says nothing), the same from B to A;
  // the normal end.
  EXPECT_EQ(steps, (std::vector<std::string>{"61,1", "60,0,0,0", "76", "60,0,0,0", "61,1", "60,1,1,1", "62", "64",
                                             "65", "61,2", "62", "64", "65", "0,1,0,1"}))
      << two.log("pkt_gen_ctrl");
  const Bytes ports = two.record(76);
  ASSERT_EQ(ports.size(), 100u);
  char mac_a[18], mac_b[18];
  snprintf(mac_a, sizeof mac_a, "%02x:%02x:%02x:%02x:%02x:%02x", ports[2], ports[3], ports[4], ports[5], ports[6],
           ports[7]);
  snprintf(mac_b, sizeof mac_b, "%02x:%02x:%02x:%02x:%02x:%02x", ports[52], ports[53], ports[54], ports[55],
           ports[56], ports[57]);
  EXPECT_EQ(std::string(mac_a), kDeviceMac) << "port A: eth0's line";
  EXPECT_EQ(std::string(mac_b), mac_of(t, "usb0", "")) << "port B: the USB Ethernet port's own MAC";
  // Each direction's throughput is its whole line (the far side passes all): the first trial.
  ASSERT_EQ(maxima.size(), 3u);
  ASSERT_EQ(results.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    PREFIX_STYLE_TYPE max{}, found{};
    max.bPrefix = maxima[i + 1][2];
    max.dwMantissa = u32_at(maxima[i + 1], 3);
    found.bPrefix = results[i][13];
    found.dwMantissa = u32_at(results[i], 14);
    EXPECT_EQ(convert_prefix_style_bitrate_to_qword(found), convert_prefix_style_bitrate_to_qword(max))
        << "direction " << i + 1;
    EXPECT_GT(convert_prefix_style_bitrate_to_qword(found), 0u);
  }
  EXPECT_EQ(recs.back(), kEndOk);
  ASSERT_TRUE(two.release(45));

  ASSERT_TRUE(d.stop_data(kLine));
  EXPECT_TRUE(nothing_left(t, before));
}

}  // namespace
