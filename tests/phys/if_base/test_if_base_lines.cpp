// The interface types of lines whose interface exists already (VDSL, G.fast, PON, G.hn, USB
// Ethernet and the variants of other platforms), the SHDSL types with their ATM circuit and the
// ADSL types over the plug-in module, handled message by message (BaseHere) with the network seam
// recording.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "phys/if_base/base_fixture.h"
#include "phys/if_base/source/if_ctrl_base_types.h"

namespace ifbasetest {
namespace {

// Tests the interface types that drive an existing network interface, SHDSL with and without its
// ATM circuit, and ADSL over the plug-in module, by feeding request and release messages to the
// base process and checking what comes out. The fixture's drains (commands(), answers(), sent())
// are read after each step, and each read returns only what arrived since the previous one, so
// tests also call them just to clear. Answers read as "vl:3:result:name", where result 1 means up
// and 0 means failed. A line that fails to come up leaves its instance in STOPPING until the
// release.
const std::string UP_MAC = "hw ether 00:0E:37:10:20:30 0.0.0.0 mtu 1590 up";

class IfBaseLines : public IfBase {
 protected:
  // Writes the ATM circuit into the virtual profile of line vl, which the base reads when that
  // line is requested; kind lands in bConnectionType.
  void circuit(uint8_t vl, uint8_t vpi, uint16_t vci, uint8_t encapsulation, uint8_t payload = 1, uint8_t kind = 0) {
    VIRTUAL_PROFILE_TYPE &v = ptIfBaseConf->a1tVirtualProfile[vl];
    v.tAtm.bVpi = vpi;
    v.tAtm.wVci = vci;
    v.tAtm.bEncapsulation = encapsulation;
    v.tAtm.bPayload = payload;
    v.bConnectionType = kind;
  }
  // A request with the transport byte and the named process.
  void request_with(int vl, const std::string &name, int pl, int access, int platform, int transport, int process) {
    // Offsets of the request message: byte 16 is 1 for a request (0 for a release), the name is
    // written from byte 17, then access at 37, platform as big-endian 16 bits at 38, transport at
    // 40 and the target process as big-endian 32 bits at 41.
    in("MSG_CC_IF_COMMON class=1 len=43 inst=" + std::to_string(vl) + " vl=" + std::to_string(vl) + " pl=" +
       std::to_string(pl) + " ev=2 u8@16=1 str@17=" + name + " u8@37=" + std::to_string(access) + " be16@38=" +
       std::to_string(platform) + " u8@40=" + std::to_string(transport) + " be32@41=" + std::to_string(process));
  }
  void circuit_answer(int vl) { in("MSG_CE_IF_IND class=0 pl=1 vl=" + std::to_string(vl) + " len=6 ev=0", IPC_HAL_CTRL); }
  // The statistics events sent to hal_ctrl with the interface name, and the circuit requests, in order.
  std::vector<std::string> at_hal() {
    std::vector<std::string> out;
    for (const Msg &m : sent(IPC_HAL_CTRL)) {
      // Statistics messages become "stat<event>:<name>", with the name read as a NUL-terminated
      // string from byte 25; event 0 comes with bring-up and 1 with take-down in these tests.
      if (m.name() == "MSG_CC_IF_STATISTIC") {
        out.push_back("stat" + std::to_string(m.event()) + ":" + std::string(reinterpret_cast<const char *>(&m.bytes[25])));
      } else {
        // Any other message, here the circuit request MSG_CE_IF_REQ, is shown with its VL byte
        // (9), physical line byte (11) and everything from byte 15 in hex, so for VPI 8 and VCI 35
        // the tail contains 0023 and 08.
        out.push_back(m.name() + ":vl" + std::to_string(m.at(9)) + ":pl" + std::to_string(m.at(11)) + ":" +
                      testsupport::hex({m.bytes.begin() + 15, m.bytes.end()}));
      }
    }
    return out;
  }
  std::vector<std::string> timer_ids() {
    std::vector<std::string> out;
    for (const Msg &m : sent(IPC_TIMER)) {
      // Only bytes 15 to 18 of each timer message are kept, enough to tell a start and the
      // matching stop apart by their identical id.
      out.push_back(m.name() + ":" + testsupport::hex({m.bytes.begin() + 15, m.bytes.begin() + 19}));
    }
    return out;
  }
};

// One row per interface type: the command sequence after bring-up and the commands on the final
// release; an empty down list means the interface is left up.
struct LineCase {
  const char *what;
  int pl, platform, access;
  const char *name;
  std::vector<std::string> up;    // the commands after the disable_ipv6 write
  std::vector<std::string> down;  // on the last release
  bool resets_record;             // STOPPING resets the first line's record as well
};

class IfBaseLineTypes : public IfBaseLines, public ::testing::WithParamInterface<LineCase> {};

TEST_P(IfBaseLineTypes, UpWithStatisticsSharedAndDownAsTheTypeWants) {
  const LineCase &c = GetParam();
  // The first request on an idle physical line writes disable_ipv6 and then the type's own
  // bring-up commands.
  request(5, c.name, c.pl, c.access, c.platform);
  std::vector<std::string> cmds = commands();
  ASSERT_FALSE(cmds.empty()) << c.what;
  EXPECT_EQ(cmds.front(), std::string("echo 1 > /proc/sys/net/ipv6/conf/") + c.name + "/disable_ipv6") << c.what;
  EXPECT_EQ(std::vector<std::string>(cmds.begin() + 1, cmds.end()), c.up) << c.what;
  EXPECT_EQ(answers(), std::vector<std::string>{"5:3:1:" + std::string(c.name)}) << c.what;
  EXPECT_EQ(at_hal(), std::vector<std::string>{"stat0:" + std::string(c.name)}) << c.what;
  EXPECT_EQ(state(c.pl), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED) << c.what;
  // A second line shares it without a command; the first release leaves it up.
  request(6, c.name, c.pl, c.access, c.platform);
  release(5, c.pl, c.access, c.platform);
  EXPECT_EQ(answers(), (std::vector<std::string>{"6:3:1:" + std::string(c.name), "5:3:1:" + std::string(c.name)}));
  EXPECT_TRUE(commands().empty()) << c.what;
  // Only the last release runs the type's down commands and the statistics event 1, clears VL 6's
  // request record, and starts no timer.
  release(6, c.pl, c.access, c.platform);
  EXPECT_EQ(commands(), c.down) << c.what;
  EXPECT_EQ(answers(), std::vector<std::string>{"6:3:1:" + std::string(c.name)}) << c.what;
  EXPECT_EQ(at_hal(), std::vector<std::string>{"stat1:" + std::string(c.name)}) << c.what;
  EXPECT_EQ(state(c.pl), IF_CTRL_BASE_INTERFACE_STATE_IDLE) << c.what;
  EXPECT_EQ(a1tIfBaseRequest[6].ePhysicLineId, IF_BASE_NO_PL) << c.what;
  EXPECT_TRUE(timer_ids().empty()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IfBaseLineTypes,
    ::testing::Values(
        LineCase{"vdsl_vr9", 0, 16, 1, "ptm0", {"ifconfig ptm0 down", "ifconfig ptm0 " + UP_MAC}, {"ifconfig ptm0 down"}, false},
        LineCase{"vdsl_vr9 of the hardware basis", 0, 16, 19, "ptm0", {"ifconfig ptm0 down", "ifconfig ptm0 " + UP_MAC},
                 {"ifconfig ptm0 down"}, false},
        LineCase{"gfast_vr9_bcm", 0, 288, 12, "e4", {"ifconfig e4 " + UP_MAC}, {"ifconfig e4 down"}, false},
        LineCase{"gfast_sck: stays up", 0, 512, 12, "e4", {"ifconfig e4 " + UP_MAC}, {}, true},
        LineCase{"gpon: stays up", 8, 513, 9, "e2.5", {"ifconfig e2.5 " + UP_MAC}, {}, false},
        LineCase{"xgspon", 10, 513, 18, "e2.5", {"ifconfig e2.5 " + UP_MAC}, {}, false},
        LineCase{"ghn: stays up", 22, 513, 16, "e5", {"ifconfig e5 " + UP_MAC}, {}, false},
        LineCase{"usb_eth: its own address", 15, 513, 21, "usb0", {"ifconfig usb0 0.0.0.0 mtu 1590 up"},
                 {"ifconfig usb0 down"}, false}));

TEST_F(IfBaseLines, AFailedBringUpIsAnsweredZeroAtOnceAndTheReleaseFinishes) {
  // vdsl_vr9, gpon and usb_eth alike: result 0 at once, the instance waits in STOPPING.
  const struct {
    int pl, platform, access;
    const char *name, *up;
  } cases[] = {{0, 16, 1, "ptm0", "ifconfig ptm0 hw ether 00:0E:37:10:20:30 0.0.0.0 mtu 1590 up"},
               {8, 513, 9, "e2", "ifconfig e2 hw ether 00:0E:37:10:20:30 0.0.0.0 mtu 1590 up"},
               {15, 513, 21, "usb0", "ifconfig usb0 0.0.0.0 mtu 1590 up"}};
  for (const auto &c : cases) {
    // Makes the recorded up command return 1, so the bring-up fails; every other command still
    // succeeds.
    net.answer(c.up, 1);
    request(3, c.name, c.pl, c.access, c.platform);
    // The failure is answered 0 right away, no statistics are registered, and the instance stays
    // in STOPPING until the release moves it to IDLE with one more answer.
    EXPECT_EQ(answers(), std::vector<std::string>{"3:3:0:" + std::string(c.name)}) << c.name;
    EXPECT_EQ(state(c.pl), IF_CTRL_BASE_INTERFACE_STATE_STOPPING) << c.name;
    EXPECT_TRUE(at_hal().empty()) << "no statistics for a base that is not up: " << c.name;
    release(3, c.pl, c.access, c.platform);
    EXPECT_EQ(answers().size(), 1u) << c.name;
    EXPECT_EQ(state(c.pl), IF_CTRL_BASE_INTERFACE_STATE_IDLE) << c.name;
    // Drains the commands and hal messages of this case so the next case starts empty.
    commands();
    at_hal();
  }
}

TEST_F(IfBaseLines, AUsbAdapterThatWasRemovedGetsNoCommand) {
  request(3, "usb0", 15, 21);
  commands();
  answers();
  // A release (byte 16 is 0) with byte 45 set marks the adapter as removed, so no ifconfig is
  // sent, yet the line is still answered with result 1.
  in("MSG_CC_IF_COMMON class=1 len=43 inst=3 vl=3 pl=15 ev=2 u8@16=0 u8@37=21 be16@38=513 u8@45=1");
  EXPECT_TRUE(commands().empty());
  EXPECT_EQ(answers(), std::vector<std::string>{"3:3:1:usb0"});
}

// The types of other device platforms, driven through their initialisers on the instance.
class IfBaseOtherPlatforms : public IfBaseLines {
 protected:
  // Builds an instance by hand for platform 513 and access 3: every listed VL gets a request
  // record on pl, the first VL becomes dwFirstVl (so vls must not be empty), the name is cut to
  // acIfName, then init registers the type's machine and the step to IDLE starts it.
  IF_CTRL_BASE_INSTANCE_TYPE &start(void (*init)(IF_CTRL_BASE_INSTANCE_TYPE *), uint8_t pl, const char *name,
                                    std::vector<uint8_t> vls) {
    for (uint8_t vl : vls) a1tIfBaseRequest[vl] = {pl, 513, 3, 0, 0};
    IF_CTRL_BASE_INSTANCE_TYPE &i = a1tIfBaseInstance[pl];
    i.ePhysicLineId = pl;
    i.wPlatform = 513;
    i.eAccess = 3;
    i.dwFirstVl = vls.front();
    snprintf(i.acIfName, sizeof i.acIfName, "%s", name);
    init(&i);
    if_ctrl_base_goto_state(&i, IF_CTRL_BASE_INTERFACE_STATE_IDLE);
    return i;
  }
};

TEST_F(IfBaseOtherPlatforms, ShapeBAnswersAFailedStartWithZeroAndTheActivatedStateAnswersAgain) {
  net.answer("ifconfig ptm0 " + UP_MAC, 1);
  IF_CTRL_BASE_INSTANCE_TYPE &i = start(reg_if_ctrl_base_vdsl_imx6_sm, 0, "ptm0", {3, 4});
  EXPECT_EQ(answers(), (std::vector<std::string>{"3:3:0:ptm0", "4:3:0:ptm0"}));
  EXPECT_EQ(log_count("IF_INTERFACE_START_ERROR"), 1u);
  EXPECT_EQ(if_ctrl_base_state(&i), IF_CTRL_BASE_INTERFACE_STATE_STOPPING);
  // With the command now succeeding, going to IDLE again restarts the base and answers both lines
  // with 1.
  net.answer("ifconfig ptm0 " + UP_MAC, 0);
  if_ctrl_base_goto_state(&i, IF_CTRL_BASE_INTERFACE_STATE_IDLE);
  EXPECT_EQ(answers(), (std::vector<std::string>{"3:3:1:ptm0", "4:3:1:ptm0"}));
  if_ctrl_base_goto_state(&i, IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
  EXPECT_EQ(answers().size(), 2u) << "ACTIVATED answers the waiting lines";
  // vdsl_imx6 resets the first line's record when it stops.
  if_ctrl_base_goto_state(&i, IF_CTRL_BASE_INTERFACE_STATE_DEACT_AWAITING);
  EXPECT_EQ(a1tIfBaseRequest[3].ePhysicLineId, IF_BASE_NO_PL);
  EXPECT_EQ(commands().back(), "ifconfig ptm0 down");
}

TEST_F(IfBaseOtherPlatforms, EthImx6AnswersOnlyItsFirstLineAndInternEthTouchesNoInterface) {
  // eth_imx6 answers only VL 6, the first line, and on take-down clears only that record; VL 7
  // keeps pl 3.
  IF_CTRL_BASE_INSTANCE_TYPE &e = start(reg_if_ctrl_base_eth_imx6_sm, 3, "eth1", {6, 7});
  EXPECT_EQ(answers(), std::vector<std::string>{"6:3:1:eth1"});
  EXPECT_EQ(at_hal(), std::vector<std::string>{"stat0:eth1"});
  if_ctrl_base_goto_state(&e, IF_CTRL_BASE_INTERFACE_STATE_DEACT_AWAITING);
  EXPECT_EQ(answers(), std::vector<std::string>{"6:3:1:eth1"});
  EXPECT_EQ(commands().back(), "ifconfig eth1 down");
  EXPECT_EQ(at_hal(), std::vector<std::string>{"stat1:eth1"});
  EXPECT_EQ(a1tIfBaseRequest[6].ePhysicLineId, IF_BASE_NO_PL);
  EXPECT_EQ(a1tIfBaseRequest[7].ePhysicLineId, 3u) << "the main answers the other lines";

  // intern_eth answers its line and goes straight back to IDLE on take-down, with neither command
  // nor statistics.
  IF_CTRL_BASE_INSTANCE_TYPE &n = start(reg_if_ctrl_base_intern_eth_sm, 19, "eth9", {8});
  EXPECT_EQ(answers(), std::vector<std::string>{"8:3:1:eth9"});
  if_ctrl_base_goto_state(&n, IF_CTRL_BASE_INTERFACE_STATE_DEACT_AWAITING);
  EXPECT_EQ(answers(), std::vector<std::string>{"8:3:1:eth9"});
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(at_hal().empty());
  EXPECT_EQ(if_ctrl_base_state(&n), IF_CTRL_BASE_INTERFACE_STATE_IDLE);
}

// ---- SHDSL ----

TEST_F(IfBaseLines, ShdslAtmComesUpOnlyAfterTheCircuitIsAnsweredWithoutStatistics) {
  circuit(5, 8, 35, 1);
  // Transport 0 is the ATM case: the circuit is asked for and a timer started before any command
  // runs or any answer is sent.
  request_with(5, "e3.5", 1, 2, 513, 0, 0);
  EXPECT_EQ(at_hal(), std::vector<std::string>{"MSG_CE_IF_REQ:vl5:pl1:010100230800"});
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(timer_ids(), std::vector<std::string>{"MSG_TIMER_START:00010500"});
  EXPECT_EQ(state(1), IF_CTRL_BASE_INTERFACE_STATE_STARTING_ADDITIONAL);
  // Only after the circuit answer does the interface come up, the timer with the same id stop and
  // the line get its answer, with no statistics for ATM.
  circuit_answer(5);
  EXPECT_EQ(commands().back(), "ifconfig e3.5 " + UP_MAC);
  EXPECT_EQ(answers(), std::vector<std::string>{"5:3:1:e3.5"});
  EXPECT_TRUE(at_hal().empty()) << "no statistics in ATM transport";
  EXPECT_EQ(timer_ids(), std::vector<std::string>{"MSG_TIMER_STOP:00010500"});

  // Another line with its own circuit while up: the circuit again, answered after its answer.
  circuit(6, 8, 36, 0);
  // While the base is up, a new line's circuit (VCI 36, 0x24) is sent tagged with the first line
  // VL 5, and VL 6 waits for the circuit answer, which answers both lines again.
  request_with(6, "e3.5", 1, 2, 513, 0, 0);
  EXPECT_EQ(at_hal(), std::vector<std::string>{"MSG_CE_IF_REQ:vl5:pl1:010300240800"});
  EXPECT_TRUE(answers().empty());
  circuit_answer(5);
  EXPECT_EQ(answers(), (std::vector<std::string>{"5:3:1:e3.5", "6:3:1:e3.5"}));

  // Releasing the lines in reverse order answers each; the interface goes down with the last one.
  release(6, 1, 2, 513);
  release(5, 1, 2, 513);
  EXPECT_EQ(answers(), (std::vector<std::string>{"6:3:1:e3.5", "5:3:1:e3.5"}));
  EXPECT_EQ(commands().back(), "ifconfig e3.5 down");
  EXPECT_EQ(state(1), IF_CTRL_BASE_INTERFACE_STATE_IDLE);
}

// The machine that waits for the circuit runs with whatever the main hands it: a service event 43
// or 44 meanwhile brings the interface up as the answer would.
TEST_F(IfBaseLines, ShdslServiceEventDuringTheCircuitWaitBringsTheInterfaceUp) {
  for (int ev : {43, 44}) {
    SCOPED_TRACE(ev);
    circuit(5, 8, 35, 1);
    request_with(5, "e3.5", 1, 2, 513, 0, 0);
    EXPECT_EQ(at_hal(), std::vector<std::string>{"MSG_CE_IF_REQ:vl5:pl1:010100230800"});
    EXPECT_EQ(timer_ids(), std::vector<std::string>{"MSG_TIMER_START:00010500"});
    // A service event from sv_ctrl for VL 5 while the circuit answer is pending has the same
    // effect as the answer: up, answered, timer stopped.
    in("MSG_CE_SERVICE_COMMON class=2 vl=5 len=188 ev=" + std::to_string(ev), IPC_SV_CTRL);
    EXPECT_EQ(commands().back(), "ifconfig e3.5 " + UP_MAC);
    EXPECT_EQ(answers(), std::vector<std::string>{"5:3:1:e3.5"});
    EXPECT_EQ(timer_ids(), std::vector<std::string>{"MSG_TIMER_STOP:00010500"});
    EXPECT_EQ(state(1), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
    release(5, 1, 2, 513);
    EXPECT_EQ(answers(), std::vector<std::string>{"5:3:1:e3.5"});
    EXPECT_EQ(state(1), IF_CTRL_BASE_INTERFACE_STATE_IDLE);
  }
}

TEST_F(IfBaseLines, ShdslEfmAsksNoCircuitAndRegistersStatistics) {
  // Transport 1 asks no circuit, starts no timer and registers statistics like a plain interface.
  request_with(5, "e3", 1, 2, 513, 1, 0);
  EXPECT_EQ(at_hal(), std::vector<std::string>{"stat0:e3"});
  EXPECT_EQ(answers(), std::vector<std::string>{"5:3:1:e3"});
  EXPECT_TRUE(timer_ids().empty());
  release(5, 1, 2, 513);
  EXPECT_EQ(at_hal(), std::vector<std::string>{"stat1:e3"});
}

TEST_F(IfBaseLines, ShdslThatCannotComeUpAnswersZeroNeverUpAndStillAnswersTheRelease) {
  circuit(5, 8, 35, 1);
  // The up command fails after the circuit answer, so the interface is taken down, the line gets 0
  // and the instance returns to IDLE.
  net.answer("ifconfig e3.5 " + UP_MAC, 1);
  request_with(5, "e3.5", 1, 2, 513, 0, 0);
  timer_ids();
  circuit_answer(5);
  // Taken down (that works): still result 0 for the line that waited for its start.
  EXPECT_EQ(commands().back(), "ifconfig e3.5 down");
  EXPECT_EQ(answers(), std::vector<std::string>{"5:3:0:e3.5"});
  EXPECT_EQ(timer_ids(), std::vector<std::string>{"MSG_TIMER_STOP:00010500"}) << "no late loss report";
  EXPECT_EQ(state(1), IF_CTRL_BASE_INTERFACE_STATE_IDLE);
  // With no base left, the release still gets result 1 but with an empty name and a logged "no
  // base to release", and runs no command.
  release(5, 1, 2, 513);
  EXPECT_EQ(answers(), std::vector<std::string>{"5:3:1:"});
  EXPECT_EQ(log_count("VL<5>: no base to release"), 1u);
  EXPECT_TRUE(commands().empty());
}

TEST_F(IfBaseLines, ShdslImx6SendsTheCircuitToTheNamedProcessAndGoesOn) {
  circuit(5, 8, 35, 0);
  IF_CTRL_BASE_INSTANCE_TYPE &i = a1tIfBaseInstance[1];
  a1tIfBaseRequest[5] = {1, 513, 2, 8, 35};
  i.ePhysicLineId = 1;
  i.wPlatform = 513;
  i.dwFirstVl = 5;
  // The circuit the instance uses comes from tAtm, here VPI 8 and VCI 35, and dwProcess names
  // where the circuit request goes.
  i.tAtm = {8, 35, 0, {}};
  i.dwProcess = IPC_HAL_CTRL;
  snprintf(i.acIfName, sizeof i.acIfName, "e3.5");
  reg_if_ctrl_base_shdsl_imx6_sm(&i);
  if_ctrl_base_goto_state(&i, IF_CTRL_BASE_INTERFACE_STATE_IDLE);
  // The circuit request goes to the named process before statistics are registered, and the line
  // is answered.
  EXPECT_EQ(at_hal(), (std::vector<std::string>{"MSG_CE_IF_REQ:vl5:pl1:010300230800", "stat0:e3.5"}));
  EXPECT_EQ(answers(), std::vector<std::string>{"5:3:1:e3.5"});
  // A process outside the table gets nothing.
  i.dwProcess = 300;
  if_ctrl_base_goto_state(&i, IF_CTRL_BASE_INTERFACE_STATE_RECONFIGURE);
  EXPECT_TRUE(at_hal().empty());
  EXPECT_EQ(log_count("illegal process <300>"), 1u);
  EXPECT_EQ(if_ctrl_base_state(&i), IF_CTRL_BASE_INTERFACE_STATE_ACTIVATED);
}

// ---- ADSL over the plug-in module ----

TEST_F(IfBaseLines, AdslOverTheModuleSendsTheCircuitToTheNamedProcessAndReprogramsIt) {
  circuit(3, 8, 35, 0);
  // Here the process field of the request names hal_ctrl, so the circuit is sent there and the
  // module line comes up without waiting for an answer.
  request_with(3, "nas0", 0, 0, 272, 0, IPC_HAL_CTRL);
  EXPECT_EQ(at_hal(), std::vector<std::string>{"MSG_CE_IF_REQ:vl3:pl0:010300230800"});
  EXPECT_EQ(commands().back(), "ifconfig nas0 " + UP_MAC);
  EXPECT_EQ(answers(), std::vector<std::string>{"3:3:1:nas0"});
  // Another line on the module: the circuit again, answered at once.
  circuit(4, 1, 32, 1);
  // The second line's circuit (VPI 1, VCI 32, 0x20) is sent tagged with VL 3, the first line, and
  // VL 4 is answered at once.
  request_with(4, "nas0", 0, 0, 272, 0, IPC_HAL_CTRL);
  EXPECT_EQ(at_hal(), std::vector<std::string>{"MSG_CE_IF_REQ:vl3:pl0:010300200100"});
  EXPECT_EQ(answers(), std::vector<std::string>{"4:3:1:nas0"});
  release(4, 0, 0, 272);
  release(3, 0, 0, 272);
  EXPECT_EQ(answers(), (std::vector<std::string>{"4:3:1:nas0", "3:3:1:nas0"}));
  EXPECT_EQ(state(0), IF_CTRL_BASE_INTERFACE_STATE_IDLE);

  // VPI 255: no circuit, the interface still comes up.
  circuit(3, 255, 35, 0);
  request_with(3, "nas0", 0, 0, 288, 0, IPC_HAL_CTRL);
  EXPECT_TRUE(at_hal().empty());
  EXPECT_EQ(answers(), std::vector<std::string>{"3:3:1:nas0"});
}

}  // namespace
}  // namespace ifbasetest
