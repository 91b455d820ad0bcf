// kpeer playing a neighbour module: with --pass-config its row is a working link of the
// configuration chain of the real appcore, and reply rules answer requests by name, event and
// fields, at once or after a delay while it goes on receiving.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerdosem_runtime/appcore_run.h"
#include "support/sandbox.h"

using testsupport::Program;
using testsupport::TempRoot;

namespace {

std::string kpeer() { return testsupport::build_path("sim/kpeer/kpeer"); }

std::string write_script(const std::string &path, const std::vector<std::string> &lines) {
  std::ofstream f(path);
  for (const auto &l : lines) f << l << "\n";
  return path;
}

// The chain runs main_ctrl -> test_ctrl -> ... -> bridge -> if_ctrl -> pl_ctrl -> hal_ctrl, which
// acknowledges to the menu. With kpeer as if_ctrl passing the configuration on, the menu's list is
// acknowledged with every item applied.
TEST(KpeerNeighbour, PassConfigMakesTheRowALinkOfTheConfigurationChain) {
  signal(SIGPIPE, SIG_IGN);
  TempRoot root;
  Program link({kpeer(), "--as", "if_ctrl", "--pass-config", "if_ctrl_base_main,if_ctrl_vlan,pl_ctrl", "listen"});
  ASSERT_TRUE(link.wait_for("READY if_ctrl(10)"));
  setenv("APPCORE_OUTSIDE_ROWS", "if_ctrl", 1);
  runtimetest::AppcoreRun app(root.path(), {"________________________"},
                              "connect timeout=60000\n"
                              "expect MSG_MC_APPL_STARTED timeout=10000\n"
                              "send MSG_MC_DPRAM_COMM_CTRL class=0 inst=0 ev=0\n"
                              "expect MSG_MC_DPRAM_COMM_CTRL ev=1\n"
                              "list seq=7\n"
                              "item ACCESS_SELECTED_PROFILE_ID u8@0=3\n"
                              "item ACCESS_PROFILE_CONFIGURATION_ID index=3 sig=0 u8@0=3\n"
                              "send-list\n"
                              "expect-list-ack timeout=15000\n"
                              "serve\n");
  unsetenv("APPCORE_OUTSIDE_ROWS");
  ASSERT_TRUE(app.wait_started()) << app.err();
  std::string line;
  ASSERT_TRUE(link.wait_for("RX MSG_CC_CONFIGURATION(142)", 15000, &line)) << app.err();
  ASSERT_TRUE(link.wait_for("PASS", 2000, &line));
  EXPECT_EQ(line, "PASS MSG_CC_CONFIGURATION(142) to if_ctrl_base_main,if_ctrl_vlan,pl_ctrl");
  // The menu gets its acknowledgement from hal_ctrl, the sequence echoed and both items applied.
  const int64_t end = testsupport::now_ms() + 15000;
  std::string log;
  for (;;) {
    log = testsupport::read_file(root / "menusim.log");
    const bool done = log.find(" expecting MSG_MC_CONFIGURATION_SET") != std::string::npos;
    if (done || testsupport::now_ms() > end) break;
    usleep(100000);
  }
  EXPECT_NE(log.find("OK expecting MSG_MC_CONFIGURATION_SET"), std::string::npos) << log;
}

// kpeer as sv_ctrl answers test_ctrl's activation (7) with event 8 carrying a line record from a
// fixture file, and the deactivation (9) with event 10 after 400 ms, while it goes on answering.
TEST(KpeerNeighbour, ReplyRulesAnswerByNameEventAndFields) {
  TempRoot root;
  std::string fixture;
  for (int i = 0; i < 40; ++i) fixture += static_cast<char>(0xA0 + i);
  std::ofstream(root / "ip_info.bin", std::ios::binary) << fixture;
  const std::string rules = write_script(
      root / "sv.script",
      {"on MSG_CC_COMMON ev=7 reply MSG_CC_COMMON ev=8 file@16=" + root / "ip_info.bin",
       "on MSG_CC_COMMON ev=9 reply delay=400 MSG_CC_COMMON ev=10 len=1",
       "on MSG_CC_COMMON ev=9 vl=3 reply MSG_CC_COMMON_INFO ev=0 len=2",
       "on MSG_CC_COMMON ev=5 reply to=if_ctrl MSG_CC_COMMON ev=6", "listen"});
  Program sv({kpeer(), "--as", "sv_ctrl", "--script", rules});
  ASSERT_TRUE(sv.wait_for("READY sv_ctrl(2)"));

  std::string hex;
  char b[3];
  for (unsigned char c : fixture) {
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  const std::string tests = write_script(
      root / "test.script",
      {"send sv_ctrl MSG_CC_COMMON class=2 svc=4 vl=3 ev=7",
       "expect MSG_CC_COMMON ev=8 class=2 svc=4 vl=3 sender=sv_ctrl receiver=test_ctrl len=" +
           std::to_string(1 + fixture.size()) + " hex@16=" + hex,
       "send sv_ctrl MSG_CC_COMMON class=2 svc=4 vl=3 ev=9",
       "expect MSG_CC_COMMON_INFO ev=0 vl=3",
       "send sv_ctrl MSG_CC_COMMON class=2 svc=4 vl=5 ev=7", "expect MSG_CC_COMMON ev=8 vl=5",
       "expect MSG_CC_COMMON ev=10 vl=3 svc=4 len=1 timeout=3000",
       "send sv_ctrl MSG_CC_COMMON vl=3 ev=6", "send sv_ctrl MSG_CC_COMMON vl=3 ev=5", "listen timeout=600"});
  Program test({kpeer(), "--as", "test_ctrl", "--script", tests});
  std::string line;
  ASSERT_TRUE(test.wait_for("TX MSG_CC_COMMON(144)", 5000, &line));
  ASSERT_TRUE(test.wait_for("OK", 5000)) << "event 8 with the fixture";
  ASSERT_TRUE(test.wait_for("TX MSG_CC_COMMON(144)", 5000));
  const int64_t deactivated = testsupport::now_ms();
  ASSERT_TRUE(test.wait_for("OK", 5000)) << "the second rule of event 9 answers at once";
  ASSERT_TRUE(test.wait_for("OK", 5000)) << "an activation answered while event 10 waits";
  ASSERT_TRUE(test.wait_for("OK", 5000)) << "event 10 after its delay";
  EXPECT_GE(testsupport::now_ms() - deactivated, 380);
  EXPECT_EQ(WEXITSTATUS(test.wait_exit(5000)), 0);
  std::string rest;
  while (test.next_line(&line, 100)) rest += line + "\n";
  EXPECT_EQ(rest.find("RX"), std::string::npos) << "events 6 and 5 are not answered to test_ctrl:\n" << rest;
  ASSERT_TRUE(sv.wait_for("TXFAIL MSG_CC_COMMON(144)", 3000, &line)) << "event 5 answered to if_ctrl, which has no queue";
  EXPECT_NE(line.find("to=if_ctrl(10)"), std::string::npos) << line;
  sv.kill_now();
}

TEST(KpeerNeighbour, BadRulesAndRowsAreUsageErrors) {
  TempRoot root;
  const std::vector<std::vector<std::string>> cases = {
      {"--pass-config", "pl_ctrl,nosuchrow", "listen", "timeout=1"},
      {"on", "MSG_NOPE", "reply", "MSG_CC_COMMON"},
      {"on", "MSG_CC_COMMON", "ev=7"},
      {"on", "MSG_CC_COMMON", "ev=7", "reply", "to=nobody", "MSG_CC_COMMON"},
      {"on", "MSG_CC_COMMON", "ev=7", "reply", "MSG_CC_COMMON", "file@16=" + root / "missing"},
      {"on", "MSG_CC_COMMON", "ev=x", "reply", "MSG_CC_COMMON"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {kpeer(), "--as", "sv_ctrl"};
    argv.insert(argv.end(), c.begin(), c.end());
    Program p(argv);
    const int st = p.wait_exit(5000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << c[0] << " " << c[1];
  }
}

}  // namespace
