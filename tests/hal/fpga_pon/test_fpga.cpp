// The FPGA controller's path machine with its outside programs: fpga_k710_ctrl (52), the internal PHY
// marv_eth_ctrl (32) behind its relay, eth_sw_ctrl (56), on the board with the xmd725 SFP module.
// Test records of the harness play the controllers that ask for the path; test_ctrl (kpeer) asks for
// the test data path.
#include <net/if.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "hal/fpga_pon/hal_bench.h"
#include "hal/controllers/hw_fpga.h"

using halbench::Backend;
using halbench::Bench;
using halbench::hw_answer;
using halbench::Steps;
using halbench::StubMsg;
using halbench::Msg;

namespace {

constexpr uint32_t FPGA = 52;
constexpr uint8_t CALLER_ETH4 = 57, CALLER_SHDSL = 58;  // callers of the second and of the first slot

// A caller's request to the FPGA controller, as its action list sends it.
void ask(Bench &b, uint8_t caller, uint8_t line, uint8_t event) {
  b.send(caller == CALLER_ETH4 ? "wkb_ctrl" : "marv_eth_ctrl", "MSG_CE_HW_COMMON",
         {"class=0", "pl=" + std::to_string(line), "len=190", "ev=" + std::to_string(event),
          "be32@16=" + std::to_string(caller), "be32@20=52", "u8@26=0"});
}

std::vector<uint8_t> at(const StubMsg &m, size_t offset, size_t n) {
  return std::vector<uint8_t>(m.bytes.begin() + static_cast<long>(offset), m.bytes.begin() + static_cast<long>(offset + n));
}
std::string text_at(const StubMsg &m, size_t offset) { return reinterpret_cast<const char *>(&m.bytes[offset]); }

// The connect request to the switch: the port of tEth2 (3) as number and text, the extra byte of
// the VLAN, the "cpu" word and its flag, and the VLAN tag.
void expect_connect(const StubMsg &m, uint8_t vlan) {
  EXPECT_EQ(m.be32(16), FPGA);
  EXPECT_EQ(m.be32(20), IPC_ETH_SW_CTRL);
  EXPECT_EQ(m.at(11), 4);
  EXPECT_EQ(m.at(27), 3);
  EXPECT_EQ(text_at(m, 28), "3");
  EXPECT_EQ(m.at(48), 0);
  EXPECT_EQ(text_at(m, 54), "cpu");
  EXPECT_EQ(m.at(74), 1);
  EXPECT_EQ(at(m, 79, 4), (std::vector<uint8_t>{1, 0, vlan, 0}));
}

bool has_interface(const char *name) { return if_nametoindex(name) != 0; }

// The test interface name reaches the bridge tools as an argument: only plain interface names of the
// 20-byte field pass, whatever the bytes behind their end.
TEST(FpgaTestInterfaceName, OnlyPlainInterfaceNamesEndedInsideTheFieldPass) {
  struct Case {
    std::string field;  // the field's bytes up to its zero byte ("" then padding), 20 bytes in all
    bool ok;
  } cases[] = {
      {"tst0", true},
      {"eth0_2.5", true},
      {"a-b_c.d", true},
      {"abcdefghijklmno", true},  // 15 characters
      {"abcdefghijklmnop", false},
      {"", false},
      {".", false},
      {"..", false},
      {"-x", false},
      {"x;reboot", false},
      {"a b", false},
      {"../x", false},
      {"$(id)", false},
      {std::string(20, 'a'), false},  // no end inside the field
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("name <" + c.field + ">");
    uint8_t field[20 + 4];
    memset(field, 'z', sizeof field);  // what lies behind the field must not count
    memcpy(field, c.field.data(), std::min<size_t>(c.field.size(), 20));
    if (c.field.size() < 20) field[c.field.size()] = 0;
    char out[16] = "unchanged";
    EXPECT_EQ(fpga_test_interface_name(field, out), c.ok);
    EXPECT_STREQ(out, c.ok ? c.field.c_str() : "unchanged");
  }
}

TEST(FpgaController, ControllerPathGoesUpPollsTheLinkAndGoesDownInOrder) {
  halbench::Options o;
  o.setup.callers = {{CALLER_ETH4, 6, 7}, {CALLER_SHDSL, 1, 9}};
  // The internal link comes up at the third query.
  o.script = "procid=32 times=2 on=MSG_CE_HW_COMMON/30 set u8@27=2\n";
  std::unique_ptr<Bench> b;
  BENCH_START(b, o);
  BENCH_UP(b, activate_test(0, 43));

  ask(*b, CALLER_ETH4, 6, 16);
  std::vector<StubMsg> m;
  ASSERT_EQ(b->take_received(6, &m), (Steps{"52:0", "32:16", "56:8", "32:30", "32:30", "32:30"})) << b->hal_log();
  EXPECT_EQ(m[0].be32(16), FPGA);
  EXPECT_EQ(m[0].be32(20), FPGA);
  EXPECT_EQ(m[0].be32(27), 0u);
  EXPECT_EQ(m[0].at(11), 4);
  EXPECT_EQ(m[1].be32(20), 32u);
  expect_connect(m[2], 7);
  Msg r;
  ASSERT_TRUE(hw_answer(b->observer(), 17, CALLER_ETH4, &r)) << b->hal_log();
  EXPECT_EQ(get_be32(&r.bytes[16]), FPGA);
  EXPECT_EQ(r.at(11), 6) << "the caller's own request comes back";

  // While the path is up, a controller of the other slot is answered at once, whatever its VLAN, and
  // its leaving does not take the path down.
  ask(*b, CALLER_SHDSL, 1, 16);
  EXPECT_TRUE(hw_answer(b->observer(), 17, CALLER_SHDSL)) << b->hal_log();
  ask(*b, CALLER_SHDSL, 1, 18);
  EXPECT_TRUE(hw_answer(b->observer(), 19, CALLER_SHDSL)) << b->hal_log();
  EXPECT_TRUE(b->take_received(1, nullptr, 300).empty());

  // The last caller leaves: disconnect, PHY off, power down, then the answer.
  ask(*b, CALLER_ETH4, 6, 18);
  ASSERT_EQ(b->take_received(3, &m), (Steps{"56:10", "32:18", "52:2"})) << b->hal_log();
  EXPECT_EQ(m[0].at(27), 3);
  EXPECT_EQ(text_at(m[0], 54), "cpu");
  EXPECT_EQ(at(m[0], 79, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_TRUE(hw_answer(b->observer(), 19, CALLER_ETH4)) << b->hal_log();
}

// A test whose VLAN differs from the connection's while a controller holds the path: disconnect,
// connect with the test's VLAN, link query, then the test's answer; no Linux bridge off the xDSL line.
TEST(FpgaController, TestWithAnotherVlanReconnectsTheActivePath) {
  halbench::Options o;
  o.setup.callers = {{CALLER_ETH4, 6, 7}};
  std::unique_ptr<Bench> b;
  BENCH_START(b, o);
  BENCH_UP(b, activate_test(0, 43));
  ask(*b, CALLER_ETH4, 6, 16);
  ASSERT_TRUE(hw_answer(b->observer(), 17, CALLER_ETH4)) << b->hal_log();
  b->take_received(4);

  b->data_path(0, true, 1, 9);
  std::vector<StubMsg> m;
  ASSERT_EQ(b->take_received(3, &m), (Steps{"56:10", "56:8", "32:30"})) << b->hal_log();
  expect_connect(m[1], 9);
  Msg r;
  ASSERT_TRUE(halbench::line_message(b->test(), MSG_CC_TEST_COMMON, 2, 38, &r)) << b->hal_log();
  EXPECT_EQ(get_be32(&r.bytes[44]), 0u) << "first slot";
  EXPECT_EQ(get_be32(&r.bytes[48]), FPGA);
  EXPECT_FALSE(has_interface("bridge"));
}

// A test without a line is served like one of another line, with a log line on entering and on
// leaving test mode.
TEST(FpgaController, TestWithoutLineIsLoggedOnEnteringAndLeaving) {
  std::unique_ptr<Bench> b;
  BENCH_START(b, halbench::Options{});
  BENCH_UP(b, activate_test(0, 43));
  b->data_path(0, true, 38, 0);
  Msg r;
  ASSERT_TRUE(halbench::line_message(b->test(), MSG_CC_TEST_COMMON, 2, 38, &r)) << b->hal_log();
  EXPECT_EQ(get_be32(&r.bytes[44]), 1u) << "second slot";
  EXPECT_EQ(b->take_received(4), (Steps{"52:0", "32:16", "56:8", "32:30"}));
  b->data_path(0, false, 38, 0);
  ASSERT_TRUE(halbench::line_message(b->test(), MSG_CC_TEST_COMMON, 2, 38, &r)) << b->hal_log();
  EXPECT_EQ(get_be32(&r.bytes[16]), 0u);
  const std::string log = b->hal_log();
  const auto first = log.find("can't handle MAX_PL_TYPE");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("can't handle MAX_PL_TYPE", first + 1), std::string::npos) << log;
  EXPECT_FALSE(has_interface("bridge"));
}

// The other controllers' requests for the FPGA program pass through with the port mode of their
// line, and the program's answers go back to them. Bad requests change nothing.
TEST(FpgaController, RelaysOtherRequestsAndRefusesWhatItCannotServe) {
  halbench::Options o;
  o.setup.callers = {{CALLER_ETH4, 6, 7}};
  std::unique_ptr<Bench> b;
  BENCH_START(b, o);
  BENCH_UP(b, activate_test(0, 43));
  struct Case {
    uint8_t event;
    uint8_t line;
    uint32_t mode;  // u32 27-30 as the program gets it; 0xDEADBEEF: unchanged
    bool answered;
  } cases[] = {
      {0, 0, 3, true},  {0, 12, 4, true}, {2, 1, 2, true},           {2, 6, 0, true},
      {4, 1, 2, true},  {6, 8, 1, true},  {35, 6, 0xDEADBEEF, true}, {15, 6, 0xDEADBEEF, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("event " + std::to_string(c.event) + " line " + std::to_string(c.line));
    b->send("wkb_ctrl", "MSG_CE_HW_COMMON",
            {"class=0", "pl=" + std::to_string(c.line), "len=190", "ev=" + std::to_string(c.event), "be32@16=57",
             "be32@20=52", "u8@26=2", "be32@27=0xDEADBEEF"});
    StubMsg m;
    ASSERT_TRUE(b->next_rx(FPGA, &m)) << b->hal_log();
    EXPECT_EQ(m.event(), c.event);
    EXPECT_EQ(m.be32(16), CALLER_ETH4);
    EXPECT_EQ(m.be32(27), c.mode);
    Msg r;
    EXPECT_EQ(hw_answer(b->observer(), c.event + 1, CALLER_ETH4, &r, c.answered ? 10000 : 300), c.answered);
    if (c.answered) {
      EXPECT_EQ(get_be32(&r.bytes[16]), FPGA);
      EXPECT_EQ(r.at(26), 2);
    }
  }

  // Unknown events, a release before any activation, a test interface that is no interface name,
  // and a data-path request with another event: logged, no answer, no power-up.
  ask(*b, CALLER_ETH4, 6, 40);
  ask(*b, CALLER_ETH4, 6, 18);
  b->data_path(0, true, 6, 7, "x;reboot");
  b->send("test_ctrl", "MSG_CC_TEST_COMMON", {"class=3", "test=0", "len=39", "ev=3", "be32@16=1", "str@20=tst0"});
  b->send("test_ctrl", "MSG_CC_TEST_COMMON", {"class=3", "test=0", "len=39", "ev=1", "be32@16=7", "str@20=tst0"});
  for (const char *text : {"unexpected event <40>", "unexpected event <18>", "test interface name refused",
                           "unknown MSG_CC_TEST_COMMON event <3>", "unknown event <7>"}) {
    EXPECT_TRUE(b->wait_hal_log(text)) << text << "\n" << b->hal_log();
  }
  EXPECT_FALSE(hw_answer(b->observer(), 19, CALLER_ETH4, nullptr, 300));
  EXPECT_FALSE(b->test().expect_next(testsupport::kAny, nullptr, 100));
  EXPECT_TRUE(b->take_received(1, nullptr, 100).empty());
}

// The Linux test bridge and the fast bridge: a test of the xDSL line on platform 16 with an access
// other than ADSL.
class FpgaDataPath : public halbench::BothBackends {};

TEST_P(FpgaDataPath, FastBridgeThenLinuxBridgeWithTheTestInterfaceAndBackOff) {
  const halbench::Options o = options();
  std::unique_ptr<Bench> b;
  BENCH_START(b, o);
  BENCH_UP(b, activate_test(0, 43));

  b->data_path(0, true, 0, 5);
  std::vector<StubMsg> m;
  ASSERT_EQ(b->take_received(5, &m), (Steps{"52:0", "32:16", "56:8", "32:30", "56:26"})) << b->hal_log();
  expect_connect(m[2], 5);
  EXPECT_EQ(m[4].at(27), 11);
  EXPECT_EQ(at(m[4], 53, 4), (std::vector<uint8_t>{1, 0, 5, 0}));
  EXPECT_EQ(m[4].at(57), 1);
  Msg r;
  ASSERT_TRUE(halbench::line_message(b->test(), MSG_CC_TEST_COMMON, 2, 38, &r)) << b->hal_log();
  EXPECT_EQ(r.at(7), 0);
  EXPECT_EQ(get_be32(&r.bytes[16]), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.bytes[20])), "tst0");
  EXPECT_EQ(get_be32(&r.bytes[40]), 0u);
  EXPECT_EQ(get_be32(&r.bytes[44]), 0u) << "first slot";
  EXPECT_EQ(get_be32(&r.bytes[48]), FPGA);
  EXPECT_EQ(get_be16(&r.bytes[52]), 5u);
  // The bridge holds the test interface and the FPGA's VLAN interface of the connection.
  EXPECT_TRUE(has_interface("bridge"));
  EXPECT_EQ(access("/sys/class/net/bridge/brif/tst0", F_OK), 0);
  EXPECT_EQ(access("/sys/class/net/bridge/brif/eth0_2.5", F_OK), 0);
  EXPECT_EQ(testsupport::read_file("/sys/class/net/tst0/mtu"), "1590\n");

  // Off: fast bridge off, the Linux bridge goes, and the connection is made again for whoever still
  // needs it before the path goes down.
  b->data_path(0, false, 0, 5);
  ASSERT_EQ(b->take_received(7, &m), (Steps{"56:28", "56:10", "56:8", "32:30", "56:10", "32:18", "52:2"}))
      << b->hal_log();
  EXPECT_EQ(at(m[0], 53, 4), (std::vector<uint8_t>{1, 0, 5, 0}));
  EXPECT_EQ(m[0].at(57), 0);
  ASSERT_TRUE(halbench::line_message(b->test(), MSG_CC_TEST_COMMON, 2, 38, &r)) << b->hal_log();
  EXPECT_EQ(get_be32(&r.bytes[16]), 0u);
  EXPECT_FALSE(has_interface("bridge"));
  EXPECT_FALSE(has_interface("eth0_2.5"));
}

BENCH_ON_BOTH_BACKENDS(FpgaDataPath);

}  // namespace
