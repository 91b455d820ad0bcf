// drv_comm on the mailbox: menusim plays the menu on the socket stand-in, drv_comm, main_ctrl and
// trace_ctrl run for real in appcore, kpeer takes a neighbour row where the test needs to watch it.
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "support/topology.h"

using testsupport::Topology;

namespace {

// The menu side as the application starts it, with process 0.
const std::vector<std::string> kMenuSide = {"trace_ctrl", "drv_comm", "main_ctrl"};

// A menu-bound message of the given body length, as test_ctrl sends it to trace_ctrl.
LX_MSG_TYPE *module_report(uint16_t body_length, uint8_t fill) {
  LX_MSG_TYPE *m = create_msg(MSG_MC_TEST, body_length);
  m->tCtrl.bMsgTypeId = 3;
  m->tCtrl.bInstId = 1;
  m->tCtrl.eSender = IPC_TEST_CTRL;
  memset(m->abBody, fill, body_length);
  return m;
}

// The application ended because drv_comm ended with that exit status.
// drv_comm asked for the stop and the application stopped as one, quietly.
void expect_stopped_by_drv_comm(Topology &t, pid_t drv_comm) {
  const int status = t.wait_exit();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the application: " << status;
  const std::string log = t.log();
  EXPECT_NE(log.find("processes_stop(): <drv_comm> [pid: " + std::to_string(drv_comm) + "] asked for the stop"),
            std::string::npos)
      << log;
  for (const char *fault : {"was exited", "Clean up the kerdosem", "select error", "read error"}) {
    EXPECT_EQ(log.find(fault), std::string::npos) << log;
  }
}

// The state letter of /proc/PID/stat ('T' stopped).
char process_state(pid_t pid) {
  const std::string stat = testsupport::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto rp = stat.rfind(')');
  return rp != std::string::npos && rp + 2 < stat.size() ? stat[rp + 2] : '?';
}

}  // namespace

TEST(MenuLink, HandshakeStartReportLivenessAndRelease) {
  Topology t({.rows = kMenuSide,
              .menu = "expect MSG_MC_APPL_STARTED timeout=30000 class=4 inst=0 len=22 le32@15=1234 "
                      "hex@19=7A005300A800B3A76C009508F80081C6ADDD\n"
                      "send MSG_MC_DPRAM_COMM_CTRL class=0 inst=5 hex=00AABB\n"
                      "expect MSG_MC_DPRAM_COMM_CTRL class=0 inst=5 len=3 hex=01AABB\n"
                      "expect-ctl ioctl 1\n"
                      "wait-file {root}/trace_ctrl_stopped\n"
                      "send MSG_MC_LINUX_OK_REQ class=4 inst=7 hex=01020304\n"
                      "expect MSG_MC_LINUX_OK_CONF class=4 inst=7 len=4 hex=01020304\n"
                      "send MSG_MC_DPRAM_COMM_CTRL class=0 inst=0 ev=2\n"
                      "expect-ctl ioctl 0\n",
              .env = {"DEVICENUMBER=1234"}});
  if (!t.ok()) return;
  auto &menu = t.menu();
  ASSERT_TRUE(menu.wait_line("OK expecting ctl ioctl 1"));
  // The liveness answer does not pass trace_ctrl: it comes while trace_ctrl is stopped.
  const pid_t trace = t.pid_of("trace_ctrl");
  kill(trace, SIGSTOP);
  t.write("trace_ctrl_stopped", "");
  EXPECT_TRUE(menu.wait_line("OK expecting ctl ioctl 0"));
  kill(trace, SIGCONT);

  std::vector<std::string> order;
  for (const auto &l : menu.lines()) {
    if (l.rfind("CTL", 0) == 0 || l.rfind("RX MSG_MC_DPRAM_COMM_CTRL", 0) == 0) order.push_back(l.substr(0, 25));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"CTL fsync", "RX MSG_MC_DPRAM_COMM_CTRL", "CTL fsync", "CTL ioctl 1",
                                             "CTL ioctl 0"}));
  // Neither handshake frame reached main_ctrl.
  EXPECT_EQ(t.log().find("unknown"), std::string::npos) << t.log();

  const pid_t drv = t.pid_of("drv_comm");
  kill(drv, SIGTERM);
  expect_stopped_by_drv_comm(t, drv);
}

TEST(MenuLink, BadFramesAreLoggedAndDroppedAndTheLinkGoesOn) {
  Topology t({.rows = kMenuSide,
              .menu = "expect MSG_MC_APPL_STARTED timeout=30000 le32@15=0xFFFFFFFF\n"
                      "sendhex 05 00 06\n"                               // shorter than the header
                      "sendhex 05 00 09 00 04 00 00 00 00 00\n"          // length field too large
                      "sendhex 05 00 03 00 04 00 00 00 00 00\n"          // length field too small
                      "sendhex 05 00 FE 03 04 00" + std::string(1100 * 2, '0') + "\n"  // cut by the 1024-byte read
                      "sendhex 2F 00 02 00 00 00\n"                      // handshake without its event
                      "sendhex 2F 00 03 00 00 00 09\n"                   // handshake with an unknown event
                      "send MSG_MC_LINUX_OK_REQ class=4 inst=1 hex=0A0B0C0D\n"});
  if (!t.ok()) return;
  ASSERT_TRUE(t.menu().check("expect MSG_MC_LINUX_OK_CONF class=4 inst=1 hex=0A0B0C0D"));
  const std::string log = t.log();
  std::set<std::string> faults;
  const std::regex dropped("frame of (\\d+) bytes from the menu dropped \\(([^)]*)\\)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), dropped); it != std::sregex_iterator(); ++it) {
    faults.insert((*it)[1].str() + " " + (*it)[2].str());
  }
  EXPECT_EQ(faults, (std::set<std::string>{"3 shorter than the wire header",
                                           "10 length field does not match the bytes read",
                                           "1024 length field does not match the bytes read"}))
      << log;
  EXPECT_NE(log.find("handshake without its event byte dropped"), std::string::npos);
  EXPECT_NE(log.find("Unknown event 9: at source/kerdos_comm filter_dpram_ctrl() #597"), std::string::npos);
  EXPECT_GT(t.pid_of("drv_comm"), 0);
  // No control call was made for the two bad handshakes.
  for (const auto &l : t.menu().lines()) EXPECT_NE(l.rfind("CTL", 0), 0u) << l;
}

TEST(MenuLink, LargestMessageIsWrittenALargerOneIsRefusedAndTheLinkGoesOn) {
  Topology t({.rows = kMenuSide, .kpeers = {"test_ctrl"}, .menu = "expect MSG_MC_APPL_STARTED timeout=30000\n"});
  if (!t.ok()) return;
  t.send("test_ctrl", "trace_ctrl", module_report(282, 0x5A));
  ASSERT_TRUE(t.menu().check("expect MSG_MC_TEST len=282"));
  t.send("test_ctrl", "trace_ctrl", module_report(283, 0xA5));
  EXPECT_TRUE(t.wait_log("source/kerdos_comm drv_comm_msg(): message size > 288 (MAX_LINUX_2_KERDOS_MSG_LENGTH)!!! "
                         "type 34 from test_ctrl, 289 bytes: refused"));
  t.menu().command("send MSG_MC_LINUX_OK_REQ class=4 inst=2 hex=01020304");
  EXPECT_TRUE(t.menu().check("expect MSG_MC_LINUX_OK_CONF class=4 inst=2 hex=01020304"));
  EXPECT_EQ(t.wait_exit(0), -1) << "the application ended";
  for (const auto &l : t.menu().lines()) {
    EXPECT_EQ(l.find("OVERSIZE"), std::string::npos) << l;
    EXPECT_EQ(l.find("body[283]"), std::string::npos) << l;
  }
  // The 282-byte body left as a 288-byte frame: length field 284.
  bool found = false;
  for (const auto &l : t.menu().lines()) found |= l.rfind("RX MSG_MC_TEST(34) class=3 inst=1 len=284 body[282]=5a5a", 0) == 0;
  EXPECT_TRUE(found);
}

// The menu side going away (as at the device's shut-down) stops the application as a stop does,
// with a line that says so.
TEST(MenuLink, AClosedMailboxStopsTheApplication) {
  Topology t({.rows = kMenuSide, .menu = "expect MSG_MC_APPL_STARTED\n"});
  if (!t.ok()) return;
  ASSERT_TRUE(t.menu().wait_line("OK expecting MSG_MC_APPL_STARTED"));
  const pid_t drv = t.pid_of("drv_comm");
  kill(t.menu().pid(), SIGTERM);
  expect_stopped_by_drv_comm(t, drv);
  EXPECT_NE(t.log().find("drv_comm_drvio(): the menu side closed the mailbox: the application stops"),
            std::string::npos)
      << t.log();
}

// drv_comm's own log shows the order: the queued message (refused: too long) before the device
// input (dropped: too short), though both waited when drv_comm ran again.
TEST(MenuLink, QueuedMessageIsWrittenBeforeDeviceInputIsRead) {
  Topology t({.rows = {"drv_comm"},
              .menu = "wait-file {root}/drv_comm_stopped\n"
                      "sendhex 05 00 06\n"
                      "say sent\n"});
  if (!t.ok()) return;
  const pid_t drv = t.pid_of("drv_comm");
  ASSERT_TRUE(t.menu().wait_line("CONNECTED"));
  kill(drv, SIGSTOP);
  // Stopped for certain before the menu sends: a pending stop takes effect only when the process
  // next leaves the kernel, possibly with the device input in hand.
  ASSERT_TRUE(t.wait_until([&] { return process_state(drv) == 'T'; }, 5000));
  t.write("drv_comm_stopped", "");
  ASSERT_TRUE(t.menu().wait_line("SAY sent"));
  t.send("trace_ctrl", "drv_comm", module_report(283, 1));
  kill(drv, SIGCONT);
  ASSERT_TRUE(t.wait_log("frame of 3 bytes from the menu dropped"));
  const std::string log = t.log();
  const size_t queued = log.find("289 bytes: refused");
  ASSERT_NE(queued, std::string::npos) << log;
  EXPECT_LT(queued, log.find("frame of 3 bytes from the menu dropped")) << log;
  EXPECT_GT(t.pid_of("drv_comm"), 0);
}
