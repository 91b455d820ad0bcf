// The ping machine in test_ctrl run by the test process (TcHere): the program's reports and the
// name lookup's answers are fed to it as its queue would deliver them; its control process is real
// (its program ends before it runs anything where the destination is no valid address).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common_lib/dnslookup_request.h"
#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;

class PingMachine : public ::testing::Test {
 protected:
  // IP profile 0 of access profile 3: destination entry, count, interval, packet size, MTU mode.
  void settings(uint8_t dest, uint32_t count, uint8_t kind, const std::vector<uint8_t> &addr = {}) {
    here.select_access(3);
    uint8_t *p = ptTest->tConf.a1tIpProfile[0].abBlock7;
    p[0] = dest;
    put_be32(p + 1, count);
    put_be16(p + 5, 200);
    put_be16(p + 7, 100);
    p[9] = 1;
    uint8_t *e = ptTest->tConf.a1tIpAddress[dest];
    memset(e, 0, 71);
    e[0] = kind;
    if (kind == 2) strcpy(reinterpret_cast<char *>(e + 21), "far.example.test");
    std::copy(addr.begin(), addr.end(), e + 1);
  }
  void start(uint8_t index) { here.run_with_line(index, 2, {0, 0, 0, 0, 0, 0, 2, 2, 0, 192}); }
  void event(uint8_t index, uint16_t ev, const std::vector<uint8_t> &data = {}) { here.ce(index, ev, data); }
  std::vector<std::vector<uint8_t>> records(uint8_t index) { return here.records(index); }
  uint16_t last_timer_id() {
    uint16_t id = 0;
    for (const Sent &s : here.take(IPC_TIMER)) {
      if (s.is(MSG_TIMER_START)) id = get_be16(&s.bytes[15]);
    }
    return id;
  }
  // The program's reports from the own queue, handled until the end record went out.
  std::vector<uint8_t> end_from_program(uint8_t index) {
    for (int i = 0; i < 50; ++i) {
      LX_MSG_TYPE *m = here.own_next(200);
      if (m != nullptr) here.handle(m);
      for (const auto &r : records(index)) {
        if (r[0] == 0) return r;
      }
    }
    return {};
  }
  TcHere here;
};

// Replies, "no answer yet" and the statistics reach the menu in its byte order; the statistics set
// the end record by the count and the status byte; an invalid destination ends the program with
// 249 before anything runs: error 56.
TEST_F(PingMachine, RecordsAndTheStatisticsRules) {
  struct Row {
    uint32_t count, sent, received;
    uint8_t status;
    V result;  // result flag, error
  } rows[] = {
      {4, 4, 4, 0, {1, 4}},  // the "no answer yet" before left error 4
      {4, 3, 3, 0, {0, 4}},  {4, 4, 0, 0, {0, 11}}, {0, 9, 0, 0, {1, 4}},
      {4, 4, 4, 2, {0, 6}},  {4, 4, 4, 7, {0, 9}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.count << "/" << r.sent << "/" << r.received << " status " << int(r.status));
    settings(0, r.count, 0, {0, 0, 0, 0});
    start(1);
    std::vector<std::vector<uint8_t>> recs = records(1);
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0], (std::vector<uint8_t>{54, 0}));
    EXPECT_EQ(last_timer_id(), 1) << "the program watched for silence";
    event(1, 5, {0, 0, 0, 7});
    event(1, 6, {0, 0, 0, 80, 63, 0, 0, 0, 1, 0, 0, 0x01, 0x02, 0, 0, 0, 1, 0, 0, 0x01, 0x02});
    std::vector<uint8_t> stats(33, 0);
    put_be32(&stats[0], r.sent);
    put_be32(&stats[4], r.received);
    put_be32(&stats[28], 0x01020304);
    stats[32] = r.status;
    event(1, 7, stats);
    recs = records(1);
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0], (std::vector<uint8_t>{1, 7, 0, 0, 0}));
    EXPECT_EQ(recs[1], (std::vector<uint8_t>{2, 80, 0, 0, 0, 63, 1, 0, 0, 0, 0x02, 0x01, 0, 0, 1, 0, 0, 0, 0x02,
                                             0x01, 0, 0}));
    ASSERT_EQ(recs[2].size(), 34u);
    EXPECT_EQ((V{recs[2][1], recs[2][5], recs[2][29], recs[2][32], recs[2][33]}),
              (V{static_cast<int>(r.sent), static_cast<int>(r.received), 4, 1, r.status}));
    const TEST_END_RECORD_TYPE &e = ptTest->a1tInst[1].tEndRecord;
    EXPECT_EQ((V{e.bResult, e.bError}), r.result);
    EXPECT_EQ(last_timer_id(), 3) << "waiting for the end";
    EXPECT_EQ(end_from_program(1), (std::vector<uint8_t>{0, 0, 56, 1, 50, 0, 0, 0}));
    here.hal(1, TEST_EV_DEACTIVATED);
    here.sv(1, TEST_EV_DEACTIVATED, 0);
    here.cc(IPC_MAIN_CTRL, 1, TEST_EV_RELEASE);
    ASSERT_EQ(here.state(1), TEST_STATE_IDLE);
    here.take(IPC_TRACE_CTRL);
    here.take(IPC_SV_CTRL);
    here.take(IPC_HAL_CTRL);
  }
}

// A host name: the lookup runs under timer 2; a stop stops it and the test ends when dnslookup
// confirms, or (no confirmation) after timer 3; a lookup that times out ends with error 10. Reports
// that come after the end start nothing.
TEST_F(PingMachine, LookupStoppedTimedOutAndLateReports) {
  settings(2, 4, 2);
  start(2);
  EXPECT_EQ(last_timer_id(), 2);
  here.cc(IPC_MAIN_CTRL, 2, TEST_EV_STOP);
  EXPECT_EQ(last_timer_id(), 3);
  event(2, 111);
  std::vector<std::vector<uint8_t>> recs = records(2);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (std::vector<uint8_t>{0, 1, 1, 0, 0, 0, 0, 0})) << "stopped";
  EXPECT_EQ(adt_sm_get_state_id(&ptTest->a1tInst[2].ptTypeSm), 0u);
  here.hal(2, TEST_EV_DEACTIVATED);
  here.sv(2, TEST_EV_DEACTIVATED, 0);
  // Late: the lookup's result and a start report; the machine stays in its state 0.
  event(2, 112, std::vector<uint8_t>(187, 0));
  event(2, TEST_CE_EV_STARTED, std::vector<uint8_t>(7, 0));
  EXPECT_TRUE(records(2).empty());
  EXPECT_EQ(adt_sm_get_state_id(&ptTest->a1tInst[2].ptTypeSm), 0u);
  EXPECT_NE(here.log().find("while no ping runs"), std::string::npos);
  here.cc(IPC_MAIN_CTRL, 2, TEST_EV_RELEASE);

  // Stopped during the lookup, and dnslookup never confirms.
  start(3);
  here.cc(IPC_MAIN_CTRL, 3, TEST_EV_STOP);
  here.handle(here.expiry_of_last_timer());
  recs = records(3);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][0], 0);

  // The lookup takes too long.
  start(4);
  here.handle(here.expiry_of_last_timer());
  recs = records(4);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0], (std::vector<uint8_t>{0, 0, 10, 1, 0, 0, 0, 0}));
  EXPECT_EQ(ptTest->a1tInst[4].bErrorDetail, 1);
}

}  // namespace
}  // namespace testctrltest
