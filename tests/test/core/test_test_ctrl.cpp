// test_ctrl's instances and generic machine in the test process (TcHere): every message it sends is
// read back from the real FIFOs of sv_ctrl, hal_ctrl, trace_ctrl, the timer service and a peer
// program; the types without a machine of their own run the contract stub.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test/core/tc_here.h"

namespace testctrltest {
namespace {

using V = std::vector<int>;
// A type that runs the contract stub (ends {0, 1} on a stop): its row goes in front of the
// device's table, so that the framework's tests do not depend on which types have machines yet.
constexpr uint8_t STUB = 53;

class TestCtrl : public ::testing::Test {
 protected:
  TestCtrl() {
    table_.push_back({{STUB, TEST_TYPE_ROW_NO_ID, TEST_TYPE_ROW_NO_ID, TEST_TYPE_ROW_NO_ID}, "contract stub",
                      reg_test_contract_stub, 0, TEST_CONNECTIONS_NONE, 0, 0, nullptr});
    table_.insert(table_.end(), a1tTestTypeTable, a1tTestTypeTable + dwNofTestTypeRows);
    test_set_type_table(table_.data(), table_.size());
  }
  ~TestCtrl() override { test_set_type_table(a1tTestTypeTable, dwNofTestTypeRows); }

  // The MSG_CC_COMMON events sv_ctrl (or hal_ctrl) received, in order.
  V events(uint8_t row) {
    V out;
    for (const Sent &s : here.take(row)) {
      if (s.is(MSG_CC_COMMON)) out.push_back(s.event());
    }
    return out;
  }
  // The end indication of an instance: {cause, error, detail}.
  V ended(uint8_t index) {
    for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_IND, TEST_IND_ENDED) && s.at(5) == index) return {s.at(17), s.at(18), s.at(19)};
    }
    return {};
  }
  // A test with service A up to ACTIVATED.
  void run_on_service(uint8_t index, uint8_t type, uint8_t svc) {
    here.start(index, type, svc, TEST_NO_SERVICE);
    here.sv(index, TEST_EV_ACTIVATED, svc);
    here.hal(index, TEST_EV_ACTIVATED);
  }
  void end_on_service(uint8_t index, uint8_t svc) {
    here.hal(index, TEST_EV_DEACTIVATED);
    here.sv(index, TEST_EV_DEACTIVATED, svc);
  }

  std::vector<TEST_TYPE_ROW_TYPE> table_;
  TcHere here;
  TEST_CTX_TYPE &ctx = here.tCtx;  // the context test_ctrl's process main keeps
};

// A type without a registration, on service 0: the whole way up and down, every step to the menu.
TEST_F(TestCtrl, UnknownTypeRunsThroughServiceAndEnvironment) {
  here.start(3, 1, 0, TEST_NO_SERVICE);
  std::vector<Sent> sv = here.take(IPC_SV_CTRL);
  ASSERT_EQ(sv.size(), 1u);
  EXPECT_TRUE(sv[0].is(MSG_CC_COMMON, TEST_EV_ACTIVATE));
  EXPECT_EQ(sv[0].at(6), 0);
  EXPECT_EQ(sv[0].at(7), 3);
  EXPECT_EQ(sv[0].at(8), 1);
  EXPECT_EQ(sv[0].at(4), 0) << "the control block holds only the service, instance and type";
  EXPECT_TRUE(here.take(IPC_HAL_CTRL).empty()) << "the environment waits for the service";
  EXPECT_NE(here.log().find("unknown test requested 1"), std::string::npos);

  here.sv(3, TEST_EV_ACTIVATED, 0);
  std::vector<Sent> hal = here.take(IPC_HAL_CTRL);
  ASSERT_EQ(hal.size(), 1u);
  EXPECT_TRUE(hal[0].is(MSG_CC_COMMON, TEST_EV_ACTIVATE));
  EXPECT_EQ(hal[0].bytes.size(), 15u + 1986u);
  EXPECT_EQ(hal[0].at(4), TEST_ID);
  EXPECT_EQ(hal[0].at(5), 1) << "the test type";
  EXPECT_EQ(hal[0].at(7), 3);
  here.hal(3, TEST_EV_ACTIVATED);
  EXPECT_EQ(events(IPC_HAL_CTRL), V{TEST_EV_DEACTIVATE}) << "no type machine: the test ends at once";
  here.hal(3, TEST_EV_DEACTIVATED);
  EXPECT_EQ(events(IPC_SV_CTRL), V{TEST_EV_DEACTIVATE});
  here.sv(3, TEST_EV_DEACTIVATED, 0);
  std::vector<Sent> menu = here.take(IPC_TRACE_CTRL);
  V inds;
  for (const Sent &s : menu) {
    ASSERT_TRUE(s.is(MSG_MC_IND));
    EXPECT_EQ(s.bytes.size(), 15u + TEST_MC_IND_BODY);
    EXPECT_EQ(s.at(4), TEST_ID);
    EXPECT_EQ(s.at(5), 3);
    EXPECT_EQ(s.at(16), 1);
    inds.push_back(s.event());
  }
  EXPECT_EQ(inds, (V{0, 2, 4, 5}));
  EXPECT_EQ((V{menu.back().at(17), menu.back().at(18), menu.back().at(19)}), (V{0, 8, 0}));
  EXPECT_EQ(here.state(3), TEST_STATE_ENDED);
  here.cc(IPC_MAIN_CTRL, 3, TEST_EV_RELEASE);
  EXPECT_EQ(here.indications(3), V{TEST_IND_RELEASED});
  EXPECT_EQ(here.state(3), TEST_STATE_IDLE);
}

TEST_F(TestCtrl, ServiceFailureWhileStartingTakesEverythingDown) {
  here.start(2, 2, 5, TEST_NO_SERVICE);
  here.take(IPC_SV_CTRL);
  here.take(IPC_TRACE_CTRL);
  here.cc(IPC_SV_CTRL, 2, TEST_EV_FAILED, 5, {0, 0, 0, 0x42, 7}, 0);
  EXPECT_EQ(events(IPC_HAL_CTRL), V{TEST_EV_DEACTIVATE});
  here.hal(2, TEST_EV_DEACTIVATED);
  EXPECT_EQ(events(IPC_SV_CTRL), V{TEST_EV_DEACTIVATE});
  EXPECT_EQ(here.indications(2), V{TEST_IND_STOPPING});
  here.sv(2, TEST_EV_DEACTIVATED, 5);
  EXPECT_EQ(ended(2), (V{TEST_END_ERROR, 0x42, 7}));
}

// A start for a busy instance is refused; the running test goes on and ends normally.
TEST_F(TestCtrl, BusyInstanceRefusesAStartAndGoesOn) {
  run_on_service(1, STUB, 0);
  here.take(IPC_TRACE_CTRL);
  here.take(IPC_SV_CTRL);
  here.start(1, 3, 0, TEST_NO_SERVICE);
  std::vector<Sent> menu = here.take(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_TRUE(menu[0].is(MSG_MC_IND, TEST_IND_ENDED));
  EXPECT_EQ((V{menu[0].at(16), menu[0].at(17), menu[0].at(18), menu[0].at(19)}), (V{3, 2, 8, 0}));
  EXPECT_TRUE(here.take(IPC_SV_CTRL).empty());
  EXPECT_EQ(here.state(1), TEST_STATE_ACTIVATED);
  EXPECT_EQ(ptTest->a1tInst[1].eTestType, STUB);
  here.cc(IPC_MAIN_CTRL, 1, TEST_EV_STOP);
  std::vector<Sent> end = here.take(IPC_TRACE_CTRL);
  ASSERT_FALSE(end.empty());
  EXPECT_TRUE(end[0].is(MSG_MC_TEST));
  EXPECT_EQ(end[0].body(), (std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 0})) << "the stub's end record {0, 1}";
  EXPECT_EQ(end[0].at(7), 1) << "the index in header byte 7 too";
  end_on_service(1, 0);
  EXPECT_EQ(ended(1), (V{TEST_END_STOPPED, 8, 0}));
}

// Uploads count the parallel connections of their server profile, downloads one each; the request
// that would make the 26th connection is refused with error 120 and released with indication 6 alone.
TEST_F(TestCtrl, ConnectionLimitRefusesTheTwentySixth) {
  // The downloads and uploads wait in the contract stub here: only their count matters.
  std::vector<TEST_TYPE_ROW_TYPE> rows(a1tTestTypeTable, a1tTestTypeTable + dwNofTestTypeRows);
  for (TEST_TYPE_ROW_TYPE &r : rows) {
    if (r.a1bTypes[0] == 13 || r.a1bTypes[0] == 14) r.fpRegister = reg_test_contract_stub;
  }
  test_set_type_table(rows.data(), rows.size());
  struct Restore {
    ~Restore() { test_set_type_table(a1tTestTypeTable, dwNofTestTypeRows); }
  } restore;
  here.select_access(2);
  ALL_CONF_TYPE &c = ptTest->tConf;
  reinterpret_cast<uint8_t *>(&c.a1tIpProfile[0])[360] = 4;  // FTP upload: server profile 4
  c.a1tServerProfile[4][301] = 10;
  for (uint8_t i : {0, 1}) run_on_service(i, 14, 0);
  for (uint8_t i = 2; i <= 6; ++i) run_on_service(i, 13, 0);
  for (uint8_t i = 0; i <= 6; ++i) EXPECT_EQ(here.state(i), TEST_STATE_ACTIVATED) << "instance " << int(i);
  here.take(IPC_TRACE_CTRL);
  here.take(IPC_SV_CTRL);
  here.take(IPC_HAL_CTRL);

  here.start(7, 13, 0, TEST_NO_SERVICE);
  std::vector<Sent> menu = here.take(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_TRUE(menu[0].is(MSG_MC_IND, TEST_IND_ENDED));
  EXPECT_EQ((V{menu[0].at(17), menu[0].at(18), menu[0].at(19)}), (V{2, 8, 0}));
  EXPECT_TRUE(menu[1].is(MSG_MC_TEST));
  EXPECT_EQ(menu[1].at(5), 7);
  EXPECT_EQ(menu[1].body(), (std::vector<uint8_t>{0, 0, 120, 1, 0, 0, 0, 0}));
  EXPECT_NE(here.log().find("Max count(25) of simultan connections exceeded!"), std::string::npos);
  EXPECT_TRUE(here.take(IPC_SV_CTRL).empty());
  here.cc(IPC_MAIN_CTRL, 7, TEST_EV_RELEASE);
  EXPECT_EQ(here.indications(7), V{TEST_IND_RELEASED});
  EXPECT_TRUE(here.take(IPC_HAL_CTRL).empty());

  // A download that ended makes room.
  here.cc(IPC_MAIN_CTRL, 6, TEST_EV_STOP);
  end_on_service(6, 0);
  here.cc(IPC_MAIN_CTRL, 6, TEST_EV_RELEASE);
  here.take(IPC_TRACE_CTRL);
  here.start(7, 13, 0, TEST_NO_SERVICE);
  EXPECT_EQ(here.state(7), TEST_STATE_STARTING);
}

TEST_F(TestCtrl, PeerRequestsWaitForAnInstanceNumber) {
  for (uint16_t n = 0; n < 10; ++n) here.peer_request(11, 1, static_cast<uint16_t>(0x1200 + n));
  std::vector<Sent> menu = here.take(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 10u);
  for (uint16_t n = 0; n < 10; ++n) {
    EXPECT_TRUE(menu[n].is(MSG_MC_IND, TEST_IND_NUMBER_WANTED));
    EXPECT_EQ(menu[n].at(5), 10);
    EXPECT_EQ((V{menu[n].at(16), menu[n].at(17), menu[n].at(18), menu[n].at(19), menu[n].at(20)}),
              (V{11, 1, 15, n, 0x12}));
  }
  here.peer_request(11, 1, 0x3456);
  std::vector<Sent> refused = here.take(PEER);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].is(MSG_CE_TEST_COMMON));
  EXPECT_EQ(refused[0].body(), (std::vector<uint8_t>{0, 1, 0x34, 0x56}));
  EXPECT_EQ((V{refused[0].at(4), refused[0].at(5), refused[0].at(7)}), (V{3, 10, 10}));
  EXPECT_TRUE(here.take(IPC_TRACE_CTRL).empty());

  // The menu gives instance 4 to the request with magic 0x1203: it starts on the request's service.
  here.cc(IPC_MAIN_CTRL, 4, TEST_EV_NUMBER_GIVEN, 0, {11, 0, 0, 0x03, 0x12});
  std::vector<Sent> sv = here.take(IPC_SV_CTRL);
  ASSERT_EQ(sv.size(), 1u);
  EXPECT_EQ((V{sv[0].event(), sv[0].at(6), sv[0].at(7), sv[0].at(8)}), (V{TEST_EV_ACTIVATE, 1, 4, 11}));
  EXPECT_EQ(ptTest->a1tInst[4].wMagic, 0x1203);
  EXPECT_EQ(tTestPeerQueue.bCount, 9);
  // The same number again: the instance is busy, the requester is told, the request stays.
  here.peer_request(11, 1, 0x3457);
  here.take(IPC_TRACE_CTRL);
  here.cc(IPC_MAIN_CTRL, 4, TEST_EV_NUMBER_GIVEN, 0, {11, 0, 0, 0x57, 0x34});
  EXPECT_EQ(here.take(PEER).size(), 1u);
  EXPECT_EQ(tTestPeerQueue.bCount, 10);
  // Refused by the menu: the requester is told and the request goes.
  here.cc(IPC_MAIN_CTRL, 0, TEST_EV_NUMBER_REFUSED, 0, {11, 0, 0, 0x05, 0x12});
  std::vector<Sent> told = here.take(PEER);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].body(), (std::vector<uint8_t>{0, 1, 0x12, 0x05}));
  EXPECT_EQ(tTestPeerQueue.bCount, 9);
  // A requester that is no row of the table is not answered.
  here.peer_request(11, 1, 0x1111, 200);
  EXPECT_EQ(tTestPeerQueue.bCount, 9);
  EXPECT_NE(here.log().find("peer request from unknown process <200>"), std::string::npos);
}

// The incoming call of a peer goes straight to a running multi-call test.
TEST_F(TestCtrl, IncomingCallGoesToTheRunningMultiCall) {
  run_on_service(5, 29, 1);
  here.take(IPC_TRACE_CTRL);
  here.peer_request(12, 1, 0x77);
  EXPECT_TRUE(here.take(IPC_TRACE_CTRL).empty()) << "no number wanted";
  EXPECT_EQ(tTestPeerQueue.bCount, 0);
}

// Two sensitive tests: power management stops once, starts after the last one ends; a peer's test
// is not counted.
TEST_F(TestCtrl, PowerManagementIsOffWhileSensitiveTestsRun) {
  run_on_service(0, 13, 0);
  run_on_service(1, 26, 0);
  EXPECT_EQ(here.commands(), (std::vector<std::string>{"/etc/init.d/pm stop"}));
  for (uint8_t i : {0, 1}) {
    here.cc(IPC_MAIN_CTRL, i, TEST_EV_STOP);
    end_on_service(i, 0);
  }
  EXPECT_EQ(here.commands().size(), 1u);
  here.cc(IPC_MAIN_CTRL, 0, TEST_EV_RELEASE);
  EXPECT_EQ(here.commands().size(), 1u);
  here.cc(IPC_MAIN_CTRL, 1, TEST_EV_RELEASE);
  EXPECT_EQ(here.commands(), (std::vector<std::string>{"/etc/init.d/pm stop", "/etc/init.d/pm start"}));
  // A sensitive test on instance 10 counts and is uncounted when it returns to idle by itself.
  run_on_service(10, 13, 0);
  here.cc(IPC_MAIN_CTRL, 10, TEST_EV_STOP);
  end_on_service(10, 0);
  EXPECT_EQ(here.state(10), TEST_STATE_IDLE);
  EXPECT_EQ(here.commands().size(), 4u);
  EXPECT_EQ(ptTest->bPmCount, 0);
  // A peer's test neither stops nor starts it.
  here.peer_request(29, 1, 5);
  here.cc(IPC_MAIN_CTRL, 3, TEST_EV_NUMBER_GIVEN, 0, {29, 0, 0, 5, 0});
  EXPECT_EQ(here.state(3), TEST_STATE_STARTING);
  EXPECT_EQ(here.commands().size(), 4u);
}

// The end report of a test that another program asked for goes to trace_ctrl as MSG_CC_TEST_COMMON;
// the special-router types (37 to 40) report to the menu as well, not the types that share their
// rows (91 is a configuration update like 39).
TEST_F(TestCtrl, InternalRequesterGetsTheEndReport) {
  // Types 14, 40 and 91 wait in the contract stub here: their end comes with the stop.
  std::vector<TEST_TYPE_ROW_TYPE> rows(a1tTestTypeTable, a1tTestTypeTable + dwNofTestTypeRows);
  for (TEST_TYPE_ROW_TYPE &r : rows) {
    if (r.a1bTypes[0] == 14 || r.a1bTypes[0] == 40 || r.a1bTypes[0] == 91) r.fpRegister = reg_test_contract_stub;
  }
  test_set_type_table(rows.data(), rows.size());
  struct Restore {
    ~Restore() { test_set_type_table(a1tTestTypeTable, dwNofTestTypeRows); }
  } restore;
  for (uint8_t type : {40, 14, 91}) {
    SCOPED_TRACE(type);
    here.start(2, type, TEST_NO_SERVICE, TEST_NO_SERVICE, INTERN_ID);
    here.hal(2, TEST_EV_ACTIVATED);
    here.cc(IPC_MAIN_CTRL, 2, TEST_EV_STOP, 0, {}, INTERN_ID);
    std::vector<Sent> out;
    for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_IND)) EXPECT_EQ(s.event(), TEST_IND_ACTIVE) << "only the activation is indicated";
      else out.push_back(s);
    }
    ASSERT_GE(out.size(), 1u);
    EXPECT_TRUE(out[0].is(MSG_CC_TEST_COMMON, 3));
    EXPECT_EQ(out[0].bytes.size(), 15u + 39u);
    EXPECT_EQ((V{out[0].at(4), out[0].at(7), out[0].at(12), out[0].at(13), out[0].at(14)}), (V{16, 2, 0x5A, 4, 4}));
    EXPECT_EQ((V{out[0].at(16), out[0].at(17)}), (V{0, 1}));
    const bool record = out.size() > 1 && out[1].is(MSG_MC_TEST) && out[1].at(15) == 0;
    EXPECT_EQ(record, type == 40);
    here.hal(2, TEST_EV_DEACTIVATED);
    here.cc(IPC_MAIN_CTRL, 2, TEST_EV_RELEASE, 0, {}, INTERN_ID);
    EXPECT_EQ(here.state(2), TEST_STATE_IDLE);
    here.take(IPC_TRACE_CTRL);
  }
}

// A firmware update from the menu holds the lines' update checks off (item 93) before it starts and
// after it is released; a stop before the first acknowledgement starts nothing.
TEST_F(TestCtrl, FirmwareUpdateHandshakesItem93) {
  auto item93 = [&](int value) {
    for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
      if (s.is(MSG_MC_CONFIGURATION)) return s.at(15) == 1 && get_le16(&s.bytes[20]) == 93 && s.at(22) == value;
    }
    return false;
  };
  here.start(0, 38, 0, TEST_NO_SERVICE);
  EXPECT_TRUE(item93(1));
  EXPECT_EQ(ptTest->tConf.tManagementConfiguration[0], 1);
  EXPECT_TRUE(here.take(IPC_SV_CTRL).empty());
  here.handle(TcHere::msg(MSG_CC_CONFIGURATION_SET, {0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(events(IPC_SV_CTRL), V{TEST_EV_ACTIVATE});
  here.sv(0, TEST_EV_ACTIVATED, 0);
  here.hal(0, TEST_EV_ACTIVATED);
  here.cc(IPC_MAIN_CTRL, 0, TEST_EV_STOP);
  end_on_service(0, 0);
  here.take(IPC_TRACE_CTRL);
  here.cc(IPC_MAIN_CTRL, 0, TEST_EV_RELEASE, 0, {38});
  EXPECT_TRUE(item93(0));
  here.handle(TcHere::msg(MSG_CC_CONFIGURATION_SET, {0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(here.indications(0), V{TEST_IND_RELEASED});

  // Stopped before the menu took item 93.
  here.take(IPC_SV_CTRL);
  here.take(IPC_HAL_CTRL);
  here.start(1, 38, 0, TEST_NO_SERVICE);
  EXPECT_TRUE(item93(1));
  here.cc(IPC_MAIN_CTRL, 1, TEST_EV_STOP);
  here.handle(TcHere::msg(MSG_CC_CONFIGURATION_SET, {0, 0, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(item93(0));
  EXPECT_TRUE(here.take(IPC_SV_CTRL).empty());
  EXPECT_TRUE(here.take(IPC_HAL_CTRL).empty());
  here.handle(TcHere::msg(MSG_CC_CONFIGURATION_SET, {0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(here.indications(1), (V{TEST_IND_ENDED, TEST_IND_RELEASED}));
  EXPECT_EQ(here.state(1), TEST_STATE_IDLE);

  // Type 90 runs the same machine but is no firmware update of the menu's: it starts at once.
  here.take(IPC_TRACE_CTRL);
  here.start(2, 90, 0, TEST_NO_SERVICE);
  EXPECT_FALSE(item93(1));
  EXPECT_EQ(events(IPC_SV_CTRL), V{TEST_EV_ACTIVATE});
}

// A stop while hal_ctrl prepares the environment of a test without services: the late "ready" is
// answered with a removal, and the test ends when the environment is gone.
TEST_F(TestCtrl, StopBeforeTheEnvironmentIsReadyRemovesItWhenItComes) {
  here.start(4, 2, TEST_NO_SERVICE, TEST_NO_SERVICE);
  EXPECT_EQ(events(IPC_HAL_CTRL), V{TEST_EV_ACTIVATE});
  here.cc(IPC_MAIN_CTRL, 4, TEST_EV_STOP);
  EXPECT_TRUE(here.take(IPC_HAL_CTRL).empty());
  here.hal(4, TEST_EV_ACTIVATED);
  EXPECT_EQ(events(IPC_HAL_CTRL), V{TEST_EV_DEACTIVATE});
  EXPECT_EQ(here.state(4), TEST_STATE_HAL_TEST_ENV_STOPPING);
  here.hal(4, TEST_EV_DEACTIVATED);
  EXPECT_EQ(ended(4), (V{TEST_END_STOPPED, 8, 0}));
  EXPECT_TRUE(here.take(IPC_SV_CTRL).empty());
}

// A test without services still gives its environment back (indications 0, 2, 5, then 6).
TEST_F(TestCtrl, TestWithoutServicesReleasesItsEnvironment) {
  here.run_without_services(0, STUB);
  here.cc(IPC_MAIN_CTRL, 0, TEST_EV_STOP);
  EXPECT_EQ(events(IPC_HAL_CTRL), (V{TEST_EV_ACTIVATE, TEST_EV_DEACTIVATE}));
  here.hal(0, TEST_EV_DEACTIVATED);
  EXPECT_EQ(here.indications(0), (V{0, 2, 5}));
  EXPECT_TRUE(here.take(IPC_SV_CTRL).empty());
  here.cc(IPC_MAIN_CTRL, 0, TEST_EV_RELEASE);
  EXPECT_EQ(here.indications(0), V{6});
  // Instance 10 does not wait for a release.
  here.run_without_services(10, STUB);
  here.cc(IPC_MAIN_CTRL, 10, TEST_EV_STOP);
  here.hal(10, TEST_EV_DEACTIVATED);
  EXPECT_EQ(here.indications(10), (V{0, 2, 5}));
  EXPECT_EQ(here.state(10), TEST_STATE_IDLE);
}

// The negotiated IP version: setting 0 follows it; an unusable one ends a running test with one end
// record of error 131, and a starting one at once.
TEST_F(TestCtrl, UnusableIpVersionEndsTheTest) {
  auto info = [&](uint8_t index, uint8_t version) {
    LX_MSG_TYPE *m = TcHere::msg(MSG_CC_COMMON_INFO, {TEST_INFO_EV_IP_VERSION, version});
    m->tCtrl.bTestId = index;
    here.handle(m);
  };
  ptTest->tConf.tIpVersionTest[0] = 0;
  run_on_service(0, STUB, 0);
  info(0, 0);
  EXPECT_EQ(ptTest->a1tInst[0].tConf.tIpVersionTest[0], 1);
  EXPECT_EQ(ptTest->tConf.tIpVersionTest[0], 0) << "the process copy stays";

  ptTest->tConf.tIpVersionTest[0] = 2;
  run_on_service(1, STUB, 0);
  here.take(IPC_TRACE_CTRL);
  here.take(IPC_HAL_CTRL);
  info(1, 0);
  std::vector<Sent> out = here.take(IPC_TRACE_CTRL);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].is(MSG_MC_TEST));
  EXPECT_EQ(out[0].body(), (std::vector<uint8_t>{0, 0, 131, 1, 0, 0, 0, 0}));
  EXPECT_EQ(events(IPC_HAL_CTRL), V{TEST_EV_DEACTIVATE});
  end_on_service(1, 0);
  EXPECT_EQ(ended(1), (V{TEST_END_ERROR, 8, 1}));

  here.start(2, STUB, 0, TEST_NO_SERVICE);
  here.take(IPC_TRACE_CTRL);
  info(2, 0);
  out = here.take(IPC_TRACE_CTRL);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].body(), (std::vector<uint8_t>{0, 0, 131, 1, 0, 0, 0, 0}));
  EXPECT_EQ(here.state(2), TEST_STATE_HAL_TEST_ENV_STOPPING);
}

// Instance bytes out of range are logged and dropped; the next start works.
TEST_F(TestCtrl, BadInstanceBytesAreDropped) {
  here.start(11, 2, 0, TEST_NO_SERVICE);
  LX_MSG_TYPE *expiry = TcHere::msg(MSG_EXPIRY, std::vector<uint8_t>(13, 0));
  expiry->abBody[2] = 200;
  here.handle(expiry);
  here.handle(TcHere::msg(MSG_CC_CONFIGURATION_SET, {0, 0, 0, 0, 0, 0, 11}));
  here.handle(TcHere::msg(MSG_CC_COMMON, {}));
  const std::string log = here.log();
  EXPECT_NE(log.find("Received to high TestId=11"), std::string::npos);
  EXPECT_NE(log.find("MSG_EXPIRY: test instance <200> out of range"), std::string::npos);
  EXPECT_NE(log.find("MSG_CC_CONFIGURATION_SET: test instance <11> out of range"), std::string::npos);
  EXPECT_NE(log.find("too short"), std::string::npos);
  EXPECT_TRUE(here.take(IPC_SV_CTRL).empty());
  EXPECT_TRUE(here.take(IPC_TRACE_CTRL).empty());
  here.start(3, 2, 0, TEST_NO_SERVICE);
  EXPECT_EQ(events(IPC_SV_CTRL), V{TEST_EV_ACTIVATE});
}

// A timer started while another runs replaces it: only the newest expiry is the instance's.
TEST_F(TestCtrl, OnlyTheNewestTimerExpires) {
  test_select(ctx, 6);
  start_test_ctrl_timer(ctx, 1, 5);
  start_test_ctrl_timer_ms(ctx, 2, 300);
  std::vector<Sent> t = here.take(IPC_TIMER);
  ASSERT_EQ(t.size(), 3u) << "start, stop, start";
  EXPECT_TRUE(t[0].is(MSG_TIMER_START));
  EXPECT_TRUE(t[1].is(MSG_TIMER_STOP));
  auto expiry_of = [](const Sent &s) {
    LX_MSG_TYPE *m = TcHere::msg(MSG_EXPIRY, std::vector<uint8_t>(s.bytes.begin() + 15, s.bytes.begin() + 28));
    return m;
  };
  EXPECT_EQ((V{t[2].at(15), t[2].at(16), t[2].at(17), t[2].at(18)}), (V{0, 2, 6, 0}));
  ctx.ptMsg = expiry_of(t[0]);
  EXPECT_FALSE(started_test_ctrl_timer(ctx));
  release_msg(&ctx.ptMsg);
  ctx.ptMsg = expiry_of(t[2]);
  EXPECT_TRUE(started_test_ctrl_timer(ctx));
  EXPECT_EQ(test_ctrl_timer_id(ctx), 0);
  EXPECT_FALSE(started_test_ctrl_timer(ctx)) << "taken once";
  release_msg(&ctx.ptMsg);
}

// Registration: the spectrum analyzer finds its sweep presets, a running test keeps its
// configuration while a new one passes on to sv_ctrl unchanged.
TEST_F(TestCtrl, RegistrationPresetsAndConfigurationCopies) {
  here.run_without_services(0, 71);
  const uint8_t *area = ptTest->a1tInst[0].abTypeArea;
  EXPECT_EQ((std::vector<uint8_t>(area, area + 12)),
            (std::vector<uint8_t>{0, 0, 0, 0, 0x00, 0x24, 0x8F, 0x60, 0x01, 0x77, 0x00, 0xC8}));
  ASSERT_NE(ptTest->a1tInst[0].ptTypeSm, nullptr);
  EXPECT_EQ(adt_sm_get_state_id(&ptTest->a1tInst[0].ptTypeSm), 0u)
      << "without a service no sp_ctrl is named: the machine ended at its activation";

  ptTest->tConf.tIpVersionTest[0] = 2;
  run_on_service(1, 2, 0);
  here.take(IPC_SV_CTRL);
  // The menu's configuration list of one item (IP_VERSION_TEST_CONFIGURATION_ID = 1), internal form.
  std::vector<uint8_t> body = {1, 0, 0, 0, 7};
  body.push_back(0);
  body.push_back(IP_VERSION_TEST_CONFIGURATION_ID);
  body.push_back(1);
  LX_MSG_TYPE *m = TcHere::msg(MSG_CC_CONFIGURATION, body);
  m->tCtrl.bMsgTypeId = CONFIG_ID;
  here.handle(m);
  std::vector<Sent> sv = here.take(IPC_SV_CTRL);
  ASSERT_EQ(sv.size(), 1u);
  EXPECT_TRUE(sv[0].is(MSG_CC_CONFIGURATION));
  EXPECT_EQ(sv[0].body(), body);
  EXPECT_EQ(ptTest->tConf.tIpVersionTest[0], 1);
  EXPECT_EQ(ptTest->a1tInst[1].tConf.tIpVersionTest[0], 2);
}

// Receive buffers are reused without being cleared: what a short message does not hold is taken as
// zeros, never as the bytes an earlier message left behind (the all-reports flag and the report name
// of a result upload, the requester's byte 19, the line record of a service).
TEST_F(TestCtrl, ShortMessagesTakeNoBytesOfEarlierOnes) {
  auto reused = [](uint16_t type, const std::vector<uint8_t> &body) {
    LX_MSG_TYPE *m = TcHere::msg(type, body);
    memset(m->abBody + body.size(), 0xA5, LX_MSG_MAX_BODY - body.size());
    return m;
  };
  LX_MSG_TYPE *m = reused(MSG_CC_COMMON, {TEST_EV_START, 40, 0, TEST_NO_SERVICE});
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bTestId = 2;
  here.handle(m);
  const TEST_INSTANCE_TYPE &inst = ptTest->a1tInst[2];
  ASSERT_EQ(inst.eTestType, 40u);
  const std::vector<uint8_t> zeros(sizeof inst.abResultUploadRequest, 0);
  EXPECT_EQ(std::vector<uint8_t>(inst.abResultUploadRequest, inst.abResultUploadRequest + zeros.size()), zeros);
  EXPECT_EQ(inst.bRequesterByte19, 0);
  EXPECT_EQ(events(IPC_SV_CTRL), (V{TEST_EV_ACTIVATE}));

  m = reused(MSG_CC_COMMON, {TEST_EV_ACTIVATED, 192, 0, 2, 2});
  m->tCtrl.bTestId = 2;
  m->tCtrl.bSvcId = 0;
  here.handle(m);
  EXPECT_EQ(events(IPC_HAL_CTRL), (V{TEST_EV_ACTIVATE}));
  const auto *info = reinterpret_cast<const uint8_t *>(&inst.tServiceInfoA);
  EXPECT_EQ((V{info[0], info[3]}), (V{192, 2}));
  EXPECT_EQ(std::count(info + 4, info + sizeof inst.tServiceInfoA, 0), static_cast<long>(sizeof inst.tServiceInfoA - 4));
}

// In the hardware-basis access every indication is a device-test indication with the device-test
// instance, and the instance is idle again right after the end.
TEST_F(TestCtrl, HardwareBasisReportsDeviceTestIndications) {
  here.select_access(2, TEST_ACCESS_HW_BASIS);
  std::vector<uint8_t> body(1986, 0);
  body[0] = TEST_EV_START;
  body[1] = STUB;
  body[2] = body[3] = TEST_NO_SERVICE;
  LX_MSG_TYPE *m = TcHere::msg(MSG_CC_COMMON, body);
  m->tCtrl.bMsgTypeId = TEST_ID;
  m->tCtrl.bTestId = 1;
  m->tCtrl.bInstNr = 9;
  here.handle(m);
  here.hal(1, TEST_EV_ACTIVATED);
  here.cc(IPC_MAIN_CTRL, 1, TEST_EV_STOP);
  here.hal(1, TEST_EV_DEACTIVATED);
  V got;
  for (const Sent &s : here.take(IPC_TRACE_CTRL)) {
    if (s.is(MSG_MC_TEST)) continue;
    ASSERT_TRUE(s.is(MSG_MC_DEVICE_TEST_IND));
    EXPECT_EQ((V{s.at(4), s.at(5), s.at(16)}), (V{DEVICE_TEST_ID, 9, 9}));
    EXPECT_EQ(s.bytes.size(), 17u);
    got.push_back(s.event());
  }
  EXPECT_EQ(got, (V{0, 2, 5, 6}));
  EXPECT_EQ(here.state(1), TEST_STATE_IDLE);
}

// A restart of an ended test brings its services and environment up again and runs the same type
// machine from its state 0.
TEST_F(TestCtrl, RestartRunsTheTestAgain) {
  run_on_service(0, STUB, 4);
  here.cc(IPC_MAIN_CTRL, 0, TEST_EV_STOP);
  end_on_service(0, 4);
  ADT_SM_TYPE *machine = ptTest->a1tInst[0].ptTypeSm;
  here.take(IPC_SV_CTRL);
  here.take(IPC_TRACE_CTRL);
  here.cc(IPC_MAIN_CTRL, 0, TEST_EV_RESTART);
  EXPECT_EQ(events(IPC_SV_CTRL), V{TEST_EV_ACTIVATE});
  here.sv(0, TEST_EV_ACTIVATED, 4);
  here.hal(0, TEST_EV_ACTIVATED);
  EXPECT_EQ(here.indications(0), (V{0, 2}));
  EXPECT_EQ(here.state(0), TEST_STATE_ACTIVATED);
  EXPECT_EQ(ptTest->a1tInst[0].ptTypeSm, machine);
  EXPECT_EQ(adt_sm_get_state_id(&ptTest->a1tInst[0].ptTypeSm), 1u);
}

}  // namespace
}  // namespace testctrltest
