// The Ethernet loop test in the real appcore, in the lab of the IP diagnostics (test/core/ip_lab.h):
// the menu configures and starts a layer-2 loop, kpeer as sv_ctrl brings up internal service 18 on
// dut0, the real hal_ctrl's CPU-loop controller names the loop program, and the loop program
// (hwstub as danube_loop_ctrl) loops the frames that the real trafgen sends from "rtr".
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "test/core/ip_lab.h"

namespace {

using iplab::IpLab;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t LOOP = 42;
constexpr unsigned FRAMES = 10000;

uint64_t le64(const Bytes &b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}

class EthLoopEndToEnd : public IpLab {
 protected:
  // The lab with the line on IPv4 alone (the loop's service reports IP version 0) and no IPv6 on
  // dut0 and rtr0, so that the only frames on the link are those the test sends.
  bool start_lab() {
    std::vector<char> r = iplab::line_record();
    std::ofstream(files / "loop_info.bin", std::ios::binary).write(r.data(), r.size());
    iplab::LabOptions o;
    const std::string info = files / "loop_info.bin";
    o.more = [info](testsupport::Spec &s) {
      s.kpeer_options["sv_ctrl"] = {"--pass-config", "vl_ctrl", "on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON",
                                    "ev=8", "file@16=" + info, ";", "on", "MSG_CC_COMMON", "ev=9", "reply",
                                    "MSG_CC_COMMON", "ev=10", "len=1", ";"};
      s.net.veths = {{.name = "dut0", .ns = "", .peer = "rtr0", .peer_ns = "rtr", .addrs = {"192.0.2.2/24"},
                      .peer_addrs = {"192.0.2.1/24"}}};
      s.net.commands = {{"", {"sysctl", "-qw", "net.ipv6.conf.dut0.disable_ipv6=1"}},
                        {"rtr", {"sysctl", "-qw", "net.ipv6.conf.rtr0.disable_ipv6=1"}}};
      s.net.daemons.clear();
    };
    return start(o);
  }
  // The MAC of an interface in a namespace, as trafgen's bytes.
  std::string mac_bytes(const std::string &dev, const std::string &ns) {
    const testsupport::RunResult r = app->run({"ip", "-o", "link", "show", dev}, ns);
    const size_t at = r.out.find("link/ether ");
    if (at == std::string::npos) return "";
    std::string out;
    for (size_t i = 0; i < 6; ++i) out += "0x" + r.out.substr(at + 11 + 3 * i, 2) + ", ";
    return out;
  }
};

// Record 76, then a record 49 each second; 10,000 64-byte frames at 1,000 a second all looped; the
// line rate from the counters; the stop: the last counts, and the end record of a normal end.
TEST_F(EthLoopEndToEnd, LayerTwoLoopsTrafgenFrames) {
  if (!start_lab()) return;
  configure({"item IP_PROFILE_CONFIGURATION_ID index=0 sig=12 u8@0=0 u8@1=2 u8@15=1 u8@19=0"});
  request(1, LOOP);
  const Bytes r76 = record(30000);
  ASSERT_FALSE(r76.empty()) << program_log("danube_loop_ctrl");
  EXPECT_EQ(r76[0], 76);
  EXPECT_EQ(r76[1], 2);
  EXPECT_EQ((Bytes{r76[18], r76[19], r76[20], r76[21], r76[22]}), (Bytes{1, 2, 2, 0, 192})) << "192.0.2.2 from the line";
  Bytes r = record(30000);
  ASSERT_FALSE(r.empty());
  ASSERT_EQ(r[0], 49) << "counters once the loop runs";
  EXPECT_EQ(le64(r, 1), 0u);

  // 64-byte IPv4/UDP frames from rtr0 to dut0's MAC.
  const std::string dst = mac_bytes("dut0", ""), src = mac_bytes("rtr0", "rtr");
  ASSERT_FALSE(dst.empty() || src.empty());
  std::string frame = "{ " + dst + src + "0x08, 0x00, 0x45, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x00, 0x40, 0x11, ";
  frame += "0x00, 0x00, 0xc0, 0x00, 0x02, 0x01, 0xc0, 0x00, 0x02, 0x02, 0x04, 0x00, 0x04, 0x01, 0x00, 0x1e, 0x00, 0x00";
  for (int i = 42; i < 64; ++i) frame += ", 0x00";
  frame += " }\n";
  std::ofstream(files / "frame.cfg") << frame;
  const pid_t gen = app->start("trafgen", {"trafgen", "--dev", "rtr0", "--conf", files / "frame.cfg", "--num",
                                           std::to_string(FRAMES), "--gap", "1ms", "--cpus", "1"},
                               "rtr");
  ASSERT_GT(gen, 0);
  std::vector<Bytes> reports;
  uint64_t total = 0;
  for (int n = 0; n < 60 && total < FRAMES; ++n) {
    r = record(30000);
    ASSERT_FALSE(r.empty());
    ASSERT_EQ(r[0], 49);
    reports.push_back(r);
    total = le64(r, 1);
  }
  const int st = app->wait_end(gen, 60000);
  EXPECT_EQ(st, 0) << "trafgen ended";
  EXPECT_EQ(total, FRAMES) << "every frame looped, none besides";
  // A report in the middle of the run: about 1,000 frames a second (trafgen's gap bounds it from
  // above; a loaded machine may send slower), and the line rate (bytes + 20 x frames) x 8 of it.
  ASSERT_GE(reports.size(), 4u);
  const Bytes &mid = reports[reports.size() / 2];
  const uint64_t rate = le64(mid, 9);
  EXPECT_GT(rate, 200u);
  EXPECT_LE(rate, 1100u);
  const uint8_t prefix = mid[25];
  const uint32_t mantissa = mid[26] | mid[27] << 8 | mid[28] << 16 | static_cast<uint32_t>(mid[29]) << 24;
  const double bits = prefix == 0 ? mantissa : mantissa * (prefix == 2 ? 1000.0 : prefix == 1 ? 1.0 : 1e6);
  EXPECT_NEAR(bits, rate * (64 + 20) * 8.0, rate * (64 + 20) * 8.0 * 0.05) << "prefix " << int(prefix);

  request(2, LOOP);
  const std::vector<Bytes> end = records_to_end(60000);
  ASSERT_GE(end.size(), 2u);
  const Bytes &last = end[end.size() - 2];
  EXPECT_EQ(last[0], 49) << "the final report before the end";
  EXPECT_EQ(le64(last, 1), FRAMES);
  EXPECT_EQ(end.back(), (Bytes{0, 1, 0, 1, 0, 0, 0, 0}));
  // The loop program took the stop for dut0: the name alone, layer code 0.
  const std::string hw = testsupport::read_file(app->path("hw.log"));
  EXPECT_NE(hw.find("to=eth_loop(54) body[76]=005a64757430+70*00 by=danube_loop_ctrl"), std::string::npos) << hw;
  release(LOOP);
}

}  // namespace
