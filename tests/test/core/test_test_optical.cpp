// The optical power meter test (type 70) against hwstub as opm_ctrl and the OFF optical SFP test
// (type 31) against hwstub as off_ctrl, in test_ctrl run by the test process (module_stub.h); the
// module's reports that a scenario cannot shape (short, inconsistent) are fed as its queue would
// deliver them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/core/module_stub.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;

bool has(const std::vector<std::string> &lines, size_t i, const std::string &text) {
  return i < lines.size() && lines[i].find(text) != std::string::npos;
}

class OpmTest : public ModuleTest {};

// The setting of the configuration starts the meter; its value, block and "finished" reports reach
// the menu in its byte order; a stop gives 133, and opm_ctrl's 134 ends the test with 1/96/1.
TEST_F(OpmTest, MeasuresAndStopsWithTheModule) {
  std::string block;
  for (int i = 0; i < 19; ++i) block += "01" + hex({static_cast<uint8_t>(i)});
  ModuleStub opm(here, "opm_ctrl", IPC_OPM_CTRL_B,
                 "then=MSG_CE_TEST_COMMON/131 reply MSG_CE_TEST_COMMON be16@15=135 hex@17=020102\n"
                 "then=MSG_CE_TEST_COMMON/131 reply MSG_CE_TEST_COMMON be16@15=217 hex@17=" + block + "\n"
                 "then=MSG_CE_TEST_COMMON/131 reply MSG_CE_TEST_COMMON be16@15=218\n");
  ASSERT_TRUE(opm.ready());
  ptTest->tConf.tOpm[0] = 0x2A;
  activate(1, 70, IPC_OPM_CTRL_B);
  ASSERT_TRUE(run_until([&] { return records(1).size() >= 3; }));
  const std::vector<std::string> rx = opm.received();
  EXPECT_TRUE(has(rx, 0, "body[9]=00830000002a03e8+1*00")) << rx[0];
  EXPECT_TRUE(has(rx, 0, "class=3 inst=1 svc=0 test=1"));
  std::vector<Bytes> recs = records(1);
  EXPECT_EQ(recs[0], (Bytes{107, 2, 0x02, 0x01}));
  ASSERT_EQ(recs[1].size(), 39u);
  for (uint8_t i = 0; i < 19; ++i) {
    EXPECT_EQ((V{recs[1][1 + 2 * i], recs[1][2 + 2 * i]}), (V{i, 1})) << "value " << int(i);
  }
  EXPECT_EQ(recs[2], (Bytes{137, 0}));

  // The menu's new setting: a new start without a change of state.
  menu(1, 26, {0x05});
  ASSERT_TRUE(opm.wait_received(2));
  EXPECT_TRUE(has(opm.received(), 1, "body[9]=00830000000503e8+1*00"));
  EXPECT_EQ(type_state(1), 2u);

  stop(1);
  ASSERT_TRUE(run_until([&] { return type_state(1) == 0; }));
  EXPECT_TRUE(has(opm.received(), 2, "body[3]=0085+1*00")) << "stop command";
  recs = records(1);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back(), (Bytes{0, 1, 96, 1, 0, 0, 0, 0}));
  release(1);
  EXPECT_EQ(here.state(1), TEST_STATE_IDLE);
}

// opm_ctrl refuses the start (status 3): record 107 with 0x8000, the stop carries the answer's first
// four bytes, and its 134 ends the test with 0/102/0. A stop before any start answer stops the meter.
TEST_F(OpmTest, FailedStartEndsThroughTheStop) {
  ModuleStub opm(here, "opm_ctrl", IPC_OPM_CTRL,
                 "times=2 on=MSG_CE_TEST_COMMON/131 drop\n"
                 "times=1 on=MSG_CE_TEST_COMMON/131 reply MSG_CE_TEST_COMMON len=520 be16@15=132 be32@17=3\n");
  ASSERT_TRUE(opm.ready());
  activate(2, 70, IPC_OPM_CTRL);
  ASSERT_TRUE(run_until([&] { return type_state(2) == 0; }));
  EXPECT_TRUE(has(opm.received(), 1, "body[6]=008500000003")) << opm.received().back();
  const std::vector<Bytes> recs = records(2);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], (Bytes{107, 0, 0x00, 0x80}));
  EXPECT_EQ(recs[1], (Bytes{0, 0, 102, 0, 0, 0, 0, 0}));
  release(2);

  activate(3, 70, IPC_OPM_CTRL);
  ASSERT_TRUE(opm.wait_received(3));
  EXPECT_EQ(type_state(3), 1u) << "no start answer";
  stop(3);
  ASSERT_TRUE(run_until([&] { return type_state(3) == 0; }));
  EXPECT_TRUE(has(opm.received(), 3, "body[3]=0085+1*00"));
  EXPECT_EQ(records(3).back(), (Bytes{0, 1, 96, 1, 0, 0, 0, 0}));
}

// Reports too short for what is read of them are logged and dropped; an error report with byte 21
// set ends the test without a stop command; an error report without it stops the meter first; a
// queue that is no row of opm_ctrl ends the test at once.
TEST_F(OpmTest, ShortReportsErrorsAndABadQueue) {
  ModuleStub opm(here, "opm_ctrl", IPC_OPM_CTRL_C, "");
  ASSERT_TRUE(opm.ready());
  activate(3, 70, IPC_OPM_CTRL_C);
  ASSERT_TRUE(run_until([&] { return type_state(3) == 2; }));
  report(3, 135, {1, 2});
  report(3, 217, Bytes(37, 0));
  EXPECT_TRUE(records(3).empty());
  EXPECT_NE(here.log().find("TEST OPM"), std::string::npos);
  EXPECT_NE(here.log().find("with 4 body bytes too short, dropped"), std::string::npos);
  failure(3, true);
  EXPECT_EQ(type_state(3), 0u);
  EXPECT_EQ(records(3).back(), (Bytes{0, 1, 96, 1, 0, 0, 0, 0}));
  release(3);

  activate(4, 70, IPC_OPM_CTRL_C);
  ASSERT_TRUE(run_until([&] { return type_state(4) == 2; }));
  ASSERT_TRUE(opm.wait_received(2));
  EXPECT_TRUE(has(opm.received(), 1, "body[9]=0083")) << "the next test's start, no stop before it";
  failure(4, false);
  ASSERT_TRUE(run_until([&] { return type_state(4) == 0; })) << "stopped by opm_ctrl's 134";
  release(4);

  for (uint32_t queue : {200u, 0x100u + IPC_OPM_CTRL, uint32_t{IPC_SP_CTRL}}) {
    SCOPED_TRACE(queue);
    activate(5, 70, queue);
    EXPECT_EQ(type_state(5), 0u);
    EXPECT_EQ(records(5).back(), (Bytes{0, 0, 102, 0, 0, 0, 0, 0}));
    EXPECT_NE(here.log().find("is no row of opm_ctrl"), std::string::npos);
    release(5);
    EXPECT_EQ(here.state(5), TEST_STATE_IDLE);
  }
}

class OffTest : public ModuleTest {};

// off_ctrl's results: one record 111 per entry with the count in its last byte, one record of
// zeros for none; a stop gives 141 and off_ctrl's 120 ends the test with result 1, code 101.
TEST_F(OffTest, ResultsAndStopWithTheModule) {
  ModuleStub off(here, "off_ctrl", IPC_OFF_CTRL_B,
                 "then=MSG_CE_TEST_COMMON/140 reply MSG_CE_TEST_COMMON be16@15=142 hex@17=00\n"
                 "then=MSG_CE_TEST_COMMON/140 reply MSG_CE_TEST_COMMON be16@15=142 "
                 "hex@17=05010001020002030003040004050105\n");
  ASSERT_TRUE(off.ready());
  activate(1, 31, IPC_OFF_CTRL_B);
  ASSERT_TRUE(run_until([&] { return records(1).size() >= 6; }));
  EXPECT_TRUE(has(off.received(), 0, "body[3]=008c+1*00"));
  const std::vector<Bytes> recs = records(1);
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0], (Bytes{111, 0, 0, 0, 0}));
  for (uint8_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(recs[i], (Bytes{111, i, static_cast<uint8_t>(i == 5 ? 5 : i), static_cast<uint8_t>(i == 5 ? 1 : 0), 5}))
        << "entry " << int(i);
  }
  stop(1);
  ASSERT_TRUE(run_until([&] { return type_state(1) == 0; }));
  EXPECT_TRUE(has(off.received(), 1, "body[3]=008d+1*00"));
  EXPECT_EQ(records(1).back(), (Bytes{0, 1, 101, 0, 0, 0, 0, 0}));
  release(1);
}

// A count beyond the entries that came is logged and dropped and the test goes on; a stop while
// stopping only waits; results and "started" while stopping are ignored; no stop before off_ctrl's
// 120 ends it.
TEST_F(OffTest, CountBeyondTheEntriesAndStopping) {
  ModuleStub off(here, "off_ctrl", IPC_OFF_CTRL, "on=MSG_CE_TEST_COMMON/141 drop\n");
  ASSERT_TRUE(off.ready());
  activate(2, 31, IPC_OFF_CTRL);
  ASSERT_TRUE(run_until([&] { return type_state(2) == 2; }));
  report(2, 142, {50, 1, 0, 1, 2, 0, 2, 3, 0, 3});
  EXPECT_TRUE(records(2).empty());
  EXPECT_NE(here.log().find("results of 50 entries in 12 body bytes, dropped"), std::string::npos);
  report(2, 142, {1, 9, 0x12, 0x34});
  EXPECT_EQ(records(2).back(), (Bytes{111, 9, 0x34, 0x12, 1}));
  stop(2);
  stop(2);
  report(2, 142, {0});
  report(2, 3);
  EXPECT_EQ(type_state(2), 3u);
  EXPECT_NE(here.log().find("waiting for off_ctrl's report"), std::string::npos);
  report(2, 120);
  EXPECT_EQ(type_state(2), 0u);
  EXPECT_EQ(records(2).size(), 2u);
  release(2);
}

}  // namespace
}  // namespace testctrltest
