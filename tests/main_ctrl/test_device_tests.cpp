// Device tests started by the menu: main_ctrl switches the hardware basis through the menu and
// starts the test on the menu's acknowledgement, or registers for USB events and starts at once;
// test_ctrl and event are kpeer, the switch script is the sandbox's stand-in.
#include <gtest/gtest.h>

#include "support/topology.h"

namespace {

using testsupport::Frame;
using testsupport::hex;
using testsupport::Msg;
using testsupport::Topology;

constexpr unsigned HW_BASIS_ITEM = 88;

class DeviceTests : public ::testing::Test {
 protected:

  void request(uint8_t event, uint8_t type) {
    app.menu().command("send MSG_MC_DEVICE_TEST_REQ class=9 hex=" + hex({event, type}));
  }

  // The hardware-basis item main_ctrl sends to the menu; the six record bytes.
  std::vector<uint8_t> basis_item(Frame *item) {
    if (!app.menu().take_rx("MSG_MC_CONFIGURATION", item)) return {};
    EXPECT_EQ(item->b(0), 1);  // one item
    EXPECT_EQ(item->b(1), 3);  // from main_ctrl
    EXPECT_EQ(item->b(5) | item->b(6) << 8, HW_BASIS_ITEM);
    return std::vector<uint8_t>(item->body.begin() + 7, item->body.begin() + 13);
  }

  void acknowledge(const Frame &item) {
    app.menu().command("send MSG_MC_CONFIGURATION_SET class=5 hex=0000" + hex({item.b(3), item.b(4)}) + "010300");
  }

  // The next message test_ctrl receives.
  testing::AssertionResult next_request(Msg *r) { return app.peer("test_ctrl").expect(testsupport::kAny, r); }

  static void expect_request(const Msg &r, uint8_t type, std::vector<uint8_t> start) {
    EXPECT_EQ(r.type(), MSG_CC_COMMON);
    EXPECT_EQ(r.at(4), 3);  // test class
    EXPECT_EQ(r.at(7), 0);  // test instance 0
    EXPECT_EQ(r.at(10), type);
    EXPECT_EQ(r.body_length(), 30u);
    EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin() + 15, r.bytes.begin() + 19), start);
  }

  Topology app{{.rows = testsupport::kAllRows, .kpeers = {"test_ctrl", "event"}, .menu = testsupport::kHandshake}};
};

TEST_F(DeviceTests, HardwareBasisTestStartsOnEachAcknowledgementWhileItRuns) {
  request(1, 1);
  Frame item;
  const std::vector<uint8_t> basis = basis_item(&item);
  ASSERT_EQ(basis.size(), 6u) << app.menu().transcript();
  EXPECT_EQ(basis[0], 0);
  EXPECT_EQ(basis[2], 1);
  EXPECT_EQ(basis[3], 16);
  EXPECT_TRUE(app.peer("test_ctrl").quiet(testsupport::kAny, 500)) << "a start before the menu acknowledged the hardware basis";
  Msg r;

  acknowledge(item);
  ASSERT_TRUE(next_request(&r));
  expect_request(r, 1, {1, 25, 6, 15});
  acknowledge(item);  // still running: started again
  ASSERT_TRUE(next_request(&r));
  expect_request(r, 1, {1, 25, 6, 15});

  request(2, 1);
  ASSERT_TRUE(next_request(&r));
  expect_request(r, 1, {2, 25, 6, 15});
  acknowledge(item);  // after the stop: nothing, so the next request is the restart's
  request(4, 23);
  ASSERT_TRUE(next_request(&r));
  expect_request(r, 23, {4, 105, 6, 15});
}

// One request each, in this order; a row without a test request sends nothing, which the row
// after it shows (its request is the next one test_ctrl gets).
struct Row {
  uint8_t event;
  uint8_t type;
  std::vector<std::pair<unsigned, uint8_t>> basis;  // the item's changed bytes; empty: no item
  std::vector<uint8_t> start;                      // the request's bytes 15..18; empty: none
  const char *log;                                 // in appcore's output, or nullptr
};

const Row kRows[] = {
    {1, 0, {{0, 0}, {2, 0}, {3, 16}}, {1, 25, 6, 15}, nullptr},
    {1, 4, {{0, 0}, {1, 4}, {3, 16}}, {1, 25, 6, 15}, nullptr},
    {1, 12, {{0, 0}, {1, 12}, {3, 32}}, {1, 25, 6, 15}, nullptr},
    {1, 22, {{0, 11}}, {1, 81, 6, 15}, "handle_opm_test_start"},
    {4, 22, {}, {4, 81, 6, 15}, "EVENT_CC_RESTART detected"},
    {1, 35, {{0, 34}}, {1, 106, 6, 29}, nullptr},
    {2, 35, {}, {2, 106, 6, 29}, nullptr},
    {4, 0, {}, {}, nullptr},
    {6, 1, {}, {}, nullptr},
    {1, 6, {}, {}, "default -> unknown test type -> ignore: 6"},
    {4, 38, {}, {4, 108, 6, 29}, nullptr},
    {1, 3, {}, {1, 76, 15, 15}, "handle_usb_data_test: START,  usb port 1"},
    {4, 2, {}, {0, 76, 15, 15}, nullptr},
    {2, 2, {}, {2, 76, 15, 15}, "handle_usb_data_test: STOP,  usb port 0"},
    {4, 37, {}, {4, 107, 6, 15}, nullptr},
};

TEST_F(DeviceTests, EachTypeSetsItsTemplateHardwareBasisScriptAndUsbRegistration) {
  for (const Row &row : kRows) {
    SCOPED_TRACE("event " + std::to_string(row.event) + " type " + std::to_string(row.type));
    request(row.event, row.type);
    if (!row.basis.empty()) {
      Frame item;
      const std::vector<uint8_t> basis = basis_item(&item);
      ASSERT_EQ(basis.size(), 6u) << app.menu().transcript();
      for (const auto &[at, value] : row.basis) EXPECT_EQ(basis[at], value) << "hardware basis byte " << at;
      acknowledge(item);
    }
    if (!row.start.empty()) {
      Msg r;
      ASSERT_TRUE(next_request(&r));
      expect_request(r, row.type, row.start);
    }
    if (row.log != nullptr) {
      EXPECT_TRUE(app.wait_log(row.log));
    }
  }
  // Only the starts of the hardware-basis tests sent an item.
  EXPECT_EQ(app.menu().wait_count("MSG_MC_CONFIGURATION", 5), 5u);
  EXPECT_EQ(testsupport::read_file(app.path("var/log/switch_prx.log")),
            "switch_prx.sh -on\nswitch_prx.sh -off\n");

  // The USB data test's registrations at event: flag, port, kind 1, for main_ctrl.
  std::vector<Msg> regs;
  for (const Msg &r : app.peer("event").received()) {
    if (r.type() == MSG_CC_REG_FOR_USB_DEV_EVENTS) regs.push_back(r);
  }
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(std::vector<uint8_t>(regs[0].bytes.begin() + 15, regs[0].bytes.begin() + 22),
            (std::vector<uint8_t>{1, 1, 0, 0, 0, 1, IPC_MAIN_CTRL}));
  EXPECT_EQ(std::vector<uint8_t>(regs[1].bytes.begin() + 15, regs[1].bytes.begin() + 22),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, IPC_MAIN_CTRL}));
}

}  // namespace
