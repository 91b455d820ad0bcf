// The VL machine against its services and its lower process: activation, joiners and leavers,
// failures, restart, the IPTV wait, the delegated prefix, the capture file and bad input.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "vl_ctrl/vl_fixture.h"

namespace vltest {
namespace {

// Row ids of the processes around vl_ctrl; the menu's messages arrive in the trace_ctrl row.
constexpr uint8_t SV = IPC_SV_CTRL, PPTP = IPC_PPTP_CTRL, IP = IPC_IP_CTRL, MENU = IPC_TRACE_CTRL;

using Lines = VlTest;

// Keeps the messages whose byte 6 holds the service slot and lists their events through cc_events,
// so INFO events read as 100 + event: {108, 13, 8, 100} is INFO 8, COMMON 13, COMMON 8, INFO 0.
std::vector<int> events_of(const std::vector<Sent> &got, uint8_t svc) {
  std::vector<Sent> of;
  for (const Sent &s : got) {
    if (s.at(6) == svc) of.push_back(s);
  }
  return VlTest::cc_events(of);
}

TEST_F(Lines, ActivationWithoutModulesIsReportedThenStoppedByTheConfirmer) {
  cc(SV, 10, 20, CC_EV_ACTIVATE);
  const std::vector<Sent> down = take(PPTP);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(down[0].is(MSG_CC_COMMON, CC_EV_ACTIVATE));
  // Byte 16, the first union byte, is 0 for a plain start; a restart carries VL_RESTART_LINE
  // there.
  EXPECT_EQ(down[0].at(16), 0);
  EXPECT_EQ(down[0].at(9), 20);
  confirm(20);
  // Code 0 at the start request, code 2 once the line is confirmed.
  EXPECT_EQ(ind_codes(take(MENU), 20), (std::vector<int>{0, 2}));
  EXPECT_EQ(events_of(take(SV), 10), (std::vector<int>{108, 13, 8, 100}));
  EXPECT_EQ(state(20), VL_STATE_ACTIVATED);
  // Deactivation goes to ip_ctrl, which confirmed the line.
  cc(SV, 10, 20, CC_EV_DEACTIVATE, {1});
  const std::vector<Sent> stop = take(IP);
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_TRUE(stop[0].is(MSG_CC_COMMON, CC_EV_DEACTIVATE));
  cc(IP, 10, 20, CC_EV_DEACTIVATED);
  const std::vector<Sent> menu = take(MENU);
  EXPECT_EQ(ind_codes(menu, 20), (std::vector<int>{4, 5}));
  EXPECT_EQ(menu.back().at(17), VL_STOP_BY_SERVICE);
  // Byte 18 carries the failure cause; a stop by the service reports 6.
  EXPECT_EQ(menu.back().at(18), 6);
  EXPECT_EQ(events_of(take(SV), 10), (std::vector<int>{10}));
  EXPECT_EQ(state(20), VL_STATE_IDLE);
}

TEST_F(Lines, JoinersLeaversAndIdleDeactivation) {
  // An idle VL answers a deactivation at once.
  cc(SV, 4, 21, CC_EV_DEACTIVATE);
  // No lower process is involved: the menu gets a MSG_MC_COMMON_VL and the stopped code 5, the
  // service its deactivated event.
  const std::vector<Sent> menu = take(MENU);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_TRUE(menu[0].is(MSG_MC_COMMON_VL, 0));
  EXPECT_EQ(std::vector<uint8_t>(menu[0].bytes.begin() + 16, menu[0].bytes.begin() + 20),
            (std::vector<uint8_t>{1, 1, 0, 0}));
  EXPECT_EQ(ind_codes(menu, 21), (std::vector<int>{5}));
  EXPECT_EQ(events_of(take(SV), 4), (std::vector<int>{10}));

  cc(SV, 10, 20, CC_EV_ACTIVATE);
  confirm(20);
  // Drains the start's reports so the joiner's messages are counted alone.
  take(SV);
  take(MENU);
  // A joiner is reported at once; the first of two leavers only unregisters.
  cc(SV, 11, 20, CC_EV_ACTIVATE);
  EXPECT_EQ(events_of(take(SV), 11), (std::vector<int>{108, 13, 8, 100}));
  cc(SV, 10, 20, CC_EV_DEACTIVATE);
  EXPECT_EQ(events_of(take(SV), 10), (std::vector<int>{10}));
  EXPECT_TRUE(take(IP).empty());
  EXPECT_TRUE(take(MENU).empty());
  EXPECT_EQ(state(20), VL_STATE_ACTIVATED);
  cc(SV, 11, 20, CC_EV_DEACTIVATE);
  // Only the last leaver sends the deactivation down, to ip_ctrl.
  EXPECT_EQ(take(IP).size(), 1u);
}

TEST_F(Lines, LowerFailureWaitsForEveryServiceToLeave) {
  cc(SV, 10, 20, CC_EV_ACTIVATE);
  take(PPTP);
  take(MENU);
  // Failure union bytes 0 to 5; byte 3, the 9, is the cause that later reaches the menu.
  cc(PPTP, 10, 20, CC_EV_FAILED, {0, 0, 0, 9, 3, 4});
  EXPECT_EQ(ind_codes(take(MENU), 20), (std::vector<int>{3}));
  std::vector<Sent> sv = take(SV);
  ASSERT_EQ(sv.size(), 1u);
  EXPECT_TRUE(sv[0].is(MSG_CC_COMMON, CC_EV_FAILED));
  // The six failure bytes reach the service unchanged at wire bytes 16 to 21.
  EXPECT_EQ(std::vector<uint8_t>(sv[0].bytes.begin() + 16, sv[0].bytes.begin() + 22),
            (std::vector<uint8_t>{0, 0, 0, 9, 3, 4}));
  // A joiner of the failing VL hears of the failure at once.
  cc(SV, 11, 20, CC_EV_ACTIVATE);
  sv = take(SV);
  ASSERT_EQ(sv.size(), 1u);
  EXPECT_EQ(sv[0].at(6), 11);
  EXPECT_EQ(sv[0].at(19), 9);
  cc(SV, 10, 20, CC_EV_DEACTIVATE);
  // The failed VL waits for its last service before sending anything down.
  EXPECT_TRUE(take(PPTP).empty());
  cc(SV, 11, 20, CC_EV_DEACTIVATE);
  const std::vector<Sent> down = take(PPTP);
  ASSERT_EQ(down.size(), 1u);
  // The deactivation goes to pptp_ctrl, the process that reported the failure.
  EXPECT_TRUE(down[0].is(MSG_CC_COMMON, CC_EV_DEACTIVATE));
  cc(PPTP, 10, 20, CC_EV_DEACTIVATED);
  const std::vector<Sent> menu = take(MENU);
  EXPECT_EQ(ind_codes(menu, 20), (std::vector<int>{4, 5}));
  EXPECT_EQ(menu.back().at(17), VL_STOP_FAILURE);
  EXPECT_EQ(menu.back().at(18), 9);
  EXPECT_EQ(events_of(take(SV), 10), (std::vector<int>{10}));
  EXPECT_EQ(events_of(take(SV), 11), (std::vector<int>{}));
  EXPECT_EQ(state(20), VL_STATE_IDLE);
}

TEST_F(Lines, RestartWhileStartingActivatesAgainWithoutANewRequestTaken) {
  cc(SV, 10, 20, CC_EV_ACTIVATE);
  take(PPTP);
  take(MENU);
  // Union byte 1 on a deactivated while starting asks for a restart: vl_ctrl activates again
  // itself and tells the menu nothing.
  cc(PPTP, 10, 20, CC_EV_DEACTIVATED, {1});
  const std::vector<Sent> down = take(PPTP);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(down[0].is(MSG_CC_COMMON, CC_EV_ACTIVATE));
  EXPECT_EQ(down[0].at(16), VL_RESTART_LINE);
  EXPECT_TRUE(ind_codes(take(MENU), 20).empty());
  EXPECT_EQ(state(20), VL_STATE_STARTING);
  confirm(20);
  // Only code 2 follows, since the start was already reported before the restart.
  EXPECT_EQ(ind_codes(take(MENU), 20), (std::vector<int>{2}));
}

TEST_F(Lines, DataLineWaitsForTheIptvLine) {
  // Access 0 in mode 2, with VL 0 as the data line and VL 2 as the IGMP line, both in ISP box
  // mode.
  select_access(0, 2);
  list_vl(IP_LINE_DATA, 0);
  list_vl(IP_LINE_IGMP, 2);
  record(0).tDhcpClient.bIspBoxMode = 1;
  record(2).tDhcpClient.bIspBoxMode = 1;
  cc(SV, 0, 0, CC_EV_ACTIVATE);
  // The data line is held back until the IPTV line is active.
  EXPECT_TRUE(take(PPTP).empty());
  EXPECT_EQ(state(0), VL_STATE_WAIT_FOR_VL_IPTV);
  cc(SV, 2, 2, CC_EV_ACTIVATE);
  std::vector<Sent> down = take(PPTP);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].at(9), 2);
  confirm(2);
  down = take(PPTP);
  ASSERT_EQ(down.size(), 1u) << "VL 0 starts once VL 2 is active";
  EXPECT_EQ(down[0].at(9), 0);
  // VL 0 goes down under its own service slot 0 as soon as VL 2 is confirmed.
  EXPECT_EQ(down[0].at(6), 0);
  EXPECT_EQ(state(0), VL_STATE_STARTING);
}

TEST_F(Lines, DelegatedPrefixIsHandedOnOncePerWantedEvent) {
  std::vector<uint8_t> prefix(1 + CC_DHCPV6_DP_RECORD_SIZE, 0);
  prefix[1] = 0x20;
  // Record byte 0 and record byte 16 sit at body bytes 1 and 18, and so at wire bytes 16 and 33 of
  // the handed message.
  prefix[18] = 56;
  auto dp = [&](uint8_t event) {
    std::vector<uint8_t> b = prefix;
    b[0] = event;
    deliver(msg(MSG_CC_DHCPV6_DP, IP, 0, 0, b));
  };
  dp(CC_DHCPV6_DP_EV_WANTED);
  // A wanted event alone hands nothing while no prefix is held.
  EXPECT_TRUE(take(IP).empty());
  dp(CC_DHCPV6_DP_EV_RECEIVED);
  std::vector<Sent> got = take(IP);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].is(MSG_CC_DHCPV6_DP, CC_DHCPV6_DP_EV_HANDED));
  EXPECT_EQ(got[0].at(9), 22);
  EXPECT_EQ(got[0].at(16), 0x20);
  EXPECT_EQ(got[0].at(33), 56);
  dp(CC_DHCPV6_DP_EV_RECEIVED);
  EXPECT_TRUE(take(IP).empty()) << "not wanted again";
  dp(CC_DHCPV6_DP_EV_WANTED);
  // A new wanted event hands the held prefix at once.
  EXPECT_EQ(take(IP).size(), 1u);
}

TEST_F(Lines, CaptureFileIsMovedToItsCopyOnlyWhenRegular) {
  record(20).bCapture = 1;
  mkdir((root / "home/vl_id__20").c_str(), 0755);
  // One full start and stop through ip_ctrl, returning the last menu message, which is the stopped
  // indication.
  auto run_and_stop = [&]() {
    cc(SV, 10, 20, CC_EV_ACTIVATE);
    confirm(20);
    cc(SV, 10, 20, CC_EV_DEACTIVATE);
    cc(IP, 10, 20, CC_EV_DEACTIVATED);
    take(SV);
    take(IP);
    take(PPTP);
    return take(MENU).back();
  };
  std::ofstream(root / "home/vl_id__20/VL_20.pcap") << "capture";
  Sent stopped = run_and_stop();
  EXPECT_EQ(stopped.event(), VL_IND_STOPPED);
  // Byte 20 flags a moved capture; the copy's path starts at byte 21 and the original file name at
  // byte 81.
  EXPECT_EQ(stopped.at(20), 1);
  // The path is reported as seen from the sandbox root.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&stopped.bytes[21])), "/home/vl_id__20/VL_20_copy.pcap");
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&stopped.bytes[81])), "VL_20.pcap");
  EXPECT_EQ(testsupport::read_file(root / "home/vl_id__20/VL_20_copy.pcap"), "capture");
  // A link in place of the capture file is left where it is.
  std::ofstream(root / "other") << "other";
  ASSERT_EQ(symlink((root / "other").c_str(), (root / "home/vl_id__20/VL_20.pcap").c_str()), 0);
  stopped = run_and_stop();
  // An empty path at byte 21 means nothing was moved; the link's target keeps its content and the
  // old copy stays.
  EXPECT_EQ(stopped.at(21), 0);
  EXPECT_EQ(testsupport::read_file(root / "other"), "other");
  EXPECT_EQ(testsupport::read_file(root / "home/vl_id__20/VL_20_copy.pcap"), "capture");
}

TEST_F(Lines, HardwareBasisAccessSendsNoStateIndications) {
  select_access(VL_ACCESS_HW_BASIS);
  cc(SV, 10, 20, CC_EV_ACTIVATE);
  confirm(20);
  // Services still get their full report; only the menu indications are left out.
  EXPECT_TRUE(ind_codes(take(MENU), 20).empty());
  EXPECT_EQ(events_of(take(SV), 10), (std::vector<int>{108, 13, 8, 100}));
}

// Bad input gets one log line and is dropped; the next request is served.
TEST_F(Lines, BadInputIsLoggedAndDropped) {
  auto msg2appl = [&](const char *line) {
    // A 126-byte MSG_2_APPL body with the command text at byte 1 and its argument line at byte 26.
    std::vector<uint8_t> b(126, 0);
    strcpy(reinterpret_cast<char *>(&b[1]), "VL-VPN-connect");
    strcpy(reinterpret_cast<char *>(&b[26]), line);
    return msg(MSG_2_APPL, IPC_NONE, 0, 0, b);
  };
  auto expiry = [&]() {
    std::vector<uint8_t> b(TIMER_HANDLE_SIZE, 0);
    // Byte 2 of the timer handle names VL 200.
    b[2] = 200;
    return msg(MSG_EXPIRY, IPC_TIMER, 0, 0, b);
  };
  struct Case {
    const char *what;
    std::function<LX_MSG_TYPE *()> make;
  } cases[] = {
      {"msg2appl 77", [&] { return msg2appl("77"); }},
      {"msg2appl abc", [&] { return msg2appl("abc"); }},
      {"VL byte 9 = 60", [&] { return msg(MSG_CC_COMMON, SV, 0, 60, {CC_EV_ACTIVATE}); }},
      {"expiry VL 200", expiry},
      {"20-byte MSG_CE_VL_COMMON", [&] { return msg(MSG_CE_VL_COMMON, 0, 0, 20, std::vector<uint8_t>(5, 0)); }},
      {"service slot 40", [&] { return msg(MSG_CC_COMMON, SV, 40, 20, {CC_EV_ACTIVATE}); }},
      {"short failure", [&] { return msg(MSG_CC_COMMON, PPTP, 0, 20, {CC_EV_FAILED, 0, 0}); }},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    deliver(c.make());
    const std::string err = testing::internal::GetCapturedStderr();
    // Each bad message must give exactly one log line, tagged VL[MAIN].
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
    EXPECT_NE(err.find("VL[MAIN]"), std::string::npos) << c.what;
    EXPECT_TRUE(take(SV).empty()) << c.what;
    EXPECT_TRUE(take(PPTP).empty()) << c.what;
    // A start after every case shows the input was dropped without disturbing VL 20; the stop and
    // the takes empty the rows for the next case.
    cc(SV, 10, 20, CC_EV_ACTIVATE);
    EXPECT_EQ(take(PPTP).size(), 1u) << c.what << ": the next request is served";
    cc(SV, 10, 20, CC_EV_DEACTIVATE);
    cc(PPTP, 10, 20, CC_EV_DEACTIVATED);
    take(SV);
    take(PPTP);
    take(MENU);
  }
}

}  // namespace
}  // namespace vltest
