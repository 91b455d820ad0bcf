// The xDSL line controller between pl_ctrl and xdsl_ctrl: relays and switch events of an open, a
// close and a change of access, requests held during the change, the HAL access table, relay
// reports, and requests that come in the wrong state.
#include <algorithm>
#include <sstream>

#include "hal/dsl/dsl_support.h"

namespace dsltest {
namespace {

const AccessProfile VDSL = profile({{0, 1}});
// VDSL in bridge mode (access-profile byte 14).
const AccessProfile VDSL_BRIDGE = profile({{0, 1}, {14, 1}});

struct StubLine {
  size_t index;  // position in the shared log
  Msg m;
};

class XdslLine : public DslLine {
 protected:
  void open(uint32_t access, uint32_t platform) {
    line_request(0, 0, {"u8@85=1", "be32@86=" + std::to_string(access), "be32@90=" + std::to_string(platform)});
  }

  // The line's indications at pl_ctrl, whole.
  std::vector<Msg> xdsl_indications() {
    std::vector<Msg> out;
    for (const auto &m : pl->received()) {
      if (m.type() == MSG_CE_PL_XDSL_IND) out.push_back(m);
    }
    return out;
  }
  size_t count_type(uint8_t type) {
    size_t n = 0;
    for (uint8_t t : indications(0)) n += t == type ? 1 : 0;
    return n;
  }
  bool wait_type(uint8_t type, size_t n = 1, int timeout_ms = WAIT_MS) {
    return wait_until([&] { return count_type(type) >= n; }, timeout_ms);
  }

  // The controller requests a program received, with their place in the shared log.
  std::vector<StubLine> hw_requests(const std::string &program, const std::string &direction = "RX") {
    std::vector<StubLine> out;
    std::istringstream in(stub_log());
    std::string line;
    const std::string by = " by=" + program + "/";
    for (size_t i = 0; std::getline(in, line); ++i) {
      const auto tag = line.rfind(by);
      if (line.rfind(direction + " MSG_CE_HW_COMMON(", 0) != 0 || tag == std::string::npos) continue;
      StubLine s{i, {}};
      if (testsupport::parse_described(line.substr(3, tag - 3), &s.m)) out.push_back(s);
    }
    return out;
  }
  size_t stub_line_of(const std::string &program, const std::string &direction, uint16_t type, uint8_t event) {
    std::istringstream in(stub_log());
    std::string line;
    const std::string head = direction + " " + msg_name(type) + "(";
    for (size_t i = 0; std::getline(in, line); ++i) {
      const auto tag = line.rfind(" by=" + program + "/");
      Msg m;
      if (line.rfind(head, 0) == 0 && tag != std::string::npos &&
          testsupport::parse_described(line.substr(3, tag - 3), &m) && !m.body.empty() && m.body[0] == event)
        return i;
    }
    return std::string::npos;
  }

  // VDSL on the ltq chip (platform 16) becomes G.fast on the sck chip (platform 512) right after the
  // line is open; the switch takes its time with the new port, during which pl_ctrl asks to close.
  // In bridge mode the switch controller passes the VDSL path's event to eth_sw_ctrl; otherwise it
  // answers that event itself and eth_sw_ctrl sees only the ports.
  void change_access_with_held_close(HalKind kind, bool opened_list_ends_late, bool bridge) {
    // Where the opened list is to end during the change, the program reports the new access only
    // after the real end, so that the one that ends late is the one the test sends.
    start(kind, std::string(opened_list_ends_late ? "prog=xdsl_ctrl then=MSG_CE_PL_XDSL_REQ/0 delay 100\n" : "") +
                    "prog=xdsl_ctrl then=MSG_CE_PL_XDSL_REQ/0 ind 3 u8@17=12 be16@18=512\n"
                    "prog=eth_sw_ctrl on=MSG_CE_HW_COMMON/8 delay 300\n");
    configure({.access = bridge ? VDSL_BRIDGE : VDSL});
    activate(0);
    open(1, 16);
    ASSERT_TRUE(wait_stub_rx("eth_sw_ctrl", MSG_CE_HW_COMMON, 8)) << hal_log() << stub_log();
    if (opened_list_ends_late) {
      // The program's access report can overtake the opened list's end on hal_ctrl's queue.
      send("hal_ctrl", MSG_CE_HW_COMMON, {"class=0", "len=190", "ev=51", "be32@16=41", "be32@20=41", "u8@26=1"});
    }
    line_request(0, 1);

    // The access indication waits for both switch answers.
    Msg access;
    ASSERT_TRUE(pl->expect_next(
        [](const Msg &m) { return m.type() == MSG_CE_PL_XDSL_IND && m.at(15) == 3 && m.at(17) == 12; },
        &access, WAIT_MS))
        << hal_log();
    EXPECT_NE(stub_line_of("eth_sw_ctrl", "TX", MSG_CE_HW_COMMON, 9), std::string::npos)
        << "sent before the switch answered";
    EXPECT_EQ(get_be16(&access.bytes[18]), 512);
    ASSERT_TRUE(wait_type(9)) << hal_log();

    // Old relay off, switch events (port of the old access, the VDSL path off), the new access's
    // port pins and relay, its switch port; the close runs after the change and switches them off.
    EXPECT_EQ(relays({{0, 1}, {0, 0}, {4, 1}, {4, 0}}), (std::vector<Relay>{{0, 1}, {0, 0}, {4, 1}, {4, 0}}));
    EXPECT_EQ(portpins(), (std::vector<std::string>{"-A", "-a"}));
    std::vector<std::pair<int, int>> sw;
    for (const StubLine &s : hw_requests("eth_sw_ctrl")) {
      EXPECT_EQ(get_be32(&s.m.body[1]), 41u);
      sw.emplace_back(s.m.body[0], s.m.body[11]);
    }
    if (bridge) {
      EXPECT_EQ(sw, (std::vector<std::pair<int, int>>{{28, 7}, {8, 7}, {10, 3}}));
    } else {
      EXPECT_EQ(sw, (std::vector<std::pair<int, int>>{{8, 7}, {10, 3}}));
    }

    size_t close_requests = 0;
    for (const auto &m : stub_messages("RX", "xdsl_ctrl"))
      close_requests += m.type() == MSG_CE_PL_XDSL_REQ && m.body[0] == 1;
    EXPECT_EQ(close_requests, 1u) << stub_log();
    EXPECT_LT(stub_line_of("eth_sw_ctrl", "TX", MSG_CE_HW_COMMON, 9),
              stub_line_of("xdsl_ctrl", "RX", MSG_CE_PL_XDSL_REQ, 1))
        << "the close waited for the change";

    // pl_ctrl: the open indication (once; again for the late list end, during the change), the
    // program's first access report, the new access, the closed indication last.
    const std::vector<uint8_t> types = indications(0);
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), 9);
    EXPECT_EQ(count_type(8), opened_list_ends_late ? 2u : 1u) << hal_log();
    if (opened_list_ends_late) {
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(types[types.size() - 3], 8);
      EXPECT_EQ(types[types.size() - 2], 3);
    }
  }
};

TEST_F(XdslLine, AccessChangeMovesRelaysSwitchAndPinsThenRunsTheHeldClose) {
  change_access_with_held_close(HalKind::Harness, false, true);
}

// The opened list's end arriving during the change is that list's end: pl_ctrl gets the open
// indication, and the held close goes to the program once, after the change.
TEST_F(XdslLine, OpenedListEndingDuringTheChangeReportsTheLineOpen) {
  change_access_with_held_close(HalKind::Harness, true, true);
}

TEST_F(XdslLine, AccessChangeInAppcore) { change_access_with_held_close(HalKind::Appcore, false, false); }

// With an automatic access profile the bonding relay follows the access xdsl_ctrl reported last: the
// report of the access in use writes the HAL access table, also when it names the access already
// open (which moves nothing).
TEST_F(XdslLine, AccessReportWritesTheHalAccessTable) {
  start(HalKind::Harness);
  configure({.module = 12, .access = profile({{0, 11}, {9, 1}})});
  activate(0);
  open(1, 272);
  ASSERT_TRUE(wait_type(3)) << hal_log();
  line_request(0, 1);
  ASSERT_TRUE(wait_type(9)) << hal_log();
  EXPECT_EQ(relays({{1, 1}, {2, 0}, {1, 0}}), (std::vector<Relay>{{1, 1}, {2, 0}, {1, 0}}));
  // The bcm lists reach the switch twice each: through the intern relay (62) and directly.
  std::vector<std::pair<int, uint32_t>> events;
  for (const StubLine &s : hw_requests("eth_sw_ctrl")) events.emplace_back(s.m.body[0], get_be32(&s.m.body[1]));
  EXPECT_EQ(events, (std::vector<std::pair<int, uint32_t>>{{8, 62}, {8, 41}, {10, 41}, {10, 62}}))
      << "the open and the closed list only";
  // The access report may overtake the opened list's end: open and access in either order.
  std::vector<uint8_t> types = indications(0);
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[2], 9);
  std::sort(types.begin(), types.begin() + 2);
  EXPECT_EQ(types, (std::vector<uint8_t>{3, 8, 9}));
}

TEST_F(XdslLine, RelayReportsAndRequestsInTheWrongStateAreOnlyLogged) {
  start(HalKind::Harness, "prog=xdsl_ctrl on=MSG_CE_PL_XDSL_REQ/0 delay 300\n");
  configure({.access = VDSL});
  activate(0);
  struct Report {
    uint8_t relay, opcb, vdev, on;
    const char *text;
  } reports[] = {
      {3, 2, 9, 1,
       "Relay < XMD_RELAY_CTRL_GFAST > for Opcb < OPCB_XMD725_SFP > VDev < VIRTUAL_DEVICE_SFP1 > switched < on >"},
      {11, 7, 10, 0,
       "Relay < XMD_RELAY_CTRL_2G5_SW > for Opcb < OPCB_XMD722_SFP_V2 > VDev < VIRTUAL_DEVICE_SFP2 > switched < off >"},
      {12, 8, 11, 2, "Relay < unknown > for Opcb < unknown > VDev < unknown > switched < on >"},
  };
  for (const Report &r : reports) {
    send("fpga_k710", MSG_CE_HW_COMMON,
         {"class=0", "len=190", "ev=33", "be32@16=52", "be32@20=41", "u8@24=" + std::to_string(r.opcb),
          "u8@25=" + std::to_string(r.vdev), "u8@27=" + std::to_string(r.relay), "u8@28=" + std::to_string(r.on)});
    EXPECT_TRUE(wait_hal_log(r.text)) << hal_log();
  }
  // Idle: a close and an indication are logged; the line opens all the same.
  line_request(0, 1);
  EXPECT_TRUE(wait_hal_log("unknown event type <1> in MSG_CE_PL_XDSL_REQ")) << hal_log();
  send("xdsl_ctrl", MSG_CE_PL_XDSL_IND, {"class=0", "pl=0", "len=262", "ev=8"});
  EXPECT_TRUE(wait_hal_log("unknown wMsgType<180>")) << hal_log();
  // An access type the controller does not know: logged where it is looked up, and the request
  // still goes to the program, with lists that have no steps.
  open(2, 16);
  ASSERT_TRUE(wait_stub_rx("xdsl_ctrl", MSG_CE_PL_XDSL_REQ, 0)) << hal_log();
  EXPECT_TRUE(wait_hal_log("unsupported access < 2 >"));
  // Opening (the program answers late): a close is logged and dropped.
  line_request(0, 1);
  EXPECT_TRUE(wait_hal_log("unknown msg type<181>")) << hal_log();
  ASSERT_TRUE(wait_type(8)) << hal_log();
  ASSERT_TRUE(wait_type(3)) << hal_log();
  for (const auto &m : stub_messages("RX", "xdsl_ctrl")) EXPECT_FALSE(m.type() == MSG_CE_PL_XDSL_REQ && m.body[0] == 1);
  EXPECT_TRUE(relays().empty());
}

}  // namespace
}  // namespace dsltest
