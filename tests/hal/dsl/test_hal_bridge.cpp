// The HAL bridge: the bridge process asks whether two lines can be bridged in the hardware; with
// VLANs on both lines' base interfaces the running line controllers reconnect one after the other
// and take the bridge's VLANs before the answer goes out.
#include <net/if.h>

#include <algorithm>

#include "hal/dsl/dsl_support.h"

namespace dsltest {
namespace {

constexpr uint8_t REQUEST_BYTE6 = 0x66, REQUEST_BYTE9 = 0x99;

class HalBridge : public DslLine {
 protected:
  // Lines a and b with the VLAN data {VLAN id high, low, tag byte, extra byte} of each entry.
  void request(uint32_t a, const char *vlan_a, uint32_t b, const char *vlan_b, uint8_t event = 0) {
    send("bridge", MSG_CC_BRIDGE_COMMON,
         {"class=8", "svc=" + std::to_string(REQUEST_BYTE6), "vl=" + std::to_string(REQUEST_BYTE9), "len=17",
          "ev=" + std::to_string(event), "be32@16=" + std::to_string(a), std::string("hex@20=") + vlan_a,
          "be32@24=" + std::to_string(b), std::string("hex@28=") + vlan_b});
  }
  // The next answer to bridge: 1 software, 0 hardware.
  int answer(int timeout_ms = WAIT_MS) {
    Msg r;
    if (!bridge->expect_next([](const Msg &m) { return m.type() == MSG_CC_BRIDGE_COMMON; }, &r, timeout_ms))
      return -1;
    EXPECT_EQ(r.body_length(), 17u);
    EXPECT_EQ(r.at(4), 0);
    EXPECT_EQ(r.at(5), 8);
    EXPECT_EQ(r.at(6), REQUEST_BYTE6);
    EXPECT_EQ(r.at(9), REQUEST_BYTE9);
    EXPECT_EQ(r.at(15), 1);
    return r.at(16);
  }
  // The switch requests of the reconnect lists: (event, asking controller).
  std::vector<std::pair<int, int>> reconnect_steps() {
    std::vector<std::pair<int, int>> out;
    for (const auto &m : stub_messages("RX", "eth_sw_ctrl")) {
      if (m.body[11] == 4) out.emplace_back(m.body[0], get_be32(&m.body[1]));
    }
    return out;
  }
  // pl_ctrl's interface updates, in order: (line, base interface).
  std::vector<std::pair<int, std::string>> interface_updates() {
    std::vector<std::pair<int, std::string>> out;
    for (const auto &m : pl->received()) {
      if (m.type() == MSG_CC_COMMON && m.at(15) == 14)
        out.emplace_back(m.at(11), reinterpret_cast<const char *>(&m.bytes[1974]));
    }
    return out;
  }
};

// Nothing runs: the answer comes at once, software when one line's own controller has no VLAN.
TEST_F(HalBridge, DecidedAtOnceWhileNoLineRuns) {
  start(HalKind::Appcore);
  configure({.access = profile({{0, 1}})});
  request(2, "00640000", 7, "00c80000");
  EXPECT_EQ(answer(), 1) << hal_log();
  request(0, "00640000", 2, "00c80000");
  EXPECT_EQ(answer(), 1) << "no access opened yet: the xDSL line has no VLAN";
  request(2, "00640000", 1, "00c80000");
  EXPECT_EQ(answer(), 0) << "both lines carry VLANs";
  // Other events of the request are no request; other messages of the class are logged.
  request(2, "00640000", 7, "00c80000", 1);
  send("bridge", MSG_CE_HW_COMMON, {"class=8", "len=190", "ev=5", "be32@16=14", "be32@20=41"});
  EXPECT_TRUE(wait_hal_log("unexpected event <5> in MSG_CE_HW_COMMON")) << hal_log();
  send("bridge", MSG_CC_COMMON, {"class=8", "len=1986", "ev=7"});
  EXPECT_TRUE(wait_hal_log("rcvd wMsgType<144> addressing unknown eInstTypeId<8> bInstId<0>")) << hal_log();
  EXPECT_EQ(answer(300), -1);
  EXPECT_EQ(hal_log().find("wMsgType<154>"), std::string::npos);
  EXPECT_EQ(stub_log(), "") << "no controller was asked to reconnect";
}

// xDSL on the sck chip (eth0_5, VLAN 5) and SHDSL (e3, VLAN 5), both with reconnect lists. The
// bridge asks while the xDSL program is still opening the line: its reconnect waits for the open.
TEST_F(HalBridge, ReconnectsOneLineAfterTheOtherThenAnswersHardware) {
  veths = {{.name = "eth0_5", .peer = "e3", .up = false}};
  start(HalKind::Harness, "prog=xdsl_ctrl on=MSG_CE_PL_XDSL_REQ/0 delay 400\n");
  configure({.access = profile({{0, 12}})});
  activate(1);
  line_request(1, 0);
  ASSERT_TRUE(wait_until([&] { return !indications(1).empty(); }, WAIT_MS)) << hal_log();
  activate(0);
  line_request(0, 0, {"u8@85=1", "be32@86=12", "be32@90=512"});
  ASSERT_TRUE(wait_stub_rx("xdsl_ctrl", MSG_CE_PL_XDSL_REQ, 0)) << hal_log();

  request(0, "00640000", 1, "0fff0000");
  EXPECT_EQ(answer(), 0) << hal_log() << stub_log();
  EXPECT_EQ(reconnect_steps(), (std::vector<std::pair<int, int>>{{10, 41}, {8, 41}, {10, 45}, {8, 45}}));
  EXPECT_TRUE(wait_until([&] { return interface_updates().size() == 2; }, WAIT_MS));
  // In a bridge these two lines take the bridge VLAN plus one, the highest one less.
  EXPECT_EQ(interface_updates(), (std::vector<std::pair<int, std::string>>{{0, "eth0_5.101"}, {1, "e3.4094"}}));
  EXPECT_NE(if_nametoindex("eth0_5.101"), 0u);
  EXPECT_NE(if_nametoindex("e3.4094"), 0u);
  // The xDSL line told pl_ctrl it was open before its reconnect. (The program's access report that
  // follows the open indication may come before or after the reconnect's interface update.)
  std::vector<std::pair<uint16_t, uint8_t>> line0;
  for (const auto &m : pl->received()) {
    if (m.at(11) == 0 && (m.type() == MSG_CE_PL_XDSL_IND || (m.type() == MSG_CC_COMMON && m.at(15) == 14)))
      line0.emplace_back(m.type(), m.at(15));
  }
  const auto opened = std::find(line0.begin(), line0.end(), std::pair<uint16_t, uint8_t>{MSG_CE_PL_XDSL_IND, 8});
  const auto updated = std::find(line0.begin(), line0.end(), std::pair<uint16_t, uint8_t>{MSG_CC_COMMON, 14});
  ASSERT_NE(opened, line0.end());
  ASSERT_NE(updated, line0.end());
  EXPECT_LT(opened, updated);
  EXPECT_EQ(std::count(line0.begin(), line0.end(), std::pair<uint16_t, uint8_t>{MSG_CC_COMMON, 14}), 1);

  // A closed xDSL line answers its reconnect at once; only the SHDSL line reconnects.
  line_request(0, 1);
  ASSERT_TRUE(wait_until(
      [&] {
        const std::vector<uint8_t> t = indications(0);
        return !t.empty() && t.back() == 9;
      },
      WAIT_MS))
      << hal_log();
  request(0, "00640000", 1, "0fff0000");
  EXPECT_EQ(answer(), 0) << hal_log();
  EXPECT_EQ(reconnect_steps(),
            (std::vector<std::pair<int, int>>{{10, 41}, {8, 41}, {10, 45}, {8, 45}, {10, 45}, {8, 45}}));
}

// The same with the Ethernet port eth0 (e1, VLAN 6) in place of the SHDSL line.
TEST_F(HalBridge, ReconnectsXdslAndEth0InAppcore) {
  veths = {{.name = "eth0_5", .peer = "e1", .up = false}};
  start(HalKind::Appcore);
  configure({.access = profile({{0, 12}})});
  activate(2);
  send("pl_ctrl", MSG_CE_PL_ETH_REQ, {"class=0", "pl=2", "len=104", "ev=0"});
  ASSERT_TRUE(pl->expect_next([](const Msg &m) { return m.type() == MSG_CE_PL_ETH_IND && m.at(15) == 0; },
                       nullptr, WAIT_MS))
      << hal_log();
  activate(0);
  line_request(0, 0, {"u8@85=1", "be32@86=12", "be32@90=512"});
  ASSERT_TRUE(wait_until([&] { return !indications(0).empty(); }, WAIT_MS)) << hal_log();

  request(0, "00640000", 2, "00c80000");
  EXPECT_EQ(answer(), 0) << hal_log() << stub_log();
  EXPECT_EQ(reconnect_steps(), (std::vector<std::pair<int, int>>{{10, 41}, {8, 41}, {10, 27}, {8, 27}}));
  EXPECT_TRUE(wait_until([&] { return interface_updates().size() == 2; }, 2000));
  EXPECT_EQ(interface_updates(), (std::vector<std::pair<int, std::string>>{{0, "eth0_5.101"}, {2, "e1.200"}}));
}

}  // namespace
}  // namespace dsltest
