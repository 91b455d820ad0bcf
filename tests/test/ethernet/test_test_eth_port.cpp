// The port LED blinking test (type 53) and the copper cable test (type 51) in test_ctrl run by the
// test process, which also owns the queue of the port's hardware controller (27) and plays it.
#include <gtest/gtest.h>

#include "base/byteorder.h"
#include "test/core/tc_here.h"
#include "test/ethernet/source/test_cable.h"

namespace {

using testctrltest::Sent;
using testctrltest::TcHere;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t CONTROLLER = IPC_ETH_EXT_0;
constexpr uint8_t CABLE = 51, LED = 53;

class EthPort : public ::testing::Test {
 protected:
  EthPort() : here({CONTROLLER}) {}

  // The test on an instance with the first service's line naming the controller.
  void start(uint8_t index, uint8_t type, uint32_t controller = CONTROLLER) {
    Bytes line(1985, 0);
    put_be32(&line[1954], controller);
    here.run_with_line(index, type, line);
  }
  void cable_settings(uint8_t mode, uint8_t wire, uint16_t velocity) {
    ptTest->tConf.tCableTest[0] = mode;
    ptTest->tConf.tCableTest[1] = wire;
    put_be16(ptTest->tConf.a1tWireType[wire], velocity);
  }
  // The controller's requests since the last look: (event, data from byte 17).
  std::vector<std::pair<int, Bytes>> requests() {
    std::vector<std::pair<int, Bytes>> out;
    for (const Sent &s : here.take(CONTROLLER)) {
      EXPECT_TRUE(s.is(MSG_CE_TEST_COMMON));
      out.emplace_back(s.at(15) << 8 | s.at(16), Bytes(s.bytes.begin() + 17, s.bytes.end()));
    }
    return out;
  }
  uint32_t type_state(uint8_t index) { return adt_sm_get_state_id(&ptTest->a1tInst[index].ptTypeSm); }
  void expire() {
    LX_MSG_TYPE *e = here.expiry_of_last_timer();
    ASSERT_NE(e, nullptr);
    here.handle(e);
  }

  TcHere here;
};

// A pair of a report: sign, value, length, delay valid, delay.
Bytes pair(uint8_t sign, uint16_t value, uint8_t valid, uint32_t delay) {
  Bytes b = {sign, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 0xEE, 0xEE, valid};
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(delay >> s));
  return b;
}
Bytes report(const std::vector<Bytes> &pairs) {
  Bytes r = {0xA1, 0xA2, 0xA3};
  for (const Bytes &p : pairs) r.insert(r.end(), p.begin(), p.end());
  return r;
}

const Bytes END_OK = {0, 1, 0, 1, 0, 0, 0, 0};
const Bytes END_NO_REPORT = {0, 0, 70, 1, 0, 0, 0, 0};

// Pair lengths at velocity 660 (independently: 660 x c / 10 x d / 1e11, + 100, / 1000): delay
// 1,000,000 -> 197 (C5 00), not valid -> FB FF, 0 -> 0, 5,000,000 -> 989 (DD 03); the values with
// sign 0 negated; the stop request, the controller's stopped report and the end record.
TEST_F(EthPort, CablePairLengthsToRecord51AndTheEnd) {
  cable_settings(0, 2, 660);
  start(0, CABLE);
  EXPECT_EQ(requests(), (std::vector<std::pair<int, Bytes>>{{102, {0}}}));
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{1, 5}}));
  here.ce(0, 118, report({pair(1, 7, 1, 1000000), pair(0, 5, 0, 123), pair(1, 0, 1, 0), pair(0, 0x0102, 1, 5000000)}));
  const std::vector<Bytes> recs = here.records(0);
  ASSERT_EQ(recs.size(), 1u);
  const Bytes want = {51,   0xA1, 0xA2, 0xA3,                                           //
                      1,    7,    0,    0xC5, 0x00, 1, 0x00, 0x0F, 0x42, 0x40,           //
                      0,    0xFB, 0xFF, 0xFB, 0xFF, 0, 0x00, 0x00, 0x00, 0x7B,           //
                      1,    0,    0,    0x00, 0x00, 1, 0x00, 0x00, 0x00, 0x00,           //
                      0,    0xFE, 0xFE, 0xDD, 0x03, 1, 0x00, 0x4C, 0x4B, 0x40};
  EXPECT_EQ(recs[0], want);
  EXPECT_EQ(requests(), (std::vector<std::pair<int, Bytes>>{{103, {0}}}));
  EXPECT_EQ(type_state(0), 2u);
  here.cc(IPC_MAIN_CTRL, 0, TEST_EV_STOP);
  EXPECT_EQ(requests(), (std::vector<std::pair<int, Bytes>>{{103, {0}}})) << "a stop while stopping repeats the stop";
  here.ce(0, 120);
  EXPECT_EQ(here.records(0), std::vector<Bytes>{END_OK});
}

// Mode 2: record 52 with every word turned little-endian; mode 3: no record, a normal end.
TEST_F(EthPort, CableModesTwoAndThree) {
  cable_settings(2, 0, 660);
  start(0, CABLE);
  EXPECT_EQ(requests(), (std::vector<std::pair<int, Bytes>>{{102, {2}}}));
  Bytes r = {9, 0x12, 0x34, 8};
  Bytes want = {52, 9, 0x34, 0x12, 8};
  for (uint8_t e = 0; e < 20; ++e) {
    r.insert(r.end(), {e, e, static_cast<uint8_t>(e + 0x80)});
    want.insert(want.end(), {e, static_cast<uint8_t>(e + 0x80), e});
  }
  here.ce(0, 118, r);
  EXPECT_EQ(here.records(0), std::vector<Bytes>{want});
  here.ce(0, 120);
  EXPECT_EQ(here.records(0), std::vector<Bytes>{END_OK});

  cable_settings(3, 0, 660);
  start(1, CABLE);
  requests();
  here.ce(1, 118, report({pair(1, 1, 1, 1), pair(1, 1, 1, 1), pair(1, 1, 1, 1), pair(1, 1, 1, 1)}));
  EXPECT_EQ(requests(), (std::vector<std::pair<int, Bytes>>{{103, {0}}}));
  here.ce(1, 120);
  EXPECT_EQ(here.records(1), std::vector<Bytes>{END_OK});
}

// A silent controller: 5 s after the request the test ends with code 70 and a system error of
// origin 91, no stop request; a controller that never reports "stopped" ends the test 5 s after
// the stop request instead of holding the instance.
TEST_F(EthPort, CableSilentController) {
  cable_settings(0, 0, 660);
  start(0, CABLE);
  requests();
  expire();
  std::vector<Bytes> errors, recs;
  for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
    if (s.is(MSG_MC_SYSTEM_ERROR)) errors.push_back(s.body());
    if (s.is(MSG_MC_TEST)) recs.push_back(s.body());
  }
  EXPECT_EQ(recs, std::vector<Bytes>{END_NO_REPORT});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0][0], 91);
  EXPECT_EQ(errors[0][1], 0) << "no restart";
  EXPECT_TRUE(requests().empty()) << "no stop request";
  EXPECT_EQ(type_state(0), 0u);

  start(1, CABLE);
  requests();
  here.cc(IPC_MAIN_CTRL, 1, TEST_EV_STOP);
  EXPECT_EQ(requests(), (std::vector<std::pair<int, Bytes>>{{103, {0}}}));
  expire();
  EXPECT_EQ(here.records(1), std::vector<Bytes>{END_NO_REPORT});
  EXPECT_EQ(type_state(1), 0u);
}

// Lengths that do not fit below the markers are the invalid marker, not wrapped; the 128-bit
// product keeps the largest factors exact.
TEST(CableLength, Table) {
  struct Case {
    uint16_t v;
    uint32_t d;
    uint16_t want;
  };
  for (const Case &c : {Case{660, 1000000, 197}, Case{660, 5000000, 989}, Case{660, 0, 0},
                        Case{660, 332000000, CABLE_LENGTH_INVALID}, Case{65535, 0xFFFFFFFF, CABLE_LENGTH_INVALID},
                        Case{1, 1, 0}, Case{660, 331000000, 65492}}) {
    EXPECT_EQ(cable_pair_length(c.v, c.d), c.want) << c.v << " " << c.d;
  }
}

// Bad input: a short report, an unknown wire type, a report to an instance without the test.
TEST_F(EthPort, CableBadInput) {
  cable_settings(0, 0, 660);
  start(0, CABLE);
  requests();
  here.ce(0, 118, Bytes(10, 0));
  EXPECT_TRUE(here.records(0).empty());
  EXPECT_EQ(type_state(0), 1u) << "a short report changes nothing";
  here.ce(5, 118, report({pair(1, 1, 1, 1), pair(1, 1, 1, 1), pair(1, 1, 1, 1), pair(1, 1, 1, 1)}));
  EXPECT_TRUE(here.records(5).empty());
  ptTest->a1tInst[0].tConf.tCableTest[1] = 200;
  here.ce(0, 118, report({pair(1, 1, 1, 1000000), pair(1, 1, 1, 1), pair(1, 1, 1, 0), pair(1, 1, 1, 1)}));
  const std::vector<Bytes> recs = here.records(0);
  ASSERT_EQ(recs.size(), 1u);
  for (int p = 0; p < 4; ++p) EXPECT_EQ(get_le16(&recs[0][7 + 10 * p]), CABLE_LENGTH_INVALID) << p;
  requests();
  // A line naming no queue of the module table: the test ends failed without a request.
  start(2, CABLE, 0x01000000);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(here.records(2), std::vector<Bytes>{END_NO_REPORT});
}

// LED item {0x12, 0x34}: request bytes 34 12 07; each report relayed as record 75; stop -> 105 ->
// 120 -> success.
TEST_F(EthPort, LedReportsAndStop) {
  ptTest->tConf.tEthLedBlinking[0] = 0x12;
  ptTest->tConf.tEthLedBlinking[1] = 0x34;
  start(3, LED);
  EXPECT_EQ(requests(), (std::vector<std::pair<int, Bytes>>{{104, {0x34, 0x12, 7}}}));
  EXPECT_EQ(here.timer_starts(), (std::vector<std::pair<uint16_t, uint32_t>>{{1, 5}}));
  here.ce(3, 119, {1, 2});
  here.ce(3, 119, {3, 4});
  here.ce(4, 119, {5, 6});  // another instance: logged there, nothing here
  here.ce(3, 119, {7});      // short: dropped
  EXPECT_EQ(here.records(3), (std::vector<Bytes>{{75, 1, 2}, {75, 3, 4}}));
  EXPECT_EQ(type_state(3), 1u);
  here.cc(IPC_MAIN_CTRL, 3, TEST_EV_STOP);
  EXPECT_EQ(requests(), (std::vector<std::pair<int, Bytes>>{{105, {0}}}));
  here.ce(3, 120);
  EXPECT_EQ(here.records(3), std::vector<Bytes>{END_OK});
}

// LED: no first report -> code 70 and origin 91; a stop before the first report ends with
// success once stopped; no "stopped" report -> the test still ends.
TEST_F(EthPort, LedGuards) {
  start(0, LED);
  requests();
  expire();
  std::vector<Bytes> errors, recs;
  for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
    if (s.is(MSG_MC_SYSTEM_ERROR)) errors.push_back(s.body());
    if (s.is(MSG_MC_TEST)) recs.push_back(s.body());
  }
  EXPECT_EQ(recs, std::vector<Bytes>{END_NO_REPORT});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0][0], 91);

  start(1, LED);
  requests();
  here.cc(IPC_MAIN_CTRL, 1, TEST_EV_STOP);
  EXPECT_EQ(requests(), (std::vector<std::pair<int, Bytes>>{{105, {0}}}));
  here.ce(1, 120);
  EXPECT_EQ(here.records(1), std::vector<Bytes>{END_OK});

  start(2, LED);
  here.cc(IPC_MAIN_CTRL, 2, TEST_EV_STOP);
  expire();
  EXPECT_EQ(here.records(2), std::vector<Bytes>{END_NO_REPORT});
  EXPECT_EQ(type_state(2), 0u);
}

}  // namespace
