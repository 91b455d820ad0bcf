// The module frame with recording stub modules: selection, start in slot order and stop in reverse,
// the refusals of the selection, the update checks left out without internet, and reruns after a
// configuration change.
#include <algorithm>

#include "vl_ctrl/vl_fixture.h"

namespace vltest {
namespace {

constexpr uint8_t SV = IPC_SV_CTRL, PPTP = IPC_PPTP_CTRL, MENU = IPC_TRACE_CTRL;
using Modules = VlTest;

// The slots whose machine got a message of that type and event, in order.
std::vector<int> slots_run(uint8_t vl, uint16_t type, uint8_t event) {
  std::vector<int> out;
  for (const ModuleRun &r : VlTest::runs) {
    if (r.vl == vl && r.type == type && r.event == event) out.push_back(r.slot);
  }
  return out;
}

// Remote management on VL 0: internet access, JSON provisioning, NTP and TR-069, besides routing.
void remote_management(VlTest &t, ALL_CONF_TYPE &c, VIRTUAL_PROFILE_TYPE &rec) {
  c.tTr069Lock[0] = 0;
  rec.tServices.bRemoteManagement = 1;
}

TEST_F(Modules, StartInSlotOrderStopInReverse) {
  remote_management(*this, conf(), record(0));
  cc(SV, 0, 0, CC_EV_ACTIVATE);
  confirm(0, PPTP);
  EXPECT_EQ(slots_run(0, MSG_CC_COMMON, CC_EV_ACTIVATED), (std::vector<int>{1, 3, 4, 6, 7}));
  EXPECT_EQ(ind_codes(take(MENU), 0), (std::vector<int>{0, 2}));
  EXPECT_EQ(state(0), VL_STATE_ACTIVATED);
  cc(SV, 0, 0, CC_EV_DEACTIVATE);
  EXPECT_EQ(slots_run(0, MSG_CC_COMMON, CC_EV_DEACTIVATE), (std::vector<int>{7, 6, 4, 3, 1}));
  const std::vector<Sent> down = take(PPTP);
  ASSERT_EQ(down.size(), 2u);
  EXPECT_TRUE(down[1].is(MSG_CC_COMMON, CC_EV_DEACTIVATE));
  EXPECT_EQ(state(0), VL_STATE_STOPPING);
}

TEST_F(Modules, ModuleFallingIdleWhileStartingFailsTheVl) {
  remote_management(*this, conf(), record(0));
  failing[VL_SLOT_TR069_JSON] = true;
  cc(SV, 0, 0, CC_EV_ACTIVATE);
  confirm(0, PPTP);
  EXPECT_EQ(slots_run(0, MSG_CC_COMMON, CC_EV_ACTIVATED), (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(ind_codes(take(MENU), 0), (std::vector<int>{0, 3}));
  EXPECT_EQ(cc_events(take(SV)), (std::vector<int>{CC_EV_FAILED}));
  EXPECT_EQ(state(0), VL_STATE_DEACT_AWAITING);
}

// A failed selection ends the start: the services hear of the failure only.
TEST_F(Modules, SecondBgpLineAndLockedRemoteManagementFail) {
  record(27).tBgp.bMode = 1;
  record(28).tBgp.bMode = 2;
  cc(SV, 8, 27, CC_EV_ACTIVATE);
  confirm(27);
  EXPECT_EQ(slots_run(27, MSG_CC_COMMON, CC_EV_ACTIVATED), (std::vector<int>{1, 2}));
  take(SV);
  take(MENU);
  cc(SV, 9, 28, CC_EV_ACTIVATE);
  confirm(28);
  const std::vector<Sent> menu = take(MENU);
  auto bgpd = std::find_if(menu.begin(), menu.end(), [](const Sent &s) { return s.is(MSG_MC_COMMON_BGPD, 0); });
  ASSERT_NE(bgpd, menu.end());
  EXPECT_EQ(bgpd->at(16), 5);
  EXPECT_EQ(ind_codes(menu, 28), (std::vector<int>{0, 3}));
  EXPECT_EQ(cc_events(take(SV)), (std::vector<int>{CC_EV_FAILED}));
  EXPECT_TRUE(slots_run(28, MSG_CC_COMMON, CC_EV_ACTIVATED).empty());
  EXPECT_EQ(state(28), VL_STATE_DEACT_AWAITING);

  conf().tTr069Lock[0] = 1;
  record(1).tServices.bRemoteManagement = 1;
  cc(SV, 1, 1, CC_EV_ACTIVATE);
  confirm(1);
  const std::vector<Sent> locked = take(MENU);
  EXPECT_EQ(ind_codes(locked, 1), (std::vector<int>{0, 3}));
  auto tr069 = std::find_if(locked.begin(), locked.end(), [](const Sent &s) { return s.is(MSG_MC_VL_TR069_IND, 0); });
  ASSERT_NE(tr069, locked.end());
  EXPECT_EQ(tr069->at(16), 0);
  EXPECT_EQ(tr069->at(17), 11);
  EXPECT_EQ(cc_events(take(SV)), (std::vector<int>{CC_EV_FAILED}));
}

// Firmware and configuration checks on a cloud-service line whose server is in its subnet.
void update_checks(VlTest &t, ALL_CONF_TYPE &c) {
  c.tFirmwareUpdate[5] = 1;
  c.tFirmwareUpdate[4] = 0;
  c.tConfigUpdate[1] = 1;
  c.tConfigUpdate[0] = 0;
  strcpy(reinterpret_cast<char *>(&c.a1tCloudServer[0][1]), "10.1.0.9/updates");
}

TEST_F(Modules, NoInternetLeavesTheUpdateChecksOut) {
  select_access(4, 0, 1);
  remote_management(*this, conf(), record(0));
  update_checks(*this, conf());
  cc(SV, 0, 0, CC_EV_ACTIVATE);
  confirm(0, PPTP);
  // The internet access stub leaves its result "no internet".
  EXPECT_EQ(slots_run(0, MSG_CC_COMMON, CC_EV_ACTIVATED), (std::vector<int>{1, 3, 4, 6, 7}));
  EXPECT_EQ(ind_codes(take(MENU), 0), (std::vector<int>{0, 2}));
  EXPECT_EQ(state(0), VL_STATE_ACTIVATED);
  // With internet the checks run after the others.
  cc(SV, 0, 0, CC_EV_DEACTIVATE);
  cc(PPTP, 0, 0, CC_EV_DEACTIVATED);
  runs.clear();
  vl::tVlCtrl.bFwCheckOwner = vl::tVlCtrl.bConfigCheckOwner = vl::tVlCtrl.bNtpOwner = 0;
  vl::tVlCtrl.a1tInst[0].tInternetAccess.bResult = VL_IA_INTERNET;
  cc(SV, 0, 0, CC_EV_ACTIVATE);
  vl::tVlCtrl.a1tInst[0].tInternetAccess.bResult = VL_IA_INTERNET;  // the check's finding
  confirm(0, PPTP);
  EXPECT_EQ(slots_run(0, MSG_CC_COMMON, CC_EV_ACTIVATED), (std::vector<int>{1, 3, 4, 6, 7, 8, 9, 10}));
}

TEST_F(Modules, NtpSwitchedOnRerunsSlot6OnActiveLinesOnly) {
  select_access(4, 0, 1);
  conf().tDateTime[10] = 0;  // the NTP server: an IPv4 address
  const uint8_t server[] = {5, 0, 1, 10};
  memcpy(&conf().tDateTime[11], server, 4);
  cc(SV, 0, 0, CC_EV_ACTIVATE);
  confirm(0, PPTP);
  cc(SV, 1, 1, CC_EV_ACTIVATE);
  ASSERT_EQ(state(0), VL_STATE_ACTIVATED);
  ASSERT_EQ(state(1), VL_STATE_STARTING);
  runs.clear();
  // A configuration list with the date-and-time item, NTP switched on.
  std::vector<uint8_t> body = {1, 0, 0, 0x12, 0x34, 0, DATE_TIME_CONFIGURATION_ID};
  std::vector<uint8_t> item(81, 0);
  memcpy(item.data(), conf().tDateTime, 81);
  item[0] = 1;
  body.insert(body.end(), item.begin(), item.end());
  deliver(msg(MSG_CC_CONFIGURATION, SV, 0, 0, body));
  EXPECT_EQ(conf().tDateTime[0], 1);
  EXPECT_EQ(slots_run(0, MSG_CE_VL_COMMON, CE_VL_EV_MODULE_RERUN), (std::vector<int>{VL_SLOT_NTP}));
  EXPECT_TRUE(slots_run(1, MSG_CE_VL_COMMON, CE_VL_EV_MODULE_RERUN).empty());
  EXPECT_EQ(vl::tVlCtrl.bNtpOwner, 1);
  const std::vector<Sent> passed = take(PPTP);
  ASSERT_FALSE(passed.empty());
  EXPECT_TRUE(passed.back().is(MSG_CC_CONFIGURATION)) << "passed on to pptp_ctrl";
  EXPECT_EQ(state(0), VL_STATE_ACTIVATED);
}

}  // namespace
}  // namespace vltest
