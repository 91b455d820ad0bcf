// if_ctrl, if_ctrl_vlan and bridge, each run by the test process itself as its row
// (testsupport::ModuleHere) over real FIFOs, with the network seam recording the commands: the
// orders, the edge cases of the machines and the sharing of the VLAN devices.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common_lib/configuration/source/predicates.h"
#include "phys/if_ctrl/source/if_ctrl.h"
#include "support/module_here.h"
#include "support/netsys_record.h"
#include "support/topology.h"

namespace {

using testsupport::Msg;

// Index of the access profile every fixture selects: configure points both bAccessProfileI and
// ptSelectedAccessProfile at this slot, so a test that edits a1tAccessProfile[PROFILE] changes the
// profile the processes use.
constexpr uint8_t PROFILE = 3;

// An Ethernet router on eth0 with line 5 the first data line and line 6 the first VoIP line.
void configure(ALL_CONF_TYPE &c, uint8_t access = 3, uint8_t mode = 2) {
  // Unlike the fuzz target, this configure does not clear the configuration first. It only sets
  // the fields below, so every fixture calls it right after its init.
  ACCESS_PROFILE_TYPE &ap = c.a1tAccessProfile[PROFILE];
  ap.bAccess = access;
  ap.tSettings.bMode = mode;
  ap.tSettings.bIpProfileIndex = 1;
  ap.bPlType = 2;
  ap.bSecondPlType = 7;
  c.a1tIpProfile[1].atLines[0].atVl[0] = {5, 1};
  c.a1tIpProfile[1].atLines[1].atVl[0] = {6, 1};
  c.bAccessProfileI = PROFILE;
  c.ptSelectedAccessProfile.set(&ap);
  // The tests that change access-profile fields after configure call update_access_mode_flags
  // again, so these derived flags must be rebuilt after each such change.
  update_access_mode_flags(&c);
}

void tags(ALL_CONF_TYPE &c, uint8_t vl, std::initializer_list<std::pair<uint16_t, uint8_t>> t) {
  VL_VLAN_TYPE &v = c.a1tVirtualProfile[vl].tVlan;
  // Clears the priorities and any earlier tags too. A test that wants a priority, as the
  // gratuitous-ARP one does, sets it after this call.
  v = {};
  v.bTagCount = static_cast<uint8_t>(t.size());
  unsigned i = 0;
  for (const auto &[id, tpid] : t) {
    v.atTag[i].wVlanId = id;
    v.atTag[i++].bTpidIndex = tpid;
  }
}

// The test process stands in as one row. It hands each message straight to that row's dispatch and
// then reads what the row wrote to its neighbours' queues.
class Here : public ::testing::Test {
 protected:
  Here(uint8_t own, std::initializer_list<uint8_t> neighbours, void (*dispatch)(LX_MSG_TYPE **))
      : here_(own, neighbours, "here.log", true), dispatch_(dispatch) {}

  // A message from kpeer's words, sent by a row.
  void in(const std::string &text, uint8_t from) {
    // A null message means the text did not parse. ASSERT_NE then returns only from this helper,
    // and the test goes on and fails on its later expectations.
    LX_MSG_TYPE *m = testsupport::msg_from_text(text, from);
    ASSERT_NE(m, nullptr) << text;
    dispatch_(&m);
    // Collecting right after the dispatch moves everything the dispatch sent into here_'s
    // per-queue buffers before the next message comes in.
    here_.collect();
  }
  // Decodes and then clears the queue's buffer, so each call returns only what arrived since the
  // last look. Calling it and ignoring the result throws messages away, which is how forget works.
  std::vector<Msg> sent(uint8_t queue) {
    here_.collect();
    std::vector<Msg> out;
    for (const std::vector<uint8_t> &b : here_.got(queue)) out.push_back(testsupport::msg_from_bytes(b));
    here_.got(queue).clear();
    return out;
  }
  // "NAME ev" of each message a queue received since the last look.
  std::vector<std::string> brief(uint8_t queue) {
    std::vector<std::string> out;
    for (const Msg &m : sent(queue)) out.push_back(m.name() + " " + std::to_string(m.event()));
    return out;
  }
  // take_lines empties the record, so tests call commands() just to drop the commands made so far
  // before the step they check.
  std::vector<std::string> commands() { return net_.take_lines(); }
  // Unlike sent and commands, this searches the whole log. A line logged earlier in the test still
  // matches.
  bool logged(const std::string &text) const { return here_.log().find(text) != std::string::npos; }

  testsupport::ModuleHere here_;
  testsupport::NetsysRecord net_;
  void (*dispatch_)(LX_MSG_TYPE **);
};

// ---------------------------------------------------------------- if_ctrl

class IfCtrl : public Here {
 protected:
  IfCtrl()
      : Here(IPC_IF_CTRL,
             {IPC_VL_CTRL, IPC_IP_CTRL, IPC_BRIDGE, IPC_IF_CTRL_BASE_MAIN, IPC_IF_CTRL_VLAN, IPC_PL_CTRL, IPC_HAL_CTRL,
              IPC_TCPDUMP, IPC_TRACE_CTRL},
             if_ctrl_dispatch) {
    // Only if_ctrl is started here. The rows listed above are only queues whose messages the test
    // reads back.
    if_ctrl_init();
    configure(*if_ctrl_conf());
  }
  // Frees what if_ctrl holds, so no line's state carries over into the next test.
  ~IfCtrl() override { if_ctrl_free_all(); }

  // An activation request from ip_ctrl for one virtual line. The first test shows it leads to an
  // ev 7 to pl_ctrl.
  void activate(int vl = 5) { in("MSG_CC_COMMON class=1 len=1986 svc=3 vl=" + std::to_string(vl) + " ev=7", IPC_IP_CTRL); }
  // Messages from pl_ctrl carry the virtual line in instnr and the physical line in pl. The
  // physical line is 2 unless a test names another one, such as 7 or 1.
  void pl(int ev, const std::string &more = "", int vl = 5, int line = 2) {
    in("MSG_CC_COMMON class=1 len=1986 instnr=" + std::to_string(vl) + " pl=" + std::to_string(line) +
           " ev=" + std::to_string(ev) + " " + more,
       IPC_PL_CTRL);
  }
  // Line up (ev 8) with the hardware name e1.6 at 1974. The base request repeats that name at 17
  // and the be32 value 27 at 41.
  void line_up(int vl = 5, int line = 2) { pl(8, "u8@1968=2 be32@1970=27 str@1974=e1.6", vl, line); }
  // The base row's answer (ev 3): the result at 16, the base name at 17, and six bytes at 37 that
  // the VLAN request carries on unchanged at 37.
  void base(int result, const std::string &name = "e1.6", int vl = 5) {
    in("MSG_CC_IF_COMMON class=1 len=43 vl=" + std::to_string(vl) + " ev=3 u8@16=" + std::to_string(result) +
           " str@17=" + name + " hex@37=020000000001",
       IPC_IF_CTRL_BASE_MAIN);
  }
  // The VLAN row's answer (ev 6): the result at 16, a flag at 17 and the interface name at 18.
  // These are the three fields IfVlan::answer reads.
  void vlan(int result, const std::string &name = "e1.6.7", int vl = 5) {
    in("MSG_CC_IF_COMMON class=1 len=43 vl=" + std::to_string(vl) + " ev=6 u8@16=" + std::to_string(result) +
           " u8@17=1 str@18=" + name,
       IPC_IF_CTRL_VLAN);
  }
  // Each step answers the request the step before it caused: activation, then line up, then the
  // base answer, then the VLAN answer. After the last one the line is IF_STATE_ACTIVATED.
  void up_to_activated() {
    activate();
    line_up();
    base(1);
    vlan(1);
  }
  void forget() {
    // Every neighbour queue except IPC_BRIDGE. The if_ctrl tests never read the bridge queue.
    for (uint8_t q : {IPC_VL_CTRL, IPC_IP_CTRL, IPC_IF_CTRL_BASE_MAIN, IPC_IF_CTRL_VLAN, IPC_PL_CTRL, IPC_HAL_CTRL,
                      IPC_TCPDUMP, IPC_TRACE_CTRL}) {
      sent(q);
    }
  }
};

TEST_F(IfCtrl, ActivationTakesTheLayersInOrderAndReportsLineInfoBeforeTheInterface) {
  // Set before the activation so the TCPDUMP start message below is sent.
  if_ctrl_conf()->a1tVirtualProfile[5].bCapture = 1;
  activate();
  EXPECT_EQ(brief(IPC_PL_CTRL), std::vector<std::string>{"MSG_CC_COMMON 7"});
  line_up();
  EXPECT_EQ(brief(IPC_VL_CTRL), std::vector<std::string>{"MSG_CC_COMMON 12"});
  std::vector<Msg> req = sent(IPC_IF_CTRL_BASE_MAIN);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0].is("MSG_CC_IF_COMMON vl=5 ev=2 u8@16=1 str@17=e1.6 u8@37=3 be16@38=513 be32@41=27")) << req[0].describe();
  base(1);
  req = sent(IPC_IF_CTRL_VLAN);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0].is("MSG_CC_IF_COMMON vl=5 ev=5 u8@16=1 str@17=e1.6 hex@37=020000000001 u8@43=3 u8@44=1"))
      << req[0].describe();
  // Nothing goes up to ip_ctrl before the VLAN answer. Only then are the line info (ev 13) and the
  // interface (ev 8) reported, in that order.
  EXPECT_TRUE(brief(IPC_IP_CTRL).empty());
  vlan(1);
  EXPECT_EQ(brief(IPC_IP_CTRL), (std::vector<std::string>{"MSG_CC_COMMON 13", "MSG_CC_COMMON 8"}));
  std::vector<Msg> stat = sent(IPC_HAL_CTRL);
  ASSERT_EQ(stat.size(), 1u);
  // The statistics start names the interface from the VLAN answer (e1.6.7), not the base name.
  EXPECT_TRUE(stat[0].is("MSG_CC_IF_STATISTIC ev=0 be32@16=1 u8@20=5 be32@21=2 str@25=e1.6.7 u8@45=38 u8@46=1"))
      << stat[0].describe();
  std::vector<Msg> cap = sent(IPC_TCPDUMP);
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_TRUE(cap[0].is("MSG_CE_TCPDUMP_COMMON ev=0 be32@16=5 str@20=e1.6.7")) << cap[0].describe();
  EXPECT_EQ(if_ctrl_state(5), IF_STATE_ACTIVATED);

  // The unwinding: statistics and capture, VLAN, base, line, then the report.
  in("MSG_CC_COMMON class=1 len=1986 vl=5 ev=9 hex@16=01020304", IPC_IP_CTRL);
  EXPECT_EQ(brief(IPC_HAL_CTRL), std::vector<std::string>{"MSG_CC_IF_STATISTIC 1"});
  EXPECT_EQ(brief(IPC_TCPDUMP), std::vector<std::string>{"MSG_CE_TCPDUMP_COMMON 1"});
  req = sent(IPC_IF_CTRL_VLAN);
  ASSERT_EQ(req.size(), 1u);
  // The VLAN release has u8@16=0 and a keep flag of 0 at 46. IfVlan's release with keep=1 shows
  // what that flag does.
  EXPECT_TRUE(req[0].is("MSG_CC_IF_COMMON ev=5 u8@16=0 str@17=e1.6.7 u8@46=0"));
  vlan(1);
  EXPECT_EQ(brief(IPC_IF_CTRL_BASE_MAIN), std::vector<std::string>{"MSG_CC_IF_COMMON 2"});
  base(1);
  req = sent(IPC_PL_CTRL);
  ASSERT_EQ(req.size(), 1u);
  // The stop's four bytes 01020304 reach pl_ctrl as 01020000: only the first two are passed on.
  EXPECT_TRUE(req[0].is("MSG_CC_COMMON vl=5 instnr=5 ev=9 hex@16=01020000")) << req[0].describe();
  pl(10);
  EXPECT_EQ(brief(IPC_IP_CTRL), std::vector<std::string>{"MSG_CC_COMMON 10"});
  EXPECT_EQ(if_ctrl_state(5), IF_STATE_IDLE);
}

TEST_F(IfCtrl, RatesBeforeTheInterfaceIsUpFollowItsReportLaterOnesGoUpAtOnce) {
  activate();
  line_up();
  // Rates that arrive before the interface is up are held back, so ip_ctrl sees nothing yet.
  in("MSG_CC_COMMON_INFO class=0 instnr=5 ev=0 hex@16=03000003E803000000C8", IPC_PL_CTRL);
  EXPECT_TRUE(sent(IPC_IP_CTRL).empty());
  base(1);
  vlan(1);
  std::vector<Msg> up = sent(IPC_IP_CTRL);
  ASSERT_EQ(up.size(), 3u);
  // The held rates go up as the third message, after the ev 13 and ev 8 reports.
  EXPECT_TRUE(up[2].is("MSG_CC_COMMON_INFO vl=5 ev=0 hex@16=03000003E803000000C8")) << up[2].describe();
  in("MSG_CC_COMMON_INFO class=0 instnr=5 ev=0 hex@16=0200000064", IPC_PL_CTRL);
  up = sent(IPC_IP_CTRL);
  ASSERT_EQ(up.size(), 1u);
  // Once the line is activated, rates are forwarded at once with the header fields rewritten as
  // shown.
  EXPECT_TRUE(up[0].is("MSG_CC_COMMON_INFO class=0 inst=255 svc=3 vl=5 pl=38 ev=0 hex@16=0200000064"));
  in("MSG_CC_COMMON_INFO class=0 instnr=5 ev=4", IPC_PL_CTRL);
  // ev 4 of MSG_CC_COMMON_INFO is only logged.
  EXPECT_TRUE(logged("ignore Event 4 (MSG_CC_COMMON_INFO)"));
}

TEST_F(IfCtrl, HardwareBasisLineIsUpWithoutBaseOrVlanAndGoesStraightDown) {
  activate();
  // This line info (u8@16=19) makes the line up report straight away, with no base or VLAN
  // requests. The stop below goes directly to pl_ctrl.
  pl(13, "u8@16=19 be16@17=32");
  line_up();
  EXPECT_TRUE(sent(IPC_IF_CTRL_BASE_MAIN).empty());
  EXPECT_EQ(brief(IPC_IP_CTRL), (std::vector<std::string>{"MSG_CC_COMMON 13", "MSG_CC_COMMON 8"}));
  in("MSG_CC_COMMON class=1 len=1986 vl=5 ev=9", IPC_IP_CTRL);
  EXPECT_TRUE(sent(IPC_IF_CTRL_VLAN).empty());
  EXPECT_EQ(brief(IPC_PL_CTRL), (std::vector<std::string>{"MSG_CC_COMMON 7", "MSG_CC_COMMON 9"}));
}

TEST_F(IfCtrl, WlanLineAsksForItsBaseWithAccessThirteenWhateverTheLineInfoSaid) {
  activate();
  pl(13, "u8@16=19 be16@17=32", 5, 7);
  line_up(5, 7);
  std::vector<Msg> req = sent(IPC_IF_CTRL_BASE_MAIN);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0].is("MSG_CC_IF_COMMON ev=2 u8@16=1 u8@37=13 be16@38=513")) << req[0].describe();
}

TEST_F(IfCtrl, DeactivationWhileTheBaseIsAskedReleasesTheBaseOnly) {
  activate();
  line_up();
  forget();
  in("MSG_CC_COMMON class=1 len=1986 vl=5 ev=9", IPC_IP_CTRL);
  // The base is released as soon as the stop arrives, without waiting for the pending answer.
  EXPECT_EQ(brief(IPC_IF_CTRL_BASE_MAIN), std::vector<std::string>{"MSG_CC_IF_COMMON 2"});
  base(1);
  // The base answer that follows is taken as the release's answer: no VLAN is asked for, and the
  // stop goes on to pl_ctrl.
  EXPECT_TRUE(sent(IPC_IF_CTRL_VLAN).empty());
  EXPECT_EQ(brief(IPC_PL_CTRL), std::vector<std::string>{"MSG_CC_COMMON 9"});
}

TEST_F(IfCtrl, LineDataChangeRebuildsOnTheNewBaseWithoutANewActivation) {
  up_to_activated();
  forget();
  pl(14);  // no hardware name: nothing
  EXPECT_TRUE(sent(IPC_IF_CTRL_VLAN).empty());
  EXPECT_EQ(if_ctrl_state(5), IF_STATE_ACTIVATED);
  // A line-data change with a new hardware name unwinds VLAN then base, and builds both again on
  // e2.6.
  pl(14, "str@1974=e2.6");
  EXPECT_EQ(brief(IPC_IF_CTRL_VLAN), std::vector<std::string>{"MSG_CC_IF_COMMON 5"});
  vlan(1);
  EXPECT_EQ(brief(IPC_IF_CTRL_BASE_MAIN), std::vector<std::string>{"MSG_CC_IF_COMMON 2"});
  base(1, "e2.6");
  std::vector<Msg> req = sent(IPC_IF_CTRL_BASE_MAIN);
  ASSERT_EQ(req.size(), 1u);
  // This request goes out only after the answer to the old base's release.
  EXPECT_TRUE(req[0].is("MSG_CC_IF_COMMON ev=2 u8@16=1 str@17=e2.6")) << req[0].describe();
  base(1, "e2.6");
  vlan(1, "e2.6.7");
  EXPECT_TRUE(sent(IPC_PL_CTRL).empty()) << "no new activation of the line";
  std::vector<Msg> up = sent(IPC_IP_CTRL);
  ASSERT_EQ(up.size(), 2u);
  // The rebuilt interface reaches ip_ctrl with its new names at 1768 and 1948, and pl_ctrl is not
  // asked again.
  EXPECT_TRUE(up[1].is("MSG_CC_COMMON ev=8 str@1768=e2.6.7 str@1948=e2.6")) << up[1].describe();
}

TEST_F(IfCtrl, IptvCheckAnswerIsTakenInEveryStateAndNoBridgeFromLineTwentyOn) {
  ALL_CONF_TYPE &c = *if_ctrl_conf();
  for (uint8_t vl : {5, 20}) {
    c.a1tVirtualProfile[vl].tDhcpClient.bIspBoxMode = 1;
    c.a1tVirtualProfile[vl].bIpVersion = 4;
  }
  c.a1tIpProfile[1].atLines[0].atVl[1] = {20, 1};
  // A failed check: failure {1, 1, 0} up, then the deactivation unwinds the line.
  activate();
  line_up();
  // With the ISP-box mode set, line up asks ip_ctrl for the IPTV check (ev 0) instead of asking
  // for the base.
  EXPECT_EQ(brief(IPC_IP_CTRL), std::vector<std::string>{"MSG_CC_IPTV_VL_CHECK 0"});
  in("MSG_CC_IPTV_VL_CHECK len=1 vl=5 ev=2", IPC_IP_CTRL);
  std::vector<Msg> up = sent(IPC_IP_CTRL);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_TRUE(up[0].is("MSG_CC_COMMON class=0 vl=5 ev=11 hex@16=000000010100")) << up[0].describe();
  // After the failure report the line waits for ip_ctrl's stop. That stop, and pl's ev 10, bring
  // it back to idle.
  EXPECT_EQ(if_ctrl_state(5), IF_STATE_DEACT_AWAITING);
  in("MSG_CC_COMMON class=1 len=1986 vl=5 ev=9", IPC_IP_CTRL);
  pl(10);
  EXPECT_EQ(if_ctrl_state(5), IF_STATE_IDLE);

  // Line 20 waits for the check too, but gets no bridge.
  forget();
  activate(20);
  line_up(20);
  in("MSG_CC_IPTV_VL_CHECK len=7 vl=20 ev=1 hex@16=02005E102030", IPC_IP_CTRL);
  base(1, "e1.6", 20);
  vlan(1, "e1.6", 20);
  EXPECT_EQ(if_ctrl_state(20), IF_STATE_ACTIVATED);
  for (const std::string &cmd : commands()) EXPECT_EQ(cmd.find("brctl"), std::string::npos) << cmd;

  // The answer is taken whatever the state: after a stop it still requests the base.
  forget();
  activate();
  line_up();
  in("MSG_CC_COMMON class=1 len=1986 vl=5 ev=9", IPC_IP_CTRL);
  EXPECT_EQ(if_ctrl_state(5), IF_STATE_STOPPING);
  // Arriving in IF_STATE_STOPPING, the check answer still sends a base request and moves the line
  // to IF_STATE_STARTING_BASE.
  in("MSG_CC_IPTV_VL_CHECK len=7 vl=5 ev=1 hex@16=02005E102030", IPC_IP_CTRL);
  EXPECT_EQ(brief(IPC_IF_CTRL_BASE_MAIN), std::vector<std::string>{"MSG_CC_IF_COMMON 2"});
  EXPECT_EQ(if_ctrl_state(5), IF_STATE_STARTING_BASE);
}

TEST_F(IfCtrl, AutomaticShdslTransportIsAskedOfTheHardwareBeforeTheBase) {
  ALL_CONF_TYPE &c = *if_ctrl_conf();
  configure(c, 2);
  c.a1tAccessProfile[PROFILE].tSettings.bShdslTransport = 5;
  c.a1tAccessProfile[PROFILE].bPlType = 1;
  update_access_mode_flags(&c);
  activate();
  line_up(5, 1);
  std::vector<Msg> ask = sent(IPC_HAL_CTRL);
  ASSERT_EQ(ask.size(), 1u);
  EXPECT_TRUE(ask[0].is("MSG_CC_IF_COMMON vl=5 ev=0 u8@16=0")) << ask[0].describe();
  EXPECT_TRUE(sent(IPC_IF_CTRL_BASE_MAIN).empty());
  // HAL's answer (ev 1) releases the base request. That request carries access 2 at 37.
  in("MSG_CC_IF_COMMON class=1 len=43 vl=5 ev=1 u8@16=1", IPC_HAL_CTRL);
  std::vector<Msg> req = sent(IPC_IF_CTRL_BASE_MAIN);
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0].is("MSG_CC_IF_COMMON ev=2 u8@16=1 u8@37=2 u8@40=1")) << req[0].describe();
  base(1);
  vlan(1);
  std::vector<Msg> up = sent(IPC_IP_CTRL);
  ASSERT_EQ(up.size(), 3u);
  // The first message up is the ev 4 report to ip_ctrl with 1 at 16. The ev 13 and ev 8 reports
  // follow it.
  EXPECT_TRUE(up[0].is("MSG_CC_COMMON_INFO class=18 inst=255 svc=38 vl=5 pl=38 ev=4 u8@16=1")) << up[0].describe();
}

TEST_F(IfCtrl, LostBaseAndBadNamesAreSystemFailuresThatUnwindWhatIsHeld) {
  up_to_activated();
  forget();
  // The base row reports the base lost (ev 4). This becomes a system error for trace_ctrl and a
  // failure (ev 11) to ip_ctrl.
  in("MSG_CC_IF_COMMON class=1 len=43 vl=5 ev=4 u8@16=1", IPC_IF_CTRL_BASE_MAIN);
  std::vector<Msg> err = sent(IPC_TRACE_CTRL);
  ASSERT_EQ(err.size(), 1u);
  EXPECT_TRUE(err[0].is("MSG_MC_SYSTEM_ERROR class=4 inst=5 ev=2 u8@16=0")) << err[0].describe();
  EXPECT_EQ(brief(IPC_IP_CTRL), std::vector<std::string>{"MSG_CC_COMMON 11"});
  in("MSG_CC_COMMON class=1 len=1986 vl=5 ev=9", IPC_IP_CTRL);
  // The stop releases the VLAN that is still held, but not the lost base.
  EXPECT_EQ(brief(IPC_IF_CTRL_VLAN), std::vector<std::string>{"MSG_CC_IF_COMMON 5"});
  vlan(1);
  EXPECT_TRUE(sent(IPC_IF_CTRL_BASE_MAIN).empty()) << "the base is gone already";
  EXPECT_EQ(brief(IPC_PL_CTRL), std::vector<std::string>{"MSG_CC_COMMON 9"});
  pl(10);

  // A base answer with a name no interface can have: failure, and the base is released on the stop.
  activate();
  line_up();
  // A name holding ';' is refused. The line fails without any command being run.
  base(1, "a;b");
  EXPECT_TRUE(logged("illegal base interface name <a;b> in the base answer"));
  EXPECT_EQ(if_ctrl_state(5), IF_STATE_DEACT_AWAITING);
  forget();
  in("MSG_CC_COMMON class=1 len=1986 vl=5 ev=9", IPC_IP_CTRL);
  EXPECT_EQ(brief(IPC_IF_CTRL_BASE_MAIN), std::vector<std::string>{"MSG_CC_IF_COMMON 2"});
  // The stop releases the base that was answered, and still nothing reaches the network seam.
  EXPECT_TRUE(commands().empty());
}

// An access type that names no physical line (21): nothing goes to pl_ctrl, which drops every
// message of a line out of range; the activation fails at once and its stop is answered at once, so
// the line can be started again.
TEST_F(IfCtrl, AccessWithoutPhysicalLineFailsAndStopsWithoutAskingTheLine) {
  configure(*if_ctrl_conf(), 21);
  // A second round checks that the immediate stop really returns the line to idle, so it can be
  // activated again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    activate();
    EXPECT_EQ(brief(IPC_IP_CTRL), std::vector<std::string>{"MSG_CC_COMMON 11"});
    EXPECT_EQ(if_ctrl_state(5), IF_STATE_DEACT_AWAITING);
    in("MSG_CC_COMMON class=1 len=1986 vl=5 ev=9", IPC_IP_CTRL);
    EXPECT_EQ(brief(IPC_IP_CTRL), std::vector<std::string>{"MSG_CC_COMMON 10"});
    EXPECT_EQ(if_ctrl_state(5), IF_STATE_IDLE);
    EXPECT_TRUE(sent(IPC_PL_CTRL).empty());
    EXPECT_TRUE(sent(IPC_IF_CTRL_BASE_MAIN).empty());
  }
  EXPECT_TRUE(logged("VL<5>: the selected access profile names no physical line, the activation fails"));
}

// ---------------------------------------------------------------- if_ctrl_vlan

class IfVlan : public Here {
 protected:
  // if_ctrl_vlan has only if_ctrl as a neighbour. Each request and release is answered on
  // IPC_IF_CTRL.
  IfVlan() : Here(IPC_IF_CTRL_VLAN, {IPC_IF_CTRL}, if_vlan_dispatch) {
    if_vlan_init();
    configure(*if_vlan_conf());
  }
  // A device request (ev 5, u8@16=1) for the base name, with the six bytes at 37 that the devices
  // take as their hardware address.
  void request(int vl, const std::string &base = "e1.6") {
    in("MSG_CC_IF_COMMON class=1 len=43 pl=2 vl=" + std::to_string(vl) + " ev=5 u8@16=1 str@17=" + base +
           " hex@37=020000000001 u8@43=3",
       IPC_IF_CTRL);
  }
  // A release (u8@16=0). A keep value of 1 at 46 gives an answer but runs no command.
  void release(int vl, int keep = 0) {
    in("MSG_CC_IF_COMMON class=1 len=43 pl=2 vl=" + std::to_string(vl) + " ev=5 u8@16=0 u8@46=" + std::to_string(keep),
       IPC_IF_CTRL);
  }
  // Returns "result flag name", or the number of answers when there is not exactly one.
  std::string answer() {
    std::vector<Msg> a = sent(IPC_IF_CTRL);
    if (a.size() != 1) return "answers: " + std::to_string(a.size());
    return std::to_string(a[0].at(16)) + " " + std::to_string(a[0].at(17)) + " " +
           std::string(reinterpret_cast<const char *>(&a[0].bytes[18]));
  }
};

TEST_F(IfVlan, VoipLineGetsItsRoleOffsetOnceOnBothDevices) {
  tags(*if_vlan_conf(), 6, {{7, 0}, {100, 1}});
  request(6);
  EXPECT_EQ(answer(), "1 1 e1.6.100.7");
  const std::vector<std::string> c = commands();
  size_t macs = 0;
  for (const std::string &s : c) {
    if (s.find("hw ether") == std::string::npos) continue;
    ++macs;
    EXPECT_NE(s.find("hw ether 02:00:00:02:00:01 0.0.0.0 mtu 1590 up"), std::string::npos) << s;
  }
  // Both VLAN devices of the two-tag line get a hardware address.
  EXPECT_EQ(macs, 2u);
}

TEST_F(IfVlan, OneTagAndTwoTagLinesWithTheSameInnerIdHaveDevicesOfTheirOwn) {
  tags(*if_vlan_conf(), 5, {{7, 0}});
  tags(*if_vlan_conf(), 8, {{7, 0}, {100, 0}});
  request(5);
  EXPECT_EQ(answer(), "1 1 e1.6.7");
  commands();
  request(8);
  EXPECT_EQ(answer(), "1 1 e1.6.100.7");
  const std::vector<std::string> c = commands();
  EXPECT_NE(std::find(c.begin(), c.end(), "vconfig add e1.6.100 7"), c.end());
  // The first user's release leaves a device the other uses up; the last user's takes it down.
  tags(*if_vlan_conf(), 9, {{7, 0}});
  request(9);
  EXPECT_EQ(answer(), "1 1 e1.6.7");
  commands();
  release(5);
  EXPECT_EQ(answer(), "1 0 e1.6.7");
  EXPECT_TRUE(commands().empty());
  release(9);
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig e1.6.7 down", "vconfig rem e1.6.7"}));
}

TEST_F(IfVlan, KeepFlagNoMacLineUnknownTagTypeAndBadInput) {
  tags(*if_vlan_conf(), 5, {{7, 0}});
  request(5);
  EXPECT_EQ(answer(), "1 1 e1.6.7");
  commands();
  release(5, 1);
  EXPECT_EQ(answer(), "1 0 e1.6.7");
  EXPECT_TRUE(commands().empty()) << "the device is gone: nothing to run";

  tags(*if_vlan_conf(), 41, {{9, 0}});
  request(41);
  EXPECT_EQ(answer(), "1 1 e1.6.9");
  for (const std::string &s : commands()) EXPECT_EQ(s.find("hw ether"), std::string::npos) << s;

  tags(*if_vlan_conf(), 7, {{9, 2}});
  request(7);
  // An unknown TPID index fails the request (result 0) and is logged with its tag number.
  EXPECT_EQ(answer().substr(0, 2), "0 ");
  EXPECT_TRUE(logged("VL<7>: TPID index 2 of tag 1 unknown"));
  request(3, "a;b");
  EXPECT_EQ(answer().substr(0, 2), "0 ");
  // A virtual line out of range gets no answer at all.
  request(60);
  EXPECT_TRUE(sent(IPC_IF_CTRL).empty());
  EXPECT_TRUE(logged("illegal VL <60> in MSG_CC_IF_COMMON, dropped"));
  EXPECT_TRUE(commands().empty());
}

TEST_F(IfVlan, GratuitousArpLineTwentyTakesTheFirstDataLinesTagAndOutlivesTheDataLine) {
  ALL_CONF_TYPE &c = *if_vlan_conf();
  c.a1tAccessProfile[PROFILE].abPhysConfig[23] = 1;  // Ethernet: the gratuitous-ARP switch
  update_access_mode_flags(&c);
  tags(c, 5, {{7, 0}});
  c.a1tVirtualProfile[5].tVlan.atTag[0].bPriority = 3;
  request(20);
  EXPECT_EQ(answer(), "1 1 e1.6.7");
  std::vector<std::string> made = commands();
  EXPECT_NE(std::find(made.begin(), made.end(), "vconfig set_egress_map e1.6.7 0 3"), made.end());
  // The data line finds the device made; line 20 does not count as the one that keeps it up.
  request(5);
  EXPECT_EQ(answer(), "1 1 e1.6.7");
  made = commands();
  EXPECT_EQ(made.back(), "ifconfig e1.6.7 hw ether 02:00:00:00:00:01 0.0.0.0 mtu 1590 up");
  for (const std::string &s : made) EXPECT_EQ(s.find("vconfig"), std::string::npos) << s;
  release(5);
  EXPECT_EQ(answer(), "1 0 e1.6.7");
  EXPECT_TRUE(commands().empty());
  release(20);
  EXPECT_EQ(answer(), "1 0 e1.6.7");
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig e1.6.7 down", "vconfig rem e1.6.7"}));
}

TEST_F(IfVlan, LinesWithoutVlanDevicesAnswerWithTheBaseName) {
  tags(*if_vlan_conf(), 21, {{7, 0}});
  request(21);
  EXPECT_EQ(answer(), "1 0 e1.6");
  // Lines without tags answer the same way, and neither case runs a command.
  request(5);  // no tags
  EXPECT_EQ(answer(), "1 0 e1.6");
  EXPECT_TRUE(commands().empty());
}

// ---------------------------------------------------------------- bridge

class Bridge : public Here {
 protected:
  Bridge() : Here(IPC_BRIDGE, {IPC_VL_CTRL, IPC_IP_CTRL, IPC_IF_CTRL, IPC_HAL_CTRL, IPC_TCPDUMP}, bridge_dispatch) {
    bridge_init();
    // Mode 1 is the bridge mode, the value the fuzz target picks when bit 2 is set.
    configure(*bridge_conf(), 3, 1);
  }
  ~Bridge() override { bridge_free_all(); }
  void cc(int vl, int ev, uint8_t from, const std::string &more = "") {
    in("MSG_CC_COMMON class=1 len=1986 svc=4 vl=" + std::to_string(vl) + " ev=" + std::to_string(ev) + " " + more,
       from);
  }
  void start(int software) {
    cc(24, 7, IPC_VL_CTRL);
    std::vector<Msg> ask = sent(IPC_HAL_CTRL);
    ASSERT_EQ(ask.size(), 1u);
    EXPECT_TRUE(ask[0].is("MSG_CC_BRIDGE_COMMON class=8 svc=4 vl=24 ev=0 be32@16=2 be16@20=3 be32@24=7 be16@28=3"))
        << ask[0].describe();
    in("MSG_CC_BRIDGE_COMMON class=8 inst=8 svc=4 vl=24 len=17 ev=1 u8@16=" + std::to_string(software), IPC_HAL_CTRL);
    EXPECT_EQ(bridge_state(), BRIDGE_STATE_ACTIVATED);
    std::vector<Msg> up = sent(IPC_VL_CTRL);
    ASSERT_EQ(up.size(), 2u);
    EXPECT_TRUE(up[0].is("MSG_CC_COMMON svc=4 vl=24 ev=13 hex@16=000201")) << up[0].describe();
    EXPECT_TRUE(up[1].is("MSG_CC_COMMON svc=4 vl=24 ev=8 str@1768=bridge0")) << up[1].describe();
  }
};

TEST(BridgePassThrough, WithoutBridgeModeEveryLineGoesToIfCtrlUnchanged) {
  // Here configure is never called, so no bridge mode is set.
  testsupport::ModuleHere here(IPC_BRIDGE, {IPC_IF_CTRL}, "", true);
  bridge_init();
  LX_MSG_TYPE *m = testsupport::msg_from_text("MSG_CC_COMMON class=1 len=1986 svc=3 vl=24 sender=7 receiver=if_ctrl ev=7 u8@100=9");
  ASSERT_NE(m, nullptr);
  // The bytes are copied before the dispatch, so the forwarded message can be compared with
  // exactly what went in.
  const std::vector<uint8_t> bytes(msg_bytes(m), msg_bytes(m) + 15 + 1986);
  bridge_dispatch(&m);
  here.collect();
  ASSERT_EQ(here.got(IPC_IF_CTRL).size(), 1u);
  // Forwarded byte for byte, with no header rewritten.
  EXPECT_EQ(here.got(IPC_IF_CTRL)[0], bytes);
  EXPECT_EQ(bridge_state(), BRIDGE_STATE_IDLE);
  bridge_free_all();
}

TEST_F(Bridge, MembersBecomePortsOnceByNameAndTheBridgeLineWaitsForThem) {
  start(1);
  // The software bridge (`software` 1) builds bridge0 with these commands.
  EXPECT_EQ(commands(), (std::vector<std::string>{"brctl addbr bridge0", "brctl setfd bridge0 1", "brctl stp bridge0 0",
                                                  "ifconfig bridge0 mtu 1590 up"}));
  cc(5, 7, IPC_IP_CTRL);
  std::vector<Msg> down = sent(IPC_IF_CTRL);
  ASSERT_EQ(down.size(), 1u);
  // A member's activation goes on to if_ctrl, marked as coming from the bridge.
  EXPECT_TRUE(down[0].is("MSG_CC_COMMON class=8 vl=5 sender=bridge ev=7")) << down[0].describe();
  cc(5, 8, IPC_IF_CTRL, "str@1768=e1.6 str@1788=e1.6");
  // When if_ctrl reports the interface, it is taken down, added as a port and brought up again.
  // The report then goes on to ip_ctrl.
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig e1.6 down", "brctl addif bridge0 e1.6",
                                                  "ifconfig e1.6 mtu 1590 up"}));
  EXPECT_EQ(brief(IPC_IP_CTRL), std::vector<std::string>{"MSG_CC_COMMON 8"});
  // Line 6's interface has the same name: no second port.
  cc(6, 7, IPC_IP_CTRL);
  cc(6, 8, IPC_IF_CTRL, "str@1768=e1.6 str@1788=e1.6");
  EXPECT_TRUE(commands().empty());
  EXPECT_FALSE(bridge_member(6));

  // Stopping the bridge line while a member is still up gets no answer yet, and the bridge stays
  // activated.
  cc(24, 9, IPC_VL_CTRL);
  EXPECT_TRUE(sent(IPC_VL_CTRL).empty());
  EXPECT_EQ(bridge_state(), BRIDGE_STATE_ACTIVATED);
  cc(6, 9, IPC_IP_CTRL);
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(brief(IPC_IF_CTRL), (std::vector<std::string>{"MSG_CC_COMMON 7", "MSG_CC_COMMON 9"}));
  cc(5, 9, IPC_IP_CTRL);
  // The last member's stop removes its port and then, because of the deferred stop, tears down
  // bridge0 and answers vl_ctrl with ev 10.
  EXPECT_EQ(commands(), (std::vector<std::string>{"ifconfig e1.6 down", "brctl delif bridge0 e1.6",
                                                  "ifconfig e1.6 mtu 1590 up", "ifconfig bridge0 down",
                                                  "brctl delbr bridge0"}));
  EXPECT_EQ(brief(IPC_VL_CTRL), std::vector<std::string>{"MSG_CC_COMMON 10"});
  EXPECT_EQ(brief(IPC_IF_CTRL), std::vector<std::string>{"MSG_CC_COMMON 9"});
  EXPECT_EQ(bridge_state(), BRIDGE_STATE_IDLE);

  // The deferred stop is done: a new bridge line stops at once.
  start(1);
  cc(24, 9, IPC_VL_CTRL);
  EXPECT_EQ(brief(IPC_VL_CTRL), std::vector<std::string>{"MSG_CC_COMMON 10"});
}

TEST_F(Bridge, HardwareBridgeTakesOnlyLineTwentyTwoAndKeepsTheDevice) {
  start(0);
  commands();
  cc(5, 7, IPC_IP_CTRL);
  cc(5, 8, IPC_IF_CTRL, "str@1768=e1.6");
  EXPECT_FALSE(bridge_member(5));
  cc(22, 7, IPC_IP_CTRL);
  cc(22, 8, IPC_IF_CTRL, "str@1768=eth1");
  EXPECT_TRUE(bridge_member(22));
  commands();
  cc(22, 9, IPC_IP_CTRL);
  cc(24, 9, IPC_VL_CTRL);
  // Stopping the hardware bridge deletes no bridge device, but it still answers vl_ctrl.
  for (const std::string &s : commands()) EXPECT_EQ(s.find("delbr"), std::string::npos) << s;
  EXPECT_EQ(brief(IPC_VL_CTRL), (std::vector<std::string>{"MSG_CC_COMMON 10"}));
  // In idle, other lines are refused.
  cc(5, 7, IPC_IP_CTRL);
  EXPECT_TRUE(logged("Not VLbridge received!!!"));
  // The refused line is only logged. HAL is not asked.
  EXPECT_TRUE(sent(IPC_HAL_CTRL).empty());
}

}  // namespace
