// The xDSL echo test (type 25) against hwstub as xdsl_ctrl and the optical power meter device test
// (type 81) against hwstub as opm_ctrl, in test_ctrl run by the test process (module_stub.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/core/module_stub.h"
#include "test/core/source/test_xdsl_echo.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;

bool has(const std::vector<std::string> &lines, size_t i, const std::string &text) {
  return i < lines.size() && lines[i].find(text) != std::string::npos;
}

class XdslEchoTest : public ModuleTest {
 protected:
  // xdsl_ctrl's report as its queue would deliver it: the kind, then the body from byte 16.
  void device_report(uint8_t index, uint8_t kind, const Bytes &rest, uint16_t body = XDSL_ECHO_BODY) {
    Bytes b(body, 0);
    b[0] = kind;
    std::copy(rest.begin(), rest.end(), b.begin() + 1);
    LX_MSG_TYPE *m = TcHere::msg(MSG_CE_DEVICE_TEST_COMMON, b);
    m->tCtrl.bMsgTypeId = TEST_ID;
    m->tCtrl.bTestId = index;
    m->tCtrl.eSender = IPC_XDSL_CTRL;
    here.handle(m);
  }
  // The MSG_MC_DEVICE_TEST messages the menu got.
  std::vector<Sent> device_records() {
    std::vector<Sent> out;
    for (const Sent &s : to_menu()) {
      if (s.is(MSG_MC_DEVICE_TEST)) out.push_back(s);
    }
    return out;
  }
};

// On the hardware basis: the start reaches xdsl_ctrl, its reports of kinds 4, 2 and 5 reach the menu
// as records 1, 2 and 3 with every data byte as it came, class 9 and the device-test instance; its
// end report gives record 0 with the end result.
TEST_F(XdslEchoTest, ReportsOnTheHardwareBasis) {
  const std::string data = "7f00a1a2a3";
  ModuleStub xdsl(here, "xdsl_ctrl", IPC_XDSL_CTRL,
                  "times=1 on=MSG_CE_DEVICE_TEST_COMMON reply MSG_CE_DEVICE_TEST_COMMON len=270 ev=4 hex@16=" + data +
                      " u8@284=0x5a\n"
                      "times=1 on=MSG_CE_DEVICE_TEST_COMMON reply MSG_CE_DEVICE_TEST_COMMON len=270 ev=2 hex@18=b1\n"
                      "times=1 on=MSG_CE_DEVICE_TEST_COMMON reply MSG_CE_DEVICE_TEST_COMMON len=270 ev=5 hex@18=c1\n"
                      "times=1 on=MSG_CE_DEVICE_TEST_COMMON reply MSG_CE_DEVICE_TEST_COMMON len=270 ev=3 "
                      "hex@16=0107\n");
  ASSERT_TRUE(xdsl.ready());
  here.select_access(3, TEST_ACCESS_HW_BASIS);
  activate(2, 25, IPC_XDSL_CTRL, 7);
  ASSERT_TRUE(run_until([&] { return type_state(2) == 0; }));
  EXPECT_TRUE(has(xdsl.received(), 0, "MSG_CE_DEVICE_TEST_COMMON(201) len=281 class=3 inst=2 svc=0 test=2"));
  EXPECT_TRUE(has(xdsl.received(), 0, "body[270]=+270*00")) << "start";
  const std::vector<Sent> recs = device_records();
  ASSERT_EQ(recs.size(), 4u);
  for (const Sent &r : recs) EXPECT_EQ((V{r.at(4), r.at(5)}), (V{DEVICE_TEST_ID, 7}));
  Bytes expected(270, 0);
  expected[0] = 1;
  expected[1] = 0x7f, expected[3] = 0xa1, expected[4] = 0xa2, expected[5] = 0xa3, expected[269] = 0x5a;
  EXPECT_EQ(recs[0].body(), expected);
  EXPECT_EQ((V{recs[1].at(15), recs[1].at(18)}), (V{2, 0xb1}));
  EXPECT_EQ((V{recs[2].at(15), recs[2].at(18)}), (V{3, 0xc1}));
  EXPECT_EQ(recs[3].body(), (Bytes{0, 1, 7}));
  release(2);
  EXPECT_EQ(here.state(2), TEST_STATE_IDLE);
}

// Outside the hardware basis the records are the test's own (class 3, its index). A stop sends the
// stop command and keeps the guard of the start: no answer ends the test when that guard (120 s
// from the start) runs out, with code 4 and record 0 {0, 0, 2}. Reports in END_AWAITING, short
// reports and a queue that is not xdsl_ctrl's (while another test runs) are logged and survived.
TEST_F(XdslEchoTest, StopGuardAndBadInput) {
  ModuleStub xdsl(here, "xdsl_ctrl", IPC_XDSL_CTRL, "");
  ASSERT_TRUE(xdsl.ready());
  here.select_access(3);
  activate(3, 25, IPC_XDSL_CTRL, 7);
  std::vector<Sent> t = timers();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(t[0].is(MSG_TIMER_START));
  EXPECT_EQ(get_be32(&t[0].bytes[37]), 120000u) << "120 s";
  device_report(3, 4, {0x11});
  device_report(3, 4, {0x12}, 100);
  device_report(3, 5, {0x14}, 600);
  std::vector<Sent> recs = device_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ((V{recs[0].at(4), recs[0].at(5), recs[0].at(15), recs[0].at(16)}), (V{TEST_ID, 3, 1, 0x11}));
  EXPECT_EQ((V{static_cast<int>(recs[1].body().size()), recs[1].at(15), recs[1].at(16)}), (V{270, 3, 0x14}))
      << "a longer report passes on its 270 bytes";
  to_menu().clear();
  EXPECT_NE(here.log().find("report of kind 4 with 100 body bytes too short, dropped"), std::string::npos);

  // Meanwhile a test whose service names no row of xdsl_ctrl ends at once, and leaves the running
  // test's program as it was.
  activate(4, 25, 200);
  EXPECT_EQ(type_state(4), 0u);
  recs = device_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ((V{recs[0].at(5), recs[0].at(15), recs[0].at(16), recs[0].at(17)}), (V{4, 0, 0, 2}));
  EXPECT_EQ(end_record(4).bError, 4);
  EXPECT_NE(here.log().find("queue 200 of the line's control program is no row of xdsl_ctrl"), std::string::npos);
  release(4);
  EXPECT_EQ(here.state(4), TEST_STATE_IDLE);
  to_menu().clear();

  stop(3);
  ASSERT_TRUE(xdsl.wait_received(2));
  EXPECT_TRUE(has(xdsl.received(), 1, "body[270]=0001+268*00")) << "stop";
  EXPECT_EQ(type_state(3), 2u);
  EXPECT_TRUE(timers().empty()) << "the guard of the start runs on";
  device_report(3, 4, {0x13});
  device_report(3, 3, {}, 2);
  EXPECT_TRUE(device_records().empty());
  here.handle(expiry_of(t[0]));
  EXPECT_EQ(type_state(3), 0u);
  recs = device_records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].body(), (Bytes{0, 0, 2}));
  EXPECT_EQ(end_record(3).bError, 4);
  release(3);
}

class OpmDeviceTest : public XdslEchoTest {};

// Record 12 from the activation, the start with byte 23 = 1 only for an edition 'P', records 13 and
// 14 from opm_ctrl's reports, the repeat, and record 0 from the stop request: each 24 bytes, class
// 9, the device-test instance.
TEST_F(OpmDeviceTest, RecordsCommandsAndTheEditionFlag) {
  Bytes data(23);
  for (uint8_t i = 0; i < 23; ++i) data[i] = static_cast<uint8_t>(0x40 + i);
  ModuleStub opm(here, "opm_ctrl", IPC_OPM_CTRL,
                 "on=MSG_CE_TEST_COMMON/153 reply MSG_CE_TEST_COMMON be16@15=196 hex@17=" + hex(data) + "\n"
                 "on=MSG_CE_TEST_COMMON/198 reply MSG_CE_TEST_COMMON be16@15=154 hex@17=" + hex(data) + "\n");
  ASSERT_TRUE(opm.ready());
  here.select_access(3, TEST_ACCESS_HW_BASIS);
  struct Row {
    char edition;
    const char *start;
  } rows[] = {{'P', "body[9]=009900000000000001"}, {'Q', "body[9]=0099+7*00"}, {'p', "body[9]=0099+7*00"}};
  uint8_t index = 1;
  size_t rx = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.edition);
    ptTest->tConf.tDeviceConfig.bEditionChar = static_cast<uint8_t>(row.edition);
    Bytes hal(24, 0);
    hal[1] = 0xA1, hal[23] = 0xA2;
    activate(index, 81, IPC_OPM_CTRL, 9, hal);
    ASSERT_TRUE(run_until([&] { return device_records().size() >= 2; }));
    EXPECT_TRUE(has(opm.received(), rx, row.start)) << opm.received()[rx];
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_RESTART);
    ASSERT_TRUE(opm.wait_received(rx + 2));
    EXPECT_TRUE(has(opm.received(), rx + 1, "body[9]=00c6"));
    ASSERT_TRUE(run_until([&] { return device_records().size() >= 3; }));
    Bytes stop_union(24, 0);
    stop_union[1] = 0x5C;
    here.cc(IPC_MAIN_CTRL, index, TEST_EV_STOP, 0, stop_union);
    EXPECT_EQ(type_state(index), 0u);
    const std::vector<Sent> recs = device_records();
    ASSERT_EQ(recs.size(), 4u);
    for (const Sent &r : recs) {
      EXPECT_EQ(r.body().size(), 24u);
      EXPECT_EQ((V{r.at(4), r.at(5)}), (V{DEVICE_TEST_ID, 9}));
    }
    Bytes r12(24, 0), r13(data), r0(24, 0);
    r12[0] = 12, r12[1] = 0xA1, r12[23] = 0xA2;
    r13.insert(r13.begin(), 13);
    r0[1] = 0x5C;
    EXPECT_EQ(recs[0].body(), r12);
    EXPECT_EQ(recs[1].body(), r13);
    r13[0] = 14;
    EXPECT_EQ(recs[2].body(), r13);
    EXPECT_EQ(recs[3].body(), r0);
    EXPECT_EQ(end_record(index).bError, 1);
    release(index);
    EXPECT_EQ(here.state(index), TEST_STATE_IDLE);
    to_menu().clear();
    rx += 2;
    ++index;
  }

  // A short report is dropped; a queue that is not opm_ctrl's ends the test with record 0.
  activate(5, 81, IPC_OPM_CTRL, 9);
  ASSERT_TRUE(run_until([&] { return device_records().size() >= 2; }));
  report(5, 197, Bytes(22, 1));
  EXPECT_EQ(device_records().size(), 2u);
  here.cc(IPC_MAIN_CTRL, 5, TEST_EV_STOP);
  release(5);
  to_menu().clear();
  activate(6, 81, IPC_SP_CTRL, 9);
  EXPECT_EQ(type_state(6), 0u);
  const std::vector<Sent> recs = device_records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ((V{recs[0].at(15), recs[1].at(15), end_record(6).bResult}), (V{12, 0, 0}));
  release(6);
}

}  // namespace
}  // namespace testctrltest
