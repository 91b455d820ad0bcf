// The physical-line instance driven message by message through pl_ctrl's dispatch, with what it
// sends to if_ctrl, hal_ctrl, the menu (trace_ctrl) and the timer service read back from the
// queues: its states, its users, the menu reports, the timer, and bad input.
#include <gtest/gtest.h>

#include "common_lib/configuration/source/predicates.h"
#include "phys/pl_test.h"
#include "phys/source/pl_common.h"
#include "phys/source/pl_inst.h"

namespace phystest {
namespace {

constexpr uint8_t ETH0 = PL_ETH0;
// Access and mode numbers passed to select_access.
constexpr uint8_t ACCESS_ETH = 3, ROUTER = 2, BRIDGE = 1;

class PlMachine : public PlTest {
 protected:
  // Each test starts with access 3, router mode and eth0, unless it calls select_access again.
  void SetUp() override { select_access(ACCESS_ETH, ROUTER, ETH0); }

  // VL 3 asks for eth0, the menu confirms, hal_ctrl reports the hardware and the port its ready:
  // the line is ACTIVATED, the link not yet up.
  void open_eth0(uint8_t vl = 3) {
    // Event 7 asks for the line. The CC_CONF with ev=1 is the menu's confirmation, hal(8) the
    // hardware report and eth_ind(0) the port's ready report.
    request(vl, 7);
    in("MSG_CC_CONF class=0 pl=2 ev=1", IPC_MAIN_CTRL);
    hal(8);
    eth_ind(0);
    ASSERT_EQ(state(), PL_STATE_ACTIVATED);
    forget_all();
  }
  // Link up is type 1, status 3, speed 0. ASSERT_NO_FATAL_FAILURE stops the calling test if
  // opening asserted.
  void up_eth0(uint8_t vl = 3) {
    ASSERT_NO_FATAL_FAILURE(open_eth0(vl));
    eth_ind(1, 3, 0);
    forget_all();
  }
  // Called before checks that must see only traffic that comes later.
  void forget_all() { pl.forget(); }
};

TEST_F(PlMachine, ARequestWaitsForTheMenuThenOpensThePortAndReportsTheLineUp) {
  // Before the menu answers, the instance is STARTING. Only the menu report with event 0 has gone
  // out.
  request(3, 7);
  EXPECT_EQ(state(), PL_STATE_STARTING);
  std::vector<Msg> menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_TRUE(menu[0].is("MSG_MC_IND len=126 class=0 inst=2 svc=38 test=0 addr8=0 vl=0 instnr=0 pl=2 module=0 "
                         "sender=13 receiver=10 ev=0 u8@17=0"))
      << menu[0].describe();
  EXPECT_TRUE(sent(IPC_HAL_CTRL).empty()) << "nothing goes to hal_ctrl before the menu confirms";

  // A confirmation with ev=0 yields only menu report 8; ev=1 opens the line. That sends event 7 to
  // hal_ctrl and starts the open timer.
  in("MSG_CC_CONF class=0 pl=2 ev=0", IPC_MAIN_CTRL);
  EXPECT_EQ(brief(IPC_TRACE_CTRL), std::vector<std::string>{"MSG_MC_IND 8"});
  in("MSG_CC_CONF class=0 pl=2 ev=1", IPC_MAIN_CTRL);
  EXPECT_EQ(state(), PL_STATE_ACTIVATING_P1);
  EXPECT_EQ(brief(IPC_TRACE_CTRL), std::vector<std::string>{"MSG_MC_IND 1"});
  std::vector<Msg> to_hal = sent(IPC_HAL_CTRL);
  ASSERT_EQ(to_hal.size(), 1u);
  EXPECT_TRUE(to_hal[0].is("MSG_CC_COMMON len=1986 class=0 pl=2 instnr=3 vl=3 ev=7")) << to_hal[0].describe();
  std::vector<Msg> timer = sent(IPC_TIMER);
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_TRUE(timer[0].is("MSG_TIMER_START hex@15=66020000 be32@37=30000")) << timer[0].describe();

  // The hardware report moves the line to ACTIVATING_P2 and asks the port to open, event 0,
  // carrying the port name. The same timer is stopped and started again.
  hal(8);
  EXPECT_EQ(state(), PL_STATE_ACTIVATING_P2);
  to_hal = sent(IPC_HAL_CTRL);
  ASSERT_EQ(to_hal.size(), 1u);
  EXPECT_TRUE(to_hal[0].is("MSG_CE_PL_ETH_REQ len=104 class=0 pl=2 inst=255 ev=0 u8@31=1 str@34=morva"))
      << to_hal[0].describe();
  EXPECT_EQ(brief(IPC_TIMER), (std::vector<std::string>{"MSG_TIMER_STOP 102", "MSG_TIMER_START 102"}));

  // The ready report stops the timer and sends the Ethernet copy to the menu. The users wait for
  // the link.
  eth_ind(0);
  EXPECT_EQ(state(), PL_STATE_ACTIVATED);
  EXPECT_EQ(brief(IPC_TIMER), std::vector<std::string>{"MSG_TIMER_STOP 102"});
  EXPECT_TRUE(sent(IPC_IF_CTRL).empty()) << "no answer before the link is up";
  menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_TRUE(menu[0].is("MSG_MC_PL_ETH_IND len=21 class=0 inst=2 pl=2 sender=13 receiver=18 ev=0"))
      << menu[0].describe();

  eth_ind(1, 3, 3);  // link up at 2.5 Gbit/s
  std::vector<Msg> up = sent(IPC_IF_CTRL);
  // Link up sends three messages to VL 3's if_ctrl: event 13, then event 8 with the base interface
  // name, then the rates. 0x09C4 is 2500, matching the 2.5 Gbit/s, and the value appears twice.
  ASSERT_EQ(up.size(), 3u);
  EXPECT_TRUE(up[0].is("MSG_CC_COMMON class=1 pl=2 instnr=3 vl=3 sender=13 receiver=10 ev=13 hex@16=030201"))
      << up[0].describe();
  EXPECT_TRUE(up[1].is("MSG_CC_COMMON class=1 pl=2 instnr=3 sender=13 receiver=10 ev=8 hex@1968=02020000001b "
                       "str@1974=e1.6"))
      << up[1].describe();
  EXPECT_TRUE(up[2].is("MSG_CC_COMMON_INFO len=11 class=0 inst=2 pl=2 instnr=3 sender=13 receiver=10 ev=0 "
                       "hex@16=03000009C4 hex@21=03000009C4"))
      << up[2].describe();
  EXPECT_EQ(brief(IPC_TRACE_CTRL), (std::vector<std::string>{"MSG_MC_IND 2", "MSG_MC_PL_ETH_IND 1"}));

  // The same link up again changes nothing but the copy.
  eth_ind(1, 3, 3);
  // Repeating link up while already up sends no user message.
  EXPECT_TRUE(sent(IPC_IF_CTRL).empty());
  EXPECT_EQ(brief(IPC_TRACE_CTRL), std::vector<std::string>{"MSG_MC_PL_ETH_IND 1"});
}

TEST_F(PlMachine, ASecondUserIsAnsweredAtOnceAndTheLastOneClosesTheLine) {
  // A user arriving on a line that is already up gets the three link-up messages at once, numbered
  // with its own VL.
  ASSERT_NO_FATAL_FAILURE(up_eth0(3));
  request(4, 7);
  EXPECT_EQ(brief(IPC_IF_CTRL),
            (std::vector<std::string>{"MSG_CC_COMMON 13 nr=4", "MSG_CC_COMMON 8 nr=4", "MSG_CC_COMMON_INFO 0 nr=4"}));

  // VL 3 leaves with byte 16 set. It is answered with event 10 at once. The line stays ACTIVATED
  // for VL 4 and nothing goes to hal_ctrl.
  request(3, 9, ETH0, "u8@16=1");
  EXPECT_EQ(brief(IPC_IF_CTRL), std::vector<std::string>{"MSG_CC_COMMON 10 nr=3"});
  EXPECT_TRUE(sent(IPC_HAL_CTRL).empty());
  EXPECT_EQ(state(), PL_STATE_ACTIVATED);

  // The last user leaving starts the close. The state becomes STOPPING, the menu gets report 4 and
  // the port gets event 1 with no payload. The user's answer waits.
  request(4, 9, ETH0, "u8@16=1");
  EXPECT_EQ(state(), PL_STATE_STOPPING);
  EXPECT_EQ(brief(IPC_TRACE_CTRL), std::vector<std::string>{"MSG_MC_IND 4"});
  std::vector<Msg> to_hal = sent(IPC_HAL_CTRL);
  ASSERT_EQ(to_hal.size(), 1u);
  EXPECT_TRUE(to_hal[0].is("MSG_CE_PL_ETH_REQ len=104 class=0 pl=2 ev=1 u8@31=0 u8@34=0")) << "the event alone";
  EXPECT_TRUE(sent(IPC_IF_CTRL).empty());

  // The port's term report sends event 9 to hal_ctrl and restarts the timer.
  eth_ind(2);  // the port asks for its hardware to be taken down
  to_hal = sent(IPC_HAL_CTRL);
  ASSERT_EQ(to_hal.size(), 1u);
  EXPECT_TRUE(to_hal[0].is("MSG_CC_COMMON len=1986 class=0 pl=2 ev=9")) << to_hal[0].describe();
  EXPECT_EQ(brief(IPC_TIMER), (std::vector<std::string>{"MSG_TIMER_STOP 102", "MSG_TIMER_START 102",
                                                        "MSG_TIMER_STOP 102", "MSG_TIMER_START 102"}))
      << "the close timer, then the terminate timer";
  EXPECT_EQ(brief(IPC_TRACE_CTRL), std::vector<std::string>{"MSG_MC_PL_ETH_IND 2"});

  // hal_ctrl's event 10 releases the instance. Only then does VL 4 get its event 10 answer, and
  // the menu gets event 5.
  hal(10);
  EXPECT_EQ(state(), -1) << "the instance is released";
  std::vector<Msg> menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_TRUE(menu[0].is("MSG_MC_IND ev=5 u8@17=1")) << menu[0].describe();
  EXPECT_EQ(brief(IPC_IF_CTRL), std::vector<std::string>{"MSG_CC_COMMON 10 nr=4"});
}

TEST_F(PlMachine, ADeactivationWhileOpeningIsReplayedOnceThePortIsReady) {
  request(3, 7);
  in("MSG_CC_CONF class=0 pl=2 ev=1", IPC_MAIN_CTRL);
  hal(8);
  // A deactivation arriving in ACTIVATING_P2 is held. The state stays until the port is ready.
  request(3, 9, ETH0, "u8@16=1");
  EXPECT_EQ(state(), PL_STATE_ACTIVATING_P2);
  pl.forget();

  // The held deactivation runs right after the ready report, so the line goes straight to
  // STOPPING.
  eth_ind(0);
  EXPECT_EQ(state(), PL_STATE_STOPPING) << "the deferred deactivation ran after the ready report";
  EXPECT_EQ(brief(IPC_TRACE_CTRL), (std::vector<std::string>{"MSG_MC_IND 4", "MSG_MC_PL_ETH_IND 0"}));
  // A link that comes up during STOPPING still sends its rates, but no event 8, and logs that it
  // was ignored.
  eth_ind(1, 3, 0);
  EXPECT_EQ(brief(IPC_IF_CTRL), std::vector<std::string>{"MSG_CC_COMMON_INFO 0 nr=3"})
      << "no event 8 for a line that is closing, only its rates";
  EXPECT_EQ(log_count("ignored that interface is up again, because in state<PL_STATE_STOPPING>"), 1u);
  eth_ind(2);
  hal(10);
  EXPECT_EQ(brief(IPC_IF_CTRL), std::vector<std::string>{"MSG_CC_COMMON 10 nr=3"});
  EXPECT_EQ(state(), -1);
}

TEST_F(PlMachine, ADeferredDeactivationThatReleasesTheLineEndsTheReadyReport) {
  // In bridge mode a close flag of 0 releases a line that was never up. Two such requests are
  // queued while the port opens.
  select_access(ACCESS_ETH, BRIDGE, ETH0);
  request(3, 7);
  in("MSG_CC_CONF class=0 pl=2 ev=1", IPC_MAIN_CTRL);
  hal(8);
  request(3, 9, ETH0, "u8@16=0");  // close flag 0 on a line never up: released without a close
  request(3, 9, ETH0, "u8@16=0");
  pl.forget();
  // The ready report runs the held deactivation. The instance is released: VL 3 gets one answer
  // and no close request is sent.
  in("MSG_CE_PL_ETH_IND class=0 len=21 pl=2 ev=0", IPC_HAL_CTRL);
  EXPECT_EQ(state(), -1);
  EXPECT_EQ(brief(IPC_IF_CTRL), std::vector<std::string>{"MSG_CC_COMMON 10 nr=3"});
  EXPECT_TRUE(sent(IPC_HAL_CTRL).empty()) << "no close request";
}

TEST_F(PlMachine, LinkLossTellsEveryUserAndHoldsTheLineUntilTheyLeave) {
  ASSERT_NO_FATAL_FAILURE(up_eth0(3));
  request(4, 7);
  pl.forget();
  // Link down moves to ABORTING and sends event 11 to each user. Byte 10 holds the user's VL, 3
  // then 4.
  eth_ind(1, 2);  // link down
  EXPECT_EQ(state(), PL_STATE_ABORTING);
  std::vector<Msg> to_if = sent(IPC_IF_CTRL);
  ASSERT_EQ(to_if.size(), 2u);
  for (const Msg &m : to_if) EXPECT_TRUE(m.is("MSG_CC_COMMON ev=11 u8@20=0 u8@21=0")) << m.describe();
  EXPECT_EQ(to_if[0].at(10), 3);
  EXPECT_EQ(to_if[1].at(10), 4);
  EXPECT_EQ(brief(IPC_TRACE_CTRL), (std::vector<std::string>{"MSG_MC_IND 3", "MSG_MC_PL_ETH_IND 1"}));

  // A new request fails at once; the link-down report goes to every user again.
  request(5, 7);
  EXPECT_EQ(brief(IPC_IF_CTRL),
            (std::vector<std::string>{"MSG_CC_COMMON 11 nr=3", "MSG_CC_COMMON 11 nr=4", "MSG_CC_COMMON 11 nr=5"}));

  // The users leave; the last one closes the line (eth0 in router mode even with the link gone).
  request(3, 9, ETH0, "u8@19=1");
  EXPECT_EQ(brief(IPC_IF_CTRL), std::vector<std::string>{"MSG_CC_COMMON 10 nr=3"});
  request(4, 9);
  EXPECT_TRUE(sent(IPC_IF_CTRL).empty()) << "no answer without the answer-at-once flag";
  request(5, 9);
  EXPECT_EQ(state(), PL_STATE_STOPPING);
  EXPECT_EQ(brief(IPC_HAL_CTRL), std::vector<std::string>{"MSG_CE_PL_ETH_REQ 1"});
}

TEST_F(PlMachine, TheRemovalOfEth0IsReportedInTheFailure) {
  ASSERT_NO_FATAL_FAILURE(up_eth0(3));
  // Removal also sends event 11, but with byte 21 set to 1 where link loss had 0.
  eth_ind(3, 0);  // device removed
  std::vector<Msg> to_if = sent(IPC_IF_CTRL);
  ASSERT_EQ(to_if.size(), 1u);
  EXPECT_TRUE(to_if[0].is("MSG_CC_COMMON ev=11 u8@20=0 u8@21=1")) << to_if[0].describe();
  EXPECT_EQ(log_count("ETH_IND_DEVICE_STATUS"), 1u);
  // A second removal in ABORTING only adds the "ignored" log line.
  eth_ind(3, 0);
  EXPECT_EQ(log_count("ignored that interface is removed, because in state<PL_STATE_ABORTING>"), 1u);
}

TEST_F(PlMachine, TheHardwareBasisActivatesAtOnceWithoutMenuReports) {
  // With access 19 the request skips the menu and goes straight to hal_ctrl. No state report or
  // copy reaches trace_ctrl during the whole bring-up.
  select_access(19, 0, ETH0);
  request(3, 7);
  EXPECT_EQ(state(), PL_STATE_ACTIVATING_P1);
  EXPECT_EQ(brief(IPC_HAL_CTRL), std::vector<std::string>{"MSG_CC_COMMON 7"});
  hal(8);
  eth_ind(0);
  eth_ind(1, 3, 0);
  EXPECT_EQ(brief(IPC_TRACE_CTRL), std::vector<std::string>{}) << "neither state reports nor copies";
}

TEST_F(PlMachine, LinesFromInternalEthernetOnAndInternalRequestsActivateAtOnce) {
  // A request for PL_ETH5 needs no menu confirmation. A class 16 request also activates at once:
  // the pl=4 message puts PL_ETH2 into ACTIVATING_P1.
  request(3, 7, PL_ETH5);
  EXPECT_EQ(state(PL_ETH5), PL_STATE_ACTIVATING_P1);
  in("MSG_CC_COMMON class=16 len=1986 pl=4 instnr=1 ev=7");
  EXPECT_EQ(state(PL_ETH2), PL_STATE_ACTIVATING_P1);
}

TEST_F(PlMachine, ACloseFlagOfZeroReleasesALostLineWithoutClosingItButInRouterModeOnEth0) {
  // In bridge mode a close flag of 0 on a line that is not up releases it silently.
  select_access(ACCESS_ETH, BRIDGE, ETH0);
  request(3, 9, ETH0, "u8@16=0");
  EXPECT_EQ(state(), -1);
  EXPECT_TRUE(sent(IPC_HAL_CTRL).empty());
  EXPECT_TRUE(sent(IPC_TRACE_CTRL).empty());

  // In router mode eth0 is closed anyway. The state is STOPPING and a close request goes out. No
  // timer starts because no duration has been set.
  select_access(ACCESS_ETH, ROUTER, ETH0);
  request(3, 9, ETH0, "u8@16=0");
  EXPECT_EQ(state(), PL_STATE_STOPPING);
  EXPECT_EQ(brief(IPC_HAL_CTRL), std::vector<std::string>{"MSG_CE_PL_ETH_REQ 1"});
  EXPECT_TRUE(sent(IPC_TIMER).empty()) << "no timer while no duration is set";
  // Two menu messages follow; the second reports event 5 with byte 17 set to 2.
  hal(10);
  std::vector<Msg> menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_TRUE(menu[1].is("MSG_MC_IND ev=5 u8@17=2")) << menu[1].describe();
}

// A lost line released without closing leaves its port open, and the port reports its link to
// the next request of the line as well: while that one waits for the menu there is no hardware
// data (no base interface), and nothing is reported; once the line is opened it comes up with
// hal_ctrl's data.
TEST_F(PlMachine, AnOpenPortsReportsBeforeTheLineHasItsHardwareDataTellNobody) {
  // VL 20's request waits for the menu. The open port's ready and link-up reports arrive
  // meanwhile: the line stays STARTING and no user or menu state message goes out.
  select_access(ACCESS_ETH, BRIDGE, ETH0);
  request(20, 7);
  ASSERT_EQ(state(), PL_STATE_STARTING);
  forget_all();
  eth_ind(0);
  eth_ind(1, 3, 0);
  EXPECT_EQ(state(), PL_STATE_STARTING);
  for (const Msg &m : sent(IPC_IF_CTRL)) EXPECT_FALSE(m.is("MSG_CC_COMMON")) << "no user is told: " << m.describe();
  for (const Msg &m : sent(IPC_TRACE_CTRL)) EXPECT_FALSE(m.is("MSG_MC_IND")) << m.describe();

  // Once confirmed and opened, link up reaches VL 20 with hal_ctrl's base interface name.
  in("MSG_CC_CONF class=0 pl=2 ev=1", IPC_MAIN_CTRL);
  hal(8);
  eth_ind(0);
  ASSERT_EQ(state(), PL_STATE_ACTIVATED);
  forget_all();
  eth_ind(1, 3, 0);
  std::vector<Msg> up = sent(IPC_IF_CTRL);
  ASSERT_GE(up.size(), 2u);
  EXPECT_TRUE(up[1].is("MSG_CC_COMMON ev=8 instnr=20 str@1974=e1.6")) << up[1].describe();
}

TEST_F(PlMachine, TheTimerDurationComesFromTheOpcbUpdateAndAnExpiryIsReported) {
  // A duration of 0 sends no timer message, but the update still creates an IDLE instance.
  in("MSG_CE_OPCB_UPDATE_IND class=0 pl=2 len=5 ev=0 be32@16=0", IPC_HAL_CTRL);
  EXPECT_TRUE(sent(IPC_TIMER).empty()) << "0 seconds change nothing";
  EXPECT_EQ(state(), PL_STATE_IDLE) << "the message made the instance";
  // 40 seconds appear as 40000 in the timer start.
  in("MSG_CE_OPCB_UPDATE_IND class=0 pl=2 len=5 ev=0 be32@16=40", IPC_HAL_CTRL);
  std::vector<Msg> timer = sent(IPC_TIMER);
  ASSERT_EQ(timer.size(), 1u);
  EXPECT_TRUE(timer[0].is("MSG_TIMER_START hex@15=66020001 be32@37=40000")) << timer[0].describe();
  in("MSG_CE_OPCB_UPDATE_IND class=0 pl=2 len=5 ev=1 be32@16=40", IPC_HAL_CTRL);
  EXPECT_EQ(log_count("rcvd MSG_CE_OPCB_UPDATE_IND with unknown bEvent<1>"), 1u);

  // An expiry in IDLE is no message of that state; in STARTING it goes to the menu.
  in("MSG_EXPIRY len=13 class=0 hex@15=66020001", IPC_TIMER);
  EXPECT_EQ(log_count("unknown msg type <273>"), 1u);
  // In STARTING the expiry becomes a system error for the menu carrying the timer text. The state
  // is unchanged and the text is logged once.
  request(3, 7);
  pl.forget();
  in("MSG_EXPIRY len=13 class=0 hex@15=66020001", IPC_TIMER);
  std::vector<Msg> menu = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(menu.size(), 1u);
  EXPECT_TRUE(menu[0].is("MSG_MC_SYSTEM_ERROR len=102 class=4 inst=2 ev=66 u8@16=1")) << menu[0].describe();
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&menu[0].bytes[17])),
            "ZER350_K710M - PL: TimerId<102><PL_TIMER_IFACE_OPEN> expired");
  EXPECT_EQ(state(), PL_STATE_STARTING);
  EXPECT_EQ(log_count("TimerId<102><PL_TIMER_IFACE_OPEN> expired"), 1u);
}

TEST_F(PlMachine, BadInputIsLoggedOnceAndDroppedAndTheNextRequestWorks) {
  struct Case {
    std::string text;
    std::string log;
  };
  // Each bad message must add exactly one log line, send nothing on any neighbouring queue and
  // leave no instance. The bad inputs are an out-of-range VL or line, an unknown class, or a body
  // shorter than its message type needs.
  const Case cases[] = {
      {"MSG_CC_COMMON class=1 len=1986 pl=2 instnr=60 ev=7", "illegal VL number <60>"},
      {"MSG_CC_COMMON class=1 len=1986 pl=2 instnr=60 ev=9", "illegal VL number <60>"},
      {"MSG_CC_COMMON class=1 len=1986 pl=45 instnr=3 ev=7", "illegal ePhysicLineId<45>"},
      {"MSG_CC_COMMON class=9 len=1986 pl=2 instnr=3 ev=7", "unknown bMsgTypeID<9>"},
      {"MSG_CE_OPCB_UPDATE_IND class=0 pl=2 len=2 ev=0", "a body of 2 bytes, 5 needed"},
      {"MSG_EXPIRY class=0 len=3 hex@15=660200", "a body of 3 bytes, 13 needed"},
      {"MSG_CC_COMMON class=1 len=0 pl=2 instnr=3", "a body of 0 bytes, 1 needed"},
      {"MSG_EXPIRY class=0 len=13 hex@15=9B2D0001", "illegal ePhysicLineId<45>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const std::string before = pl.log();
    in(c.text);
    const std::string added = pl.log().substr(before.size());
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    EXPECT_NE(added.find(c.log), std::string::npos) << added;
    for (uint8_t q : NEIGHBOURS) EXPECT_TRUE(sent(q).empty());
    for (PL_INST_TYPE *inst : a1ptPlInst) EXPECT_EQ(inst, nullptr);
  }
  // After all the bad input, a normal request still gets the first menu report.
  request(3, 7);
  EXPECT_EQ(brief(IPC_TRACE_CTRL), std::vector<std::string>{"MSG_MC_IND 0"});
}

TEST_F(PlMachine, ALineWithoutPortHasAnInstanceButNoOperations) {
  // A GPON line gets an instance and walks its states. Its family has no port, so start, open and
  // indications are only logged as not called; hal_ctrl sees just event 7.
  request(3, 7, PL_GPON_SFP2);
  EXPECT_EQ(log_count("unknown LX_PL_TYPE <9>"), 1u);
  in("MSG_CC_CONF class=0 pl=9 ev=1", IPC_MAIN_CTRL);
  hal(8, PL_GPON_SFP2);
  EXPECT_EQ(state(PL_GPON_SFP2), PL_STATE_ACTIVATING_P2);
  EXPECT_EQ(log_count("no port for LX_PL_TYPE <9>: start not called"), 1u);
  EXPECT_EQ(log_count("no port for LX_PL_TYPE <9>: open not called"), 1u);
  in("MSG_CE_PL_GPON_IND class=0 len=210 pl=9 ev=0", IPC_HAL_CTRL);
  EXPECT_EQ(log_count("no port for LX_PL_TYPE <9>: ind not called"), 1u);
  EXPECT_EQ(brief(IPC_HAL_CTRL), std::vector<std::string>{"MSG_CC_COMMON 7"});
}

// The access reported with a line (event 13): Ethernet on the Ethernet lines in the bridge and router
// modes (and on eth1..eth4 in mode 7), the profile's access otherwise.
TEST_F(PlMachine, TheAccessOfALineByTheProfileMode) {
  struct Case {
    uint8_t mode, line, access;
  };
  // Modes 1, 2, 4 and 5 give access 3 on the Ethernet lines and on PL_WLAN, which is logged. XDSL
  // keeps 12. Mode 7 gives 3 only for eth1..eth4; every other mode gives the profile's 12.
  const Case cases[] = {
      {1, PL_ETH0, 3},  {2, PL_ETH5, 3},     {4, PL_LAN_TEST, 3}, {5, PL_ETH_SFP3, 3}, {2, PL_WLAN, 3},
      {2, PL_XDSL, 12}, {7, PL_ETH1, 3},     {7, PL_ETH4, 3},     {7, PL_ETH0, 12},    {7, PL_LAN4, 12},
      {3, PL_ETH0, 12}, {6, PL_ETH2, 12},    {9, PL_ETH2, 12},    {0, PL_ETH0, 12},
  };
  for (const Case &c : cases) {
    // The profile access is 12, so 12 marks a line that kept the profile's access.
    select_access(12, c.mode, PL_ETH0);
    EXPECT_EQ(pl_inst_try_access_default_set(c.line), c.access) << int(c.mode) << "/" << int(c.line);
  }
  EXPECT_EQ(log_count("set AP_ACCESS_WLAN if PL_WLAN used as client"), 1u);
}

TEST_F(PlMachine, PortNamesAreStoredCutToElevenCharacters) {
  const std::pair<uint8_t, std::string> names[] = {
      {PL_USB_MOBILE_RADIO, "usb_mobile_"}, {PL_BLUETOOTH_USB, "bluetooth_u"}, {PL_XGSPON_SFP1, "xgspon_sfp1"},
      {PL_ETH0, "eth0"}};
  for (const auto &[line, name] : names) {
    // A confirmation with ev=0 creates the instance. The stored name is cut to eleven characters,
    // e.g. "usb_mobile_".
    in("MSG_CC_CONF class=0 ev=0 pl=" + std::to_string(line), IPC_MAIN_CTRL);
    ASSERT_NE(a1ptPlInst[line], nullptr);
    EXPECT_EQ(std::string(a1ptPlInst[line]->caPortName), name);
  }
}

TEST_F(PlMachine, MenuCommandsGoToHalOrReopenThePort) {
  // A menu command with event 5 is passed to hal_ctrl with the same body.
  in("MSG_CC_CMD class=0 pl=2 len=27 ev=5 hex@16=0102 u8@41=9", IPC_MAIN_CTRL);
  std::vector<Msg> to_hal = sent(IPC_HAL_CTRL);
  ASSERT_EQ(to_hal.size(), 1u);
  EXPECT_TRUE(to_hal[0].is("MSG_CE_CMD len=27 class=0 inst=13 pl=2 ev=5 hex@16=0102 u8@41=9")) << to_hal[0].describe();

  ASSERT_NO_FATAL_FAILURE(up_eth0(3));
  // On an open line, command 7 reopens the port with event 0, while command 4 is passed on to
  // hal_ctrl.
  in("MSG_CC_CMD class=0 pl=2 len=1 ev=7", IPC_MAIN_CTRL);
  EXPECT_EQ(brief(IPC_HAL_CTRL), std::vector<std::string>{"MSG_CE_PL_ETH_REQ 0"});
  in("MSG_CC_CMD class=0 pl=2 len=1 ev=4", IPC_MAIN_CTRL);
  EXPECT_EQ(brief(IPC_HAL_CTRL), std::vector<std::string>{"MSG_CE_CMD 4"});
}

TEST_F(PlMachine, AHardwareUpdateRenamesTheBaseInterfaceForTheAnsweredUsers) {
  ASSERT_NO_FATAL_FAILURE(up_eth0(3));
  // Hardware update 14 with a name sends event 14 with the new name to the user. A later update
  // without a name repeats the stored one.
  hal(14, ETH0, "str@1974=e1.7");
  std::vector<Msg> to_if = sent(IPC_IF_CTRL);
  ASSERT_EQ(to_if.size(), 1u);
  EXPECT_TRUE(to_if[0].is("MSG_CC_COMMON ev=14 instnr=3 hex@1968=0202 str@1974=e1.7")) << to_if[0].describe();
  hal(14, ETH0);  // no name: the old one stays
  to_if = sent(IPC_IF_CTRL);
  ASSERT_EQ(to_if.size(), 1u);
  EXPECT_TRUE(to_if[0].is("MSG_CC_COMMON ev=14 str@1974=e1.7")) << to_if[0].describe();
}

TEST_F(PlMachine, ConfigurationIsAppliedAndTheSameMessageGoesOnToHal) {
  select_access(0, 0, 38);
  // Device configuration from if_ctrl is stored, so MAC byte 5 becomes 0xAB, and is sent on to
  // hal_ctrl unchanged.
  in("MSG_CC_DEVICE_CONFIG class=5 len=185 hex@17=0200000000AB", IPC_IF_CTRL);
  std::vector<Msg> to_hal = sent(IPC_HAL_CTRL);
  ASSERT_EQ(to_hal.size(), 1u);
  EXPECT_TRUE(to_hal[0].is("MSG_CC_DEVICE_CONFIG class=5 len=185 hex@17=0200000000AB")) << to_hal[0].describe();
  EXPECT_EQ(ptAllConf->tDeviceConfig.abDeviceMac[5], 0xAB);
  // A class 5 COMMON_INFO is logged as unknown type 152 and goes nowhere.
  in("MSG_CC_COMMON_INFO class=5 len=11 ev=0", IPC_IF_CTRL);
  EXPECT_EQ(log_count("unknown msg type <152>"), 1u);
  EXPECT_TRUE(sent(IPC_HAL_CTRL).empty());
}

}  // namespace
}  // namespace phystest
